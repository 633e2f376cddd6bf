// The system's headers, as every Windows part of the programs takes them:
// the lean set, no min and max macros, and the system's function HeapSize
// declared aside, as platform.h has its own HeapSize (the fixed heap's
// size) and no part here calls the system's.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define HeapSize Win32HeapSizeUnused
#include <windows.h>
#undef HeapSize
