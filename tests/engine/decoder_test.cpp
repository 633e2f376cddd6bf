// ExpandStream: streams written item by item (including ones the encoder
// never makes), the initial window, copies that run past the plain length,
// block counts, and how far it reads.
#include "host/buffer_codec.h"

#include "item_stream.h"
#include "test_data.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Expanded {
    std::vector<uint8_t> plain;
    std::vector<WriteCall> writes;
    std::vector<ReadCall> reads;
    uint64_t taken;
};

Expanded Expand(const std::vector<uint8_t>& stream, unsigned capacity = BlockSize, unsigned preload = 0) {
    TestHost host;
    host.SetInput(Bytes(stream));
    if (preload != 0) host.PreloadFirstBlock(preload);
    host.SetOutCapacity(capacity);
    host.Expand();
    return {host.output(), host.writes(), host.reads(), host.BytesTaken()};
}

std::vector<uint8_t> Text(const std::string& s) { return FromText(s.c_str()); }

TEST(Decoder, EmptyStreamReadsOnlyItsHeader) {
    for (const auto& stream : {std::vector<uint8_t>{0, 0, 0, 0}, std::vector<uint8_t>{0, 0, 0, 0, 0xFF, 0x12}}) {
        const Expanded e = Expand(stream);
        EXPECT_TRUE(e.plain.empty());
        EXPECT_TRUE(e.writes.empty());
        EXPECT_EQ(e.taken, 4u);
    }
}

struct CraftedCase {
    const char* name;
    uint32_t plainLength;
    std::vector<Item> items;
    std::vector<uint8_t> expected;
};

void PrintTo(const CraftedCase& c, std::ostream* os) { *os << c.name; }

class DecoderCrafted : public ::testing::TestWithParam<CraftedCase> {};

TEST_P(DecoderCrafted, ExpandsTo) {
    const CraftedCase& c = GetParam();
    const auto stream = WriteItems(c.plainLength, c.items);
    const Expanded e = Expand(stream);
    EXPECT_EQ(e.plain, c.expected);
    // The test's own reading of the items agrees, up to the items that the
    // plain length leaves unread.
    auto applied = ApplyItems(c.items);
    applied.resize(std::min(applied.size(), c.expected.size()));
    EXPECT_EQ(applied, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Items, DecoderCrafted,
    ::testing::Values(
        // A copy as the very first item takes the initial window: spaces
        // just behind position 4,036 ...
        CraftedCase{"FirstCopyGivesSpaces", 3, {Copy(3, 0)}, Text("   ")},
        // ... the oldest spaces at position 0 ...
        CraftedCase{"FarthestSpaces", 5, {Copy(5, 4035)}, Text("     ")},
        // ... and, at distance field 4,095, windowPos itself, where the 60
        // bytes above the spaces are 0 at the start.
        CraftedCase{"DistanceFieldMaxAtStart", 4, {Copy(4, 4095)}, std::vector<uint8_t>(4, 0)},
        CraftedCase{"RunFromOneLiteral", 61, {Literal('z'), Copy(60, 0)}, std::vector<uint8_t>(61, 'z')},
        CraftedCase{"CopyRunsIntoItself", 8, {Literal('a'), Literal('b'), Copy(6, 1)}, Text("abababab")},
        CraftedCase{"SpacesThenText", 8, {Copy(3, 100), Literal('o'), Literal('k'), Copy(3, 2)}, Text("   ok ok")},
        // The last copy runs past the plain length and goes out whole; the
        // item behind it is never read.
        CraftedCase{"LastCopyPastThePlainLength", 5, {Literal('x'), Copy(60, 0), Literal('y')},
                    std::vector<uint8_t>(61, 'x')}),
    [](const auto& param) { return std::string(param.param.name); });

// Distance field 4,095 later in the stream repeats what came out 4,096
// bytes before.
TEST(Decoder, DistanceFieldMaxReachesBackAWholeWindow) {
    const auto bytes = RandomBytes(4096, 31);
    std::vector<Item> items;
    for (const uint8_t b : bytes) items.push_back(Literal(b));
    items.push_back(Copy(10, 4095));
    auto expected = bytes;
    expected.insert(expected.end(), bytes.begin(), bytes.begin() + 10);
    EXPECT_EQ(Expand(WriteItems(4106, items)).plain, expected);
}

struct BlockCase {
    unsigned plainLength;
    unsigned capacity;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.plainLength << " bytes, capacity " << c.capacity; }

class DecoderOutput : public ::testing::TestWithParam<BlockCase> {};

// Every WriteBlock but the last carries exactly outCapacity bytes, the last
// 1 to outCapacity; an output of n whole blocks makes n calls, none empty.
// While a full block is written, producedCount does not count the byte that
// filled it; the last call sees the full count.
TEST_P(DecoderOutput, FullBlocksThenOnePartialOne) {
    const BlockCase& c = GetParam();
    const auto plain = RunBytes(c.plainLength, 3);
    const Expanded e = Expand(CompressBuffer(Bytes(plain)), c.capacity);
    EXPECT_EQ(e.plain, plain);
    const size_t calls = (c.plainLength + c.capacity - 1) / c.capacity;
    ASSERT_EQ(e.writes.size(), calls);
    for (size_t k = 0; k < calls; ++k) {
        const bool last = k + 1 == calls;
        const unsigned size = last ? c.plainLength - static_cast<unsigned>(k) * c.capacity : c.capacity;
        ASSERT_EQ(e.writes[k].size, size) << "call " << k;
        const uint32_t count = static_cast<uint32_t>(k * c.capacity + size);
        ASSERT_EQ(e.writes[k].producedCount, size == c.capacity ? count - 1 : count) << "call " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DecoderOutput,
                         ::testing::Values(BlockCase{20480, 10240}, BlockCase{25000, 10240}, BlockCase{10240, 10240},
                                           BlockCase{1, 10240}, BlockCase{3000, 1}, BlockCase{20480, 7},
                                           BlockCase{4095, 4095}, BlockCase{20480, 512}));

// A stream of exactly 10,240 bytes: taking its last byte uses up the block,
// ReadBlock answers 0, and at most one byte is taken beyond the end.
TEST(Decoder, StreamOfExactlyOneBlock) {
    std::vector<uint8_t> plain, stream;
    for (size_t n = 10100; n < 10240 && stream.size() != BlockSize; ++n) {
        plain = RandomBytes(n, 77);
        stream = CompressBuffer(Bytes(plain));
    }
    ASSERT_EQ(stream.size(), BlockSize) << "no length in the search gave a 10,240-byte stream";
    const Expanded e = Expand(stream);
    EXPECT_EQ(e.plain, plain);
    ASSERT_GE(e.reads.size(), 2u);
    EXPECT_EQ(e.reads[0].delivered, BlockSize);
    for (size_t i = 1; i < e.reads.size(); ++i) EXPECT_EQ(e.reads[i].delivered, 0);
    EXPECT_GE(e.taken, stream.size());
    EXPECT_LE(e.taken, stream.size() + 1);
    EXPECT_TRUE(ExpandBuffer(Bytes(stream)).sound);
}

// Whatever follows a stream is not used: the output is the same, and the
// decoder takes at most one byte past the stream's last one.
TEST(Decoder, BytesAfterTheStreamAreNotUsed) {
    const std::vector<std::vector<uint8_t>> plains = {FromText("A"), TextBytes(5000, 1), RandomBytes(3000, 2),
                                                      RunBytes(12000, 3), ZeroBytes(600)};
    for (const auto& plain : plains) {
        const auto stream = CompressBuffer(Bytes(plain));
        for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x5A}}) {
            auto padded = stream;
            padded.insert(padded.end(), 64, fill);
            const Expanded e = Expand(padded);
            EXPECT_EQ(e.plain, plain) << "plain " << plain.size() << " fill " << int{fill};
            EXPECT_GE(e.taken, stream.size());
            EXPECT_LE(e.taken, stream.size() + 1) << "plain " << plain.size();
        }
    }
}

// A host that already put the first bytes into inBlock: the decoder starts
// on them with no first ReadBlock.
TEST(Decoder, StartWithTheFirstBlockAlreadyThere) {
    const auto plain = TextBytes(20000, 9);
    const auto stream = CompressBuffer(Bytes(plain));
    for (const unsigned preload : {1u, 3u, 4u, 5u, 100u}) {
        const Expanded e = Expand(stream, BlockSize, preload);
        EXPECT_EQ(e.plain, plain) << "preload " << preload;
        ASSERT_FALSE(e.reads.empty());
        EXPECT_EQ(e.reads[0].delivered, std::min<size_t>(BlockSize, stream.size() - preload));
    }
}

// Short blocks from ReadBlock decode the same.
TEST(Decoder, OutputIndependentOfInputBlocks) {
    const auto plain = RecordBytes(30000, 4);
    const auto stream = CompressBuffer(Bytes(plain));
    for (const unsigned chunk : {1u, 2u, 7u, 4096u}) {
        TestHost host;
        host.SetInput(Bytes(stream), chunk);
        host.SetOutCapacity(BlockSize);
        host.Expand();
        EXPECT_EQ(host.output(), plain) << "chunk " << chunk;
        EXPECT_LE(host.BytesTaken(), stream.size() + 1);
    }
}

// The register rule fixes where every byte is taken: at the end of an item
// whose bits end c bits into the stream it holds 8 to 15 bits, so the
// decoder has taken ceil(c / 8) + 1 bytes after the header, all of them
// before the item's first byte goes out. The ReadBlock calls this implies,
// worked out here from the test's own reading of the items, must be the
// ones the decoder makes, with the counters the host sees at each.
std::vector<ReadCall> ReadsByTheRule(const std::vector<uint8_t>& stream, unsigned chunk, unsigned preload,
                                     uint64_t* taken) {
    const ItemTrace trace = ReadItems(Bytes(stream));
    // Bytes taken by the end of each item, and the plain bytes before it.
    std::vector<uint64_t> takenBy, producedBefore;
    uint64_t bits = 0, produced = 0;
    for (const Item& item : trace.items) {
        bits += item.codeLength;
        if (item.IsCopy()) bits += RuleDistCodeLength(item.distance / 64u) + 6;
        takenBy.push_back(PackedHeaderSize + (bits + 7) / 8 + 1);
        producedBefore.push_back(produced);
        produced += item.Length();
    }
    *taken = takenBy.empty() ? PackedHeaderSize : takenBy.back();

    std::vector<ReadCall> reads;
    size_t hostPos = 0, item = 0;
    unsigned fill = 0, pos = 0;
    auto read = [&](uint64_t byte) {  // called after `byte` bytes were taken
        while (item < takenBy.size() && takenBy[item] < byte) ++item;
        const bool inHeader = byte <= PackedHeaderSize || takenBy.empty();
        fill = static_cast<unsigned>(std::min<size_t>(chunk, stream.size() - hostPos));
        hostPos += fill;
        pos = 0;
        reads.push_back({static_cast<uint16_t>(fill), inHeader ? 0u : trace.plainLength,
                         inHeader ? 0u : static_cast<uint32_t>(producedBefore[item])});
    };
    if (preload != 0) {
        fill = static_cast<unsigned>(std::min<size_t>(preload, stream.size()));
        hostPos = fill;
    } else {
        read(0);
    }
    for (uint64_t b = 1; b <= *taken; ++b)
        if (++pos >= fill) read(b);
    return reads;
}

struct TimingCase {
    const char* name;
    std::vector<uint8_t> plain;
    unsigned chunk;
    unsigned capacity;
    unsigned preload;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class DecoderTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(DecoderTiming, TakesBytesWhereTheRegisterRuleSays) {
    const TimingCase& c = GetParam();
    const auto stream = CompressBuffer(Bytes(c.plain));
    uint64_t taken = 0;
    const auto expected = ReadsByTheRule(stream, c.chunk, c.preload, &taken);
    TestHost host;
    host.SetInput(Bytes(stream), c.chunk);
    if (c.preload != 0) host.PreloadFirstBlock(c.preload);
    host.SetOutCapacity(c.capacity);
    host.Expand();
    EXPECT_EQ(host.output(), c.plain);
    EXPECT_EQ(host.BytesTaken(), taken);
    ASSERT_EQ(host.reads().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const ReadCall& r = host.reads()[i];
        ASSERT_TRUE(r.delivered == expected[i].delivered && r.plainCount == expected[i].plainCount &&
                    r.producedCount == expected[i].producedCount)
            << "read " << i << ": delivered " << r.delivered << " produced " << r.producedCount << ", rule says "
            << expected[i].delivered << " produced " << expected[i].producedCount;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DecoderTiming,
    ::testing::Values(TimingCase{"TextWholeBlocks", TextBytes(60000, 5), BlockSize, BlockSize, 0},
                      TimingCase{"TextOddChunks", TextBytes(40000, 6), 37, 4095, 0},
                      TimingCase{"RecordsPreloaded", RecordBytes(50000, 7), 1000, BlockSize, 5},
                      TimingCase{"RunsSmallOutput", RunBytes(30000, 8), 4096, 70, 0},
                      TimingCase{"RandomByteChunks", RandomBytes(5000, 9), 1, 512, 0},
                      TimingCase{"ZerosTinyOutput", ZeroBytes(20000), 17, 1, 3}),
    [](const auto& param) { return std::string(param.param.name); });

// Copies of every length from every distance, including ones that reach
// across the start of the output block or around the end of the ring, for
// output blocks of several sizes.
TEST(Decoder, RandomCopiesOverAnyDistance) {
    Lcg r(41);
    std::vector<Item> items;
    for (unsigned i = 0; i < 5000; ++i) items.push_back(Literal(static_cast<uint8_t>(r.Next())));
    for (unsigned i = 0; i < 20000; ++i) {
        if (r.Below(4) == 0) {
            items.push_back(Literal(static_cast<uint8_t>(r.Next())));
        } else {
            const unsigned distance = r.Below(3) == 0 ? r.Below(16) : r.Below(WindowSize);
            items.push_back(Copy(MinMatchLength + r.Below(LookaheadSize - MinMatchLength + 1), distance));
        }
    }
    const auto expected = ApplyItems(items);
    const auto stream = WriteItems(static_cast<uint32_t>(expected.size()), items);
    for (const unsigned capacity : {BlockSize, 4096u, 1000u, 69u, 68u, 3u}) {
        const Expanded e = Expand(stream, capacity);
        ASSERT_EQ(e.plain.size(), expected.size()) << "capacity " << capacity;
        EXPECT_TRUE(e.plain == expected) << "capacity " << capacity;
    }
}

}  // namespace
