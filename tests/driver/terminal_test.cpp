// The upgrade program on a terminal, as a person meets it: a cleared
// screen, keys taken without Enter and without echo, a cursor key that
// answers two waits, Ctrl-C at a wait, and the terminal as it was after.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr const char* ClearScreen = "\x1b[H\x1b[2J";

// One run of tvpatch on a pseudo-terminal.
class TerminalRun {
public:
    explicit TerminalRun(const ScratchDir& dir) {
        const std::string program = TVPATCH_PATH;
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(120);
            execv(program.c_str(), argv);
            _exit(121);
        }
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        // Held open so the terminal's mode can be read after the program.
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }

    ~TerminalRun() {
        if (pid_ > 0 && !finished_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        if (slave_ >= 0) close(slave_);
    }

    // Reads until the screen so far ends with `text`.
    bool WaitFor(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!screen_.ends_with(text)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            Pump(50);
        }
        return true;
    }

    void Type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

    // Waits for the program's end; gives its exit code (-1 on a signal).
    int Finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        for (;;) {
            Pump(10);
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the program hung at: " << screen_;
                return -2;
            }
        }
        finished_ = true;
        Pump(0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& screen() const { return screen_; }

    termios Mode() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }

private:
    void Pump(int timeoutMs) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return;
        char buffer[4096];
        for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) screen_.append(buffer, static_cast<size_t>(n));
    }

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    bool finished_ = false;
    std::string screen_;
};

void ExpectTerminalRestored(const termios& t) {
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_iflag & ICRNL);
    EXPECT_TRUE(t.c_oflag & ONLCR);
}

struct Upgradable {
    ScratchDir dir;
    Upgradable() {
        dir.Write("tarvin.exe", OldGame());
        dir.Write("tvpatch.exe", OwnExe(NewGamePayload()));
    }
};

TEST(Terminal, CursorKeyAtTheFirstWaitAnswersTheSecond) {
    Upgradable u;
    TerminalRun run(u.dir);
    ASSERT_TRUE(run.WaitFor(FoundLines())) << run.screen();
    run.Type("\x1b[A");  // one key, no Enter; its second half ends the last wait
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_EQ(run.screen(), ClearScreen + SuccessOutput()) << "no echo, no doubled CR";
    EXPECT_EQ(u.dir.Read("tarvin.exe"), NewGame());
    ExpectTerminalRestored(run.Mode());
}

TEST(Terminal, OneKeyWithoutEnterEndsTheWait) {
    ScratchDir empty;
    TerminalRun run(empty);
    ASSERT_TRUE(run.WaitFor(NotFoundOutput())) << run.screen();
    run.Type("q");
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_EQ(run.screen(), ClearScreen + NotFoundOutput());
    ExpectTerminalRestored(run.Mode());
}

TEST(Terminal, CtrlCAtAWaitBreaksOff) {
    Upgradable u;
    TerminalRun run(u.dir);
    ASSERT_TRUE(run.WaitFor(FoundLines())) << run.screen();
    run.Type("\x03");
    EXPECT_EQ(run.Finish(), 255);
    EXPECT_EQ(run.screen(), ClearScreen + StartLines() + FoundLines() + "^C\r\n");
    EXPECT_EQ(u.dir.Read("tarvin.exe"), OldGame());
    EXPECT_EQ(u.dir.Names(), (std::set<std::string>{"tarvin.exe", "tvpatch.exe"}));
    ExpectTerminalRestored(run.Mode());
}

TEST(Terminal, FunctionKeyAndLoneEscapeAreKeysToo) {
    Upgradable u;
    TerminalRun run(u.dir);
    ASSERT_TRUE(run.WaitFor(FoundLines())) << run.screen();
    run.Type("\x1b[15~");  // F5: one two-character code
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_EQ(run.screen(), ClearScreen + SuccessOutput());

    ScratchDir empty;
    TerminalRun lone(empty);
    ASSERT_TRUE(lone.WaitFor(NotFoundOutput())) << lone.screen();
    lone.Type("\x1b");  // Escape alone, after a pause, is one key
    EXPECT_EQ(lone.Finish(), 0);
}

}  // namespace
