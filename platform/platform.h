// The thin OS layer under the upgrade program: console, keyboard, break
// request, program end, files, directory search and the fixed heap. The
// driver sees only this header; each OS supplies its half in
// platform/<os>/ (chosen in CMake), behind the private contract in
// platform/os.h.
//
// Conventions shared by both OSes:
//   * Names are relative to the current directory and at most 255 bytes.
//     Existing names are matched without regard to ASCII case, an exact
//     match first, so "TARVIN.EXE" answers to "tarvin.exe".
//   * Every file operation returns an IoResult, Ok (0) on success. Nothing
//     throws and nothing retries; the caller tests the result at once.
//   * Console output is bytes: lines end in CR LF, the progress count ends
//     in CR alone.
//
// Break request (Ctrl-C on POSIX, Ctrl-C/Ctrl-Break on Win32): noted when it
// arrives and served at the next key wait or console write, which writes
// "^", "C" and a line end and ends the program with exit code 255. Other
// terminating requests (POSIX SIGTERM, SIGHUP, SIGQUIT; a closed Win32
// console) end the program at once, after the same cleanup.
//
// Cleanup: every way out (ExitProgram, the break, a terminating signal)
// removes the temporary file that FileCreateTemp made and that has not yet
// been renamed or removed, and restores the console. That removal is the
// exit path's own and does not pass through the file seam below, so an
// injected fault never leaves a stray file behind.
//
// File seam and fault injection
// -----------------------------
// Every file and directory operation below (FileOpen .. RemoveStaleTemps,
// FindEntry) goes through one dispatch layer, platform/file_seam.cpp,
// which numbers the operations of a run 1, 2, 3, ... in call order. In a
// build with TV_FAULT_SEAM defined (the CMake target tvplatform_faulty,
// linked into the test program tvpatch_faulty) that layer reads the
// environment variable TVPATCH_FAULT once, at the first operation:
//
//   TVPATCH_FAULT=list        write "seam <n> <Operation> <name>" for each
//                             operation to stderr; nothing fails. Use it to
//                             learn the numbering of a scenario.
//   TVPATCH_FAULT=<n>         operation n fails (IoResult::Failed, nothing
//                             moved); later ones run normally.
//   TVPATCH_FAULT=<n>:once    the same.
//   TVPATCH_FAULT=<n>:from    operation n and every later one fail.
//   TVPATCH_FAULT=<n>:short   operation n, when it is a FileRead or
//                             FileWrite, moves half the bytes asked (rounded
//                             down) and reports Ok; any other kind fails.
//   TVPATCH_FAULT=<n>:full    the disk is full from operation n on: the
//                             first FileWrite at or after n moves half and
//                             reports Ok (a short write), every later
//                             FileWrite moves nothing and reports DiskFull,
//                             and FileSync reports DiskFull; other
//                             operations run normally.
//   TVPATCH_FAULT=<n>:kill    the process kills itself (POSIX SIGKILL,
//                             Win32 TerminateProcess) just before operation
//                             n, leaving whatever a crash would leave.
//
// Operations counted: FileOpen, FileCreate, FileCreateTemp, FileReadRecord,
// FileRead, FileWrite, FileSeek, FileSize, FileSync, FileClose,
// FileRenameOver, FileRemove, DirSync, RemoveStaleTemps, FindEntry. In a
// normal build TV_FAULT_SEAM is not defined, the variable is never read and
// the layer is plain forwarding.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// ---- Program start and end -------------------------------------------------

// Sets up console, keyboard, break handling and heap; shows nothing.
void PlatformStart();

// Runs the cleanup above and ends the program with `code`.
[[noreturn]] void ExitProgram(int code);

// ---- Console ---------------------------------------------------------------

// Clears the screen, cursor to the top left. On POSIX only when standard
// output is a terminal; otherwise nothing is written.
void ConsoleClear();

// Writes text at the cursor, no line end.
void ConsoleWrite(std::string_view text);

// Writes text followed by CR LF.
void ConsoleWriteLine(std::string_view text);

// Writes `count` in decimal, no leading blanks or zeros, then CR alone.
void ConsoleWriteCount(uint32_t count);

// ---- Keyboard --------------------------------------------------------------

// Waits for one character and returns it. A cursor or function key gives a
// two-character code, 0 and then its scan code; the scan code is kept and
// returned by the next call at once. At the end of input (standard input
// closed or not a keyboard that can deliver more) a wait ends at once as if
// Enter (13) had been pressed, so the program never hangs. Serves a pending
// break request first.
uint8_t WaitKey();

// ---- Files -----------------------------------------------------------------

enum class IoResult : uint8_t {
    Ok = 0,
    NotFound,       // no such file or directory
    AccessDenied,   // read-only file, a directory, no permission
    AlreadyExists,  // exclusive create found the name taken
    EndOfFile,      // a record read past the end of the file
    DiskFull,       // no space left, or the file size limit reached
    Failed,         // any other error, and every injected fault
};

// An open file. `handle` holds the OS handle (a POSIX descriptor or a Win32
// HANDLE); -1 when closed. `recordSize` is the unit of FileReadRecord.
struct File {
    intptr_t handle = -1;
    uint16_t recordSize = 1;
};

inline constexpr unsigned MaxNameLength = 255;

// A name that the platform chose, e.g. for a temporary file.
struct FileName {
    char text[MaxNameLength + 1] = {};
};

// Opens an existing file with read and write access as a file of
// `recordSize`-byte records, positioned at byte 0. A read-only file fails
// with AccessDenied: on POSIX a file whose permission bits grant write to
// nobody counts as read-only, even for root. A directory fails too.
IoResult FileOpen(File& file, const char* name, uint16_t recordSize);

// Creates the file with read and write access as a file of 1-byte records,
// cutting an existing one to length 0.
IoResult FileCreate(File& file, const char* name);

// Creates a new, empty file with a name that no other file has, in the
// directory of `nearName` (so that FileRenameOver can later replace
// `nearName` in one step), and gives its name. The name follows the fixed
// pattern "tvpatch-<6 characters>.tmp". Until it is renamed or removed the
// file is registered for removal on every way out of the program. The new
// file is private to the owner until FileRenameOver gives it the target's
// permissions.
IoResult FileCreateTemp(File& file, FileName& tempName, const char* nearName);

// Reads one record of recordSize bytes into `record` (which holds at least
// that many). A record cut short by the end of the file is EndOfFile.
IoResult FileReadRecord(File& file, void* record);

// Reads up to bytes.size() bytes; `moved` is how many arrived. Fewer than
// asked only at the end of the file, 0 once it is exhausted; neither is an
// error.
IoResult FileRead(File& file, std::span<uint8_t> bytes, uint32_t& moved);

// Writes bytes; `moved` is how many were written. A write that could place
// only part of the bytes (a disk that fills up) reports Ok with moved <
// bytes.size(); one that could place none reports the error.
IoResult FileWrite(File& file, std::span<const uint8_t> bytes, uint32_t& moved);

// Moves to byte position `position` from the start.
IoResult FileSeek(File& file, uint64_t position);

// Gives the file's current length in bytes.
IoResult FileSize(File& file, uint64_t& size);

// Flushes the file's data and length to the disk.
IoResult FileSync(File& file);

// Closes the file; `file.handle` becomes -1 whatever the result.
IoResult FileClose(File& file);

// Replaces `target` by `source` in one atomic step: after success `target`
// names the former `source` (which carries the target's former permission
// bits), and at no moment is there no file under `target`; after a failure
// `target` is as it was. `target` is matched without regard to case and
// keeps its existing spelling. Both are in the same directory. Flush the
// directory afterwards with DirSync to make the step durable.
IoResult FileRenameOver(const char* source, const char* target);

// Removes the file.
IoResult FileRemove(const char* name);

// Flushes the directory entries of the directory that holds `nearName` (on
// Win32 a no-op that succeeds).
IoResult DirSync(const char* nearName);

// Removes temporary files of the FileCreateTemp pattern in the directory of
// `nearName` that no running program still holds open (left by a run that
// was killed). `removed` is how many went.
IoResult RemoveStaleTemps(const char* nearName, uint32_t& removed);

// ---- Directory search ------------------------------------------------------

// Attribute bits of a directory entry and of a search mask.
inline constexpr uint8_t AttrReadOnly = 0x01;
inline constexpr uint8_t AttrHidden = 0x02;
inline constexpr uint8_t AttrSystem = 0x04;
inline constexpr uint8_t AttrVolumeLabel = 0x08;
inline constexpr uint8_t AttrDirectory = 0x10;
inline constexpr uint8_t AttrArchive = 0x20;
inline constexpr uint8_t AttrAny = 0x3F;

struct DirEntry {
    uint32_t size = 0;  // bytes; 0 for a directory; 0xFFFFFFFF when larger
    uint8_t attributes = 0;
    FileName name;      // the entry's own spelling
};

// Finds the first entry matching `name` (no wildcards; case-insensitive,
// exact spelling first) whose kind the mask admits: a directory only when
// the mask has AttrDirectory, any other entry always. Ok (status 0) when
// found, NotFound otherwise.
IoResult FindEntry(const char* name, uint8_t attributeMask, DirEntry& entry);

// ---- Heap ------------------------------------------------------------------

inline constexpr uint32_t HeapSize = 60000;
inline constexpr uint32_t HeapReserve = 4096;  // AllocAligned keeps this much free

// A block of `size` bytes rounded up to a multiple of 8, starting on a
// 16-byte boundary, from the fixed heap of HeapSize bytes; nullptr when the
// heap cannot give it or fewer than HeapReserve bytes would stay free. The
// block takes 8 bytes more than its rounded size, room to reach the
// boundary, and gives them back with it.
void* AllocAligned(uint16_t size);

// Gives back a block from AllocAligned, stating the size it was asked for.
void FreeAligned(void* block, uint16_t size);

// Bytes of the heap not taken by any block.
uint32_t HeapAvailable();
