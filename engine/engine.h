// The compression engine: an LZSS coder over a 4,096-byte window with a
// 60-byte look-ahead, whose literals and copy lengths share one adaptive
// Huffman alphabet of 314 symbols and whose copy distances use a fixed
// prefix code for their upper 6 bits.
//
// Contract with the host, in short:
//   * All engine state lives in one WorkArea that the host allocates and
//     publishes through `currentWorkArea`. The engine allocates nothing and
//     keeps nothing between calls outside that record.
//   * Bytes move only through the two host callbacks in `hostCallbacks`:
//     ReadBlock fills inBlock (setting inFill, 0 = end of input), WriteBlock
//     drains the first outFill bytes of outBlock. A callback that fails must
//     not return to the engine; the engine has no error path.
//   * Before an entry: callbacks installed, inFill = 0 for a fresh input
//     (or the first block already in inBlock), outCapacity in 1..10,240,
//     and for CompressStream the declaredLength.
//   * One work area, one pair of callbacks, one entry at a time: the engine
//     is not re-entrant.
#pragma once

#define TV_ENGINE_PUBLIC_INCLUDE
#include "engine/target.h"
#undef TV_ENGINE_PUBLIC_INCLUDE

#include <cstddef>
#include <cstdint>

// Fixed sizes of the format and of the work area.
inline constexpr unsigned WindowSize = 4096;
inline constexpr unsigned WindowMask = WindowSize - 1;
inline constexpr unsigned LookaheadSize = 60;   // longest copy
inline constexpr unsigned MinMatchLength = 3;   // shortest copy
inline constexpr unsigned InitialWindowFill = WindowSize - LookaheadSize;  // 4,036 spaces
inline constexpr unsigned BlockSize = 10240;
inline constexpr unsigned SymbolCount = 314;    // 256 literals + 58 copy lengths
inline constexpr unsigned NodeCount = 2 * SymbolCount - 1;  // 627
inline constexpr unsigned RootNode = NodeCount - 1;         // 626
inline constexpr unsigned RebuildLimit = 0x8000;
inline constexpr unsigned Nil = WindowSize;  // empty link of the match finder
// The stream's header: its plain length, little-endian. The engine reads
// and writes it a byte at a time through its own block streams; the hosts'
// buffer packing (host/little_endian.h) is not the engine's to use.
inline constexpr unsigned PackedHeaderSize = 4;

// The engine's only storage. Fields keep this order; all numbers unsigned.
struct WorkArea {
    // History ring (positions 0..4095) plus a 60-byte tail: 4096..4154 mirror
    // positions 0..58 so string compares never wrap; 4155 stays 0.
    uint8_t window[WindowSize + LookaheadSize];
    uint32_t producedCount;   // decoder: plain bytes produced so far (the low 32 bits, see producedCountHigh)
    uint32_t plainCount;      // decoder: declared plain length; encoder: bytes taken
    uint32_t packedCount;     // encoder: bit-stream bytes emitted, header excluded
    uint16_t inPos;           // next byte of inBlock to take
    uint16_t inFill;          // valid bytes in inBlock (set by ReadBlock)
    uint16_t outFill;         // bytes waiting in outBlock
    uint16_t outCapacity;     // outFill at which outBlock goes to WriteBlock
    uint32_t declaredLength;  // encoder: plain length written as the header
    uint8_t inBlock[BlockSize];
    uint8_t outBlock[BlockSize];
    uint16_t treeLeft[WindowSize + 1];
    uint16_t treeParent[WindowSize + 1];
    uint16_t treeRight[WindowSize + 1 + 256];  // 4097 + b: root of tree b
    uint16_t weight[NodeCount + 1];             // [627] is the 0xFFFF sentinel
    uint16_t child[NodeCount];                  // >= 627: leaf of symbol child - 627
    uint16_t parent[NodeCount + SymbolCount];   // [627 + s]: leaf node of s
    uint8_t lastInByte;
    uint16_t matchDistance;
    uint16_t inBits;
    uint16_t matchLength;
    uint8_t inBitCount;
    uint16_t outBits;
    uint8_t outBitCount;
    uint16_t stepCount;
    uint16_t lookahead;
    uint16_t codePos;
    uint16_t fillPos;
    uint16_t currentSymbol;
    uint16_t lastMatchLength;
    uint16_t windowPos;
    // The adaptive model's mark above its root (model.h): two words that a
    // climb by the weights reads as the weights of a node whose weight is
    // above its upper neighbour's, which no node of the tree has.
    uint16_t aboveRoot[2];
    // Decoder: the bits of the count of bytes produced above producedCount's
    // 32, so that a stream whose items make more than 2^32 - 1 bytes is
    // counted as making more than any header declares, instead of wrapping
    // below the declared length and decoding on. 0 while the count fits in
    // producedCount; the decoder stops right after the item that first
    // passes the declared length, so it never exceeds 1.
    uint32_t producedCountHigh;
    // Room for the working values of single procedures. This engine keeps
    // them in locals, but the record keeps its size so hosts budget for it.
    uint8_t reserved[172];
};
static_assert(sizeof(WorkArea) == 54356, "the work area is one block of 54,356 bytes");
static_assert(alignof(WorkArea) <= 16, "hosts align the work area to 16 bytes");

// Host procedures through which the engine moves its bytes.
struct HostCallbacks {
    void (*ReadBlock)();
    void (*WriteBlock)();
};

// Process-wide slots filled by the host before it calls an entry.
extern WorkArea* currentWorkArea;
extern HostCallbacks hostCallbacks;

// Decodes one whole packed stream from ReadBlock's blocks into WriteBlock's.
void ExpandStream();

// The count of bytes the decoder produced, which cannot wrap.
inline uint64_t ProducedLength(const WorkArea& w) { return uint64_t{w.producedCountHigh} << 32 | w.producedCount; }

// Codes every byte that ReadBlock delivers as one packed stream whose header
// is declaredLength.
void CompressStream();
