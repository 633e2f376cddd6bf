// What tvpack's tests share. They meet tvpack as a user does: the built
// program run through the shell in a fresh directory per test, its files,
// exit codes and messages checked, and the directory checked for leftovers.
// Expected streams come from the engine's in-memory host, so a file that
// tvpack writes is compared byte for byte. One file of tests per command
// (tvpack_compress_test.cpp, ..._expand_, ..._build_, ..._inspect_), one for
// what every command writes (..._outputs_) and one for the command line and
// the messages (..._command_line_).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Text-like bytes with repeats and noise, so that streams hold both
// literals and copies.
Bytes SampleData(size_t size, uint32_t seed = 1);
// A new version that begins as a game's executable does, with "MZ".
Bytes GameLike(size_t size, uint32_t seed = 1);
// Version 1.5 of the game as the upgrade program identifies it.
Bytes OldVersion();
Bytes WithTrailer(Bytes stream, uint32_t crc);
uint32_t Crc(const Bytes& bytes);

// The programs that tvpack carries.
extern const Bytes DosProgram;
extern const Bytes WindowsProgram;
// The combined program's load image: the DOS program's load module behind
// a header that holds the whole Windows program.
extern const size_t CombinedImage;

// A stub with an MZ header whose page fields say nothing useful, and a body.
Bytes MzStub(size_t size);
// What build must write: the stub with its page fields giving its own
// length, the packed stream, the trailer.
Bytes ExpectedPatch(Bytes stub, const Bytes& plain);
// MZ with e_lfanew pointing at a "PE\0\0" header, as a Windows program
// has, and nothing of a Windows program behind it.
Bytes HeaderOnlyPeStub();

uint16_t Field16(const Bytes& bytes, size_t offset);
std::string Quote(const std::string& arg);
size_t CountLines(const std::string& text);

struct RunResult {
    int code;
    std::string out;
    std::string err;
};

class Tvpack : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override;
    void TearDown() override { fs::remove_all(dir); }

    std::string Path(const std::string& name) const { return (dir / name).string(); }

    void Write(const std::string& name, const Bytes& bytes) const;
    Bytes Read(const std::string& name) const;
    std::string ReadText(const std::string& name) const;
    // A file of `size` bytes that takes no disk space, `head` at its start.
    void WriteSparse(const std::string& name, uint64_t size, const Bytes& head = {}) const;

    // The names in the test directory, apart from the runner's own files.
    std::set<std::string> Listing() const;

    // Whether `child` holds open a file of the test directory that has no
    // name there: the temp file of its output, which gets one only when it
    // takes the output's place.
    bool HoldsNamelessFile(pid_t child) const;

    // Starts `tvpack compress - out` in the test directory on a pipe, feeds
    // it 4 KiB and waits until it holds the temp file of its output. `feed`
    // is left with the pipe's writing end. The child takes the default
    // action for SIGINT, SIGTERM and SIGHUP: a runner started under nohup or
    // in the background passes on ignored signals, which tvpack rightly
    // leaves ignored.
    pid_t StartCompressOnAPipe(int& feed) const;

    // Runs `tvpack ARGS` in the test directory; `input` is a shell command
    // whose output is piped in, or empty for no input.
    RunResult Run(const std::string& args, const std::string& input = "") const;

    // Runs a shell command line in the test directory, TVPACK standing for
    // the program (a command of its own, so that `timeout` can run it); its
    // own redirections apply inside the braces.
    RunResult Shell(const std::string& line) const;

    // A failure as the user must see it: exit 1, one line naming the
    // problem, nothing on standard output.
    void ExpectFailure(const RunResult& r, const std::string& fragment) const;

    // Runs tvpack with `args` in the test directory on a terminal of 80
    // columns, standard output going to the file "run.out" (removed after)
    // and standard error to the terminal: what the terminal received.
    RunResult OnATerminal(const std::vector<std::string>& args) const;

private:
    // Runs a shell command that sends its output to "run.out" and "run.err"
    // in the test directory: its exit code and those two files, removed
    // after.
    RunResult Collect(const std::string& command) const;
};
