// State that the POSIX half shares between its files: the break request,
// the terminal modes to restore and the temp file to remove on the way out.
// Everything a signal handler touches is a plain sig_atomic_t flag or a
// fixed buffer written only while signals are blocked.
#pragma once

#include <csignal>
#include <termios.h>

namespace posix {

inline constexpr unsigned MaxPath = 4096;

struct ExitState {
    volatile sig_atomic_t breakPending = 0;
    int wakePipe[2] = {-1, -1};      // the break handler writes here to end a key wait
    volatile sig_atomic_t inputModeSet = 0;
    volatile sig_atomic_t outputModeSet = 0;
    termios savedInput{};             // standard input's terminal mode at start
    termios savedOutput{};            // standard output's, once input's was changed
    volatile sig_atomic_t tempRegistered = 0;
    char tempPath[MaxPath] = {};
};

extern ExitState exitState;

// Blocks the signals that end the program, for a step that must not be cut
// in two (creating and registering the temp file, renaming and dropping it).
class SignalGuard {
public:
    SignalGuard();
    ~SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    sigset_t saved_;
};

// Removes the registered temp file and restores the terminal. Safe inside a
// signal handler.
void EmergencyCleanup();

// Writes "^C" and a line end and ends the program with exit code 255.
[[noreturn]] void ServeBreak();

inline void ServeBreakIfPending() {
    if (exitState.breakPending) ServeBreak();
}

// Writes all bytes to a descriptor, retrying after interruptions; stops at
// the first error. A pending break that interrupts a blocked write is served.
void WriteAll(int fd, const char* bytes, unsigned length, bool serveBreak);

}  // namespace posix
