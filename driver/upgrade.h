// The upgrade driver's own header, for driver/*.cpp alone: the program's
// flow, target identification, the payload source and the target sink that
// the engine's callbacks use, with the records and globals they share.
// Outside the driver, the program is run through upgrade_program.h.
//
// How the target is kept safe: the new version is decoded into a temporary
// file beside it, and only after the whole payload has decoded soundly (and
// matched its check trailer, when it has one) and the file has been flushed
// does that file take the target's place, by the replacement protocol of
// replacement/safe_output.h: one atomic rename where the OS has it; where it
// has not, a journal and a copy into the target in place, each step read
// back. Every way out before that removes the temporary file, and what a
// killed run leaves the next run finishes or undoes.
#pragma once

#include "driver/upgrade_program.h"
#include "engine/engine.h"
#include "host/game_identity.h"
#include "host/output_gather.h"
#include "host/stream_check.h"
#include "platform/platform.h"
#include "replacement/safe_output.h"

#include <cstdint>

// ---- Program flow ----------------------------------------------------------

inline constexpr const char* CandidateNames[] = {"tarvin.exe", "tarvin#.exe"};
inline constexpr const char* OwnFileName = "tvpatch.exe";

// Identifies `name` and, when it is the version-1.5 file, confirms with a
// key and upgrades it. False, with nothing written anywhere, when it is not;
// once identified every failure ends the program.
bool UpgradeCandidate(const char* name);

// The upgrade itself, after the confirmation key: payload, target, engine,
// checks, replacement. Ends the program through Fatal on any failure.
void UpgradeFile(const char* name);

// Writes the message as one line and ends the program with exit code 1. The
// platform's way out removes the unfinished temporary file. Where the
// console would close with the program, a key is waited for first, so
// that the line can be read.
[[noreturn]] void Fatal(const char* message);

// ---- Target identification -------------------------------------------------

// The size and first 16 bytes that identify the file (UpgradeSourceSize,
// expectedHeader) are in host/game_identity.h, which tvpack shares.
inline constexpr uint8_t SearchMask = AttrAny;  // 0x3F: an entry of any kind

bool FileExists(const char* name);
uint32_t DirectorySize(const char* name);
bool IsUpgradeTarget(const char* name);

// ---- Payload source and target sink ----------------------------------------

// Where the payload lies and what the engine has taken of it.
struct PayloadSource {
    uint64_t start = 0;          // first byte after the load image
    uint64_t streamLength = 0;   // bytes of packed stream handed to the engine
    uint64_t delivered = 0;      // bytes handed so far
    bool hasTrailer = false;
    uint32_t expectedCrc = 0;    // the trailer's CRC-32 of the plain bytes
    uint32_t declaredLength = 0; // the stream header's plain length
};

// What the sink has written.
struct TargetSink {
    SafeOutput output;           // the file being written, until it replaces the target
    uint32_t plainCrc = 0;       // CRC-32 of every byte the engine handed over (unless crcOnReadBack)
    uint32_t written = 0;        // bytes written to the file so far
    OutputGather gather;         // blocks not yet written (host/output_gather.h)
    // The trailer's CRC-32 is checked on the new file as the journaled
    // replacement reads it back from the disk, not on the blocks as they
    // pass: that one pass over the bytes proves both that the payload
    // decoded to the version it carries and that the disk holds it, where
    // two (the blocks' CRC against the trailer, the file's against the
    // blocks') prove the same. So the sink takes no CRC of its own then.
    bool crcOnReadBack = false;
};

extern File payloadFile;
extern PayloadSource payloadSource;
extern TargetSink targetSink;

// Load-image size of the named MZ file, 0 when it cannot be opened. The
// result of the header read and the close is left in `ioResult` for
// OpenPayload's one check. The program's own file is only ever read, so it
// is opened for reading only: a copy on read-only media works.
uint32_t ImageSizeOf(const char* name, IoResult* ioResult = nullptr);
// Finds the payload in the file `name`, behind the load image that its MZ
// header describes, opened as `file` for reading and left at the stream's
// first byte: its trailer, its stream's length and the length its header
// declares, which the stream's size must be able to produce. `file` may be
// open after any outcome.
enum class PayloadFound : uint8_t { Ok, CannotOpen, Damaged };
PayloadFound LocatePayload(const char* name, File& file, PayloadSource& found);
// LocatePayload into payloadFile and payloadSource; ends the program with
// the message for the payload's fault.
void OpenPayload(const char* name);
void OpenTarget(const char* name);
void AllocWorkArea();
void FreeWorkArea();
// The engine session's procedures (host/engine_session.h):
// FillFromPayload puts the payload's next block into inBlock,
// DrainToTarget takes outBlock into the target sink, StopDamagedPayload
// ends a decoder that the overrun rule stopped, with the payload's error
// line. DrainToTarget gathers the blocks where the platform has room
// (OutputGatherRoom); FinishTargetWrites writes what is gathered once the
// payload has proved sound.
void FillFromPayload();
void DrainToTarget();
void FinishTargetWrites();
[[noreturn]] void StopDamagedPayload();

// After ExpandStream: true when the stream decoded whole and exactly (the
// session's verdict) and, with a trailer, to bytes of the stated CRC-32.
bool PayloadWasSound(const StreamVerdict& verdict);

// Flushes and closes the finished temporary file, puts it in the target's
// place and makes that durable; ends the program through Fatal on failure.
// The work area, no longer needed by the engine, is lent for reading back
// and copying.
void ReplaceTarget();

// Before anything else in the directory: finishes or undoes what a killed
// run left there, with the heap (all free then) lent for the copies. Only a
// replacement of the one version that this program carries is finished
// (driver/recovery.cpp); one that the disk will not finish is reported and
// ends the program.
void PrepareGameDirectory();
