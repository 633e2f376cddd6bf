// The differential check: see differential.h.
#include "tests/common/differential.h"

#include <algorithm>

namespace {

// The hosts' faults by the reference's names, which follow the same order.
ReferenceFault AsReference(StreamFault fault) {
    switch (fault) {
        case StreamFault::None: return ReferenceFault::None;
        case StreamFault::HeaderCut: return ReferenceFault::HeaderCut;
        case StreamFault::LengthTooLarge: return ReferenceFault::LengthTooLarge;
        case StreamFault::EndsEarly: return ReferenceFault::EndsEarly;
        case StreamFault::WrongLength: return ReferenceFault::WrongLength;
        case StreamFault::PaddingNotZero: return ReferenceFault::PaddingNotZero;
        case StreamFault::StrayBytes: return ReferenceFault::StrayBytes;
    }
    return ReferenceFault::None;
}

}  // namespace

std::string DifferenceFromReference(const ExpandResult& engine, const ReferenceDecode& reference) {
    const ReferenceFault engineFault = AsReference(engine.verdict.fault);
    if (reference.fault == ReferenceFault::HeaderCut || engineFault == ReferenceFault::HeaderCut) {
        if (reference.fault != engineFault) return "only one decoder finds the header cut";
        return "";
    }
    if (engine.declaredLength != reference.declaredLength) return "declared lengths differ";
    // A limit cuts each decoder at its own place (the engine at a block,
    // the reference at an item), and a cut decode has no verdict.
    const bool limited = engine.limitExceeded || reference.limited;
    if (!limited && engineFault != reference.fault)
        return std::string("verdicts differ: engine ") + ReferenceFaultName(engineFault) + ", reference " +
               ReferenceFaultName(reference.fault);
    if (!limited && engine.sound != reference.Sound()) return "only one decoder calls the stream sound";
    const size_t common = std::min(engine.plain.size(), reference.plain.size());
    const auto [e, r] = std::mismatch(engine.plain.begin(), engine.plain.begin() + static_cast<long>(common),
                                      reference.plain.begin());
    if (e != engine.plain.begin() + static_cast<long>(common))
        return "outputs differ at byte " + std::to_string(e - engine.plain.begin());
    // Both decoded every item: the engine neither stopped nor ran on bytes
    // past the stream's end, the reference needed no bit beyond it.
    const bool whole = !engine.stopped && !limited && reference.fault != ReferenceFault::EndsEarly;
    if (whole && engine.plain.size() != reference.plain.size())
        return "output lengths differ: engine " + std::to_string(engine.plain.size()) + ", reference " +
               std::to_string(reference.plain.size());
    return "";
}

std::string CheckAgainstReference(std::span<const uint8_t> packed, unsigned outCapacity, uint64_t maxPlain) {
    return DifferenceFromReference(ExpandBuffer(packed, outCapacity, maxPlain), ReferenceExpand(packed, maxPlain));
}
