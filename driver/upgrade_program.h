// The upgrade program as a whole, for its main.cpp and for the tests and
// fuzzers that run it in process. Everything the program does lives in the
// tvdriver library, so they can run it against any "tvpatch.exe" in a
// scratch directory, on whichever platform half they link; main.cpp only
// answers a request for help or the version and calls RunUpgradeProgram.
// The steps behind it are the driver's own (driver/upgrade.h); what
// identifies version 1.5 is in host/game_identity.h.
#pragma once

#include <span>

// Start-up, banner, both candidates, the closing key wait; ends the program.
[[noreturn]] void RunUpgradeProgram();

// The program's arguments (its name not among them): where one is
// "--help", "-h", "/?" or "--version", the first of them is answered on
// standard output and the program ends with exit code 0 (1 when the answer
// could not be written), before the console is set up or any file looked
// at. Otherwise it returns: the upgrade takes no arguments and ignores any.
void AnswerHelpOrVersion(std::span<const char* const> arguments);
