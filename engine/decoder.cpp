// ExpandStream: turns a packed stream back into its plain bytes.
//
// Why it is quick without bending the format's rules:
//   * The bit register, the block positions and the window position live in
//     locals for the whole stream; they go back to the work area only around
//     a host callback, so the hot loop touches no memory but the blocks, the
//     window and the model.
//   * The register keeps the exact refill rule (whole bytes, while 8 or fewer
//     bits remain), so the bytes taken, and therefore every ReadBlock call,
//     happen exactly where the stream format says; this keeps the host's view
//     (call counts, the byte taken past the end) identical to any other
//     decoder of the format.
//   * The per-bit refill and the per-byte output store are inline; the slow
//     path (a callback at a block's end) is out of line.
#include "engine/distance_code.h"
#include "engine/engine.h"
#include "engine/model.h"
#include "engine/streams.h"

#include <cstring>

namespace {

struct Decoder {
    WorkArea& w;
    uint32_t bits;       // the 16-bit register, next bit at bit 15
    unsigned bitCount;   // valid bits in the register
    unsigned inPos;
    unsigned inFill;
    unsigned outFill;
    unsigned outCapacity;
    unsigned windowPos;
    uint32_t produced;

    explicit Decoder(WorkArea& area)
        : w(area), bits(area.inBits), bitCount(area.inBitCount), inPos(area.inPos),
          inFill(area.inFill), outFill(area.outFill), outCapacity(area.outCapacity),
          windowPos(area.windowPos), produced(area.producedCount) {}

    void Store() {
        w.inBits = static_cast<uint16_t>(bits);
        w.inBitCount = static_cast<uint8_t>(bitCount);
        w.inPos = static_cast<uint16_t>(inPos);
        w.outFill = static_cast<uint16_t>(outFill);
        w.windowPos = static_cast<uint16_t>(windowPos);
        w.producedCount = produced;
    }

    // Out of line: the input block is used up.
    [[gnu::noinline]] void NextBlock() {
        Store();
        RefillInput(w);
        inPos = w.inPos;
        inFill = w.inFill;
    }

    // Out of line: the output block is full.
    [[gnu::noinline]] void FlushBlock() {
        Store();
        FlushOutput(w);
        outFill = 0;
    }

    uint8_t TakeByte() {
        const uint8_t b = w.inBlock[inPos++];
        w.lastInByte = b;
        if (inPos >= inFill) [[unlikely]] NextBlock();
        return b;
    }

    void Refill() {
        while (bitCount <= 8) {
            bits |= static_cast<uint32_t>(TakeByte()) << (8 - bitCount);
            bitCount += 8;
        }
    }

    unsigned ReadBit() {
        Refill();
        const unsigned bit = (bits >> 15) & 1;
        bits = (bits << 1) & 0xFFFF;
        --bitCount;
        return bit;
    }

    unsigned ReadBits8() {
        Refill();
        const unsigned v = (bits >> 8) & 0xFF;
        bits = (bits << 8) & 0xFFFF;
        bitCount -= 8;
        return v;
    }

    // Walks from the root to a leaf, one bit per level, and keeps the nodes
    // passed for the model update that follows.
    unsigned DecodeSymbol(uint16_t* path, unsigned& depth) {
        const uint16_t* const child = w.child;
        unsigned n = child[RootNode];
        unsigned d = 0;
        while (n < NodeCount) {
            const unsigned node = n + ReadBit();
            path[d % MaxPathDepth] = static_cast<uint16_t>(node);
            ++d;
            n = child[node];
        }
        depth = d;
        return n - NodeCount;
    }

    unsigned DecodeDistance() {
        unsigned v = ReadBits8();
        const unsigned high = distHighOfByte[v];
        const unsigned length = distLengthOfByte[v];
        for (unsigned i = 2; i < length; ++i) v = (v << 1) | ReadBit();
        return (high << 6) | (v & 63);
    }

    void PutByte(uint8_t b) {
        w.outBlock[outFill++] = b;
        if (outFill == outCapacity) [[unlikely]] FlushBlock();
        w.window[windowPos] = b;
        windowPos = (windowPos + 1) & WindowMask;
        ++produced;
    }

    void DecodeItems() {
        const uint32_t plainLength = w.plainCount;
        while (produced < plainLength) {
            uint16_t path[MaxPathDepth];
            unsigned depth;
            const unsigned symbol = DecodeSymbol(path, depth);
            w.currentSymbol = static_cast<uint16_t>(symbol);
            if (depth <= MaxPathDepth) [[likely]] UpdateModelOnPath(w, path, depth);
            else UpdateModel(w);
            if (symbol < 256) {
                PutByte(static_cast<uint8_t>(symbol));
                continue;
            }
            const unsigned length = symbol - 253;
            const unsigned distance = DecodeDistance();
            unsigned source = windowPos - distance - 1;
            // Byte by byte: a copy may run on into the bytes it produces.
            for (unsigned k = 0; k < length; ++k, ++source)
                PutByte(w.window[source & WindowMask]);
        }
    }
};

}  // namespace

void ExpandStream() {
    WorkArea& w = *currentWorkArea;
    ResetStreams(w);
    uint32_t length = NextInputByte(w);
    length |= static_cast<uint32_t>(NextInputByte(w)) << 8;
    length |= static_cast<uint32_t>(NextInputByte(w)) << 16;
    length |= static_cast<uint32_t>(NextInputByte(w)) << 24;
    w.plainCount = length;
    if (length != 0) {
        ResetModel(w);
        std::memset(w.window, ' ', InitialWindowFill);
        w.windowPos = InitialWindowFill;
        w.producedCount = 0;
        Decoder d(w);
        d.DecodeItems();
        d.Store();
    }
    if (w.outFill != 0) FlushOutput(w);
}
