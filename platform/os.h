// What each OS half of the platform layer supplies (platform/posix/,
// platform/win32/). Private to platform/: the driver includes only
// platform.h.
//
// Split of the work:
//   * platform/heap.cpp (shared): AllocAligned, FreeAligned, HeapAvailable.
//   * platform/file_seam.cpp (shared): the public File*/Dir*/FindEntry/
//     RemoveStaleTemps operations. It numbers each call, applies injected
//     faults in a TV_FAULT_SEAM build, and forwards to the Os* procedures
//     below, which do the real work with the same meaning as the public
//     operation of the same name in platform.h.
//   * The OS half: everything else in platform.h (PlatformStart,
//     ExitProgram, the console, WaitKey) plus the Os* procedures here.
//
// The OS half owns the temp-file registry: OsFileCreateTemp registers the
// name it made (before the file exists, so no moment leaves an unregistered
// file), OsFileRenameOver with it as source and OsFileRemove of it drop it,
// and every way out of the program (ExitProgram, the break, a terminating
// signal or console event) removes a still-registered file directly, not
// through the seam.
#pragma once

#include "platform/platform.h"

IoResult OsFileOpen(File& file, const char* name, uint16_t recordSize);
IoResult OsFileCreate(File& file, const char* name);
IoResult OsFileCreateTemp(File& file, FileName& tempName, const char* nearName);
IoResult OsFileReadRecord(File& file, void* record);
IoResult OsFileRead(File& file, std::span<uint8_t> bytes, uint32_t& moved);
IoResult OsFileWrite(File& file, std::span<const uint8_t> bytes, uint32_t& moved);
IoResult OsFileSeek(File& file, uint64_t position);
IoResult OsFileSize(File& file, uint64_t& size);
IoResult OsFileSync(File& file);
IoResult OsFileClose(File& file);
IoResult OsFileRenameOver(const char* source, const char* target);
IoResult OsFileRemove(const char* name);
IoResult OsDirSync(const char* nearName);
IoResult OsRemoveStaleTemps(const char* nearName, uint32_t& removed);
IoResult OsFindEntry(const char* name, uint8_t attributeMask, DirEntry& entry);

// Writes console bytes as they stand, after serving a pending break.
void OsConsoleWrite(const char* bytes, unsigned length);

// Fault injection only: the environment variable's value, or nullptr.
const char* OsGetEnv(const char* variable);
// Fault injection only: one line to the error stream, unbuffered.
void OsWriteDiagnostic(std::string_view line);
// Fault injection only: end the process at once, as a crash would, with no
// cleanup at all.
[[noreturn]] void OsKillSelf();

// Names compare as on the system the game was made for: ASCII letters
// without regard to case, every other byte as it stands.
constexpr bool SameIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return *a == *b;
}
static_assert(SameIgnoringCase("TARVIN.EXE", "tarvin.exe") && !SameIgnoringCase("tarvin.exe", "tarvin.ex"));

// The fixed temp-file pattern: TempPrefix, 6 characters, TempSuffix.
inline constexpr std::string_view TempPrefix = "tvpatch-";
inline constexpr std::string_view TempSuffix = ".tmp";
inline constexpr unsigned TempUniqueLength = 6;

// True when `name` (a bare entry name) follows the temp-file pattern.
constexpr bool IsTempName(std::string_view name) {
    if (name.size() != TempPrefix.size() + TempUniqueLength + TempSuffix.size()) return false;
    if (name.substr(0, TempPrefix.size()) != TempPrefix) return false;
    if (name.substr(name.size() - TempSuffix.size()) != TempSuffix) return false;
    for (const char c : name.substr(TempPrefix.size(), TempUniqueLength)) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}
static_assert(IsTempName("tvpatch-a1B2c3.tmp") && !IsTempName("tvpatch-a1B2c.tmp") &&
              !IsTempName("tvpatch-a1B2c!.tmp") && !IsTempName("tarvin.exe"));
