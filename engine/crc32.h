// CRC-32 (the common reflected polynomial 0xEDB88320) for the payload's
// check trailer. Slice-by-1 with a compile-time table is plenty here: it
// runs once over 160 KB per upgrade.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace crc32_detail {
constexpr std::array<uint32_t, 256> BuildTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
inline constexpr std::array<uint32_t, 256> table = BuildTable();
}  // namespace crc32_detail

// Continues a running CRC; start with 0.
constexpr uint32_t Crc32Update(uint32_t crc, std::span<const uint8_t> bytes) {
    crc = ~crc;
    for (const uint8_t b : bytes) crc = crc32_detail::table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
