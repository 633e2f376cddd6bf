// Match finder over the encoder's window. Strings are read straight from
// window[p .. p + 59]; the 60-byte tail mirrors positions 0..58 so a string
// near the ring's end needs no wrap test. The trees are plain unbalanced
// binary search trees; a 60-byte agreement lets the newer position take the
// older one's place, so no tree holds one string twice.
#include "engine/match_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

void ResetTrees(WorkArea& w) {
    for (unsigned i = WindowSize + 1; i <= WindowSize + 256; ++i) w.treeRight[i] = Nil;
    for (unsigned i = 0; i < WindowSize; ++i) w.treeParent[i] = Nil;
    // The walk in InsertString reads the links of Nil ahead of time and then
    // discards them; giving them a defined value keeps that read clean.
    w.treeLeft[Nil] = w.treeRight[Nil] = Nil;
}

namespace {

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Agreement of two strings whose offsets 1..8 are known to agree: the first
// differing offset in 9..59, or 60. The last word reads up to offset 64,
// still inside the work area; a difference past offset 59 counts as full
// agreement.
[[gnu::noinline]] unsigned LongAgreement(const uint8_t* a, const uint8_t* b) {
    for (unsigned k = 9; k < LookaheadSize; k += 8) {
        const uint64_t diff = Load64(a + k) ^ Load64(b + k);
        if (diff != 0) {
            const unsigned at = k + static_cast<unsigned>(std::countr_zero(diff)) / 8;
            return at < LookaheadSize ? at : LookaheadSize;
        }
    }
    return LookaheadSize;
}

// Whether the strings at a and b agree in all 60 bytes, offset 0 included.
inline bool SameString(const uint8_t* a, const uint8_t* b) {
    uint64_t diff = Load64(a + LookaheadSize - 8) ^ Load64(b + LookaheadSize - 8);
    for (unsigned k = 0; k < LookaheadSize - 8; k += 8) diff |= Load64(a + k) ^ Load64(b + k);
    return diff == 0;
}

// What the walk needs of the child it descends to: the child, its string's
// offsets 1..8 and its own two children.
struct Step {
    unsigned node;
    uint64_t word;
    unsigned smaller;
    unsigned larger;
};

// step = ifAbove when a > b, without a branch. Which side the walk takes is a
// coin toss, so a branch would be mispredicted half the time; and the choice
// sits on the walk's critical path, where conditional moves straight off the
// compare's flags are the shortest way.
inline void ChooseIfAbove(uint64_t a, uint64_t b, Step& step, const Step& ifAbove) {
#if defined(__x86_64__) && defined(__GNUC__)
    asm("cmp %[b], %[a]\n\t"
        "cmova %[n1], %[n0]\n\t"
        "cmova %[w1], %[w0]\n\t"
        "cmova %[s1], %[s0]\n\t"
        "cmova %[l1], %[l0]"
        : [n0] "+r"(step.node), [w0] "+r"(step.word), [s0] "+r"(step.smaller), [l0] "+r"(step.larger)
        : [a] "r"(a), [b] "r"(b), [n1] "r"(ifAbove.node), [w1] "r"(ifAbove.word), [s1] "r"(ifAbove.smaller),
          [l1] "r"(ifAbove.larger)
        : "cc");
#else
    const uint64_t wide = 0 - static_cast<uint64_t>(a > b);
    const unsigned narrow = static_cast<unsigned>(wide);
    step.node ^= (step.node ^ ifAbove.node) & narrow;
    step.word ^= (step.word ^ ifAbove.word) & wide;
    step.smaller ^= (step.smaller ^ ifAbove.smaller) & narrow;
    step.larger ^= (step.larger ^ ifAbove.larger) & narrow;
#endif
}

// r takes p's place in its tree, and p leaves it: the end of an insertion
// whose string agrees with p's in all 60 bytes.
void Displace(WorkArea& w, unsigned p, unsigned r) {
    uint16_t* const left = w.treeLeft;
    uint16_t* const right = w.treeRight;
    uint16_t* const up = w.treeParent;
    up[r] = up[p];
    left[r] = left[p];
    right[r] = right[p];
    up[left[p]] = static_cast<uint16_t>(r);
    up[right[p]] = static_cast<uint16_t>(r);
    const unsigned y = up[p];
    if (right[y] == p) right[y] = static_cast<uint16_t>(r);
    else left[y] = static_cast<uint16_t>(r);
    up[p] = Nil;
    w.matchLength = LookaheadSize;
    w.matchDistance = static_cast<uint16_t>(((r - p) & WindowMask) - 1);
}

}  // namespace

// The word compares read up to 64 bytes past a position below 4096; the
// fields behind the window make that memory part of the same record. The
// walk also reads ahead at Nil (4096): window[4097..], treeLeft[4096] and
// treeRight[4096] all lie inside their arrays.
static_assert(offsetof(WorkArea, window) + WindowSize - 1 + 64 < sizeof(WorkArea));
static_assert(std::endian::native == std::endian::little, "byte order of the word compares");

// Why the walk is quick. A visit's cost is the latency of the loads that
// lead to the next node, so the walk loads one level ahead: while it compares
// at node p it already fetches the string words and the child links of both
// of p's children, and the compare's outcome only selects among values that
// are on their way, by conditional moves straight off the compare's flags.
// The side is decided by comparing the strings' offsets 1..8 as big-endian
// words (the first differing byte decides, exactly as a byte-wise compare
// would); the match length, which the descent does not wait for, comes from
// the XOR's trailing zeros. The best match so far is the maximum of
// (length - 1) * 4096 + (4095 - d), which orders by length first and then by
// the smaller distance, so it needs no branch either; a maximum below
// NoMatch has a length under 3. Every value the loop carries fits in a
// register, and the arrays are all reached from the one work area, so the
// loop neither spills nor reloads.
unsigned InsertString(WorkArea& w, unsigned r) {
    const uint8_t* const key = w.window + r;
    const uint64_t keyWord = Load64(key + 1);
    const uint64_t keyOrder = __builtin_bswap64(keyWord);
    w.treeLeft[r] = w.treeRight[r] = Nil;

    const unsigned root = WindowSize + 1 + key[0];
    unsigned p = w.treeRight[root];
    if (p == Nil) {
        w.treeRight[root] = static_cast<uint16_t>(r);
        w.treeParent[r] = static_cast<uint16_t>(root);
        w.matchLength = 0;
        return 0;
    }
    constexpr unsigned NoMatch = ((MinMatchLength - 1) << 12) - 1;
    // (p + toDistance) mod 4096 = (p - r) mod 4096 = 4095 - d, with
    // d = ((r - p) mod 4096) - 1.
    const unsigned toDistance = WindowSize - r;
    uint64_t word = Load64(w.window + p + 1);
    unsigned smaller = w.treeLeft[p], larger = w.treeRight[p];
    unsigned bestScore = NoMatch;
    unsigned visits = 0;  // free: the loop waits on its loads, not on its adds
    for (;;) {
        ++visits;
        const uint64_t smallerWord = Load64(w.window + smaller + 1);
        const uint64_t largerWord = Load64(w.window + larger + 1);
        const unsigned smallerLeft = w.treeLeft[smaller], smallerRight = w.treeRight[smaller];
        const unsigned largerLeft = w.treeLeft[larger], largerRight = w.treeRight[larger];
        const uint64_t diff = keyWord ^ word;
        if (diff != 0) [[likely]] {
            // (length - 1) * 4096, length = 1 + the first differing byte.
            const unsigned lengthPart = (static_cast<unsigned>(std::countr_zero(diff)) & 56) << 9;
            bestScore = std::max(bestScore, lengthPart | ((p + toDistance) & WindowMask));
            // The side: offsets 1..8 as big-endian numbers.
            const uint64_t order = __builtin_bswap64(word);
            Step step{smaller, smallerWord, smallerLeft, smallerRight};
            ChooseIfAbove(keyOrder, order, step, Step{larger, largerWord, largerLeft, largerRight});
            if (step.node == Nil) [[unlikely]] {
                (keyOrder > order ? w.treeRight : w.treeLeft)[p] = static_cast<uint16_t>(r);
                w.treeParent[r] = static_cast<uint16_t>(p);
                break;
            }
            p = step.node;
            word = step.word;
            smaller = step.smaller;
            larger = step.larger;
            continue;
        }

        // Offsets 1..8 agree: the rest decides.
        const uint8_t* const other = w.window + p;
        const unsigned length = LongAgreement(key, other);
        if (length == LookaheadSize) {
            Displace(w, p, r);
            return visits;
        }
        bestScore = std::max(bestScore, ((length - 1) << 12) | ((p + toDistance) & WindowMask));
        const bool greater = key[length] > other[length];
        const unsigned next = greater ? larger : smaller;
        if (next == Nil) {
            (greater ? w.treeRight : w.treeLeft)[p] = static_cast<uint16_t>(r);
            w.treeParent[r] = static_cast<uint16_t>(p);
            break;
        }
        p = next;
        word = greater ? largerWord : smallerWord;
        smaller = greater ? largerLeft : smallerLeft;
        larger = greater ? largerRight : smallerRight;
    }
    if (bestScore != NoMatch) {
        w.matchLength = static_cast<uint16_t>((bestScore >> 12) + 1);
        w.matchDistance = static_cast<uint16_t>(WindowMask - (bestScore & WindowMask));
    } else {
        w.matchLength = 0;
    }
    return visits;
}

// A tree never holds two positions with the same string, and the walk for a
// string that one of them holds follows that string's own search path, so it
// ends there, with a full agreement, whatever else it passes. Finding that
// position first therefore gives exactly the walk's result and its change to
// the tree; the string at the previous repeat's distance is the one to try.
unsigned InsertString(WorkArea& w, unsigned r, RepeatHint& hint) {
    if (hint.distancePlusOne != 0) {
        const unsigned p = (r - hint.distancePlusOne) & WindowMask;
        if (w.treeParent[p] != Nil && SameString(w.window + r, w.window + p)) {
            Displace(w, p, r);
            return 1;
        }
    }
    const unsigned visits = InsertString(w, r);
    hint.distancePlusOne = w.matchLength == LookaheadSize ? w.matchDistance + 1u : 0u;
    return visits;
}

void RemoveString(WorkArea& w, unsigned p) {
    uint16_t* const left = w.treeLeft;
    uint16_t* const right = w.treeRight;
    uint16_t* const up = w.treeParent;
    if (up[p] == Nil) return;
    const unsigned below = left[p], above = right[p];
    unsigned q;
    // Nil is the one link with bit 12 set, so one test tells whether p has
    // two children.
    static_assert(Nil == WindowSize && (WindowSize & WindowMask) == 0);
    if (((below | above) & Nil) == 0) {
        q = below;
        if (right[q] != Nil) {
            while (right[q] != Nil) q = right[q];
            up[left[q]] = up[q];
            right[up[q]] = left[q];
            left[q] = static_cast<uint16_t>(below);
            up[below] = static_cast<uint16_t>(q);
        }
        right[q] = static_cast<uint16_t>(above);
        up[above] = static_cast<uint16_t>(q);
    } else {
        // One side is empty: the other takes p's place.
        q = above == Nil ? below : above;
    }
    const unsigned y = up[p];
    up[q] = static_cast<uint16_t>(y);
    // Whether p hangs on its parent's right is a coin toss; pick the slot
    // without a branch.
    uint16_t* const slot = right[y] == p ? &right[y] : &left[y];
    *slot = static_cast<uint16_t>(q);
    up[p] = Nil;
}
