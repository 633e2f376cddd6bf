// The engine's host side: the payload inside the program's own executable,
// the temporary file that receives the new version, the work area, and the
// two callbacks through which the engine pulls packed bytes and pushes
// decoded ones, with the running count.
#include "driver/upgrade.h"

#include "engine/crc32.h"
#include "engine/payload.h"
#include "engine/stream_check.h"
#include "host/exe_format.h"

#include <new>

File payloadFile;
bool compressing = false;
PayloadSource payloadSource;
TargetSink targetSink;

namespace {

InputTally inputTally;

}  // namespace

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

void OpenPayload(const char* name) {
    IoResult imageResult = IoResult::Ok;
    const uint32_t position = ImageSizeOf(OwnFileName, &imageResult);
    IoResult result = FileOpenRead(payloadFile, name, 1);
    uint64_t fileSize = 0;
    if (result == IoResult::Ok) result = FileSize(payloadFile, fileSize);
    // One check covers the header read and close, the open, and every step
    // of finding where the stream ends.
    PayloadSource source;
    source.start = position;
    const uint64_t payloadLength = fileSize > position ? fileSize - position : 0;
    source.streamLength = payloadLength;
    if (result == IoResult::Ok && payloadLength >= TrailerSize) {
        std::array<uint8_t, TrailerSize> tail{};
        uint32_t moved = 0;
        result = FileSeek(payloadFile, fileSize - TrailerSize);
        if (result == IoResult::Ok) result = FileRead(payloadFile, tail, moved);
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
        result = FileSeek(payloadFile, position);
        if (result == IoResult::Ok) result = FileRead(payloadFile, header, moved);
        if (result == IoResult::Ok && moved != header.size()) result = IoResult::EndOfFile;
        headerWhole = true;
    }
    if (result == IoResult::Ok) result = FileSeek(payloadFile, position);
    if (imageResult != IoResult::Ok || result != IoResult::Ok) Fatal("! Can't open input file :");
    if (!headerWhole || DeclaredLengthOf(header.data()) > MaxDeclaredLength(source.streamLength))
        Fatal("! Error reading input file");
    payloadSource = source;
    inputTally = {};
}

void OpenTarget(const char* name) {
    // The target itself is not touched: the new version goes into a new
    // file beside it, which replaces it only once it is complete.
    if (BeginOutput(targetSink.output, name) != IoResult::Ok) Fatal("! Can't open output file");
    targetSink.plainCrc = 0;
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

void ReadBlock() {
    WorkArea& w = *currentWorkArea;
    if (compressing) ConsoleWriteCount(w.plainCount);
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
    TallyBlock(inputTally, moved);
    // A decoder that reads on past the end runs on a truncated or damaged
    // payload; stopping it here keeps a wild length from filling the disk.
    if (ExpandMustStop(w, inputTally)) Fatal("! Error reading input file");
}

void WriteBlock() {
    WorkArea& w = *currentWorkArea;
    // More bytes than the payload delivered can hold: damage, as above.
    if (ExpandMustStop(w, inputTally)) Fatal("! Error reading input file");
    const std::span<const uint8_t> bytes(w.outBlock, w.outFill);
    uint32_t moved = 0;
    const IoResult result = FileWrite(targetSink.output.file, bytes, moved);
    if (!compressing && result == IoResult::Ok) ConsoleWriteCount(w.producedCount);
    if (result != IoResult::Ok || moved < w.outFill) Fatal("! Error writing output file");
    targetSink.plainCrc = Crc32Update(targetSink.plainCrc, bytes);
}

bool PayloadWasSound() {
    const WorkArea& w = *currentWorkArea;
    if (!JudgeStream(w, inputTally, payloadSource.streamLength, false).Sound()) return false;
    return !payloadSource.hasTrailer || targetSink.plainCrc == payloadSource.expectedCrc;
}

void ReplaceTarget() {
    SafeOutput& out = targetSink.output;
    if (SyncOutput(out) != IoResult::Ok) Fatal("! Error writing output file");
    if (CloseOutput(out) != IoResult::Ok) Fatal("! Error closing output file");
    const PlaceResult placed = PutOutputInPlace(out);
    // With inPlace the target is the new version; only making that durable
    // or tidying up failed.
    if (placed.result != IoResult::Ok) Fatal(placed.inPlace ? "! Error closing output file" : "! Error writing output file");
}
