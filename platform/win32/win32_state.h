// State that the Win32 half shares between its files: the break request, the
// console modes to restore and the registry of files to remove on the way
// out.
//
// The console control handler runs on a thread of its own. A break only
// sets a flag and an event; a closing console cleans up and ends the
// process from that thread. The registry lock keeps the handler out while
// the main thread creates, renames or removes a registered file, so a step
// is never cut in two (the counterpart of blocking signals on POSIX).
#pragma once

#include "platform/win32/windows_headers.h"

#include <winternl.h>

#include <cstdint>

namespace win32 {

// Room for any name the layer builds: MaxNameLength bytes and the end mark.
inline constexpr unsigned MaxPath = 1024;

// Files registered for removal at once (see platform.h).
inline constexpr unsigned RegistrySlots = 6;

struct RegisteredFile {
    bool live = false;
    HANDLE handle = INVALID_HANDLE_VALUE;  // while our handle to it is open
    // A transient file, marked for deletion while it is open: the handle is
    // kept past the caller's FileClose until it is put in place or let go.
    bool transient = false;
    bool callerClosed = false;
    DWORD attributes = 0;  // what FileCopyPermissions gave it, set once it is put in place
    char path[MaxPath] = {};
};

struct ExitState {
    volatile LONG breakPending = 0;
    volatile LONG breakHeld = 0;       // served at the next key wait only
    HANDLE breakEvent = nullptr;       // set with breakPending, ends a key wait
    CRITICAL_SECTION registryLock{};
    bool lockReady = false;
    bool inputModeSet = false;
    DWORD savedInputMode = 0;          // standard input's console mode at start
    RegisteredFile registry[RegistrySlots];
    bool breakEndsProgram = false;     // a tool: Ctrl-C ends it at once
    bool streamWasOpen[3] = {true, true, true};
};

extern ExitState exitState;

// Holds the registry lock for one step (no-op before PlatformStart).
class RegistryGuard {
public:
    RegistryGuard();
    ~RegistryGuard();
    RegistryGuard(const RegistryGuard&) = delete;
    RegistryGuard& operator=(const RegistryGuard&) = delete;
};

// Removes the registered files and restores the console. `closeHandle`
// is false on the control-handler thread, which must not close a handle the
// main thread may be using; the process's end closes it.
void EmergencyCleanup(bool closeHandle);

// Writes "^C" and a line end and ends the program with exit code 255.
[[noreturn]] void ServeBreak();

// At a console write a held break waits; a key wait serves it.
inline void ServeBreakIfPending(bool atKeyWait = false) {
    if (exitState.breakPending != 0 && (atKeyWait || exitState.breakHeld == 0)) ServeBreak();
}

// Writes all bytes to a standard stream's handle (the console, the error
// stream); stops at the first error.
void WriteToStream(HANDLE handle, const char* bytes, DWORD length);

// UTF-8 name to UTF-16; false when it does not fit.
bool Widen(const char* name, wchar_t* out, unsigned capacity);

// Whether two names are the same to the file system: equal once both are
// in capitals by the system's own table, whatever the user's language.
bool SameName(const wchar_t* a, const wchar_t* b);

// Marks an open file for deletion when its last handle closes (the handle
// needs DELETE access), or takes the mark back (`remove` false); false with
// the system's error when that fails.
bool MarkForDeletion(HANDLE handle, bool remove = true);

// The registry slot of `path` (compared without regard to case), or
// nullptr. Call with the registry lock held.
RegisteredFile* FindRegistered(const char* path);

}  // namespace win32
