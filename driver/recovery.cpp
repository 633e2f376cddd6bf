// What the upgrade program finishes of a run that was cut short: the
// recovery of replacement/safe_output.h in the game directory, limited to the
// one new version that this program carries. A journal that records any
// other contents, however whole, is not this program's to put in place: it
// would make the game file a version that no patch of the game ever was.
//
// The version is known by its length and CRC-32: the stream's declared
// length and the check trailer's CRC-32 when the patch has one; without a
// trailer, the CRC-32 of the payload decoded to nowhere, which is worked
// out only when a journal of that length asks for it.
#include "driver/upgrade.h"

#include "host/crc32.h"
#include "host/engine_session.h"

#include <new>

namespace {

// What is known of the version this program carries.
struct Carried {
    bool located = false;      // the payload was looked at
    bool found = false;        // ... and found whole: `version.length` is known
    bool decodeTried = false;  // a payload without a trailer was decoded for its CRC-32
    bool crcKnown = false;     // `version.crc` is known
    OutputContents version;
    PayloadSource source;
};

Carried carried;

// The decode to nowhere: the payload file and the CRC-32 of what it makes.
struct Probe {
    File file;
    uint64_t left = 0;
    uint32_t crc = 0;
};

Probe probe;

void ProbeFill() {
    WorkArea& w = *currentWorkArea;
    const auto want = static_cast<size_t>(probe.left < BlockSize ? probe.left : BlockSize);
    uint32_t moved = 0;
    // A failed read ends the input: the verdict then finds the stream cut.
    if (want == 0 || FileRead(probe.file, std::span<uint8_t>(w.inBlock, want), moved) != IoResult::Ok) moved = 0;
    w.inFill = static_cast<uint16_t>(moved);
    probe.left -= moved;
}

void ProbeDrain() {
    const WorkArea& w = *currentWorkArea;
    probe.crc = Crc32Update(probe.crc, std::span<const uint8_t>(w.outBlock, w.outFill));
}

// The CRC-32 of the payload in probe.file, decoded in a work area laid in
// `scratch`; false when it does not decode soundly. The session never
// stops the decoder, which has nowhere to stop to here: what a damaged
// stream makes is bounded by the length its header declares, which the
// payload's size has been found able to produce, and it goes nowhere.
bool DecodedCrc(std::span<uint8_t> scratch, uint32_t& crc) {
    if (scratch.size() < sizeof(WorkArea) || reinterpret_cast<uintptr_t>(scratch.data()) % 16 != 0) return false;
    WorkArea* area = new (scratch.data()) WorkArea;
    area->inFill = 0;
    area->outCapacity = BlockSize;
    EngineSession session;
    session.area = area;
    session.host = {ProbeFill, ProbeDrain, nullptr, nullptr};
    session.stopOnOverrun = false;
    probe.left = carried.source.streamLength;
    probe.crc = 0;
    RunSession(session, ExpandStream);
    const bool sound = SessionVerdict(session, carried.source.streamLength).Sound();
    area->~WorkArea();
    crc = probe.crc;
    return sound;
}

// Whether `recorded` is the version this program carries.
bool CarriesVersion(const OutputContents& recorded, std::span<uint8_t> scratch) {
    if (!carried.located) {
        carried.located = true;
        carried.found = LocatePayload(OwnFileName, probe.file, carried.source) == PayloadFound::Ok;
        if (probe.file.handle != -1) (void)FileClose(probe.file);
        carried.version = {carried.source.declaredLength, carried.source.expectedCrc};
        carried.crcKnown = carried.found && carried.source.hasTrailer;
    }
    if (!carried.found || recorded.length != carried.version.length) return false;
    if (!carried.crcKnown && !carried.decodeTried) {
        carried.decodeTried = true;
        if (LocatePayload(OwnFileName, probe.file, carried.source) == PayloadFound::Ok)
            carried.crcKnown = DecodedCrc(scratch, carried.version.crc);
        if (probe.file.handle != -1) (void)FileClose(probe.file);
    }
    return carried.crcKnown && recorded.crc == carried.version.crc;
}

}  // namespace

void PrepareGameDirectory() {
    // Nothing known of the payload yet (a program run in process runs again).
    carried = Carried{};
    probe = Probe{};
    // The heap is untouched this early, so the work area's room is lent;
    // without it recovery leaves the copying to a later run.
    constexpr uint16_t ScratchSize = sizeof(WorkArea);
    void* block = AllocAligned(ScratchSize);
    const std::span<uint8_t> scratch =
        block != nullptr ? std::span<uint8_t>(static_cast<uint8_t*>(block), ScratchSize) : std::span<uint8_t>();
    RecoveryTargets targets;
    targets.names = CandidateNames;
    targets.anyCase = true;
    targets.carries = CarriesVersion;
    RecoveryCount count;
    (void)PrepareDirectory(CandidateNames[0], targets, scratch, count);
    if (block != nullptr) FreeAligned(block, ScratchSize);
    // A replacement that the disk would not finish (it will not cut the
    // game file to the new length) has been given up, the game file left
    // as it was: said once, here, rather than tried again on every run.
    if (count.givenUp != 0) Fatal("! Error writing output file");
}
