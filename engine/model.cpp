// Adaptive Huffman model. Node numbers are ranks by weight: weight[] never
// decreases with the index, siblings are an even node and the odd one after
// it, the root stays at node 626. Encoder and decoder stay in step because
// they start from ResetModel and make the same updates in the same order.
#include "engine/model.h"

#include <bit>
#include <cstring>

void ResetModel(WorkArea& w) {
    for (unsigned s = 0; s < SymbolCount; ++s) {
        w.weight[s] = 1;
        w.child[s] = static_cast<uint16_t>(NodeCount + s);
        w.parent[NodeCount + s] = static_cast<uint16_t>(s);
    }
    for (unsigned j = SymbolCount; j < NodeCount; ++j) {
        const unsigned m = j - SymbolCount;
        w.weight[j] = static_cast<uint16_t>(w.weight[2 * m] + w.weight[2 * m + 1]);
        w.child[j] = static_cast<uint16_t>(2 * m);
        w.parent[2 * m] = w.parent[2 * m + 1] = static_cast<uint16_t>(j);
    }
    w.weight[NodeCount] = 0xFFFF;
    w.parent[RootNode] = static_cast<uint16_t>(RootParent);
    w.aboveRoot[0] = 1;
    w.aboveRoot[1] = 0;
}

void RebuildModel(WorkArea& w) {
    uint16_t* const weight = w.weight;
    uint16_t* const child = w.child;
    // Gather the leaves at the top, nodes 313..626, in their order, halving
    // their weights (rounding up, so no leaf ever reaches 0). From the top
    // down, no leaf is overwritten before it is read.
    unsigned j = NodeCount;
    for (unsigned i = NodeCount; i-- > 0;) {
        if (child[i] >= NodeCount) {
            --j;
            weight[j] = static_cast<uint16_t>((weight[i] + 1u) / 2u);
            child[j] = child[i];
        }
    }
    // Pair them up again from the bottom: node p is the lighter of the next
    // leaf and the next pair's sum, the leaf when they weigh the same (each
    // new node goes after every node of equal weight). The sums rise with
    // the pairs, since the nodes are in order, so this merge of the two
    // rising sequences places each new node where an insertion would; a
    // pair is ready once both its nodes are placed. Node p is written only
    // after the leaf at or above it has been read.
    unsigned leaf = NodeCount - SymbolCount;
    unsigned pair = 0;
    for (unsigned p = 0; p < NodeCount; ++p) {
        if (leaf < NodeCount && (pair + 1 >= p || weight[leaf] <= weight[pair] + weight[pair + 1])) {
            weight[p] = weight[leaf];
            child[p] = child[leaf];
            ++leaf;
        } else {
            weight[p] = static_cast<uint16_t>(weight[pair] + weight[pair + 1]);
            child[p] = static_cast<uint16_t>(pair);
            pair += 2;
        }
    }
    for (unsigned n = 0; n < NodeCount; ++n) {
        const unsigned a = w.child[n];
        w.parent[a] = static_cast<uint16_t>(n);
        if (a < NodeCount) w.parent[a + 1] = static_cast<uint16_t>(n);
    }
}

namespace {

template <class Cache>
inline void RefreshGrand(const WorkArea& w, Cache& cache) {
    if constexpr (requires { cache.grand; }) {
        for (unsigned x = 0; x < NodeCount; ++x) {
            const unsigned c = w.child[x];
            if (c < NodeCount) {
                cache.grand[x][0] = w.child[c];
                cache.grand[x][1] = w.child[c + 1];
            }
        }
    }
}

// The top[] entry of node x at heap index h on the last of the top levels:
// the symbol of a code that ends there, else the node where it goes on.
inline void EnterLastLevel(const WorkArea& w, DecodeCache& cache, unsigned h, unsigned x) {
    const unsigned c = w.child[x];
    cache.top[h - (1u << TopLevels)] = c >= NodeCount ? TopLevels << 16 | (c - NodeCount) : x;
}

// Enters node x at heap index h and what of its subtree lies within the top
// levels, with the top[] entries of the codes that start with x's code.
void FillTop(const WorkArea& w, DecodeCache& cache, unsigned h, unsigned x) {
    const unsigned level = static_cast<unsigned>(std::bit_width(h)) - 1;
    cache.heapNode[h] = static_cast<uint16_t>(x);
    cache.heapIndex[x] = static_cast<uint16_t>(h);
    const unsigned c = w.child[x];
    if (c >= NodeCount) {
        const unsigned span = 1u << (TopLevels - level);
        const unsigned first = (h - (1u << level)) * span;
        const uint32_t entry = level << 16 | (c - NodeCount);
        for (unsigned v = first; v < first + span; ++v) cache.top[v] = entry;
    } else if (level == TopLevels) {
        cache.top[h - (1u << TopLevels)] = x;
    } else if (level + 1 == TopLevels) {
        // The two children on the last level, without a call each.
        for (unsigned b = 0; b < 2; ++b) {
            cache.heapNode[2 * h + b] = static_cast<uint16_t>(c + b);
            cache.heapIndex[c + b] = static_cast<uint16_t>(2 * h + b);
            EnterLastLevel(w, cache, 2 * h + b, c + b);
        }
    } else {
        FillTop(w, cache, 2 * h, c);
        FillTop(w, cache, 2 * h + 1, c + 1);
    }
}

// Node x at heap index h has a new subtree: the nodes that the old one had
// in the top levels leave them, then the new one comes in. On the last
// level, where most renewals fall, x stays where it is and only its top[]
// entry changes.
// With `stay`, every node that leaves x's subtree in the top levels comes
// into them again elsewhere, where entering it sets its index anew, so
// nothing needs clearing first.
void RenewTop(const WorkArea& w, DecodeCache& cache, unsigned h, unsigned x, bool stay) {
    if (h >= (1u << TopLevels)) {
        EnterLastLevel(w, cache, h, x);
        return;
    }
    for (unsigned shift = 1; !stay && (h << shift) < (2u << TopLevels); ++shift) {
        for (unsigned i = h << shift; i < (h + 1) << shift; ++i) {
            uint16_t& index = cache.heapIndex[cache.heapNode[i]];
            if (index == i) index = 0;
        }
    }
    FillTop(w, cache, h, x);
}

}  // namespace

// Neither node lies below the other, as they weigh the same.
void RenewTops(const WorkArea& w, DecodeCache& cache, unsigned n, unsigned l) {
    const unsigned hn = cache.heapIndex[n], hl = cache.heapIndex[l];
    // Both on one level: their subtrees have traded places there, so the
    // nodes within the top levels are the same ones.
    const bool stay = hn != 0 && hl != 0 && std::bit_width(hn) == std::bit_width(hl);
    if (hn != 0) RenewTop(w, cache, hn, n, stay);
    if (hl != 0) RenewTop(w, cache, hl, l, stay);
}

namespace {

// Raises n and every node above it by one, restoring the order on the way:
// a node that weighs as much as its upper neighbour trades places first
// (ExchangeRaise), and the climb goes on from its new place.
[[gnu::always_inline]] inline void ClimbFrom(WorkArea& w, unsigned n, DecodeCache* cache) {
    uintptr_t at = n;
    while (!RaiseUntilMove(w, at)) at = w.parent[ExchangeRaise(w, static_cast<unsigned>(at), cache)];
}

}  // namespace

void UpdateModel(WorkArea& w) {
    if (w.weight[RootNode] >= RebuildLimit) RebuildModel(w);
    ClimbFrom(w, w.parent[NodeCount + w.currentSymbol], nullptr);
}

void RefreshDecodeCache(const WorkArea& w, DecodeCache& cache) {
    RefreshGrand(w, cache);
    std::memset(cache.heapNode, 0, sizeof cache.heapNode);
    std::memset(cache.heapIndex, 0, sizeof cache.heapIndex);
    FillTop(w, cache, 1, RootNode);
}

void RaiseMovingNode(WorkArea& w, unsigned n, DecodeCache* cache) { ClimbFrom(w, n, cache); }

// From the bottom up each gap takes its upper neighbour's weight before that
// becomes a gap itself; back from the top down, each weight is its upper
// neighbour's, already restored, less its gap. The sentinel stays.
void WeightsToGaps(WorkArea& w) {
    for (unsigned n = 0; n < NodeCount; ++n) w.weight[n] = static_cast<uint16_t>(w.weight[n + 1] - w.weight[n]);
    w.aboveRoot[0] = 0;
}

void GapsToWeights(WorkArea& w) {
    for (unsigned n = NodeCount; n-- > 0;) w.weight[n] = static_cast<uint16_t>(w.weight[n + 1] - w.weight[n]);
    w.aboveRoot[0] = 1;
}
