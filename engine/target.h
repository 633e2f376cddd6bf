// What the engine is built for, chosen at compile time. The default suits
// 64-bit hosts. A small target (the 16-bit DOS program) defines
// TV_SMALL_TARGET=1: its static data, heap and stack share one 64 KiB
// segment and its widest register has 32 bits, so the decoder keeps its
// tree caches in the work area instead of on the stack, reads its bits
// through a 32-bit word, and the CRC steps through four 1 KiB tables that
// live in the code segment instead of eight in the data.
// Both configurations produce the same bytes through the same block calls.
#pragma once

#include "engine/internal_header.h"

#ifndef TV_SMALL_TARGET
#define TV_SMALL_TARGET 0
#endif

inline constexpr bool SmallTarget = TV_SMALL_TARGET != 0;
