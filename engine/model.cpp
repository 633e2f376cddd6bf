// Adaptive Huffman model. Node numbers are ranks by weight: weight[] never
// decreases with the index, siblings are an even node and the odd one after
// it, the root stays at node 626. Encoder and decoder stay in step because
// they start from ResetModel and make the same updates in the same order.
#include "engine/model.h"

#include <algorithm>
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
    w.parent[RootNode] = 0;
}

void RebuildModel(WorkArea& w) {
    // Gather the leaves at the bottom, halving their weights (rounding up,
    // so no leaf ever reaches 0).
    unsigned j = 0;
    for (unsigned i = 0; i < NodeCount; ++i) {
        if (w.child[i] >= NodeCount) {
            w.weight[j] = static_cast<uint16_t>((w.weight[i] + 1u) / 2u);
            w.child[j] = w.child[i];
            ++j;
        }
    }
    // Pair them up again; each new node goes after every node of equal weight.
    unsigned i = 0;
    for (j = SymbolCount; j < NodeCount; ++j, i += 2) {
        const unsigned f = w.weight[i] + w.weight[i + 1];
        // Nodes 0..j-1 are in order: a binary search finds the place.
        const unsigned k = static_cast<unsigned>(std::upper_bound(w.weight, w.weight + j, f) - w.weight);
        std::memmove(w.weight + k + 1, w.weight + k, (j - k) * sizeof w.weight[0]);
        std::memmove(w.child + k + 1, w.child + k, (j - k) * sizeof w.child[0]);
        w.weight[k] = static_cast<uint16_t>(f);
        w.child[k] = static_cast<uint16_t>(i);
    }
    for (unsigned n = 0; n < NodeCount; ++n) {
        const unsigned a = w.child[n];
        w.parent[a] = static_cast<uint16_t>(n);
        if (a < NodeCount) w.parent[a + 1] = static_cast<uint16_t>(n);
    }
}

namespace {

inline void RefreshGrand(const WorkArea& w, GrandChildren& grand, unsigned x) {
    const unsigned c = w.child[x];
    if (c < NodeCount) {
        grand[x][0] = w.child[c];
        grand[x][1] = w.child[c + 1];
    }
}

// Raises node n, which now weighs k, past the run of nodes that weighed k - 1
// like it: exchanges it with the run's last node l (the sentinel at
// weight[627] ends the search at the root at the latest) and returns l.
// Out of line, so that the climb around it stays a tight loop.
[[gnu::noinline]] unsigned ExchangeWithRunEnd(WorkArea& w, unsigned n, unsigned k, GrandChildren* grand) {
    uint16_t* const weight = w.weight;
    uint16_t* const child = w.child;
    uint16_t* const parent = w.parent;
    // Node n + 1 weighs k - 1 as well; the run mostly ends within four more
    // nodes, found with one load and no loop when the machine allows.
    unsigned l = n + 1;
    if constexpr (std::endian::native == std::endian::little) {
        if (l + 5 <= NodeCount) [[likely]] {
            uint64_t next4;
            std::memcpy(&next4, weight + l + 1, sizeof next4);
            const uint64_t differ = next4 ^ (0x0001000100010001ull * (k - 1u));
            if (differ != 0) {
                l += static_cast<unsigned>(std::countr_zero(differ)) / 16;
            } else {
                l += 4;
                while (k > weight[l + 1]) ++l;
            }
        } else {
            while (k > weight[l + 1]) ++l;
        }
    } else {
        while (k > weight[l + 1]) ++l;
    }
    weight[n] = weight[l];
    weight[l] = static_cast<uint16_t>(k);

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
    if (grand != nullptr) {
        // The two subtrees take their grandchildren along; each of the two
        // parents sees a new child in the slot of the moved node. Entries of
        // leaves are never read, so they may go stale.
        GrandChildren& g = *grand;
        const uint16_t g0 = g[n][0], g1 = g[n][1];
        g[n][0] = g[l][0];
        g[n][1] = g[l][1];
        g[l][0] = g0;
        g[l][1] = g1;
        g[parent[n]][n & 1] = static_cast<uint16_t>(b);
        g[parent[l]][l & 1] = static_cast<uint16_t>(a);
    }
    return l;
}

// Raises n and every node above it by one, restoring the order on the way.
inline void ClimbFrom(WorkArea& w, unsigned n, GrandChildren* grand) {
    uint16_t* const weight = w.weight;
    const uint16_t* const parent = w.parent;
    do {
        const unsigned k = weight[n] + 1u;
        weight[n] = static_cast<uint16_t>(k);
        // Strictly greater: a node that only equals its upper neighbour stays.
        if (k > weight[n + 1]) [[unlikely]] n = ExchangeWithRunEnd(w, n, k, grand);
        n = parent[n];
    } while (n != 0);  // parent[626] is 0: the root has been raised
}

}  // namespace

void UpdateModel(WorkArea& w) {
    if (w.weight[RootNode] >= RebuildLimit) RebuildModel(w);
    ClimbFrom(w, w.parent[NodeCount + w.currentSymbol], nullptr);
}

void RefreshGrandChildren(const WorkArea& w, GrandChildren& grand) {
    for (unsigned x = 0; x < NodeCount; ++x) RefreshGrand(w, grand, x);
}

void RaiseMovedNode(WorkArea& w, unsigned n, unsigned k, GrandChildren* grand) {
    n = ExchangeWithRunEnd(w, n, k, grand);
    ClimbFrom(w, w.parent[n], grand);
}
