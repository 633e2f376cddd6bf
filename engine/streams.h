// Block streams of the engine: the only way bytes enter or leave it. The
// fast path (index, store, compare) is inline; the host callback is reached
// only when a block is used up or full.
//
// The two slots are called ReadBlock and WriteBlock, the names of the
// upgrade driver's own block procedures (driver/payload_io.cpp), because
// the slots were made for them: the driver's are what the engine session
// ends up calling from them. The engine reaches a host only through these
// pointers and includes nothing of the driver's, so a drawing of includes
// and calls that joins functions by name shows an engine <-> driver circle
// that is not there: the driver depends on the engine, never the other way.
#pragma once

#include "engine/internal_header.h"

#include "engine/engine.h"

#include <cstring>

inline void RefillInput(WorkArea& w) {
    w.inPos = 0;
    hostCallbacks.ReadBlock();
}

inline void FlushOutput(WorkArea& w) {
    hostCallbacks.WriteBlock();
    w.outFill = 0;
}

// The refill happens as soon as the last byte of a block is taken, so after
// the last input byte inPos == inFill == 0: the encoder's end-of-input test.
// Past the end every call returns inBlock[0] and asks ReadBlock again.
inline uint8_t NextInputByte(WorkArea& w) {
    const uint8_t b = w.inBlock[w.inPos];
    w.inPos = static_cast<uint16_t>(w.inPos + 1);
    w.lastInByte = b;
    if (w.inPos >= w.inFill) RefillInput(w);
    return w.lastInByte;
}

inline void EmitByte(WorkArea& w, uint8_t b) {
    w.outBlock[w.outFill] = b;
    w.outFill = static_cast<uint16_t>(w.outFill + 1);
    if (w.outFill == w.outCapacity) FlushOutput(w);
}

inline void ResetStreams(WorkArea& w) {
    std::memset(w.window, 0, sizeof w.window);
    w.producedCount = 0;
    w.producedCountHigh = 0;
    w.plainCount = 0;
    w.packedCount = 0;
    w.matchLength = 0;
    w.inBits = 0;
    w.inBitCount = 0;
    w.outBits = 0;
    w.outBitCount = 0;
    w.lastMatchLength = 0;
    w.outFill = 0;
    w.inPos = 0;
    if (w.inFill == 0) RefillInput(w);
}
