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

// The update for a decoder that keeps a DecodeCache but not the symbol's
// path (a small target's): the climb goes by the parent links, inline up to
// the first exchange. A node moves when it weighs as much as its upper
// neighbour, which is when the raised weight would exceed it.
inline void UpdateModelCached(WorkArea& w, DecodeCache& cache, unsigned symbol) {
    uint16_t* const weight = w.weight;
    const uint16_t* const parent = w.parent;
    w.currentSymbol = static_cast<uint16_t>(symbol);
    if (weight[RootNode] >= RebuildLimit) [[unlikely]] {
        UpdateModel(w);
        RefreshDecodeCache(w, cache);
        return;
    }
    unsigned n = parent[NodeCount + symbol];
    do {
        const unsigned old = weight[n];
        if (old >= weight[n + 1]) [[unlikely]] {
            RaiseMovedNode(w, n, old + 1u, &cache);
            return;
        }
        weight[n] = static_cast<uint16_t>(old + 1u);
        n = parent[n];
    } while (n != 0);  // parent[626] is 0: the root has been raised
}
