// Proves that compressing any bytes gives a sound stream that declares their
// length within the hosts' bound and expands back to them exactly, and that
// the stream is the same byte for byte whatever the output block size and
// whichever entry made it, the serial one or the parallel one (on 1 to 16
// threads for an input of more than one pipeline block, else on one); and
// that the plain reference decoder (tests/common/reference_decoder.h) finds
// the stream sound and gives back the same bytes.
#include "engine/parallel_compress.h"
#include "host/buffer_codec.h"
#include "tests/common/reference_decoder.h"

#include <algorithm>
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

// The parallel entry's 17 MiB of tables are made once: allocating them for
// every input took longer than compressing it.
CompressTables& Tables() {
    static CompressTables* const tables = new CompressTables;
    return *tables;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> plain(data, size);
    const unsigned pick = size > 0 ? data[0] : 0;
    // Output block sizes picked from the data: the two compressions never
    // use the same one, and each uses the hosts' 10,240 half of the time,
    // so one stream compared with the other also shows that neither entry
    // depends on it.
    const unsigned odd = 1 + (pick * 41u) % BlockSize;
    const unsigned serialCapacity = (pick & 1) ? odd : BlockSize;
    const unsigned parallelCapacity = (pick & 1) ? BlockSize : odd;
    const unsigned expandCapacity = 1 + static_cast<unsigned>((pick * 97u + size) % BlockSize);

    const std::vector<uint8_t> packed = CompressBuffer(plain, serialCapacity);
    const ExpandResult back = ExpandBuffer(packed, expandCapacity);
    Require(back.sound, "own stream not sound");
    // The bound by which every host refuses a damaged declared length
    // holds for the encoder's own streams.
    Require(size <= MaxDeclaredLength(packed.size()), "more plain bytes than the length bound allows");
    Require(back.declaredLength == size, "header does not declare the input length");
    Require(back.plain.size() == size && std::equal(back.plain.begin(), back.plain.end(), plain.begin()),
            "round trip changed the bytes");
    const ReferenceDecode reference = ReferenceExpand(packed);
    Require(reference.Sound(), "own stream not sound to the reference decoder");
    Require(reference.plain == back.plain, "the reference decoder gives other bytes");

    // The parallel entry on a thread count picked from the data. Starting a
    // thread costs as much as coding 2 to 4 KiB under the sanitizers, so 16
    // of them cost more than coding a whole pipeline block (16 KiB): an
    // input of one block is searched on the caller's thread alone (the
    // pipeline, the search and the coder all the same), and longer ones,
    // whose first block is dealt among the replicas as any input's is, take
    // 1 to 16 threads.
    const unsigned threads = size > MatchBlockSize ? 1 + data[1] % MaxCompressThreads : 1;
    Require(CompressBufferParallel(plain, threads, parallelCapacity, &Tables()) == packed, "parallel stream differs");
    return 0;
}
