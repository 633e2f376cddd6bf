// Match finder: 256 binary search trees over the window's positions, one per
// first byte, ordered by the 59 bytes that follow. One walk both inserts the
// newest position and finds its longest (then nearest) agreement.
#pragma once

#include "engine/internal_header.h"

#include "engine/engine.h"

void ResetTrees(WorkArea& w);
void InsertString(WorkArea& w, unsigned r);  // sets matchLength / matchDistance
void RemoveString(WorkArea& w, unsigned p);
