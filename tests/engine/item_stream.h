// Test-side reading and writing of packed streams at the level of items.
//
// The bit handling and the distance code here are written afresh from the
// format's rules and share nothing with the engine's decoder or encoder;
// only the adaptive model is the engine's own (its codes are pinned by the
// model tests), since both sides of the format must run the same model.
// This lets a test see what the encoder chose (literal or copy, length,
// distance, code length of every symbol) and build streams the encoder
// would never write, such as a copy as the very first item.
#pragma once

#include "engine/engine.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct Item {
    uint16_t symbol = 0;    // 0..255 literal, 256..313 copy of symbol - 253 bytes
    uint16_t distance = 0;  // copies only: the 12-bit distance field
    uint8_t codeLength = 0; // bits of the symbol's code when it was read

    bool IsCopy() const { return symbol >= 256; }
    unsigned Length() const { return IsCopy() ? symbol - 253u : 1u; }
    bool operator==(const Item& o) const { return symbol == o.symbol && (!IsCopy() || distance == o.distance); }
};

Item Literal(uint8_t byte);
Item Copy(unsigned length, unsigned distance);
std::string Describe(const Item& item);  // "lit 61", "copy 60 d 0"
std::string Describe(std::span<const Item> items);

// Code of symbol s in the current tree, root end first, as '0'/'1'.
std::string SymbolCode(const WorkArea& w, unsigned s);
unsigned SymbolDepth(const WorkArea& w, unsigned s);
// Walks the tree from the root along `bits`; returns the symbol reached, or
// -1 when the bits end before a leaf.
int DecodeFromRoot(const WorkArea& w, const std::string& bits);

// The distance prefix code from its rule: the lengths by count, and the code
// byte of high part h is the sum of 2^(8 - length) over the high parts below.
unsigned RuleDistCodeLength(unsigned high);
unsigned RuleDistCodeByte(unsigned high);

struct ItemTrace {
    uint32_t plainLength = 0;
    std::vector<Item> items;
    uint64_t produced = 0;      // bytes the items stand for
    uint64_t bitsUsed = 0;      // bits of items, header excluded
    bool ranPastEnd = false;    // the items needed bits beyond the stream
    unsigned longestCode = 0;   // longest symbol code met
};

// Reads items until they cover the stream's plain length.
ItemTrace ReadItems(std::span<const uint8_t> stream);

// Writes a stream with the given header and items, the last byte filled up
// with 0 bits.
std::vector<uint8_t> WriteItems(uint32_t plainLength, std::span<const Item> items);

// What a list of items expands to, from the initial window (spaces below
// 4,036, zeros above), with every copy put out whole.
std::vector<uint8_t> ApplyItems(std::span<const Item> items);
