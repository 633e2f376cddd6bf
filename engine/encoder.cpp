// CompressStream: codes the bytes that ReadBlock delivers as one packed
// stream. Every decision (the match finder's choice, the clamp at the
// look-ahead's end, the literal/copy rule) is fixed by the format's encoder,
// so that the same input always gives the same stream, byte for byte.
#include "engine/encoder.h"
#include "engine/match_finder.h"

namespace {

// The serial parse, with the match finder called inline at each step.
struct SerialEncoder : Encoder {
    using Encoder::Encoder;
    void CompressItems();
};

void SerialEncoder::CompressItems() {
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
    RepeatHint hint;
    for (unsigned i = 1; i <= LookaheadSize; ++i) InsertString(w, InitialWindowFill - i, hint);
    InsertString(w, codePos, hint);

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
            InsertString(w, codePos, hint);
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
            InsertString(w, codePos, hint);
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
    if (BeginPackedStream(w) != 0) {
        SerialEncoder e(w);
        e.CompressItems();
        e.Store();
    }
    if (w.outFill != 0) FlushOutput(w);
}
