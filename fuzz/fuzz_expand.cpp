// Proves that the decoder, fed any bytes as a packed stream and stopped as
// every host stops it (stream_check.h), stays inside its work area and
// buffers and ends within 59 bytes of the declared length or one block of
// what the input can hold, and that the soundness check accepts a stream
// only when it decoded whole and exactly, the same at every block size, and
// refuses it once a byte is cut off or added; and that the plain reference
// decoder (tests/common/reference_decoder.h), which shares no code with the
// engine, finds the same verdict and the same bytes at both block sizes.
#include "host/buffer_codec.h"
#include "tests/common/differential.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

// A second bound on the work of one input, behind the hosts' own stop: room
// for the 160,224-byte game file and for the model's rebuilds.
constexpr uint64_t MaxPlain = 256u << 10;
// A copy is never cut short, so the last one may run up to 59 bytes past
// the declared length.
constexpr uint64_t MaxOverrun = 59;

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_expand: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> packed(data, size);
    const ExpandResult full = ExpandBuffer(packed, BlockSize, MaxPlain);

    const bool cutOff = full.limitExceeded || full.stopped;
    if (uint64_t{full.declaredLength} + MaxOverrun <= MaxPlain)
        Require(!full.limitExceeded, "output ran past the declared length + 59");
    if (!cutOff) {
        Require(full.plain.size() <= uint64_t{full.declaredLength} + MaxOverrun, "output longer than declared + 59");
        Require(full.plain.size() >= full.declaredLength, "decoding ended before the declared length");
    }
    // The stop lets through no more than one block past what the input
    // can hold.
    Require(full.plain.size() <= MaxDeclaredLength(size) + BlockSize, "the overrun stop came too late");
    if (full.sound) {
        Require(!cutOff, "a cut-off decode called sound");
        Require(full.plain.size() == full.declaredLength, "sound but not the declared length");
        Require(full.bytesUsed == size, "sound but bytes left over or missing");
        Require(full.declaredLength <= MaxDeclaredLength(size), "sound beyond the length bound");
    }

    // The block size is the host's business: the same bytes give the same
    // output and the same verdict whatever it is. Blocks smaller than a
    // copy, so that copies straddle them; on long outputs a little larger,
    // which keeps the flushes to a few thousand (each costs as much as
    // decoding several bytes).
    const unsigned capacity = ((size & 1) ? 7 : 1) + static_cast<unsigned>(full.plain.size() / 4096);
    const ExpandResult small = ExpandBuffer(packed, capacity, MaxPlain);
    Require(small.declaredLength == full.declaredLength, "declared length depends on block size");
    Require(small.sound == full.sound, "soundness depends on block size");
    // Smaller blocks meet the output rule sooner, so only whole decodes
    // compare byte for byte.
    if (!cutOff && !small.limitExceeded && !small.stopped) {
        Require(small.plain == full.plain, "output depends on block size");
        Require(small.bytesUsed == full.bytesUsed, "bytes used depend on block size");
    }

    // The same verdict and bytes from a decoder without fast paths: the
    // small blocks keep the engine on its exact path, the large ones let it
    // take its fast runs.
    const ReferenceDecode reference = ReferenceExpand(packed, MaxPlain);
    for (const ExpandResult* engine : {&full, &small}) {
        const std::string difference = DifferenceFromReference(*engine, reference);
        if (!difference.empty()) std::fprintf(stderr, "fuzz_expand: %s\n", difference.c_str());
        Require(difference.empty(), "the engine and the reference decoder differ");
    }

    // A sound stream stops being sound when cut short or padded: the check
    // is what keeps a truncated or damaged payload away from a target.
    if (full.sound) {
        std::vector<uint8_t> longer(packed.begin(), packed.end());
        longer.push_back(0);
        Require(!ExpandBuffer(longer, BlockSize, MaxPlain).sound, "sound with a byte appended");
        if (size > 0) Require(!ExpandBuffer(packed.first(size - 1), BlockSize, MaxPlain).sound, "sound with its last byte cut");
    }
    return 0;
}
