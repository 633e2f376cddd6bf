// Adaptive Huffman model over the 314 symbols: a tree of 627 nodes ordered
// by weight, raised by one along a symbol's path after every symbol and
// rebuilt with halved weights when the root reaches RebuildLimit.
#pragma once

#include "engine/engine.h"

void ResetModel(WorkArea& w);
void UpdateModel(WorkArea& w);   // symbol in w.currentSymbol
void RebuildModel(WorkArea& w);  // only from UpdateModel
