// Match finder: 256 binary search trees over the window's positions, one per
// first byte, ordered by the 59 bytes that follow. One walk both inserts the
// newest position and finds its longest (then nearest) agreement.
#pragma once

#include "engine/internal_header.h"

#include "engine/engine.h"

void ResetTrees(WorkArea& w);
// Sets matchLength and matchDistance; answers the positions its walk
// compared with, the measure of what it cost.
unsigned InsertString(WorkArea& w, unsigned r);
void RemoveString(WorkArea& w, unsigned p);

// What one caller's previous insertion found: the distance field of its full
// 60-byte agreement plus one, or 0 when it found none. Inside a repeated
// stretch of input each string agrees fully with the one a repeat before it,
// and a string that agrees fully with one in its tree is found there by the
// walk, whatever the tree looks like: so the insertion looks there first
// and walks only when that string is not the same.
struct RepeatHint {
    unsigned distancePlusOne = 0;
};
// InsertString with the same result and the same trees afterwards, for a
// caller that inserts in order and keeps `hint` from one call to the next.
unsigned InsertString(WorkArea& w, unsigned r, RepeatHint& hint);
