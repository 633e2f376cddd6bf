// Program start and end on Win32: console mode, the console control
// handler (break, closed console, logoff, shutdown) and the cleanup that
// runs on every way out.
#include "platform/os.h"
#include "platform/win32/win32_state.h"

#include <cstdlib>
#include <cstring>

// The system's own calls behind the names that Windows gives them from
// Vista on (CompareStringOrdinal ignoring case, and SetFileInformationByHandle
// for a file's disposition): the program runs on Windows XP too, which has
// only these. The SDK's winternl.h leaves this one out.
extern "C" NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b,
                                                       BOOLEAN caseInsensitive);

namespace win32 {

ExitState exitState;

namespace {

// What a console process that is ended by its console reports by default.
constexpr UINT ClosedByConsoleExitCode = 0xC000013Au;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && !exitState.breakEndsProgram) {
        // Served by the main thread at its next key wait or console write.
        InterlockedExchange(&exitState.breakPending, 1);
        if (exitState.breakEvent != nullptr) SetEvent(exitState.breakEvent);
        return TRUE;
    }
    // The console is closing, the user logs off or the system shuts down
    // (or a tool got Ctrl-C): the process ends here, so clean up now. The
    // lock stays held, so the main thread cannot begin a registry step
    // meanwhile.
    if (exitState.lockReady) EnterCriticalSection(&exitState.registryLock);
    EmergencyCleanup(false);
    ExitProcess(ClosedByConsoleExitCode);
}

void SetConsoleModes() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return;
    exitState.savedInputMode = mode;
    // Key events only: no mouse or window events in the buffer, no escape
    // sequences for cursor keys. Ctrl-C stays a control event, so it
    // reaches the handler instead of the buffer.
    DWORD raw = mode | ENABLE_PROCESSED_INPUT;
    raw &= ~static_cast<DWORD>(ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT);
    if (raw == mode || SetConsoleMode(input, raw)) exitState.inputModeSet = true;
}

void CleanupAtExit() { EmergencyCleanup(true); }

}  // namespace

RegistryGuard::RegistryGuard() {
    if (exitState.lockReady) EnterCriticalSection(&exitState.registryLock);
}

RegistryGuard::~RegistryGuard() {
    if (exitState.lockReady) LeaveCriticalSection(&exitState.registryLock);
}

RegisteredFile* FindRegistered(const char* path) {
    for (RegisteredFile& r : exitState.registry) {
        if (!r.live) continue;
        wchar_t a[MaxPath], b[MaxPath];
        if (Widen(r.path, a, MaxPath) && Widen(path, b, MaxPath) && SameName(a, b)) return &r;
    }
    return nullptr;
}

void EmergencyCleanup(bool closeHandle) {
    RegistryGuard guard;
    // The newest first: a journal goes after the new file it vouches for.
    for (unsigned i = RegistrySlots; i-- > 0;) {
        RegisteredFile& r = exitState.registry[i];
        if (!r.live) continue;
        if (r.handle != INVALID_HANDLE_VALUE) {
            // Our own handle shares nothing, so the name cannot be deleted
            // while it is open; marking the open file does it, and the file
            // goes when the last handle closes (at the latest with the
            // process).
            MarkForDeletion(r.handle);
            if (closeHandle) {
                CloseHandle(r.handle);
                r.handle = INVALID_HANDLE_VALUE;
            }
        }
        wchar_t wide[MaxPath];
        if (Widen(r.path, wide, MaxPath)) DeleteFileW(wide);
        r.live = false;
    }
    if (exitState.inputModeSet) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), exitState.savedInputMode);
        exitState.inputModeSet = false;
    }
}

void WriteToStream(HANDLE handle, const char* bytes, DWORD length) {
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes, length, &written, nullptr) || written == 0) return;
        bytes += written;
        length -= written;
    }
}

void ServeBreak() {
    InterlockedExchange(&exitState.breakPending, 0);
    WriteToStream(GetStdHandle(STD_OUTPUT_HANDLE), "^C\r\n", 4);
    ExitProgram(255);
}

bool SameName(const wchar_t* a, const wchar_t* b) {
    UNICODE_STRING first, second;
    RtlInitUnicodeString(&first, a);
    RtlInitUnicodeString(&second, b);
    return RtlEqualUnicodeString(&first, &second, TRUE) != 0;
}

bool MarkForDeletion(HANDLE handle, bool remove) {
    IO_STATUS_BLOCK status{};
    FILE_DISPOSITION_INFORMATION disposition{};
    disposition.DoDeleteFile = remove ? TRUE : FALSE;
    const NTSTATUS result =
        NtSetInformationFile(handle, &status, &disposition, sizeof disposition, FileDispositionInformation);
    if (result >= 0) return true;
    SetLastError(RtlNtStatusToDosError(result));
    return false;
}

bool Widen(const char* name, wchar_t* out, unsigned capacity) {
    const size_t length = std::strlen(name);
    if (length >= capacity) return false;
    if (length == 0) {
        out[0] = L'\0';
        return true;
    }
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, static_cast<int>(length), out,
                                      static_cast<int>(capacity - 1));
    if (n <= 0) return false;
    out[n] = L'\0';
    return true;
}

}  // namespace win32

using win32::exitState;

namespace {

// What both start-ups share: the registry lock, the standard handles, the
// cleanup on every way out.
void CommonStart() {
    InitializeCriticalSection(&exitState.registryLock);
    exitState.lockReady = true;
    constexpr DWORD Handles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        const HANDLE h = GetStdHandle(Handles[i]);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) exitState.streamWasOpen[i] = false;
    }
    // A file error is reported in one line, never in a dialog box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    std::atexit(win32::CleanupAtExit);
}

}  // namespace

void PlatformStart() {
    CommonStart();
    exitState.breakEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    win32::SetConsoleModes();
    SetConsoleCtrlHandler(win32::OnConsoleEvent, TRUE);
}

void ToolStart() {
    exitState.breakEndsProgram = true;
    CommonStart();
    SetConsoleCtrlHandler(win32::OnConsoleEvent, TRUE);
}

bool StandardStreamWasOpen(StandardStream stream) { return exitState.streamWasOpen[static_cast<int>(stream)]; }

void OsCleanUpForExit() { win32::EmergencyCleanup(true); }

void OsWriteError(const char* bytes, unsigned length) {
    win32::WriteToStream(GetStdHandle(STD_ERROR_HANDLE), bytes, static_cast<DWORD>(length));
}

void ServeBreakRequest() { win32::ServeBreakIfPending(true); }

void DeferBreakToKeyWait() { InterlockedExchange(&exitState.breakHeld, 1); }

void OsRequestBreak() { (void)win32::OnConsoleEvent(CTRL_C_EVENT); }

void OsKillSelf() {
    // 137 is what a shell shows for the POSIX build's SIGKILL.
    TerminateProcess(GetCurrentProcess(), 137);
    ExitProcess(137);
}
