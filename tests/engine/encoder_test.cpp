// CompressStream: exact streams for small inputs, the items it chooses for
// runs and short tails, and its use of the two callbacks.
#include "host/buffer_codec.h"

#include "item_stream.h"
#include "test_data.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Repeat(const char* text, unsigned times) {
    std::vector<uint8_t> v;
    for (unsigned i = 0; i < times; ++i) {
        const auto t = FromText(text);
        v.insert(v.end(), t.begin(), t.end());
    }
    return v;
}

std::vector<uint16_t> Delivered(const TestHost& host) {
    std::vector<uint16_t> v;
    for (const ReadCall& r : host.reads()) v.push_back(r.delivered);
    return v;
}

struct ExactCase {
    const char* name;
    std::vector<uint8_t> input;
    uint32_t declared;
    std::vector<uint8_t> stream;
    size_t readCalls;
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class EncoderExact : public ::testing::TestWithParam<ExactCase> {};

// The header goes straight out, the bit stream after it; the whole stream
// here fits one WriteBlock. packedCount counts the stream less its header.
TEST_P(EncoderExact, CompressesToTheseBytes) {
    const ExactCase& c = GetParam();
    TestHost host;
    host.SetInput(Bytes(c.input));
    host.SetOutCapacity(BlockSize);
    host.Compress(c.declared);
    EXPECT_EQ(host.output(), c.stream);
    ASSERT_EQ(host.writes().size(), 1u);
    EXPECT_EQ(host.writes()[0].size, c.stream.size());
    EXPECT_EQ(host.reads().size(), c.readCalls);
    EXPECT_EQ(host.area().packedCount, c.stream.size() - 4);
    const bool coded = c.stream.size() > 4;
    EXPECT_EQ(host.area().plainCount, coded ? c.input.size() : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, EncoderExact,
    ::testing::Values(
        // Declared length 0: the header alone; the block that ResetStreams
        // fetched is not coded.
        ExactCase{"DeclaredZero", FromText("abc"), 0, {0, 0, 0, 0}, 1},
        // Nothing delivered although bytes were declared: the empty stream,
        // not a header promising bytes that no item stands for.
        ExactCase{"EmptyInputDeclaredFive", {}, 5, {0, 0, 0, 0}, 1},
        ExactCase{"EmptyInputDeclaredZero", {}, 0, {0, 0, 0, 0}, 1},
        ExactCase{"OneByteA", FromText("A"), 1, {0x01, 0, 0, 0, 0xE6, 0x80}, 2},
        ExactCase{"abc", FromText("abc"), 3, {0x03, 0, 0, 0, 0xF6, 0xFB, 0xBD, 0xE0}, 2},
        ExactCase{"TenA", Repeat("a", 10), 10, {0x0A, 0, 0, 0, 0xF6, 0xC9, 0x00, 0x00}, 2},
        ExactCase{"abcFourTimes", Repeat("abc", 4), 12, {0x0C, 0, 0, 0, 0xF6, 0xFB, 0xBD, 0xF2, 0x40, 0x20}, 2}),
    [](const auto& param) { return std::string(param.param.name); });

// The chosen stream for an empty input is sound and expands to nothing.
TEST(Encoder, EmptyInputWithDeclaredLengthExpandsToNothing) {
    TestHost host;
    host.SetInput({});
    host.SetOutCapacity(BlockSize);
    host.Compress(160224);
    const auto expanded = ExpandBuffer(Bytes(host.output()));
    EXPECT_TRUE(expanded.sound);
    EXPECT_TRUE(expanded.plain.empty());
    EXPECT_EQ(expanded.declaredLength, 0u);
}

struct ItemCase {
    const char* name;
    std::vector<uint8_t> input;
    std::vector<Item> items;
};

void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.name; }

class EncoderItems : public ::testing::TestWithParam<ItemCase> {};

TEST_P(EncoderItems, CodesTheseItems) {
    const ItemCase& c = GetParam();
    const auto packed = CompressBuffer(Bytes(c.input));
    const ItemTrace trace = ReadItems(Bytes(packed));
    EXPECT_EQ(Describe(trace.items), Describe(c.items));
    EXPECT_FALSE(trace.ranPastEnd);
    EXPECT_EQ(trace.produced, c.input.size());
    // The last byte holds the last item's last bit.
    EXPECT_EQ((trace.bitsUsed + 7) / 8, packed.size() - 4);
    EXPECT_EQ(ExpandBuffer(Bytes(packed)).plain, c.input);
}

std::vector<Item> RunOfA(std::initializer_list<Item> tail) {
    std::vector<Item> v{Literal('a'), Copy(60, 0), Copy(60, 0), Copy(60, 0), Copy(60, 0)};
    v.insert(v.end(), tail);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, EncoderItems,
    ::testing::Values(
        ItemCase{"OneByte", FromText("x"), {Literal('x')}},
        ItemCase{"TwoEqualBytes", FromText("xx"), {Literal('x'), Literal('x')}},
        ItemCase{"abcFourTimes", Repeat("abc", 4), {Literal('a'), Literal('b'), Literal('c'), Copy(9, 2)}},
        // Inside the run each position displaces the one before it, so
        // every copy is at distance 0; the last one ends at the input's end.
        ItemCase{"ThreeHundredA", Repeat("a", 300), RunOfA({Copy(59, 0)})},
        // The spaces match the initial window: the 60 set-up insertions
        // displace one another, leaving position 3,976, 59 behind.
        ItemCase{"ThreeHundredSpaces", Repeat(" ", 300),
                 {Copy(60, 59), Copy(60, 0), Copy(60, 0), Copy(60, 0), Copy(60, 0)}},
        // A look-ahead of 1 or 2 bytes at the end is coded as literals, even
        // where the match finder sees a longer agreement into old bytes.
        ItemCase{"RunEndingInOne", Repeat("a", 242), RunOfA({Literal('a')})},
        ItemCase{"RunEndingInTwo", Repeat("a", 243), RunOfA({Literal('a'), Literal('a')})},
        ItemCase{"RunEndingInThree", Repeat("a", 244), RunOfA({Copy(3, 0)})}),
    [](const auto& param) { return std::string(param.param.name); });

struct CallCase {
    size_t length;
    std::vector<uint16_t> reads;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.length << " bytes"; }

class EncoderInput : public ::testing::TestWithParam<CallCase> {};

// The encoder takes every byte delivered and asks once more after the last
// one, never again after the empty answer; it round-trips.
TEST_P(EncoderInput, ReadsEachBlockOnceAndStopsAtTheEnd) {
    const CallCase& c = GetParam();
    const auto input = TextBytes(c.length, 17);
    TestHost host;
    host.SetInput(Bytes(input));
    host.SetOutCapacity(BlockSize);
    host.Compress(static_cast<uint32_t>(input.size()));
    EXPECT_EQ(Delivered(host), c.reads);
    EXPECT_EQ(host.area().plainCount, input.size());
    EXPECT_EQ(host.area().packedCount, host.output().size() - 4);
    EXPECT_EQ(ExpandBuffer(Bytes(host.output())).plain, input);
}

INSTANTIATE_TEST_SUITE_P(Lengths, EncoderInput,
                         ::testing::Values(CallCase{59, {59, 0}}, CallCase{60, {60, 0}}, CallCase{61, {61, 0}},
                                           CallCase{10240, {10240, 0}}, CallCase{20480, {10240, 10240, 0}},
                                           CallCase{20481, {10240, 10240, 1, 0}}));

// What each callback sees. ReadBlock: the input count as it stood before
// the phase that asked, that is 0 during the initial fill and afterwards 60
// plus the lengths of the items before the one whose refill takes the byte.
// WriteBlock: packedCount without the byte that filled the block and
// without the other byte of the same bit write.
TEST(Encoder, CountersSeenByTheCallbacks) {
    const auto input = TextBytes(40000, 23);
    TestHost host;
    host.SetInput(Bytes(input), 997);
    host.SetOutCapacity(1000);
    host.Compress(static_cast<uint32_t>(input.size()));
    const ItemTrace trace = ReadItems(Bytes(host.output()));
    ASSERT_EQ(trace.produced, input.size());

    uint64_t delivered = 0;
    for (const ReadCall& r : host.reads()) {
        // The call came when byte number `delivered` (counting from 1) was taken.
        uint64_t expected = 0;
        if (delivered > LookaheadSize) {
            uint64_t before = LookaheadSize;
            for (const Item& item : trace.items) {
                if (before + item.Length() >= delivered) break;
                before += item.Length();
            }
            expected = before;
        }
        EXPECT_EQ(r.plainCount, expected) << "ReadBlock after " << delivered << " bytes";
        delivered += r.delivered;
    }
    EXPECT_EQ(delivered, input.size());

    const auto& writes = host.writes();
    ASSERT_GE(writes.size(), 4u);
    for (size_t k = 0; k + 1 < writes.size(); ++k) {
        const uint32_t full = static_cast<uint32_t>((k + 1) * 1000 - 4);
        EXPECT_EQ(writes[k].size, 1000);
        EXPECT_TRUE(writes[k].packedCount == full - 1 || writes[k].packedCount == full - 2)
            << "write " << k << " saw " << writes[k].packedCount;
    }
    EXPECT_EQ(host.area().plainCount, input.size());
    EXPECT_EQ(host.area().packedCount, host.output().size() - 4);
}

// The stream does not depend on how ReadBlock splits the input, nor on a
// first block the host put in inBlock before the call.
TEST(Encoder, StreamIndependentOfInputBlocks) {
    const auto input = TextBytes(30000, 5);
    const auto reference = CompressBuffer(Bytes(input));
    for (const unsigned chunk : {1u, 7u, 60u, 4096u, 10239u}) {
        TestHost host;
        host.SetInput(Bytes(input), chunk);
        host.SetOutCapacity(BlockSize);
        host.Compress(static_cast<uint32_t>(input.size()));
        EXPECT_EQ(host.output(), reference) << "chunk " << chunk;
    }
    TestHost host;
    host.SetInput(Bytes(input));
    host.PreloadFirstBlock(100);
    host.SetOutCapacity(BlockSize);
    host.Compress(static_cast<uint32_t>(input.size()));
    EXPECT_EQ(host.output(), reference);
    // No ReadBlock before the preloaded block is used up.
    EXPECT_EQ(Delivered(host), (std::vector<uint16_t>{10240, 10240, 30000 - 100 - 20480, 0}));
}

}  // namespace
