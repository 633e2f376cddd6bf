// Program end, the environment and the fault seam's diagnostic lines for
// the halves that run under a system with a C runtime (POSIX, Win32). The
// two do the same but for the cleanup on the way out and the write to
// standard error, which each supplies (platform/os.h). The DOS half has its
// own: it gives back interrupt vectors and keeps its lines in a file.
#include "platform/os.h"

#include <cstdlib>
#include <cstring>

void ExitProgram(int code) {
    OsCleanUpForExit();
    std::exit(code);
}

const char* OsGetEnv(const char* variable) { return std::getenv(variable); }

void OsWriteDiagnostic(std::string_view line) {
    // One write with a bare line feed on every system, so that two builds'
    // listings compare byte for byte.
    char buffer[512];
    const size_t n = line.size() < sizeof buffer - 1 ? line.size() : sizeof buffer - 1;
    std::memcpy(buffer, line.data(), n);
    buffer[n] = '\n';
    OsWriteError(buffer, static_cast<unsigned>(n + 1));
}
