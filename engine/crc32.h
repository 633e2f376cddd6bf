// CRC-32 (the common reflected polynomial 0xEDB88320) for the payload's
// check trailer. Slice-by-8: eight bytes per step through eight tables of
// 256 entries, built at compile time, so the check costs little next to
// the decoder even on the tools' full-speed paths. A small target, short of
// data space, takes one byte per step through the first table alone.
#pragma once

#include "engine/target.h"

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

namespace crc32_detail {

inline constexpr unsigned TableCount = SmallTarget ? 1 : 8;
using Tables = std::array<std::array<uint32_t, 256>, TableCount>;

constexpr Tables BuildTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    // tables[k][i]: the CRC of byte i followed by k zero bytes.
    for (unsigned k = 1; k < TableCount; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

inline constexpr Tables tables = BuildTables();

}  // namespace crc32_detail

// Continues a running CRC; start with 0.
constexpr uint32_t Crc32Update(uint32_t crc, std::span<const uint8_t> bytes) {
    const auto& t = crc32_detail::tables;
    crc = ~crc;
    size_t i = 0;
    if constexpr (!SmallTarget) {
        for (; i + 8 <= bytes.size(); i += 8) {
            const uint32_t low = crc ^ (uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 |
                                        uint32_t{bytes[i + 2]} << 16 | uint32_t{bytes[i + 3]} << 24);
            const uint32_t high = uint32_t{bytes[i + 4]} | uint32_t{bytes[i + 5]} << 8 |
                                  uint32_t{bytes[i + 6]} << 16 | uint32_t{bytes[i + 7]} << 24;
            crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
                  t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
        }
    }
    if constexpr (SmallTarget) {
        // Four steps per turn of the loop: its own cost is most of the rest.
        // Each is the step of the loop below, crc = t[0][(crc ^ byte) & 0xFF]
        // ^ (crc >> 8), written out for the 386 in four instructions where
        // the compiler makes five and three more per turn: under DOSBox
        // every instruction costs the same, the string load that takes the
        // byte and moves on included. The text assembles alike for the 386
        // in 16-bit mode and for x86-64, so the tests on this machine run it.
#if defined(__i386__) || defined(__x86_64__)
        if (!std::is_constant_evaluated()) {
            if (size_t turns = (bytes.size() - i) / 4; turns != 0) {
                const uint8_t* next = bytes.data() + i;
                uintptr_t index = 0;  // only its low byte is ever written
                i += 4 * turns;
                asm("1:\n\t"
                    "lodsb\n\txorb %b[crc], %%al\n\tshrl $8, %[crc]\n\txorl (%[t],%[index],4), %[crc]\n\t"
                    "lodsb\n\txorb %b[crc], %%al\n\tshrl $8, %[crc]\n\txorl (%[t],%[index],4), %[crc]\n\t"
                    "lodsb\n\txorb %b[crc], %%al\n\tshrl $8, %[crc]\n\txorl (%[t],%[index],4), %[crc]\n\t"
                    "lodsb\n\txorb %b[crc], %%al\n\tshrl $8, %[crc]\n\txorl (%[t],%[index],4), %[crc]\n\t"
                    "loop 1b"
                    : [crc] "+q"(crc), [index] "+a"(index), "+S"(next), "+c"(turns)
                    : [t] "r"(t[0].data())
                    : "cc", "memory");
            }
        }
#endif
        for (; i + 4 <= bytes.size(); i += 4) {
            crc = t[0][(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
            crc = t[0][(crc ^ bytes[i + 1]) & 0xFF] ^ (crc >> 8);
            crc = t[0][(crc ^ bytes[i + 2]) & 0xFF] ^ (crc >> 8);
            crc = t[0][(crc ^ bytes[i + 3]) & 0xFF] ^ (crc >> 8);
        }
    }
    for (; i < bytes.size(); ++i) crc = t[0][(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

static_assert(Crc32Update(0, std::array<uint8_t, 9>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}) == 0xCBF43926,
              "the standard check value");
