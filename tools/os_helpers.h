// The few calls of tvpack that are its own and differ between POSIX and
// Windows: arguments as UTF-8, binary standard streams, terminals, the
// system's directory for temporary files. Files, temp files, removal on
// exit and the replacement of outputs are the platform layer's and the
// replacement module's, shared with the upgrade program.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The program's arguments after its name, as UTF-8.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Starts the platform layer for a tool (standard streams made sure, removal
// of registered files on every way out) and makes the standard streams carry
// bytes unchanged.
void PrepareProcess();

bool IsTerminal(FILE* file);
// The width of the terminal that `file` is, in columns; 0 when unknown.
unsigned TerminalColumns(FILE* file);

// Whether `name` is longer than a file name may be: longer than the paths
// the platform layer takes, or refused by the system as too long (a part of
// it longer than a directory entry can hold, or the whole past the
// system's limit).
bool NameTooLong(const std::string& name);

// A name in the system's directory for temporary files (TMPDIR, /tmp; on
// Windows the user's temp directory), beside which a scratch file is made.
std::string SystemTempNear();
