// ExpandStream: turns a packed stream back into its plain bytes.
//
// Why it is quick without bending the format's rules:
//   * The bit register, the block positions, the window position and the
//     count live in plain locals of one function for the whole stream. No
//     pointer to them exists, so the byte stores into the output block and
//     the window (which may alias anything, being bytes) cannot force them
//     out of registers; they go back to the work area only around a host
//     callback, which is out of line at a block's end.
//   * The register keeps the exact refill rule (whole bytes, while 8 or fewer
//     bits remain), so the bytes taken, and therefore every ReadBlock call,
//     happen exactly where the stream format says; this keeps the host's view
//     (call counts, the byte taken past the end) identical to any other
//     decoder of the format.
//   * The walk down the code tree goes two levels per load: a cache of each
//     node's grandchildren, local to the call and kept exact by the model's
//     exchanges (a handful per symbol at most), turns two dependent loads
//     into one.
//   * The decoder keeps the nodes that a symbol's code passes, so the model's
//     update raises them without a parent load per level.
#include "engine/distance_code.h"
#include "engine/engine.h"
#include "engine/model.h"
#include "engine/streams.h"

#include <cstring>

namespace {

// The slow paths, out of line so the loop stays small. The caller has put
// its locals back into the work area; the callbacks may read the counters.
[[gnu::noinline]] void NextInputBlock(WorkArea& w) { RefillInput(w); }
[[gnu::noinline]] void FlushOutputBlock(WorkArea& w) { FlushOutput(w); }

void DecodeItems(WorkArea& w) {
    const uint16_t* const child = w.child;
    uint8_t* const window = w.window;
    uint8_t* const outBlock = w.outBlock;
    const uint8_t* const inBlock = w.inBlock;
    const uint32_t plainLength = w.plainCount;
    const unsigned outCapacity = w.outCapacity;

    uint32_t bits = w.inBits;  // the 16-bit register, next bit at bit 15
    unsigned bitCount = w.inBitCount;
    unsigned inPos = w.inPos;
    unsigned inFill = w.inFill;
    unsigned outFill = w.outFill;
    unsigned windowPos = w.windowPos;
    uint32_t produced = w.producedCount;
    GrandChildren grand;
    RefreshGrandChildren(w, grand);

    auto store = [&] {
        w.inBits = static_cast<uint16_t>(bits);
        w.inBitCount = static_cast<uint8_t>(bitCount);
        w.inPos = static_cast<uint16_t>(inPos);
        w.outFill = static_cast<uint16_t>(outFill);
        w.windowPos = static_cast<uint16_t>(windowPos);
        w.producedCount = produced;
    };
    auto refill = [&] {
        while (bitCount <= 8) {
            const uint8_t b = inBlock[inPos++];
            if (inPos >= inFill) [[unlikely]] {
                w.lastInByte = b;
                store();
                NextInputBlock(w);
                inPos = w.inPos;
                inFill = w.inFill;
            }
            bits |= static_cast<uint32_t>(b) << (8 - bitCount);
            bitCount += 8;
        }
    };
    auto putByte = [&](uint8_t b) {
        outBlock[outFill++] = b;
        if (outFill == outCapacity) [[unlikely]] {
            store();
            FlushOutputBlock(w);
            outFill = 0;
        }
        window[windowPos] = b;
        windowPos = (windowPos + 1) & WindowMask;
        ++produced;
    };

    while (produced < plainLength) {
        // The symbol: from the root to a leaf, two levels per step through
        // the grandchild cache, keeping the nodes passed. Each step refills
        // as a single-bit read would before its first bit, and takes the
        // byte that one would take before the second when the first leaves
        // 8 bits; so every byte is taken where reading bit by bit takes it.
        uint16_t path[MaxPathDepth];
        unsigned depth = 0;
        unsigned x = RootNode;
        unsigned symbol;
        for (;;) {
            refill();
            const unsigned b1 = (bits >> 15) & 1;
            const unsigned b2 = (bits >> 14) & 1;
            const unsigned g = grand[x][b1];
            path[depth % MaxPathDepth] = static_cast<uint16_t>(child[x] + b1);
            ++depth;
            if (g >= NodeCount) {
                bits = (bits << 1) & 0xFFFF;
                bitCount -= 1;
                symbol = g - NodeCount;
                break;
            }
            const unsigned node2 = g + b2;
            path[depth % MaxPathDepth] = static_cast<uint16_t>(node2);
            ++depth;
            bits = (bits << 2) & 0xFFFF;
            bitCount -= 2;
            if (bitCount <= 7) refill();  // exactly one byte
            const unsigned below = child[node2];
            if (below >= NodeCount) {
                symbol = below - NodeCount;
                break;
            }
            x = node2;
        }
        w.currentSymbol = static_cast<uint16_t>(symbol);
        if (depth <= MaxPathDepth) [[likely]] {
            UpdateModelOnPath(w, path, depth, &grand);
        } else {
            UpdateModel(w);
            RefreshGrandChildren(w, grand);
        }

        if (symbol < 256) {
            putByte(static_cast<uint8_t>(symbol));
            continue;
        }

        // A copy: the distance's high part from the next 8 bits, then the
        // rest of its low part one bit at a time.
        const unsigned length = symbol - 253;
        refill();
        unsigned v = (bits >> 8) & 0xFF;
        bits = (bits << 8) & 0xFFFF;
        bitCount -= 8;
        const unsigned high = distHighOfByte[v];
        const unsigned more = distLengthOfByte[v] - 2u;  // 1..6 further bits
        // Taken in one step: after a refill at least 9 bits are there, and
        // reading them one by one would have taken a byte only before the
        // last of them, when that one found 8 or fewer left; it is taken
        // now instead and lands in the same place.
        refill();
        v = (v << more) | (bits >> (16 - more));
        bits = (bits << more) & 0xFFFF;
        bitCount -= more;
        if (bitCount <= 7) refill();  // exactly one byte
        const unsigned distance = (high << 6) | (v & 63);

        // Byte by byte: a copy may run on into the bytes it produces.
        unsigned source = windowPos - distance - 1;
        for (unsigned k = 0; k < length; ++k, ++source) putByte(window[source & WindowMask]);
    }
    store();
}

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
        DecodeItems(w);
    }
    if (w.outFill != 0) FlushOutput(w);
}
