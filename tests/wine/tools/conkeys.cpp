// conkeys KEYS PROGRAM [ARGUMENT...]: puts KEYS into the input of the
// console it runs in, as the key events a keyboard makes, then runs
// PROGRAM in that console with the same standard handles and ends with its
// exit code. So the wine suite hands a Windows program keys that a pipe
// cannot carry. In KEYS every character is a key that gives it, but "^":
// the Ctrl-Break key as some consoles deliver it, a key event of the
// virtual key VK_CANCEL that gives no character. Needs a console (under
// wine, a terminal: the suite runs it through script).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void Press(INPUT_RECORD* records, DWORD& count, char key) {
    for (const BOOL down : {TRUE, FALSE}) {
        INPUT_RECORD& r = records[count++];
        r = INPUT_RECORD{};
        r.EventType = KEY_EVENT;
        KEY_EVENT_RECORD& k = r.Event.KeyEvent;
        k.bKeyDown = down;
        k.wRepeatCount = 1;
        if (key == '^') {
            k.wVirtualKeyCode = VK_CANCEL;
            k.wVirtualScanCode = 0x46;  // Scroll Lock's, which Break shares
        } else {
            k.wVirtualKeyCode = key == '\r' ? VK_RETURN : static_cast<WORD>(key >= 'a' && key <= 'z' ? key - 32 : key);
            k.uChar.UnicodeChar = static_cast<WCHAR>(static_cast<unsigned char>(key));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: conkeys KEYS PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    INPUT_RECORD records[64];
    DWORD count = 0;
    for (const char* k = argv[1]; *k != '\0' && count + 2 <= 64; ++k) Press(records, count, *k);
    DWORD written = 0;
    if (input == INVALID_HANDLE_VALUE || !WriteConsoleInputW(input, records, count, &written) || written != count) {
        std::fprintf(stderr, "conkeys: no console to put keys into (error %lu)\n", GetLastError());
        return 2;
    }
    std::string command;
    for (int i = 2; i < argc; ++i) command += std::string(i > 2 ? " \"" : "\"") + argv[i] + "\"";
    // The child writes where this program's standard handles go.
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (const HANDLE h : {start.hStdInput, start.hStdOutput, start.hStdError})
        SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child)) {
        std::fprintf(stderr, "conkeys: cannot run %s (error %lu)\n", argv[2], GetLastError());
        return 2;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 2;
    GetExitCodeProcess(child.hProcess, &code);
    return static_cast<int>(code);
}
