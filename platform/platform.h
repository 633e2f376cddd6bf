// The thin OS layer under the upgrade program and tvpack: console,
// keyboard, break request, program end, files, directory search and the
// fixed heap. The programs and the replacement module see only this header
// (and platform/names.h); each OS supplies its half in platform/<os>/
// (posix, win32, dos, and memory for the in-process runs, chosen in CMake),
// behind the private contract in platform/os.h.
//
// Conventions shared by every half:
//   * A name is at most MaxPathLength bytes, an entry of it at most
//     MaxNameLength. The upgrade program's names are in the current
//     directory, and existing ones are matched without regard to ASCII
//     case, an exact match first, so "TARVIN.EXE" answers to "tarvin.exe";
//     a tool's are taken as the OS takes them (ToolStart).
//   * Every file operation returns an IoResult, Ok (0) on success. Nothing
//     throws and nothing retries; the caller tests the result at once.
//   * Console output is bytes: lines end in CR LF, the progress count ends
//     in CR alone.
//
// Break request (Ctrl-C on POSIX; on Win32 Ctrl-C, Ctrl-Break, and a key
// event of Ctrl-Break's virtual key, VK_CANCEL, which some consoles deliver
// as a key instead): noted when it arrives and served at the next key wait
// or console write, which writes "^", "C" and a line end and ends the
// program with exit code 255; once DeferBreakToKeyWait has been called, at
// the next key wait only. Other
// terminating requests (POSIX SIGTERM, SIGHUP, SIGQUIT; a closed Win32
// console) end the program at once, after the same cleanup.
//
// Standard streams: before anything is opened, both start-ups make sure
// descriptors 0, 1 and 2 are open; one that was closed is given the null
// device, so that no file the program opens can take its number and be
// taken for a standard stream. StandardStreamWasOpen tells which were.
// SIGPIPE and SIGXFSZ are ignored: a closed pipe or a file-size limit shows
// as a failing write, reported like any other.
//
// Removal on exit: files created with CreateRemoveOnExit are registered
// (several at once) until they are removed, kept with FileKeep or renamed
// over another file; every way out (ExitProgram, the break, a terminating
// signal, a closing Win32 console) removes those still registered, the
// newest first (a record goes after the file it vouches for), and
// restores the console. That removal is the exit path's own and does not
// pass through the file seam below, so an injected fault never leaves a
// stray file behind.
//
// File seam and fault injection
// -----------------------------
// Every file and directory operation below (FileOpen .. FindEntry) goes
// through one dispatch layer, platform/file_seam.cpp, which numbers the
// operations of a run 1, 2, 3, ... in call order. In a build with
// TV_FAULT_SEAM defined (the CMake target tvplatform_faulty, linked into the
// test program tvpatch_faulty) that layer reads the environment variable
// TVPATCH_FAULT once, at the first operation:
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
//                             down) and reports Ok; a FileSetLength changes
//                             nothing and reports Ok (as a FAT driver that
//                             ignores a shorter length); any other kind
//                             fails.
//   TVPATCH_FAULT=<n>:full    the disk is full from operation n on: the
//                             first FileWrite at or after n moves half and
//                             reports Ok (a short write), every later
//                             FileWrite moves nothing and reports DiskFull,
//                             FileSync reports DiskFull and DiskSpace no
//                             room; other operations run normally.
//   TVPATCH_FAULT=<n>:kill    the process kills itself (POSIX SIGKILL,
//                             Win32 TerminateProcess) just before operation
//                             n, leaving whatever a crash would leave.
//   TVPATCH_FAULT=<n>:hang    just before operation n, write its listing
//                             line, then "hang", as diagnostic lines (to
//                             TVPATCH_LOG's file on DOS) and spin forever,
//                             so that a test can kill the machine itself at
//                             that step.
//   TVPATCH_FAULT=<n>:break   a break request arrives just before
//                             operation n, as one from the keyboard would
//                             (the POSIX program gets SIGINT, the DOS one
//                             a Ctrl-Break).
//
// Every operation of the Files and Directory search sections is counted;
// CanReplaceAtomically, StandardStreamWasOpen, FileWriteBehind and
// OutputGatherRoom are not operations, and FileWriteAll is one FileWrite. In a
// normal build TV_FAULT_SEAM is not defined, the variable is never read and
// the layer is plain forwarding. A build with TV_NO_ATOMIC_REPLACE (the
// journaled test builds) answers CanReplaceAtomically with false and gives
// no OutputGatherRoom, as DOS does, so the replacement takes the journaled
// path there with DOS's writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// ---- Program start and end -------------------------------------------------

// Sets up standard streams, console, keyboard, break handling and heap for
// the upgrade program; shows nothing.
void PlatformStart();

// The same for a command-line tool without console or keyboard: standard
// streams made sure and removal on exit as above, but a break (Ctrl-C) ends
// the program at once, like the other terminating requests, and names are
// taken exactly as the OS takes them (no matching without regard to case).
// A terminating signal that was ignored when the tool started stays ignored.
void ToolStart();

enum class StandardStream : uint8_t { Input = 0, Output = 1, Error = 2 };

// False when the stream was closed when the program started (it has been
// given the null device since).
bool StandardStreamWasOpen(StandardStream stream);

// Runs the cleanup above and ends the program with `code`.
[[noreturn]] void ExitProgram(int code);

// A constant text of the program's own, for WriteStandardText alone. The
// DOS program keeps such texts in its code segment, as its one data segment
// (the heap, the stack and the rest) has no room for them, so they are
// defined with TV_PROGRAM_TEXT and read by nothing else: there C++ code
// would read the data segment at their address.
#if TV_PROGRAM_TEXT_IN_CODE
#define TV_PROGRAM_TEXT [[gnu::section(".text.program_text")]]
#else
#define TV_PROGRAM_TEXT
#endif
struct ProgramText {
    const char* bytes;
    size_t length;
};

// Writes `text`, whose lines end in "\n", to standard output as this system
// writes text: LF on POSIX, CR LF on DOS and Windows. For what a program
// answers before, and without, its start-up (tvpatch's help and version).
// False when not all of it was written.
bool WriteStandardText(ProgramText text);

// Serves a break request that has arrived and not been served yet, at once;
// nothing when there is none (and never anything for a tool).
void ServeBreakRequest();

// From now on a break request waits for the next key wait instead of being
// served at a console write: the replacement's commit point has passed, so
// the lines that say what happened are shown before the break ends the
// program.
void DeferBreakToKeyWait();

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

// True where the console is the program's own and goes when the program
// ends, taking its last lines unread: on Win32 a console that no other
// process shares (the program was started by a double-click) and that
// standard input and output both are. False on POSIX and DOS, whose
// console outlives the program.
bool ConsoleClosesWithProgram();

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

// A name that the platform or the replacement module made: a path of at
// most MaxPathLength bytes. A small target (DOS, where every name is 8.3 in
// the current directory) builds with a shorter one.
#ifndef TV_MAX_PATH_LENGTH
#define TV_MAX_PATH_LENGTH 1023
#endif
inline constexpr unsigned MaxPathLength = TV_MAX_PATH_LENGTH;
struct FileName {
    char text[MaxPathLength + 1] = {};
};

// What a name stands for: with FileLookup its symbolic links followed,
// with EntryKind the entry itself.
enum class FileKind : uint8_t {
    Missing,    // nothing of that name (for FileLookup a link to nothing too)
    Regular,    // a regular file
    Directory,
    Other,      // a device, a FIFO, a socket: something written straight into
    Link,       // a symbolic link (EntryKind only)
};

// Opens an existing file with read and write access as a file of
// `recordSize`-byte records, positioned at byte 0, without cutting it. A
// read-only file fails with AccessDenied: on POSIX a file whose permission
// bits grant write to nobody counts as read-only, even for root; on DOS a
// file with the read-only attribute, whatever the file system would grant.
// A directory or anything but a regular file fails too, and so, unless
// `followLink`, does a symbolic link.
IoResult FileOpen(File& file, const char* name, uint16_t recordSize, bool followLink = true);

// Opens an existing file for reading only, so a file on read-only media or
// marked read-only opens as well. Only a regular file, unless `anyKind`:
// then a FIFO or a device opens too (waiting, for a FIFO, until a writer
// comes). A directory never.
IoResult FileOpenRead(File& file, const char* name, uint16_t recordSize, bool anyKind = false);

// Opens an existing file that is not a regular file (a device, a FIFO) for
// writing, without cutting it; a FIFO's open waits for its reader. A regular
// file or a directory fails with AccessDenied: those are only ever replaced.
IoResult FileOpenWrite(File& file, const char* name);

// Flags of FileCreateNew.
inline constexpr unsigned CreateRemoveOnExit = 1;  // registered for removal on every way out
inline constexpr unsigned CreatePrivate = 2;       // POSIX mode 0600 instead of 0666 less the umask
inline constexpr unsigned CreateTransient = 4;     // gone with the program unless put in place (below)

// Creates a new, empty file of exactly this name, open for reading and
// writing as a file of 1-byte records; fails with AlreadyExists when the
// name is taken, whatever by. The name is not matched without regard to
// case. With CreateRemoveOnExit the file is registered (before it exists,
// so no moment leaves an unregistered file).
//
// CreateTransient (with CreateRemoveOnExit): a file that nobody is to see
// or find left over unless FileRenameOver puts it in place. On POSIX it has
// no name at all until then (O_TMPFILE, where the file system has it), on
// Win32 the system deletes it when the program ends, however it ends;
// elsewhere it is an ordinary registered file. FileClose keeps such a file
// open underneath, so that FileCopyPermissions and FileRenameOver can still
// reach it by its name, and FileRemove lets it go. Where the name it is to
// take is found taken only then, FileRenameOver fails with AlreadyExists.
IoResult FileCreateNew(File& file, const char* name, unsigned flags);

// Opens an existing regular file for reading, a symbolic link not
// followed, and holds it while it is open: another program's FileOpenUnheld
// of it fails with AccessDenied meanwhile, and so does this one when a live
// program holds it already (POSIX: a lock, Win32: a byte-range lock; DOS,
// which runs one program at a time, holds nothing). Reading and writing it
// through other opens are not hindered.
IoResult FileOpenUnheld(File& file, const char* name);

// The open file of a standard stream, for reading or writing through the
// calls below; it is never closed. NotFound when the stream was closed at
// start (StandardStreamWasOpen), or when the OS gives none.
IoResult FileStandard(File& file, StandardStream stream);

// Reads one record of recordSize bytes into `record` (which holds at least
// that many). A record cut short by the end of the file is EndOfFile.
IoResult FileReadRecord(File& file, void* record);

// Reads up to bytes.size() bytes; `moved` is how many arrived. Fewer than
// asked only at the end of the file, 0 once it is exhausted; neither is an
// error.
IoResult FileRead(File& file, std::span<uint8_t> bytes, uint32_t& moved);

// Writes bytes; `moved` is how many were written. A write that could place
// only part of the bytes (a disk that fills up, a file-size limit) reports
// Ok with moved < bytes.size(); one that could place none reports the error.
IoResult FileWrite(File& file, std::span<const uint8_t> bytes, uint32_t& moved);

// Writes all of `bytes` with one FileWrite: Ok only when every byte was
// placed. A short write means what it says above, a disk that filled up or
// a file-size limit, and ends in DiskFull without asking again: the halves
// already ask the system again until it refuses, so another write would
// only fetch that refusal, as one operation more than the fault seam's
// listings show. Every writer of the programs goes by this rule.
IoResult FileWriteAll(File& file, std::span<const uint8_t> bytes);

// Moves to byte position `position` from the start.
IoResult FileSeek(File& file, uint64_t position);

// Makes the open file `length` bytes long: what lies beyond goes, and a
// shorter file grows to it. The position afterwards is unspecified.
IoResult FileSetLength(File& file, uint64_t length);

// Gives the length in bytes of an open regular file; anything else (a
// pipe, a device) has none and fails with AccessDenied.
IoResult FileSize(File& file, uint64_t& size);

// Flushes the file's data and length to the disk.
IoResult FileSync(File& file);

// Asks the OS to start putting the last `length` bytes written to the disk
// now, without waiting, so that the final FileSync of a long output finds
// little left to do. A hint: it changes nothing a reader sees, gives no
// result and does nothing where the OS has no such call (all but Linux) or
// the file is no regular file. Not an operation of the seam.
void FileWriteBehind(File& file, uint32_t length);

// Room in which a writer may gather its output into fewer, larger writes:
// 1 MiB where the OS half has it (64 KiB in the in-memory half, so that an
// output of the game's size fills it more than once), none on DOS, whose
// one data segment holds the heap and the stack, and none in the journaled
// test builds, which make DOS's file operations step for step. One writer
// at a time uses it. Not an operation of the seam.
std::span<uint8_t> OutputGatherRoom();

// Closes the file; `file.handle` becomes -1 whatever the result.
IoResult FileClose(File& file);

// Whether FileRenameOver is available: POSIX and Win32 can rename over an
// existing name in one atomic step, DOS cannot. Not an operation of the
// seam.
bool CanReplaceAtomically();

// Replaces `target` by `source` in one atomic step: after success `target`
// names the former `source`, and at no moment is there no file under
// `target`; after a failure `target` is as it was. `source`'s registration
// ends: the file is no leftover now. Both are in the same directory. Only
// where CanReplaceAtomically; elsewhere it fails and changes nothing.
IoResult FileRenameOver(const char* source, const char* target);

// Opens the existing file `target` as FileRenameOver will open it to
// replace it, and closes it again at once, so that a file that another
// program holds in a way that keeps it from being replaced is found out
// before the work rather than after it. Win32 asks for deletion access,
// sharing everything, of the entry itself (a link is not followed): a
// handle of another program that does not share deletion makes it fail
// with AccessDenied. POSIX opens nothing and answers Ok: a rename does not
// care who holds the file. Only where CanReplaceAtomically; elsewhere it
// fails and opens nothing.
IoResult FileProbeRenameOver(const char* target);

// Gives `to` the permission bits of the existing file `from` (POSIX mode
// bits; Win32 its hidden, system and archive attributes).
IoResult FileCopyPermissions(const char* from, const char* to);

// Removes the file, and its registration if it has one.
IoResult FileRemove(const char* name);

// Ends the registration of a file made with CreateRemoveOnExit without
// touching the file; Ok also when it has none.
IoResult FileKeep(const char* name);

// Flushes the directory entries of the directory that holds `nearName` (on
// Win32 a no-op that succeeds).
IoResult DirSync(const char* nearName);

// Follows the symbolic links at `name` (its last part) to the entry they end
// at, which need not exist, and gives that entry's path, with its own
// spelling where the name is matched without regard to case, and its kind.
// A name that is no link gives itself.
IoResult FileLookup(const char* name, FileName& resolved, FileKind& kind);

// What the entry `name` itself is, a symbolic link not followed; Missing
// (with Ok) when there is none.
IoResult EntryKind(const char* name, FileKind& kind);

// The room left on the disk that holds `nearName`, in the units in which
// the disk gives out room (clusters), of which every file takes a whole
// number: how many this program may still fill, and the bytes of one.
IoResult DiskSpace(const char* nearName, uint64_t& freeClusters, uint32_t& clusterBytes);

// Which file a name stands for, so that two names, links or spellings of one
// file can be told apart from two files: POSIX device and inode, Win32
// volume serial number and file index.
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file that `name` stands for, its symbolic links
// followed: NotFound when there is none, Failed where the system keeps no
// such numbers (DOS) or gives none for this file (a Win32 device).
IoResult FileIdentify(const char* name, FileIdentity& identity);

// Calls `visit` with the bare name of each entry of the directory that holds
// `nearName`, other than directories, until it answers false. `visit` may
// open, read and close files, but must not search, create, rename or remove
// (DOS keeps one search's state at a time).
IoResult ListEntries(const char* nearName, bool (*visit)(const char* entry, void* context), void* context);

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
