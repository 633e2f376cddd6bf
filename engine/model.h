// Adaptive Huffman model over the 314 symbols: a tree of 627 nodes ordered
// by weight, raised by one along a symbol's path after every symbol and
// rebuilt with halved weights when the root reaches RebuildLimit.
#pragma once

#include "engine/engine.h"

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
inline constexpr unsigned TopLevels = 6;
struct GrandchildCache {
    uint16_t grand[NodeCount][2];
};
struct NoGrandchildCache {};
struct DecodeCache : std::conditional_t<SmallTarget, NoGrandchildCache, GrandchildCache> {
    uint16_t heapNode[2u << TopLevels];
    uint16_t heapIndex[NodeCount];
    uint32_t top[1u << TopLevels];
};
// The exchange and the climb above it that an update makes once a node on
// the path has become heavier than its upper neighbour; k is its new weight.
void RaiseMovedNode(WorkArea& w, unsigned n, unsigned k, DecodeCache* cache = nullptr);
void RefreshDecodeCache(const WorkArea& w, DecodeCache& cache);

inline void UpdateModelOnPath(WorkArea& w, const uint16_t* path, unsigned depth, DecodeCache* cache = nullptr) {
    uint16_t* const weight = w.weight;
    if (weight[RootNode] >= RebuildLimit) [[unlikely]] {
        // The rebuild reorders the whole tree; the path no longer holds.
        UpdateModel(w);
        if (cache != nullptr) RefreshDecodeCache(w, *cache);
        return;
    }
    for (unsigned i = depth; i-- > 0;) {
        const unsigned n = path[i];
        const unsigned k = weight[n] + 1u;
        weight[n] = static_cast<uint16_t>(k);
        if (k > weight[n + 1]) [[unlikely]] {
            // The node moves: what lies above its new place is known only
            // through the parent links.
            RaiseMovedNode(w, n, k, cache);
            return;
        }
    }
    // The root has the sentinel above it and never moves.
    weight[RootNode] = static_cast<uint16_t>(weight[RootNode] + 1u);
}

// The climb of an update by the parent links, from node n up: raises each
// node by one until the root has been raised (true) or until node n weighs
// as much as its upper neighbour and so has to move first (false, n not
// raised). In C++:
//     for (;;) {
//         if (weight[n] == weight[n + 1]) return false;  // never above it
//         ++weight[n];
//         n = parent[n];
//         if (n == 0) return true;  // parent[626] is 0
//     }
// A small target runs it as written out below, seven instructions a level
// where the compiler makes nine (a register copy and a zero extension
// more): under DOSBox every instruction costs the same, and a symbol's path
// has seven or eight levels. The text assembles alike for the 386 in 16-bit
// mode (32-bit registers, free prefixes) and for x86-64, so the tests on
// this machine run these very instructions.
inline bool RaiseUntilMove(uint16_t* weight, uintptr_t& n) {
    constexpr uintptr_t parentOffset = offsetof(WorkArea, parent) - offsetof(WorkArea, weight);
    static_assert(parentOffset == 2 * (NodeCount + 1 + NodeCount), "parent follows weight and child");
#if defined(__i386__) || defined(__x86_64__)
    if constexpr (SmallTarget) {
        bool root;
        unsigned above;
        asm("1:\n\t"
            "movzwl 2(%[w],%[n],2), %k[above]\n\t"
            "cmpw (%[w],%[n],2), %w[above]\n\t"
            "je 2f\n\t"                            // the node has to move
            "incw (%[w],%[n],2)\n\t"
            "movzwl %c[parent](%[w],%[n],2), %k[n]\n\t"
            "cmpl $1, %k[n]\n\t"                    // carry only for node 0, past the root
            "jae 1b\n"
            "2:"
            : [n] "+r"(n), [above] "=&r"(above), "=@ccc"(root)
            : [w] "r"(weight), [parent] "i"(parentOffset)
            : "memory");
        return root;
    }
#endif
    const uint16_t* const parent = weight + parentOffset / sizeof *weight;
    for (;;) {
        if (weight[n] >= weight[n + 1]) return false;
        ++weight[n];
        n = parent[n];
        if (n == 0) return true;
    }
}

// The update for a decoder that keeps a DecodeCache but not the symbol's
// path (a small target's): the climb goes by the parent links, inline up to
// the first exchange. A node moves when it weighs as much as its upper
// neighbour, which is when the raised weight would exceed it.
inline void UpdateModelCached(WorkArea& w, DecodeCache& cache, unsigned symbol) {
    uint16_t* const weight = w.weight;
    w.currentSymbol = static_cast<uint16_t>(symbol);
    if (weight[RootNode] >= RebuildLimit) [[unlikely]] {
        UpdateModel(w);
        RefreshDecodeCache(w, cache);
        return;
    }
    uintptr_t n = w.parent[NodeCount + symbol];
    if (!RaiseUntilMove(weight, n)) [[unlikely]]
        RaiseMovedNode(w, static_cast<unsigned>(n), weight[n] + 1u, &cache);
}
