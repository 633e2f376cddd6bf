// Program start and end on Win32: console mode, the console control
// handler (break, closed console, logoff, shutdown) and the cleanup that
// runs on every way out.
#include "platform/os.h"
#include "platform/win32/win32_state.h"

#include <cstdlib>
#include <cstring>

namespace win32 {

ExitState exitState;

namespace {

// What a console process that is ended by its console reports by default.
constexpr UINT ClosedByConsoleExitCode = 0xC000013Au;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        // Served by the main thread at its next key wait or console write.
        InterlockedExchange(&exitState.breakPending, 1);
        if (exitState.breakEvent != nullptr) SetEvent(exitState.breakEvent);
        return TRUE;
    }
    // The console is closing, the user logs off or the system shuts down:
    // the process ends when this returns, so clean up now. The lock stays
    // held, so the main thread cannot begin a temp-file step meanwhile.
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

void EmergencyCleanup(bool closeHandle) {
    RegistryGuard guard;
    if (exitState.tempRegistered) {
        if (exitState.tempHandle != INVALID_HANDLE_VALUE) {
            // Our own handle shares nothing, so the name cannot be deleted
            // while it is open; marking the open file does it, and the file
            // goes when the last handle closes (at the latest with the
            // process).
            FILE_DISPOSITION_INFO disposition{};
            disposition.DeleteFile = TRUE;
            SetFileInformationByHandle(exitState.tempHandle, FileDispositionInfo, &disposition, sizeof disposition);
            if (closeHandle) {
                CloseHandle(exitState.tempHandle);
                exitState.tempHandle = INVALID_HANDLE_VALUE;
            }
        }
        wchar_t wide[MaxPath];
        if (Widen(exitState.tempPath, wide, MaxPath)) DeleteFileW(wide);
        exitState.tempRegistered = false;
    }
    if (exitState.inputModeSet) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), exitState.savedInputMode);
        exitState.inputModeSet = false;
    }
}

void WriteAll(HANDLE handle, const char* bytes, DWORD length) {
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes, length, &written, nullptr) || written == 0) return;
        bytes += written;
        length -= written;
    }
}

void ServeBreak() {
    InterlockedExchange(&exitState.breakPending, 0);
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), "^C\r\n", 4);
    ExitProgram(255);
}

bool Widen(const char* name, wchar_t* out, unsigned capacity) {
    const size_t length = std::strlen(name);
    if (length >= capacity) return false;
    if (length == 0) {
        out[0] = L'\0';
        return true;
    }
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, static_cast<int>(length), out,
                                      static_cast<int>(capacity - 1));
    if (n <= 0) return false;
    out[n] = L'\0';
    return true;
}

}  // namespace win32

using win32::exitState;

void PlatformStart() {
    InitializeCriticalSection(&exitState.registryLock);
    exitState.lockReady = true;
    exitState.breakEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A file error is reported in one line, never in a dialog box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    win32::SetConsoleModes();
    SetConsoleCtrlHandler(win32::OnConsoleEvent, TRUE);
    std::atexit(win32::CleanupAtExit);
}

void ExitProgram(int code) {
    win32::EmergencyCleanup(true);
    std::exit(code);
}

const char* OsGetEnv(const char* variable) { return std::getenv(variable); }

void OsWriteDiagnostic(std::string_view line) {
    // A bare line feed, as on POSIX, so both builds' listings compare alike.
    char buffer[512];
    const size_t n = line.size() < sizeof buffer - 1 ? line.size() : sizeof buffer - 1;
    std::memcpy(buffer, line.data(), n);
    buffer[n] = '\n';
    win32::WriteAll(GetStdHandle(STD_ERROR_HANDLE), buffer, static_cast<DWORD>(n + 1));
}

void OsKillSelf() {
    // 137 is what a shell shows for the POSIX build's SIGKILL.
    TerminateProcess(GetCurrentProcess(), 137);
    ExitProcess(137);
}
