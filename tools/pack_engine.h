// tvpack's engine host, over the engine session (host/engine_session.h):
// packing an input into a packed stream, and decoding one with the report
// that expand and inspect give, through the tool's files, counting the work
// on the progress line (progress.h).
//
// Memory stays fixed whatever the file sizes: one work area, the engine's
// 10,240-byte blocks, the platform's room in which they are gathered into
// larger writes (host/output_gather.h), and for compressing on threads the
// parallel entry's fixed tables.
#pragma once

#include "host/payload.h"
#include "host/stream_check.h"
#include "tools/tool_files.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The stream header holds the plain length in 32 bits.
inline constexpr uint64_t MaxPlainLength = 0xFFFFFFFFu;

// Threads for Pack: 1 for the serial engine, more for the parallel entry;
// the stream is the same.
void UseCompressThreads(unsigned threads);

// How many of the first bytes of an input, and of what a stream decodes to,
// Pack and Decode keep: enough to identify the game's old version by.
inline constexpr unsigned FirstBytesKept = 16;
using FirstBytes = std::array<uint8_t, FirstBytesKept>;

struct PackResult {
    uint64_t streamLength;
    uint32_t plainCrc;
    FirstBytes plainStart;  // the input's first bytes (as many as it has; zeros after them)
};

// Writes the packed stream of the input to `out`, where it starts at byte
// `streamStart`. Its header declares the input's length, which a pipe or a
// device tells only at its end: such an input is packed as it comes under
// a header that stands in for the length (the encoder codes the same items
// whatever it says), and the header is put right afterwards. So the only
// copy an input ever takes room for is its packed stream; `out` must then
// be a file that can be sought in. The input's size is known afterwards.
// The progress line (progress.h) says `doing` and the input's name, and
// counts the input bytes coded.
PackResult Pack(Input& input, File& out, const std::string& outShown, uint64_t streamStart, const char* doing);

struct DecodeReport {
    bool readToEnd = true;     // false: the input went on beyond what decides the verdict
    uint64_t inputLength = 0;  // from the stream's first byte to the input's end, or as far as it was read
    std::optional<PayloadTrailer> trailer;
    uint64_t streamLength = 0;
    bool headerWhole = false;
    uint32_t declaredLength = 0;
    uint64_t produced = 0;
    FirstBytes producedStart{};  // the first decoded bytes (zeros behind the last)
    uint32_t producedCrc = 0;
    bool streamSound = false;  // decodes whole and exactly, nothing stray behind it
    bool crcMatches = false;   // only with a trailer
    bool sound = false;
    std::string problem;  // why not sound
};

// Decodes the stream that starts at the input's current position (after the
// `alreadyRead` bytes) into `out` (nullptr: count and check only), then
// reads on to learn the input's length and whether a check trailer ends it.
// Every byte read from the input counts on the progress line that the
// caller started.
// `crcOfOutput` off: the input is known to have no trailer, so no CRC-32 is
// taken.
DecodeReport Decode(Input& input, File* out, const std::string* outShown, std::span<const uint8_t> alreadyRead,
                    bool crcOfOutput = true);

// Why a stream is not sound, in the words of tvpack's messages.
std::string DescribeUnsound(const StreamVerdict& v, uint64_t streamLength, bool readToEnd = true);
