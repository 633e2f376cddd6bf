// Proves that compressing any bytes and expanding the result gives those
// bytes back through a sound stream, and that the encoder's output does not
// depend on anything but the input (not on a second run, not on block size,
// not on the parallel entry or its number of threads).
#include "engine/buffer_codec.h"
#include "engine/parallel_compress.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_roundtrip: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> plain(data, size);
    const std::vector<uint8_t> packed = CompressBuffer(plain);

    const ExpandResult back = ExpandBuffer(packed);
    Require(back.sound, "own stream not sound");
    // The bound by which every host refuses a damaged declared length
    // holds for the encoder's own streams.
    Require(size <= MaxDeclaredLength(packed.size()), "more plain bytes than the length bound allows");
    Require(back.declaredLength == size, "header does not declare the input length");
    Require(back.plain.size() == size && std::equal(back.plain.begin(), back.plain.end(), plain.begin()),
            "round trip changed the bytes");

    // Same input, same stream: once more with an odd output block size
    // picked from the data.
    const unsigned capacity = size == 0 ? 1 : 1 + (data[0] * 41u) % BlockSize;
    Require(CompressBuffer(plain, capacity) == packed, "second compression differs");
    const ExpandResult again = ExpandBuffer(packed, capacity);
    Require(again.sound && again.plain == back.plain, "expansion depends on block size");

    // The parallel entry, on a thread count picked from the data.
    const unsigned threads = size < 2 ? 2 : 1 + data[1] % MaxCompressThreads;
    Require(CompressBufferParallel(plain, threads, capacity) == packed, "parallel stream differs");
    return 0;
}
