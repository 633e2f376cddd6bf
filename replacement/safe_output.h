// Safe output: how both programs write a file that takes the place of a
// name, so that the file the user owns is never left damaged. The same on
// every OS; it uses only the primitive steps of platform.h and asks the
// layer whether it can rename over a name in one step.
//
// Names. Everything this module makes lies beside the target and has a
// valid 8.3 name on every OS, one pattern for both programs ("xxxxx" are 5
// letters or digits, the same for the files of one replacement):
//   TV_xxxxx.TMP   the new contents while they are written (atomic path),
//                  and scratch files that never take a name
//   TV_xxxxx.NEW   the new contents (journaled path)
//   TV_xxxxx.JNL   the journal: a record of the replacement, made before
//                  .NEW (journaled path)
// A name of this pattern proves nothing: a player's TV_NOTES.NEW is as
// much one. This module removes or changes a file only when a record that
// it wrote vouches for it (the table below), never for its name.
//
// The atomic path, where CanReplaceAtomically: the temp file is made
// transient (platform.h: on POSIX it has no name at all until the rename,
// on Win32 the system deletes it if the program ends first), written,
// synced and closed, given the target's permission bits, renamed over the
// target in one step, and the directory is synced. At every moment the
// target is the old file or the new one, and a run killed before the
// rename leaves nothing behind. Scratch files are transient too and never
// take a name.
//
// The journaled path, where it cannot (DOS, and the TV_NO_ATOMIC_REPLACE
// test builds). Before anything is made, the disk must have room for all
// it may allocate: the new file, the journal and what the target grows by,
// in whole clusters, a cluster for each directory entry it makes (either
// may extend a full directory) and one in hand for each file it writes
// (for what a FAT driver takes ahead of need). Then:
//   1. the journal is made with create-new and held (FileOpenUnheld)
//      before a byte of it is written, so that no other run takes the
//      record of a live one for a dead one's; its begun record (the
//      target's name) is written, synced and closed (some emulators take a
//      file's bytes to the disk only when it is closed), and the directory
//      synced;
//   2. the new contents go straight into TV_xxxxx.NEW (made with
//      create-new), which is synced and closed;
//   3. .NEW is read back: its length and CRC-32 must be what the writer
//      wrote;
//   4. the journal is opened again and written over with the commit
//      record (the same length: the target's name, .NEW's length and
//      CRC-32), synced and closed: this is the commit point;
//   5. .NEW's bytes are copied into the target in place: the target is
//      opened for writing without being cut (cut first to .NEW's length
//      if it is longer), written from byte 0, synced and closed;
//   6. the target is read back and must equal .NEW;
//   7. .NEW goes, cut to length 0 first (a FAT driver frees a deleted
//      file's clusters only after its entry, so a stop inside the delete
//      would lose them), then the journal, and the directory is synced.
// Before the commit point every failure removes .NEW and then the journal
// and leaves the target as it was; the target is not written before it.
// After it a failure leaves the journal and .NEW for the next run, whose
// recovery copies again. A target that the disk will not cut to .NEW's
// length (DOSBox's FAT driver ignores a shorter length) is not written at
// all: the replacement is given up, .NEW and the journal go, and the
// failure is reported, once.
//
// Breaks. A break request that has arrived before the commit point is
// served right before it, so the run ends with the target as it was; one
// that arrives after it waits for the program's next key wait, so that
// the upgrade program says "Tarvin upgraded!" first.
//
// Why this is safe where a FAT driver tears renames. A rename on FAT may
// leave two directory entries that share the same clusters, and deleting
// either then frees the other's data; the game file would read as nothing.
// So nothing that holds data anyone needs is ever renamed or deleted while
// it might share clusters: the target's own directory entry (and with it
// its attributes) is never renamed or removed, only written through; .NEW
// and the journal are made under their final names by create-new, never
// renamed, and removed only once what they hold is no longer needed. A
// write is never believed: free space is checked before anything is
// written, .NEW is read back before the commit point and the target after
// the copy, so a driver that reports writes it never made (a full FAT disk
// under some emulators) is caught while the target is still whole. A
// record is whole or it does not count (its length is fixed by its own
// fields and it ends in the CRC-32 of its bytes), and a record that does
// not count never lets anything be written or removed.
//
// Recovery (PrepareDirectory, before a program does anything else in a
// directory). It looks at every journal in the directory, whatever their
// number, and acts only on what this table allows; a target is a bare name
// that the caller names (tvpatch: its two candidate names in any case;
// tvpack: its output), in the journal's own directory. What it removes,
// the proof it rests on says is this program's:
//
//   state on disk (for TV_xxxxx.JNL)     recovery              the proof it rests on
//   -----------------------------------  --------------------  ------------------------------------
//   a journal that a live program holds  left alone            (that run is not over)
//   begun record, whole, names a         remove .NEW, then     the record: written and synced
//   target; .NEW a plain file or absent  the record            before .NEW was made under its id;
//                                                              the target was never written
//   commit record, whole, names a        copy .NEW into the    the record: .NEW was read back
//   target, records the one version the  target in place,      against it before it was written;
//   caller may put there (tvpatch: the   check it, remove      the target is past the commit point
//   version it carries; tvpack: any);    .NEW, then the
//   .NEW a plain file of its length and  record
//   CRC; the target a plain file (tvpack:
//   or absent, its new output)
//   commit record as above, no .NEW      remove the record     the record itself: .NEW goes only
//                                                              once the target was checked
//   commit record as above, .NEW empty,  remove .NEW, then     the record, and the target: .NEW is
//   the target a plain file of the       the record            cut to 0 only once the target was
//   record's length and CRC                                    checked, before it goes
//   commit record as above, the target   remove .NEW, then     the record; the target was not
//   longer and the disk will not cut it  the record; reported  written, and trying again would
//                                        once                  loop
//   commit record of another version, or left alone            nothing here that this program can
//   .NEW of another length or CRC, or                          finish: a copy of it would put a
//   tvpatch's target absent                                    version in place that it never made
//   anything else: a record cut short or left alone            no whole record of this program's
//   empty, of the earlier format                               vouches for it; what a killed run
//   (TVJ\x01), junk, another name; .NEW                        left without one stays, as nothing
//   or .TMP without a record; a link, a                        lost beats nothing left over
//   directory or a device; a file that
//   the command reads (tvpack's input)
//   a target name that is a link         the directory of the  the writer puts the journal and .NEW
//                                        file it names is      beside that file; nothing else of
//                                        looked at for whole   that directory is touched
//                                        records of that name
//
// A commit record is the journal of the release before this one as well,
// which a player may have from a killed run of it: that release wrote the
// same record at its commit point, so its replacement is finished the same
// way, and only when it is of the version the caller carries. Journals of
// the format before (TVJ\x01) belong to a protocol that renamed the target
// aside; finishing one means renaming and deleting entries that may share
// clusters, the very fault this protocol avoids, so they and their files
// are left for the user. After a run the target is the old or the new
// file, and nothing of this module's is left that it could finish or undo,
// but for a record cut short while a killed run made it.
//
// tvpack takes the atomic path only (tools/tool_files.h says why), so a
// journal that names its output is another run's: the DOS program's, say,
// in a directory that DOSBox shares with the host.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <span>

enum class OutputWay : uint8_t {
    Replace,  // a file beside the target takes its place when complete
    Direct,   // a device or FIFO, written straight into
    Scratch,  // a temp file that never takes a name (a spool), removed at the end
};

// Where one output stands in the writer's order of calls, as the recovery
// table below names where a replacement stands on disk:
//
//   Unbegun  --BeginOutput, BeginScratch-->  Writing  --CloseOutput-->  Closed
//   Closed   --PutOutputInPlace-->  Placed; after a failure: Closed (the
//            atomic path), Discarded (the journaled path before its commit
//            point) or Committed (after it, the copy not done)
//   Writing, Closed  --DiscardOutput-->  Discarded
//
// Only in Writing and Closed is a file of the output's still to remove; in
// Committed the journal and the new file stay for the next run. Builds with
// assertions check the order and what each state holds at every call.
enum class OutputState : uint8_t {
    Unbegun,    // nothing made: a new record, or a Begin.. that failed
    Writing,    // `file` open for the writer's FileWrite (and SyncOutput)
    Closed,     // written and closed: to be put in place or removed
    Committed,  // journaled, past the commit point, the copy not done
    Placed,     // the target is the new file (a Direct output: written)
    Discarded,  // what was made has been removed
};

inline constexpr unsigned OutputIdLength = 5;

// BeginOutput's length when the writer cannot tell it in advance.
inline constexpr uint64_t UnknownLength = UINT64_MAX;

// The least scratch the journaled path needs; more makes fewer calls.
inline constexpr size_t MinPlaceScratch = 1024;

// One output in the making. Fixed size, no allocation.
struct SafeOutput {
    File file;                 // open for writing from Begin.. to CloseOutput
    File journal;              // journaled path: the hold on the journal, until the end
    OutputState state = OutputState::Unbegun;
    OutputWay way = OutputWay::Replace;
    bool targetExisted = false;
    FileName target;           // the name to take: links followed, own spelling
    FileName temp;             // the file being written (Replace, Scratch)
    char id[OutputIdLength + 1] = {};
};

// True when `out` takes the target's place by the journaled path, whose
// PutOutputInPlace reads the new file back against what was written.
inline bool IsJournaled(const SafeOutput& out) { return out.way == OutputWay::Replace && !CanReplaceAtomically(); }

// What the writer put into an output, for the journaled path's checks.
struct OutputContents {
    uint64_t length = 0;
    uint32_t crc = 0;  // CRC-32 of the bytes
};

// What recovery may act on.
struct RecoveryTargets {
    std::span<const char* const> names;  // the bare names that a journal may name
    bool anyCase = false;                // matched without regard to ASCII case
    // Whether the contents a commit record holds are the one version the
    // caller may put in place; null: any (tvpack's output is whatever it
    // wrote). Asked before `scratch` is used for that journal, so it may
    // use `scratch` itself.
    bool (*carries)(const OutputContents& recorded, std::span<uint8_t> scratch) = nullptr;
    bool createMissing = false;          // an absent target is made (tvpack's new output)
    std::span<const char* const> inputs;  // files the command reads: never removed or written
};

// What recovery did: replacements finished or undone, and those given up
// because the disk would not cut the target to its new length (reported
// by the caller, once: nothing of them is left to try again).
struct RecoveryCount {
    uint32_t settled = 0;
    uint32_t givenUp = 0;
};

// Finishes or undoes, by the table above, every replacement that a killed
// run left half done in the directory that holds `nearName`. `scratch` is
// lent for reading files back and copying (MinPlaceScratch at least, or
// nothing is copied). Other failures are not fatal: what could not be done
// is tried again by the next run.
IoResult PrepareDirectory(const char* nearName, const RecoveryTargets& targets, std::span<uint8_t> scratch,
                          RecoveryCount& count);

// Begins an output that is to take `name`. A symbolic link is followed (the
// file it names receives the output and the link stays); an existing device
// or FIFO is opened and written straight into; a directory is refused with
// AccessDenied; anything else is written into a new file beside the target
// (registered for removal on every way out, private until it takes the
// target's place). An existing target is first opened as its replacement
// will open it and closed again, so that one that another program holds
// against that is refused (AccessDenied) before anything is made. On the
// journaled path, with `expectedLength` known, a disk without room for the
// whole replacement is refused with DiskFull before anything is made, and
// the journal's begun record is written before the new file is made.
// `out.file` is then open for FileWrite.
IoResult BeginOutput(SafeOutput& out, const char* name, uint64_t expectedLength = UnknownLength);

// A scratch temp file beside `nearName`, open for reading and writing, that
// never takes a name and goes by DiscardOutput or on any way out.
IoResult BeginScratch(SafeOutput& out, const char* nearName);

// Flushes the written bytes to the disk (a device or FIFO: nothing to do).
IoResult SyncOutput(SafeOutput& out);

// Closes the output's file.
IoResult CloseOutput(SafeOutput& out);

struct PlaceResult {
    IoResult result = IoResult::Ok;
    bool inPlace = false;  // the target is the new file (a failure came after that)
    // The journaled path read the new file back whole and of the length
    // written, but its CRC-32 was not the one written: the bytes are not
    // the ones claimed (refused, the target as it was).
    bool otherCrc = false;
};

// Puts the synced and closed output in the target's place, by the atomic
// or the journaled path. The journaled path reads the new file back against
// `written` (what the writer wrote, or what it must be; without it, only
// against itself) and
// copies through `scratch` (MinPlaceScratch at least). After a failure with
// inPlace false the target is as it was, or, on the journaled path past
// its commit point, the next run's PrepareDirectory finishes it; with
// inPlace true the target is the new file and only tidying up failed.
// Nothing to do for a Direct output.
PlaceResult PutOutputInPlace(SafeOutput& out, const OutputContents* written = nullptr, std::span<uint8_t> scratch = {});

// Closes the files if they are open and removes what was made and is still
// ours (Writing, Closed: Replace and Scratch; on the journaled path the new
// file, then the journal); a Direct output is only closed. Safe to call in
// any state, and more than once.
void DiscardOutput(SafeOutput& out);

// True for a bare name of the temp pattern (TV_xxxxx.TMP, any case).
bool IsOutputTempName(const char* entry);
