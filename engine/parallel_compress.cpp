// The pipeline of CompressStreamParallel. The caller's thread reads blocks
// into the free slots of the pipeline, and codes items as far as every
// replica has searched; each helper thread searches every block for its replica's
// trees as soon as the block has been read. A slot is free again once the
// coder has moved past its last byte, so at most PipelineBlocks blocks are
// in flight. Hand-offs are per block, under one lock: a block is tens of
// microseconds of work or more, so the lock costs nothing that shows.
//
// Why the pipeline is deep. The busiest tree is one replica's work alone, and
// which trees are busy changes along the input: in an executable followed
// by text, tree 0x00 keeps one replica busy through the executable while the
// replicas of the text's trees have little to do there. A deep pipeline lets
// them run ahead into the text meanwhile, so that the two parts overlap
// instead of following one another.
//
// The trees are dealt by their cost: the bytes of the first few blocks,
// each weighed by what an insertion into its tree cost replica 0, which
// searches the first block alone. Every few blocks the bytes just read, by
// the costs measured so far, say whether moving a few trees from the
// busiest replica to the least busy one near the reader would carry the load
// much more evenly; only the replicas that give or take trees then wait for
// one another at the block where the change starts. Trees go only to a
// replica near the reader: one that lags behind it is the busiest already
// (tree 0x00 through an executable), however light the bytes ahead look
// for it, and those are the bytes it reaches last.
#include "engine/parallel_compress.h"

#include "engine/encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// More threads than this stop paying on the inputs measured: the busiest
// tree keeps one thread busy, and the rest is shared out well by then.
constexpr unsigned DefaultThreadCap = 12;

// Blocks between two looks at the deal; how much lighter the busiest replica
// must become for a new deal to be worth its waits; the trees that one look
// may move; and how many blocks a replica may be behind the reader and
// still take trees.
constexpr unsigned DealInterval = 16;
constexpr unsigned DealGainPercent = 15;
constexpr unsigned DealMoves = 4;
constexpr unsigned DealLagBlocks = 4;
static_assert(DealInterval <= PipelineBlocks, "the first deal's blocks are all in flight at once");
// A byte in this many counts towards a new deal's weights; the first
// blocks count whole, as small inputs have no others.
constexpr unsigned DealSampleStep = 4;

ReplicaSet Bit(unsigned replica) { return static_cast<ReplicaSet>(1u << replica); }
ReplicaSet FirstReplicas(unsigned count) { return static_cast<ReplicaSet>((1u << count) - 1); }

// Where one thread sleeps, and what for. A thread that changes the
// pipeline wakes only the sleepers whose wait it may have ended, and only
// while they sleep: most of the time nobody does, and then a block costs
// no wake-up at all.
struct Sleeper {
    std::condition_variable cv;
    bool asleep = false;
    // The block it waits for: to be read (a replica's thread) or searched
    // (the coder). A wait for a new deal is marked by Deal instead.
    uint64_t block = 0;
};
constexpr uint64_t Deal = ~uint64_t{0};

struct Pipeline {
    Pipeline(CompressTables& t, unsigned count) : tables(t), replicaCount(count) {}

    CompressTables& tables;
    // Searching replicas in use, 1..MaxFinderReplicas; set before the first
    // block is published and not changed after.
    unsigned replicaCount;

    MatchBlock& Slot(uint64_t j) { return tables.blocks[j % PipelineBlocks]; }

    std::mutex lock;
    // Guarded by lock, as everything below; each notes who writes it and
    // who waits on it.
    // [c] for the thread of replica c, and the caller's thread.
    std::array<Sleeper, MaxFinderReplicas> replicaThreads;
    Sleeper coder;
    // Set by the reader (Publish); the replicas' threads wait for it.
    uint64_t blocksRead = 0;
    // Set by the thread whose replica finishes a block last (Searched); the
    // coder waits for it. Blocks finish in order.
    uint64_t blocksSearched = 0;
    // [c] set by the thread of replica c as it finishes a block; read by
    // the reader for a new deal (ReplicasNear) and by moving replicas
    // (MoveToDeal).
    std::array<uint64_t, MaxFinderReplicas> searchedBy{};
    // Per slot, replicas still searching its block: set by the reader,
    // counted down by each replica's thread.
    std::array<unsigned, PipelineBlocks> searching{};
    // Per slot, replicas still moving to its deal: set by the reader,
    // counted down by the moving replicas' threads, which wait for 0.
    std::array<unsigned, PipelineBlocks> takingOver{};
    // Set once by the caller's thread as the call ends (Helpers); every
    // waiting thread gives up on it.
    bool stop = false;

    // Sleepers to wake once the lock is released, gathered under it.
    struct Wakes {
        std::array<Sleeper*, MaxFinderReplicas + 1> who{};
        unsigned count = 0;
        void Add(Sleeper& s) {
            if (s.asleep) who[count++] = &s;
        }
        ~Wakes() {
            for (unsigned i = 0; i < count; ++i) who[i]->cv.notify_one();
        }
    };

    // Everyone who waits for a new deal: those waits end rarely, at a block
    // where replicas take trees over.
    void AddDealWaiters(Wakes& wakes) {
        for (unsigned c = 0; c < replicaCount; ++c)
            if (replicaThreads[c].block == Deal) wakes.Add(replicaThreads[c]);
        if (coder.block == Deal) wakes.Add(coder);
    }

    void Publish(uint64_t j) {
        Wakes wakes;
        std::lock_guard hold(lock);
        searching[j % PipelineBlocks] = replicaCount;
        takingOver[j % PipelineBlocks] = static_cast<unsigned>(std::popcount(Slot(j).moving));
        blocksRead = j + 1;
        for (unsigned c = 0; c < replicaCount; ++c)
            if (replicaThreads[c].block == j) wakes.Add(replicaThreads[c]);
    }

    // The replicas in `done` have searched block j. Replicas search the blocks
    // in order, so the last one to finish block j has finished all before.
    void Searched(uint64_t j, ReplicaSet done) {
        Wakes wakes;
        std::lock_guard hold(lock);
        for (unsigned c = 0; c < replicaCount; ++c)
            if (done & Bit(c)) searchedBy[c] = j + 1;
        unsigned& left = searching[j % PipelineBlocks];
        left -= static_cast<unsigned>(std::popcount(done));
        if (left == 0) {
            blocksSearched = j + 1;
            if (coder.block <= j) wakes.Add(coder);
        }
        if (blocksRead > j + 1 && (Slot(j + 1).moving & done) != 0) AddDealWaiters(wakes);
    }

    void TookOver(uint64_t j, unsigned count) {
        Wakes wakes;
        std::lock_guard hold(lock);
        if ((takingOver[j % PipelineBlocks] -= count) == 0) AddDealWaiters(wakes);
    }

    // Replicas no further than DealLagBlocks behind the reader at block j.
    ReplicaSet ReplicasNear(uint64_t j) {
        std::lock_guard hold(lock);
        ReplicaSet near = 0;
        for (unsigned c = 0; c < replicaCount; ++c)
            if (searchedBy[c] + DealLagBlocks >= j) near |= Bit(c);
        return near;
    }

    // Sleeps in `sleeper`, marked as waiting for `block`, until `ready`
    // holds; false when told to stop instead.
    template <typename Ready>
    bool Await(Sleeper& sleeper, uint64_t block, Ready ready) {
        std::unique_lock hold(lock);
        while (!stop && !ready()) {
            sleeper.block = block;
            sleeper.asleep = true;
            sleeper.cv.wait(hold);
            sleeper.asleep = false;
        }
        return !stop;
    }

    void Stop() {
        Wakes wakes;
        std::lock_guard hold(lock);
        stop = true;
        for (unsigned c = 0; c < replicaCount; ++c) wakes.Add(replicaThreads[c]);
        wakes.Add(coder);
    }

    // What the replicas in `here`, each of which gains or loses trees at
    // block j, do before they search it: wait until every replica that does
    // has searched the blocks before, take over, and wait until every one
    // has taken over, since a giver's link entries must stay as they are
    // until then.
    bool MoveToDeal(Sleeper& sleeper, uint64_t j, std::span<FinderReplica* const> here) {
        const MatchBlock& block = Slot(j);
        const auto arrived = [&] {
            for (unsigned c = 0; c < replicaCount; ++c)
                if ((block.moving & Bit(c)) && searchedBy[c] < j) return false;
            return true;
        };
        if (!Await(sleeper, Deal, arrived)) return false;
        const std::span<const FinderReplica> all(tables.replicas, replicaCount);
        for (FinderReplica* replica : here) TakeOverTrees(*replica, all, block.deal);
        TookOver(j, static_cast<unsigned>(here.size()));
        return Await(sleeper, Deal, [&] { return takingOver[j % PipelineBlocks] == 0; });
    }
};

// Brings `replicas`, all searched by one thread, to the deal of block j.
bool FollowDeal(Pipeline& p, Sleeper& sleeper, uint64_t j, std::span<FinderReplica> replicas) {
    const MatchBlock& block = p.Slot(j);
    if (j == 0) {
        for (FinderReplica& replica : replicas)
            StartDeal(replica, static_cast<unsigned>(&replica - p.tables.replicas), block.deal);
        return true;
    }
    if (block.moving == 0) return true;
    std::array<FinderReplica*, MaxFinderReplicas> moving{};
    size_t count = 0;
    for (FinderReplica& replica : replicas) {
        if (block.moving & Bit(replica.index)) moving[count++] = &replica;
        else replica.deal = block.deal;  // its own trees stay the same
    }
    return count == 0 || p.MoveToDeal(sleeper, j, std::span(moving.data(), count));
}

void SearchOnThread(Pipeline& p, unsigned index) {
    FinderReplica& replica = p.tables.replicas[index];
    Sleeper& sleeper = p.replicaThreads[index];
    for (uint64_t j = 0;; ++j) {
        if (!p.Await(sleeper, j, [&] { return p.blocksRead > j; })) return;
        MatchBlock& block = p.Slot(j);
        if (!FollowDeal(p, sleeper, j, std::span(&replica, 1))) return;
        FindBlockMatches(replica, block);
        // Read before the slot can be handed on.
        const bool last = block.last;
        p.Searched(j, Bit(index));
        if (last) return;
    }
}

// The helper threads of one call. However the call ends, they are told to
// stop and waited for before the pipeline goes.
class Helpers {
public:
    explicit Helpers(Pipeline& p) : p_(p) {}
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() {
        p_.Stop();
        for (unsigned i = 0; i < started_; ++i) threads_[i].join();
    }

    // Starts a thread for each of the first `count` replicas, or as many as
    // the system gives; answers how many run.
    unsigned Start(unsigned count) {
        for (; started_ < count; ++started_) {
            try {
                threads_[started_] = std::thread(SearchOnThread, std::ref(p_), started_);
            } catch (const std::system_error&) {
                break;  // the caller's thread searches the rest
            }
        }
        return started_;
    }

private:
    Pipeline& p_;
    std::array<std::thread, MaxFinderReplicas> threads_;
    unsigned started_ = 0;
};

struct ParallelEncoder : Encoder {
    Pipeline& p;
    Helpers& helpers;
    unsigned helperCount;
    unsigned onThreads = 0;  // replicas [0, onThreads) search on helper threads, the rest here
    uint64_t searchedHere = 0;
    uint64_t blocksRead = 0;
    uint64_t blocksSearched = 0;
    bool ended = false;
    uint64_t total = 0;  // the input's length, once it has ended
    TreeDeal deal{};
    std::array<uint32_t, 256> weights{};  // sampled bytes since the deal was last looked at

    ParallelEncoder(WorkArea& area, Pipeline& pipeline, Helpers& crew, unsigned crewSize)
        : Encoder(area), p(pipeline), helpers(crew), helperCount(crewSize) {}

    // The input's next bytes, a block of them (fewer at its end), into the
    // pipeline's next slot.
    MatchBlock& TakeInputBlock() {
        MatchBlock& block = p.Slot(blocksRead);
        block.start = blocksRead * MatchBlockSize;
        block.size = TakeBytes(block.input, MatchBlockSize);
        block.last = ended = InputEnded();
        if (ended) total = block.start + block.size;
        block.moving = 0;
        return block;
    }

    // Input blocks into every slot that the coder, at `pos`, has freed:
    // block j's slot is free once the coder has passed its last byte.
    void FillPipeline(uint64_t pos) {
        if (blocksRead == 0) Start();
        while (!ended && blocksRead < PipelineBlocks + pos / MatchBlockSize) {
            MatchBlock& block = TakeInputBlock();
            Redeal(block);
            p.Publish(blocksRead++);
        }
    }

    // Each position costs its tree one insertion, so the deal goes by the
    // bytes, each weighed by what an insertion into its tree has cost so
    // far (TreeCosts): the deeper a tree, the longer its walks, and trees
    // of long common strings (zeros in code) are the deepest. To know those
    // costs from the start, replica 0 searches the first block alone; the
    // first deal then goes by those costs and the bytes of the first few
    // blocks, read before any replica starts, and takes effect from the
    // second block.
    void Start() {
        while (!ended && blocksRead < DealInterval) {
            const MatchBlock& block = TakeInputBlock();
            for (unsigned i = 0; i < block.size; ++i) ++weights[block.input[i]];
            ++blocksRead;
        }
        weights[uint8_t{' '}] += LookaheadSize;
        if (ended) {
            // No more searching threads than the input has blocks, and none
            // for one block, whose search the coder could only wait for.
            helperCount = blocksRead > 1 ? std::min<unsigned>(helperCount, static_cast<unsigned>(blocksRead)) : 0;
            p.replicaCount = std::max(helperCount, 1u);
        }
        onThreads = helpers.Start(helperCount);
        p.Slot(0).deal = deal;  // every tree to replica 0
        p.Publish(0);
        if (p.replicaCount > 1 && blocksRead > 1) {
            AwaitSearched(0);
            const TreeDeal first = DealTrees(CostWeights(), deal, FirstReplicas(p.replicaCount));
            p.Slot(1).moving = MovingReplicas(deal, first);
            deal = first;
        }
        weights.fill(0);
        for (uint64_t j = 1; j < blocksRead; ++j) {
            p.Slot(j).deal = deal;
            p.Publish(j);
        }
    }

    // The sampled bytes, each weighed by its tree's cost so far.
    std::array<uint32_t, 256> CostWeights() const {
        std::array<uint32_t, 256> costs;
        TreeCosts(std::span(p.tables.replicas, p.replicaCount), costs);
        // At most 2^18 bytes of a tree, in the first deal, at a cost below
        // 2^13 each: within 32 bits.
        static_assert(uint64_t{DealInterval} * MatchBlockSize * MaxTreeCost < (uint64_t{1} << 32));
        for (unsigned b = 0; b < 256; ++b) costs[b] *= weights[b];
        return costs;
    }

    void Redeal(MatchBlock& block) {
        for (unsigned i = 0; i < block.size; i += DealSampleStep) ++weights[block.input[i]];
        if (p.replicaCount > 1 && blocksRead % DealInterval == 0) {
            const ReplicaSet near = p.ReplicasNear(blocksRead);
            const ReplicaSet all = FirstReplicas(p.replicaCount);
            const auto costs = CostWeights();
            const TreeDeal better = RebalanceTrees(costs, deal, all, near, DealMoves);
            if (HeaviestLoad(costs, deal, all) * 100 > HeaviestLoad(costs, better, all) * (100 + DealGainPercent)) {
                block.moving = MovingReplicas(deal, better);
                deal = better;
            }
            weights.fill(0);
        }
        block.deal = deal;
    }

    // Waits until every replica has searched block j, searching it here first
    // for the replicas that have no thread.
    void AwaitSearched(uint64_t j) {
        if (blocksSearched > j) return;
        const std::span<FinderReplica> here(p.tables.replicas + onThreads, p.replicaCount - onThreads);
        const auto hereSet = static_cast<ReplicaSet>(FirstReplicas(p.replicaCount) & ~FirstReplicas(onThreads));
        for (; !here.empty() && searchedHere <= j; ++searchedHere) {
            MatchBlock& block = p.Slot(searchedHere);
            FollowDeal(p, p.coder, searchedHere, here);
            for (FinderReplica& replica : here) FindBlockMatches(replica, block);
            p.Searched(searchedHere, hereSet);
        }
        p.Await(p.coder, j, [&] { return p.blocksSearched > j; });
        std::lock_guard hold(p.lock);
        blocksSearched = p.blocksSearched;
    }

    // The block that holds the result of input position pos.
    uint64_t ResultBlock(uint64_t pos) const {
        const uint64_t j = (pos + LookaheadSize - 1) / MatchBlockSize;
        return ended ? std::min(j, blocksRead - 1) : j;
    }

    void CompressItems();
};

// The serial parse over the results: the clamp at the look-ahead's end, a
// literal below 3 bytes, else a copy. plainCount is kept at what the serial
// entry's would be for the item being coded: the input up to 59 bytes past
// it has been taken in.
void ParallelEncoder::CompressItems() {
    ResetModel(w);
    FillPipeline(0);
    uint64_t pos = 0;
    unsigned length = 0;
    for (;;) {
        AwaitSearched(ResultBlock(pos));
        const uint64_t searchedEnd = ended && blocksSearched == blocksRead
                                         ? total
                                         : blocksSearched * MatchBlockSize - (LookaheadSize - 1);
        while (pos < searchedEnd) {
            // A block at a time, so that a slot is filled again as soon as
            // the coder has left it.
            const uint64_t stop = std::min(searchedEnd, (pos / MatchBlockSize + 1) * MatchBlockSize);
            while (pos < stop) {
                const uint64_t ahead = ended ? std::min<uint64_t>(LookaheadSize, total - pos) : LookaheadSize;
                plainCount = static_cast<uint32_t>(pos + ahead);
                const MatchBlock& found = p.Slot(ResultBlock(pos));
                const unsigned k = ResultIndex(found, pos);
                length = std::min<unsigned>(found.length[k], static_cast<unsigned>(ahead));
                if (length < MinMatchLength) {
                    length = 1;
                    EncodeSymbol(p.Slot(pos / MatchBlockSize).input[pos % MatchBlockSize]);
                } else {
                    EncodeSymbol(253 + length);
                    EncodeDistance(found.distance[k]);
                }
                pos += length;
            }
            FillPipeline(pos);
        }
        if (ended && pos == total) break;
    }
    FinishBits();

    // The fields the serial entry leaves behind. Its last item's drain
    // inserts the positions after the item's first, so matchLength ends as
    // the match finder left it for the last position, unless the item was
    // a single literal.
    plainCount = static_cast<uint32_t>(total);
    const MatchBlock& last = p.Slot(blocksRead - 1);
    w.matchLength = static_cast<uint16_t>(length == 1 ? 1 : last.length[ResultIndex(last, total - 1)]);
    w.lastMatchLength = w.stepCount = static_cast<uint16_t>(length);
    w.fillPos = static_cast<uint16_t>(total & WindowMask);
    w.codePos = static_cast<uint16_t>((InitialWindowFill + total) & WindowMask);
    w.lookahead = 0;
}

}  // namespace

unsigned CompressThreadsFor(unsigned cpus) {
    return cpus <= 1 ? 1 : std::min(cpus + 1, DefaultThreadCap);
}

void CompressStreamParallel(CompressTables& tables, unsigned threads) {
    WorkArea& w = *currentWorkArea;
    if (BeginPackedStream(w) != 0) {
        const unsigned count = std::clamp(threads, 1u, MaxCompressThreads);
        Pipeline pipeline(tables, std::max(count - 1, 1u));
        Helpers helpers(pipeline);
        ParallelEncoder e(w, pipeline, helpers, count - 1);
        e.CompressItems();
        e.Store();
    }
    if (w.outFill != 0) FlushOutput(w);
}
