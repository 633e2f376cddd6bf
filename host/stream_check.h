// The one host rule over ExpandStream: when to stop a decoder that runs on
// bytes that are not there, and whether a finished decode was sound. The
// engine session (engine_session.h), through which every host expands (the
// upgrade driver, tvpack, the buffer codec, the tests' host), tallies its
// ReadBlock calls here, asks ExpandMustStop in its callbacks, stops the
// engine through the host's stop (Fatal, an exception), and judges the
// result with JudgeStream. The engine's callback contract is untouched:
// this is all host side.
//
// The format has no end marker or checksum, and a decoder happily reads
// past the end of its input, so the host measures what the decoder actually
// used: a sound stream produced exactly its declared length, and its last
// byte is the one holding the last bit of the last item, zero-filled.
//
// The length bound. Every item costs at least one bit of symbol code (a
// tree of 314 leaves has no code shorter than 1 bit). A literal gives one
// byte. A copy gives at most 60 bytes and also carries its distance: the
// prefix code for the upper 6 bits is 3 to 8 bits long, then 6 plain bits,
// so a copy takes at least 1 + 9 = 10 bits. No item gives more than 6 bytes
// per bit, 48 per byte. A sound stream uses every byte after its 4-byte
// header for items, except the padding bits of its last byte, which give
// nothing; the byte the decoder may take beyond the end is never used by a
// sound stream's items. So a sound stream of L bytes produces, and so
// declares, at most 48 * (L - 4) bytes, and at any moment of the decode the
// bytes produced so far are at most 48 times the bytes taken after the
// header. A declared length above that bound is damage, known before a
// single byte is written.
#pragma once

#include "engine/engine.h"
#include "host/little_endian.h"

#include <cstdint>
#include <span>

inline constexpr uint64_t MaxPlainPerPackedByte = 48;

// The longest plain length that a sound stream of `streamLength` bytes can
// declare.
constexpr uint64_t MaxDeclaredLength(uint64_t streamLength) {
    if (streamLength < PackedHeaderSize) return 0;
    const uint64_t items = streamLength - PackedHeaderSize;
    // Beyond this every 32-bit length is possible; it also keeps the
    // product from overflowing.
    if (items > (uint64_t{1} << 32)) return uint64_t{1} << 38;
    return items * MaxPlainPerPackedByte;
}
static_assert(MaxDeclaredLength(3) == 0 && MaxDeclaredLength(4) == 0 && MaxDeclaredLength(5) == 48);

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

// The first empty read marks the input's end, and a sound stream is taken
// at most one byte past it, which makes one more.
inline constexpr uint64_t MaxEmptyReadsOfSoundStream = 2;

// Asked in ReadBlock (after TallyBlock) and in WriteBlock: true when the
// decoder has gone where no sound stream takes it, either reading on past
// the input's end or producing more than the bytes delivered can hold. The
// host then stops the engine at once, so a wild declared length never fills
// a disk or a buffer before the final verdict.
inline bool ExpandMustStop(const WorkArea& w, const InputTally& tally) {
    if (tally.emptyReads > MaxEmptyReadsOfSoundStream) return true;
    return ProducedLength(w) > MaxDeclaredLength(tally.delivered);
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

// Why a stream is not sound, in the order a host reports it.
enum class StreamFault : uint8_t {
    None,
    HeaderCut,        // shorter than its 4-byte header
    LengthTooLarge,   // declares more than its size can produce
    EndsEarly,        // the decoder needed bytes past the end (truncated or damaged)
    WrongLength,      // the items make another length than the declared one, fewer or more
    PaddingNotZero,   // bits after the last item are not 0
    StrayBytes,       // bytes follow the last item
};

struct StreamVerdict {
    StreamFault fault = StreamFault::None;
    uint32_t declaredLength = 0;  // from the header, when it is whole
    StreamUse use{0, 0, true};    // valid when the decode ran to its end
    bool Sound() const { return fault == StreamFault::None; }
};

// The verdict on a stream of `streamLength` bytes after ExpandStream
// returned, or after the host stopped it (`stopped`, ExpandMustStop said
// so). The declared length is the engine's plainCount, which its stream
// reset read from the header.
inline StreamVerdict JudgeStream(const WorkArea& w, const InputTally& tally, uint64_t streamLength, bool stopped) {
    StreamVerdict v;
    if (streamLength < PackedHeaderSize) {
        v.fault = StreamFault::HeaderCut;
        return v;
    }
    v.declaredLength = w.plainCount;
    if (w.plainCount > MaxDeclaredLength(streamLength)) {
        v.fault = StreamFault::LengthTooLarge;
        return v;
    }
    if (stopped) {
        v.fault = StreamFault::EndsEarly;
        return v;
    }
    v.use = MeasureStreamUse(w, tally);
    if (v.use.bytesUsed > streamLength) v.fault = StreamFault::EndsEarly;
    else if (ProducedLength(w) != w.plainCount) v.fault = StreamFault::WrongLength;  // more, too, never wrapping
    else if (!v.use.paddingZero) v.fault = StreamFault::PaddingNotZero;
    else if (v.use.bytesUsed < streamLength) v.fault = StreamFault::StrayBytes;
    return v;
}

// The header's declared length, from its first 4 bytes (little-endian).
constexpr uint32_t DeclaredLengthOf(const uint8_t* header) { return Le32(std::span(header, PackedHeaderSize), 0); }
