// The few calls of tvpack that differ between POSIX and Windows: arguments,
// binary standard streams, file opening by name, file sizes, terminals, and
// the temp files that stand in for an output until it is complete. Names are
// UTF-8 strings on every system. Everything else in tvpack is portable C++.
//
// Temp files are registered from their creation to their commit or discard,
// and a terminating signal (or a console close or Ctrl-C on Windows)
// removes every registered one before the process ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// The program's arguments after its name, as UTF-8.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Standard input and output carry bytes unchanged, a closed pipe is an
// ordinary write error, and terminating signals remove registered temps.
void PrepareProcess();

// fopen by a UTF-8 name; on failure nullptr with errno set.
FILE* OpenFile(const std::string& name, const char* mode);

// The size of an open regular file; nothing for pipes, terminals, devices.
std::optional<uint64_t> RegularFileSize(FILE* file);

bool IsTerminal(FILE* file);

// Text for the error in errno, or a general one when errno is 0.
std::string ErrnoText();

// The directory part of a name, its separator included: "" for a bare name,
// so that a temp file made with this prefix lands beside the named file.
std::string DirectoryPrefix(const std::string& name);

// The prefix of the system's directory for temporary files.
std::string SystemTempPrefix();

struct TempFileHandle {
    FILE* file = nullptr;  // open for reading and writing, binary, empty
    std::string name;
    int slot = -1;         // registration, for the signal cleanup
};

// Creates and registers a new temp file named with `prefix`. On failure
// returns false and sets `why`.
bool CreateTempFile(const std::string& prefix, TempFileHandle& temp, std::string& why);

// Flushes stdio's buffer and asks the system to put the file's bytes on disk.
bool SyncFile(FILE* file, std::string& why);

// Moves the closed temp file over `target`, replacing it in one step, makes
// the move durable and ends the registration.
bool CommitTempFile(TempFileHandle& temp, const std::string& target, std::string& why);

// Removes the closed temp file and ends the registration.
void DiscardTempFile(TempFileHandle& temp);
