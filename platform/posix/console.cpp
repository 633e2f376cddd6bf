// Console and keyboard on POSIX: bytes to standard output, keys from
// standard input. A terminal is in a raw-ish mode (see process.cpp), so a
// key arrives without Enter; cursor and function keys arrive as escape
// sequences and are handed on as two-character codes, 0 then a scan code.
#include "platform/posix/posix_state.h"
#include "platform/os.h"
#include "platform/platform.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <poll.h>
#include <unistd.h>

using posix::ServeBreakIfPending;

namespace {

// How long the rest of an escape sequence may take to arrive before a lone
// Escape key is assumed.
constexpr int EscapeWaitMs = 50;
constexpr uint8_t Escape = 0x1B;
constexpr uint8_t BreakChar = 0x03;
constexpr uint8_t EnterChar = 13;

struct KeyState {
    int pendingScan = -1;   // second character of a two-character code
    int pushedBack = -1;    // a byte read ahead after a lone Escape
    bool inputEnded = false;
};

KeyState keys;

void Write(const char* bytes, unsigned length) {
    ServeBreakIfPending();
    posix::WriteToStream(STDOUT_FILENO, bytes, length, true);
}

// Waits for standard input or a break. Returns the byte, or -1 at the end
// of input (or on an error, which is the end of input for a keyboard).
int ReadByte(int timeoutMs) {
    if (keys.pushedBack >= 0) {
        const int b = keys.pushedBack;
        keys.pushedBack = -1;
        return b;
    }
    for (;;) {
        ServeBreakIfPending(true);
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {posix::exitState.wakePipe[0], POLLIN, 0}};
        const nfds_t count = posix::exitState.wakePipe[0] >= 0 ? 2 : 1;
        const int ready = poll(fds, count, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (ready == 0) return -2;  // timed out
        if (count == 2 && (fds[1].revents & POLLIN)) {
            char drain[16];
            while (read(fds[1].fd, drain, sizeof drain) > 0) {
            }
            ServeBreakIfPending(true);
            if (fds[0].revents == 0) continue;
        }
        uint8_t b = 0;
        const ssize_t n = read(STDIN_FILENO, &b, 1);
        if (n == 1) return b;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return -1;
    }
}

// Scan codes of the keys that terminals send as escape sequences.
uint8_t ScanOfFinal(char final) {
    switch (final) {
        case 'A': return 0x48;  // up
        case 'B': return 0x50;  // down
        case 'C': return 0x4D;  // right
        case 'D': return 0x4B;  // left
        case 'H': return 0x47;  // home
        case 'F': return 0x4F;  // end
        case 'P': return 0x3B;  // F1
        case 'Q': return 0x3C;  // F2
        case 'R': return 0x3D;  // F3
        case 'S': return 0x3E;  // F4
        default: return 0;
    }
}

uint8_t ScanOfNumber(unsigned number) {
    switch (number) {
        case 1: return 0x47;   // home
        case 2: return 0x52;   // insert
        case 3: return 0x53;   // delete
        case 4: return 0x4F;   // end
        case 5: return 0x49;   // page up
        case 6: return 0x51;   // page down
        case 11: return 0x3B;  // F1..F4 in the older numbering
        case 12: return 0x3C;
        case 13: return 0x3D;
        case 14: return 0x3E;
        case 15: return 0x3F;  // F5
        case 17: return 0x40;
        case 18: return 0x41;
        case 19: return 0x42;
        case 20: return 0x43;
        case 21: return 0x44;  // F10
        case 23: return 0x85;  // F11
        case 24: return 0x86;  // F12
        default: return 0;
    }
}

// After ESC and '[' or 'O': reads the rest of the sequence and gives the
// scan code of the key, 0 for one this table does not know.
uint8_t ReadEscapeSequence() {
    char params[16];
    unsigned used = 0;
    for (;;) {
        const int b = ReadByte(EscapeWaitMs);
        if (b < 0) return 0;  // cut short: still one key
        if (b >= 0x40 && b <= 0x7E) {
            if (b != '~') return ScanOfFinal(static_cast<char>(b));
            unsigned number = 0;
            const auto [end, error] = std::from_chars(params, params + used, number);
            (void)end;
            return error == std::errc{} ? ScanOfNumber(number) : 0;
        }
        if (used < sizeof params) params[used++] = static_cast<char>(b);
    }
}

}  // namespace

void ConsoleClear() {
    if (isatty(STDOUT_FILENO)) {
        static constexpr char Clear[] = "\x1b[H\x1b[2J";
        Write(Clear, sizeof Clear - 1);
    } else {
        ServeBreakIfPending();
    }
}

// Console text goes out here; the line and count formats are shared.
void OsConsoleWrite(const char* bytes, unsigned length) { Write(bytes, length); }

// A Ctrl-C during the upgrade arrives by SIGINT on its own.
void OsPollBreakKey() {}

const std::string_view OsTextLineEnd = "\n";
void OsCopyProgramText(const char* from, char* to, size_t length) { std::memcpy(to, from, length); }

// A terminal outlives the programs run in it.
bool ConsoleClosesWithProgram() { return false; }

uint8_t WaitKey() {
    ServeBreakIfPending(true);
    if (keys.pendingScan >= 0) {
        const auto scan = static_cast<uint8_t>(keys.pendingScan);
        keys.pendingScan = -1;
        return scan;
    }
    if (keys.inputEnded) return EnterChar;
    const int b = ReadByte(-1);
    if (b < 0) {
        keys.inputEnded = true;
        return EnterChar;
    }
    if (b == BreakChar) posix::ServeBreak();
    if (b != Escape) return static_cast<uint8_t>(b);
    const int next = ReadByte(EscapeWaitMs);
    if (next == '[' || next == 'O') {
        keys.pendingScan = ReadEscapeSequence();
        return 0;
    }
    if (next == -1) keys.inputEnded = true;
    if (next >= 0) keys.pushedBack = next;
    return Escape;
}
