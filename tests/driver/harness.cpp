#include "harness.h"

#include "host/buffer_codec.h"
#include "host/crc32.h"
#include "host/payload.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// A run that takes longer than this has hung.
constexpr auto RunLimit = std::chrono::seconds(20);

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What a child needs, prepared before fork so the child only calls
// async-signal-safe functions.
struct ChildPlan {
    std::string program;
    std::string directory;
    std::vector<std::string> environment;
    std::vector<std::string> arguments;
    std::vector<char*> argv;
    std::vector<char*> envp;
    rlim_t fileSizeLimit = RLIM_INFINITY;
    bool sigxfszIgnored = true;
    std::vector<int> closedStreams;
};

ChildPlan MakePlan(const ScratchDir& dir, const RunOptions& options) {
    ChildPlan plan;
    plan.program = options.faulty ? TVPATCH_FAULTY_PATH : TVPATCH_PATH;
    plan.directory = dir.path();
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TVPATCH_FAULT=", 14) != 0) plan.environment.emplace_back(*e);
    for (const std::string& e : options.environment) plan.environment.push_back(e);
    plan.arguments = options.arguments;
    plan.argv = {plan.program.data()};
    for (std::string& a : plan.arguments) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (std::string& e : plan.environment) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    plan.fileSizeLimit = options.fileSizeLimit;
    plan.sigxfszIgnored = options.sigxfszIgnored;
    plan.closedStreams = options.closedStreams;
    return plan;
}

[[noreturn]] void ExecChild(const ChildPlan& plan, int in, int out, int err) {
    if (chdir(plan.directory.c_str()) != 0) _exit(120);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (plan.fileSizeLimit != RLIM_INFINITY) {
        const rlimit limit{plan.fileSizeLimit, plan.fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        // A parent that ignores SIGXFSZ passes that on; without it the
        // program has to see to it that the limit is a failing write.
        signal(SIGXFSZ, plan.sigxfszIgnored ? SIG_IGN : SIG_DFL);
    }
    for (const int fd : plan.closedStreams) close(fd);
    execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    _exit(121);
}

void Wait(pid_t pid, RunResult& result) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// Reads both output pipes to their end, killing a child that hangs.
void Drain(pid_t pid, int out, int err, RunResult& result) {
    const auto deadline = std::chrono::steady_clock::now() + RunLimit;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[2] = {{outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}};
        if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EAGAIN) (i == 0 ? outOpen : errOpen) = false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program hung; killed";
            kill(pid, SIGKILL);
            break;
        }
    }
}

// Waits until no signal is pending for the process any more (or it is gone).
void WaitUntilSignalTaken(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    const std::string statusPath = "/proc/" + std::to_string(pid) + "/status";
    for (;;) {
        std::ifstream status(statusPath);
        if (!status.is_open()) return;
        bool pending = false;
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
            pending |= line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) != std::string::npos;
        }
        if (!pending || std::chrono::steady_clock::now() > deadline) return;
        usleep(200);
    }
}

}  // namespace

RunResult RunProgram(const ScratchDir& dir, const RunOptions& options) {
    const ChildPlan plan = MakePlan(dir, options);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        ExecChild(plan, in[0], out[1], err[1]);
    }
    close(out[1]);
    close(err[1]);
    // The input is small enough for the pipe; its end follows it. The read
    // end stays open here so that what the program left unread can be
    // counted afterwards.
    if (!options.input.empty() && write(in[1], options.input.data(), options.input.size()) < 0)
        ADD_FAILURE() << "cannot feed standard input";
    close(in[1]);
    SetNonBlocking(out[0]);
    SetNonBlocking(err[0]);
    RunResult result;
    Drain(pid, out[0], err[0], result);
    Wait(pid, result);
    SetNonBlocking(in[0]);
    char rest[4096];
    size_t left = 0;
    for (ssize_t n; (n = read(in[0], rest, sizeof rest)) > 0;) left += static_cast<size_t>(n);
    result.keysTaken = options.input.size() - left;
    close(in[0]);
    close(out[0]);
    close(err[0]);
    return result;
}

RunResult RunAndSignalMidUpgrade(const ScratchDir& dir, int signalNumber, const std::string& firstCountOutput) {
    // Standard output is a one-page pipe that this side fills in advance,
    // leaving room for exactly the output up to the first count: the
    // program's next console write then blocks with the upgrade half done,
    // and the signal is sure to arrive there.
    const ChildPlan plan = MakePlan(dir, {});
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    const int capacity = fcntl(out[1], F_SETPIPE_SZ, 4096);
    if (capacity != 4096) throw std::runtime_error("cannot size the pipe");
    const std::string filler(static_cast<size_t>(capacity) - firstCountOutput.size(), '.');
    if (write(out[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size()))
        throw std::runtime_error("cannot fill the pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        close(in[1]);
        close(out[0]);
        ExecChild(plan, in[0], out[1], out[1]);
    }
    close(out[1]);
    close(in[0]);
    // One key for the confirmation; the input stays open.
    if (write(in[1], "y", 1) != 1) ADD_FAILURE() << "cannot feed standard input";
    const auto deadline = std::chrono::steady_clock::now() + RunLimit;
    for (int queued = 0; queued < capacity;) {
        if (ioctl(out[0], FIONREAD, &queued) != 0 || std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program never reached its first count";
            break;
        }
        usleep(1000);
    }
    kill(pid, signalNumber);
    // Draining before the program has taken the signal could let its held
    // write through after all.
    WaitUntilSignalTaken(pid, deadline);
    SetNonBlocking(out[0]);
    RunResult result;
    const int noErr = open("/dev/null", O_RDONLY | O_NONBLOCK);
    Drain(pid, out[0], noErr, result);
    Wait(pid, result);
    close(noErr);
    close(in[1]);
    close(out[0]);
    result.out.erase(0, filler.size());
    return result;
}


std::string StartLines() {
    return Line("Upgrade for Tarvin V1.5 to V1.6  (C) 1994 Quillmere Softworks") + Line(std::string(69, '-')) +
           Line("") + Line("-Searching for Tarvin V1.5");
}

std::string FoundLines() { return Line("-Found file(s) to upgrade") + Line("Press Any Key"); }

std::string Counts(uint32_t plainLength) {
    std::string out;
    uint32_t k = 1;
    for (; k * 10240 <= plainLength; ++k) out += std::to_string(k * 10240 - 1) + "\r";
    if ((k - 1) * 10240 < plainLength) out += std::to_string(plainLength) + "\r";
    return out;
}

std::string SuccessOutput(uint32_t plainLength) {
    return StartLines() + FoundLines() + Counts(plainLength) + Line("Tarvin upgraded!") + Line("Press Any Key");
}

std::string NotFoundOutput() {
    return StartLines() + Line("-Sorry Can NOT find Tarvin V1.5 to upgrade") + Line("Press Any Key");
}
