// Scenario fixtures for the upgrade program's end-to-end tests: scratch
// directories, the synthetic old and new game files, "tvpatch.exe" built
// from an MZ stub and a packed payload, and running the built program as a
// child with chosen standard input, limits and environment.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <sys/resource.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t OldSize = 160096;
inline constexpr uint32_t NewSize = 160224;

// The synthetic version-1.5 file: the 16 expected header bytes and
// deterministic noise up to 160,096 bytes.
const Bytes& OldGame();
// The synthetic version-1.6 file, 160,224 bytes of mixed text and noise.
const Bytes& NewGame();
// Deterministic data of any length, compressible like a program file.
Bytes GameLike(uint32_t length, uint32_t seed);

// An MZ stub whose header describes a load image of the given pages.
Bytes MzStub(uint16_t bytesInLastPage, uint16_t pages);
// The packed stream of NewGame(), computed once.
const Bytes& NewGamePayload();
// `stream` behind its check trailer's magic, length and CRC of `plain`.
Bytes WithTrailer(Bytes stream, const Bytes& plain);
// The usual "tvpatch.exe": a 23-page stub (11,424 bytes) and `payload`.
Bytes OwnExe(const Bytes& payload);

// A fresh directory, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string At(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const Bytes& bytes, unsigned mode = 0644) const;
    Bytes Read(const std::string& name) const;
    unsigned Mode(const std::string& name) const;
    std::set<std::string> Names() const;

private:
    std::string path_;
};

struct RunOptions {
    std::string input;                     // standard input, then its end
    bool faulty = false;                   // run tvpatch_faulty instead
    std::vector<std::string> environment;  // extra "NAME=value" entries
    rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIMIT_FSIZE, SIGXFSZ ignored
};

struct RunResult {
    std::string out;       // standard output, byte for byte
    std::string err;
    int exitCode = -1;     // -1 when ended by a signal
    int signal = 0;
    size_t keysTaken = 0;  // bytes of `input` the program read
};

RunResult RunProgram(const ScratchDir& dir, const RunOptions& options = {});

// Runs the upgrade until it has shown its first progress count and is held
// in its next console write, then sends `signalNumber` and lets it finish.
RunResult RunAndSignalMidUpgrade(const ScratchDir& dir, int signalNumber, const std::string& firstCountOutput);

// ---- Expected console output -------------------------------------------

std::string Line(const std::string& text);
std::string StartLines();                  // banner, rule, empty, searching
std::string FoundLines();                  // found, press any key
std::string Counts(uint32_t plainLength);  // the progress counts of a run
std::string SuccessOutput(uint32_t plainLength = NewSize);
std::string NotFoundOutput();
