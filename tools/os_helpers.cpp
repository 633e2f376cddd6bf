// The POSIX and Windows halves of tvpack's OS calls (see os_helpers.h).
// The registry of live temp files is a fixed table, so that the signal
// handler (or, on Windows, the console handler's thread) can remove them
// without allocating.
#include "tools/os_helpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// tvpack holds at most a spool of standard input and one output at a time.
constexpr int SlotCount = 4;
constexpr int CreateAttempts = 100;
unsigned tempCounter = 0;

std::string TempName(const std::string& prefix, long processId) {
    return prefix + ".tvpack-" + std::to_string(processId) + "-" + std::to_string(tempCounter++) + ".tmp";
}

}  // namespace

std::string ErrnoText() {
    const int error = errno;
    return error != 0 ? std::string(std::strerror(error)) : std::string("input/output error");
}

#ifdef _WIN32

namespace {

struct TempSlot {
    wchar_t* name = nullptr;  // owned; live while not nullptr
};
TempSlot slots[SlotCount];
CRITICAL_SECTION slotLock;

std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::string Win32ErrorText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n != 0 ? Narrow(text) : "system error " + std::to_string(error);
    if (text != nullptr) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Runs on a thread of its own. The temps were opened with delete sharing,
// so deleting them now succeeds and they vanish as the process ends.
BOOL WINAPI OnConsoleEvent(DWORD) {
    EnterCriticalSection(&slotLock);
    for (TempSlot& s : slots)
        if (s.name != nullptr) DeleteFileW(s.name);
    LeaveCriticalSection(&slotLock);
    return FALSE;  // go on to the default handler, which ends the process
}

void EndRegistration(TempFileHandle& temp) {
    if (temp.slot < 0) return;
    EnterCriticalSection(&slotLock);
    delete[] slots[temp.slot].name;
    slots[temp.slot].name = nullptr;
    LeaveCriticalSection(&slotLock);
    temp.slot = -1;
}

}  // namespace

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
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    InitializeCriticalSection(&slotLock);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

FILE* OpenFile(const std::string& name, const char* mode) {
    return _wfopen(Wide(name).c_str(), Wide(mode).c_str());
}

std::optional<uint64_t> RegularFileSize(FILE* file) {
    struct _stat64 st;
    if (_fstat64(_fileno(file), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool IsTerminal(FILE* file) { return _isatty(_fileno(file)) != 0; }

std::string DirectoryPrefix(const std::string& name) {
    const size_t cut = name.find_last_of("/\\:");
    return cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
}

std::string SystemTempPrefix() {
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, path);
    return n == 0 || n > MAX_PATH ? std::string() : Narrow(path);
}

bool CreateTempFile(const std::string& prefix, TempFileHandle& temp, std::string& why) {
    for (int attempt = 0; attempt < CreateAttempts; ++attempt) {
        const std::string name = TempName(prefix, static_cast<long>(_getpid()));
        const std::wstring wide = Wide(name);
        EnterCriticalSection(&slotLock);
        int slot = 0;
        while (slot < SlotCount && slots[slot].name != nullptr) ++slot;
        if (slot == SlotCount) {
            LeaveCriticalSection(&slotLock);
            why = "too many temporary files";
            return false;
        }
        const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                     nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            LeaveCriticalSection(&slotLock);
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            why = Win32ErrorText(error);
            return false;
        }
        slots[slot].name = new wchar_t[wide.size() + 1];
        std::memcpy(slots[slot].name, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
        LeaveCriticalSection(&slotLock);
        temp.name = name;
        temp.slot = slot;
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
        temp.file = fd < 0 ? nullptr : _fdopen(fd, "r+b");
        if (temp.file == nullptr) {
            why = ErrnoText();
            if (fd < 0) CloseHandle(h); else _close(fd);
            DiscardTempFile(temp);
            return false;
        }
        return true;
    }
    why = "no free temporary file name";
    return false;
}

bool SyncFile(FILE* file, std::string& why) {
    errno = 0;
    if (std::fflush(file) != 0 || _commit(_fileno(file)) != 0) {
        why = ErrnoText();
        return false;
    }
    return true;
}

bool CommitTempFile(TempFileHandle& temp, const std::string& target, std::string& why) {
    if (!MoveFileExW(Wide(temp.name).c_str(), Wide(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        why = Win32ErrorText(GetLastError());
        return false;
    }
    EndRegistration(temp);
    return true;
}

void DiscardTempFile(TempFileHandle& temp) {
    if (temp.slot < 0) return;
    DeleteFileW(Wide(temp.name).c_str());
    EndRegistration(temp);
}

#else  // POSIX

namespace {

struct TempSlot {
    char* name = nullptr;           // owned
    volatile sig_atomic_t live = 0;  // set once name is complete
};
TempSlot slots[SlotCount];

constexpr int TerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t TerminatingSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : TerminatingSignals) sigaddset(&set, s);
    return set;
}

// Keeps the terminating signals waiting while the registry and the file
// system change together, so no moment leaves a temp unregistered.
struct SignalsHeld {
    sigset_t saved;
    SignalsHeld() {
        const sigset_t set = TerminatingSet();
        sigprocmask(SIG_BLOCK, &set, &saved);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// Only unlink and raise here: both are safe in a signal handler. The
// handler was installed with SA_RESETHAND, so the raised signal, delivered
// on return, ends the process with the status the signal implies.
extern "C" void OnTerminatingSignal(int signal) {
    for (TempSlot& s : slots)
        if (s.live != 0) unlink(s.name);
    raise(signal);
}

void EndRegistration(TempFileHandle& temp) {
    if (temp.slot < 0) return;
    TempSlot& s = slots[temp.slot];
    s.live = 0;
    delete[] s.name;
    s.name = nullptr;
    temp.slot = -1;
}

void SyncDirectoryOf(const std::string& name) {
    const std::string prefix = DirectoryPrefix(name);
    const int fd = open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the move itself has happened; this only hastens it to disk
    fsync(fd);
    close(fd);
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

void PrepareProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = OnTerminatingSignal;
    action.sa_mask = TerminatingSet();
    action.sa_flags = SA_RESETHAND;
    for (const int s : TerminatingSignals) {
        struct sigaction old {};
        sigaction(s, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup stays ignored
        sigaction(s, &action, nullptr);
    }
}

FILE* OpenFile(const std::string& name, const char* mode) { return std::fopen(name.c_str(), mode); }

std::optional<uint64_t> RegularFileSize(FILE* file) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool IsTerminal(FILE* file) { return isatty(fileno(file)) != 0; }

std::string DirectoryPrefix(const std::string& name) {
    const size_t cut = name.find_last_of('/');
    return cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
}

std::string SystemTempPrefix() {
    const char* dir = std::getenv("TMPDIR");
    std::string prefix = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    if (prefix.back() != '/') prefix += '/';
    return prefix;
}

bool CreateTempFile(const std::string& prefix, TempFileHandle& temp, std::string& why) {
    for (int attempt = 0; attempt < CreateAttempts; ++attempt) {
        const std::string name = TempName(prefix, static_cast<long>(getpid()));
        char* owned = new char[name.size() + 1];
        std::memcpy(owned, name.c_str(), name.size() + 1);
        SignalsHeld held;
        int slot = 0;
        while (slot < SlotCount && slots[slot].name != nullptr) ++slot;
        if (slot == SlotCount) {
            delete[] owned;
            why = "too many temporary files";
            return false;
        }
        // 0666 and not 0600: the finished file gets the usual umask-limited mode.
        const int fd = open(owned, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int error = errno;
            delete[] owned;
            if (error == EEXIST) continue;
            errno = error;
            why = ErrnoText();
            return false;
        }
        slots[slot].name = owned;
        slots[slot].live = 1;
        temp.name = name;
        temp.slot = slot;
        temp.file = fdopen(fd, "r+b");
        if (temp.file == nullptr) {
            why = ErrnoText();
            close(fd);
            unlink(owned);
            EndRegistration(temp);
            return false;
        }
        return true;
    }
    why = "no free temporary file name";
    return false;
}

bool SyncFile(FILE* file, std::string& why) {
    errno = 0;
    if (std::fflush(file) != 0) {
        why = ErrnoText();
        return false;
    }
    // A file system that cannot sync at all still gets the file.
    if (fsync(fileno(file)) != 0 && errno != EINVAL && errno != ENOTSUP) {
        why = ErrnoText();
        return false;
    }
    return true;
}

bool CommitTempFile(TempFileHandle& temp, const std::string& target, std::string& why) {
    {
        SignalsHeld held;
        if (std::rename(temp.name.c_str(), target.c_str()) != 0) {
            why = ErrnoText();
            return false;
        }
        EndRegistration(temp);
    }
    SyncDirectoryOf(target);
    return true;
}

void DiscardTempFile(TempFileHandle& temp) {
    if (temp.slot < 0) return;
    SignalsHeld held;
    unlink(temp.name.c_str());
    EndRegistration(temp);
}

#endif
