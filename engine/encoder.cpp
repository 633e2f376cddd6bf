// CompressStream: codes the bytes that ReadBlock delivers as one packed
// stream. Every decision (the match finder's choice, the clamp at the
// look-ahead's end, the literal/copy rule) is fixed by the format's encoder,
// so that the same input always gives the same stream, byte for byte.
//
// The per-byte work keeps its state in locals: the block positions, the bit
// register and the counters go back to the work area only around a host
// callback (out of line, at a block's end) and when the entry returns, so
// the item loop does not reload them after every store.
#include "engine/distance_code.h"
#include "engine/engine.h"
#include "engine/match_finder.h"
#include "engine/model.h"
#include "engine/streams.h"

#include <cstring>

namespace {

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

    void CompressItems();
};

void Encoder::CompressItems() {
    uint8_t* const window = w.window;
    ResetModel(w);
    ResetTrees(w);
    unsigned fillPos = 0;
    unsigned codePos = InitialWindowFill;
    std::memset(window, ' ', InitialWindowFill);

    // Initial fill of the look-ahead; nothing goes to the tail here.
    unsigned lookahead = 0;
    while (lookahead < LookaheadSize && !InputEnded()) {
        window[InitialWindowFill + lookahead] = TakeByte();
        ++lookahead;
    }
    plainCount += lookahead;

    // The strings before the look-ahead are spaces, inserted newest first.
    for (unsigned i = 1; i <= LookaheadSize; ++i) InsertString(w, InitialWindowFill - i);
    InsertString(w, codePos);

    do {
        unsigned matchLength = w.matchLength;
        if (matchLength > lookahead) matchLength = lookahead;
        if (matchLength < MinMatchLength) {
            matchLength = 1;
            EncodeSymbol(window[codePos]);
        } else {
            EncodeSymbol(253 + matchLength);
            EncodeDistance(w.matchDistance);
        }
        w.matchLength = static_cast<uint16_t>(matchLength);
        w.lastMatchLength = static_cast<uint16_t>(matchLength);

        // Refill: each step drops the oldest string, stores a new byte (and
        // its mirror in the tail) and inserts the string now at codePos.
        // plainCount grows only after the phase, as ReadBlock expects.
        unsigned step = 0;
        while (step < matchLength && !InputEnded()) {
            ++step;
            RemoveString(w, fillPos);
            const uint8_t b = TakeByte();
            window[fillPos] = b;
            if (fillPos < LookaheadSize - 1) window[WindowSize + fillPos] = b;
            fillPos = (fillPos + 1) & WindowMask;
            codePos = (codePos + 1) & WindowMask;
            InsertString(w, codePos);
        }
        plainCount += step;

        // Drain, once the input has ended: the look-ahead shrinks, and the
        // strings inserted run into old window bytes, as they must.
        while (step < matchLength) {
            ++step;
            RemoveString(w, fillPos);
            fillPos = (fillPos + 1) & WindowMask;
            codePos = (codePos + 1) & WindowMask;
            if (--lookahead == 0) break;
            InsertString(w, codePos);
        }
        w.stepCount = static_cast<uint16_t>(step);
    } while (lookahead != 0);
    FinishBits();

    w.fillPos = static_cast<uint16_t>(fillPos);
    w.codePos = static_cast<uint16_t>(codePos);
    w.lookahead = 0;
}

}  // namespace

void CompressStream() {
    WorkArea& w = *currentWorkArea;
    ResetStreams(w);
    // An input that delivers nothing is coded as the empty stream whatever
    // length was declared: a header promising bytes with no items behind it
    // would make any decoder invent that many bytes from the padding.
    const bool empty = w.inPos == 0 && w.inFill == 0;
    const uint32_t length = empty ? 0 : w.declaredLength;
    for (unsigned i = 0; i < PackedHeaderSize; ++i) EmitByte(w, static_cast<uint8_t>(length >> (8 * i)));
    if (length != 0) {
        Encoder e(w);
        e.CompressItems();
        e.Store();
    }
    if (w.outFill != 0) FlushOutput(w);
}
