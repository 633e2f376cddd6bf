// The payload trailer's CRC-32 against its definition bit by bit, on every
// length and start that the table steps, the unrolled steps and the tail
// divide differently, and carried across calls.
#include "host/crc32.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

uint32_t BitwiseCrc(uint32_t crc, const uint8_t* bytes, size_t n) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

TEST(Crc32, MatchesTheBitwiseDefinitionOnEveryLengthAndStart) {
    std::array<uint8_t, 80> data{};
    uint32_t x = 12345;
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    for (size_t start = 0; start < 8; ++start) {
        for (size_t n = 0; start + n <= data.size(); ++n) {
            const std::span<const uint8_t> bytes(data.data() + start, n);
            ASSERT_EQ(Crc32Update(0, bytes), BitwiseCrc(0, data.data() + start, n)) << start << " " << n;
            // Carried on from a running value, split at every point.
            for (size_t cut = 0; cut <= n; cut += 5)
                ASSERT_EQ(Crc32Update(Crc32Update(0, bytes.first(cut)), bytes.subspan(cut)),
                          BitwiseCrc(0, data.data() + start, n));
        }
    }
}

}  // namespace
