// Writes the fuzzers' seed corpora: a few plain inputs chosen to reach the
// coder's corners (empty, one byte, long runs, every byte value, a text that
// crosses a block boundary, noise long enough for a model rebuild), their
// packed streams, and a stream of literals that reaches the rebuild cheaply.
//
//   fuzz_seeds DIR   writes DIR/fuzz_roundtrip/*, DIR/fuzz_roundtrip_long/*,
//                    DIR/fuzz_expand/*, DIR/fuzz_expand_long/* and
//                    DIR/fuzz_payload/*
#include "host/buffer_codec.h"
#include "host/crc32.h"
#include "host/exe_format.h"
#include "host/payload.h"
#include "tests/engine/item_stream.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Words with repeats far and near, longer than one 10,240-byte block.
Bytes BlockCrossingText() {
    static constexpr std::string_view words[] = {"upgrade ", "window ", "tarvin ", "block ", "copy ", "literal "};
    Bytes out;
    uint32_t x = 12345;
    while (out.size() < 12000) {
        x = x * 1103515245u + 12345u;
        const std::string_view w = words[(x >> 16) % 6];
        out.insert(out.end(), w.begin(), w.end());
        if ((x >> 8) % 17 == 0) out.push_back(static_cast<uint8_t>(x >> 24));
    }
    return out;
}

// An MZ stub whose header gives a load image of `image` bytes (one page
// here), then the payload.
Bytes PatchProgram(const Bytes& payload, uint16_t image) {
    Bytes exe(image, 0);
    exe[0] = 'M';
    exe[1] = 'Z';
    exe[2] = static_cast<uint8_t>(image % MzPageSize);
    exe[3] = static_cast<uint8_t>((image % MzPageSize) >> 8);
    const unsigned pages = (image + MzPageSize - 1) / MzPageSize;
    exe[4] = static_cast<uint8_t>(pages);
    exe[5] = static_cast<uint8_t>(pages >> 8);
    exe.insert(exe.end(), payload.begin(), payload.end());
    return exe;
}

Bytes WithTrailer(Bytes packed, const Bytes& plain) {
    const auto t = FormatTrailer({static_cast<uint32_t>(packed.size()), Crc32Update(0, plain)});
    packed.insert(packed.end(), t.begin(), t.end());
    return packed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    for (const char* t : {"fuzz_roundtrip", "fuzz_roundtrip_long", "fuzz_expand", "fuzz_expand_long", "fuzz_payload"}) std::filesystem::create_directories(root / t);

    Bytes allBytes;
    for (unsigned i = 0; i < 512; ++i) allBytes.push_back(static_cast<uint8_t>(i * 7));
    const std::pair<const char*, Bytes> plains[] = {
        {"empty", {}},
        {"one", Text("a")},
        {"short", Text("abcabcabcabc, a copy that runs on into itself")},
        {"run", Bytes(300, 0)},
        {"all_bytes", allBytes},
        {"text_12k", BlockCrossingText()},
    };
    for (const auto& [name, plain] : plains) {
        const Bytes packed = CompressBuffer(plain);
        WriteFile(root / "fuzz_roundtrip" / name, plain);
        WriteFile(root / "fuzz_expand" / name, packed);
        WriteFile(root / "fuzz_payload" / (std::string(name) + "_checked"), PatchProgram(WithTrailer(packed, plain), 64));
        WriteFile(root / "fuzz_payload" / (std::string(name) + "_bare"), PatchProgram(packed, 64));
    }
    // Enough literals for the model's rebuild, which comes after 32,454
    // symbols; libFuzzer would take long to grow an input this far. The
    // seeds have corpora (and fuzzing jobs with a longer input limit) of
    // their own, so the short jobs stay fast.
    Bytes noise(40000);
    uint32_t x = 99;
    for (uint8_t& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 23);
    WriteFile(root / "fuzz_roundtrip_long" / "noise_40k", noise);
    WriteFile(root / "fuzz_expand_long" / "noise_40k", CompressBuffer(noise));
    // A cheaper way to the rebuild for the expand jobs: 33,000 literals of
    // four values, which the model soon codes in two bits or so each, so
    // the stream is 9 KB and decodes in a quarter of the noise's time. The
    // encoder never writes it (it copies repeats), so it is written item by
    // item.
    std::vector<Item> literals;
    for (unsigned i = 0; i < 33000; ++i) {
        x = x * 1103515245u + 12345u;
        literals.push_back(Literal(static_cast<uint8_t>('A' + (x >> 16) % 4)));
    }
    WriteFile(root / "fuzz_expand_long" / "literals_33k", WriteItems(static_cast<uint32_t>(literals.size()), literals));
    // A header alone that promises bytes: the decoder makes them up from
    // the bytes it reads past the end.
    WriteFile(root / "fuzz_expand" / "header_only", Bytes{0x10, 0, 0, 0});
    return 0;
}
