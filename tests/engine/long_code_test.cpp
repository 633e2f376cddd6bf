// Symbol codes longer than 16 bits. Under a strongly skewed history the
// tree becomes a chain of heavy leaves above a base of light ones: each
// heavy weight a little above the sum of the base and the heavies two steps
// lighter puts one more level between the root and the base, whose own
// leaves already lie 8 or 9 deep. Plain Fibonacci counts stop short of 17,
// because the base's weight sits in the chain's first step.
#include "engine/model.h"
#include "engine/parallel_compress.h"
#include "host/buffer_codec.h"

#include "item_stream.h"
#include "test_data.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Counts of the heavy symbols, lightest first, for a base of the given
// weight: the first two fixed fractions of the base, every later one
// `growth` times the weight below its lighter neighbour.
std::vector<unsigned> ChainCounts(double base, double growth, double first, unsigned heavies) {
    std::vector<unsigned> h = {static_cast<unsigned>(first * base), static_cast<unsigned>(growth * base) + 1};
    std::vector<double> below = {base + h[0], base + h[0] + h[1]};  // weight of the chain up to each heavy
    while (h.size() < heavies) {
        h.push_back(static_cast<unsigned>(growth * below[below.size() - 2]) + 1);
        below.push_back(below.back() + h.back());
    }
    return h;
}

// The heavy symbols 256, 257, ... each as often as its count less the
// initial weight 1, in a fixed shuffled order.
std::vector<unsigned> ShuffledHistory(const std::vector<unsigned>& counts, uint64_t seed) {
    std::vector<unsigned> v;
    for (size_t i = 0; i < counts.size(); ++i) v.insert(v.end(), counts[i] - 1, 256 + static_cast<unsigned>(i));
    Lcg r(seed);
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[r.Below(static_cast<uint32_t>(i))]);
    return v;
}

TEST(LongCodes, ModelPlacesLeavesDeeperThanSixteen) {
    const auto counts = ChainCounts(305, 1.0, 0.66, 9);
    const auto history = ShuffledHistory(counts, 5);
    auto w = std::make_unique<WorkArea>();
    ResetModel(*w);
    for (const unsigned s : history) {
        w->currentSymbol = static_cast<uint16_t>(s);
        UpdateModel(*w);
    }
    ASSERT_EQ(w->weight[RootNode], 314 + history.size()) << "a rebuild came in between";
    unsigned deepest = 0;
    for (unsigned s = 0; s < SymbolCount; ++s) {
        const std::string code = SymbolCode(*w, s);
        deepest = std::max<unsigned>(deepest, static_cast<unsigned>(code.size()));
        ASSERT_EQ(DecodeFromRoot(*w, code), static_cast<int>(s)) << "symbol " << s;
    }
    EXPECT_GE(deepest, 18u);
    // The heaviest symbol sits right below the root.
    EXPECT_EQ(SymbolDepth(*w, 256 + 8), 1u);
}

// An input whose items are exactly the copies that build such a history:
// runs of one byte each, coded as one copy of the run's length from an
// earlier, longer run of that byte. The run bytes follow a sequence in
// which each ordered pair of different bytes appears once per 506 runs, so
// no earlier run of a byte is followed by the same byte as the current run
// within the window, and no copy reaches past its run. A few bytes never
// seen before end the input: their leaves lie at the bottom of the base.
std::vector<uint8_t> SkewedInput() {
    const auto counts = ChainCounts(330, 1.05, 0.8, 9);
    std::vector<unsigned> lengths;
    for (const unsigned s : ShuffledHistory(counts, 5)) lengths.push_back(s - 253);
    constexpr unsigned Alphabet = 23;  // a prime: steps 1..22 each walk all bytes
    unsigned step = 1, index = 0;
    std::vector<uint8_t> input;
    for (const unsigned length : lengths) {
        input.insert(input.end(), length, static_cast<uint8_t>(0x80 + (index * step) % Alphabet));
        if (++index == Alphabet) {
            index = 0;
            step = step == Alphabet - 1 ? 1 : step + 1;
        }
    }
    for (uint8_t b = 1; b <= 8; ++b) input.push_back(b);
    return input;
}

TEST(LongCodes, EncoderSendsThemWholeAndTheyRoundTrip) {
    const auto input = SkewedInput();
    const auto packed = CompressBuffer(Bytes(input));
    const ItemTrace trace = ReadItems(Bytes(packed));
    EXPECT_GE(trace.longestCode, 17u);
    unsigned longCodes = 0;
    for (const Item& item : trace.items) longCodes += item.codeLength > 16;
    EXPECT_GE(longCodes, 1u);
    // Read bit by bit from the root, the items give the input back: every
    // bit of every path went out, root end first.
    EXPECT_FALSE(trace.ranPastEnd);
    EXPECT_EQ(ApplyItems(trace.items), input);
    const auto expanded = ExpandBuffer(Bytes(packed));
    EXPECT_TRUE(expanded.sound);
    EXPECT_EQ(expanded.plain, input);
    for (unsigned threads = 1; threads <= MaxCompressThreads; ++threads)
        EXPECT_EQ(CompressBufferParallel(Bytes(input), threads), packed) << threads << " threads";
    RecordProperty("longest_code_bits", static_cast<int>(trace.longestCode));
}

}  // namespace
