// The match finder's steps on a replica that keeps only some of the trees.
// Each step is the encoder's own (drop the oldest position, store the new
// byte and its mirror in the tail, add the newest position), with the tree
// operations left out for the first bytes of other replicas; the procedures
// are the serial engine's InsertString and RemoveString.
#include "engine/parallel_match.h"

#include "engine/match_finder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

TreeDeal DealTrees(std::span<const uint32_t, 256> weights, const TreeDeal& current, ReplicaSet dealing) {
    std::array<uint8_t, 256> order;
    unsigned count = 0;
    for (unsigned b = 0; b < 256; ++b)
        if (dealing >> current[b] & 1) order[count++] = static_cast<uint8_t>(b);
    std::stable_sort(order.begin(), order.begin() + count,
                     [&](uint8_t a, uint8_t b) { return weights[a] > weights[b]; });
    std::array<uint64_t, MaxFinderReplicas> load{};
    TreeDeal deal = current;
    for (unsigned i = 0; i < count; ++i) {
        unsigned lightest = MaxFinderReplicas;
        for (unsigned k = 0; k < MaxFinderReplicas; ++k)
            if ((dealing >> k & 1) && (lightest == MaxFinderReplicas || load[k] < load[lightest])) lightest = k;
        deal[order[i]] = static_cast<uint8_t>(lightest);
        // One more, so that trees of no weight yet are spread out too.
        load[lightest] += weights[order[i]] + 1u;
    }
    return deal;
}

TreeDeal RebalanceTrees(std::span<const uint32_t, 256> weights, const TreeDeal& current, ReplicaSet givers,
                        ReplicaSet takers, unsigned moves) {
    std::array<uint64_t, MaxFinderReplicas> load{};
    for (unsigned b = 0; b < 256; ++b) load[current[b]] += weights[b];
    TreeDeal deal = current;
    for (; moves > 0; --moves) {
        unsigned heaviest = MaxFinderReplicas, lightest = MaxFinderReplicas;
        for (unsigned k = 0; k < MaxFinderReplicas; ++k) {
            if ((givers >> k & 1) && (heaviest == MaxFinderReplicas || load[k] > load[heaviest])) heaviest = k;
            if ((takers >> k & 1) && (lightest == MaxFinderReplicas || load[k] < load[lightest])) lightest = k;
        }
        if (heaviest == MaxFinderReplicas || lightest == MaxFinderReplicas || load[heaviest] <= load[lightest]) break;
        // Moving weight m leaves the two at gap - m and m apart from the
        // lighter's load: the best m is the one nearest half the gap.
        const uint64_t gap = load[heaviest] - load[lightest];
        unsigned best = 256;
        uint64_t bestEven = 0;
        for (unsigned b = 0; b < 256; ++b) {
            if (deal[b] != heaviest || weights[b] == 0 || weights[b] >= gap) continue;
            const uint64_t even = std::min<uint64_t>(weights[b], gap - weights[b]);
            if (even > bestEven) {
                bestEven = even;
                best = b;
            }
        }
        if (best == 256) break;
        deal[best] = static_cast<uint8_t>(lightest);
        load[heaviest] -= weights[best];
        load[lightest] += weights[best];
    }
    return deal;
}

uint64_t HeaviestLoad(std::span<const uint32_t, 256> weights, const TreeDeal& deal, ReplicaSet among) {
    std::array<uint64_t, MaxFinderReplicas> load{};
    for (unsigned b = 0; b < 256; ++b) load[deal[b]] += weights[b];
    uint64_t heaviest = 0;
    for (unsigned k = 0; k < MaxFinderReplicas; ++k)
        if (among >> k & 1) heaviest = std::max(heaviest, load[k]);
    return heaviest;
}

ReplicaSet MovingReplicas(const TreeDeal& from, const TreeDeal& to) {
    ReplicaSet moving = 0;
    for (unsigned b = 0; b < 256; ++b)
        if (from[b] != to[b]) moving = static_cast<ReplicaSet>(moving | 1u << from[b] | 1u << to[b]);
    return moving;
}

namespace {

void SetDeal(FinderReplica& replica, unsigned index, const TreeDeal& deal) {
    replica.index = index;
    replica.deal = deal;
    for (unsigned b = 0; b < 256; ++b) replica.owns[b] = deal[b] == index;
}

// The counts are written by the replica's thread while the reader reads
// them for a deal; both go through these.
uint64_t Read(const uint64_t& count) { return std::atomic_ref(const_cast<uint64_t&>(count)).load(std::memory_order_relaxed); }
void Add(uint64_t& count, uint64_t more) {
    const std::atomic_ref atomic(count);
    atomic.store(atomic.load(std::memory_order_relaxed) + more, std::memory_order_relaxed);  // its one writer
}

// An insertion also costs its removal and the step around it: about this
// many visited positions.
constexpr uint64_t StepCost = 7;

}  // namespace

void StartDeal(FinderReplica& replica, unsigned index, const TreeDeal& deal) {
    SetDeal(replica, index, deal);
    for (unsigned b = 0; b < 256; ++b) {
        std::atomic_ref(replica.visits[b]).store(0, std::memory_order_relaxed);
        std::atomic_ref(replica.insertions[b]).store(0, std::memory_order_relaxed);
    }
}

void TreeCosts(std::span<const FinderReplica> replicas, std::span<uint32_t, 256> costs) {
    std::array<uint64_t, 256> visits{}, insertions{};
    uint64_t allVisits = 0, allInsertions = 0;
    for (const FinderReplica& replica : replicas) {
        for (unsigned b = 0; b < 256; ++b) {
            visits[b] += Read(replica.visits[b]);
            insertions[b] += Read(replica.insertions[b]);
        }
    }
    for (unsigned b = 0; b < 256; ++b) {
        allVisits += visits[b];
        allInsertions += insertions[b];
    }
    const uint64_t mean = allInsertions != 0 ? 16 * allVisits / allInsertions : 16 * 8;
    for (unsigned b = 0; b < 256; ++b) {
        const uint64_t cost = 16 * StepCost + (insertions[b] != 0 ? 16 * visits[b] / insertions[b] : mean);
        costs[b] = static_cast<uint32_t>(std::min<uint64_t>(cost, MaxTreeCost));
    }
}

// A tree is its root link and the links of its positions, which are the
// positions whose first byte is the tree's (the window is the same in every
// replica). Positions with that byte that are in no tree have their parent
// link Nil in the keeper, or are inserted, which sets all three, before
// anything reads them.
void TakeOverTrees(FinderReplica& replica, std::span<const FinderReplica> replicas, const TreeDeal& deal) {
    WorkArea& w = replica.area;
    std::array<const WorkArea*, 256> from{};
    bool gains = false;
    for (unsigned b = 0; b < 256; ++b) {
        if (deal[b] == replica.index && replica.deal[b] != replica.index) {
            from[b] = &replicas[replica.deal[b]].area;
            w.treeRight[WindowSize + 1 + b] = from[b]->treeRight[WindowSize + 1 + b];
            gains = true;
        }
    }
    if (gains) {
        for (unsigned p = 0; p < WindowSize; ++p) {
            const WorkArea* const keeper = from[w.window[p]];
            if (keeper == nullptr) continue;
            w.treeLeft[p] = keeper->treeLeft[p];
            w.treeRight[p] = keeper->treeRight[p];
            w.treeParent[p] = keeper->treeParent[p];
        }
    }
    SetDeal(replica, replica.index, deal);
}

namespace {

inline void Count(FinderReplica& replica, uint8_t tree, unsigned visits) {
    Add(replica.visits[tree], visits);
    Add(replica.insertions[tree], 1);
}

inline void KeepResult(MatchBlock& block, uint64_t position, const WorkArea& w) {
    const unsigned k = ResultIndex(block, position);
    block.length[k] = static_cast<uint8_t>(w.matchLength);
    block.distance[k] = w.matchDistance;
}

// The encoder's set-up: the window as ResetStreams leaves it, the spaces
// before the look-ahead, the initial fill, and the 61 first insertions.
void StartSearch(FinderReplica& replica, MatchBlock& block) {
    WorkArea& w = replica.area;
    std::memset(w.window, 0, sizeof w.window);
    std::memset(w.window, ' ', InitialWindowFill);
    ResetTrees(w);
    const unsigned fill = std::min(block.size, LookaheadSize);
    std::memcpy(w.window + InitialWindowFill, block.input, fill);
    replica.hint = {};
    if (replica.owns[uint8_t{' '}])
        for (unsigned i = 1; i <= LookaheadSize; ++i) InsertString(w, InitialWindowFill - i, replica.hint);
    if (replica.owns[block.input[0]]) {
        InsertString(w, InitialWindowFill, replica.hint);
        KeepResult(block, 0, w);
    }
}

// Whether a step of the block can reach one of the replica's trees. A step
// drops a position whose first byte is in the window as the block starts
// or was stored earlier in the block, and adds one whose first byte is in
// the block or, for its first 59 steps, in the window.
bool ReachesTrees(const FinderReplica& replica, const MatchBlock& block) {
    const auto any = [&](const uint8_t* bytes, unsigned count) {
        for (unsigned i = 0; i < count; i += 64) {
            bool found = false;
            for (unsigned k = i; k < std::min(count, i + 64); ++k) found |= replica.owns[bytes[k]];
            if (found) return true;
        }
        return false;
    };
    return any(replica.area.window, WindowSize) || any(block.input, block.size);
}

// All that a block that reaches none of the replica's trees changes: the
// window, in which only the last 4,096 bytes stored stay.
void StoreBlock(FinderReplica& replica, const MatchBlock& block) {
    uint8_t* const window = replica.area.window;
    for (unsigned i = block.size > WindowSize ? block.size - WindowSize : 0; i < block.size; ++i) {
        // Byte i goes where step start + i - 59 stores it.
        const unsigned at = static_cast<unsigned>(block.start + i - LookaheadSize) & WindowMask;
        window[at] = block.input[i];
        if (at < LookaheadSize - 1) window[WindowSize + at] = block.input[i];
    }
}

}  // namespace

// Step t (from 1) drops position t - 1, stores input byte t + 59 there while
// the input lasts, and adds the string of input position t, which sits at
// window position 4036 + t, while that is inside the input.
void FindBlockMatches(FinderReplica& replica, MatchBlock& block) {
    WorkArea& w = replica.area;
    uint8_t* const window = w.window;
    const bool* const owns = replica.owns;
    const uint64_t start = block.start;
    const uint64_t end = start + block.size;  // the input's length, for the last block
    uint64_t step = start == 0 ? 1 : start - (LookaheadSize - 1);
    if (start == 0) {
        StartSearch(replica, block);
    } else if (!ReachesTrees(replica, block)) {
        // Such as the replica of tree 0x00 in a stretch of text: it only has
        // to keep its window up to date, and that at memory speed.
        StoreBlock(replica, block);
        return;
    }

    // Steps that store a byte of this block and add a position; the first
    // step past them would store byte `end`.
    const uint64_t storing = end > LookaheadSize - 1 ? end - (LookaheadSize - 1) : 0;
    for (; step < storing; ++step) {
        const unsigned oldest = static_cast<unsigned>(step - 1) & WindowMask;
        if (owns[window[oldest]]) RemoveString(w, oldest);
        const uint8_t b = block.input[step + (LookaheadSize - 1) - start];
        window[oldest] = b;
        if (oldest < LookaheadSize - 1) window[WindowSize + oldest] = b;
        const unsigned newest = (oldest + InitialWindowFill + 1) & WindowMask;
        if (const uint8_t tree = window[newest]; owns[tree]) {
            Count(replica, tree, InsertString(w, newest, replica.hint));
            KeepResult(block, step, w);
        }
    }
    if (!block.last) return;

    // The drain phase: no byte is stored, and the last step adds nothing.
    for (; step <= end; ++step) {
        const unsigned oldest = static_cast<unsigned>(step - 1) & WindowMask;
        if (owns[window[oldest]]) RemoveString(w, oldest);
        const unsigned newest = (oldest + InitialWindowFill + 1) & WindowMask;
        if (const uint8_t tree = window[newest]; step < end && owns[tree]) {
            Count(replica, tree, InsertString(w, newest, replica.hint));
            KeepResult(block, step, w);
        }
    }
}
