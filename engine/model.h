// Adaptive Huffman model over the 314 symbols: a tree of 627 nodes ordered
// by weight, raised by one along a symbol's path after every symbol and
// rebuilt with halved weights when the root reaches RebuildLimit.
#pragma once

#include "engine/engine.h"

void ResetModel(WorkArea& w);
void UpdateModel(WorkArea& w);   // symbol in w.currentSymbol
void RebuildModel(WorkArea& w);  // only from UpdateModel

// The same update, for a coder that has just walked the symbol's path and
// kept it: path[0] is the root's child on the path, path[depth - 1] the
// symbol's leaf. Until the first exchange the nodes to raise are known, so
// the climb does not wait on a parent load per level. depth must not exceed
// MaxPathDepth; a longer path goes through UpdateModel.
inline constexpr unsigned MaxPathDepth = 32;
void UpdateModelOnPath(WorkArea& w, const uint16_t* path, unsigned depth);
