#include "tests/faults/fixture.h"

#include "engine/buffer_codec.h"
#include "engine/crc32.h"
#include "engine/payload.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

Bytes ProgramLike(uint32_t length, uint32_t seed) {
    static constexpr const char* words[] = {"Tarvin ", "level ", "sprite ", "sound ", "error ", "file ", "VGA "};
    Bytes out;
    out.reserve(length);
    uint32_t x = seed;
    const auto next = [&x] {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    };
    while (out.size() < length) {
        const uint32_t kind = next() % 4;
        const uint32_t n = 1 + next() % 64;
        if (kind == 0) {
            for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(next()));
        } else if (kind == 1) {
            const char* w = words[next() % 7];
            out.insert(out.end(), w, w + std::strlen(w));
        } else if (kind == 2) {
            out.insert(out.end(), n % 16, 0);
        } else if (out.size() > 8) {
            const size_t distance = 1 + next() % std::min<size_t>(out.size(), 4096);
            const size_t from = out.size() - distance;
            for (uint32_t i = 0; i < n; ++i) out.push_back(out[from + i]);
        }
    }
    out.resize(length);
    return out;
}

namespace {

void Check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

const Bytes& OldGame() {
    static const Bytes old = [] {
        static constexpr uint8_t header[16] = {0x4D, 0x5A, 0x60, 0x01, 0x39, 0x01, 0x09, 0x0B,
                                               0xC4, 0x02, 0x8B, 0x07, 0x8B, 0xA7, 0xDD, 0x27};
        Bytes b = ProgramLike(OldGameSize, 15);
        std::copy(std::begin(header), std::end(header), b.begin());
        return b;
    }();
    return old;
}

const Bytes& NewGame() {
    static const Bytes game = [] {
        Bytes b = ProgramLike(NewGameSize, 16);
        b[0] = 'M';
        b[1] = 'Z';
        return b;
    }();
    return game;
}

Bytes PatchProgram(bool checked) {
    constexpr uint16_t lastPage = 160, pages = 23;
    Bytes exe = ProgramLike(LoadImageSize(lastPage, pages), 7);
    exe[0] = 'M';
    exe[1] = 'Z';
    exe[2] = lastPage & 0xFF;
    exe[3] = lastPage >> 8;
    exe[4] = pages & 0xFF;
    exe[5] = pages >> 8;
    static const Bytes stream = CompressBuffer(NewGame());
    exe.insert(exe.end(), stream.begin(), stream.end());
    if (checked) {
        const auto trailer = FormatTrailer({static_cast<uint32_t>(stream.size()), Crc32Update(0, NewGame())});
        exe.insert(exe.end(), trailer.begin(), trailer.end());
    }
    return exe;
}

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tvfaults-XXXXXX").string();
    Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::Write(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    Check(static_cast<bool>(out), "write " + name);
}

Bytes ScratchDir::Read(const std::string& name) const {
    const std::string s = ReadWhole(path_ + "/" + name);
    return Bytes(s.begin(), s.end());
}

std::set<std::string> ScratchDir::Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.insert(e.path().filename().string());
    return names;
}

void SetUpGame(const ScratchDir& game, const Bytes& patchProgram) {
    game.Write("tarvin.exe", OldGame());
    game.Write("tvpatch.exe", patchProgram);
}

RunResult RunProgram(const std::string& program, const std::string& directory, const std::string& fault,
                     long killAfterMicroseconds) {
    // Output goes to files outside the game directory, so that nothing of
    // the test's own appears among its entries.
    char outPath[] = "/tmp/tvfaults-out-XXXXXX";
    char errPath[] = "/tmp/tvfaults-err-XXXXXX";
    const int outFd = mkstemp(outPath);
    const int errFd = mkstemp(errPath);
    Check(outFd >= 0 && errFd >= 0, "mkstemp");

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TVPATCH_FAULT=", 14) != 0) env.emplace_back(*e);
    if (!fault.empty()) env.push_back("TVPATCH_FAULT=" + fault);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string programCopy = program;
    char* argv[] = {programCopy.data(), nullptr};

    const pid_t pid = fork();
    Check(pid >= 0, "fork");
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || chdir(directory.c_str()) != 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0)
            _exit(127);
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    if (killAfterMicroseconds >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(killAfterMicroseconds));
        kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) Check(errno == EINTR, "waitpid");
    close(outFd);
    close(errFd);

    RunResult r;
    r.out = ReadWhole(outPath);
    r.err = ReadWhole(errPath);
    unlink(outPath);
    unlink(errPath);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

std::string Line(const std::string& text) { return text + "\r\n"; }
