// The hosts' one rule over the decoder: the length bound against the format
// itself, the overrun stop on damaged streams, and that neither ever stops a
// sound stream.
#include "host/buffer_codec.h"
#include "host/stream_check.h"
#include "tests/engine/test_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// The densest stream there is: a run of one byte, all 60-byte copies at the
// shortest distance code once the model has made the copy's symbol cheap.
// It comes close to 48 plain bytes per packed byte and never beyond.
TEST(LengthBound, TheDensestStreamComesCloseAndStaysWithin) {
    const std::vector<uint8_t> run(2 << 20, 'x');
    const std::vector<uint8_t> packed = CompressBuffer(run);
    const double perByte = static_cast<double>(run.size()) / static_cast<double>(packed.size() - PackedHeaderSize);
    EXPECT_LE(run.size(), MaxDeclaredLength(packed.size()));
    EXPECT_GT(perByte, 40.0) << "the bound is far from what a stream reaches";
    std::printf("[ bound    ] a 2 MiB run packs to %zu bytes: %.2f plain bytes per packed byte (bound 48)\n",
                packed.size(), perByte);
    const ExpandResult back = ExpandBuffer(packed);
    EXPECT_TRUE(back.sound) << "the hosts' stop must never cut a sound stream";
    EXPECT_FALSE(back.stopped);
    EXPECT_EQ(back.plain, run);
}

TEST(LengthBound, ADeclaredLengthBeyondItIsRefusedWithoutDecoding) {
    std::vector<uint8_t> packed = CompressBuffer(std::vector<uint8_t>(5000, 'a'));
    for (const uint32_t declared : {0xFFFFFFFFu, static_cast<uint32_t>(MaxDeclaredLength(packed.size()) + 1)}) {
        SCOPED_TRACE(declared);
        for (unsigned i = 0; i < 4; ++i) packed[i] = static_cast<uint8_t>(declared >> (8 * i));
        const ExpandResult r = ExpandBuffer(packed);
        EXPECT_FALSE(r.sound);
        EXPECT_EQ(r.verdict.fault, StreamFault::LengthTooLarge);
        // Stopped within about a block of what the input can hold.
        EXPECT_LE(r.plain.size(), MaxDeclaredLength(packed.size()) + BlockSize);
    }
}

// A stream that asks for more than it holds is stopped by the rule at
// every block size, and a sound one never is: the tests' host applies the
// same rule as the real ones.
TEST(OverrunStop, StopsDamageAndNeverASoundStream) {
    std::vector<uint8_t> plain;
    for (unsigned i = 0; i < 60000; ++i) plain.push_back(static_cast<uint8_t>((i * i) >> 7));
    const std::vector<uint8_t> packed = CompressBuffer(plain);
    std::vector<uint8_t> cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 3));
    for (const unsigned capacity : {1u, 7u, BlockSize}) {
        SCOPED_TRACE(capacity);
        TestHost sound;
        sound.StopOnOverrun();
        sound.SetInput(packed, 1000);
        sound.SetOutCapacity(capacity);
        sound.Expand();
        EXPECT_FALSE(sound.stopped());
        EXPECT_TRUE(sound.Verdict().Sound());
        EXPECT_EQ(sound.output(), plain);

        TestHost damaged;
        damaged.StopOnOverrun();
        damaged.SetInput(cut);
        damaged.SetOutCapacity(capacity);
        damaged.Expand();
        EXPECT_TRUE(damaged.stopped());
        EXPECT_EQ(damaged.Verdict().fault, StreamFault::EndsEarly);
        EXPECT_LE(damaged.output().size(), MaxDeclaredLength(cut.size()) + BlockSize);
    }
}

}  // namespace
