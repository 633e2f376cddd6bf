// The encoder's match finder spread over several copies, each searching a
// share of the 256 trees, so that threads can run them side by side.
//
// Why it splits. Every step of the encoder drops its oldest position and
// adds its newest one, in the same order whatever items are coded: the
// parse only decides which results it uses. A position lives in the tree
// of its first byte, and the trees share nothing but the window's bytes,
// which follow from the input alone. So a copy that keeps its own window
// and link arrays, stores every byte at every step as the encoder does, and
// calls InsertString and RemoveString only for the positions of its own
// trees, holds exactly the serial engine's trees for those first bytes and
// finds exactly its matchLength and matchDistance for their positions.
//
// The input goes through in blocks. A copy searches the steps that store
// the block's bytes: for the block that starts at input index s, steps
// s - 59 up to the block's end - 60 (from the set-up on, for the first
// block; through the drain phase, for the last). The result for input
// position i therefore lands in the block that holds byte i + 59.
//
// Which copy keeps which tree (the deal) may change between two blocks, as
// the input changes character: a copy then takes over the link entries of
// the positions in its new trees from their previous keepers. Copies whose
// trees stay the same take no part and need not be at that block yet.
#pragma once

#include "engine/internal_header.h"

#include "engine/engine.h"

#include <array>
#include <cstdint>
#include <span>

// Input bytes per block and the most copies that search side by side.
inline constexpr unsigned MatchBlockSize = 16384;
inline constexpr unsigned MaxMatchCopies = 15;
static_assert(MatchBlockSize >= LookaheadSize, "a block holds at least one look-ahead");

// deal[b]: the copy that keeps tree b.
using TreeDeal = std::array<uint8_t, 256>;
// A set of copies, copy c as bit c.
using CopySet = uint16_t;
static_assert(MaxMatchCopies <= 16, "a copy set holds every copy");

struct MatchBlock {
    uint64_t start;  // input index of input[0]
    uint32_t size;   // bytes in input, 1..MatchBlockSize
    bool last;       // the input ends with this block
    TreeDeal deal;   // in force for this block
    CopySet moving;  // copies that gain or lose trees at this block
    uint8_t input[MatchBlockSize];
    // The result of input position i at index i + 59 - start: matchLength,
    // 0 when no earlier string agrees in 3 bytes or more, and then
    // matchDistance. The last block also holds the results of the drain
    // phase, up to 59 beyond its size.
    uint8_t length[MatchBlockSize + LookaheadSize - 1];
    uint16_t distance[MatchBlockSize + LookaheadSize - 1];
};

// One searching copy: a work area of its own, of which it uses the window
// and the three link arrays, and the deal it searches by. Copies start on
// their own cache lines, so one's stores never evict another's tables.
struct alignas(64) MatchCopy {
    WorkArea area;
    unsigned index;  // its number in the deal
    TreeDeal deal;
    bool owns[256];  // deal[b] == index
};

// Deals the trees that the copies in `dealing` keep under `current` out
// among those copies by weight: heaviest first, each to the copy that has
// the least weight so far, trees of no weight among them in turn. Trees of
// other copies stay where they are.
// weights[b] is what tree b is expected to cost, such as the number of
// positions with first byte b.
TreeDeal DealTrees(std::span<const uint32_t, 256> weights, const TreeDeal& current, CopySet dealing);
// The weight of the copy in `among` that carries the most under `deal`.
uint64_t HeaviestLoad(std::span<const uint32_t, 256> weights, const TreeDeal& deal, CopySet among);
// The copies whose trees differ between two deals.
CopySet MovingCopies(const TreeDeal& from, const TreeDeal& to);

// Sets the deal of a copy before its first block.
void StartDeal(MatchCopy& copy, unsigned index, const TreeDeal& deal);
// Moves `copy` to the deal of the next block, taking over the trees it
// gains from the copies that kept them. The copies that gain or lose trees
// must all have searched the same blocks, and none of them may search on
// until all have taken theirs over; the others take no part.
void TakeOverTrees(MatchCopy& copy, std::span<const MatchCopy> copies, const TreeDeal& deal);

// Runs the encoder's match-finder steps of `block` on `copy`, for its own
// trees only, and writes the results of the positions in them. A copy
// goes through the blocks in order, from the one that starts at 0.
void FindBlockMatches(MatchCopy& copy, MatchBlock& block);

inline unsigned ResultIndex(const MatchBlock& block, uint64_t position) {
    return static_cast<unsigned>(position + (LookaheadSize - 1) - block.start);
}
