// The engine's host side: the payload inside the program's own executable,
// the temporary file that receives the new version, the work area, and the
// two block procedures through which the engine pulls packed bytes and
// pushes decoded ones, with the running count. The engine session
// (host/engine_session.h) calls them, tallies the input and stops a
// decoder that overruns through StopDamagedPayload.
#include "driver/upgrade.h"

#include "host/crc32.h"
#include "host/exe_format.h"
#include "host/output_gather.h"
#include "host/payload.h"
#include "host/stream_check.h"

#include <array>
#include <new>

File payloadFile;
PayloadSource payloadSource;
TargetSink targetSink;

uint32_t ImageSizeOf(const char* name, IoResult* ioResult) {
    File file;
    if (FileOpenRead(file, name, MzRecordSize) != IoResult::Ok) {
        if (ioResult) *ioResult = IoResult::NotFound;
        return 0;
    }
    std::array<uint8_t, MzRecordSize> record{};
    const IoResult readResult = FileReadRecord(file, record.data());
    const IoResult closeResult = FileClose(file);
    if (ioResult) *ioResult = readResult != IoResult::Ok ? readResult : closeResult;
    return LoadImageSizeOf(record);
}

PayloadFound LocatePayload(const char* name, File& file, PayloadSource& found) {
    IoResult imageResult = IoResult::Ok;
    const uint32_t position = ImageSizeOf(name, &imageResult);
    IoResult result = FileOpenRead(file, name, 1);
    uint64_t fileSize = 0;
    if (result == IoResult::Ok) result = FileSize(file, fileSize);
    // One check covers the header read and close, the open, and every step
    // of finding where the stream ends.
    PayloadSource source;
    source.start = position;
    const uint64_t payloadLength = fileSize > position ? fileSize - position : 0;
    source.streamLength = payloadLength;
    if (result == IoResult::Ok && payloadLength >= TrailerSize) {
        std::array<uint8_t, TrailerSize> tail{};
        uint32_t moved = 0;
        result = FileSeek(file, fileSize - TrailerSize);
        if (result == IoResult::Ok) result = FileRead(file, tail, moved);
        if (result == IoResult::Ok && moved != TrailerSize) result = IoResult::EndOfFile;
        if (result == IoResult::Ok) {
            if (const auto trailer = ParseTrailer(tail, payloadLength)) {
                source.hasTrailer = true;
                source.streamLength = trailer->streamLength;
                source.expectedCrc = trailer->plainCrc;
            }
        }
    }
    // The stream's header: a length that the payload's size cannot produce
    // is damage, refused before a temp file is made or a byte written.
    std::array<uint8_t, PackedHeaderSize> header{};
    bool headerWhole = false;
    if (result == IoResult::Ok && source.streamLength >= PackedHeaderSize) {
        uint32_t moved = 0;
        result = FileSeek(file, position);
        if (result == IoResult::Ok) result = FileRead(file, header, moved);
        if (result == IoResult::Ok && moved != header.size()) result = IoResult::EndOfFile;
        headerWhole = true;
    }
    if (result == IoResult::Ok) result = FileSeek(file, position);
    if (imageResult != IoResult::Ok || result != IoResult::Ok) return PayloadFound::CannotOpen;
    if (!headerWhole || DeclaredLengthOf(header.data()) > MaxDeclaredLength(source.streamLength))
        return PayloadFound::Damaged;
    source.declaredLength = DeclaredLengthOf(header.data());
    found = source;
    return PayloadFound::Ok;
}

void OpenPayload(const char* name) {
    switch (LocatePayload(name, payloadFile, payloadSource)) {
        case PayloadFound::Ok: return;
        case PayloadFound::CannotOpen: Fatal("! Can't open input file :");
        case PayloadFound::Damaged: Fatal("! Error reading input file");
    }
}

void OpenTarget(const char* name) {
    // The target itself is not touched: the new version goes into a new
    // file beside it, which replaces it only once it is complete. A disk
    // without room for the whole replacement is refused before a byte of
    // it is written, as the full disk it is.
    const IoResult begun = BeginOutput(targetSink.output, name, payloadSource.declaredLength);
    if (begun == IoResult::DiskFull) Fatal("! Error writing output file");
    if (begun != IoResult::Ok) Fatal("! Can't open output file");
    targetSink.plainCrc = 0;
    targetSink.written = 0;
    targetSink.crcOnReadBack = payloadSource.hasTrailer && IsJournaled(targetSink.output);
    targetSink.gather = {OutputGatherRoom(), 0};
    currentWorkArea->outCapacity = BlockSize;
}

void AllocWorkArea() {
    void* block = AllocAligned(sizeof(WorkArea));
    // Cannot happen within the fixed heap, which always has room for it.
    if (block == nullptr) Fatal("! Not enough memory");
    currentWorkArea = new (block) WorkArea;
    currentWorkArea->inFill = 0;
    currentWorkArea->outCapacity = 0;
}

void FreeWorkArea() {
    currentWorkArea->~WorkArea();
    FreeAligned(currentWorkArea, sizeof(WorkArea));
    currentWorkArea = nullptr;
}

void FillFromPayload() {
    WorkArea& w = *currentWorkArea;
    // The engine is handed the stream only, never a trailer behind it.
    const uint64_t left = payloadSource.streamLength - payloadSource.delivered;
    uint32_t moved = 0;
    if (left > 0) {
        const auto want = static_cast<size_t>(left < BlockSize ? left : BlockSize);
        if (FileRead(payloadFile, std::span<uint8_t>(w.inBlock, want), moved) != IoResult::Ok)
            Fatal("! Error reading input file");
    }
    w.inFill = static_cast<uint16_t>(moved);
    payloadSource.delivered += moved;
}

void StopDamagedPayload() {
    // A decoder that reads on past the end, or makes more bytes than the
    // payload delivered can hold, runs on a truncated or damaged payload;
    // stopping it keeps a wild length from filling the disk.
    Fatal("! Error reading input file");
}

namespace {

void WriteTarget(std::span<const uint8_t> bytes) {
    if (FileWriteAll(targetSink.output.file, bytes) != IoResult::Ok) Fatal("! Error writing output file");
    targetSink.written += static_cast<uint32_t>(bytes.size());
}

}  // namespace

void DrainToTarget() {
    WorkArea& w = *currentWorkArea;
    const std::span<const uint8_t> bytes(w.outBlock, w.outFill);
    GatherBlock(targetSink.gather, bytes, WriteTarget);
    ConsoleWriteCount(w.producedCount);
    if (!targetSink.crcOnReadBack) targetSink.plainCrc = Crc32Update(targetSink.plainCrc, bytes);
}

void FinishTargetWrites() { FlushGathered(targetSink.gather, WriteTarget); }

bool PayloadWasSound(const StreamVerdict& verdict) {
    if (!verdict.Sound()) return false;
    // With crcOnReadBack the trailer's CRC is checked in ReplaceTarget.
    return !payloadSource.hasTrailer || targetSink.crcOnReadBack || targetSink.plainCrc == payloadSource.expectedCrc;
}

void ReplaceTarget() {
    SafeOutput& out = targetSink.output;
    if (SyncOutput(out) != IoResult::Ok) Fatal("! Error writing output file");
    if (CloseOutput(out) != IoResult::Ok) Fatal("! Error closing output file");
    const OutputContents written = {targetSink.written,
                                    targetSink.crcOnReadBack ? payloadSource.expectedCrc : targetSink.plainCrc};
    const std::span<uint8_t> scratch(reinterpret_cast<uint8_t*>(currentWorkArea), sizeof(WorkArea));
    const PlaceResult placed = PutOutputInPlace(out, &written, scratch);
    // Read back whole but not the version the trailer names: the payload
    // decoded to other bytes (a disk that gives back other bytes than it
    // was given, of the right length, would look the same). Refused before
    // the commit point; the game is as it was.
    if (placed.otherCrc && targetSink.crcOnReadBack) Fatal("! Error reading input file");
    // With inPlace the target is the new version, checked; only tidying up
    // failed. Without it the target is as it was, or a journal beside it
    // lets the next run finish the copy.
    if (placed.result != IoResult::Ok) Fatal(placed.inPlace ? "! Error closing output file" : "! Error writing output file");
}
