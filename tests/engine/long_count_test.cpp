// Counts beyond 32 bits. The header declares at most 2^32 - 1 bytes, but
// a stream's items may make more: a last copy that passes 2^32 must end the
// decode as a stream that makes more than it declares, never wrap the count
// below the declared length and decode on, and the hosts' verdict must say
// so. First at the engine's level, from a count that starts near 2^32, on
// the exact path and the fast one; then with one real stream of 179 MB
// whose items make 2^33 - 1 bytes, which a 32-bit count takes for exactly
// the declared 4,294,967,295 (decoded into a sink that only counts).
#include "engine/decoder.h"
#include "engine/model.h"
#include "engine/streams.h"
#include "host/engine_session.h"

#include "item_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr uint64_t TwoTo32 = uint64_t{1} << 32;
constexpr uint32_t Longest = 0xFFFFFFFF;  // the longest length a header declares

// A host for a decoder that must stop by itself: the hosts' own stop
// would stop it at once here, as a count near 2^32 is more than so short an
// input can make. A decoder that reads on past the input's end, or makes
// more than any of these streams can, is stopped by the guard instead, so
// that a count that wraps fails the test rather than decoding 4 GiB.
struct GuardedHost {
    std::span<const uint8_t> input;
    size_t taken = 0;
    unsigned emptyReads = 0;
    std::vector<uint8_t> output;
};
GuardedHost guarded;
struct Stopped {};
[[noreturn]] void Stop() { throw Stopped{}; }

void GuardedRead() {
    WorkArea& w = *currentWorkArea;
    const size_t n = std::min<size_t>(BlockSize, guarded.input.size() - guarded.taken);
    std::memcpy(w.inBlock, guarded.input.data() + guarded.taken, n);
    guarded.taken += n;
    w.inFill = static_cast<uint16_t>(n);
    if (n == 0 && ++guarded.emptyReads > 2) Stop();
}

void GuardedWrite() {
    const WorkArea& w = *currentWorkArea;
    guarded.output.insert(guarded.output.end(), w.outBlock, w.outBlock + w.outFill);
    if (guarded.output.size() > (1u << 20)) Stop();
}

// Runs ExpandItems as ExpandStream would after the header, but with the
// count already at `start`; false when the guard had to stop it.
bool ExpandFrom(WorkArea& w, std::span<const uint8_t> stream, uint32_t start) {
    guarded = GuardedHost{};
    guarded.input = stream;
    EngineSession session;
    session.area = &w;
    session.host = {GuardedRead, GuardedWrite, Stop, nullptr};
    session.stopOnOverrun = false;
    const SessionInstalled installed(session);
    try {
        ResetStreams(w);
        for (unsigned i = 0; i < PackedHeaderSize; ++i) (void)NextInputByte(w);
        w.plainCount = Longest;
        ResetModel(w);
        std::memset(w.window, ' ', InitialWindowFill);
        w.windowPos = InitialWindowFill;
        w.producedCount = start;
        ExpandItems(w);
        if (w.outFill != 0) FlushOutput(w);
    } catch (const Stopped&) {
        return false;
    }
    return true;
}

TEST(LongCount, TheCopyThatPassesTheDeclaredLengthEndsTheDecodeAndIsCountedWhole) {
    struct Case {
        uint32_t start;
        unsigned copies;  // of 60 bytes each that the decoder takes
    };
    const Case cases[] = {
        {Longest - 120, 2},       // the second copy ends exactly at the declared length
        {Longest - 100, 2},       // the second copy passes 2^32
        {Longest - 1, 1},         // the first does, by the most a copy can: 59 bytes beyond
        {Longest - 60 * 90 + 1, 90},  // 90 copies, most in the fast run, to 2^32 exactly
    };
    for (const Case& c : cases) {
        // More copies in the stream than the decoder may take.
        const std::vector<Item> items(c.copies + 40, Copy(60, 0));
        const std::vector<uint8_t> stream = WriteItems(Longest, items);
        for (const unsigned capacity : {BlockSize, 7u}) {  // 7: the exact path alone
            SCOPED_TRACE(std::to_string(c.start) + ", output blocks of " + std::to_string(capacity));
            auto w = std::make_unique<WorkArea>();
            w->inFill = 0;
            w->outCapacity = static_cast<uint16_t>(capacity);
            ASSERT_TRUE(ExpandFrom(*w, stream, c.start)) << "the decoder went on";
            const uint64_t made = uint64_t{c.start} + 60u * c.copies;
            EXPECT_EQ(ProducedLength(*w), made);
            EXPECT_EQ(w->producedCount, static_cast<uint32_t>(made));
            EXPECT_EQ(w->producedCountHigh, made >> 32);
            EXPECT_EQ(guarded.output, std::vector<uint8_t>(60u * c.copies, ' '));
        }
    }
}

// The stream: the header 0xFFFFFFFF, then 143,165,576 copies of 60 bytes
// at distance field 0 and one of 31, 8,589,934,591 bytes in all, the last
// byte zero-filled. Once the model has made the copy of 60 the root's
// heavier child (item 313 on), every such copy is the same 10 bits, 1 and
// nine 0s; the rebuilds come every 16,227 items from then on and leave the
// same tree each time, so the state at any item, and with it the last
// copy's code, follows from a short run of the model.
class EightGigabyteStream {
public:
    EightGigabyteStream() {
        constexpr unsigned Sixty = 253 + 60;
        auto w = std::make_unique<WorkArea>();
        ResetModel(*w);
        std::vector<std::unique_ptr<WorkArea>> afterRebuild;
        std::vector<uint64_t> rebuildAt;
        for (uint64_t i = 0; afterRebuild.size() < 2; ++i) {
            const std::string code = SymbolCode(*w, Sixty);
            if (code == "1" && steadyFrom_ == 0) steadyFrom_ = i;
            if (steadyFrom_ == 0) {
                for (const char bit : code + "000000000") prefix_.push_back(bit == '1');
            } else {
                EXPECT_EQ(code, "1") << "item " << i;
            }
            const bool rebuilds = w->weight[RootNode] >= RebuildLimit;
            w->currentSymbol = Sixty;
            UpdateModel(*w);
            if (rebuilds) {
                afterRebuild.push_back(std::make_unique<WorkArea>(*w));
                rebuildAt.push_back(i + 1);  // the state after this many updates
            }
        }
        const auto same = [](const WorkArea& a, const WorkArea& b) {
            return std::equal(a.weight, a.weight + NodeCount + 1, b.weight) &&
                   std::equal(a.child, a.child + NodeCount, b.child) &&
                   std::equal(a.parent, a.parent + NodeCount + SymbolCount, b.parent);
        };
        EXPECT_TRUE(same(*afterRebuild[0], *afterRebuild[1])) << "the rebuilds do not repeat the tree";
        // The last copy's code in the tree after LastItem updates.
        const uint64_t period = rebuildAt[1] - rebuildAt[0];
        WorkArea& at = *afterRebuild[0];
        for (uint64_t i = 0; i < (LastItem - rebuildAt[0]) % period; ++i) {
            at.currentSymbol = Sixty;
            UpdateModel(at);
        }
        for (const char bit : SymbolCode(at, 253 + 31) + "000000000") last_.push_back(bit == '1');
        steadyBits_ = 10 * (LastItem - steadyFrom_);
        const uint64_t bits = prefix_.size() + steadyBits_ + last_.size();
        length_ = PackedHeaderSize + (bits + 7) / 8;
        // Whole bytes of the copies of 10 bits repeat every 5 bytes.
        firstSteadyByte_ = (prefix_.size() + 7) / 8;
        endSteadyBytes_ = (prefix_.size() + steadyBits_) / 8;
        for (unsigned k = 0; k < sizeof periodic_; ++k) periodic_[k] = ByteAt(firstSteadyByte_ + k % 5);
    }

    static constexpr uint64_t LastItem = 143165576;  // copies of 60 before the last one
    static constexpr uint64_t Makes = 60 * LastItem + 31;
    uint64_t length() const { return length_; }

    // The stream's bytes from `position` on.
    void Fill(uint64_t position, uint8_t* bytes, size_t n) const {
        for (size_t i = 0; i < n;) {
            const uint64_t p = position + i;
            if (p < PackedHeaderSize) {
                bytes[i++] = 0xFF;
                continue;
            }
            const uint64_t body = p - PackedHeaderSize;
            if (body >= firstSteadyByte_ && body + (n - i) <= endSteadyBytes_) {
                const size_t run = std::min<size_t>(n - i, sizeof periodic_ - 5);
                std::memcpy(bytes + i, periodic_ + (body - firstSteadyByte_) % 5, run);
                i += run;
                continue;
            }
            bytes[i++] = ByteAt(body);
        }
    }

private:
    bool BitAt(uint64_t bit) const {
        if (bit < prefix_.size()) return prefix_[bit];
        bit -= prefix_.size();
        if (bit < steadyBits_) return bit % 10 == 0;
        bit -= steadyBits_;
        return bit < last_.size() && last_[bit];
    }
    uint8_t ByteAt(uint64_t body) const {
        unsigned byte = 0;
        for (unsigned k = 0; k < 8; ++k) byte = byte << 1 | (BitAt(8 * body + k) ? 1u : 0u);
        return static_cast<uint8_t>(byte);
    }

    std::vector<bool> prefix_, last_;
    uint64_t steadyFrom_ = 0, steadyBits_ = 0, length_ = 0;
    uint64_t firstSteadyByte_ = 0, endSteadyBytes_ = 0;
    uint8_t periodic_[BlockSize + 5] = {};
};

struct CountingSink {
    const EightGigabyteStream* stream = nullptr;
    uint64_t delivered = 0;
    uint64_t made = 0;
    bool allSpaces = true;
};
CountingSink sink;

void FillFromStream() {
    WorkArea& w = *currentWorkArea;
    const auto n = static_cast<size_t>(std::min<uint64_t>(BlockSize, sink.stream->length() - sink.delivered));
    sink.stream->Fill(sink.delivered, w.inBlock, n);
    sink.delivered += n;
    w.inFill = static_cast<uint16_t>(n);
}

void CountBlock() {
    const WorkArea& w = *currentWorkArea;
    sink.made += w.outFill;
    sink.allSpaces = sink.allSpaces && w.outBlock[0] == ' ' && w.outBlock[w.outFill - 1] == ' ';
}

TEST(LongCount, AStreamThatMakesMoreThanItDeclaresIsRefused) {
    // Decoding 4 GiB takes a second here; the engine as the DOS program
    // builds it takes several times that, and its count is the same code.
    if (SmallTarget) GTEST_SKIP() << "the fast engine's configuration only";
    const EightGigabyteStream stream;
    ASSERT_GE(MaxDeclaredLength(stream.length()), Longest) << "the header must pass the length bound";
    sink = CountingSink{};
    sink.stream = &stream;
    auto area = std::make_unique<WorkArea>();
    area->inFill = 0;
    area->outCapacity = BlockSize;
    EngineSession session;
    session.area = area.get();
    session.host = {FillFromStream, CountBlock, Stop, nullptr};
    try {
        RunSession(session, ExpandStream);
    } catch (const Stopped&) {
    }
    const StreamVerdict verdict = SessionVerdict(session, stream.length());
    EXPECT_FALSE(verdict.Sound()) << "a stream that makes " << EightGigabyteStream::Makes << " bytes";
    EXPECT_EQ(verdict.fault, StreamFault::WrongLength);
    // The decode ends with the copy that passes the declared length.
    const uint64_t made = uint64_t{Longest} + 1 + 44;  // 71,582,789 copies of 60
    EXPECT_EQ(sink.made, made);
    EXPECT_EQ(ProducedLength(*area), made);
    EXPECT_TRUE(sink.allSpaces);
}

}  // namespace
