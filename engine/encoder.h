// The encoder's item coder, shared by the serial entry and the one that
// runs the match finder on several threads: the input and output blocks
// kept in locals, the bit writer, and the coding of literals, copy lengths
// and distances through the adaptive model. Only the parse that drives it
// differs between the two entries.
//
// The per-byte work keeps its state in locals: the block positions, the bit
// register and the counters go back to the work area only around a host
// callback (out of line, at a block's end) and when the entry returns, so
// the item loop does not reload them after every store.
#pragma once

#include "engine/internal_header.h"

#include "engine/distance_code.h"
#include "engine/engine.h"
#include "engine/model.h"
#include "engine/streams.h"

#include <algorithm>
#include <cstring>

struct Encoder {
    WorkArea& w;
    unsigned inPos;
    unsigned inFill;
    unsigned outFill;
    unsigned outCapacity;
    unsigned outBits;      // pending bits, left-aligned in 16 bits
    unsigned outBitCount;  // 0..7 between calls
    uint32_t packedCount;
    uint32_t plainCount;

    explicit Encoder(WorkArea& area)
        : w(area), inPos(area.inPos), inFill(area.inFill), outFill(area.outFill),
          outCapacity(area.outCapacity), outBits(area.outBits), outBitCount(area.outBitCount),
          packedCount(area.packedCount), plainCount(area.plainCount) {}

    void Store() {
        w.inPos = static_cast<uint16_t>(inPos);
        w.outFill = static_cast<uint16_t>(outFill);
        w.outBits = static_cast<uint16_t>(outBits);
        w.outBitCount = static_cast<uint8_t>(outBitCount);
        w.packedCount = packedCount;
        w.plainCount = plainCount;
    }

    [[gnu::noinline]] void NextBlock() {
        Store();
        RefillInput(w);
        inPos = w.inPos;
        inFill = w.inFill;
    }

    [[gnu::noinline]] void FlushBlock() {
        Store();
        FlushOutput(w);
        outFill = 0;
    }

    // After the last input byte the refill has already answered 0, so this
    // pair is the end-of-input test, made before each byte is taken.
    bool InputEnded() const { return inPos == 0 && inFill == 0; }

    // TakeByte for a run of bytes: copies up to `count` of them, with the
    // same refill as soon as a block is used up, and stops at the input's
    // end. Answers how many it copied.
    unsigned TakeBytes(uint8_t* to, unsigned count) {
        unsigned done = 0;
        while (done < count && !InputEnded()) {
            const unsigned n = std::min(count - done, inFill - inPos);
            std::memcpy(to + done, w.inBlock + inPos, n);
            inPos += n;
            done += n;
            w.lastInByte = to[done - 1];
            if (inPos >= inFill) [[unlikely]] NextBlock();
        }
        return done;
    }

    uint8_t TakeByte() {
        const uint8_t b = w.inBlock[inPos++];
        w.lastInByte = b;
        if (inPos >= inFill) [[unlikely]] NextBlock();
        return b;
    }

    void PutByte(uint8_t b) {
        w.outBlock[outFill++] = b;
        if (outFill == outCapacity) [[unlikely]] FlushBlock();
    }

    // Appends the top n (1..16) bits of v. Whole bytes leave at once, so at
    // most 7 bits wait between calls; packedCount grows after the bytes have
    // gone out, so a WriteBlock that they cause sees the count without them.
    void PutBits(unsigned v, unsigned n) {
        const unsigned bits = outBits | (v >> outBitCount);
        unsigned t = outBitCount + n;
        if (t < 8) {
            outBits = bits;
            outBitCount = t;
            return;
        }
        PutByte(static_cast<uint8_t>(bits >> 8));
        t -= 8;
        if (t < 8) {
            outBits = (bits & 0xFF) << 8;
            outBitCount = t;
            packedCount += 1;
            return;
        }
        PutByte(static_cast<uint8_t>(bits));
        packedCount += 2;
        t -= 8;
        outBitCount = t;
        outBits = (v << (n - t)) & 0xFFFF;
    }

    void FinishBits() {
        if (outBitCount != 0) {
            PutByte(static_cast<uint8_t>(outBits >> 8));
            packedCount += 1;
        }
    }

    // The path from the root to the leaf of s, root end first. Under a
    // strongly skewed history a leaf can sit more than 16 levels deep, so
    // the path is gathered in 32 bits and a long one goes out as its upper
    // part and then its last 16 bits.
    void EncodeSymbol(unsigned s) {
        const uint16_t* const parent = w.parent;
        uint16_t path[MaxPathDepth];  // filled from the leaf end backwards
        uint32_t code = 0;
        unsigned length = 0;
        for (unsigned k = parent[NodeCount + s]; k != RootNode; k = parent[k]) {
            code |= (k & 1u) << length;
            path[MaxPathDepth - 1 - (length % MaxPathDepth)] = static_cast<uint16_t>(k);
            ++length;
        }
        if (length > 16) [[unlikely]] {
            const unsigned high = length - 16;
            PutBits((code >> 16) << (16 - high), high);
            PutBits(code & 0xFFFF, 16);
        } else {
            PutBits(code << (16 - length), length);
        }
        w.currentSymbol = static_cast<uint16_t>(s);
        if (length <= MaxPathDepth) [[likely]] UpdateModelOnPath(w, path + MaxPathDepth - length, length);
        else UpdateModel(w);
    }

    void EncodeDistance(unsigned d) {
        const unsigned h = d >> 6;
        PutBits(static_cast<unsigned>(distCodeBits[h]) << 8, distCodeLength[h]);
        PutBits((d & 63) << 10, 6);
    }
};

// The frame of both compress entries: resets the streams and writes the
// header, answering the length it declares; 0 means that no item follows.
// An input that delivers nothing is coded as the empty stream whatever
// length was declared: a header promising bytes with no items behind it
// would make any decoder invent that many bytes from the padding.
inline uint32_t BeginPackedStream(WorkArea& w) {
    ResetStreams(w);
    const bool empty = w.inPos == 0 && w.inFill == 0;
    const uint32_t length = empty ? 0 : w.declaredLength;
    for (unsigned i = 0; i < PackedHeaderSize; ++i) EmitByte(w, static_cast<uint8_t>(length >> (8 * i)));
    return length;
}
