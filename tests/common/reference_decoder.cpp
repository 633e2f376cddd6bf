// The plain decoder: see reference_decoder.h. Every size and rule here is
// written out from the format again, on purpose, rather than taken from the
// engine's headers.
#include "tests/common/reference_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr unsigned Symbols = 314;
constexpr unsigned Nodes = 2 * Symbols - 1;  // 627
constexpr unsigned Root = Nodes - 1;         // 626
constexpr unsigned HalveAt = 0x8000;
constexpr unsigned Window = 4096;
constexpr unsigned FirstPosition = Window - 60;  // 4,036: spaces below, zeros above
constexpr unsigned HeaderBytes = 4;
constexpr uint64_t MostPlainPerByte = 48;  // 60 bytes for a copy of at least 10 bits

// The adaptive Huffman tree, as the format describes it: node numbers are
// ranks by weight, the children of a node are an even node and the one
// after it, child[] at 627 or above marks the leaf of symbol child - 627.
struct Model {
    std::array<uint16_t, Nodes + 1> weight{};           // [627]: 0xFFFF, above every weight
    std::array<uint16_t, Nodes> child{};
    std::array<uint16_t, Nodes + Symbols> parent{};     // [627 + s]: the leaf of symbol s

    Model() {
        for (unsigned s = 0; s < Symbols; ++s) {
            weight[s] = 1;
            child[s] = static_cast<uint16_t>(Nodes + s);
            parent[Nodes + s] = static_cast<uint16_t>(s);
        }
        for (unsigned j = Symbols, m = 0; j < Nodes; ++j, m += 2) {
            weight[j] = static_cast<uint16_t>(weight[m] + weight[m + 1]);
            child[j] = static_cast<uint16_t>(m);
            parent[m] = parent[m + 1] = static_cast<uint16_t>(j);
        }
        weight[Nodes] = 0xFFFF;
        parent[Root] = 0;  // the root's mark: node 0 is always a leaf, never a parent
    }

    void SetParentsOf(unsigned below, unsigned node) {
        parent[below] = static_cast<uint16_t>(node);
        if (below < Nodes) parent[below + 1] = static_cast<uint16_t>(node);
    }

    // Halves the leaves (rounding up) and builds the inner nodes again, each
    // inserted after every node of its weight.
    void Rebuild() {
        unsigned j = 0;
        for (unsigned i = 0; i < Nodes; ++i) {
            if (child[i] >= Nodes) {
                weight[j] = static_cast<uint16_t>((weight[i] + 1u) / 2u);
                child[j] = child[i];
                ++j;
            }
        }
        for (unsigned i = 0, node = Symbols; node < Nodes; ++node, i += 2) {
            const unsigned sum = weight[i] + weight[i + 1];
            unsigned k = node;
            while (k > 0 && sum < weight[k - 1]) --k;
            for (unsigned x = node; x > k; --x) {
                weight[x] = weight[x - 1];
                child[x] = child[x - 1];
            }
            weight[k] = static_cast<uint16_t>(sum);
            child[k] = static_cast<uint16_t>(i);
        }
        for (unsigned n = 0; n < Nodes; ++n) SetParentsOf(child[n], n);
    }

    // One more occurrence of symbol s: every node on its path gains one,
    // and a node that would outweigh its upper neighbour first trades
    // places with the last node of its weight.
    void Update(unsigned s) {
        if (weight[Root] >= HalveAt) Rebuild();
        unsigned n = parent[Nodes + s];
        do {
            const unsigned k = weight[n] + 1u;
            weight[n] = static_cast<uint16_t>(k);
            if (k > weight[n + 1]) {
                unsigned l = n + 1;
                while (k > weight[l + 1]) ++l;
                weight[n] = weight[l];
                weight[l] = static_cast<uint16_t>(k);
                const unsigned a = child[n];
                const unsigned b = child[l];
                SetParentsOf(a, l);
                child[l] = static_cast<uint16_t>(a);
                child[n] = static_cast<uint16_t>(b);
                SetParentsOf(b, n);
                n = l;
            }
            n = parent[n];
        } while (n != 0);
    }
};

// The distance's upper 6 bits as a prefix code of 3 to 8 bits: the lengths
// by count, the codes in increasing order of the high part, each length's
// first code the one after the last shorter code with a 0 appended.
struct DistanceCode {
    static constexpr unsigned countOfLength[9] = {0, 0, 0, 1, 3, 8, 12, 24, 16};  // by length 3..8
    unsigned firstCode[9] = {};
    unsigned firstHigh[9] = {};

    DistanceCode() {
        unsigned code = 0, high = 0;
        for (unsigned length = 3; length <= 8; ++length) {
            firstCode[length] = code;
            firstHigh[length] = high;
            code = (code + countOfLength[length]) << 1;
            high += countOfLength[length];
        }
    }
    // The high part whose code `code` of `length` bits is, or 64 for none.
    unsigned HighOf(unsigned code, unsigned length) const {
        if (length < 3 || code < firstCode[length] || code - firstCode[length] >= countOfLength[length]) return 64;
        return firstHigh[length] + code - firstCode[length];
    }
};

class Bits {
public:
    explicit Bits(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    unsigned Take() {
        unsigned bit = 0;
        if (position_ / 8 < bytes_.size()) bit = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u;
        else beyond_ = true;
        ++position_;
        return bit;
    }
    uint64_t position() const { return position_; }
    bool beyond() const { return beyond_; }

private:
    std::span<const uint8_t> bytes_;
    uint64_t position_ = 0;
    bool beyond_ = false;
};

}  // namespace

ReferenceDecode ReferenceExpand(std::span<const uint8_t> stream, uint64_t maxPlain, uint64_t keepPlain) {
    ReferenceDecode r;
    if (stream.size() < HeaderBytes) {
        r.fault = ReferenceFault::HeaderCut;
        return r;
    }
    for (unsigned i = 0; i < HeaderBytes; ++i) r.declaredLength |= uint32_t{stream[i]} << (8 * i);
    const std::span<const uint8_t> body = stream.subspan(HeaderBytes);

    static const DistanceCode distance;
    Model model;
    std::array<uint8_t, Window> window{};
    std::memset(window.data(), ' ', FirstPosition);
    unsigned position = FirstPosition;
    Bits bits(body);
    auto put = [&](uint8_t b) {
        if (r.plain.size() < keepPlain) r.plain.push_back(b);
        window[position] = b;
        position = (position + 1) % Window;
    };

    // Room for what the items can make: 48 bytes per byte of them and one
    // last copy, within the caller's limits.
    r.plain.reserve(static_cast<size_t>(
        std::min({uint64_t{r.declaredLength}, MostPlainPerByte * body.size(), maxPlain, keepPlain}) + 60));
    bool beyond = false;
    while (r.produced < r.declaredLength) {
        if (r.produced >= maxPlain) {
            r.limited = true;
            break;
        }
        unsigned n = model.child[Root];
        while (n < Nodes) n = model.child[n + bits.Take()];
        const unsigned symbol = n - Nodes;
        model.Update(symbol);
        unsigned length = 1, back = 0;
        if (symbol >= 256) {
            length = symbol - 253;
            unsigned code = 0, codeLength = 0, high = 64;
            while (high == 64) {
                code = code << 1 | bits.Take();
                high = distance.HighOf(code, ++codeLength);
            }
            unsigned low = 0;
            for (unsigned i = 0; i < 6; ++i) low = low << 1 | bits.Take();
            back = high * 64 + low + 1;
        }
        if (bits.beyond()) {
            beyond = true;
            break;
        }
        if (symbol < 256) {
            put(static_cast<uint8_t>(symbol));
        } else {
            // Byte by byte: a copy may run on into the bytes it makes.
            unsigned from = (position + Window - back) % Window;
            for (unsigned k = 0; k < length; ++k, from = (from + 1) % Window) put(window[from]);
        }
        r.produced += length;
        ++r.items;
        r.bitsUsed = bits.position();
    }
    if (r.limited) return r;

    const uint64_t bytesUsed = HeaderBytes + (r.bitsUsed + 7) / 8;
    bool paddingZero = true;
    for (uint64_t p = r.bitsUsed; p % 8 != 0; ++p) paddingZero = paddingZero && ((body[p / 8] >> (7 - p % 8)) & 1u) == 0;
    if (r.declaredLength > MostPlainPerByte * body.size()) r.fault = ReferenceFault::LengthTooLarge;
    else if (beyond) r.fault = ReferenceFault::EndsEarly;
    else if (r.produced != r.declaredLength) r.fault = ReferenceFault::WrongLength;
    else if (!paddingZero) r.fault = ReferenceFault::PaddingNotZero;
    else if (bytesUsed < stream.size()) r.fault = ReferenceFault::StrayBytes;
    return r;
}

const char* ReferenceFaultName(ReferenceFault fault) {
    switch (fault) {
        case ReferenceFault::None: return "sound";
        case ReferenceFault::HeaderCut: return "header cut";
        case ReferenceFault::LengthTooLarge: return "length too large";
        case ReferenceFault::EndsEarly: return "ends early";
        case ReferenceFault::WrongLength: return "wrong length";
        case ReferenceFault::PaddingNotZero: return "padding not zero";
        case ReferenceFault::StrayBytes: return "stray bytes";
    }
    return "?";
}
