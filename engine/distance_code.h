// The fixed prefix code for the upper 6 bits of a copy's 12-bit distance
// field. Near distances get the short codes: high part 0 takes 3 bits,
// 48..63 take 8. The tables are computed at compile time from the rule
// "code byte of h = sum of 2^(8 - length) over all high parts below h".
#pragma once

#include "engine/internal_header.h"

#include <array>
#include <cstdint>

namespace distance_code {

// Number of high parts per code length 3..8.
inline constexpr std::array<unsigned, 6> CountOfLength = {1, 3, 8, 12, 24, 16};

struct Tables {
    std::array<uint8_t, 64> codeLength{};
    std::array<uint8_t, 64> codeBits{};
    std::array<uint8_t, 256> highOfByte{};
    std::array<uint8_t, 256> lengthOfByte{};
};

constexpr Tables BuildTables() {
    Tables t;
    unsigned high = 0, code = 0;
    for (unsigned i = 0; i < CountOfLength.size(); ++i) {
        const unsigned length = 3 + i;
        for (unsigned k = 0; k < CountOfLength[i]; ++k, ++high) {
            const unsigned rows = 1u << (8 - length);
            t.codeLength[high] = static_cast<uint8_t>(length);
            t.codeBits[high] = static_cast<uint8_t>(code);
            for (unsigned r = 0; r < rows; ++r) {
                t.highOfByte[code + r] = static_cast<uint8_t>(high);
                t.lengthOfByte[code + r] = static_cast<uint8_t>(length);
            }
            code += rows;
        }
    }
    return t;
}

inline constexpr Tables tables = BuildTables();

}  // namespace distance_code

inline constexpr const std::array<uint8_t, 64>& distCodeLength = distance_code::tables.codeLength;
inline constexpr const std::array<uint8_t, 64>& distCodeBits = distance_code::tables.codeBits;
inline constexpr const std::array<uint8_t, 256>& distHighOfByte = distance_code::tables.highOfByte;
inline constexpr const std::array<uint8_t, 256>& distLengthOfByte = distance_code::tables.lengthOfByte;

static_assert(distCodeBits[1] == 0x20 && distCodeBits[4] == 0x50 && distCodeBits[12] == 0x90 &&
              distCodeBits[24] == 0xC0 && distCodeBits[48] == 0xF0 && distCodeBits[63] == 0xFF);
static_assert(distHighOfByte[0xFF] == 63 && distLengthOfByte[0x1F] == 3, "the code covers all 256 bytes");
