// Scratch game directories for the fault and kill tests: the synthetic
// version-1.5 and version-1.6 game files, a "tvpatch.exe" made of an MZ stub
// and the packed new version (with or without its check trailer), and
// running the upgrade program in such a directory as a child process.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t OldGameSize = 160096;
inline constexpr uint32_t NewGameSize = 160224;

// Deterministic bytes that look like a program to the coder: stretches of
// noise, text, zero runs and repeats of earlier stretches.
Bytes ProgramLike(uint32_t length, uint32_t seed);

// The version-1.5 file: the build's 16 header bytes, then deterministic
// program-like bytes.
const Bytes& OldGame();
// The version-1.6 file, program-like bytes that compress to about half.
const Bytes& NewGame();

// "tvpatch.exe": a 23-page MZ stub (load image 11,424 bytes) followed by
// the packed NewGame(), with the check trailer behind it when `checked`.
Bytes PatchProgram(bool checked);

// A fresh directory under the system's temporary directory, removed with
// everything in it when this goes away.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return path_; }
    void Write(const std::string& name, const Bytes& bytes) const;
    Bytes Read(const std::string& name) const;
    std::set<std::string> Names() const;

private:
    std::string path_;
};

// A game directory with "tarvin.exe" (the old version) and "tvpatch.exe".
void SetUpGame(const ScratchDir& game, const Bytes& patchProgram);

struct RunResult {
    std::string out;
    std::string err;
    int exitCode = -1;  // -1 when a signal ended it
    int signal = 0;
};

// Runs `program` in `directory` with standard input at its end, so that
// every key wait returns at once. `fault` is TVPATCH_FAULT's value (empty:
// not set). With killAfterMicroseconds >= 0 the child gets SIGKILL after
// that long, unless it has ended by then.
RunResult RunProgram(const std::string& program, const std::string& directory, const std::string& fault,
                     long killAfterMicroseconds = -1);

// One console line as the program writes it.
std::string Line(const std::string& text);
