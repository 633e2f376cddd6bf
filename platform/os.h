// What each OS half of the platform layer supplies (platform/posix/,
// platform/win32/, platform/dos/, and platform/memory/, the in-memory half
// that fuzzers and in-process tests run the programs on). Private to
// platform/: the rest of the programs include platform.h (and names.h).
//
// Split of the work:
//   * platform/heap.cpp (shared): AllocAligned, FreeAligned, HeapAvailable.
//     The memory half has its own, a block of its own per request, so that
//     AddressSanitizer catches an overrun at the block's end.
//   * platform/file_seam.cpp (shared): the public file and directory
//     operations. It numbers each call, applies injected faults in a
//     TV_FAULT_SEAM build, and forwards to the Os* procedures below, which
//     do the real work with the same meaning as the public operation of the
//     same name in platform.h.
//   * platform/console_text.cpp (shared): the console's lines and counts,
//     written through OsConsoleWrite.
//   * platform/hosted_exit.cpp (POSIX and Win32): ExitProgram, OsGetEnv and
//     OsWriteDiagnostic, over OsCleanUpForExit and OsWriteError.
//   * The OS half: everything else in platform.h (PlatformStart, ToolStart,
//     the console's clear, WaitKey, StandardStreamWasOpen) plus the Os*
//     procedures here; the DOS and memory halves ExitProgram, OsGetEnv and
//     OsWriteDiagnostic too, which differ there in more than a call.
//
// The OS half offers steps, not policies: which files to make, in which
// order to write and remove them and what to do after a failure is the
// replacement module's business (replacement/safe_output.h), the same on
// every OS. Each step has to be possible with the plainest file services:
// DOS gives create-new (int 21h 5Bh), commit (68h), a write of 0 bytes that
// sets a file's length (40h), the free clusters of a disk (36h), no atomic
// replacement, no links and no locks.
//
// The OS half owns the removal registry: OsFileCreateNew with
// CreateRemoveOnExit registers the name it makes (before the file exists,
// so no moment leaves an unregistered file), OsFileRenameOver, OsFileRemove
// and OsFileKeep end it, and every way out of the program (ExitProgram, the
// break, a terminating signal or console event) removes a still-registered
// file directly, not through the seam, the newest first. The registry is a
// fixed table that a signal handler reads without locks or allocation. A
// transient file (CreateTransient) keeps its descriptor in the registry
// from the caller's FileClose until it is put in place or removed.
//
// Nothing here removes a file by its name alone: which files are this
// program's to remove is the replacement module's business, and it rests
// on records the program wrote, never on a pattern of names.
#pragma once

#include "platform/names.h"
#include "platform/platform.h"

IoResult OsFileOpen(File& file, const char* name, uint16_t recordSize, bool followLink);
IoResult OsFileOpenRead(File& file, const char* name, uint16_t recordSize, bool anyKind);
IoResult OsFileOpenWrite(File& file, const char* name);
IoResult OsFileCreateNew(File& file, const char* name, unsigned flags);
IoResult OsFileOpenUnheld(File& file, const char* name);
IoResult OsFileStandard(File& file, StandardStream stream);
IoResult OsFileReadRecord(File& file, void* record);
IoResult OsFileRead(File& file, std::span<uint8_t> bytes, uint32_t& moved);
IoResult OsFileWrite(File& file, std::span<const uint8_t> bytes, uint32_t& moved);
IoResult OsFileSeek(File& file, uint64_t position);
IoResult OsFileSetLength(File& file, uint64_t length);
IoResult OsFileSize(File& file, uint64_t& size);
IoResult OsFileSync(File& file);
void OsFileWriteBehind(File& file, uint32_t length);
std::span<uint8_t> OsOutputGatherRoom();
IoResult OsFileClose(File& file);
bool OsCanReplaceAtomically();
IoResult OsFileRenameOver(const char* source, const char* target);
IoResult OsFileProbeRenameOver(const char* target);
IoResult OsFileCopyPermissions(const char* from, const char* to);
IoResult OsFileRemove(const char* name);
IoResult OsFileKeep(const char* name);
IoResult OsDirSync(const char* nearName);
IoResult OsFileLookup(const char* name, FileName& resolved, FileKind& kind);
IoResult OsFileIdentify(const char* name, FileIdentity& identity);
IoResult OsListEntries(const char* nearName, bool (*visit)(const char* entry, void* context), void* context);
IoResult OsEntryKind(const char* name, FileKind& kind);
IoResult OsDiskSpace(const char* nearName, uint64_t& freeClusters, uint32_t& clusterBytes);
IoResult OsFindEntry(const char* name, uint8_t attributeMask, DirEntry& entry);

// Writes console bytes as they stand, after serving a pending break.
void OsConsoleWrite(const char* bytes, unsigned length);

// For WriteStandardText: the line end of this system's text, and a copy of
// part of a program text into the data (DOS reads its code segment).
extern const std::string_view OsTextLineEnd;
void OsCopyProgramText(const char* from, char* to, size_t length);

// Before each progress count: where a break request from the keyboard can
// wait unseen while the program writes (DOS, where a Ctrl-C typed then may
// stay in the keyboard buffer), looks for it and serves it; elsewhere the
// request arrives on its own.
void OsPollBreakKey();

// POSIX and Win32, for platform/hosted_exit.cpp: the cleanup of every way
// out (the registered files removed, the console restored), and bytes
// written to standard error at once.
void OsCleanUpForExit();
void OsWriteError(const char* bytes, unsigned length);

// Fault injection only: the environment variable's value, or nullptr.
const char* OsGetEnv(const char* variable);
// Fault injection only: one line to the error stream, unbuffered.
void OsWriteDiagnostic(std::string_view line);
// Fault injection only: end the process at once, as a crash would, with no
// cleanup at all.
[[noreturn]] void OsKillSelf();
// Fault injection only: a break request arrives now, as one from the
// keyboard would.
void OsRequestBreak();
