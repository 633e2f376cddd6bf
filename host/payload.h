// How a patch program's payload is checked.
//
// The payload starts where the program's MZ load image ends (see
// host/exe_format.h) and runs to the end of the file. Patches made by tvpack end it with a fixed-size check trailer:
// the stream's length and the CRC-32 of the plain bytes behind a magic tag.
// A decoder that knows nothing of the trailer never uses it, since it never
// uses a byte behind the stream's last one.
#pragma once

#include "host/little_endian.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

inline constexpr std::array<uint8_t, 8> TrailerMagic = {'T', 'V', 'P', 'C', 'H', 'K', 0x1A, 0x01};
inline constexpr unsigned TrailerSize = 16;

struct PayloadTrailer {
    uint32_t streamLength;  // bytes of packed stream before the trailer
    uint32_t plainCrc;      // CRC-32 of the plain bytes the stream decodes to
};

constexpr std::array<uint8_t, TrailerSize> FormatTrailer(const PayloadTrailer& t) {
    std::array<uint8_t, TrailerSize> out{};
    for (unsigned i = 0; i < TrailerMagic.size(); ++i) out[i] = TrailerMagic[i];
    PutLe32(out, 8, t.streamLength);
    PutLe32(out, 12, t.plainCrc);
    return out;
}

// The trailer at the end of a payload of payloadLength bytes whose last
// TrailerSize bytes are `tail`, or nothing when there is none: the magic must
// match and the stated stream length must account for every other byte.
constexpr std::optional<PayloadTrailer> ParseTrailer(std::span<const uint8_t, TrailerSize> tail,
                                                     uint64_t payloadLength) {
    if (payloadLength < TrailerSize) return std::nullopt;
    for (unsigned i = 0; i < TrailerMagic.size(); ++i)
        if (tail[i] != TrailerMagic[i]) return std::nullopt;
    const PayloadTrailer t{Le32(tail, 8), Le32(tail, 12)};
    if (uint64_t{t.streamLength} + TrailerSize != payloadLength) return std::nullopt;
    return t;
}
