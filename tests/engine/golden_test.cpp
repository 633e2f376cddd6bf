// Freezes the encoder's output on a fixed corpus, so that work on the
// engine's speed must leave every packed byte as it is, and checks the
// buffer host's verdict on sound and unsound streams, each against the plain
// reference decoder (tests/common/reference_decoder.h) as well: its output
// and its verdict, from code that shares nothing with the engine's.
#include "host/buffer_codec.h"
#include "host/crc32.h"
#include "tests/common/differential.h"

#include "test_data.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// About 300 KB of text with repeats near and far, runs, record tables,
// noise and zeros, from the fixed generators.
std::vector<uint8_t> GoldenCorpus() {
    std::vector<uint8_t> corpus;
    auto append = [&](const std::vector<uint8_t>& part) { corpus.insert(corpus.end(), part.begin(), part.end()); };
    append(TextBytes(120000, 1));
    append(RunBytes(40000, 2));
    append(RecordBytes(80000, 3));
    append(RandomBytes(30000, 4));
    append(ZeroBytes(5000));
    append(TextBytes(30000, 1));  // the first text again, far beyond the window
    append(RunBytes(3001, 5));
    return corpus;
}

uint32_t Crc(const std::vector<uint8_t>& v) { return Crc32Update(0, Bytes(v)); }

// The corpus generators themselves must not drift, or the frozen stream
// below would no longer say anything.
constexpr size_t CorpusSize = 308001;
constexpr uint32_t CorpusCrc = 0x4C657B34;

// Computed from the engine as first written, whose output matches every
// exact stream the encoder tests list, and unchanged since.
constexpr size_t PackedSize = 108889;
constexpr uint32_t PackedCrc = 0xE2A7F48A;

TEST(Golden, CorpusIsUnchanged) {
    const auto corpus = GoldenCorpus();
    EXPECT_EQ(corpus.size(), CorpusSize);
    EXPECT_EQ(Crc(corpus), CorpusCrc);
}

TEST(Golden, PackedStreamIsUnchanged) {
    const auto corpus = GoldenCorpus();
    const auto packed = CompressBuffer(Bytes(corpus));
    EXPECT_EQ(packed.size(), PackedSize);
    EXPECT_EQ(Crc(packed), PackedCrc);
    // The same bytes at a small output capacity, and from the parallel
    // entry on any number of threads.
    EXPECT_EQ(CompressBuffer(Bytes(corpus), 7), packed);
    for (const unsigned threads : {1u, 2u, 7u, 16u})
        EXPECT_EQ(CompressBufferParallel(Bytes(corpus), threads), packed) << threads << " threads";
    const auto expanded = ExpandBuffer(Bytes(packed));
    EXPECT_TRUE(expanded.sound);
    EXPECT_TRUE(expanded.plain == corpus);
    const ReferenceDecode reference = ReferenceExpand(Bytes(packed));
    EXPECT_TRUE(reference.Sound()) << ReferenceFaultName(reference.fault);
    EXPECT_TRUE(reference.plain == corpus);
    EXPECT_EQ(DifferenceFromReference(expanded, reference), "");
}

// Every ReadBlock and WriteBlock call of a decode, with the counters that
// the callback sees, and the bytes taken and produced, folded into one CRC.
uint32_t ExpandRecord(const std::vector<uint8_t>& packed, unsigned chunk, unsigned capacity) {
    TestHost host;
    host.SetInput(Bytes(packed), chunk);
    host.SetOutCapacity(capacity);
    host.Expand();
    std::vector<uint8_t> record;
    auto put = [&](uint64_t v, unsigned bytes) {
        for (unsigned i = 0; i < bytes; ++i) record.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (const ReadCall& r : host.reads()) {
        put(r.delivered, 2);
        put(r.plainCount, 4);
        put(r.producedCount, 4);
    }
    for (const WriteCall& c : host.writes()) {
        put(c.size, 2);
        put(c.producedCount, 4);
        put(c.plainCount, 4);
    }
    put(host.BytesTaken(), 8);
    put(Crc(host.output()), 4);
    return Crc(record);
}

// The decoder's view of the host is frozen too: the engine built for a
// small target (engine_tests_small) must make exactly the same calls.
TEST(Golden, ExpandCallsAreUnchanged) {
    const auto packed = CompressBuffer(Bytes(GoldenCorpus()));
    struct Case {
        unsigned chunk, capacity;
        uint32_t record;
    };
    const Case cases[] = {
        {BlockSize, BlockSize, 0xE016F741},
        {777, 4096, 0x70311E58},
        {1, 7, 0xC4A84815},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExpandRecord(packed, c.chunk, c.capacity), c.record)
            << "input blocks of " << c.chunk << ", output blocks of " << c.capacity;
    }
}

TEST(Soundness, WholeStreamsAreSound) {
    const std::vector<std::vector<uint8_t>> plains = {{},
                                                      FromText("A"),
                                                      FromText("abcabcabcabc"),
                                                      TextBytes(30000, 8),
                                                      RandomBytes(12000, 9),
                                                      RunBytes(50000, 10),
                                                      ZeroBytes(10240)};
    for (const auto& plain : plains) {
        const auto packed = CompressBuffer(Bytes(plain));
        const auto expanded = ExpandBuffer(Bytes(packed));
        EXPECT_TRUE(expanded.sound) << "plain of " << plain.size() << " bytes";
        EXPECT_EQ(expanded.bytesUsed, packed.size());
        EXPECT_EQ(expanded.declaredLength, plain.size());
        EXPECT_TRUE(expanded.plain == plain);
        EXPECT_EQ(DifferenceFromReference(expanded, ReferenceExpand(Bytes(packed))), "");
    }
}

// A stream that lost bytes, gained one, or carries a damaged bit is not
// sound, although the decoder always produces something from it.
TEST(Soundness, TruncatedPaddedAndDamagedStreamsAreNot) {
    for (const auto& plain : {TextBytes(30000, 8), RandomBytes(12000, 9), FromText("abcabcabcabc")}) {
        const auto packed = CompressBuffer(Bytes(plain));
        SCOPED_TRACE(plain.size());
        auto truncated = packed;
        truncated.pop_back();
        EXPECT_FALSE(ExpandBuffer(Bytes(truncated)).sound) << "last byte cut";
        truncated.resize(packed.size() / 2 + 2);
        EXPECT_FALSE(ExpandBuffer(Bytes(truncated)).sound) << "cut in half";

        for (const uint8_t stray : {uint8_t{0x00}, uint8_t{0xFF}}) {
            auto padded = packed;
            padded.push_back(stray);
            const auto expanded = ExpandBuffer(Bytes(padded));
            EXPECT_FALSE(expanded.sound) << "stray byte " << int{stray};
            EXPECT_TRUE(expanded.plain == plain) << "the stray byte changed the output";
        }

        auto damaged = packed;
        damaged[4 + (packed.size() - 4) / 2] ^= 0x10;
        EXPECT_FALSE(ExpandBuffer(Bytes(damaged)).sound) << "bit flipped in the middle";
        auto longer = packed;
        ++longer[0];
        EXPECT_FALSE(ExpandBuffer(Bytes(longer)).sound) << "plain length one more";
        auto shorter = packed;
        --shorter[0];
        EXPECT_FALSE(ExpandBuffer(Bytes(shorter)).sound) << "plain length one less";
    }
    EXPECT_FALSE(ExpandBuffer(std::vector<uint8_t>{0, 0, 0, 0, 0}).sound) << "empty stream with a stray byte";
    EXPECT_FALSE(ExpandBuffer(std::vector<uint8_t>{0, 0, 0}).sound) << "header cut";
}

// The engine and the reference decoder on damaged streams of every kind:
// cut at many points, with a bit flipped at many places, bytes added behind,
// another declared length, at output blocks that make the engine take its
// fast runs and at ones that keep it on its exact path. They must agree on
// the verdict and on every byte both made.
TEST(Differential, DamagedStreamsDecodeAndAreJudgedAlike) {
    std::vector<uint8_t> plain = TextBytes(6000, 11);
    const auto records = RecordBytes(6000, 12);
    plain.insert(plain.end(), records.begin(), records.end());
    const auto packed = CompressBuffer(Bytes(plain));
    ASSERT_GT(packed.size(), 1000u);
    std::vector<std::vector<uint8_t>> streams = {packed};
    Lcg r(13);
    for (unsigned i = 0; i < 60; ++i) {
        auto flipped = packed;
        flipped[PackedHeaderSize + r.Below(static_cast<uint32_t>(packed.size() - PackedHeaderSize))] ^=
            static_cast<uint8_t>(1u << r.Below(8));
        streams.push_back(flipped);
        streams.emplace_back(packed.begin(), packed.begin() + r.Below(static_cast<uint32_t>(packed.size())));
    }
    for (const uint8_t stray : {uint8_t{0}, uint8_t{0x80}}) {
        auto longer = packed;
        longer.push_back(stray);
        streams.push_back(longer);
    }
    for (const uint32_t declared : {0u, 1u, static_cast<uint32_t>(plain.size() - 1), static_cast<uint32_t>(plain.size() + 1),
                                    static_cast<uint32_t>(plain.size() + 60), 0xFFFFFFFFu}) {
        auto relabelled = packed;
        for (unsigned i = 0; i < PackedHeaderSize; ++i) relabelled[i] = static_cast<uint8_t>(declared >> (8 * i));
        streams.push_back(relabelled);
    }
    for (size_t i = 0; i < streams.size(); ++i) {
        for (const unsigned capacity : {BlockSize, 61u}) {
            EXPECT_EQ(CheckAgainstReference(Bytes(streams[i]), capacity, 1u << 20), "")
                << "stream " << i << " of " << streams[i].size() << " bytes, output blocks of " << capacity;
        }
    }
}

}  // namespace
