// Program start and end on POSIX: terminal modes, signal handling and the
// cleanup that runs on every way out.
#include "platform/os.h"
#include "platform/posix/posix_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace posix {

ExitState exitState;

namespace {

// The requests that end the program at once: the registered files go, the
// terminal is restored, then the signal takes its default course so the
// parent sees how the program ended. A tool counts SIGINT among them.
constexpr int TerminatingSignals[] = {SIGTERM, SIGHUP, SIGQUIT};

void OnBreak(int) {
    const int saved = errno;
    exitState.breakPending = 1;
    if (exitState.wakePipe[1] >= 0) {
        const char byte = 1;
        (void)!write(exitState.wakePipe[1], &byte, 1);
    }
    errno = saved;
}

void OnTerminate(int signalNumber) {
    EmergencyCleanup();
    // SA_RESETHAND restored the default action and SA_NODEFER leaves the
    // signal unblocked, so this ends the program here.
    raise(signalNumber);
    _exit(128 + signalNumber);
}

void Install(int signalNumber, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signalNumber, &action, nullptr);
}

void SetTerminalModes() {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &exitState.savedInput) == 0) {
        termios raw = exitState.savedInput;
        // One key per read, no echo, Enter arrives as CR and Ctrl-S/Ctrl-Q
        // as keys. Ctrl-C still raises SIGINT, and NOFLSH keeps the output
        // already written when it does.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
        raw.c_lflag |= NOFLSH;
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) exitState.inputModeSet = 1;
    }
    if (isatty(STDOUT_FILENO) && tcgetattr(STDOUT_FILENO, &exitState.savedOutput) == 0) {
        // Lines already end in CR LF; the terminal must not add a second CR.
        termios out = exitState.savedOutput;
        out.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
        if (tcsetattr(STDOUT_FILENO, TCSANOW, &out) == 0) exitState.outputModeSet = 1;
    }
}

// Descriptors 0, 1 and 2 are open before anything else is: one that is
// closed gets the null device, so that no file of ours takes its number.
void MakeSureOfStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        exitState.streamWasOpen[fd] = false;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// What both start-ups share: standard streams, the signals that only make
// writes fail, and the cleanup on every way out.
void CommonStart() {
    MakeSureOfStandardStreams();
    // A console or pipe that has gone away, and a file-size limit, make
    // writes fail instead of ending the program, so they are reported.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    std::atexit(EmergencyCleanup);
}

void InstallTerminating(int signalNumber, bool keepIgnored) {
    if (keepIgnored) {
        struct sigaction old {};
        sigaction(signalNumber, nullptr, &old);
        if (old.sa_handler == SIG_IGN) return;  // e.g. SIGHUP under nohup stays ignored
    }
    Install(signalNumber, OnTerminate, SA_RESETHAND | SA_NODEFER);
}

}  // namespace

RegisteredFile* FindRegistered(const char* path) {
    for (RegisteredFile& r : exitState.registry)
        if (r.live && std::strcmp(r.path, path) == 0) return &r;
    return nullptr;
}

SignalGuard::SignalGuard() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    for (const int s : TerminatingSignals) sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &saved_);
}

SignalGuard::~SignalGuard() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void EmergencyCleanup() {
    // The newest first: a journal goes after the new file it vouches for.
    for (unsigned i = RegistrySlots; i-- > 0;) {
        RegisteredFile& r = exitState.registry[i];
        if (r.live) {
            if (!r.unnamed) unlink(r.path);
            r.live = 0;
        }
    }
    // Restore in the reverse order of setting: when both are one terminal,
    // the input's saved mode is the original one.
    if (exitState.outputModeSet) {
        tcsetattr(STDOUT_FILENO, TCSANOW, &exitState.savedOutput);
        exitState.outputModeSet = 0;
    }
    if (exitState.inputModeSet) {
        tcsetattr(STDIN_FILENO, TCSANOW, &exitState.savedInput);
        exitState.inputModeSet = 0;
    }
}

void WriteToStream(int fd, const char* bytes, unsigned length, bool serveBreak) {
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0) {
            if (errno != EINTR) return;
            if (serveBreak) ServeBreakIfPending();
            continue;
        }
        bytes += n;
        length -= static_cast<unsigned>(n);
    }
}

void ServeBreak() {
    exitState.breakPending = 0;
    WriteToStream(STDOUT_FILENO, "^C\r\n", 4, false);
    ExitProgram(255);
}

}  // namespace posix

using posix::exitState;

void PlatformStart() {
    posix::CommonStart();
    if (pipe(exitState.wakePipe) == 0) {
        for (const int fd : exitState.wakePipe) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    posix::SetTerminalModes();
    // No SA_RESTART: a break must interrupt a blocked key wait or write.
    posix::Install(SIGINT, posix::OnBreak, 0);
    for (const int s : posix::TerminatingSignals) posix::InstallTerminating(s, false);
}

void ToolStart() {
    exitState.exactNames = true;
    exitState.breakEndsProgram = true;
    posix::CommonStart();
    posix::InstallTerminating(SIGINT, true);
    for (const int s : posix::TerminatingSignals) posix::InstallTerminating(s, true);
}

bool StandardStreamWasOpen(StandardStream stream) { return exitState.streamWasOpen[static_cast<int>(stream)]; }

void OsCleanUpForExit() { posix::EmergencyCleanup(); }

void OsWriteError(const char* bytes, unsigned length) { posix::WriteToStream(STDERR_FILENO, bytes, length, false); }

void ServeBreakRequest() { posix::ServeBreakIfPending(true); }

void DeferBreakToKeyWait() { exitState.breakHeld = 1; }

void OsRequestBreak() { raise(SIGINT); }

void OsKillSelf() {
    kill(getpid(), SIGKILL);
    _exit(137);
}
