// The engine's host side: the payload inside the program's own executable,
// the temporary file that receives the new version, the work area, and the
// two callbacks through which the engine pulls packed bytes and pushes
// decoded ones, with the running count.
#include "driver/upgrade.h"

#include "engine/crc32.h"
#include "engine/payload.h"
#include "engine/stream_check.h"

#include <new>

File payloadFile;
File targetFile;
bool compressing = false;
PayloadSource payloadSource;
TargetSink targetSink;

namespace {

InputTally inputTally;

// A sound stream is never read more than one byte past its end; the empty
// read that marks the end plus one for that byte. A decoder that asks again
// is running on a truncated or damaged payload, and stopping it here keeps
// a wild plain length from filling the disk before the final check.
constexpr uint64_t MaxEmptyReads = 2;

}  // namespace

uint32_t ImageSizeOf(const char* name, IoResult* ioResult) {
    File file;
    if (FileOpen(file, name, sizeof(ExeHeaderRecord)) != IoResult::Ok) {
        if (ioResult) *ioResult = IoResult::NotFound;
        return 0;
    }
    uint8_t record[sizeof(ExeHeaderRecord)] = {};
    const IoResult readResult = FileReadRecord(file, record);
    const IoResult closeResult = FileClose(file);
    if (ioResult) *ioResult = readResult != IoResult::Ok ? readResult : closeResult;
    const ExeHeaderRecord header = {
        static_cast<uint16_t>(record[0] | record[1] << 8),
        static_cast<uint16_t>(record[2] | record[3] << 8),
        static_cast<uint16_t>(record[4] | record[5] << 8),
    };
    return LoadImageSize(header.bytesInLastPage, header.pages);
}

void OpenPayload(const char* name) {
    IoResult imageResult = IoResult::Ok;
    const uint32_t position = ImageSizeOf(OwnFileName, &imageResult);
    IoResult result = FileOpen(payloadFile, name, 1);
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
    if (result == IoResult::Ok) result = FileSeek(payloadFile, position);
    if (imageResult != IoResult::Ok || result != IoResult::Ok) Fatal("! Can't open input file :");
    payloadSource = source;
    inputTally = {};
}

void OpenTarget(const char* name) {
    // The target itself is not touched: the new version goes into a new
    // file beside it, which replaces it only once it is complete.
    if (FileCreateTemp(targetFile, targetSink.tempName, name) != IoResult::Ok) Fatal("! Can't open output file");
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
    if (inputTally.emptyReads > MaxEmptyReads) Fatal("! Error reading input file");
}

void WriteBlock() {
    WorkArea& w = *currentWorkArea;
    const std::span<const uint8_t> bytes(w.outBlock, w.outFill);
    uint32_t moved = 0;
    const IoResult result = FileWrite(targetFile, bytes, moved);
    if (!compressing && result == IoResult::Ok) ConsoleWriteCount(w.producedCount);
    if (result != IoResult::Ok || moved < w.outFill) Fatal("! Error writing output file");
    targetSink.plainCrc = Crc32Update(targetSink.plainCrc, bytes);
}

bool PayloadWasSound() {
    const WorkArea& w = *currentWorkArea;
    if (!JudgeStream(w, inputTally, payloadSource.streamLength, false).Sound()) return false;
    return !payloadSource.hasTrailer || targetSink.plainCrc == payloadSource.expectedCrc;
}

void ReplaceTarget(const char* name) {
    if (FileRenameOver(targetSink.tempName.text, name) != IoResult::Ok) Fatal("! Error writing output file");
    // The target is the new version now; a directory that cannot be flushed
    // leaves it so, but the step is not known to be on the disk.
    if (DirSync(name) != IoResult::Ok) Fatal("! Error closing output file");
}
