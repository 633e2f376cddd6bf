// The POSIX and Windows halves of tvpack's own OS calls (see os_helpers.h).
#include "tools/os_helpers.h"

#include "platform/platform.h"

#include <cstdlib>

#ifdef _WIN32
#include "platform/win32/windows_headers.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32

namespace {

// The first call only counts, and its count includes the terminating null: "abc" gives n = 4, the
// second call fills 4 bytes, and the resize drops the null to leave 3. A failed conversion (0) and
// empty text (1) both give an empty string.
std::string Narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

}  // namespace

// The parameters are ignored because Windows passes argv in the ANSI code page, which can lose
// characters. If the split fails, the result is an empty list, as with no arguments.
std::vector<std::string> CommandLineArguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(Narrow(wide[i]));
    LocalFree(wide);
    return args;
}

void PrepareProcess() {
    ToolStart();
    // Text mode would turn each \n written into \r\n and end input at a Ctrl-Z byte, corrupting
    // packed data.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

bool IsTerminal(FILE* file) { return _isatty(_fileno(file)) != 0; }

unsigned TerminalColumns(FILE* file) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (!GetConsoleScreenBufferInfo(console, &info)) return 0;
    // Both window edges are inclusive: Left 0 and Right 79 make 80 columns.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

bool NameTooLong(const std::string& name) {
    if (name.size() > MaxPathLength) return true;
    const int n = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), n);
    return GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES &&
           GetLastError() == ERROR_FILENAME_EXCED_RANGE;
}

std::string SystemTempNear() {
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, path);
    // A result above MAX_PATH is the room needed, with no usable path in the buffer. On failure
    // the name is a bare "x", relative to the current directory.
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

unsigned TerminalColumns(FILE* file) {
    winsize size{};
    return ioctl(fileno(file), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

bool NameTooLong(const std::string& name) {
    struct stat st {};
    // errno counts only after lstat fails; a name that is merely missing gives ENOENT, so false.
    return name.size() > MaxPathLength || (lstat(name.c_str(), &st) != 0 && errno == ENAMETOOLONG);
}

std::string SystemTempNear() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, which also keeps prefix.back() valid.
    std::string prefix = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    if (prefix.back() != '/') prefix += '/';
    return prefix + "x";
}

#endif
