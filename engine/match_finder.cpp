// Match finder over the encoder's window. Strings are read straight from
// window[p .. p + 59]; the 60-byte tail mirrors positions 0..58 so a string
// near the ring's end needs no wrap test. The trees are plain unbalanced
// binary search trees; a 60-byte agreement lets the newer position take the
// older one's place, so no tree holds one string twice.
#include "engine/match_finder.h"

#include <bit>
#include <cstring>

void ResetTrees(WorkArea& w) {
    for (unsigned i = WindowSize + 1; i <= WindowSize + 256; ++i) w.treeRight[i] = Nil;
    for (unsigned i = 0; i < WindowSize; ++i) w.treeParent[i] = Nil;
}

namespace {

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// First offset in 1..59 at which the strings at a and b differ, or 60 when
// they agree in all of them. Compares eight bytes at a time; the last word
// reads up to offset 64, still inside the work area, and a difference found
// past offset 59 counts as full agreement.
inline unsigned AgreementLength(const uint8_t* a, const uint8_t* b) {
    static_assert(std::endian::native == std::endian::little, "byte order of the word compare");
    for (unsigned k = 1; k < LookaheadSize; k += 8) {
        const uint64_t diff = Load64(a + k) ^ Load64(b + k);
        if (diff != 0) {
            const unsigned at = k + static_cast<unsigned>(std::countr_zero(diff)) / 8;
            return at < LookaheadSize ? at : LookaheadSize;
        }
    }
    return LookaheadSize;
}

}  // namespace

// The word compare may read up to 64 bytes past a position below 4096; the
// fields behind the window make that memory part of the same record.
static_assert(offsetof(WorkArea, window) + WindowSize - 1 + 64 < sizeof(WorkArea));

void InsertString(WorkArea& w, unsigned r) {
    uint16_t* const left = w.treeLeft;
    uint16_t* const right = w.treeRight;
    uint16_t* const up = w.treeParent;
    const uint8_t* const key = &w.window[r];
    unsigned best = 0;
    unsigned bestDistance = w.matchDistance;
    w.matchLength = 0;
    left[r] = right[r] = Nil;

    unsigned x = WindowSize + 1 + key[0];
    bool greater = true;
    for (;;) {
        uint16_t* const link = greater ? &right[x] : &left[x];
        const unsigned p = *link;
        if (p == Nil) {
            *link = static_cast<uint16_t>(r);
            up[r] = static_cast<uint16_t>(x);
            w.matchLength = static_cast<uint16_t>(best);
            w.matchDistance = static_cast<uint16_t>(bestDistance);
            return;
        }
        x = p;
        const uint8_t* const other = &w.window[p];
        const unsigned length = AgreementLength(key, other);
        if (length < LookaheadSize) greater = key[length] > other[length];
        if (length >= MinMatchLength) {
            const unsigned d = ((r - p) & WindowMask) - 1;
            if (length > best) {
                best = length;
                bestDistance = d;
                if (length == LookaheadSize) break;
            } else if (length == best && d < bestDistance) {
                bestDistance = d;
            }
        }
    }

    // A full agreement: r takes p's place and p leaves its tree.
    const unsigned p = x;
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
    w.matchDistance = static_cast<uint16_t>(bestDistance);
}

void RemoveString(WorkArea& w, unsigned p) {
    uint16_t* const left = w.treeLeft;
    uint16_t* const right = w.treeRight;
    uint16_t* const up = w.treeParent;
    if (up[p] == Nil) return;
    unsigned q;
    if (right[p] == Nil) {
        q = left[p];
    } else if (left[p] == Nil) {
        q = right[p];
    } else {
        q = left[p];
        if (right[q] != Nil) {
            while (right[q] != Nil) q = right[q];
            up[left[q]] = up[q];
            right[up[q]] = left[q];
            left[q] = left[p];
            up[left[p]] = static_cast<uint16_t>(q);
        }
        right[q] = right[p];
        up[right[p]] = static_cast<uint16_t>(q);
    }
    up[q] = up[p];
    const unsigned y = up[p];
    if (right[y] == p) right[y] = static_cast<uint16_t>(q);
    else left[y] = static_cast<uint16_t>(q);
    up[p] = Nil;
}
