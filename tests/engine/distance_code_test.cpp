// The fixed prefix code of a distance's upper 6 bits: the four tables, and
// the bits that a few distances become and decode from.
#include "engine/distance_code.h"

#include "item_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The bits a distance field is sent as: prefix code of its high part, then
// its 6 low bits.
std::string DistanceBits(unsigned d) {
    const unsigned h = d >> 6;
    std::string bits;
    for (unsigned i = 0; i < distCodeLength[h]; ++i) bits += (distCodeBits[h] >> (7 - i)) & 1u ? '1' : '0';
    for (unsigned i = 0; i < 6; ++i) bits += (d >> (5 - i)) & 1u ? '1' : '0';
    return bits;
}

// The decoder's steps on a bit string: 8 bits through the tables, then
// length - 2 more bits, the low 6 bits of the result. Reports the bits used.
unsigned DecodeDistanceBits(const std::string& bits, unsigned* used) {
    unsigned v = 0;
    for (unsigned i = 0; i < 8; ++i) v = (v << 1) | (bits.at(i) == '1');
    const unsigned high = distHighOfByte[v];
    const unsigned length = distLengthOfByte[v];
    for (unsigned i = 0; i + 2 < length; ++i) v = (v << 1) | (bits.at(8 + i) == '1');
    *used = 8 + length - 2;
    return high * 64 + (v & 63);
}

TEST(DistanceCode, ListedRows) {
    struct {
        unsigned high, length, codeByte;
    } const rows[] = {{0, 3, 0x00},  {1, 4, 0x20},  {3, 4, 0x40},  {4, 5, 0x50},  {11, 5, 0x88}, {12, 6, 0x90},
                      {23, 6, 0xBC}, {24, 7, 0xC0}, {47, 7, 0xEE}, {48, 8, 0xF0}, {63, 8, 0xFF}};
    for (const auto& r : rows) {
        EXPECT_EQ(distCodeLength[r.high], r.length) << "high part " << r.high;
        EXPECT_EQ(distCodeBits[r.high], r.codeByte) << "high part " << r.high;
    }
}

// All four tables hold exactly what the rule gives, and every one of the
// 256 decode rows names the high part whose code begins it.
TEST(DistanceCode, TablesFollowTheRule) {
    for (unsigned h = 0; h < 64; ++h) {
        EXPECT_EQ(distCodeLength[h], RuleDistCodeLength(h)) << "high part " << h;
        EXPECT_EQ(distCodeBits[h], RuleDistCodeByte(h)) << "high part " << h;
        // The low bits below the code are 0.
        EXPECT_EQ(distCodeBits[h] & ((1u << (8 - distCodeLength[h])) - 1), 0u) << "high part " << h;
    }
    for (unsigned b = 0; b < 256; ++b) {
        unsigned owner = 64;
        for (unsigned h = 0; h < 64; ++h) {
            const unsigned len = RuleDistCodeLength(h);
            if ((b >> (8 - len)) == (RuleDistCodeByte(h) >> (8 - len))) {
                ASSERT_EQ(owner, 64u) << "byte " << b << " begins two codes";
                owner = h;
            }
        }
        ASSERT_LT(owner, 64u) << "byte " << b << " begins no code";
        EXPECT_EQ(distHighOfByte[b], owner) << "row " << b;
        EXPECT_EQ(distLengthOfByte[b], RuleDistCodeLength(owner)) << "row " << b;
    }
}

TEST(DistanceCode, EdgeDistances) {
    struct {
        unsigned d;
        const char* bits;
        unsigned firstByte;
    } const rows[] = {
        {0, "000" "000000", 0x00},
        {63, "000" "111111", 0x1F},
        {64, "0010" "000000", 0x20},
        {4095, "11111111" "111111", 0xFF},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(DistanceBits(r.d), r.bits) << "d " << r.d;
        // Decoding with a different bit behind the code must not change it.
        for (const char* tail : {"000000", "111111"}) {
            const std::string stream = std::string(r.bits) + tail;
            unsigned first = 0;
            for (unsigned i = 0; i < 8; ++i) first = (first << 1) | (stream[i] == '1');
            EXPECT_EQ(first, r.firstByte) << "d " << r.d;
            unsigned used = 0;
            EXPECT_EQ(DecodeDistanceBits(stream, &used), r.d);
            EXPECT_EQ(used, std::string(r.bits).size()) << "d " << r.d;
        }
    }
}

// Every distance field survives the tables both ways, in 9 to 14 bits.
TEST(DistanceCode, EveryDistanceRoundTrips) {
    for (unsigned d = 0; d < 4096; ++d) {
        const std::string bits = DistanceBits(d);
        ASSERT_GE(bits.size(), 9u);
        ASSERT_LE(bits.size(), 14u);
        unsigned used = 0;
        ASSERT_EQ(DecodeDistanceBits(bits + "10101010", &used), d);
        ASSERT_EQ(used, bits.size());
    }
}

}  // namespace
