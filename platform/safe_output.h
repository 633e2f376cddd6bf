// Safe output: how both programs write a file that takes the place of a
// name, so that the file the user owns is never left damaged. The same on
// every OS; it uses only the primitive steps of platform.h and asks the
// layer whether it can rename over a name in one step.
//
// Names. Everything this module makes lies beside the target and has a
// valid 8.3 name on every OS, one pattern for both programs ("xxxxx" are 5
// letters or digits, the same for the files of one replacement):
//   TV_xxxxx.TMP   the new contents while they are written
//   TV_xxxxx.NEW   the complete, synced new file (journaled path)
//   TV_xxxxx.OLD   the old file, moved aside (journaled path)
//   TV_xxxxx.JNL   the journal: which name is being replaced (journaled path)
//
// The atomic path, where CanReplaceAtomically: the temp file is written,
// synced and closed, given the target's permission bits, renamed over the
// target in one step, and the directory is synced. At every moment the
// target is the old file or the new one.
//
// The journaled path, where it cannot (DOS, and the TV_NO_ATOMIC_REPLACE
// test builds):
//   1. the temp file is written, synced, closed and given the target's
//      permission bits;
//   2. the journal is written and synced: it names the target;
//   3. the temp file is renamed to its .NEW name, the directory synced: the
//      complete new file stands beside the old one;
//   4. the target is renamed to its .OLD name: this is the commit point;
//   5. the .NEW file is renamed to the target's name, the directory synced;
//   6. the .OLD file goes, then the journal, and the directory is synced.
// Until step 4 the temp, .NEW and journal files are removed on every way
// out, so a failure or a break leaves the target as it was. A failure in
// steps 4 and 5 is undone in the same run where it can be (the .OLD file
// renamed back). A run killed anywhere leaves the target as the old or the
// new file, or leaves it absent between steps 4 and 5, with its journal.
//
// Recovery (PrepareDirectory, before a program does anything else in a
// directory), for each journal found: when its .OLD file exists the old
// file had been moved aside, so the replacement is rolled forward (the .NEW
// file takes the target's name if it has not yet; should no .NEW file be
// left either, the .OLD one goes back); otherwise it is rolled back (the
// .NEW file goes). Then the .OLD file and the journal go. After that run
// the target is the old or the new file and no file of ours is left; temp
// files of runs that are no longer alive are removed too.
#pragma once

#include "platform/platform.h"

#include <cstdint>

enum class OutputWay : uint8_t {
    Replace,  // a temp file beside the target takes its place when complete
    Direct,   // a device or FIFO, written straight into
    Scratch,  // a temp file that never takes a name (a spool), removed at the end
};

inline constexpr unsigned OutputIdLength = 5;

// One output in the making. Fixed size, no allocation.
struct SafeOutput {
    File file;                 // open for writing from Begin.. to CloseOutput
    OutputWay way = OutputWay::Replace;
    bool targetExisted = false;
    FileName target;           // the name to take: links followed, own spelling
    FileName temp;             // the file being written (Replace, Scratch)
    char id[OutputIdLength + 1] = {};
};

// Finishes or undoes, by the rule above, every replacement that a killed
// run left half done in the directory that holds `nearName`, then removes
// the temp files that no live program holds. `recovered` counts the
// journals dealt with. Failures are not fatal: what could not be done is
// tried again by the next run.
IoResult PrepareDirectory(const char* nearName, uint32_t& recovered);

// Begins an output that is to take `name`. A symbolic link is followed (the
// file it names receives the output and the link stays); an existing device
// or FIFO is opened and written straight into; a directory is refused with
// AccessDenied; anything else is written into a new temp file beside the
// target (registered for removal on every way out, private until it takes
// the target's place). `out.file` is then open for FileWrite.
IoResult BeginOutput(SafeOutput& out, const char* name);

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

// Puts the synced and closed temp file in the target's place, by the atomic
// or the journaled path. After a failure with inPlace false the target is as
// it was (or, where the same run could not undo it, the next run's
// PrepareDirectory rolls it forward); with inPlace true the target is the new
// file and only making that durable or tidying up failed. Nothing to do for
// a Direct output.
PlaceResult PutOutputInPlace(SafeOutput& out);

// Closes the file if it is open and removes the temp file (Replace,
// Scratch); a Direct output is only closed. Safe to call more than once.
void DiscardOutput(SafeOutput& out);

// True for a bare name of the temp pattern (TV_xxxxx.TMP, any case).
bool IsOutputTempName(const char* entry);
