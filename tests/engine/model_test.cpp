// Adaptive Huffman model: the initial codes, how an update moves leaves,
// when the rebuild comes and what it keeps, and the tree's invariants over
// long skewed histories.
#include "engine/model.h"

#include "item_stream.h"
#include "test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<WorkArea> NewModel() {
    auto w = std::make_unique<WorkArea>();
    ResetModel(*w);
    return w;
}

void Update(WorkArea& w, unsigned s) {
    w.currentSymbol = static_cast<uint16_t>(s);
    UpdateModel(w);
}

unsigned LeafWeight(const WorkArea& w, unsigned s) { return w.weight[w.parent[NodeCount + s]]; }

// Every structural rule of the tree; returns the first one broken, or "".
std::string CheckTree(const WorkArea& w) {
    if (w.weight[NodeCount] != 0xFFFF) return "sentinel lost";
    if (w.parent[RootNode] != RootParent || w.aboveRoot[0] != 1 || w.aboveRoot[1] != 0) return "mark above the root lost";
    if (w.weight[RootNode] > RebuildLimit) return "root above 0x8000: " + std::to_string(w.weight[RootNode]);
    std::vector<int> leafOf(SymbolCount, -1);
    uint32_t leafTotal = 0;
    for (unsigned n = 0; n < NodeCount; ++n) {
        if (n + 1 < NodeCount && w.weight[n] > w.weight[n + 1]) return "weights decrease at node " + std::to_string(n);
        const unsigned c = w.child[n];
        if (c >= NodeCount) {
            const unsigned s = c - NodeCount;
            if (s >= SymbolCount || leafOf[s] != -1) return "symbol held twice or out of range at node " + std::to_string(n);
            leafOf[s] = static_cast<int>(n);
            if (w.parent[c] != n) return "leaf entry of symbol " + std::to_string(s) + " wrong";
            if (w.weight[n] == 0) return "leaf of weight 0";
            leafTotal += w.weight[n];
        } else {
            if (c % 2 != 0 || c + 1 >= n) return "children of node " + std::to_string(n) + " misplaced";
            if (w.parent[c] != n || w.parent[c + 1] != n) return "parents of node " + std::to_string(n) + "'s children";
            if (w.weight[n] != w.weight[c] + w.weight[c + 1]) return "weight of node " + std::to_string(n) + " not the sum";
        }
    }
    for (unsigned s = 0; s < SymbolCount; ++s)
        if (leafOf[s] == -1) return "symbol " + std::to_string(s) + " missing";
    if (leafTotal != w.weight[RootNode]) return "root is not the total of the leaves";
    return "";
}

TEST(Model, InitialCodes) {
    const auto w = NewModel();
    EXPECT_EQ(w->weight[RootNode], 314);
    struct {
        unsigned symbol;
        const char* code;
    } const rows[] = {{0, "110001100"}, {255, "10001011"}, {256, "10001100"}, {313, "11000101"}};
    for (const auto& r : rows) {
        EXPECT_EQ(SymbolCode(*w, r.symbol), r.code) << "symbol " << r.symbol;
        EXPECT_EQ(DecodeFromRoot(*w, r.code), static_cast<int>(r.symbol));
    }
    for (unsigned s = 0; s < SymbolCount; ++s) EXPECT_EQ(SymbolDepth(*w, s), s < 116 ? 9u : 8u) << "symbol " << s;
    EXPECT_EQ(CheckTree(*w), "");
}

TEST(Model, FirstUpdatesOfSymbolZero) {
    const auto w = NewModel();
    Update(*w, 0);
    // The partner is the last node of the run of weight 1.
    EXPECT_EQ(w->parent[NodeCount + 0], 313);
    EXPECT_EQ(w->parent[NodeCount + 313], 0);
    EXPECT_EQ(SymbolCode(*w, 0), "11000101");
    EXPECT_EQ(SymbolCode(*w, 313), "110001100");
    EXPECT_EQ(w->weight[RootNode], 315);
    EXPECT_EQ(CheckTree(*w), "");

    Update(*w, 0);
    EXPECT_EQ(SymbolCode(*w, 0), "1100001");
    EXPECT_EQ(DecodeFromRoot(*w, "1100001"), 0);
    EXPECT_EQ(w->weight[RootNode], 316);
    EXPECT_EQ(CheckTree(*w), "");
}

// Symbol 312's leaf (node 312) reaches weight 2, equal to node 313 above it
// (symbol 0 after one update): an equal neighbour does not move it.
TEST(Model, EqualNeighbourDoesNotMoveTheNode) {
    const auto w = NewModel();
    Update(*w, 0);
    ASSERT_EQ(w->weight[313], 2);
    Update(*w, 312);
    EXPECT_EQ(w->parent[NodeCount + 312], 312);
    EXPECT_EQ(w->weight[312], 2);
    EXPECT_EQ(CheckTree(*w), "");
}

// 314 + 32,454 = 0x8000: those updates raise the root one by one with no
// rebuild; the 32,455th finds the limit and rebuilds before it counts.
TEST(Model, RebuildComesAtThe32455thUpdate) {
    const auto w = NewModel();
    Lcg r(21);
    for (unsigned i = 1; i <= 32454; ++i) {
        Update(*w, r.Below(7) == 0 ? r.Below(SymbolCount) : r.Below(20));
        ASSERT_EQ(w->weight[RootNode], 314 + i) << "update " << i;
    }
    ASSERT_EQ(w->weight[RootNode], RebuildLimit);
    ASSERT_EQ(CheckTree(*w), "");

    uint32_t halvedTotal = 0;
    for (unsigned s = 0; s < SymbolCount; ++s) halvedTotal += (LeafWeight(*w, s) + 1) / 2;
    const unsigned s = 5;
    const unsigned before = LeafWeight(*w, s);
    Update(*w, s);
    EXPECT_EQ(w->weight[RootNode], halvedTotal + 1);
    EXPECT_EQ(LeafWeight(*w, s), (before + 1) / 2 + 1);
    EXPECT_EQ(CheckTree(*w), "");
}

TEST(Model, HalvingRoundsUp) {
    const auto w = NewModel();
    // Symbols 10, 11, 12, 13 at weights 1, 2, 3, 1000.
    Update(*w, 11);
    for (int i = 0; i < 2; ++i) Update(*w, 12);
    for (int i = 0; i < 999; ++i) Update(*w, 13);
    ASSERT_EQ(LeafWeight(*w, 10), 1u);
    ASSERT_EQ(LeafWeight(*w, 13), 1000u);
    RebuildModel(*w);
    EXPECT_EQ(LeafWeight(*w, 10), 1u);
    EXPECT_EQ(LeafWeight(*w, 11), 1u);
    EXPECT_EQ(LeafWeight(*w, 12), 2u);
    EXPECT_EQ(LeafWeight(*w, 13), 500u);
    EXPECT_EQ(w->weight[RootNode], 310u + 1 + 1 + 2 + 500);  // the 310 other leaves stay at 1
    EXPECT_EQ(CheckTree(*w), "");
}

// The rebuild as its rule reads: the halved leaves gathered at the bottom,
// each new node inserted after every node of equal weight, the parents
// recomputed.
void RebuildByInsertion(WorkArea& w) {
    unsigned j = 0;
    for (unsigned i = 0; i < NodeCount; ++i) {
        if (w.child[i] >= NodeCount) {
            w.weight[j] = static_cast<uint16_t>((w.weight[i] + 1u) / 2u);
            w.child[j] = w.child[i];
            ++j;
        }
    }
    unsigned i = 0;
    for (j = SymbolCount; j < NodeCount; ++j, i += 2) {
        const unsigned f = w.weight[i] + w.weight[i + 1];
        unsigned k = j;
        while (f < w.weight[k - 1]) --k;
        for (unsigned x = j; x > k; --x) {
            w.weight[x] = w.weight[x - 1];
            w.child[x] = w.child[x - 1];
        }
        w.weight[k] = static_cast<uint16_t>(f);
        w.child[k] = static_cast<uint16_t>(i);
    }
    for (unsigned n = 0; n < NodeCount; ++n) {
        const unsigned a = w.child[n];
        w.parent[a] = static_cast<uint16_t>(n);
        if (a < NodeCount) w.parent[a + 1] = static_cast<uint16_t>(n);
    }
}

TEST(Model, RebuildPlacesEachNewNodeAsAnInsertionWould) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        const auto w = NewModel();
        Lcg r(seed);
        // Few symbols or many, so that leaves and new nodes tie often or
        // seldom.
        const unsigned spread = seed % 2 ? SymbolCount : 3 + seed;
        for (unsigned i = 0; i < 4000 * seed; ++i) Update(*w, r.Below(spread));
        const auto expected = std::make_unique<WorkArea>(*w);
        RebuildByInsertion(*expected);
        RebuildModel(*w);
        ASSERT_TRUE(std::equal(w->weight, w->weight + NodeCount + 1, expected->weight)) << seed;
        ASSERT_TRUE(std::equal(w->child, w->child + NodeCount, expected->child)) << seed;
        ASSERT_TRUE(std::equal(w->parent, w->parent + NodeCount + SymbolCount, expected->parent)) << seed;
    }
}

// Long histories of several shapes, with many rebuilds: the tree stays a
// well-formed ordered tree after every update, the root never passes
// 0x8000, and every code read off the tree leads back to its symbol, so
// encoder and decoder agree.
TEST(Model, InvariantsHoldOverLongHistories) {
    struct Shape {
        const char* name;
        unsigned (*next)(Lcg&);
    } const shapes[] = {
        {"uniform", [](Lcg& r) { return r.Below(SymbolCount); }},
        {"skewed", [](Lcg& r) { return r.Below(3) == 0 ? r.Below(SymbolCount) : r.Below(4); }},
        {"geometric", [](Lcg& r) {
             unsigned s = 0;
             while (s < SymbolCount - 1 && r.Below(2) == 0) ++s;
             return s;
         }},
        {"one symbol", [](Lcg&) { return 313u; }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const auto w = NewModel();
        Lcg r(99);
        unsigned rebuilds = 0;
        for (unsigned i = 0; i < 120000; ++i) {
            const unsigned rootBefore = w->weight[RootNode];
            Update(*w, shape.next(r));
            if (w->weight[RootNode] != rootBefore + 1) ++rebuilds;
            if (i % 61 == 0 || w->weight[RootNode] < rootBefore) {
                ASSERT_EQ(CheckTree(*w), "") << "update " << i;
            }
        }
        EXPECT_GE(rebuilds, 5u);
        for (unsigned s = 0; s < SymbolCount; ++s)
            ASSERT_EQ(DecodeFromRoot(*w, SymbolCode(*w, s)), static_cast<int>(s)) << "symbol " << s;
    }
}

// Checks the decoder's view of the tree's top levels against a walk from
// the root: the node at every place, the place of every node, and what each
// start of a code leads to.
std::string TopLevelsProblem(const WorkArea& w, const DecodeCache& cache) {
    std::vector<unsigned> place(NodeCount, 0);
    for (unsigned v = 0; v < (1u << TopLevels); ++v) {
        unsigned x = RootNode, h = 1, level = 0;
        while (level < TopLevels && w.child[x] < NodeCount) {
            const unsigned bit = (v >> (TopLevels - 1 - level)) & 1;
            x = w.child[x] + bit;
            h = 2 * h + bit;
            ++level;
            if (cache.heapNode[h] != x) return "node at heap index " + std::to_string(h);
            place[x] = h;
        }
        const uint32_t expected = w.child[x] >= NodeCount ? (level << 16 | (w.child[x] - NodeCount)) : x;
        if (cache.top[v] != expected) return "entry for code start " + std::to_string(v);
    }
    for (unsigned x = 0; x < RootNode; ++x)
        if (cache.heapIndex[x] != place[x]) return "heap index of node " + std::to_string(x);
    return "";
}

// Checks the decoder's cache of grandchildren, where the build keeps one
// (not on a small target).
std::string GrandchildProblem(const WorkArea& w, const DecodeCache& cache) {
    const auto check = [&](const auto& c) -> std::string {
        if constexpr (requires { c.grand; }) {
            for (unsigned x = 0; x < NodeCount; ++x) {
                const unsigned below = w.child[x];
                if (below >= NodeCount) continue;
                if (c.grand[x][0] != w.child[below] || c.grand[x][1] != w.child[below + 1])
                    return "grandchildren of node " + std::to_string(x);
            }
        }
        return "";
    };
    return check(cache);
}

// The coders raise a symbol's path from the nodes they have just walked
// instead of following parent links; that must leave exactly the tree that
// UpdateModel leaves, deep paths and rebuilds included, and keep the
// decoder's cache of grandchildren exact.
TEST(Model, PathUpdateLeavesTheSameTree) {
    std::vector<unsigned> geometric, uniform, chain;
    Lcg r(7);
    for (unsigned i = 0; i < 60000; ++i) {
        unsigned s = 0;
        while (s < SymbolCount - 1 && r.Below(2) == 0) ++s;
        geometric.push_back(s);
        uniform.push_back(r.Below(SymbolCount));
    }
    // Nine heavy symbols whose counts grow like Fibonacci numbers over a
    // base of never-used leaves, then those light leaves one after another
    // (paths of 17 and 18 nodes), then enough updates for rebuilds.
    const unsigned counts[] = {201, 306, 507, 813, 1320, 2133, 3453, 5586, 9039};
    for (unsigned i = 0; i < 9; ++i) chain.insert(chain.end(), counts[i] - 1, 256 + i);
    for (size_t i = chain.size(); i > 1; --i) std::swap(chain[i - 1], chain[r.Below(static_cast<uint32_t>(i))]);
    for (unsigned s = 0; s < 120; ++s) chain.push_back(s);
    chain.insert(chain.end(), geometric.begin(), geometric.begin() + 30000);

    struct Shape {
        const char* name;
        const std::vector<unsigned>& history;
        unsigned minDeepest;
    } const shapes[] = {{"uniform", uniform, 9}, {"geometric", geometric, 12}, {"chain", chain, 17}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const auto byParents = NewModel();
        const auto byPath = NewModel();
        // The climb by the parent links with the decoder's cache (a small
        // target's decoder takes it around a rebuild): the same tree again.
        const auto cachedByParents = NewModel();
        // And its model runs by gaps, written back to weights for a look.
        const auto byGaps = NewModel();
        // The decoders' caches ride along and must stay exact.
        DecodeCache cache, parentsCache, gapsCache;
        RefreshDecodeCache(*byPath, cache);
        RefreshDecodeCache(*cachedByParents, parentsCache);
        RefreshDecodeCache(*byGaps, gapsCache);
        WeightsToGaps(*byGaps);
        unsigned deepest = 0, rebuilds = 0;
        for (size_t i = 0; i < shape.history.size(); ++i) {
            const unsigned s = shape.history[i];
            uint16_t path[64];
            unsigned depth = 0;
            for (unsigned k = byPath->parent[NodeCount + s]; k != RootNode; k = byPath->parent[k])
                path[depth++] = static_cast<uint16_t>(k);
            std::reverse(path, path + depth);  // root's child first, leaf last
            deepest = std::max(deepest, depth);
            rebuilds += byPath->weight[RootNode] >= RebuildLimit;
            Update(*byParents, s);
            byPath->currentSymbol = static_cast<uint16_t>(s);
            if (depth <= MaxPathDepth) {
                UpdateModelOnPath(*byPath, path, depth, &cache);
            } else {
                UpdateModel(*byPath);
                RefreshDecodeCache(*byPath, cache);
            }
            UpdateModelCached(*cachedByParents, parentsCache, s);
            UpdateModelCachedByGaps(*byGaps, gapsCache, s);
            GapsToWeights(*byGaps);
            ASSERT_EQ(TopLevelsProblem(*byGaps, gapsCache), "") << "by gaps, after update " << i;
            ASSERT_TRUE(std::equal(byParents->child, byParents->child + NodeCount, byGaps->child) &&
                        std::equal(byParents->weight, byParents->weight + NodeCount + 1, byGaps->weight) &&
                        std::equal(byParents->parent, byParents->parent + NodeCount + SymbolCount, byGaps->parent))
                << "update by gaps differs after update " << i;
            WeightsToGaps(*byGaps);
            ASSERT_EQ(GrandchildProblem(*byPath, cache), "") << "after update " << i;
            ASSERT_EQ(TopLevelsProblem(*byPath, cache), "") << "after update " << i;
            ASSERT_EQ(TopLevelsProblem(*cachedByParents, parentsCache), "") << "by parents, after update " << i;
            ASSERT_TRUE(std::equal(byParents->child, byParents->child + NodeCount, cachedByParents->child) &&
                        std::equal(byParents->weight, byParents->weight + NodeCount + 1, cachedByParents->weight))
                << "cached update by parents differs after update " << i;
            ASSERT_TRUE(std::equal(byParents->weight, byParents->weight + NodeCount + 1, byPath->weight) &&
                        std::equal(byParents->child, byParents->child + NodeCount, byPath->child) &&
                        std::equal(byParents->parent, byParents->parent + NodeCount + SymbolCount, byPath->parent))
                << "trees differ after update " << i << " of symbol " << s << " at depth " << depth;
        }
        EXPECT_EQ(CheckTree(*byPath), "");
        EXPECT_GE(deepest, shape.minDeepest);
        EXPECT_GE(rebuilds, 1u);
    }
}

}  // namespace
