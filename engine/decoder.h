// The decoder's loop over the items of a stream, apart from ExpandStream's
// frame (the reset, the header, the model and window set-up, the last
// flush), so that a test can start it from a state of its own, such as a
// count of bytes produced near 2^32.
#pragma once

#include "engine/internal_header.h"

#include "engine/engine.h"

// Decodes items from the state the work area holds (the model, the window
// and windowPos, the count, the bit register, the input block and its
// position) until the count reaches plainCount, and leaves that state in
// the work area; the output block is not flushed at the end.
void ExpandItems(WorkArea& w);
