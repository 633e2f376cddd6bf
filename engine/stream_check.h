// Telling a whole, sound packed stream from a truncated, damaged or padded
// one. The format has no end marker or checksum, and a decoder happily reads
// past the end of its input, so the host measures what the decoder actually
// used: a sound stream produced exactly its declared length, and its last
// byte is the one holding the last bit of the last item, zero-filled.
#pragma once

#include "engine/engine.h"

#include <cstdint>

// What a host's ReadBlock delivered over one ExpandStream call. Count a
// block that the host put into inBlock before the call as well.
struct InputTally {
    uint64_t delivered = 0;   // bytes handed to the engine
    uint64_t emptyReads = 0;  // ReadBlock calls that delivered nothing
};

inline void TallyBlock(InputTally& tally, unsigned inFill) {
    tally.delivered += inFill;
    if (inFill == 0) ++tally.emptyReads;
}

struct StreamUse {
    uint64_t bytesTaken;  // bytes the decoder took, those past the input's end included
    uint64_t bytesUsed;   // header plus the bytes holding bits of items
    bool paddingZero;     // the unused bits of the last used byte are 0
};

// Reads the engine's final state after ExpandStream has returned.
inline StreamUse MeasureStreamUse(const WorkArea& w, const InputTally& tally) {
    // Each byte taken past the end triggers one more empty ReadBlock; the
    // first empty read marks the end itself.
    const uint64_t taken = w.inFill != 0
                               ? tally.delivered - (w.inFill - w.inPos)
                               : tally.delivered + (tally.emptyReads ? tally.emptyReads - 1 : 0);
    if (w.plainCount == 0 || taken < PackedHeaderSize) return {taken, taken, true};
    const uint64_t bitsUsed = (taken - PackedHeaderSize) * 8 - w.inBitCount;
    const unsigned spare = w.inBitCount % 8;  // unused bits that share the last used byte
    const bool paddingZero = spare == 0 || (w.inBits >> (16 - spare)) == 0;
    return {taken, PackedHeaderSize + (bitsUsed + 7) / 8, paddingZero};
}

// True when a stream of streamLength bytes decoded whole and exactly.
inline bool StreamIsSound(const WorkArea& w, const StreamUse& use, uint64_t streamLength) {
    return w.producedCount == w.plainCount && use.bytesUsed == streamLength && use.paddingZero;
}
