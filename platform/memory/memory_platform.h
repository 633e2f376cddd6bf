// The in-memory half of the platform layer, for running a whole program
// inside a fuzzer or a test thousands of times a second: files live in a
// map, the console and the diagnostic lines are recorded, key waits answer
// Enter at once, the heap hands out separate blocks (an overrun of the work
// area then stops AddressSanitizer at once) and the end of the program is
// an exception. Everything else, the file seam and the console's forms
// above all, is the layer the real programs run on.
//
// The directory is flat and names are taken exactly as given: no matching
// without regard to case, no links, directories or devices. Every file is
// writable, renames over a name are atomic (but for a file another program
// holds, as Windows refuses it), and nothing keeps identities (FileIdentify
// fails, as on DOS).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// What ExitProgram throws: the exit code the program ended with.
struct ProgramEnd {
    int code;
};

struct MemoryPlatform {
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<std::string> held;                      // files another program holds: never replaced
    std::map<std::string, std::string> environment;  // what OsGetEnv reads
    std::string console;                             // every byte written to it
    std::vector<std::string> diagnostics;            // the seam's lines
    bool consoleClosesWithProgram = false;           // a console of its own, as a double-click gives
};

extern MemoryPlatform memoryPlatform;

// Forgets every file, variable, console byte, open handle and heap block.
void ResetMemoryPlatform();

// Runs `program` until it ends through ExitProgram; returns its exit code,
// or -1 when it returned without ending.
int RunUntilExit(void (*program)());

// The console's ended lines without their CR LF, the progress counts
// (digits and a CR alone) left out.
std::vector<std::string> ConsoleLines();
