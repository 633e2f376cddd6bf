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
//     decoder of the format. Far from the blocks' ends, where no callback
//     can come within an item, a 64-bit buffer stands in for it and is
//     turned back into the exact register when the fast run ends.
//   * In the fast run the window is left alone: the run's bytes are all in
//     outBlock, so copies read from there or, for older bytes, from the
//     window, and the window takes the run's last bytes when it ends.
//   * The walk down the code tree goes two levels per load: a cache of each
//     node's grandchildren, local to the call and kept exact by the model's
//     exchanges (a handful per symbol at most), turns two dependent loads
//     into one. In the fast run the top levels come from a table instead,
//     kept exact the same way: one load gives the symbol of a short code
//     or the node where a long one goes on, and the nodes passed are
//     known by their places in it (TopLevels says how many levels pay).
//   * The decoder keeps the nodes that a symbol's code passes, so the model's
//     update raises them without a parent load per level.
//   * A small target (the DOS program, where every instruction costs the
//     same) keeps the model's weights as gaps while it decodes, so that a
//     level of the update is four instructions, and runs the common items
//     of its fast run as written-out 386 code (SmallItems).
//   * The count of bytes produced has 64 bits: a stream whose last copy
//     passes 2^32 ends there as one that makes more than it declares.
#include "engine/decoder.h"
#include "engine/distance_code.h"
#include "engine/engine.h"
#include "engine/model.h"
#include "engine/streams.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

// The slow paths, out of line so the loop stays small. The caller has put
// its locals back into the work area; the callbacks may read the counters.
[[gnu::noinline]] void NextInputBlock(WorkArea& w) { RefillInput(w); }
[[gnu::noinline]] void FlushOutputBlock(WorkArea& w) { FlushOutput(w); }

// The fast run of items: far from both block ends no callback can come
// within an item, so the bits may come from a 64-bit buffer filled eight
// bytes at a time and the bytes need no per-byte block check. Only the
// state the exact register would have at an item's end is handed back.
//
// Input: an item takes at most 32 bits of symbol code (deeper paths cannot
// occur below a root weight of 0x8000) and 14 of distance, so one refill to
// 56 bits or more per item suffices, and with 16 bytes left before the end
// of inBlock the exact register cannot take the block's last byte.
// Output: an item adds at most 60 bytes; copies write whole 8-byte words,
// up to 64 bytes from the item's start, and the bytes past the item are
// overwritten by later ones before outBlock goes out.
constexpr unsigned FastInputMargin = 16;
constexpr unsigned FastOutputMargin = LookaheadSize + 1 + 8;

// Copies length bytes, or up to 15 more, as 8-byte words from src to dst:
// most copies are at most 16 bytes and take no loop.
[[gnu::always_inline, maybe_unused]] inline void CopyWords(uint8_t* dst, const uint8_t* src, unsigned length) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + 8, src + 8, 8);
    if (length > 16) [[unlikely]] {
        for (unsigned k = 16; k < length; k += 8) std::memcpy(dst + k, src + k, 8);
    }
}

// For a copy from d = 1..7 bytes back: RepeatIndex[d][k] = k % d for the
// first 8 bytes, and [d][8] the smallest multiple of d that is 8 or more.
constexpr auto RepeatIndex = [] {
    std::array<std::array<uint8_t, 9>, 8> t{};
    for (unsigned d = 1; d < 8; ++d) {
        for (unsigned k = 0; k < 8; ++k) t[d][k] = static_cast<uint8_t>(k % d);
        t[d][8] = static_cast<uint8_t>((8 + d - 1) / d * d);
    }
    return t;
}();

// The model's update after a symbol whose code passed path[0..depth - 1];
// a path too deep to have been kept goes by the parent links.
[[gnu::always_inline, maybe_unused]] inline void UpdateAfterSymbol(WorkArea& w, DecodeCache& cache, unsigned symbol,
                                                     const uint16_t* path, unsigned depth) {
    w.currentSymbol = static_cast<uint16_t>(symbol);
    if (depth <= MaxPathDepth) [[likely]] {
        UpdateModelOnPath(w, path, depth, &cache);
    } else {
        UpdateModel(w);
        RefreshDecodeCache(w, cache);
    }
}

// The rest of a code longer than the table's levels, from the node x where
// the table leaves it, two levels per load through the grandchild cache,
// keeping the nodes passed in deep[] (MaxPathDepth of them); x becomes the
// symbol. A code deeper than that is counted on, for the update to go by
// the parents.
template <class Cache>
[[gnu::always_inline]] inline void FinishWalk(const Cache& cache, const uint16_t* child, unsigned& x,
                                              uint16_t* deep, unsigned& depth, uint64_t& buf, unsigned& avail) {
    for (;;) {
        const unsigned b1 = static_cast<unsigned>(buf >> 63);
        const unsigned g = cache.grand[x][b1];
        deep[depth % MaxPathDepth] = static_cast<uint16_t>(child[x] + b1);
        ++depth;
        if (g >= NodeCount) {
            buf <<= 1;
            avail -= 1;
            x = g - NodeCount;
            return;
        }
        const unsigned node2 = g + static_cast<unsigned>((buf >> 62) & 1);
        deep[depth % MaxPathDepth] = static_cast<uint16_t>(node2);
        ++depth;
        buf <<= 2;
        avail -= 2;
        const unsigned below = child[node2];
        if (below >= NodeCount) {
            x = below - NodeCount;
            return;
        }
        x = node2;
    }
}

// The end of a fast run that made `made` bytes, ending at `out`: the counts
// go back, and the window takes the run's last 4,096 bytes at most, in ring
// order.
[[gnu::always_inline]] inline void EndRun(WorkArea& w, const uint8_t* out, unsigned made, unsigned outFillAtStart,
                                          unsigned windowAtStart, unsigned& outFillRef, unsigned& windowPosRef,
                                          uint64_t& producedRef) {
    producedRef += made;
    outFillRef = outFillAtStart + made;
    const unsigned windowEnd = (windowAtStart + made) & WindowMask;
    windowPosRef = windowEnd;
    const unsigned keep = made < WindowSize ? made : WindowSize;
    const unsigned first = (windowEnd - keep) & WindowMask;
    const uint8_t* from = out - keep;
    const unsigned toRingEnd = WindowSize - first;
    if (keep <= toRingEnd) {
        std::memcpy(w.window + first, from, keep);
    } else {
        std::memcpy(w.window + first, from, toRingEnd);
        std::memcpy(w.window, from + toRingEnd, keep - toRingEnd);
    }
}

template <class Cache>
[[gnu::always_inline]] inline void FastItems(WorkArea& w, Cache& cache, unsigned& inPosRef, unsigned inFill,
                                             unsigned& outFillRef, unsigned outCapacity, unsigned& windowPosRef,
                                             uint64_t& producedRef, uint32_t& bitsRef, unsigned& bitCountRef) {
    const uint16_t* const child = w.child;
    const uint8_t* const window = w.window;
    uint8_t* const outBlock = w.outBlock;
    const uint8_t* const inBlock = w.inBlock;

    // Next bit at bit 63; the bits below the `avail` counted ones are either
    // 0 or the stream's next bits, so an OR with a fresh load keeps them.
    uint64_t buf = static_cast<uint64_t>(bitsRef) << 48;
    unsigned avail = bitCountRef;
    const uint8_t* in = inBlock + inPosRef;
    const uint8_t* const inLast = inBlock + inFill - FastInputMargin;
    uint8_t* out = outBlock + outFillRef;
    uint8_t* const start = out;
    // The bytes of this run live only in outBlock until its end; older ones
    // are in the window, which no store of the run touches.
    const unsigned outFillAtStart = outFillRef;
    const unsigned windowAtStart = windowPosRef;
    const size_t roomLeft = outCapacity - outFillRef - (FastOutputMargin - 1);
    const auto plainLeft = static_cast<size_t>(w.plainCount - producedRef);  // below plainCount at the start
    uint8_t* const outStop = start + (roomLeft < plainLeft ? roomLeft : plainLeft);

    do {
        {
            uint64_t next;
            std::memcpy(&next, in, 8);
            if constexpr (std::endian::native == std::endian::little) next = __builtin_bswap64(next);
            buf |= next >> avail;
            in += (63 - avail) >> 3;
            avail |= 56;
        }
        // The code's first levels from the table, where most codes end;
        // the nodes they pass are known by their heap indices.
        const unsigned codeStart = static_cast<unsigned>(buf >> (64 - TopLevels));
        const uint32_t entry = cache.top[codeStart];
        const unsigned depth = entry >> 16;
        unsigned symbol = entry & 0xFFFF;  // or, for a longer code, the node reached
        uint16_t deep[MaxPathDepth];
        unsigned deepCount = 0;
        unsigned top;
        if (depth != 0) {
            buf <<= depth;
            avail -= depth;
            top = ((1u << TopLevels) | codeStart) >> (TopLevels - depth);
        } else {
            buf <<= TopLevels;
            avail -= TopLevels;
            top = (1u << TopLevels) | codeStart;
            FinishWalk(cache, child, symbol, deep, deepCount, buf, avail);
        }
        UpdateModelOnCode(w, cache, symbol, top, deep, deepCount);

        if (symbol < 256) {
            *out++ = static_cast<uint8_t>(symbol);
            continue;
        }
        const unsigned length = symbol - 253;
        const unsigned v = static_cast<unsigned>(buf >> 56);
        const unsigned codeLength = distLengthOfByte[v];
        const unsigned distance = (static_cast<unsigned>(distHighOfByte[v]) << 6) |
                                  (static_cast<unsigned>(buf >> (58 - codeLength)) & 63);
        buf <<= codeLength + 6;
        avail -= codeLength + 6;

        const size_t d = distance + 1u;  // 1..4,096 bytes back
        const size_t inBlockNow = static_cast<size_t>(out - outBlock);
        if (d <= inBlockNow) {
            const uint8_t* src = out - d;
            if (d >= 8) {
                // Each word reads only bytes that are already final.
                CopyWords(out, src, length);
            } else {
                // A short period: its first 8 bytes one by one from the d
                // bytes before, then words from a whole number of periods
                // back, at least 8 and never before out - d.
                for (unsigned k = 0; k < 8; ++k) out[k] = src[RepeatIndex[d][k]];
                const unsigned period = RepeatIndex[d][8];
                CopyWords(out + 8, out + 8 - period, length > 8 ? length - 8 : 0);
            }
        } else {
            const size_t producedNow = static_cast<size_t>(out - start);
            const unsigned slot = static_cast<unsigned>(windowAtStart + producedNow - d) & WindowMask;
            if (d >= producedNow + length && slot + length <= WindowSize) {
                // All from before the run, in one stretch of the ring; the
                // window's tail keeps the last word's read in bounds.
                CopyWords(out, window + slot, length);
            } else {
                for (unsigned k = 0; k < length; ++k) {
                    // Bytes of a copy that reach into this block's own bytes.
                    out[k] = d <= inBlockNow + k ? *(out + k - d)
                                                    : window[(windowAtStart + producedNow + k - d) & WindowMask];
                }
            }
        }
        out += length;
    } while (out < outStop && in <= inLast);

    // Back to the exact register: at an item's end it holds 8 to 15 bits,
    // as many as make the bits taken a whole number of bytes.
    const unsigned count = 8 + (avail & 7);
    inPosRef = static_cast<unsigned>(in - inBlock) - (avail - count) / 8;
    bitCountRef = count;
    bitsRef = static_cast<uint32_t>(buf >> 48) & (0xFFFFu << (16 - count)) & 0xFFFFu;

    EndRun(w, out, static_cast<unsigned>(out - start), outFillAtStart, windowAtStart, outFillRef, windowPosRef,
           producedRef);
}

// The rest of a long code on a small target, one level per bit from the
// node whose children start at `below`, with the next bit at bit 31 of
// buf; gives the symbol. In C++:
//     do {
//         below = child[below + (buf >> 31)];
//         buf <<= 1;
//         --avail;
//     } while (below < NodeCount);
//     return below - NodeCount;
// Written out for the 386, where the bit shifted out lands in the carry
// and is added from there: six instructions a level where the compiler
// makes nine, and under DOSBox every instruction costs the same. The text
// assembles alike for the 386 in 16-bit mode and for x86-64, so the tests
// on this machine run it.
[[gnu::always_inline, maybe_unused]] inline unsigned WalkOnSmall(const WorkArea& w, uintptr_t below, uint32_t& buf, unsigned& avail) {
#if defined(__i386__) || defined(__x86_64__)
    asm("1:\n\t"
        "addl %[buf], %[buf]\n\t"
        "adcl $0, %k[below]\n\t"
        "movzwl %c[child](%[w],%[below],2), %k[below]\n\t"
        "decl %[avail]\n\t"
        "cmpl %[nodes], %k[below]\n\t"
        "jb 1b"
        : [below] "+r"(below), [buf] "+r"(buf), [avail] "+r"(avail)
        : [w] "r"(&w), [child] "i"(offsetof(WorkArea, child)), [nodes] "i"(NodeCount)
        : "cc", "memory");
#else
    do {
        below = w.child[below + (buf >> 31)];
        buf <<= 1;
        --avail;
    } while (below < NodeCount);
#endif
    return static_cast<unsigned>(below) - NodeCount;
}

// ---- A small target's items, written out ---------------------------------------
//
// The common items of a small target's fast run as the 386 runs them best:
// seven registers (the work area, the bit buffer, the output position and
// four for the work), the rest of the state in memory (SmallRun), where a
// compiler keeps the same state but moves it between memory and registers
// several times an item. It is the C++ of FastItemsSmall step for step: the
// same fills at the same places, the table of the top levels, the walk one
// level per bit, the climb by gaps with its exchanges, the literal, the
// distance and the copies from this block or from one stretch of the
// window. Two things it hands back half done, for the C++ to finish: an
// exchange in the top levels, whose table wants renewing (the symbol
// decoded, the exchange made but for that), and a copy of another kind (its
// length and distance decoded). The text assembles alike for the 386 in
// 16-bit mode and for x86-64, so the tests on this machine run these very
// instructions for both targets.
struct SmallRun {
    const uint8_t* in;   // the next input byte
    uint8_t* outBase;    // outBlock
    uintptr_t ringBase;  // the window position of the run's first byte, less that byte's address
    uint8_t* savedOut;   // the output position while its register scans
    uint32_t avail;      // bits in the buffer
    uint32_t items;      // items left in the round
    uint32_t symbol;     // handed back: the symbol (RenewTops), or the copy's length (SlowCopy)
    uint32_t n, l;       // RenewTops: the nodes exchanged
    uint32_t back;       // SlowCopy: how far back the copy begins (1..4,096)
    uint32_t resume;     // not 0: the C++ has renewed the table, the climb goes on above l
};
enum class SmallEnd : uint8_t { RoundDone = 0, RenewTops = 1, SlowCopy = 2 };

// Only a small target's build has them (elsewhere the C++ runs).
#if TV_SMALL_TARGET && (defined(__i386__) || defined(__x86_64__))
#define TV_SMALL_ITEMS_WRITTEN_OUT 1
#else
#define TV_SMALL_ITEMS_WRITTEN_OUT 0
#endif

#if TV_SMALL_ITEMS_WRITTEN_OUT
// The fields of the SmallRun, which lives in the work area at %[run].
#if defined(__x86_64__)
#define TV_RUN_FIELD(pointers, words) #pointers "*8+" #words "*4+%c[run](%[w])"
#else
#define TV_RUN_FIELD(pointers, words) #pointers "*4+" #words "*4+%c[run](%[w])"
#endif
#define TV_RUN_IN TV_RUN_FIELD(0, 0)
#define TV_RUN_OUT_BASE TV_RUN_FIELD(1, 0)
#define TV_RUN_RING_BASE TV_RUN_FIELD(2, 0)
#define TV_RUN_SAVED_OUT TV_RUN_FIELD(3, 0)
#define TV_RUN_AVAIL TV_RUN_FIELD(4, 0)
#define TV_RUN_ITEMS TV_RUN_FIELD(4, 1)
#define TV_RUN_SYMBOL TV_RUN_FIELD(4, 2)
#define TV_RUN_N TV_RUN_FIELD(4, 3)
#define TV_RUN_L TV_RUN_FIELD(4, 4)
#define TV_RUN_BACK TV_RUN_FIELD(4, 5)
#define TV_RUN_RESUME TV_RUN_FIELD(4, 6)
static_assert(offsetof(SmallRun, avail) == 4 * sizeof(void*) && offsetof(SmallRun, resume) == 4 * sizeof(void*) + 24);
// Two bytes into the buffer when it holds 16 bits or fewer, as fill() does.
#define TV_SMALL_FILL(skip)                          \
    "cmpl $16, " TV_RUN_AVAIL "\n\t"                 \
    "ja " skip "\n\t"                                \
    "mov " TV_RUN_IN ", %[t3]\n\t"                   \
    "movzwl (%[t3]), %k[t0]\n\t"                     \
    "imull $0x01000100, %k[t0], %k[t0]\n\t"          \
    "andl $0xFFFF0000, %k[t0]\n\t"                   \
    "movl " TV_RUN_AVAIL ", %k[t1]\n\t"              \
    "shrl %%cl, %k[t0]\n\t"                          \
    "orl %k[t0], %[buf]\n\t"                         \
    "add $2, %[t3]\n\t"                              \
    "mov %[t3], " TV_RUN_IN "\n\t"                   \
    "addl $16, " TV_RUN_AVAIL "\n"
// The top levels' count (TopLevels) for the text: six pay best here (on the
// two DOS payloads five cost 0.2 to 1.5 % more instructions, seven 3 to 7 %).
#define TV_TOP "6"
// Node x at heap index h (0: not in the top levels) gets its entry of the
// table's last level anew when h is on it (64..127), as EnterLastLevel
// gives it: its symbol with the code's length, or x itself. Uses the
// output register, saved.
#define TV_SMALL_LAST_LEVEL_ENTRY(h, x, label)                       \
    "cmpl $(1 << " TV_TOP "), %k[" h "]\n\t"                         \
    "jb " label "2f\n\t"                                            \
    "movzwl %c[child](%[w],%[" x "],2), %k[out]\n\t"                \
    "cmpl $627, %k[out]\n\t"                                         \
    "jb " label "1f\n\t"                                            \
    "addl $(" TV_TOP " << 16) - 627, %k[out]\n\t"                    \
    "jmp " label "0f\n"                                              \
    label "1:\n\t"                                                   \
    "movl %k[" x "], %k[out]\n"                                       \
    label "0:\n\t"                                                   \
    "movl %k[out], %c[top]-(4 << " TV_TOP ")(%[w],%[" h "],4)\n"       \
    label "2:\n\t"
static_assert(TopLevels == 6 && NodeCount == 627, "TV_TOP and the text below spell them out");
static_assert(offsetof(WorkArea, window) == 0, "the window is the work area's first field");

// The distance code's tables where the items reach them from the work
// area's address: in the match finder's treeParent, which a decode never
// uses, the prefix's length plus the 6 plain bits, then the high part, by
// the next 8 bits. Behind them the SmallRun, which would otherwise take
// the small target's little stack.
inline constexpr size_t SmallDistanceTables = offsetof(WorkArea, treeParent);
inline constexpr size_t SmallRunAt = (SmallDistanceTables + 512 + alignof(SmallRun) - 1) / alignof(SmallRun) *
                                     alignof(SmallRun);
static_assert(SmallRunAt + sizeof(SmallRun) <= offsetof(WorkArea, treeParent) + sizeof(WorkArea::treeParent));

inline void PutSmallDistanceTables(WorkArea& w) {
    auto* const tables = reinterpret_cast<uint8_t*>(w.treeParent);
    for (unsigned v = 0; v < 256; ++v) {
        tables[v] = static_cast<uint8_t>(distLengthOfByte[v] + 6u);
        tables[256 + v] = distHighOfByte[v];
    }
}

// Runs the round's items from the state in the work area's SmallRun, `buf`
// and `out`, with the model by gaps and the cache in the work area, until
// the round is done or an item is handed back (then the run's count of
// items still counts it).
template <class Cache>
[[gnu::always_inline]] inline SmallEnd SmallItems(WorkArea& w, uint32_t& buf, uint8_t*& out) {
    uintptr_t t0, t1, t2, t3;
    asm volatile(
        "cmpl $0, " TV_RUN_RESUME "\n\t"
        "jne 98f\n"
        // An item: its symbol's code.
        "0:\n\t"
        TV_SMALL_FILL("1f")
        "1:\n\t"
        "movl %[buf], %k[t0]\n\t"
        "shrl $(32 - " TV_TOP "), %k[t0]\n\t"
        "movl %c[top](%[w],%[t0],4), %k[t2]\n\t"
        "movl %k[t2], %k[t1]\n\t"
        "shrl $16, %k[t1]\n\t"
        "jz 5f\n\t"  // a code longer than the table's levels
        "movzwl %w[t2], %k[t2]\n\t"
        "shll %%cl, %[buf]\n\t"
        "subl %k[t1], " TV_RUN_AVAIL "\n"
        // The climb by gaps from the symbol's leaf (RaiseUntilMoveByGaps).
        "6:\n\t"
        "movzwl %c[parent]+1254(%[w],%[t2],2), %k[t3]\n"  // parent[627 + symbol]
        "65:\n\t"
        "subw $1, %c[gap](%[w],%[t3],2)\n\t"
        "jc 8f\n"
        "7:\n\t"
        "incw %c[gap]-2(%[w],%[t3],2)\n\t"
        "movzwl %c[parent](%[w],%[t3],2), %k[t3]\n\t"
        "subw $1, %c[gap](%[w],%[t3],2)\n\t"
        "jnc 7b\n"
        "8:\n\t"
        "incw %c[gap](%[w],%[t3],2)\n\t"
        "cmpl %[mark], %k[t3]\n\t"
        "jne 20f\n\t"  // node t3 moves first
        // A literal, or a copy.
        "cmpl $256, %k[t2]\n\t"
        "jae 30f\n\t"
        "movb %b[t2], (%[out])\n\t"
        "inc %[out]\n"
        "10:\n\t"
        "decl " TV_RUN_ITEMS "\n\t"
        "jnz 0b\n\t"
        "xorl %k[t0], %k[t0]\n\t"  // RoundDone
        "jmp 99f\n"

        // The rest of a long code, one level per bit (WalkOnSmall).
        "5:\n\t"
        "shll $" TV_TOP ", %[buf]\n\t"
        "subl $" TV_TOP ", " TV_RUN_AVAIL "\n\t"
        TV_SMALL_FILL("51f")
        "51:\n\t"
        "movzwl %c[child](%[w],%[t2],2), %k[t2]\n"
        "52:\n\t"
        "addl %[buf], %[buf]\n\t"
        "adcl $0, %k[t2]\n\t"
        "movzwl %c[child](%[w],%[t2],2), %k[t2]\n\t"
        "decl " TV_RUN_AVAIL "\n\t"
        "cmpl $627, %k[t2]\n\t"
        "jb 52b\n\t"
        "subl $627, %k[t2]\n\t"
        "jmp 6b\n"

        // Node t3 has a gap of 0: it trades places with the last node l of
        // its run, the first from t3 + 1 on whose gap is not 0, and l takes
        // the raise (ExchangeRaiseByGaps).
        "20:\n\t"
        "movl %k[t2], " TV_RUN_SYMBOL "\n\t"
        "lea 1(%[t3]), %[t0]\n\t"
        "cmpw $0, %c[gap](%[w],%[t0],2)\n\t"
        "jne 21f\n\t"
        // Two gaps a step: the root's is never 0, so the scan stops at
        // the pair that holds it at the latest (a count of pairs to the
        // sentinel and one beyond, within the work area, bounds it).
        "mov %[out], " TV_RUN_SAVED_OUT "\n\t"
        "lea %c[gap]+2(%[w],%[t0],2), %[out]\n\t"
        "movl $314, %k[t1]\n\t"
        "xorl %k[t0], %k[t0]\n\t"
        "repe scasl\n\t"
        "lea -%c[gap]-4(%[out]), %[t0]\n\t"
        "sub %[w], %[t0]\n\t"
        "shr $1, %[t0]\n\t"  // the node of the pair's first gap
        "cmpw $0, -4(%[out])\n\t"
        "jne 22f\n\t"
        "inc %[t0]\n"  // its second
        "22:\n\t"
        "mov " TV_RUN_SAVED_OUT ", %[out]\n"
        "21:\n\t"
        "decw %c[gap](%[w],%[t0],2)\n\t"
        "incw %c[gap]-2(%[w],%[t0],2)\n\t"
        // What hangs below them changes places (ExchangeSubtrees).
        "movzwl %c[child](%[w],%[t3],2), %k[t1]\n\t"
        "movzwl %c[child](%[w],%[t0],2), %k[t2]\n\t"
        "movw %w[t1], %c[child](%[w],%[t0],2)\n\t"
        "movw %w[t2], %c[child](%[w],%[t3],2)\n\t"
        "movw %w[t0], %c[parent](%[w],%[t1],2)\n\t"
        "cmpl $627, %k[t1]\n\t"
        "adcl $0, %k[t1]\n\t"
        "movw %w[t0], %c[parent](%[w],%[t1],2)\n\t"
        "movw %w[t3], %c[parent](%[w],%[t2],2)\n\t"
        "cmpl $627, %k[t2]\n\t"
        "adcl $0, %k[t2]\n\t"
        "movw %w[t3], %c[parent](%[w],%[t2],2)\n\t"
        "movzwl %c[heapIndex](%[w],%[t0],2), %k[t1]\n\t"
        "orw %c[heapIndex](%[w],%[t3],2), %w[t1]\n\t"
        "jnz 25f\n\t"
        "movzwl %c[parent](%[w],%[t0],2), %k[t3]\n\t"
        "movl " TV_RUN_SYMBOL ", %k[t2]\n\t"
        "jmp 65b\n"
        // One of them at least is in the top levels. On their last level
        // (heap indices 64..127), where most of these exchanges fall, only
        // the node's entry in the table changes (EnterLastLevel); higher up
        // the C++ renews the table.
        "25:\n\t"
        "movzwl %c[heapIndex](%[w],%[t0],2), %k[t1]\n\t"
        "movzwl %c[heapIndex](%[w],%[t3],2), %k[t2]\n\t"
        "cmpl $(1 << " TV_TOP "), %k[t1]\n\t"
        "jae 26f\n\t"
        "testl %k[t1], %k[t1]\n\t"
        "jnz 29f\n"
        "26:\n\t"
        "cmpl $(1 << " TV_TOP "), %k[t2]\n\t"
        "jae 27f\n\t"
        "testl %k[t2], %k[t2]\n\t"
        "jnz 29f\n"
        "27:\n\t"
        "mov %[out], " TV_RUN_SAVED_OUT "\n\t"
        TV_SMALL_LAST_LEVEL_ENTRY("t1", "t0", "271")
        TV_SMALL_LAST_LEVEL_ENTRY("t2", "t3", "272")
        "mov " TV_RUN_SAVED_OUT ", %[out]\n\t"
        "movzwl %c[parent](%[w],%[t0],2), %k[t3]\n\t"
        "movl " TV_RUN_SYMBOL ", %k[t2]\n\t"
        "jmp 65b\n"
        "29:\n\t"  // handed back
        "movl %k[t3], " TV_RUN_N "\n\t"
        "movl %k[t0], " TV_RUN_L "\n\t"
        "movl $1, %k[t0]\n\t"  // RenewTops
        "jmp 99f\n"

        // A copy: its distance, then its bytes.
        "30:\n\t"
        TV_SMALL_FILL("31f")
        "31:\n\t"
        "movl %[buf], %k[t0]\n\t"
        "shrl $24, %k[t0]\n\t"
        "movzbl %c[dist](%[w],%[t0]), %k[t1]\n\t"
        "movzbl %c[dist]+256(%[w],%[t0]), %k[t0]\n\t"
        "shll $6, %k[t0]\n\t"
        "movl %[buf], %k[t3]\n\t"
        "roll %%cl, %k[t3]\n\t"
        "andl $63, %k[t3]\n\t"
        "orl %k[t3], %k[t0]\n\t"
        "shll %%cl, %[buf]\n\t"
        "subl %k[t1], " TV_RUN_AVAIL "\n\t"
        "incl %k[t0]\n\t"  // d, 1..4,096 back
        "subl $253, %k[t2]\n\t"  // the length
        "mov %[out], %[t3]\n\t"
        "sub " TV_RUN_OUT_BASE ", %[t3]\n\t"  // the bytes of this block
        "cmp %[t3], %[t0]\n\t"
        "ja 40f\n\t"
        "cmpl $4, %k[t0]\n\t"
        "jb 45f\n\t"  // a period of 1 to 3 bytes
        "mov %[out], %[t3]\n\t"
        "sub %[t0], %[t3]\n"
        // Words from t3 to out: each reads only bytes already final.
        "35:\n\t"
        "movl (%[t3]), %k[t1]\n\t"
        "movl %k[t1], (%[out])\n\t"
        "movl 4(%[t3]), %k[t1]\n\t"
        "movl %k[t1], 4(%[out])\n\t"
        "cmpl $8, %k[t2]\n\t"
        "jbe 39f\n\t"
        "movl $8, %k[t0]\n"
        "38:\n\t"
        "movl (%[t3],%[t0]), %k[t1]\n\t"
        "movl %k[t1], (%[out],%[t0])\n\t"
        "addl $4, %k[t0]\n\t"
        "cmpl %k[t2], %k[t0]\n\t"
        "jb 38b\n"
        "39:\n\t"
        "add %[t2], %[out]\n\t"
        "jmp 10b\n"
        // From before this block: in one stretch of the ring, or handed back.
        "40:\n\t"
        "add %[t2], %[t3]\n\t"
        "cmp %[t3], %[t0]\n\t"
        "jb 45f\n\t"  // it runs on into this block's bytes
        "mov %[out], %[t3]\n\t"
        "add " TV_RUN_RING_BASE ", %[t3]\n\t"
        "sub %[t0], %[t3]\n\t"
        "andl $4095, %k[t3]\n\t"  // its first byte's window position
        "lea (%[t3],%[t2]), %[t1]\n\t"
        "cmp $4096, %[t1]\n\t"
        "ja 45f\n\t"  // it wraps
        "add %[w], %[t3]\n\t"
        "jmp 35b\n"
        "45:\n\t"
        "movl %k[t2], " TV_RUN_SYMBOL "\n\t"
        "movl %k[t0], " TV_RUN_BACK "\n\t"
        "movl $2, %k[t0]\n\t"  // SlowCopy
        "jmp 99f\n"
        // Back after the C++ renewed the top levels: the climb goes on above
        // l, and the item is finished.
        "98:\n\t"
        "movl $0, " TV_RUN_RESUME "\n\t"
        "movl " TV_RUN_L ", %k[t0]\n\t"
        "movzwl %c[parent](%[w],%[t0],2), %k[t3]\n\t"
        "movl " TV_RUN_SYMBOL ", %k[t2]\n\t"
        "jmp 65b\n"
        "99:"
        : [t0] "=&a"(t0), [t1] "=&c"(t1), [t2] "=&d"(t2), [t3] "=&S"(t3), [out] "+D"(out), [buf] "+r"(buf)
        : [w] "r"(&w), [run] "i"(SmallRunAt), [gap] "i"(offsetof(WorkArea, weight)), [parent] "i"(offsetof(WorkArea, parent)),
          [child] "i"(offsetof(WorkArea, child)), [top] "i"(offsetof(WorkArea, treeLeft) + offsetof(Cache, top)),
          [heapIndex] "i"(offsetof(WorkArea, treeLeft) + offsetof(Cache, heapIndex)),
          [dist] "i"(SmallDistanceTables), [mark] "i"(RootParent)
        : "cc", "memory");
    (void)t1;
    (void)t2;
    (void)t3;
    return static_cast<SmallEnd>(t0);
}
#endif

// The fast run for a small target, whose widest register has 32 bits: the
// bits come from a 32-bit buffer, filled two bytes at a time before each
// symbol, before the rest of a long code and before each distance; a
// code's first levels come from the table, the rest is walked one level
// per bit, with no grandchild cache (on such a machine its upkeep at every
// exchange costs more than it saves); the model is raised by gaps through
// its parent links; copies move 4-byte words. The same contract as
// FastItems: far from both block ends, the exact register handed back.
//
// Input: a symbol's code has at most 24 bits below a root weight of
// 0x8000 and a distance 14, and the buffer holds 25 or more after a fill,
// so no read within an item checks for bits; an item and the final fill
// take at most 12 bytes, so with 16 left the block's last byte is never
// reached. Output: as for FastItems, with 4-byte words.
constexpr unsigned MaxItemInput = 6;  // three fills of 2 bytes for 24 + 14 bits
// Only a small target's decoder calls it: other builds leave it unused.
[[gnu::always_inline, maybe_unused]] inline void FastItemsSmall(WorkArea& w, DecodeCache& cache, unsigned& inPosRef,
                                                                unsigned inFill, unsigned& outFillRef,
                                                                unsigned outCapacity, unsigned& windowPosRef,
                                                                uint64_t& producedRef, uint32_t& bitsRef,
                                                                unsigned& bitCountRef) {
    [[maybe_unused]] const uint16_t* const child = w.child;
    const uint8_t* const window = w.window;
    uint8_t* const outBlock = w.outBlock;
    const uint8_t* const inBlock = w.inBlock;

    // Next bit at bit 31; the bits below the `avail` counted ones are 0.
    uint32_t buf = bitsRef << 16;
    unsigned avail = bitCountRef;
    const uint8_t* in = inBlock + inPosRef;
    const uint8_t* const inLast = inBlock + inFill - FastInputMargin;
    // Two bytes at a time, at most once per call: one 16-bit load whose
    // bytes land in the buffer's top half in stream order, by one
    // multiplication (a 386 has no 32-bit byte swap, and under DOSBox a
    // multiplication costs what any instruction does), then one shift by
    // the count of bits already there.
    auto fill = [&] {
        if (avail <= 16) {
            uint16_t two;
            std::memcpy(&two, in, 2);
            uint32_t high;  // the two bytes in bits 31..16, the first one on top
            if constexpr (std::endian::native == std::endian::little)
                high = two * 0x01000100u & 0xFFFF0000u;  // first << 24 | second << 16 | first << 8
            else
                high = static_cast<uint32_t>(two) << 16;
            buf |= high >> avail;
            in += 2;
            avail += 16;
        }
    };
    uint8_t* out = outBlock + outFillRef;
    uint8_t* const start = out;
    const unsigned outFillAtStart = outFillRef;
    const unsigned windowAtStart = windowPosRef;
    const size_t roomLeft = outCapacity - outFillRef - (FastOutputMargin - 1);
    const auto plainLeft = static_cast<size_t>(w.plainCount - producedRef);  // below plainCount at the start
    uint8_t* const outStop = start + (roomLeft < plainLeft ? roomLeft : plainLeft);

    // The copy of `length` bytes from d back; the window holds what came
    // before this block, outBlock this block's bytes.
    auto copy = [&](unsigned length, size_t d) {
        const size_t inBlockNow = static_cast<size_t>(out - outBlock);
        if (d <= inBlockNow && d >= 4) {
            // Each word reads only bytes that are already final.
            const uint8_t* src = out - d;
            std::memcpy(out, src, 4);
            std::memcpy(out + 4, src + 4, 4);
            for (unsigned k = 8; k < length; k += 4) std::memcpy(out + k, src + k, 4);
        } else if (d <= inBlockNow) {
            for (unsigned k = 0; k < length; ++k) out[k] = *(out + k - d);
        } else if (const unsigned slot = static_cast<unsigned>(windowAtStart + (out - start) - d) & WindowMask;
                   d >= inBlockNow + length && slot + length <= WindowSize) {
            // All from before this block, in one stretch of the ring; the
            // window's tail keeps the last word's read in bounds.
            const uint8_t* src = window + slot;
            std::memcpy(out, src, 4);
            std::memcpy(out + 4, src + 4, 4);
            for (unsigned k = 8; k < length; k += 4) std::memcpy(out + k, src + k, 4);
        } else {
            const size_t producedNow = static_cast<size_t>(out - start);
            for (unsigned k = 0; k < length; ++k) {
                out[k] = d <= inBlockNow + k ? *(out + k - d)
                                                : window[(windowAtStart + producedNow + k - d) & WindowMask];
            }
        }
        out += length;
    };
    // What an item does once its symbol has been decoded and the model
    // raised: a literal's byte, or a copy's distance and bytes.
    [[maybe_unused]] auto finish = [&](unsigned symbol) {
        if (symbol < 256) {
            *out++ = static_cast<uint8_t>(symbol);
            return;
        }
        const unsigned length = symbol - 253;
        fill();
        // The distance's bits, prefix code and low part, are the top
        // codeLength + 6 of buf: a rotation by as many brings them to the
        // bottom, and the shift that consumes them takes the same count.
        const unsigned v = buf >> 24;
        const unsigned bits = distLengthOfByte[v] + 6u;
        const unsigned distance = (static_cast<unsigned>(distHighOfByte[v]) << 6) |
                                  (std::rotl(buf, static_cast<int>(bits)) & 63);
        buf <<= bits;
        avail -= bits;
        copy(length, distance + 1u);  // 1..4,096 bytes back
    };

    // The run goes in rounds of as many items as may come before either
    // end or a rebuild of the model (which the exact path makes), so that
    // an item needs no look at them: one count down instead.
    for (;;) {
        const ptrdiff_t inRoom = inLast - in, outRoom = outStop - out;
        if (inRoom < 0 || outRoom <= 0) break;
        unsigned items = static_cast<unsigned>(inRoom) / MaxItemInput + 1;
        if (const auto byOut = (static_cast<unsigned>(outRoom) + LookaheadSize - 1) / LookaheadSize; byOut < items)
            items = byOut;
        if (const unsigned byRebuild = UpdatesBeforeRebuildByGaps(w); byRebuild < items) items = byRebuild;
        if (items == 0) break;
#if TV_SMALL_ITEMS_WRITTEN_OUT
        // The round's items written out (SmallItems), but for the few that
        // it hands back half done: those the C++ below finishes.
        SmallRun& run = *::new (reinterpret_cast<uint8_t*>(&w) + SmallRunAt)
            SmallRun{in, outBlock, windowAtStart - reinterpret_cast<uintptr_t>(start), nullptr, avail, items, 0, 0, 0, 0, 0};
        for (;;) {
            const SmallEnd end = SmallItems<DecodeCache>(w, buf, out);
            if (end == SmallEnd::RoundDone) break;
            if (end == SmallEnd::SlowCopy) {
                in = run.in;
                avail = run.avail;
                copy(run.symbol, run.back);
            } else {
                // An exchange higher in the top levels: the C++ renews their
                // table, and the loop goes on with the climb above l.
                RenewTops(w, cache, run.n, run.l);
                run.resume = 1;
                continue;
            }
            run.in = in;
            run.avail = avail;
            if (--run.items == 0) break;
        }
        in = run.in;
        avail = run.avail;
#else
    do {
        fill();
        // The code's first levels from the table, which gives most symbols
        // at once; a longer code goes on one level per bit.
        const uint32_t entry = cache.top[buf >> (32 - TopLevels)];
        const unsigned depth = entry >> 16;
        unsigned symbol = entry & 0xFFFF;  // or, for a longer code, the node reached
        if (depth != 0) {
            buf <<= depth;
            avail -= depth;
        } else {
            buf <<= TopLevels;
            avail -= TopLevels;
            fill();
            symbol = WalkOnSmall(w, child[symbol], buf, avail);
        }
        RaiseModelCachedByGaps(w, cache, symbol);
        finish(symbol);
    } while (--items != 0);
#endif
    }

    // Back to the exact register, which holds 8 to 15 bits at an item's end.
    fill();
    const unsigned count = 8 + (avail & 7);
    inPosRef = static_cast<unsigned>(in - inBlock) - (avail - count) / 8;
    bitCountRef = count;
    bitsRef = (buf >> 16) & (0xFFFFu << (16 - count)) & 0xFFFFu;

    EndRun(w, out, static_cast<unsigned>(out - start), outFillAtStart, windowAtStart, outFillRef, windowPosRef,
           producedRef);
}

// Where the caches of the tree live for one stream: on the stack, or on a
// small target, whose stack is a few hundred bytes, in the match finder's
// arrays, which a decode never uses.
struct StackCache {
    DecodeCache cache;
    DecodeCache& In(WorkArea&) { return cache; }
};
struct WorkAreaCache {
    static_assert(sizeof(DecodeCache) <= sizeof(WorkArea::treeLeft) &&
                  offsetof(WorkArea, treeLeft) % alignof(DecodeCache) == 0);
    static DecodeCache& In(WorkArea& w) { return *::new (static_cast<void*>(w.treeLeft)) DecodeCache; }
};

// The whole stream's items after the header, for the configuration
// `Small` (SmallTarget): the exact path near the blocks' ends, the fast
// runs elsewhere.
template <bool Small>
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
    // Counted in 64 bits: a copy that passes 2^32 - 1 bytes ends the stream
    // as one that makes more than any header declares, where a 32-bit count
    // would wrap below the declared length and decode on.
    uint64_t produced = ProducedLength(w);
    std::conditional_t<Small, WorkAreaCache, StackCache> home;
    auto& cache = home.In(w);
    RefreshDecodeCache(w, cache);
    // A small target's model runs by gaps (model.h) until the return.
    if constexpr (Small) WeightsToGaps(w);
#if TV_SMALL_ITEMS_WRITTEN_OUT
    if constexpr (Small) PutSmallDistanceTables(w);
#endif

    auto store = [&] {
        w.inBits = static_cast<uint16_t>(bits);
        w.inBitCount = static_cast<uint8_t>(bitCount);
        w.inPos = static_cast<uint16_t>(inPos);
        w.outFill = static_cast<uint16_t>(outFill);
        w.windowPos = static_cast<uint16_t>(windowPos);
        w.producedCount = static_cast<uint32_t>(produced);
        w.producedCountHigh = static_cast<uint32_t>(produced >> 32);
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
        // A small target's fast run leaves a rebuild to the exact path.
        if (inPos + FastInputMargin <= inFill && outFill + FastOutputMargin <= outCapacity &&
            (!Small || !RebuildDueByGaps(w))) {
            if constexpr (Small)
                FastItemsSmall(w, cache, inPos, inFill, outFill, outCapacity, windowPos, produced, bits, bitCount);
            else
                FastItems(w, cache, inPos, inFill, outFill, outCapacity, windowPos, produced, bits, bitCount);
            continue;
        }
        unsigned symbol;
        if constexpr (Small) {
            // The symbol: from the root to a leaf, one bit per level, each
            // read after the register's refill.
            unsigned below = child[RootNode];
            do {
                refill();
                const unsigned node = below + ((bits >> 15) & 1);
                bits = (bits << 1) & 0xFFFF;
                bitCount -= 1;
                below = child[node];
            } while (below < NodeCount);
            symbol = below - NodeCount;
            UpdateModelCachedByGaps(w, cache, symbol);
        } else {
            // The symbol: from the root to a leaf, two levels per step through
            // the grandchild cache, keeping the nodes passed. Each step refills
            // as a single-bit read would before its first bit, and takes the
            // byte that one would take before the second when the first leaves
            // 8 bits; so every byte is taken where reading bit by bit takes it.
            uint16_t path[MaxPathDepth];
            unsigned depth = 0;
            unsigned x = RootNode;
            for (;;) {
                refill();
                const unsigned b1 = (bits >> 15) & 1;
                const unsigned b2 = (bits >> 14) & 1;
                const unsigned g = cache.grand[x][b1];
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
            UpdateAfterSymbol(w, cache, symbol, path, depth);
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
    if constexpr (Small) GapsToWeights(w);
    store();
}

}  // namespace

void ExpandItems(WorkArea& w) { DecodeItems<SmallTarget>(w); }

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
        ExpandItems(w);
    }
    if (w.outFill != 0) FlushOutput(w);
}
