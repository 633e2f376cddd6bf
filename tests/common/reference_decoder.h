// A second decoder of the packed stream, kept deliberately plain: one bit at
// a time, the adaptive model as the format describes it (a linear search for
// the partner of an exchange, the rebuild by insertion), a 64-bit count of
// the bytes the items make, and no fast path of any kind. It includes
// nothing of the engine and shares none of its code, constants or tables,
// so a fault in the engine's fast paths or in the hosts' verdict shows as a
// difference between the two instead of passing through both.
//
// The verdict follows the same facts the hosts judge, in the same order:
// the header, the bound of 48 plain bytes per packed byte, items that need
// bits beyond the stream, items that make another length than declared
// (counted so that it cannot wrap), padding bits that are not 0, and bytes
// behind the last item.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

enum class ReferenceFault : uint8_t {
    None,
    HeaderCut,       // fewer than the 4 header bytes
    LengthTooLarge,  // declares more than 48 bytes per byte of items
    EndsEarly,       // an item needs a bit beyond the stream
    WrongLength,     // the items make another length than the declared one
    PaddingNotZero,  // the bits after the last item are not 0
    StrayBytes,      // whole bytes follow the last item
};

struct ReferenceDecode {
    uint32_t declaredLength = 0;
    // The bytes of every item decoded whole from bits within the stream, up
    // to the keep limit the caller gave.
    std::vector<uint8_t> plain;
    uint64_t produced = 0;   // bytes those items make, never wrapping
    uint64_t items = 0;      // items decoded
    uint64_t bitsUsed = 0;   // bits of those items, the header's excluded
    bool limited = false;    // decoding stopped at the caller's limit: no verdict
    ReferenceFault fault = ReferenceFault::None;
    bool Sound() const { return !limited && fault == ReferenceFault::None; }
};

// Decodes `stream`. `maxPlain` bounds the work: once the items have made
// that many bytes decoding stops, `limited` is set and the fault is not
// judged. `keepPlain` bounds only what is kept in `plain`.
ReferenceDecode ReferenceExpand(std::span<const uint8_t> stream,
                                uint64_t maxPlain = std::numeric_limits<uint64_t>::max(),
                                uint64_t keepPlain = std::numeric_limits<uint64_t>::max());

const char* ReferenceFaultName(ReferenceFault fault);
