// The encoder's match finder spread over several replicas, each searching a
// share of the 256 trees, so that threads can run them side by side.
//
// Why it splits. Every step of the encoder drops its oldest position and
// adds its newest one, in the same order whatever items are coded: the
// parse only decides which results it uses. A position lives in the tree
// of its first byte, and the trees share nothing but the window's bytes,
// which follow from the input alone. So a replica that keeps its own window
// and link arrays, stores every byte at every step as the encoder does, and
// calls InsertString and RemoveString only for the positions of its own
// trees, holds exactly the serial engine's trees for those first bytes and
// finds exactly its matchLength and matchDistance for their positions.
//
// The input goes through in blocks. A replica searches the steps that store
// the block's bytes: for the block that starts at input index s, steps
// s - 59 up to the block's end - 60 (from the set-up on, for the first
// block; through the drain phase, for the last). The result for input
// position i therefore lands in the block that holds byte i + 59.
//
// Which replica keeps which tree (the deal) may change between two blocks, as
// the input changes character: a replica then takes over the link entries of
// the positions in its new trees from their previous keepers. Replicas whose
// trees stay the same take no part and need not be at that block yet.
#pragma once

#include "engine/internal_header.h"

#include "engine/engine.h"
#include "engine/match_finder.h"

#include <array>
#include <cstdint>
#include <span>

// Input bytes per block and the most replicas that search side by side.
inline constexpr unsigned MatchBlockSize = 16384;
inline constexpr unsigned MaxFinderReplicas = 15;
static_assert(MatchBlockSize >= LookaheadSize, "a block holds at least one look-ahead");

// deal[b]: the replica that keeps tree b.
using TreeDeal = std::array<uint8_t, 256>;
// A set of replicas, replica c as bit c.
using ReplicaSet = uint16_t;
static_assert(MaxFinderReplicas <= 16, "a replica set holds every replica");

// One block of input and its results, shared by the threads of the
// parallel entry. Who writes and reads each field is noted beside it; the
// hand-overs between them are the pipeline's, under its lock
// (parallel_compress.cpp): a block is published once read, searched by
// every replica, and its slot is read anew only once the coder has passed
// its last byte. No field is written by two threads, nor written while
// another thread may read it.
struct MatchBlock {
    // Written by the reader (the caller's thread) before the block is
    // published; from then on only read: by every replica's thread as it
    // searches, and by the coder (the caller's thread), which takes its
    // literals from input.
    uint64_t start;  // input index of input[0]
    uint32_t size;   // bytes in input, 1..MatchBlockSize
    bool last;       // the input ends with this block
    TreeDeal deal;   // in force for this block
    ReplicaSet moving;  // replicas that gain or lose trees at this block
    uint8_t input[MatchBlockSize];
    // The result of input position i at index i + 59 - start: matchLength,
    // 0 when no earlier string agrees in 3 bytes or more, and then
    // matchDistance. The last block also holds the results of the drain
    // phase, up to 59 beyond its size.
    // Written while the block is searched, each entry by the one replica
    // that keeps the tree of its position's first byte under `deal`; read
    // by the coder only once every replica has searched the block.
    uint8_t length[MatchBlockSize + LookaheadSize - 1];
    uint16_t distance[MatchBlockSize + LookaheadSize - 1];
};

// One searching replica of the match finder's state (its window and tree
// links, not a copy item of the format): a work area of its own, of which
// it uses the window and the three link arrays, and the deal it searches
// by. Replicas start on their own cache lines, so one's stores never evict
// another's tables.
// Every field is written only by the thread that searches this replica (a
// helper thread of its own, or the caller's thread for a replica without
// one). Other threads read `area` only while replicas take trees over,
// when a gainer copies the link entries of the trees it gains from their
// keeper; the keeper then waits until every one of them has (TakeOverTrees).
// The reader reads the cost counts whenever it deals, as atomics (TreeCosts).
struct alignas(64) FinderReplica {
    WorkArea area;
    unsigned index;  // its number in the deal
    TreeDeal deal;
    bool owns[256];  // deal[b] == index
    // How many trees it keeps, and which when they are at most FewTrees.
    unsigned treeCount;
    uint8_t trees[4];
    RepeatHint hint;  // of its own insertions, in their order
    // Since its first block: per tree, the positions its walks visited and
    // the insertions it made, which is what the tree costs to search.
    uint64_t visits[256];
    uint64_t insertions[256];
};

// What a tree has cost per insertion so far, by every replica's counts, in
// sixteenths of a visited position, with what an insertion and its removal
// cost besides; a tree not yet searched gets the mean of the others. Trees
// that have grown into long chains (sorted input) are all held at
// MaxTreeCost, which is as costly as any deal needs to know.
inline constexpr uint32_t MaxTreeCost = (1u << 13) - 1;
void TreeCosts(std::span<const FinderReplica> replicas, std::span<uint32_t, 256> costs);

// Deals the trees that the replicas in `dealing` keep under `current` out
// among those replicas by weight: heaviest first, each to the replica that has
// the least weight so far, trees of no weight among them in turn. Trees of
// other replicas stay where they are.
// weights[b] is what tree b is expected to cost, such as the number of
// positions with first byte b.
TreeDeal DealTrees(std::span<const uint32_t, 256> weights, const TreeDeal& current, ReplicaSet dealing);
// Moves trees, one at a time and at most `moves` of them, from the replica
// in `givers` that carries the most to the one in `takers` that carries the
// least, each time the tree that evens the two out best, while a move makes
// the heavier of them lighter. The other trees stay where they are: only
// the replicas that give or take trees take part in the change.
TreeDeal RebalanceTrees(std::span<const uint32_t, 256> weights, const TreeDeal& current, ReplicaSet givers,
                        ReplicaSet takers, unsigned moves);
// The weight of the replica in `among` that carries the most under `deal`.
uint64_t HeaviestLoad(std::span<const uint32_t, 256> weights, const TreeDeal& deal, ReplicaSet among);
// The replicas whose trees differ between two deals.
ReplicaSet MovingReplicas(const TreeDeal& from, const TreeDeal& to);

// Sets the deal of a replica before its first block, and clears its counts.
void StartDeal(FinderReplica& replica, unsigned index, const TreeDeal& deal);
// Moves `replica` to the deal of the next block, taking over the trees it
// gains from the replicas that kept them. The replicas that gain or lose trees
// must all have searched the same blocks, and none of them may search on
// until all have taken theirs over; the others take no part.
void TakeOverTrees(FinderReplica& replica, std::span<const FinderReplica> replicas, const TreeDeal& deal);

// Runs the encoder's match-finder steps of `block` on `replica`, for its own
// trees only, and writes the results of the positions in them. A replica
// goes through the blocks in order, from the one that starts at 0.
void FindBlockMatches(FinderReplica& replica, MatchBlock& block);

inline unsigned ResultIndex(const MatchBlock& block, uint64_t position) {
    return static_cast<unsigned>(position + (LookaheadSize - 1) - block.start);
}
