// Game directories for the fault and kill tests, and running the upgrade
// program in one as a child process with a chosen fault or a SIGKILL.
#pragma once

#include "tests/common/game_files.h"

#include <string>

// "tvpatch.exe": the usual 23-page stub followed by the packed NewGame(),
// with the check trailer behind it when `checked`.
Bytes PatchProgram(bool checked);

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
