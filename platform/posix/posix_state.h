// State that the POSIX half shares between its files: the break request,
// the terminal modes to restore and the registry of files to remove on the
// way out.
// Everything a signal handler touches is a plain sig_atomic_t flag or a
// fixed buffer written only while signals are blocked.
#pragma once

#include <csignal>
#include <termios.h>

namespace posix {

inline constexpr unsigned MaxPath = 4096;

// Files registered for removal at once: a tool has a spool and an output,
// the replacement module a temp file and its journal.
inline constexpr unsigned RegistrySlots = 6;

struct RegisteredFile {
    volatile sig_atomic_t live = 0;
    // A transient file without a name yet (O_TMPFILE): nothing to remove
    // on the way out; `fd` is its descriptor, kept past the caller's
    // FileClose until it takes `path` or is let go.
    volatile sig_atomic_t unnamed = 0;
    int fd = -1;
    char path[MaxPath] = {};
};

struct ExitState {
    volatile sig_atomic_t breakPending = 0;
    volatile sig_atomic_t breakHeld = 0;  // served at the next key wait only
    int wakePipe[2] = {-1, -1};      // the break handler writes here to end a key wait
    volatile sig_atomic_t inputModeSet = 0;
    volatile sig_atomic_t outputModeSet = 0;
    termios savedInput{};             // standard input's terminal mode at start
    termios savedOutput{};            // standard output's, once input's was changed
    RegisteredFile registry[RegistrySlots];
    bool exactNames = false;                 // a tool: names as the OS takes them
    bool breakEndsProgram = false;           // a tool: Ctrl-C ends it at once
    bool streamWasOpen[3] = {true, true, true};
};

extern ExitState exitState;

// Blocks the signals that end the program, for a step that must not be cut
// in two (creating and registering a file, renaming it and its entry).
class SignalGuard {
public:
    SignalGuard();
    ~SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    sigset_t saved_;
};

// Removes the registered files and restores the terminal. Safe inside a
// signal handler.
void EmergencyCleanup();

// Writes "^C" and a line end and ends the program with exit code 255.
[[noreturn]] void ServeBreak();

// At a console write a held break waits; a key wait serves it.
inline void ServeBreakIfPending(bool atKeyWait = false) {
    if (exitState.breakPending && (atKeyWait || !exitState.breakHeld)) ServeBreak();
}

// Writes all bytes to a standard stream's descriptor (the console, the
// error stream), retrying after interruptions; stops at the first error. A
// pending break that interrupts a blocked write is served.
void WriteToStream(int fd, const char* bytes, unsigned length, bool serveBreak);

// The registry slot holding `path`, or nullptr. Call with the terminating
// signals blocked when the answer is to be changed.
RegisteredFile* FindRegistered(const char* path);

}  // namespace posix
