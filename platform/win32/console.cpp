// Console and keyboard on Win32: bytes to standard output with WriteFile,
// keys from the console's input events, or bytes from standard input when
// that is a pipe or a file. A cursor or function key is handed on as a
// two-character code, 0 then its scan code.
#include "platform/os.h"
#include "platform/platform.h"
#include "platform/win32/win32_state.h"

#include <cstring>

using win32::ServeBreakIfPending;

namespace {

constexpr uint8_t BreakChar = 0x03;
constexpr uint8_t EnterChar = 13;
// How often a key wait looks again while nothing has come.
constexpr DWORD PipePollMs = 10;
constexpr DWORD ConsolePollMs = 200;

struct KeyState {
    int pendingScan = -1;  // second character of a two-character code
    bool inputEnded = false;
};

KeyState keys;

HANDLE Output() { return GetStdHandle(STD_OUTPUT_HANDLE); }

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

void Write(const char* bytes, unsigned length) {
    ServeBreakIfPending();
    win32::WriteToStream(Output(), bytes, static_cast<DWORD>(length));
}

// Keys that change the next key rather than being one.
bool IsModifierOnly(WORD virtualKey) {
    switch (virtualKey) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL:
        case VK_LWIN:
        case VK_RWIN:
        case VK_APPS:
            return true;
        default:
            return false;
    }
}

// Ctrl-C as a character (from a console without processed input), or
// Ctrl-Break as a key: some consoles hand Ctrl-Break to the program as a
// key event of its virtual key instead of as a control event.
bool IsBreakKey(const KEY_EVENT_RECORD& key) {
    return key.bKeyDown && (key.wVirtualKeyCode == VK_CANCEL || key.uChar.UnicodeChar == BreakChar);
}

// Scan code of a key without a character. The keyboard's own code serves
// for all but F11 and F12, whose two-character codes differ from it.
uint8_t ScanOf(const KEY_EVENT_RECORD& key) {
    if (key.wVirtualKeyCode == VK_F11) return 0x85;
    if (key.wVirtualKeyCode == VK_F12) return 0x86;
    return static_cast<uint8_t>(key.wVirtualScanCode);
}

// The character a key event gives, in the console's code page; -1 when the
// event is no key press (key release, a modifier alone).
int CharOfEvent(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT) return -1;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if (!key.bKeyDown) return -1;
    if (IsBreakKey(key)) return BreakChar;
    const wchar_t c = key.uChar.UnicodeChar;
    if (c == 0) {
        if (IsModifierOnly(key.wVirtualKeyCode)) return -1;
        keys.pendingScan = ScanOf(key);
        return 0;
    }
    if (c < 0x80) return static_cast<int>(c);
    char narrow[8];
    const int n = WideCharToMultiByte(GetConsoleCP(), 0, &c, 1, narrow, sizeof narrow, nullptr, nullptr);
    return n == 1 ? static_cast<uint8_t>(narrow[0]) : '?';
}

// One key press from the console; -1 when the console cannot deliver more.
// The count of waiting events is asked before every short wait on the input
// handle, and a break is looked for in between: a Windows console signals
// the handle, but wine's console on a terminal signals nothing and takes
// new input in only when asked for that count.
int ReadConsoleKey(HANDLE input) {
    for (;;) {
        ServeBreakIfPending(true);
        DWORD waiting = 0;
        if (!GetNumberOfConsoleInputEvents(input, &waiting)) return -1;
        if (waiting > 0) {
            INPUT_RECORD record{};
            DWORD got = 0;
            if (!ReadConsoleInputW(input, &record, 1, &got)) return -1;
            const int c = got == 1 ? CharOfEvent(record) : -1;
            if (c >= 0) return c;
            continue;
        }
        if (WaitForSingleObject(input, ConsolePollMs) == WAIT_FAILED) return -1;
    }
}

// Waits on a pipe without blocking in ReadFile, so that a break is served
// while no byte comes. True when a byte can be read or the pipe has ended.
bool WaitForPipe(HANDLE input) {
    for (;;) {
        ServeBreakIfPending(true);
        DWORD available = 0;
        // Fails once the writer has gone and the pipe is drained; ReadFile
        // then reports the end. A pipe that cannot be peeked is read.
        if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
        if (win32::exitState.breakEvent != nullptr) WaitForSingleObject(win32::exitState.breakEvent, PipePollMs);
        else Sleep(PipePollMs);
    }
}

// One byte from standard input that is no console; -1 at its end.
int ReadInputByte(HANDLE input) {
    if (GetFileType(input) == FILE_TYPE_PIPE) WaitForPipe(input);
    ServeBreakIfPending(true);
    uint8_t b = 0;
    DWORD got = 0;
    if (!ReadFile(input, &b, 1, &got, nullptr) || got != 1) return -1;
    return b;
}

}  // namespace

void ConsoleClear() {
    ServeBreakIfPending();
    const HANDLE out = Output();
    CONSOLE_SCREEN_BUFFER_INFO info{};
    // Nothing is written to a pipe or a file.
    if (!IsConsole(out) || !GetConsoleScreenBufferInfo(out, &info)) return;
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    const COORD origin{0, 0};
    DWORD done = 0;
    FillConsoleOutputCharacterA(out, ' ', cells, origin, &done);
    FillConsoleOutputAttribute(out, info.wAttributes, cells, origin, &done);
    SetConsoleCursorPosition(out, origin);
}

// Console text goes out here; the line and count formats are shared.
void OsConsoleWrite(const char* bytes, unsigned length) { Write(bytes, length); }

// A Ctrl-C or Ctrl-Break during the upgrade arrives by the console control
// handler on its own; a Ctrl-Break that the console makes a key event would
// wait unseen in the input until the next key wait, after the upgrade. So
// the waiting events are looked at, without taking any.
void OsPollBreakKey() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD waiting = 0;
    if (!IsConsole(input) || !GetNumberOfConsoleInputEvents(input, &waiting) || waiting == 0) return;
    INPUT_RECORD records[16];
    DWORD got = 0;
    if (!PeekConsoleInputW(input, records, sizeof records / sizeof records[0], &got)) return;
    for (DWORD i = 0; i < got; ++i)
        if (records[i].EventType == KEY_EVENT && IsBreakKey(records[i].Event.KeyEvent)) win32::ServeBreak();
}

const std::string_view OsTextLineEnd = "\r\n";
void OsCopyProgramText(const char* from, char* to, size_t length) { std::memcpy(to, from, length); }

bool ConsoleClosesWithProgram() {
    // A console that no other process is attached to was made for this
    // program (a double-click from Explorer) and closes with it. Where
    // either standard stream is not that console, the line has gone
    // somewhere that stays, or no key can be read.
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1) return false;
    return IsConsole(GetStdHandle(STD_INPUT_HANDLE)) && IsConsole(GetStdHandle(STD_OUTPUT_HANDLE));
}

uint8_t WaitKey() {
    ServeBreakIfPending(true);
    if (keys.pendingScan >= 0) {
        const auto scan = static_cast<uint8_t>(keys.pendingScan);
        keys.pendingScan = -1;
        return scan;
    }
    if (keys.inputEnded) return EnterChar;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    int c = -1;
    if (input != nullptr && input != INVALID_HANDLE_VALUE)
        c = IsConsole(input) ? ReadConsoleKey(input) : ReadInputByte(input);
    if (c < 0) {
        keys.inputEnded = true;
        return EnterChar;
    }
    // Ctrl-C as a character: from a pipe, or a console without processed
    // input.
    if (c == BreakChar) win32::ServeBreak();
    return static_cast<uint8_t>(c);
}
