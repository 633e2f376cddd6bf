// CompressStream: codes the bytes that ReadBlock delivers as one packed
// stream. Every decision (the match finder's choice, the clamp at the
// look-ahead's end, the literal/copy rule) is fixed by the format's encoder,
// so that the same input always gives the same stream, byte for byte.
#include "engine/distance_code.h"
#include "engine/engine.h"
#include "engine/match_finder.h"
#include "engine/model.h"
#include "engine/streams.h"

#include <cstring>

namespace {

inline bool InputEnded(const WorkArea& w) { return w.inPos == 0 && w.inFill == 0; }

// Appends the top n (1..16) bits of v; whole bytes leave at once, so at most
// 7 bits wait between calls.
inline void PutBits(WorkArea& w, unsigned v, unsigned n) {
    unsigned bits = w.outBits | (v >> w.outBitCount);
    unsigned t = w.outBitCount + n;
    if (t < 8) {
        w.outBits = static_cast<uint16_t>(bits);
        w.outBitCount = static_cast<uint8_t>(t);
        return;
    }
    EmitByte(w, static_cast<uint8_t>(bits >> 8));
    t -= 8;
    if (t < 8) {
        w.outBits = static_cast<uint16_t>((bits & 0xFF) << 8);
        w.outBitCount = static_cast<uint8_t>(t);
        w.packedCount += 1;
        return;
    }
    EmitByte(w, static_cast<uint8_t>(bits));
    w.packedCount += 2;
    t -= 8;
    w.outBitCount = static_cast<uint8_t>(t);
    w.outBits = static_cast<uint16_t>(v << (n - t));
}

inline void FinishBits(WorkArea& w) {
    if (w.outBitCount != 0) {
        EmitByte(w, static_cast<uint8_t>(w.outBits >> 8));
        w.packedCount += 1;
    }
}

// The path from the root to the leaf of s, root end first. Under a strongly
// skewed history a leaf can sit more than 16 levels deep, so the path is
// gathered in 32 bits and sent as its upper part, then its last 16 bits.
inline void EncodeSymbol(WorkArea& w, unsigned s) {
    w.currentSymbol = static_cast<uint16_t>(s);
    uint32_t code = 0;
    unsigned length = 0;
    for (unsigned k = w.parent[NodeCount + s]; k != RootNode; k = w.parent[k]) {
        code |= (k & 1u) << length;
        ++length;
    }
    if (length > 16) {
        const unsigned high = length - 16;
        PutBits(w, (code >> 16) << (16 - high), high);
        PutBits(w, code & 0xFFFF, 16);
    } else {
        PutBits(w, code << (16 - length), length);
    }
    UpdateModel(w);
}

inline void EncodeDistance(WorkArea& w, unsigned d) {
    const unsigned h = d >> 6;
    PutBits(w, static_cast<unsigned>(distCodeBits[h]) << 8, distCodeLength[h]);
    PutBits(w, (d & 63) << 10, 6);
}

void CompressItems(WorkArea& w) {
    ResetModel(w);
    ResetTrees(w);
    w.fillPos = 0;
    w.codePos = InitialWindowFill;
    std::memset(w.window, ' ', InitialWindowFill);

    w.lookahead = 0;
    while (w.lookahead < LookaheadSize && !InputEnded(w)) {
        w.window[InitialWindowFill + w.lookahead] = NextInputByte(w);
        ++w.lookahead;
    }
    w.plainCount += w.lookahead;

    for (unsigned i = 1; i <= LookaheadSize; ++i) InsertString(w, InitialWindowFill - i);
    InsertString(w, w.codePos);

    do {
        if (w.matchLength > w.lookahead) w.matchLength = w.lookahead;
        if (w.matchLength < MinMatchLength) {
            w.matchLength = 1;
            EncodeSymbol(w, w.window[w.codePos]);
        } else {
            EncodeSymbol(w, 253 + w.matchLength);
            EncodeDistance(w, w.matchDistance);
        }
        w.lastMatchLength = w.matchLength;

        w.stepCount = 0;
        while (!InputEnded(w) && w.stepCount < w.lastMatchLength) {
            ++w.stepCount;
            RemoveString(w, w.fillPos);
            const uint8_t b = NextInputByte(w);
            w.window[w.fillPos] = b;
            if (w.fillPos < LookaheadSize - 1) w.window[WindowSize + w.fillPos] = b;
            w.fillPos = static_cast<uint16_t>((w.fillPos + 1) & WindowMask);
            w.codePos = static_cast<uint16_t>((w.codePos + 1) & WindowMask);
            InsertString(w, w.codePos);
        }
        w.plainCount += w.stepCount;
        while (w.stepCount < w.lastMatchLength) {
            ++w.stepCount;
            RemoveString(w, w.fillPos);
            w.fillPos = static_cast<uint16_t>((w.fillPos + 1) & WindowMask);
            w.codePos = static_cast<uint16_t>((w.codePos + 1) & WindowMask);
            if (--w.lookahead == 0) break;
            InsertString(w, w.codePos);
        }
    } while (w.lookahead != 0);
    FinishBits(w);
}

}  // namespace

void CompressStream() {
    WorkArea& w = *currentWorkArea;
    ResetStreams(w);
    // An input that delivers nothing is coded as the empty stream whatever
    // length was declared: a header promising bytes with no items behind it
    // would make any decoder invent that many bytes from the padding.
    const uint32_t length = InputEnded(w) ? 0 : w.declaredLength;
    for (unsigned i = 0; i < PackedHeaderSize; ++i) EmitByte(w, static_cast<uint8_t>(length >> (8 * i)));
    if (length != 0) CompressItems(w);
    if (w.outFill != 0) FlushOutput(w);
}
