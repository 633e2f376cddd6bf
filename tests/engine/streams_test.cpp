// Block streams: when ReadBlock and WriteBlock are called, what the engine
// takes past the end of its input, and what ResetStreams leaves.
#include "engine/streams.h"

#include "test_data.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

std::vector<uint16_t> Delivered(const TestHost& host) {
    std::vector<uint16_t> v;
    for (const ReadCall& r : host.reads()) v.push_back(r.delivered);
    return v;
}

std::vector<uint16_t> Written(const TestHost& host) {
    std::vector<uint16_t> v;
    for (const WriteCall& c : host.writes()) v.push_back(c.size);
    return v;
}

struct InputCase {
    size_t length;
    std::vector<uint16_t> reads;  // inFill of every ReadBlock until the end
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.length << " bytes"; }

class StreamInput : public ::testing::TestWithParam<InputCase> {};

// Taking every byte of the input: the refill comes as soon as a block is
// used up, so the end is known right after the last byte, with no extra
// call, and the bytes arrive unchanged across block boundaries.
TEST_P(StreamInput, RefillsAsSoonAsABlockIsUsedUp) {
    const InputCase& c = GetParam();
    const auto input = RandomBytes(c.length, 7);
    TestHost host;
    host.SetInput(Bytes(input));
    std::vector<uint8_t> taken;
    host.Run([&] {
        WorkArea& w = host.area();
        ResetStreams(w);
        while (!(w.inPos == 0 && w.inFill == 0)) taken.push_back(NextInputByte(w));
    });
    EXPECT_EQ(taken, input);
    EXPECT_EQ(Delivered(host), c.reads);
    EXPECT_EQ(host.area().inPos, 0);
    EXPECT_EQ(host.area().inFill, 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, StreamInput,
                         ::testing::Values(InputCase{0, {0}}, InputCase{1, {1, 0}}, InputCase{10239, {10239, 0}},
                                           InputCase{10240, {10240, 0}}, InputCase{10241, {10240, 1, 0}},
                                           InputCase{20480, {10240, 10240, 0}}));

// Past the end every byte is the first byte of the last block delivered,
// and each one asks ReadBlock again; nothing fails.
TEST(BlockStreams, ReadingPastTheEndRepeatsTheFirstByteOfTheLastBlock) {
    auto input = RandomBytes(10240 + 5, 3);
    input[10240] = 0x7E;
    TestHost host;
    host.SetInput(Bytes(input));
    std::vector<uint8_t> past;
    host.Run([&] {
        WorkArea& w = host.area();
        ResetStreams(w);
        for (size_t i = 0; i < input.size(); ++i) NextInputByte(w);
        for (int i = 0; i < 3; ++i) past.push_back(NextInputByte(w));
    });
    EXPECT_EQ(past, (std::vector<uint8_t>{0x7E, 0x7E, 0x7E}));
    EXPECT_EQ(Delivered(host), (std::vector<uint16_t>{10240, 5, 0, 0, 0, 0}));
    EXPECT_EQ(host.BytesTaken(), input.size() + 3);
}

// An input empty from the start leaves inBlock as the allocation left it;
// reading past its end gives that byte.
TEST(BlockStreams, EmptyInputEndsBeforeItsFirstByte) {
    TestHost host;
    host.area().inBlock[0] = 0x3C;
    host.SetInput({});
    uint8_t past = 0;
    host.Run([&] {
        WorkArea& w = host.area();
        ResetStreams(w);
        EXPECT_EQ(w.inPos, 0);
        EXPECT_EQ(w.inFill, 0);
        past = NextInputByte(w);
    });
    EXPECT_EQ(past, 0x3C);
    EXPECT_EQ(Delivered(host), (std::vector<uint16_t>{0, 0}));
}

// A host that already has the first block in inBlock: no first ReadBlock,
// and the engine starts at the block's first byte.
TEST(BlockStreams, StartWithInputAlreadyInTheBlock) {
    const auto input = RandomBytes(12, 5);
    TestHost host;
    host.SetInput(Bytes(input));
    host.PreloadFirstBlock(5);
    std::vector<uint8_t> taken;
    size_t readsAfterReset = 99;
    host.Run([&] {
        WorkArea& w = host.area();
        ResetStreams(w);
        readsAfterReset = host.reads().size();
        while (!(w.inPos == 0 && w.inFill == 0)) taken.push_back(NextInputByte(w));
    });
    EXPECT_EQ(readsAfterReset, 0u);
    EXPECT_EQ(taken, input);
    EXPECT_EQ(Delivered(host), (std::vector<uint16_t>{7, 0}));
}

// The reset clears the whole window, tail included, and the counters, and
// leaves what the host set before the entry.
TEST(BlockStreams, ResetClearsTheWindowAndCountersOnly) {
    TestHost host;
    host.SetInput({});
    WorkArea& w = host.area();
    w.outCapacity = 321;
    w.declaredLength = 0x01020304;
    w.inBlock[0] = 0x11;
    w.outBlock[0] = 0x22;
    host.Run([&] { ResetStreams(w); });
    for (unsigned i = 0; i < sizeof w.window; ++i) ASSERT_EQ(w.window[i], 0) << "window index " << i;
    EXPECT_EQ(w.producedCount, 0u);
    EXPECT_EQ(w.plainCount, 0u);
    EXPECT_EQ(w.packedCount, 0u);
    EXPECT_EQ(w.outFill, 0);
    EXPECT_EQ(w.matchLength, 0);
    EXPECT_EQ(w.inBits, 0);
    EXPECT_EQ(w.inBitCount, 0);
    EXPECT_EQ(w.outBits, 0);
    EXPECT_EQ(w.outBitCount, 0);
    EXPECT_EQ(w.lastMatchLength, 0);
    EXPECT_EQ(w.outCapacity, 321);
    EXPECT_EQ(w.declaredLength, 0x01020304u);
    EXPECT_EQ(w.inBlock[0], 0x11);
    EXPECT_EQ(w.outBlock[0], 0x22);
}

struct OutputCase {
    unsigned capacity;
    unsigned bytes;
    std::vector<uint16_t> writes;  // block sizes, the entry's final flush included
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.bytes << " bytes, capacity " << c.capacity; }

class StreamOutput : public ::testing::TestWithParam<OutputCase> {};

// Full blocks go out at once; the final flush is made only for a partial
// block, so no empty WriteBlock ever happens.
TEST_P(StreamOutput, EveryBlockButTheLastIsFull) {
    const OutputCase& c = GetParam();
    const auto bytes = RandomBytes(c.bytes, 11);
    TestHost host;
    host.SetInput({});
    host.SetOutCapacity(c.capacity);
    host.Run([&] {
        WorkArea& w = host.area();
        ResetStreams(w);
        for (const uint8_t b : bytes) EmitByte(w, b);
        if (w.outFill != 0) FlushOutput(w);
        EXPECT_EQ(w.outFill, 0);
    });
    EXPECT_EQ(Written(host), c.writes);
    EXPECT_EQ(host.output(), bytes);
}

INSTANTIATE_TEST_SUITE_P(Capacities, StreamOutput,
                         ::testing::Values(OutputCase{10240, 0, {}}, OutputCase{10240, 1, {1}},
                                           OutputCase{10240, 10240, {10240}},
                                           OutputCase{10240, 20481, {10240, 10240, 1}},
                                           OutputCase{1, 3, {1, 1, 1}}, OutputCase{7, 14, {7, 7}},
                                           OutputCase{7, 16, {7, 7, 2}}));

}  // namespace
