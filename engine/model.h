// Adaptive Huffman model over the 314 symbols: a tree of 627 nodes ordered
// by weight, raised by one along a symbol's path after every symbol and
// rebuilt with halved weights when the root reaches RebuildLimit.
#pragma once

#include "engine/internal_header.h"

#include "engine/engine.h"

#include <bit>
#include <cstring>
#include <type_traits>

void ResetModel(WorkArea& w);
void UpdateModel(WorkArea& w);   // symbol in w.currentSymbol
void RebuildModel(WorkArea& w);  // only from UpdateModel

// The same update, for a coder that has just walked the symbol's path and
// kept it: path[0] is the root's child on the path, path[depth - 1] the
// symbol's leaf. Until the first exchange the nodes to raise are known, so
// the climb does not wait on a parent load per level. depth must not exceed
// MaxPathDepth; a longer path goes through UpdateModel.
inline constexpr unsigned MaxPathDepth = 32;
// A decoder's caches of the tree, kept exact by the exchanges when given:
//   * grand[x][b] is child[child[x] + b], for a walk two levels per load
//     (not on a small target, whose decoder walks the rest of a long code
//     one level per bit);
//   * the top TopLevels levels by heap index (1 the root, 2h and 2h + 1 the
//     children of h): heapNode[h] is the node there (entries below a leaf
//     are stale) and heapIndex[x] the index of node x, 0 deeper down;
//   * top[v] for the code's first TopLevels bits v: (length << 16) | symbol
//     when the code is that short, else the node reached, so most symbols
//     take one load and their paths are known without a walk.
// The table's upkeep grows with every level, as exchanges near the root
// redo more of it: seven levels pay best on a 64-bit machine, six on a
// small target, where its upkeep costs what the walk it spares does.
inline constexpr unsigned TopLevels = SmallTarget ? 6 : 7;
struct GrandchildCache {
    uint16_t grand[NodeCount][2];
};
struct NoGrandchildCache {};
struct DecodeCache : std::conditional_t<SmallTarget, NoGrandchildCache, GrandchildCache> {
    uint16_t heapNode[2u << TopLevels];
    uint16_t heapIndex[NodeCount];
    uint32_t top[1u << TopLevels];
};
// The exchange and the climb above it that an update makes once node n on
// the path weighs as much as its upper neighbour (n not raised yet): n
// trades places with the last node of its run, and the climb goes on from
// there by the parent links.
void RaiseMovingNode(WorkArea& w, unsigned n, DecodeCache* cache = nullptr);
void RefreshDecodeCache(const WorkArea& w, DecodeCache& cache);

// Raises the node whose weight lies at `at` by one. A node moves when its
// raised weight would exceed its upper neighbour's, that is when the two
// weigh the same now (weights never fall with the node number): then the
// exchange and the climb above it are made instead, and the answer is
// false, the update done.
[[gnu::always_inline]] inline bool RaiseOnPath(WorkArea& w, uint16_t* at, DecodeCache* cache) {
    const unsigned old = at[0];
    if (old == at[1]) [[unlikely]] {
        RaiseMovingNode(w, static_cast<unsigned>(at - w.weight), cache);
        return false;
    }
    at[0] = static_cast<uint16_t>(old + 1u);
    return true;
}

inline void UpdateModelOnPath(WorkArea& w, const uint16_t* path, unsigned depth, DecodeCache* cache = nullptr) {
    uint16_t* const weight = w.weight;
    if (weight[RootNode] >= RebuildLimit) [[unlikely]] {
        // The rebuild reorders the whole tree; the path no longer holds.
        UpdateModel(w);
        if (cache != nullptr) RefreshDecodeCache(w, *cache);
        return;
    }
    // Indices as wide as a pointer: no widening per level.
    for (size_t i = depth; i-- > 0;)
        if (!RaiseOnPath(w, weight + path[i], cache)) return;
    // The root has the sentinel above it and never moves.
    weight[RootNode] = static_cast<uint16_t>(weight[RootNode] + 1u);
}

// The same for a decoder whose code came through the table of the top
// levels: below them it passed deep[0..deepCount - 1] (deep[0] on the level
// under the table's last), and in them the nodes at heap indices top,
// top / 2, ... down to the root's child. Walking the heap indices spares
// copying the table's nodes into a path first. A code too deep to have been
// kept (deepCount above MaxPathDepth, what deep holds) goes by the parent
// links.
inline void UpdateModelOnCode(WorkArea& w, DecodeCache& cache, unsigned symbol, unsigned top, const uint16_t* deep,
                              unsigned deepCount) {
    uint16_t* const weight = w.weight;
    if (weight[RootNode] >= RebuildLimit || deepCount > MaxPathDepth) [[unlikely]] {
        w.currentSymbol = static_cast<uint16_t>(symbol);
        UpdateModel(w);
        RefreshDecodeCache(w, cache);
        return;
    }
    for (size_t i = deepCount; i-- > 0;)
        if (!RaiseOnPath(w, weight + deep[i], &cache)) return;
    for (size_t h = top; h > 1; h >>= 1)
        if (!RaiseOnPath(w, weight + cache.heapNode[h], &cache)) return;
    weight[RootNode] = static_cast<uint16_t>(weight[RootNode] + 1u);
}

// The root's parent is not 0 but a mark: the number that, read as a node,
// has for its weight and its upper neighbour's the two words of the work
// area's aboveRoot, 1 and 0 (weight[] lies before them in the record). No
// node of the tree weighs more than its upper neighbour, so a climb that
// goes on while a node weighs less than its neighbour stops above the root
// with no test per level for the root, and tells the two stops apart:
// equal weights mean a node that has to move, the mark's 1 over 0 the end.
inline constexpr unsigned AboveRoot = (offsetof(WorkArea, aboveRoot) - offsetof(WorkArea, weight)) / 2;
static_assert((offsetof(WorkArea, aboveRoot) - offsetof(WorkArea, weight)) % 2 == 0 && AboveRoot <= 0xFFFF &&
              AboveRoot >= NodeCount + SymbolCount);
inline constexpr unsigned RootParent = AboveRoot;

// The climb of an update by the parent links, from node n up: raises each
// node by one until the root has been raised (true, n then RootParent) or
// until node n weighs as much as its upper neighbour and so has to move
// first (false, n not raised). In C++:
//     for (;;) {
//         if (weight[n] == weight[n + 1]) return false;  // never above it
//         ++weight[n];
//         n = parent[n];
//         if (n == RootParent) return true;
//     }
// It runs as written out below, five instructions a level where the
// compilers make nine (clang for the 386) to fourteen (GCC for x86-64, which
// hoists the exchange's addresses into the loop), the mark standing in for
// the root's test. The text assembles alike for the 386 in 16-bit mode
// (32-bit registers, free prefixes) and for x86-64, so the tests on this
// machine run these very instructions for both targets.
inline bool RaiseUntilMove(WorkArea& w, uintptr_t& n) {
#if defined(__i386__) || defined(__x86_64__)
    {
        bool moves;
        unsigned weightNow;
        asm("movzwl %c[weight](%[w],%[n],2), %k[now]\n\t"
            "cmpw %c[weight]+2(%[w],%[n],2), %w[now]\n\t"
            "jae 2f\n"
            "1:\n\t"
            "incw %c[weight](%[w],%[n],2)\n\t"
            "movzwl %c[parent](%[w],%[n],2), %k[n]\n\t"
            "movzwl %c[weight](%[w],%[n],2), %k[now]\n\t"
            "cmpw %c[weight]+2(%[w],%[n],2), %w[now]\n\t"
            "jb 1b\n"  // on while lighter than the upper neighbour
            "2:"
            : [n] "+r"(n), [now] "=&r"(weightNow), "=@ccz"(moves)
            : [w] "r"(&w), [weight] "i"(offsetof(WorkArea, weight)), [parent] "i"(offsetof(WorkArea, parent))
            : "cc", "memory");
        return !moves;
    }
#endif
    for (;;) {
        if (w.weight[n] >= w.weight[n + 1]) return false;
        ++w.weight[n];
        n = w.parent[n];
        if (n == RootParent) return true;
    }
}

// Nodes n and l, of the same weight, have exchanged their subtrees, and one
// of them at least is in the top levels: renews the entries below them.
void RenewTops(const WorkArea& w, DecodeCache& cache, unsigned n, unsigned l);

// The grandchildren after the exchange of nodes n and l, whose children
// were a and b: the two subtrees take their grandchildren along; each of
// the two parents sees a new child in the slot of the moved node. Entries
// of leaves are never read, so they may go stale.
template <class Cache>
inline void ExchangeGrand(const WorkArea& w, Cache& cache, unsigned n, unsigned l, unsigned a, unsigned b) {
    if constexpr (requires { cache.grand; }) {
        auto& g = cache.grand;
        const uint16_t g0 = g[n][0], g1 = g[n][1];
        g[n][0] = g[l][0];
        g[n][1] = g[l][1];
        g[l][0] = g0;
        g[l][1] = g1;
        g[w.parent[n]][n & 1] = static_cast<uint16_t>(b);
        g[w.parent[l]][l & 1] = static_cast<uint16_t>(a);
    }
}

// The last node of the run of nodes weighing `value` that node `in`
// belongs to: the weights rise with the node number, and weight[627]
// (0xFFFF) is above every run. In C++:
//     while (weight[in + 1] == value) ++in;
//     return in;
// A small target scans with the 386's string compare, which DOSBox charges
// one instruction a node, a quarter of what the loop costs. The text
// assembles alike for the 386 in 16-bit mode and for x86-64, so the tests on
// this machine run it.
inline unsigned RunEnd(const uint16_t* weight, unsigned in, uint16_t value) {
#if defined(__i386__) || defined(__x86_64__)
    const uint16_t* next = weight + in + 1;
    size_t left = NodeCount + 1 - (in + 1);  // up to the sentinel, which always differs
    asm("repe scasw" : "+D"(next), "+c"(left) : "a"(value) : "memory", "cc");
    // The scan stopped at node 627 - left, the first that differs.
    return static_cast<unsigned>(RootNode - left);
#else
    while (weight[in + 1] == value) ++in;
    return in;
#endif
}

// Nodes n and l, of the same weight, trade what hangs below them; their
// places and weights stay. The decoder's caches follow when given.
[[gnu::always_inline]] inline void ExchangeSubtrees(WorkArea& w, unsigned n, unsigned l, DecodeCache* cache) {
    uint16_t* const child = w.child;
    uint16_t* const parent = w.parent;
    // A leaf has one parent entry, a pair of nodes two: the second store
    // goes to the same entry for a leaf, which saves a branch that data
    // decides.
    const unsigned a = child[n];
    const unsigned b = child[l];
    parent[a] = static_cast<uint16_t>(l);
    parent[a + (a < NodeCount)] = static_cast<uint16_t>(l);
    parent[b] = static_cast<uint16_t>(n);
    parent[b + (b < NodeCount)] = static_cast<uint16_t>(n);
    child[l] = static_cast<uint16_t>(a);
    child[n] = static_cast<uint16_t>(b);
    if (cache != nullptr) {
        ExchangeGrand(w, *cache, n, l, a, b);
        // Nodes n and l keep their places; what hangs below them changes.
        // Mostly neither is in the top levels, which one test tells.
        if ((cache->heapIndex[n] | cache->heapIndex[l]) != 0) [[unlikely]] RenewTops(w, *cache, n, l);
    }
}

// Node n weighs as much as its upper neighbour, so raising it would break
// the order: it trades places with the last node l of its run of equal
// weights (the sentinel at weight[627] ends the run at the root at the
// latest), l takes the raise, and what hangs below the two changes places.
// Returns l, whose parent the climb goes on with.
[[gnu::always_inline]] inline unsigned ExchangeRaise(WorkArea& w, unsigned n, DecodeCache* cache) {
    uint16_t* const weight = w.weight;
    const unsigned old = weight[n];
    // Node n + 1 weighs as much; the run mostly ends within four more
    // nodes, found with one load on a 64-bit machine, a longer one by the
    // loop. A small target, where every instruction counts, looks at the
    // next node alone (half of all runs end there) and then scans.
    unsigned l = n + 1;
    if constexpr (SmallTarget) {
        if (weight[l + 1] == old) l = RunEnd(weight, l + 1, static_cast<uint16_t>(old));
    } else if constexpr (std::endian::native == std::endian::little) {
        if (l + 5 <= NodeCount) [[likely]] {
            uint64_t next4;
            std::memcpy(&next4, weight + l + 1, sizeof next4);
            const uint64_t differ = next4 ^ (0x0001000100010001ull * old);
            if (differ != 0) [[likely]] l += static_cast<unsigned>(std::countr_zero(differ)) / 16;
            else for (l += 4; weight[l + 1] == old;) ++l;
        } else {
            while (weight[l + 1] == old) ++l;
        }
    } else {
        while (weight[l + 1] == old) ++l;
    }
    weight[l] = static_cast<uint16_t>(old + 1u);
    ExchangeSubtrees(w, n, l, cache);
    return l;
}

// The update by weights with a DecodeCache but without the symbol's path:
// the climb goes by the parent links, inline with its exchanges. A node
// moves when it weighs as much as its upper neighbour, which is when the
// raised weight would exceed it.
// The same when the root's weight is known to be below RebuildLimit.
// The symbol goes straight to the climb: currentSymbol is only the
// argument of UpdateModel, which this path does not call.
// No decoder climbs by it: a small target's, the one that keeps no path,
// climbs by gaps (below) and comes to UpdateModelCached only for a
// rebuild; the model's tests hold the two climbs to the same trees.
inline void RaiseModelCached(WorkArea& w, DecodeCache& cache, unsigned symbol) {
    uintptr_t n = w.parent[NodeCount + symbol];
    while (!RaiseUntilMove(w, n)) [[unlikely]]
        n = w.parent[ExchangeRaise(w, static_cast<unsigned>(n), &cache)];
}

inline void UpdateModelCached(WorkArea& w, DecodeCache& cache, unsigned symbol) {
    if (w.weight[RootNode] >= RebuildLimit) [[unlikely]] {
        w.currentSymbol = static_cast<uint16_t>(symbol);
        UpdateModel(w);
        RefreshDecodeCache(w, cache);
        return;
    }
    RaiseModelCached(w, cache, symbol);
}

// ---- The model by gaps: a small target's decoder ------------------------------
//
// While a small target's decoder runs, weight[n] holds for each node not its
// weight but its gap to the upper neighbour, weight[n + 1] - weight[n]; the
// root's is its gap to the sentinel's 0xFFFF, and the mark above the root
// (RootParent) has a gap of 0. The tree is the same; only how its weights
// are written down differs, and they are written back when the decoder
// returns (or, for a rebuild, which needs them, before it). Raising node n
// is one less on its own gap and one more on its lower neighbour's, and
// whether n has to move first (its weight equal to its upper neighbour's)
// is the borrow of that subtraction: so a level of the climb is four
// instructions where by weights it is five (load, compare, branch,
// increment, parent). For node 0 the lower neighbour's gap is the word
// before weight[], the last of the match finder's treeRight, which a
// decoder does not use.
static_assert(offsetof(WorkArea, weight) == offsetof(WorkArea, treeRight) + sizeof(WorkArea::treeRight));
void WeightsToGaps(WorkArea& w);
void GapsToWeights(WorkArea& w);

// A rebuild is due once the root weighs RebuildLimit, that is once its gap
// to the sentinel is 0xFFFF - RebuildLimit or less; and so many updates may
// come before one is.
inline constexpr unsigned RebuildGap = 0xFFFF - RebuildLimit;
inline bool RebuildDueByGaps(const WorkArea& w) { return w.weight[RootNode] <= RebuildGap; }
inline unsigned UpdatesBeforeRebuildByGaps(const WorkArea& w) { return w.weight[RootNode] - RebuildGap; }

// The climb by gaps from node n up: raises each node by one until the root
// has been raised (true, n then RootParent) or until node n has a gap of 0
// and so has to move first (false, n not raised). In C++:
//     for (;;) {
//         if (gap[n] == 0) return n == RootParent;
//         --gap[n];
//         ++gap[n - 1];
//         n = parent[n];
//     }
// Written out, the subtraction tells by its borrow that a gap was 0, and the
// one taken too many is given back after the loop. The text assembles alike
// for the 386 in 16-bit mode and for x86-64, so the tests on this machine
// run these very instructions for both targets.
inline bool RaiseUntilMoveByGaps(WorkArea& w, uintptr_t& n) {
#if defined(__i386__) || defined(__x86_64__)
    bool done;
    asm("subw $1, %c[gap](%[w],%[n],2)\n\t"
        "jc 2f\n"
        "1:\n\t"
        "incw %c[gap]-2(%[w],%[n],2)\n\t"
        "movzwl %c[parent](%[w],%[n],2), %k[n]\n\t"
        "subw $1, %c[gap](%[w],%[n],2)\n\t"
        "jnc 1b\n"  // on while the gap was not 0
        "2:\n\t"
        "incw %c[gap](%[w],%[n],2)\n\t"
        "cmpl %[mark], %k[n]"
        : [n] "+r"(n), "=@ccz"(done)
        : [w] "r"(&w), [gap] "i"(offsetof(WorkArea, weight)), [parent] "i"(offsetof(WorkArea, parent)),
          [mark] "i"(RootParent)
        : "cc", "memory");
    return done;
#else
    uint16_t* const gap = w.weight;
    for (;;) {
        if (gap[n] == 0) return n == RootParent;
        --gap[n];
        if (n != 0) ++gap[n - 1];
        n = w.parent[n];
    }
#endif
}

// ExchangeRaise by gaps: node n has a gap of 0; the last node l of its run
// is the first from n + 1 on whose gap is not 0 (the root's never is), and
// l takes the raise.
[[gnu::always_inline]] inline unsigned ExchangeRaiseByGaps(WorkArea& w, unsigned n, DecodeCache& cache) {
    uint16_t* const gap = w.weight;
    unsigned l = n + 1;
    if (gap[l] == 0) l = RunEnd(gap, l, 0) + 1;
    --gap[l];
    ++gap[l - 1];
    ExchangeSubtrees(w, n, l, &cache);
    return l;
}

// RaiseModelCached and UpdateModelCached by gaps.
inline void RaiseModelCachedByGaps(WorkArea& w, DecodeCache& cache, unsigned symbol) {
    uintptr_t n = w.parent[NodeCount + symbol];
    while (!RaiseUntilMoveByGaps(w, n)) [[unlikely]]
        n = w.parent[ExchangeRaiseByGaps(w, static_cast<unsigned>(n), cache)];
}

inline void UpdateModelCachedByGaps(WorkArea& w, DecodeCache& cache, unsigned symbol) {
    if (RebuildDueByGaps(w)) [[unlikely]] {
        GapsToWeights(w);
        UpdateModelCached(w, cache, symbol);
        WeightsToGaps(w);
        return;
    }
    RaiseModelCachedByGaps(w, cache, symbol);
}
