#include "harness.h"

#include "engine/buffer_codec.h"
#include "engine/crc32.h"
#include "engine/payload.h"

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

constexpr uint8_t OldHeader[16] = {0x4D, 0x5A, 0x60, 0x01, 0x39, 0x01, 0x09, 0x0B,
                                   0xC4, 0x02, 0x8B, 0x07, 0x8B, 0xA7, 0xDD, 0x27};

// A run that takes longer than this has hung.
constexpr auto RunLimit = std::chrono::seconds(20);

struct Lcg {
    uint32_t state;
    uint32_t Next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What a child needs, prepared before fork so the child only calls
// async-signal-safe functions.
struct ChildPlan {
    std::string program;
    std::string directory;
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
    rlim_t fileSizeLimit = RLIM_INFINITY;
};

ChildPlan MakePlan(const ScratchDir& dir, const RunOptions& options) {
    ChildPlan plan;
    plan.program = options.faulty ? TVPATCH_FAULTY_PATH : TVPATCH_PATH;
    plan.directory = dir.path();
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TVPATCH_FAULT=", 14) != 0) plan.environment.emplace_back(*e);
    for (const std::string& e : options.environment) plan.environment.push_back(e);
    plan.argv = {plan.program.data(), nullptr};
    for (std::string& e : plan.environment) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    plan.fileSizeLimit = options.fileSizeLimit;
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
        // The limit must show as a failing write, not end the program.
        signal(SIGXFSZ, SIG_IGN);
    }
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

Bytes GameLike(uint32_t length, uint32_t seed) {
    static const char* const words[] = {"TARVIN", "level ", "sprite", "\x00\x00\x00\x00", "MOV AX,", "\x90\x90",
                                        "score:", "dungeon", "\xCD\x21", "palette"};
    Bytes out;
    out.reserve(length);
    Lcg lcg{seed};
    while (out.size() < length) {
        const uint32_t r = lcg.Next();
        if (r % 3 == 0) {
            const char* w = words[(r >> 4) % 10];
            const size_t n = std::max<size_t>(std::strlen(w), 2);
            for (size_t i = 0; i < n && out.size() < length; ++i) out.push_back(static_cast<uint8_t>(w[i]));
        } else {
            for (int i = 0; i < 3 && out.size() < length; ++i) out.push_back(static_cast<uint8_t>(lcg.Next()));
        }
    }
    return out;
}

const Bytes& OldGame() {
    static const Bytes bytes = [] {
        Bytes b = GameLike(OldSize, 15);
        std::copy(std::begin(OldHeader), std::end(OldHeader), b.begin());
        return b;
    }();
    return bytes;
}

const Bytes& NewGame() {
    static const Bytes bytes = [] {
        Bytes b = GameLike(NewSize, 16);
        // The new build's own header: same signature, its own sizes.
        const uint8_t header[] = {0x4D, 0x5A, 0xE0, 0x01, 0x3A, 0x01};
        std::copy(std::begin(header), std::end(header), b.begin());
        return b;
    }();
    return bytes;
}

Bytes MzStub(uint16_t bytesInLastPage, uint16_t pages) {
    Bytes stub = GameLike(LoadImageSize(bytesInLastPage, pages), 99);
    const uint8_t header[] = {0x4D, 0x5A, static_cast<uint8_t>(bytesInLastPage), static_cast<uint8_t>(bytesInLastPage >> 8),
                              static_cast<uint8_t>(pages), static_cast<uint8_t>(pages >> 8)};
    std::copy(std::begin(header), std::end(header), stub.begin());
    return stub;
}

const Bytes& NewGamePayload() {
    static const Bytes packed = CompressBuffer(NewGame());
    return packed;
}

Bytes WithTrailer(Bytes stream, const Bytes& plain) {
    const auto trailer = FormatTrailer({static_cast<uint32_t>(stream.size()), Crc32Update(0, plain)});
    stream.insert(stream.end(), trailer.begin(), trailer.end());
    return stream;
}

Bytes OwnExe(const Bytes& payload) {
    Bytes exe = MzStub(160, 23);
    exe.insert(exe.end(), payload.begin(), payload.end());
    return exe;
}

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tvpatch-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::Write(const std::string& name, const Bytes& bytes, unsigned mode) const {
    const std::string full = At(name);
    {
        std::ofstream f(full, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!f) throw std::runtime_error("cannot write " + full);
    }
    chmod(full.c_str(), mode);
}

Bytes ScratchDir::Read(const std::string& name) const {
    std::ifstream f(At(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

unsigned ScratchDir::Mode(const std::string& name) const {
    struct stat st {};
    if (stat(At(name).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::set<std::string> ScratchDir::Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.insert(e.path().filename().string());
    return names;
}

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

std::string Line(const std::string& text) { return text + "\r\n"; }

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
