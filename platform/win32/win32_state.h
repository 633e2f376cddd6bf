// State that the Win32 half shares between its files: the break request, the
// console modes to restore and the temp file to remove on the way out.
//
// The console control handler runs on a thread of its own. A break only
// sets a flag and an event; a closing console cleans up and ends the
// process from that thread. The registry lock keeps the handler out while
// the main thread creates, renames or removes the temp file, so a step is
// never cut in two (the counterpart of blocking signals on POSIX).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// platform.h has its own HeapSize (the fixed heap's size); the system's
// function of that name is never used here, so it is declared aside.
#define HeapSize Win32HeapSizeUnused
#include <windows.h>
#undef HeapSize

#include <cstdint>

namespace win32 {

// Room for any name the layer builds: MaxNameLength bytes and the end mark.
inline constexpr unsigned MaxPath = 260;

struct ExitState {
    volatile LONG breakPending = 0;
    HANDLE breakEvent = nullptr;       // set with breakPending, ends a key wait
    CRITICAL_SECTION registryLock{};
    bool lockReady = false;
    bool inputModeSet = false;
    DWORD savedInputMode = 0;          // standard input's console mode at start
    bool tempRegistered = false;
    HANDLE tempHandle = INVALID_HANDLE_VALUE;  // the temp file while it is open
    char tempPath[MaxPath] = {};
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

// Removes the registered temp file and restores the console. `closeHandle`
// is false on the control-handler thread, which must not close a handle the
// main thread may be using; the process's end closes it.
void EmergencyCleanup(bool closeHandle);

// Writes "^C" and a line end and ends the program with exit code 255.
[[noreturn]] void ServeBreak();

inline void ServeBreakIfPending() {
    if (exitState.breakPending != 0) ServeBreak();
}

// Writes all bytes to a handle; stops at the first error.
void WriteAll(HANDLE handle, const char* bytes, DWORD length);

// ASCII (or ANSI code page) name to UTF-16; false when it does not fit.
bool Widen(const char* name, wchar_t* out, unsigned capacity);

}  // namespace win32
