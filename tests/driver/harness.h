// Scenario fixtures for the upgrade program's end-to-end tests: scratch
// directories, the synthetic old and new game files, "tvpatch.exe" built
// from an MZ stub and a packed payload, and running the built program as a
// child with chosen standard input, limits and environment.
#pragma once

#include "tests/common/game_files.h"

#include <cstdint>
#include <string>
#include <sys/resource.h>
#include <vector>

struct RunOptions {
    std::string input;                     // standard input, then its end
    std::vector<std::string> arguments;    // behind the program's name
    bool faulty = false;                   // run tvpatch_faulty instead
    std::vector<std::string> environment;  // extra "NAME=value" entries
    rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIMIT_FSIZE
    bool sigxfszIgnored = true;            // with the limit: SIGXFSZ ignored by the parent, or left at its default
    std::vector<int> closedStreams;        // descriptors 0, 1, 2 closed before the program starts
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

std::string StartLines();                  // banner, rule, empty, searching
std::string FoundLines();                  // found, press any key
std::string Counts(uint32_t plainLength);  // the progress counts of a run
std::string SuccessOutput(uint32_t plainLength = NewSize);
std::string NotFoundOutput();
