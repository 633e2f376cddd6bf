// Buffer-to-buffer compression over an engine session, for the tools,
// tests, fuzzers and benchmarks. This adapter is a host: it owns a work area
// and the output vector; the engine itself still allocates nothing. Each
// call keeps its state in its own session and keeps nothing after it; the
// engine's slots are process-wide, though, so as with the engine one call
// runs at a time in a process.
#pragma once

#include "engine/engine.h"
#include "host/stream_check.h"

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

// The packed stream of `plain`, its header declaring plain.size().
std::vector<uint8_t> CompressBuffer(std::span<const uint8_t> plain, unsigned outCapacity = BlockSize);
// The same stream from the parallel entry on `threads` threads, in
// `tables` when given: 17 MiB, which a caller that compresses many inputs
// makes once; without them the call makes its own.
struct CompressTables;
std::vector<uint8_t> CompressBufferParallel(std::span<const uint8_t> plain, unsigned threads,
                                            unsigned outCapacity = BlockSize, CompressTables* tables = nullptr);

struct ExpandResult {
    std::vector<uint8_t> plain;  // what the stream decodes to
    uint32_t declaredLength = 0;
    uint64_t bytesUsed = 0;      // the stream's length as the decoder used it
    bool limitExceeded = false;  // decoding stopped at maxPlain bytes
    bool stopped = false;        // stopped by the hosts' overrun rule (stream_check.h)
    StreamVerdict verdict;
    bool sound = false;          // whole, exact, nothing stray behind it
};

// Decodes `packed`. The decoder is stopped as every host stops it, as soon
// as it runs past what the input can hold; output beyond maxPlain bytes
// stops it as well. A stopped decode is never sound.
ExpandResult ExpandBuffer(std::span<const uint8_t> packed, unsigned outCapacity = BlockSize,
                          uint64_t maxPlain = std::numeric_limits<uint64_t>::max());
