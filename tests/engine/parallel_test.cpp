// CompressStreamParallel against CompressStream: the same stream byte for
// byte, the same reads and writes as the host sees them, and the same
// fields left in the work area, on 1 to 16 threads, for inputs that make
// the trees degenerate, that end around the pipeline's block edges, that
// lie in the set-up and drain phases, and that are longer than the pipeline.
// Also: trees that change hands between replicas, a callback that fails and
// stops the threads, and the callbacks always on the caller's thread.
#include "engine/parallel_compress.h"
#include "host/buffer_codec.h"

#include "test_data.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tables are reused from call to call, as a host would keep them: nothing
// a call leaves in them may change the next one.
CompressTables& SharedTables() {
    static const auto tables = std::make_unique_for_overwrite<CompressTables>();
    return *tables;
}

struct Compressed {
    std::vector<uint8_t> output;
    std::vector<ReadCall> reads;
    std::vector<WriteCall> writes;
    std::unique_ptr<WorkArea> area = std::make_unique<WorkArea>();
};

// 0 threads: the serial entry.
Compressed CompressWith(const std::vector<uint8_t>& input, unsigned threads, unsigned chunk = BlockSize,
                        unsigned capacity = BlockSize) {
    TestHost host;
    host.SetInput(Bytes(input), chunk);
    host.SetOutCapacity(capacity);
    if (threads == 0) {
        host.Compress(static_cast<uint32_t>(input.size()));
    } else {
        host.area().declaredLength = static_cast<uint32_t>(input.size());
        host.Run([&] { CompressStreamParallel(SharedTables(), threads); });
    }
    Compressed c;
    c.output = host.output();
    c.reads = host.reads();
    c.writes = host.writes();
    std::memcpy(c.area.get(), &host.area(), sizeof(WorkArea));
    return c;
}

// Everything the host can see, except the plainCount that ReadBlock sees:
// the reads come earlier than the serial entry's, so they see the count of
// an earlier item, never a later one.
::testing::AssertionResult SameAsSerial(const Compressed& serial, const Compressed& parallel) {
    if (parallel.output != serial.output) return ::testing::AssertionFailure() << "the streams differ";
    if (parallel.reads.size() != serial.reads.size())
        return ::testing::AssertionFailure() << parallel.reads.size() << " reads, not " << serial.reads.size();
    for (size_t i = 0; i < serial.reads.size(); ++i) {
        const ReadCall& s = serial.reads[i];
        const ReadCall& p = parallel.reads[i];
        if (p.delivered != s.delivered || p.producedCount != s.producedCount || p.plainCount > s.plainCount)
            return ::testing::AssertionFailure() << "read " << i << " delivered " << p.delivered << " and saw "
                                                 << p.plainCount << ", not " << s.delivered << " and "
                                                 << s.plainCount;
    }
    if (parallel.writes.size() != serial.writes.size())
        return ::testing::AssertionFailure() << parallel.writes.size() << " writes, not " << serial.writes.size();
    for (size_t i = 0; i < serial.writes.size(); ++i) {
        const WriteCall& s = serial.writes[i];
        const WriteCall& p = parallel.writes[i];
        if (p.size != s.size || p.producedCount != s.producedCount || p.plainCount != s.plainCount ||
            p.packedCount != s.packedCount)
            return ::testing::AssertionFailure() << "write " << i << " saw other counters";
    }
    const WorkArea& s = *serial.area;
    const WorkArea& p = *parallel.area;
#define SAME_FIELD(f) \
    if (p.f != s.f) return ::testing::AssertionFailure() << #f " is " << +p.f << ", not " << +s.f;
    SAME_FIELD(plainCount) SAME_FIELD(packedCount) SAME_FIELD(producedCount) SAME_FIELD(inPos) SAME_FIELD(inFill)
    SAME_FIELD(outFill) SAME_FIELD(outBits) SAME_FIELD(outBitCount) SAME_FIELD(lastInByte) SAME_FIELD(matchLength)
    SAME_FIELD(lastMatchLength) SAME_FIELD(stepCount) SAME_FIELD(fillPos) SAME_FIELD(codePos) SAME_FIELD(lookahead)
    SAME_FIELD(currentSymbol)
#undef SAME_FIELD
    if (std::memcmp(p.weight, s.weight, sizeof s.weight) != 0 || std::memcmp(p.child, s.child, sizeof s.child) != 0 ||
        std::memcmp(p.parent, s.parent, sizeof s.parent) != 0)
        return ::testing::AssertionFailure() << "the model differs";
    return ::testing::AssertionSuccess();
}

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& part : parts) v.insert(v.end(), part.begin(), part.end());
    return v;
}

// Lines in sorted order: every new string is greater than all before it in
// its tree, so the trees grow as chains.
std::vector<uint8_t> SortedLines(size_t n) {
    std::vector<std::string> lines;
    const auto text = TextBytes(n, 31);
    std::string line;
    for (const uint8_t b : text) {
        line.push_back(static_cast<char>(b));
        if (b == ' ' && line.size() > 12) {
            lines.push_back(line + "\n");
            line.clear();
        }
    }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto& l : lines) all += l;
    return Text(all);
}

// The output of `seq 1 n`: long shared prefixes, in increasing order.
std::vector<uint8_t> Seq(unsigned n) {
    std::string all;
    for (unsigned i = 1; i <= n; ++i) all += std::to_string(i) + "\n";
    return Text(all);
}

struct Input {
    std::string name;
    std::vector<uint8_t> bytes;
};

void PrintTo(const Input& input, std::ostream* os) { *os << input.name << " (" << input.bytes.size() << " bytes)"; }

std::vector<Input> Inputs() {
    constexpr size_t B = MatchBlockSize;
    std::vector<Input> v = {
        {"Empty", {}},
        {"OneByte", Text("A")},
        {"TwoBytes", Text("xx")},
        {"ThreeBytes", Text("abc")},
        {"FiftyNine", TextBytes(59, 1)},
        {"Sixty", TextBytes(60, 2)},
        {"SixtyOne", TextBytes(61, 3)},
        {"ThreeHundredA", std::vector<uint8_t>(300, 'a')},
        {"Spaces", std::vector<uint8_t>(5000, ' ')},
        {"Zeros", ZeroBytes(70000)},
        {"Runs", RunBytes(60000, 4)},
        {"Random", RandomBytes(40000, 5)},
        {"Records", RecordBytes(50000, 6)},
        {"SortedLines", SortedLines(80000)},
        {"Seq", Seq(20000)},
    };
    // Ends around the edges of the pipeline's blocks, where results of the
    // last positions fall into the next block or stay in the last one.
    for (const size_t n : {B - 60, B - 59, B - 58, B, B + 1, 2 * B + 58, 5 * B + 1})
        v.push_back({"Text" + std::to_string(n), TextBytes(n, n)});
    return v;
}

class ParallelSameAsSerial : public ::testing::TestWithParam<Input> {};

TEST_P(ParallelSameAsSerial, OnOneToSixteenThreads) {
    const auto& input = GetParam().bytes;
    const Compressed serial = CompressWith(input, 0);
    for (unsigned threads = 1; threads <= MaxCompressThreads; ++threads)
        EXPECT_TRUE(SameAsSerial(serial, CompressWith(input, threads))) << threads << " threads";
}

INSTANTIATE_TEST_SUITE_P(Inputs, ParallelSameAsSerial, ::testing::ValuesIn(Inputs()),
                         [](const auto& param) { return param.param.name; });

// Blocks of any size from ReadBlock, a first block already in inBlock, and
// small output blocks.
TEST(ParallelCompress, SameCallsForAnyBlockSizes) {
    const auto input = Concat({RecordBytes(30000, 7), TextBytes(30000, 8)});
    for (const unsigned chunk : {1u, 997u, 10240u}) {
        for (const unsigned capacity : {7u, 1000u}) {
            const Compressed serial = CompressWith(input, 0, chunk, capacity);
            for (const unsigned threads : {1u, 2u, 5u, 16u})
                EXPECT_TRUE(SameAsSerial(serial, CompressWith(input, threads, chunk, capacity)))
                    << threads << " threads, chunk " << chunk << ", capacity " << capacity;
        }
    }
    for (const unsigned threads : {0u, 1u, 4u}) {
        TestHost host;
        host.SetInput(Bytes(input));
        host.PreloadFirstBlock(100);
        host.SetOutCapacity(BlockSize);
        host.area().declaredLength = static_cast<uint32_t>(input.size());
        host.Run([&] {
            if (threads == 0) CompressStream();
            else CompressStreamParallel(SharedTables(), threads);
        });
        EXPECT_EQ(host.output(), CompressBuffer(Bytes(input))) << threads << " threads";
        ASSERT_EQ(host.reads().size(), 7u);
        EXPECT_EQ(host.reads()[0].delivered, 10240u) << "no read before the preloaded block is used up";
    }
}

// Declared length 0 and an input that delivers nothing: the header alone,
// after the one read that ResetStreams makes.
TEST(ParallelCompress, HeaderOnlyStreams) {
    const auto abc = Text("abc");
    for (const auto& [input, declared] :
         {std::pair{abc, 0u}, std::pair{std::vector<uint8_t>{}, 5u}, std::pair{std::vector<uint8_t>{}, 0u}}) {
        TestHost host;
        host.SetInput(Bytes(input));
        host.SetOutCapacity(BlockSize);
        host.area().declaredLength = declared;
        host.Run([&] { CompressStreamParallel(SharedTables(), 8); });
        EXPECT_EQ(host.output(), (std::vector<uint8_t>{0, 0, 0, 0}));
        EXPECT_EQ(host.reads().size(), 1u);
        EXPECT_EQ(host.area().plainCount, 0u);
    }
}

// An executable's tables longer than the pipeline, then text: the replica of
// tree 0x00 falls behind while the others run ahead into the text, and
// those may deal the text's trees anew among themselves on the way.
TEST(ParallelCompress, ExecutableThenTextLongerThanThePipeline) {
    const size_t pipeline = size_t{PipelineBlocks} * MatchBlockSize;
    const auto input = Concat({RecordBytes(pipeline + pipeline / 8, 9), TextBytes(pipeline / 3, 10)});
    const Compressed serial = CompressWith(input, 0);
    for (const unsigned threads : {8u, 16u})
        EXPECT_TRUE(SameAsSerial(serial, CompressWith(input, threads))) << threads << " threads";
}

// A rebalance moves at most the trees it may, only from givers to takers,
// and never makes the busiest replica busier; on a lopsided deal it evens
// the load out.
TEST(ParallelMatch, RebalanceMovesFewTreesFromGiversToTakers) {
    Lcg random(19);
    for (int round = 0; round < 200; ++round) {
        constexpr unsigned Replicas = 6;
        std::array<uint32_t, 256> weights;
        TreeDeal deal;
        for (unsigned b = 0; b < 256; ++b) {
            weights[b] = random.Below(4) == 0 ? 0 : random.Below(1000);
            deal[b] = static_cast<uint8_t>(random.Below(round % 2 == 0 ? Replicas : 2));  // even rounds lopsided
        }
        const auto givers = static_cast<ReplicaSet>(random.Below(1u << Replicas));
        const auto takers = static_cast<ReplicaSet>(random.Below(1u << Replicas));
        const unsigned moves = random.Below(6);
        const TreeDeal next = RebalanceTrees(weights, deal, givers, takers, moves);
        unsigned moved = 0;
        for (unsigned b = 0; b < 256; ++b) {
            if (next[b] == deal[b]) continue;
            ++moved;
            EXPECT_TRUE(givers >> deal[b] & 1) << "tree " << b << " left a replica that gives none";
            EXPECT_TRUE(takers >> next[b] & 1) << "tree " << b << " went to a replica that takes none";
        }
        EXPECT_LE(moved, moves);
        const ReplicaSet all = (1u << Replicas) - 1;
        EXPECT_LE(HeaviestLoad(weights, next, all), HeaviestLoad(weights, deal, all));
    }
    // All of it on replica 0, one taker: it gets trees until the two are even.
    std::array<uint32_t, 256> weights{};
    for (unsigned b = 0; b < 8; ++b) weights[b] = 100;
    const TreeDeal next = RebalanceTrees(weights, TreeDeal{}, 1, 2, 8);
    EXPECT_EQ(HeaviestLoad(weights, next, 3), 400u);
}

// The take-over of trees between blocks, on one thread and so at every
// block: replicas that search by a deal that changes at each block, some of
// them keeping theirs, find what one replica that keeps every tree finds.
// In the second round the deals give a few replicas one to four trees
// each, which they search by their bytes alone, in runs and one by one.
class TreesTakenOver : public ::testing::TestWithParam<bool> {};

TEST_P(TreesTakenOver, AtEveryBlockFindTheSame) {
    const bool fewTrees = GetParam();
    const auto input = Concat({RecordBytes(150000, 14), TextBytes(150000, 15), RunBytes(60000, 16)});
    constexpr unsigned Replicas = 5;
    auto one = std::make_unique<FinderReplica>();
    auto replicas = std::make_unique<FinderReplica[]>(Replicas);
    auto reference = std::make_unique<MatchBlock>();
    auto block = std::make_unique<MatchBlock>();
    StartDeal(*one, 0, TreeDeal{});
    Lcg random(17);
    // Replica c of the first four keeps c + 1 of the common bytes.
    const auto fewDeal = [&] {
        TreeDeal few;
        few.fill(Replicas - 1);
        constexpr uint8_t common[] = {' ', 'e', 0, 't', 'a', '\n', 'o', 0xFF, 'i', 's'};
        for (unsigned c = 0, k = 0; c + 1 < Replicas; ++c)
            for (unsigned n = 0; n <= c; ++n) few[common[(k++ + random.Below(3)) % sizeof common]] = static_cast<uint8_t>(c);
        return few;
    };
    TreeDeal deal;
    for (auto& owner : deal) owner = static_cast<uint8_t>(random.Below(Replicas));
    if (fewTrees) deal = fewDeal();
    for (unsigned c = 0; c < Replicas; ++c) StartDeal(replicas[c], c, deal);
    const std::span<FinderReplica> all(replicas.get(), Replicas);

    unsigned moves = 0;
    for (size_t start = 0; start < input.size(); start += MatchBlockSize) {
        for (MatchBlock* b : {reference.get(), block.get()}) {
            b->start = start;
            b->size = static_cast<uint32_t>(std::min<size_t>(MatchBlockSize, input.size() - start));
            b->last = start + b->size == input.size();
            std::memcpy(b->input, input.data() + start, b->size);
        }
        if (start != 0) {
            // The trees of a random set of replicas go round among them.
            const ReplicaSet dealing = static_cast<ReplicaSet>(random.Below(1u << Replicas));
            TreeDeal next = deal;
            std::vector<uint8_t> members;
            for (unsigned c = 0; c < Replicas; ++c)
                if (dealing >> c & 1) members.push_back(static_cast<uint8_t>(c));
            for (auto& owner : next)
                if (dealing >> owner & 1) owner = members[random.Below(static_cast<uint32_t>(members.size()))];
            if (fewTrees && random.Below(2) == 0) next = fewDeal();
            const ReplicaSet moving = MovingReplicas(deal, next);
            moves += moving != 0;
            for (FinderReplica& replica : all) {
                if (moving >> replica.index & 1) TakeOverTrees(replica, all, next);
                else replica.deal = next;
            }
            deal = next;
        }
        FindBlockMatches(*one, *reference);
        for (FinderReplica& replica : all) FindBlockMatches(replica, *block);
        const uint64_t end = block->last ? input.size() : start + MatchBlockSize - (LookaheadSize - 1);
        for (uint64_t pos = start == 0 ? 0 : start - (LookaheadSize - 1); pos < end; ++pos) {
            const unsigned k = ResultIndex(*block, pos);
            ASSERT_EQ(block->length[k], reference->length[k]) << "position " << pos;
            if (reference->length[k] != 0) {
                ASSERT_EQ(block->distance[k], reference->distance[k]) << "position " << pos;
            }
        }
    }
    EXPECT_GT(moves, 10u);
}

INSTANTIATE_TEST_SUITE_P(Deals, TreesTakenOver, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "FewTreesEach" : "AnyTrees"; });

// A host whose callbacks fail by throwing after a number of calls, and
// which notes whether every call came on the thread that called the entry.
struct FailingHost {
    std::span<const uint8_t> input;
    size_t pos = 0;
    int readsLeft = -1;  // -1: never fails
    int writesLeft = -1;
    std::thread::id caller;
    bool otherThread = false;
    std::vector<uint8_t> output;
};
FailingHost* failing = nullptr;
struct CallbackFailed {};

// The threads the process runs now, where the system says (0 elsewhere).
unsigned ThreadsOfProcess() {
    std::error_code error;
    unsigned count = 0;
    for (std::filesystem::directory_iterator i("/proc/self/task", error), end; !error && i != end; i.increment(error))
        ++count;
    return error ? 0 : count;
}

void FailingRead() {
    FailingHost& h = *failing;
    WorkArea& w = *currentWorkArea;
    h.otherThread |= std::this_thread::get_id() != h.caller;
    if (h.readsLeft >= 0 && h.readsLeft-- == 0) throw CallbackFailed{};
    const size_t n = std::min<size_t>(BlockSize, h.input.size() - h.pos);
    std::memcpy(w.inBlock, h.input.data() + h.pos, n);
    h.pos += n;
    w.inFill = static_cast<uint16_t>(n);
}

void FailingWrite() {
    FailingHost& h = *failing;
    const WorkArea& w = *currentWorkArea;
    h.otherThread |= std::this_thread::get_id() != h.caller;
    if (h.writesLeft >= 0 && h.writesLeft-- == 0) throw CallbackFailed{};
    h.output.insert(h.output.end(), w.outBlock, w.outBlock + w.outFill);
}

// Runs the parallel entry over `host`; answers whether a callback failed.
bool RunFailing(FailingHost& host, unsigned threads) {
    auto area = std::make_unique<WorkArea>();
    area->inFill = 0;
    area->outCapacity = BlockSize;
    area->declaredLength = static_cast<uint32_t>(host.input.size());
    WorkArea* const savedArea = currentWorkArea;
    const HostCallbacks savedCallbacks = hostCallbacks;
    currentWorkArea = area.get();
    hostCallbacks = {FailingRead, FailingWrite};
    failing = &host;
    host.caller = std::this_thread::get_id();
    bool failed = false;
    try {
        CompressStreamParallel(SharedTables(), threads);
    } catch (const CallbackFailed&) {
        failed = true;
    }
    currentWorkArea = savedArea;
    hostCallbacks = savedCallbacks;
    failing = nullptr;
    return failed;
}

TEST(ParallelCompress, AFailingCallbackStopsTheThreadsAndPassesThrough) {
    const auto input = Concat({RecordBytes(200000, 12), TextBytes(200000, 13)});
    for (const unsigned threads : {2u, 8u, 16u}) {
        for (const int reads : {0, 1, 5, 30}) {
            FailingHost host;
            host.input = Bytes(input);
            host.readsLeft = reads;
            EXPECT_TRUE(RunFailing(host, threads)) << threads << " threads, read " << reads;
        }
        for (const int writes : {0, 3, 12}) {
            FailingHost host;
            host.input = Bytes(input);
            host.writesLeft = writes;
            EXPECT_TRUE(RunFailing(host, threads)) << threads << " threads, write " << writes;
        }
        // The same tables serve again after a failure.
        FailingHost host;
        host.input = Bytes(input);
        EXPECT_FALSE(RunFailing(host, threads));
        EXPECT_EQ(host.output, CompressBuffer(Bytes(input))) << threads << " threads";
        EXPECT_FALSE(host.otherThread) << "a callback ran on another thread";
    }
}

// No more searching threads than the input has blocks, and none for a
// single block: its search could only be waited for. A thread of the test
// counts the process's threads for as long as the entry runs.
TEST(ParallelCompress, NoMoreSearchingThreadsThanBlocks) {
    if (ThreadsOfProcess() != 1) GTEST_SKIP() << "the system does not list the process's threads";
    constexpr size_t B = MatchBlockSize;
    const auto text = TextBytes(3 * B, 18);
    for (const auto& [size, most] : {std::pair{B / 2, 1u}, std::pair{B + B / 2, 3u}, std::pair{3 * B, 4u}}) {
        std::atomic<bool> done = false;
        unsigned seen = 0;
        std::thread counter([&] {
            while (!done)
                if (const unsigned n = ThreadsOfProcess(); n > 0) seen = std::max(seen, n - 1);  // not itself
        });
        FailingHost host;
        host.input = std::span(text).first(size);
        EXPECT_FALSE(RunFailing(host, 8));
        done = true;
        counter.join();
        EXPECT_EQ(host.output, CompressBuffer(host.input));
        EXPECT_LE(seen, most) << size << " bytes";
    }
}

}  // namespace
