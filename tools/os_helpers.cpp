// The POSIX and Windows halves of tvpack's own OS calls (see os_helpers.h).
#include "tools/os_helpers.h"

#include "platform/platform.h"

#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
// platform.h has its own HeapSize (the fixed heap's size); the system's
// function of that name is not used here.
#define HeapSize Win32HeapSizeUnused
#include <windows.h>
#undef HeapSize
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#ifdef _WIN32

namespace {

std::string Narrow(const wchar_t* text) {
    // Length -1 makes the count include the terminating zero: "ab" gives n = 3, so 1 means empty
    // text and 0 a failed conversion; both return an empty string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

}  // namespace

std::vector<std::string> CommandLineArguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    // The parameters are ignored because the narrow argv is in the ANSI code page, which can lose
    // characters.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(Narrow(wide[i]));
    // The array and its strings are one block, so a single LocalFree releases them.
    LocalFree(wide);
    return args;
}

void PrepareProcess() {
    ToolStart();
    // Text mode would translate line ends and take a Ctrl-Z byte in the input as its end.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

bool IsTerminal(FILE* file) { return _isatty(_fileno(file)) != 0; }

std::string SystemTempNear() {
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, path);
    // On failure the result is a bare "x", a name relative to the current directory.
    return (n == 0 || n > MAX_PATH ? std::string() : Narrow(path)) + "x";
}

#else  // POSIX

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

void PrepareProcess() { ToolStart(); }

bool IsTerminal(FILE* file) { return isatty(fileno(file)) != 0; }

std::string SystemTempNear() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, which also keeps back() below valid.
    std::string prefix = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    if (prefix.back() != '/') prefix += '/';
    return prefix + "x";
}

#endif
