// Proves that the upgrade program, given any "tvpatch.exe" beside a
// version-1.5 game, never crashes and reports success only when the payload
// behind the MZ load image decodes whole and exactly (and matches its check
// trailer, when it has one) into the bytes that then replace the target;
// otherwise it fails with an error line and leaves the target as it was.
#include "driver/upgrade_program.h"
#include "engine/engine.h"
#include "host/buffer_codec.h"
#include "host/crc32.h"
#include "host/exe_format.h"
#include "host/game_identity.h"
#include "host/payload.h"
#include "platform/memory/memory_platform.h"
#include "tests/common/reference_decoder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_payload: %s\n", what);
        std::abort();
    }
}

const std::vector<uint8_t>& OldGame() {
    static const std::vector<uint8_t> old = [] {
        std::vector<uint8_t> b(UpgradeSourceSize, 0x90);
        std::copy(expectedHeader.begin(), expectedHeader.end(), b.begin());
        return b;
    }();
    return old;
}

// What a sound reader must make of the file: the decoded bytes, or nothing
// when the payload is not a whole, exact stream.
std::optional<std::vector<uint8_t>> Oracle(std::span<const uint8_t> exe) {
    if (exe.size() < MzRecordSize) return std::nullopt;
    const uint32_t image = LoadImageSizeOf(exe.first<MzRecordSize>());
    const auto payload = exe.size() > image ? exe.subspan(image) : std::span<const uint8_t>();
    std::span<const uint8_t> stream = payload;
    std::optional<PayloadTrailer> trailer;
    if (payload.size() >= TrailerSize)
        trailer = ParseTrailer(payload.last<TrailerSize>(), payload.size());
    if (trailer) stream = payload.first(trailer->streamLength);
    // The plain reference decoder, which shares no code with the engine
    // that the program runs: a fault of the engine's cannot hide in the
    // oracle. No sound stream yields more than 48 bytes per byte (a copy of
    // 60 bytes takes at least 10 bits), so this bound cuts off only garbage.
    ReferenceDecode r = ReferenceExpand(stream, 64 * uint64_t{stream.size()} + 4096);
    if (!r.Sound()) return std::nullopt;
    if (trailer && Crc32Update(0, r.plain) != trailer->plainCrc) return std::nullopt;
    return std::move(r.plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> exe(data, size);
    ResetMemoryPlatform();
    memoryPlatform.files["tarvin.exe"] = OldGame();
    memoryPlatform.files["tvpatch.exe"].assign(exe.begin(), exe.end());

    const int code = RunUntilExit(RunUpgradeProgram);
    currentWorkArea = nullptr;

    const auto& files = memoryPlatform.files;
    const auto lines = ConsoleLines();
    Require(files.size() == 2 && files.count("tarvin.exe") && files.count("tvpatch.exe"), "a stray file is left");
    Require(std::equal(exe.begin(), exe.end(), files.at("tvpatch.exe").begin(), files.at("tvpatch.exe").end()),
            "tvpatch.exe changed");
    const auto expected = Oracle(exe);
    if (expected) {
        Require(code == 0, "a sound payload was refused");
        Require(!lines.empty() && lines.back() == "Press Any Key" && lines[lines.size() - 2] == "Tarvin upgraded!",
                "no success line");
        Require(files.at("tarvin.exe") == *expected, "the target is not what the payload decodes to");
    } else {
        Require(code == 1, "a payload that does not decode whole was accepted");
        Require(!lines.empty() && (lines.back() == "! Error reading input file" || lines.back() == "! Can't open input file :"),
                "not the payload's error line");
        Require(files.at("tarvin.exe") == OldGame(), "the target was changed by a failed upgrade");
    }
    ResetMemoryPlatform();
    return 0;
}
