/*
 * Turns packed bytes into items, items into packed bytes, and items into plain output. Reading and
 * writing both start from a freshly reset model and update it right after a symbol's code, so
 * later codes depend on the items before them. Distance codes are fixed and leave the model alone.
 * Expansion needs no model, only a ring window of recent output.
 */
#include "item_stream.h"

#include "engine/model.h"

#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// The counts add up to 64, one code for each value of a distance's upper six bits.
constexpr std::array<unsigned, 6> DistCountOfLength = {1, 3, 8, 12, 24, 16};  // lengths 3..8

class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    unsigned Bit() {
        const uint64_t byte = pos_ / 8;
        unsigned bit = 0;
        // Bits come highest first. Past the end they read as 0 and only set the flag, while the
        // position still advances, so callers have to check pastEnd().
        if (byte < bytes_.size()) bit = (bytes_[byte] >> (7 - pos_ % 8)) & 1u;
        else pastEnd_ = true;
        ++pos_;
        return bit;
    }
    unsigned Bits(unsigned n) {
        unsigned v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 1) | Bit();
        return v;
    }
    uint64_t position() const { return pos_; }
    bool pastEnd() const { return pastEnd_; }

private:
    std::span<const uint8_t> bytes_;
    uint64_t pos_ = 0;
    bool pastEnd_ = false;
};

class BitWriter {
public:
    void Bit(unsigned b) {
        // A new zero byte starts at each multiple of eight bits, which leaves unused low bits of
        // the last byte at 0.
        if (count_ % 8 == 0) bytes.push_back(0);
        if (b) bytes.back() = static_cast<uint8_t>(bytes.back() | (0x80u >> (count_ % 8)));
        ++count_;
    }
    void Bits(unsigned v, unsigned n) {
        for (unsigned i = n; i-- > 0;) Bit((v >> i) & 1u);
    }
    std::vector<uint8_t> bytes;

private:
    uint64_t count_ = 0;
};

std::unique_ptr<WorkArea> FreshModel() {
    auto w = std::make_unique<WorkArea>();
    ResetModel(*w);
    return w;
}

}  // namespace

Item Literal(uint8_t byte) { return {byte, 0, 0}; }
Item Copy(unsigned length, unsigned distance) {
    // Length 3 gives symbol 256 and length 60 gives 313.
    return {static_cast<uint16_t>(253 + length), static_cast<uint16_t>(distance), 0};
}

std::string Describe(const Item& item) {
    if (!item.IsCopy()) return "lit " + std::to_string(item.symbol);
    return "copy " + std::to_string(item.Length()) + " d " + std::to_string(item.distance);
}

std::string Describe(std::span<const Item> items) {
    std::string out;
    for (const Item& i : items) out += (out.empty() ? "" : ", ") + Describe(i);
    return out;
}

std::string SymbolCode(const WorkArea& w, unsigned s) {
    std::string reversed;
    // Climbs from the leaf to the root, so the bits come out last one first. Siblings sit side by
    // side with the 1 branch at the odd index, hence the test of k's low bit. The result holds
    // only until the next model update.
    for (unsigned k = w.parent[NodeCount + s]; k != RootNode; k = w.parent[k]) reversed += (k & 1u) ? '1' : '0';
    return std::string(reversed.rbegin(), reversed.rend());
}

unsigned SymbolDepth(const WorkArea& w, unsigned s) {
    unsigned depth = 0;
    for (unsigned k = w.parent[NodeCount + s]; k != RootNode; k = w.parent[k]) ++depth;
    return depth;
}

int DecodeFromRoot(const WorkArea& w, const std::string& bits) {
    unsigned n = w.child[RootNode];
    size_t i = 0;
    while (n < NodeCount) {
        if (i == bits.size()) return -1;
        n = w.child[n + (bits[i++] == '1' ? 1u : 0u)];
    }
    // Bits left over after the leaf also give -1, so only an exact code is accepted.
    return i == bits.size() ? static_cast<int>(n - NodeCount) : -1;
}

unsigned RuleDistCodeLength(unsigned high) {
    unsigned first = 0;
    for (unsigned i = 0; i < DistCountOfLength.size(); ++i) {
        // For high part 4, the groups of 1 and 3 end at 4, so it falls in the third group and gets
        // length 5.
        if (high < first + DistCountOfLength[i]) return 3 + i;
        first += DistCountOfLength[i];
    }
    return 0;
}

// The code sits left-aligned in the byte. High part 4 gives 32 + 3 * 16 = 80, and 80 >> 3 leaves
// the five-bit code 01010.
unsigned RuleDistCodeByte(unsigned high) {
    unsigned sum = 0;
    for (unsigned h = 0; h < high; ++h) sum += 1u << (8 - RuleDistCodeLength(h));
    return sum;
}

ItemTrace ReadItems(std::span<const uint8_t> stream) {
    ItemTrace t;
    for (unsigned i = 0; i < PackedHeaderSize && i < stream.size(); ++i)
        t.plainLength |= uint32_t{stream[i]} << (8 * i);
    // An empty or cut-off header yields a trace with no items.
    if (t.plainLength == 0 || stream.size() < PackedHeaderSize) return t;
    BitReader bits(stream.subspan(PackedHeaderSize));
    const auto model = FreshModel();
    // The pastEnd() test ends the loop on a truncated stream; the item that ran over is still
    // recorded.
    while (t.produced < t.plainLength && !bits.pastEnd()) {
        Item item;
        unsigned n = model->child[RootNode];
        while (n < NodeCount) {
            n = model->child[n + bits.Bit()];
            ++item.codeLength;
        }
        item.symbol = static_cast<uint16_t>(n - NodeCount);
        // The update must follow the symbol and precede the next walk, as in WriteItems, or the
        // two trees drift apart.
        model->currentSymbol = item.symbol;
        UpdateModel(*model);
        if (item.IsCopy()) {
            // Prefix code bit by bit against the rule's codes.
            static const std::vector<std::pair<unsigned, unsigned>> codes = [] {
                std::vector<std::pair<unsigned, unsigned>> c;  // (length, code) by high part
                for (unsigned h = 0; h < 64; ++h)
                    c.emplace_back(RuleDistCodeLength(h), RuleDistCodeByte(h) >> (8 - RuleDistCodeLength(h)));
                return c;
            }();
            // 64 lies outside the high parts 0..63 and means that no code has matched yet.
            unsigned code = 0, length = 0, high = 64;
            while (high == 64 && length < 8) {
                code = (code << 1) | bits.Bit();
                ++length;
                for (unsigned h = 0; h < 64; ++h)
                    if (codes[h].first == length && codes[h].second == code) high = h;
            }
            // The low six bits follow the prefix uncoded: 01010 then 101100 is 4 * 64 + 44 = 300.
            item.distance = static_cast<uint16_t>(high * 64 + bits.Bits(6));
        }
        if (item.codeLength > t.longestCode) t.longestCode = item.codeLength;
        // A final copy counts in full, so produced can exceed plainLength.
        t.produced += item.Length();
        t.items.push_back(item);
    }
    t.ranPastEnd = bits.pastEnd();
    t.bitsUsed = bits.position();
    return t;
}

// The header takes plainLength as given, without comparing it with the items, so a test can make
// them disagree. Distances must stay below 4096 to have a prefix code.
std::vector<uint8_t> WriteItems(uint32_t plainLength, std::span<const Item> items) {
    std::vector<uint8_t> out;
    for (unsigned i = 0; i < PackedHeaderSize; ++i) out.push_back(static_cast<uint8_t>(plainLength >> (8 * i)));
    BitWriter bits;
    const auto model = FreshModel();
    for (const Item& item : items) {
        // The code has to be taken before the update below, which may move the leaf.
        for (const char c : SymbolCode(*model, item.symbol)) bits.Bit(c == '1');
        model->currentSymbol = item.symbol;
        UpdateModel(*model);
        if (item.IsCopy()) {
            const unsigned high = item.distance / 64u;
            const unsigned length = RuleDistCodeLength(high);
            bits.Bits(RuleDistCodeByte(high) >> (8 - length), length);
            bits.Bits(item.distance % 64u, 6);
        }
    }
    out.insert(out.end(), bits.bytes.begin(), bits.bytes.end());
    return out;
}

std::vector<uint8_t> ApplyItems(std::span<const Item> items) {
    std::array<uint8_t, WindowSize> window{};
    std::memset(window.data(), ' ', InitialWindowFill);
    unsigned pos = InitialWindowFill;
    std::vector<uint8_t> out;
    auto put = [&](uint8_t b) {
        out.push_back(b);
        window[pos] = b;
        pos = (pos + 1) % WindowSize;
    };
    for (const Item& item : items) {
        if (!item.IsCopy()) {
            put(static_cast<uint8_t>(item.symbol));
            continue;
        }
        // Distance 0 means the byte just written. Adding WindowSize keeps the difference from
        // dropping below zero near the ring's start.
        unsigned source = (pos + WindowSize - item.distance - 1) % WindowSize;
        // Each byte is stored before the next is read, so a copy may overlap its own output: as
        // first item, length 3 at distance 0 repeats the window's last space three times.
        for (unsigned k = 0; k < item.Length(); ++k, source = (source + 1) % WindowSize) put(window[source]);
    }
    return out;
}
