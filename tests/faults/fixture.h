// Game directories for the fault and kill tests, and running the upgrade
// program in one as a child process with a chosen fault or a SIGKILL.
#pragma once

#include "tests/common/game_files.h"

#include <string>

// The fault and kill tests are built twice: against the atomic replacement,
// and with JOURNALED defined against the journaled one that DOS takes,
// where they allow what that path's promise allows. (Internal linkage: the
// fixture's own file is built once for both.)
#ifdef JOURNALED
constexpr bool Journaled = true;
#else
constexpr bool Journaled = false;
#endif

// True when `dir` holds, under one id, a whole journal naming `target`
// (in any case) and recording `contents`, and a new file with them: a
// replacement past its commit point, which the next run finishes.
bool CommittedReplacementIn(const ScratchDir& dir, const std::string& target, const Bytes& contents);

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
