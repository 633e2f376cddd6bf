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
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// A replica of this many trees or fewer finds the steps that reach them
// by comparing 16 bytes with each tree's byte at once, others by its table
// (SearchReachingSteps).
constexpr unsigned FewTrees = sizeof FinderReplica::trees;

void SetDeal(FinderReplica& replica, unsigned index, const TreeDeal& deal) {
    replica.index = index;
    replica.deal = deal;
    replica.treeCount = 0;
    for (unsigned b = 0; b < 256; ++b) {
        replica.owns[b] = deal[b] == index;
        if (!replica.owns[b]) continue;
        if (replica.treeCount < FewTrees) replica.trees[replica.treeCount] = static_cast<uint8_t>(b);
        ++replica.treeCount;
    }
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

// Appends base + k for each set bit k of `mask`, the lowest first, at
// found[n]; answers the new count.
inline unsigned AppendSetBits(uint64_t mask, unsigned base, uint16_t* found, unsigned n) {
    for (; mask != 0; mask &= mask - 1)
        found[n++] = static_cast<uint16_t>(base + static_cast<unsigned>(std::countr_zero(mask)));
    return n;
}

// The offsets in `bytes` whose byte is one of trees[0..count), count 1 to
// FewTrees, in increasing order; answers how many.
unsigned FindTreeBytes(const uint8_t* bytes, unsigned size, const uint8_t* trees, unsigned count, uint16_t* found) {
    unsigned n = 0, i = 0;
#if defined(__SSE2__)
    __m128i tree[FewTrees];
    for (unsigned k = 0; k < FewTrees; ++k) tree[k] = _mm_set1_epi8(static_cast<char>(trees[k < count ? k : 0]));
    for (; i + 64 <= size; i += 64) {
        // One mask for 64 steps: its loop below ends once, not four times.
        uint64_t mask = 0;
        for (unsigned part = 0; part < 4; ++part) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 16 * part));
            __m128i hit = _mm_cmpeq_epi8(v, tree[0]);
            for (unsigned k = 1; k < FewTrees; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, tree[k]));
            mask |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(hit))} << (16 * part);
        }
        n = AppendSetBits(mask, i, found, n);
    }
#endif
    for (; i < size; ++i) {
        bool hit = false;
        for (unsigned k = 0; k < count; ++k) hit |= bytes[i] == trees[k];
        found[n] = static_cast<uint16_t>(i);
        n += hit;
    }
    return n;
}

// The same for a replica of more trees, by its table: 64 bytes' tests go
// into one mask without a branch, and only the found ones are written out.
unsigned FindOwnedBytes(const uint8_t* bytes, unsigned size, const bool* owns, uint16_t* found) {
    unsigned n = 0, i = 0;
    for (; i + 64 <= size; i += 64) {
        uint64_t mask = 0;
        for (unsigned k = 0; k < 64; ++k) mask |= uint64_t{owns[bytes[i + k]]} << k;
        n = AppendSetBits(mask, i, found, n);
    }
    for (; i < size; ++i) {
        found[n] = static_cast<uint16_t>(i);
        n += owns[bytes[i]];
    }
    return n;
}

// Stores bytes[0..count) at the window's ring positions from `at` on, count
// at most 16 and at + count at most 4096, with the mirror in the tail.
inline void StoreRun(uint8_t* window, unsigned at, const uint8_t* bytes, unsigned count) {
#if defined(__SSE2__)
    // All 16 bytes are written, those past `count` with what they held:
    // one store for any count, and no branch on it.
    alignas(16) static constexpr auto keep = [] {
        std::array<std::array<uint8_t, 16>, 17> masks{};
        for (unsigned n = 0; n <= 16; ++n)
            for (unsigned i = 0; i < 16; ++i) masks[n][i] = i < n ? 0 : 0xFF;
        return masks;
    }();
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + at));
    const __m128i fresh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(keep[count].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(window + at),
                     _mm_or_si128(_mm_and_si128(mask, old), _mm_andnot_si128(mask, fresh)));
#else
    std::memcpy(window + at, bytes, count);
#endif
    if (at < LookaheadSize - 1) [[unlikely]]
        std::memcpy(window + WindowSize + at, bytes, std::min(count, LookaheadSize - 1 - at));
}

// The storing steps [first, stop) of a block, if this is the quicker way
// for it (else false, and nothing done). Rather than looking at every step's
// two bytes, it finds the steps that remove or add a position of its trees,
// from the bytes alone, and does only those; the window takes each step's
// byte just before a string that reads it is added. The steps of a block
// read the 4,096 bytes before it, whose positions the oldest steps remove,
// and its own; those lie in the window as the block begins, and in the
// block.
bool SearchReachingSteps(FinderReplica& replica, MatchBlock& block, uint64_t first, uint64_t stop) {
    WorkArea& w = replica.area;
    uint8_t* const window = w.window;
    const uint64_t start = block.start;
    // Input start - 4096 on, then the block: step t removes the position of
    // input t - 4037, at bytes[t - start + 59], and adds that of input t,
    // at bytes[t - start + 4096].
    // (16 more for the last bytes' 16-byte stores, which keep what is there.)
    uint8_t bytes[WindowSize + MatchBlockSize + 16];
    const unsigned at = static_cast<unsigned>(start - LookaheadSize) & WindowMask;  // input start - 4096
    std::memcpy(bytes, window + at, WindowSize - at);
    std::memcpy(bytes + (WindowSize - at), window, at);
    std::memcpy(bytes + WindowSize, block.input, block.size);
    std::memset(bytes + WindowSize + block.size, 0, 16);

    // The steps' offsets from `first`, which is at most 59 before the block.
    const unsigned steps = static_cast<unsigned>(stop - first);
    const unsigned added = WindowSize - static_cast<unsigned>(start - first);  // of step `first`
    const unsigned removed = added - (InitialWindowFill + 1);
    uint16_t removals[MatchBlockSize + LookaheadSize], insertions[MatchBlockSize + LookaheadSize];
    static_assert(MatchBlockSize + LookaheadSize <= 0x10000, "step offsets fit in 16 bits");
    const bool few = replica.treeCount <= FewTrees;
    const unsigned insertionCount = few ? FindTreeBytes(bytes + added, steps, replica.trees, replica.treeCount, insertions)
                                        : FindOwnedBytes(bytes + added, steps, replica.owns, insertions);
    // Where the trees' bytes come in runs (zeros in code), looking at every
    // step costs little: its tests go the same way for a run, so they are
    // rarely mispredicted. Doing only the steps that reach the trees costs
    // a mispredicted branch or so at each such step, and pays where they
    // come one by one (spaces in text).
    unsigned runs = insertionCount != 0;
    for (unsigned i = 1; i < insertionCount; ++i) runs += insertions[i] != insertions[i - 1] + 1;
    if (5 * insertionCount > 12 * runs + steps / 10) return false;
    const unsigned removalCount = few ? FindTreeBytes(bytes + removed, steps, replica.trees, replica.treeCount, removals)
                                      : FindOwnedBytes(bytes + removed, steps, replica.owns, removals);

    uint64_t stored = first;  // the first step whose byte is not in the window yet
    const auto storeThrough = [&](uint64_t step) {
        while (stored <= step) {
            const unsigned ring = static_cast<unsigned>(stored - 1) & WindowMask;
            const unsigned from = static_cast<unsigned>(stored + (LookaheadSize - 1) - start);
            const unsigned count = static_cast<unsigned>(
                std::min<uint64_t>({step + 1 - stored, 16, WindowSize - ring, block.size - from}));
            if (from + 16 <= block.size) StoreRun(window, ring, block.input + from, count);
            else StoreRun(window, ring, bytes + WindowSize + from, count);
            stored += count;
        }
    };
    unsigned r = 0;
    for (unsigned i = 0; i < insertionCount; ++i) {
        const uint64_t step = first + insertions[i];
        for (; r < removalCount && removals[r] <= insertions[i]; ++r)
            RemoveString(w, static_cast<unsigned>(first + removals[r] - 1) & WindowMask);
        storeThrough(step);
        const unsigned newest = static_cast<unsigned>(step + InitialWindowFill) & WindowMask;
        Count(replica, window[newest], InsertString(w, newest, replica.hint));
        KeepResult(block, step, w);
    }
    for (; r < removalCount; ++r) RemoveString(w, static_cast<unsigned>(first + removals[r] - 1) & WindowMask);
    storeThrough(stop - 1);
    return true;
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
    if (start != 0 && step < storing && SearchReachingSteps(replica, block, step, storing))
        step = storing;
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
