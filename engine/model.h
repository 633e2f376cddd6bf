// Adaptive Huffman model over the 314 symbols: a tree of 627 nodes ordered
// by weight, raised by one along a symbol's path after every symbol and
// rebuilt with halved weights when the root reaches RebuildLimit.
#pragma once

#include "engine/engine.h"

void ResetModel(WorkArea& w);
void UpdateModel(WorkArea& w);   // symbol in w.currentSymbol
void RebuildModel(WorkArea& w);  // only from UpdateModel

// The same update, for a coder that has just walked the symbol's path and
// kept it: path[0] is the root's child on the path, path[depth - 1] the
// symbol's leaf. Until the first exchange the nodes to raise are known, so
// the climb does not wait on a parent load per level. depth must not exceed
// MaxPathDepth; a longer path goes through UpdateModel.
inline constexpr unsigned MaxPathDepth = 32;
// The exchange and the climb above it that an update makes once a node on
// the path has become heavier than its upper neighbour; k is its new weight.
// A decoder's cache of each node's grandchildren: grand[x][b] is
// child[child[x] + b]. Exchanges keep it current when it is given.
using GrandChildren = uint16_t[NodeCount][2];
void RaiseMovedNode(WorkArea& w, unsigned n, unsigned k, GrandChildren* grand = nullptr);
void RefreshGrandChildren(const WorkArea& w, GrandChildren& grand);

inline void UpdateModelOnPath(WorkArea& w, const uint16_t* path, unsigned depth, GrandChildren* grand = nullptr) {
    uint16_t* const weight = w.weight;
    if (weight[RootNode] >= RebuildLimit) [[unlikely]] {
        // The rebuild reorders the whole tree; the path no longer holds.
        UpdateModel(w);
        if (grand != nullptr) RefreshGrandChildren(w, *grand);
        return;
    }
    for (unsigned i = depth; i-- > 0;) {
        const unsigned n = path[i];
        const unsigned k = weight[n] + 1u;
        weight[n] = static_cast<uint16_t>(k);
        if (k > weight[n + 1]) [[unlikely]] {
            // The node moves: what lies above its new place is known only
            // through the parent links.
            RaiseMovedNode(w, n, k, grand);
            return;
        }
    }
    // The root has the sentinel above it and never moves.
    weight[RootNode] = static_cast<uint16_t>(weight[RootNode] + 1u);
}
