/*
 * Sets up game directories, runs a program in one as a child process, and recognises a journaled
 * replacement that has passed its commit point. A run gathers the child's output in two temporary
 * files, which are read back and removed once the child has been reaped. The caller then looks at
 * the directory to judge what the run, faulted or killed, left behind.
 */
#include "tests/faults/fixture.h"


#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// The message is built from errno, so call this straight after the system call it judges.
void Check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

bool CommittedReplacementIn(const ScratchDir& dir, const std::string& target, const Bytes& contents) {
    const std::set<std::string> names = dir.Names();
    for (const std::string& name : names) {
        // Twelve characters make the first eight the shared id: TV_00001.JNL pairs with
        // TV_00001.NEW.
        if (name.size() != 12 || !name.starts_with("TV_") || !name.ends_with(".JNL")) continue;
        const std::string fresh = name.substr(0, 8) + ".NEW";
        if (!names.count(fresh) || dir.Read(fresh) != contents) continue;
        const Bytes journal = dir.Read(name);
        // Only the spelling given and its capitals are tried; a journal with any other mix of
        // cases does not match.
        for (const std::string& spelling : {target, Upper(target)})
            if (journal == JournalFor(spelling, contents)) return true;
    }
    return false;
}

Bytes PatchProgram(bool checked) {
    return OwnExe(checked ? WithTrailer(NewGamePayload(), NewGame()) : NewGamePayload());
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
    // The prefix is 14 characters with its equals sign. An inherited setting is dropped, so an
    // empty fault really means none.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TVPATCH_FAULT=", 14) != 0) env.emplace_back(*e);
    if (!fault.empty()) env.push_back("TVPATCH_FAULT=" + fault);
    std::vector<char*> envp;
    // These point into the strings of env, which must not grow from here on.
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
        // This comes after chdir, so a relative program path counts from the game directory.
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    if (killAfterMicroseconds >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(killAfterMicroseconds));
        // The child is not yet reaped, so its pid cannot have passed to another process, even if
        // it has already ended.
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

