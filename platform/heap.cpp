// The program's fixed heap: one static arena of HeapSize bytes, carved into
// blocks without headers. The bookkeeping lives in two small fixed tables
// beside the arena, so a stray write into a block cannot corrupt the heap's
// own records, and nothing here ever asks the OS for memory.
#include "platform/platform.h"

#include <array>
#include <cstddef>

namespace {

inline constexpr uint32_t Granule = 8;       // every block is a multiple of this
inline constexpr uint32_t Alignment = 16;    // AllocAligned's boundary
inline constexpr uint32_t AlignSlack = Alignment - Granule;
inline constexpr unsigned MaxRanges = 32;    // free ranges kept apart
inline constexpr unsigned MaxBlocks = 16;    // blocks given out at once

struct Range {
    uint32_t offset;
    uint32_t length;  // 0 marks an unused slot
};

struct Block {
    void* user;       // what AllocAligned returned; nullptr marks an unused slot
    uint32_t offset;
    uint32_t length;
};

alignas(Alignment) uint8_t arena[HeapSize];
std::array<Range, MaxRanges> freeRanges = {Range{0, HeapSize}};
std::array<Block, MaxBlocks> blocks = {};

constexpr uint32_t RoundUp(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

// Puts a range back, merging it with its neighbours.
void ReleaseRange(uint32_t offset, uint32_t length) {
    for (Range& r : freeRanges) {
        if (r.length == 0) continue;
        if (r.offset + r.length == offset) {
            offset = r.offset;
            length += r.length;
            r.length = 0;
        } else if (offset + length == r.offset) {
            length += r.length;
            r.length = 0;
        }
    }
    for (Range& r : freeRanges) {
        if (r.length == 0) {
            r = {offset, length};
            return;
        }
    }
    // No slot left: the range is lost to the heap rather than misrecorded.
}

}  // namespace

uint32_t HeapAvailable() {
    uint32_t total = 0;
    for (const Range& r : freeRanges) total += r.length;
    return total;
}

void* AllocAligned(uint16_t size) {
    // The arena's start is 16-aligned and every range starts on an 8-byte
    // granule, so 8 bytes of slack always reach the boundary.
    const uint32_t length = RoundUp(size == 0 ? 1u : size, Granule) + AlignSlack;
    const uint32_t available = HeapAvailable();
    if (length > available || available - length < HeapReserve) return nullptr;
    Block* slot = nullptr;
    for (Block& b : blocks) {
        if (b.user == nullptr) {
            slot = &b;
            break;
        }
    }
    if (slot == nullptr) return nullptr;
    for (Range& r : freeRanges) {
        if (r.length < length) continue;
        const uint32_t offset = r.offset;
        r.offset += length;
        r.length -= length;
        uint8_t* user = arena + RoundUp(offset, Alignment);
        *slot = {user, offset, length};
        return user;
    }
    return nullptr;
}

void FreeAligned(void* block, uint16_t /*size*/) {
    // The table knows the block's extent; the stated size is the caller's
    // promise and adds nothing to it.
    for (Block& b : blocks) {
        if (b.user != nullptr && b.user == block) {
            ReleaseRange(b.offset, b.length);
            b = {};
            return;
        }
    }
}
