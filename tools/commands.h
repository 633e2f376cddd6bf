// tvpack's four commands, as the command line hands them over. Each
// returns the process exit code: 0 on success, 1 on failure, after writing
// one line to standard error.
//
// The rooms behind them: tool_files.h (inputs, outputs, scratch files),
// pack_engine.h (the engine host: packing and decoding), patch_program.h
// (stub, combined program, trailer) and patch_report.h (the inspect report).
#pragma once

#include <string>
#include <string_view>

inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;

// threads: 1 for the serial engine, more for the parallel entry; the
// stream is the same.
int CompressCommand(const std::string& in, const std::string& out, unsigned threads);
int ExpandCommand(const std::string& in, const std::string& out);

// What goes in front of the payload.
enum class PatchProgram {
    Combined,  // the DOS and the Windows program that tvpack carries, in one file
    DosOnly,   // the DOS program that tvpack carries, alone
    Windows,   // the carried DOS program combined with programFile, a Windows program
    Stub,      // programFile, any MZ program, as it is
};

struct BuildRequest {
    std::string newFile;
    std::string out;
    PatchProgram program = PatchProgram::Combined;
    std::string programFile;  // for Windows and Stub
    unsigned threads = 1;  // as for CompressCommand
};
int BuildCommand(const BuildRequest& request);

int InspectCommand(const std::string& file);

// Writes `text` to standard output whole: 0, or 1 after one line on standard
// error when it cannot be written (a closed stream, a full disk).
int PrintReport(std::string_view text);
