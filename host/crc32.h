// CRC-32 (the common reflected polynomial 0xEDB88320) for the payload's
// check trailer. Slice-by-8: eight bytes per step through eight tables of
// 256 entries, built at compile time, so the check costs little next to
// the decoder even on the tools' full-speed paths. A small target, short of
// data space, takes four bytes per step through four tables that live in
// its code segment.
//
// It depends on nothing but the standard library: the small target's switch
// is the build's macro TV_SMALL_TARGET (engine/target.h), read here as it
// stands, so that the programs' other rooms may use the CRC without the
// engine.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

namespace crc32_detail {

#if TV_SMALL_TARGET
inline constexpr bool Small = true;
#else
inline constexpr bool Small = false;
#endif

inline constexpr unsigned TableCount = Small ? 4 : 8;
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

#if TV_SMALL_TARGET && (defined(__i386__) || defined(__x86_64__))
// A small target's 4 KiB of tables go with the code: its one 64 KiB data
// segment has no room for them, its code segment has. Only the string
// steps below read them at run time, through a CS prefix (free under
// DOSBox, and of no effect on x86-64, where the tests run the same text);
// C++ code must not, as it would read the data segment.
#define TV_CRC_TABLES_IN_CODE 1
[[gnu::section(".text.crc32_tables")]] inline constexpr Tables tables = BuildTables();
#else
#define TV_CRC_TABLES_IN_CODE 0
inline constexpr Tables tables = BuildTables();
#endif

}  // namespace crc32_detail

// Continues a running CRC; start with 0.
constexpr uint32_t Crc32Update(uint32_t crc, std::span<const uint8_t> bytes) {
    const auto& t = crc32_detail::tables;
    crc = ~crc;
    size_t i = 0;
#if TV_CRC_TABLES_IN_CODE
    if (!std::is_constant_evaluated()) {
        // Four bytes per step through the four tables: in C++, with the
        // bytes b0..b3 of the little-endian word x = crc ^ next four bytes,
        //     crc = t[3][b0] ^ t[2][b1] ^ t[1][b2] ^ t[0][b3];
        // twelve instructions per four bytes, the string load included,
        // where one byte a step takes four per byte, and under DOSBox every
        // instruction costs the same. EBX is the index because AH, the
        // second byte, cannot be read into a register that x86-64 names
        // with a prefix; a 386 has no 32-bit byte swap, and none is needed.
        const uint8_t* next = bytes.data();
        uintptr_t index;  // only the low byte matters, each step writes it whole
        uint32_t word;
        if (size_t words = bytes.size() / 4; words != 0) {
            asm("1:\n\t"
                "lodsl\n\t"
                "xorl %[crc], %%eax\n\t"
                "movzbl %%al, %k[index]\n\t"
                "movl %%cs:3072(%[t],%[index],4), %[crc]\n\t"
                "movzbl %%ah, %k[index]\n\t"
                "xorl %%cs:2048(%[t],%[index],4), %[crc]\n\t"
                "shrl $16, %%eax\n\t"
                "movzbl %%al, %k[index]\n\t"
                "xorl %%cs:1024(%[t],%[index],4), %[crc]\n\t"
                "movzbl %%ah, %k[index]\n\t"
                "xorl %%cs:(%[t],%[index],4), %[crc]\n\t"
                "loop 1b"
                : [crc] "+r"(crc), [index] "=&b"(index), "+S"(next), "+c"(words), "=&a"(word)
                : [t] "r"(t[0].data())
                : "cc", "memory");
        }
        // The last bytes one by one: crc = t[0][(crc ^ byte) & 0xFF] ^ (crc >> 8).
        for (size_t rest = bytes.size() % 4; rest != 0; --rest) {
            asm("lodsb\n\t"
                "xorb %b[crc], %%al\n\t"
                "movzbl %%al, %k[index]\n\t"
                "shrl $8, %[crc]\n\t"
                "xorl %%cs:(%[t],%[index],4), %[crc]"
                : [crc] "+q"(crc), [index] "=&b"(index), "+S"(next), "=&a"(word)
                : [t] "r"(t[0].data())
                : "cc", "memory");
        }
        return ~crc;
    }
#endif
    if constexpr (!crc32_detail::Small) {
        for (; i + 8 <= bytes.size(); i += 8) {
            const uint32_t low = crc ^ (uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 |
                                        uint32_t{bytes[i + 2]} << 16 | uint32_t{bytes[i + 3]} << 24);
            const uint32_t high = uint32_t{bytes[i + 4]} | uint32_t{bytes[i + 5]} << 8 |
                                  uint32_t{bytes[i + 6]} << 16 | uint32_t{bytes[i + 7]} << 24;
            crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
                  t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
        }
    } else {
        for (; i + 4 <= bytes.size(); i += 4) {
            const uint32_t x = crc ^ (uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 |
                                      uint32_t{bytes[i + 2]} << 16 | uint32_t{bytes[i + 3]} << 24);
            crc = t[3][x & 0xFF] ^ t[2][(x >> 8) & 0xFF] ^ t[1][(x >> 16) & 0xFF] ^ t[0][x >> 24];
        }
    }
    for (; i < bytes.size(); ++i) crc = t[0][(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

static_assert(Crc32Update(0, std::array<uint8_t, 9>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}) == 0xCBF43926,
              "the standard check value");
