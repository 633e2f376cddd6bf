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
//   TV_xxxxx.JNL   the journal: the name being replaced, and the length and
//                  CRC-32 of its new contents (journaled path)
//
// The atomic path, where CanReplaceAtomically: the temp file is written,
// synced and closed, given the target's permission bits, renamed over the
// target in one step, and the directory is synced. At every moment the
// target is the old file or the new one.
//
// The journaled path, where it cannot (DOS, and the TV_NO_ATOMIC_REPLACE
// test builds). Before anything is made, the disk must have room for all
// it may allocate: the new file, the journal and what the target grows by,
// in whole clusters, a cluster for each directory entry it makes (either
// may extend a full directory) and one in hand for each file it writes
// (for what a FAT driver takes ahead of need). Then:
//   1. the new contents go straight into TV_xxxxx.NEW (made with
//      create-new, removed on every way out), which is synced and closed;
//   2. .NEW is read back: its length and CRC-32 must be what the writer
//      wrote;
//   3. the journal is written, synced and closed, the directory synced:
//      this is the commit point;
//   4. .NEW's bytes are copied into the target in place: the target is
//      opened for writing without being cut, written from byte 0, given
//      .NEW's length, synced and closed;
//   5. the target is read back and must equal .NEW;
//   6. .NEW goes, cut to length 0 first (a FAT driver frees a deleted
//      file's clusters only after its entry, so a stop inside the delete
//      would lose them), then the journal, and the directory is synced.
// Before the commit point every failure removes .NEW and a partial journal
// and leaves the target as it was; the target is not written before it.
// After it a failure leaves the journal and .NEW for the next run, whose
// recovery copies again.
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
// journal is written whole or it does not count (its length is fixed by
// its own fields and it ends in the CRC-32 of its bytes), and a journal
// that does not count never lets anything be written to a target.
//
// Recovery (PrepareDirectory, before a program does anything else in a
// directory). It looks at every journal in the directory, whatever their
// number, and acts only on what this table allows; a target is a bare name
// that the caller names (tvpatch: its two candidate names in any case;
// tvpack: its output), in the journal's own directory:
//
//   state on disk (for TV_xxxxx.JNL)      recovery               why
//   ------------------------------------  ---------------------  -----------------------------------
//   journal whole, names a target; .NEW   copy .NEW into the     past the commit point: the target
//   a plain file of the journal's length  target in place (made  may be written in part, and .NEW
//   and CRC; the target a plain file or   if absent), check it,  holds the checked new contents
//   absent                                remove .NEW, journal
//   journal whole, names a target, no     remove the journal     .NEW goes only once the target was
//   .NEW                                                         checked (or before the commit point)
//   journal whole, names a target; .NEW   remove .NEW, then the  .NEW is cut to 0 only once the
//   empty, the target a plain file of     journal                target was checked, before it goes
//   the journal's length and CRC
//   journal whole, names a target, .NEW   left alone             .NEW was checked before the journal
//   of another length or CRC                                     was written, so it has been damaged
//                                                                since: nothing to finish from
//   journal cut short (a beginning of a   remove .NEW, then the  a journal counts only once whole;
//   whole one, even empty); .NEW a plain  journal                nothing touches a target before, so
//   file or absent                                               the run never began its copy
//   journal naming any other name, an     left alone             not this program's to act on
//   earlier format (TVJ\x01), or junk
//   .NEW, the journal or the target a     left alone             recovery writes only plain files of
//   link, a directory or a device                                the journal's own directory
//   .NEW with no journal of its id, a     removed                a run killed before its commit
//   plain file that no live program holds                        point: its target was never touched
//   TV_xxxxx.TMP that no live program     removed                a temp file of a killed run
//   holds
//   a target name that is a link          the directory of the   the writer puts the journal and .NEW
//                                         file it names is       beside that file; nothing else of
//                                         looked at for whole    that directory is touched
//                                         journals of that name
//
// Journals of the earlier format belong to a protocol that renamed the
// target aside; finishing one means renaming and deleting entries that may
// share clusters, the very fault this protocol avoids, so they and their
// files are left for the user. After a run the target is the old or the
// new file, and nothing of this module's is left that it could finish or
// undo.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <span>

enum class OutputWay : uint8_t {
    Replace,  // a file beside the target takes its place when complete
    Direct,   // a device or FIFO, written straight into
    Scratch,  // a temp file that never takes a name (a spool), removed at the end
};

inline constexpr unsigned OutputIdLength = 5;

// BeginOutput's length when the writer cannot tell it in advance.
inline constexpr uint64_t UnknownLength = UINT64_MAX;

// The least scratch the journaled path needs; more makes fewer calls.
inline constexpr size_t MinPlaceScratch = 1024;

// One output in the making. Fixed size, no allocation.
struct SafeOutput {
    File file;                 // open for writing from Begin.. to CloseOutput
    OutputWay way = OutputWay::Replace;
    bool targetExisted = false;
    FileName target;           // the name to take: links followed, own spelling
    FileName temp;             // the file being written (Replace, Scratch)
    char id[OutputIdLength + 1] = {};
};

// What the writer put into an output, for the journaled path's checks.
struct OutputContents {
    uint64_t length = 0;
    uint32_t crc = 0;  // CRC-32 of the bytes
};

// The bare names that a journal may name for recovery to act on it.
struct RecoveryTargets {
    std::span<const char* const> names;
    bool anyCase = false;  // matched without regard to ASCII case
};

// Finishes or undoes, by the table above, every replacement that a killed
// run left half done in the directory that holds `nearName`, then removes
// what no live program holds. `scratch` is lent for reading files back and
// copying (MinPlaceScratch at least, or nothing is copied); `recovered`
// counts the journals dealt with. Failures are not fatal: what could not
// be done is tried again by the next run.
IoResult PrepareDirectory(const char* nearName, RecoveryTargets targets, std::span<uint8_t> scratch,
                          uint32_t& recovered);

// Begins an output that is to take `name`. A symbolic link is followed (the
// file it names receives the output and the link stays); an existing device
// or FIFO is opened and written straight into; a directory is refused with
// AccessDenied; anything else is written into a new file beside the target
// (registered for removal on every way out, private until it takes the
// target's place). On the journaled path, with `expectedLength` known, a
// disk without room for the whole replacement is refused with DiskFull
// before anything is made. `out.file` is then open for FileWrite.
IoResult BeginOutput(SafeOutput& out, const char* name, uint64_t expectedLength = UnknownLength);

// A scratch temp file beside `nearName`, open for reading and writing and
// removed by DiscardOutput or on any way out.
IoResult BeginScratch(SafeOutput& out, const char* nearName);

// Flushes the written bytes to the disk (a device or FIFO: nothing to do).
IoResult SyncOutput(SafeOutput& out);

// Closes the output's file.
IoResult CloseOutput(SafeOutput& out);

struct PlaceResult {
    IoResult result = IoResult::Ok;
    bool inPlace = false;  // the target is the new file (a failure came after that)
};

// Puts the synced and closed output in the target's place, by the atomic
// or the journaled path. The journaled path reads the new file back against
// `written` (what the writer wrote; without it, only against itself) and
// copies through `scratch` (MinPlaceScratch at least). After a failure with
// inPlace false the target is as it was, or, on the journaled path past
// its commit point, the next run's PrepareDirectory finishes it; with
// inPlace true the target is the new file and only tidying up failed.
// Nothing to do for a Direct output.
PlaceResult PutOutputInPlace(SafeOutput& out, const OutputContents* written = nullptr, std::span<uint8_t> scratch = {});

// Closes the file if it is open and removes the temp file (Replace,
// Scratch); a Direct output is only closed. Safe to call more than once.
void DiscardOutput(SafeOutput& out);

// True for a bare name of the temp pattern (TV_xxxxx.TMP, any case).
bool IsOutputTempName(const char* entry);
