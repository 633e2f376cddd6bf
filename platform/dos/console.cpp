// Console and keyboard on DOS: bytes to standard output through its DOS
// handle, the screen cleared by the BIOS when standard output is the
// console, and keys from DOS's character input without echo (int 21h
// function 08h), which gives a cursor or function key as 0 and then its
// scan code at the next call, as the program wants it.
#include "platform/dos/dos_calls.h"
#include "platform/dos/dos_state.h"
#include "platform/os.h"

namespace {

constexpr uint16_t StandardInput = 0;
constexpr uint16_t StandardOutput = 1;
constexpr uint8_t BreakChar = 0x03;
constexpr uint8_t EnterChar = 13;

// Device information from IOCTL function 00h; 0 when DOS refuses it.
constexpr uint16_t IsDevice = dos::DeviceBit;
constexpr uint16_t IsConsoleOutput = dos::ConsoleOutputBit;

uint16_t DeviceInformation(uint16_t handle) {
    uint16_t info = 0;
    return dos::DeviceInformation(handle, info) ? info : 0;
}

// Standard input redirected from a file that has nothing more to give.
bool InputFileEnded() {
    if ((DeviceInformation(StandardInput) & IsDevice) != 0) return false;
    dos::Regs r;
    r.ax = 0x4406;  // input status: AL = 0 at the end of a file
    r.bx = StandardInput;
    return !dos::Int21(r) && (r.ax & 0xFF) == 0;
}

struct KeyState {
    bool scanPending = false;  // the last key was 0: DOS has its scan code next
    bool inputEnded = false;
};

KeyState keys;

}  // namespace

void ConsoleClear() {
    dos::ServeBreakIfPending();
    const uint16_t info = DeviceInformation(StandardOutput);
    if ((info & (IsDevice | IsConsoleOutput)) != (IsDevice | IsConsoleOutput)) return;
    // The number of rows is in the BIOS data area (one less than it); an
    // adapter older than the EGA leaves 0 there and has 25.
    const uint8_t lastRow = dos::PeekByte(0x40, 0x84);
    const dos::VideoState video = dos::GetVideoState();
    dos::ClearAndHome(lastRow != 0 ? lastRow : 24, static_cast<uint8_t>(video.columns - 1), 0x07, video.page);
}

// Console text goes out here; the line and count formats are shared.
void OsConsoleWrite(const char* bytes, unsigned length) {
    dos::ServeBreakIfPending();
    dos::WriteHandle(StandardOutput, bytes, length);
}

const std::string_view OsTextLineEnd = "\r\n";

// A program text lies in the code segment (TV_PROGRAM_TEXT).
void OsCopyProgramText(const char* from, char* to, size_t length) {
    const uint16_t code = dos::CodeSegment();
    for (size_t i = 0; i < length; ++i) to[i] = static_cast<char>(dos::PeekByte(code, dos::Offset(from + i)));
}

// The screen stays when the program ends.
bool ConsoleClosesWithProgram() { return false; }

// A Ctrl-C typed while the program writes stays in the BIOS keyboard
// buffer: emulators raise no int 23h on console writes, and with standard
// output redirected DOS would not look either. So the buffer's first key is
// looked at without waiting (int 16h function 01h); a Ctrl-C there is taken
// out and served as the break it is. Any other key stays for the next wait.
void OsPollBreakKey() {
    if (dos::breakHeld) return;  // the key stays for the wait that serves it
    uint32_t key = 0x0100;
    bool none;
    asm volatile("int $0x16" : "+a"(key), "=@ccz"(none) : : "memory");
    if (none || (key & 0xFF) != BreakChar) return;
    key = 0x0000;  // take it out
    asm volatile("int $0x16" : "+a"(key) : : "memory", "cc");
    dos::ServeBreak();
}

uint8_t WaitKey() {
    dos::ServeBreakIfPending(true);
    if (keys.scanPending) {
        // The second half of a two-character code is waiting in DOS; a
        // scan code of 3 (Ctrl-2) is no break.
        keys.scanPending = false;
        dos::Regs r;
        r.ax = 0x0800;
        (void)dos::Int21(r);
        return static_cast<uint8_t>(r.ax);
    }
    if (keys.inputEnded || InputFileEnded()) {
        keys.inputEnded = true;
        return EnterChar;
    }
    dos::Regs r;
    r.ax = 0x0800;
    (void)dos::Int21(r);
    // A Ctrl-Break during the wait has set the flag; Ctrl-C may come as
    // the character itself, from the keyboard or from redirected input.
    dos::ServeBreakIfPending(true);
    const auto key = static_cast<uint8_t>(r.ax);
    if (key == BreakChar) dos::ServeBreak();
    if (key == 0 && (DeviceInformation(StandardInput) & IsDevice) != 0) keys.scanPending = true;
    return key;
}
