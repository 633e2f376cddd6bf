// Files and directory search on Win32. Names are matched without regard to
// case by the system itself; the read-only attribute makes an open for
// reading and writing fail; a directory's entry has size 0. The temp file is
// opened with no sharing at all, which is also what tells a later run's
// RemoveStaleTemps that a live program still holds it.
#define _CRT_RAND_S  // rand_s, the system's random source, from <cstdlib>
#include <cstdlib>

#include "platform/os.h"
#include "platform/win32/win32_state.h"

#include <cstring>
#include <string_view>

using win32::MaxPath;

namespace {

IoResult FromError(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return IoResult::Ok;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return IoResult::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_DIRECTORY:
        case ERROR_CURRENT_DIRECTORY: return IoResult::AccessDenied;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return IoResult::AlreadyExists;
        case ERROR_HANDLE_EOF: return IoResult::EndOfFile;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_FILE_TOO_LARGE: return IoResult::DiskFull;
        default: return IoResult::Failed;
    }
}

IoResult LastError() { return FromError(GetLastError()); }

HANDLE HandleOf(const File& file) { return reinterpret_cast<HANDLE>(file.handle); }

void SetHandle(File& file, HANDLE handle, uint16_t recordSize) {
    file.handle = reinterpret_cast<intptr_t>(handle);
    file.recordSize = recordSize == 0 ? 1 : recordSize;
}

// Length of the directory part of `name`, its separator included (0 for a
// bare name), so that prefix + entry names a file beside it.
template <typename Char>
size_t DirectoryLength(const Char* name) {
    size_t length = 0;
    for (size_t i = 0; name[i] != 0; ++i)
        if (name[i] == '\\' || name[i] == '/' || name[i] == ':') length = i + 1;
    return length;
}

// Windows would take these as wildcards in a search; a name has none.
bool HasWildcard(const char* name) { return std::strpbrk(name, "*?<>\"") != nullptr; }

// The entry that `wide` names, with its own spelling; false when none.
bool FindFirst(const wchar_t* wide, WIN32_FIND_DATAW& data) {
    const HANDLE search = FindFirstFileW(wide, &data);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

bool Narrow(const wchar_t* wide, char* out, unsigned capacity) {
    const int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, out, static_cast<int>(capacity), nullptr, nullptr);
    return n > 0;
}

bool IsDiskFile(HANDLE handle) { return GetFileType(handle) == FILE_TYPE_DISK; }

// Full, long form of a path, for comparing two names of one file.
bool CanonicalPath(const wchar_t* path, wchar_t* out, DWORD capacity) {
    wchar_t full[MaxPath * 2];
    const DWORD n = GetFullPathNameW(path, MaxPath * 2, full, nullptr);
    if (n == 0 || n >= MaxPath * 2) return false;
    const DWORD m = GetLongPathNameW(full, out, capacity);
    if (m == 0 || m >= capacity) {
        if (n >= capacity) return false;
        std::memcpy(out, full, (n + 1) * sizeof(wchar_t));
    }
    return true;
}

// True when `wide` names the executable this process runs from.
bool IsOwnImage(const wchar_t* wide) {
    wchar_t module[MaxPath * 2];
    const DWORD n = GetModuleFileNameW(nullptr, module, MaxPath * 2);
    if (n == 0 || n >= MaxPath * 2) return false;
    wchar_t a[MaxPath * 2], b[MaxPath * 2];
    if (!CanonicalPath(module, a, MaxPath * 2) || !CanonicalPath(wide, b, MaxPath * 2)) return false;
    return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

IoResult ReadFully(HANDLE handle, uint8_t* bytes, uint32_t length, uint32_t& moved) {
    moved = 0;
    while (moved < length) {
        DWORD got = 0;
        if (!ReadFile(handle, bytes + moved, length - moved, &got, nullptr)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return LastError();
        }
        if (got == 0) break;
        moved += got;
    }
    return IoResult::Ok;
}

bool MarkForDeletion(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool IsRegisteredTemp(const char* name) {
    return win32::exitState.tempRegistered && SameIgnoringCase(win32::exitState.tempPath, name);
}

// Six characters of the temp-file pattern from the system's random source,
// or, failing that, from the process id, the clock and the attempt; the
// exclusive create checks the name either way.
void UniquePart(char* out, int attempt) {
    static constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned noise[2] = {};
    if (rand_s(&noise[0]) != 0 || rand_s(&noise[1]) != 0) {
        noise[0] = static_cast<unsigned>(GetCurrentProcessId()) * 2654435761u + static_cast<unsigned>(attempt);
        noise[1] = static_cast<unsigned>(GetTickCount64()) * 2246822519u;
    }
    for (unsigned i = 0; i < TempUniqueLength; ++i) {
        const unsigned word = noise[i / 3] >> (10 * (i % 3));
        out[i] = Alphabet[(word & 0x3FF) % (sizeof Alphabet - 1)];
    }
}

}  // namespace

IoResult OsFileOpen(File& file, const char* name, uint16_t recordSize) {
    wchar_t wide[MaxPath];
    if (!win32::Widen(name, wide, MaxPath)) return IoResult::NotFound;
    HANDLE handle = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Windows refuses write access to the executable of a running
        // program, and the payload travels in our own. The program only
        // reads it, so it is opened for reading, under the same read-only
        // rule below.
        if (error != ERROR_SHARING_VIOLATION || !IsOwnImage(wide)) return FromError(error);
        handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return LastError();
    }
    // A device (CON, NUL, a port) is no file. A read-only file stays
    // read-only even where the system let the open pass (an administrator
    // under some emulations), as on POSIX.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!IsDiskFile(handle) || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(handle);
        return IoResult::AccessDenied;
    }
    SetHandle(file, handle, recordSize);
    return IoResult::Ok;
}

IoResult OsFileCreate(File& file, const char* name) {
    wchar_t wide[MaxPath];
    if (!win32::Widen(name, wide, MaxPath)) return IoResult::NotFound;
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)))
        return IoResult::AccessDenied;
    // Open and cut rather than CREATE_ALWAYS, which refuses an existing
    // hidden or system file.
    const HANDLE handle = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    if (!IsDiskFile(handle)) {
        CloseHandle(handle);
        return IoResult::AccessDenied;
    }
    if (!SetEndOfFile(handle)) {
        const IoResult result = LastError();
        CloseHandle(handle);
        return result;
    }
    SetHandle(file, handle, 1);
    return IoResult::Ok;
}

IoResult OsFileCreateTemp(File& file, FileName& tempName, const char* nearName) {
    const size_t directory = DirectoryLength(nearName);
    for (int attempt = 0; attempt < 64; ++attempt) {
        char path[MaxPath];
        const size_t length = directory + TempPrefix.size() + TempUniqueLength + TempSuffix.size();
        if (length > MaxNameLength) return IoResult::Failed;
        std::memcpy(path, nearName, directory);
        size_t used = directory;
        std::memcpy(path + used, TempPrefix.data(), TempPrefix.size());
        used += TempPrefix.size();
        UniquePart(path + used, attempt);
        used += TempUniqueLength;
        std::memcpy(path + used, TempSuffix.data(), TempSuffix.size());
        used += TempSuffix.size();
        path[used] = '\0';
        wchar_t wide[MaxPath];
        if (!win32::Widen(path, wide, MaxPath)) return IoResult::NotFound;

        // Created and registered in one step that a closing console cannot
        // cut: no moment leaves a file that the way out does not know of.
        win32::RegistryGuard guard;
        const HANDLE handle = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            return FromError(error);
        }
        std::memcpy(win32::exitState.tempPath, path, used + 1);
        win32::exitState.tempHandle = handle;
        win32::exitState.tempRegistered = true;
        SetHandle(file, handle, 1);
        std::memcpy(tempName.text, path, used + 1);
        return IoResult::Ok;
    }
    return IoResult::AlreadyExists;
}

IoResult OsFileReadRecord(File& file, void* record) {
    uint32_t moved = 0;
    const IoResult result = ReadFully(HandleOf(file), static_cast<uint8_t*>(record), file.recordSize, moved);
    if (result != IoResult::Ok) return result;
    return moved == file.recordSize ? IoResult::Ok : IoResult::EndOfFile;
}

IoResult OsFileRead(File& file, std::span<uint8_t> bytes, uint32_t& moved) {
    return ReadFully(HandleOf(file), bytes.data(), static_cast<uint32_t>(bytes.size()), moved);
}

IoResult OsFileWrite(File& file, std::span<const uint8_t> bytes, uint32_t& moved) {
    moved = 0;
    const auto length = static_cast<uint32_t>(bytes.size());
    while (moved < length) {
        DWORD written = 0;
        if (!WriteFile(HandleOf(file), bytes.data() + moved, length - moved, &written, nullptr)) {
            // Part of the block placed: a short write, as a filling disk
            // gives it. Nothing placed: the error itself.
            return moved > 0 ? IoResult::Ok : LastError();
        }
        if (written == 0) break;
        moved += written;
    }
    return IoResult::Ok;
}

IoResult OsFileSeek(File& file, uint64_t position) {
    if (position > static_cast<uint64_t>(INT64_MAX)) return IoResult::Failed;
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(position);
    return SetFilePointerEx(HandleOf(file), to, nullptr, FILE_BEGIN) ? IoResult::Ok : LastError();
}

IoResult OsFileSize(File& file, uint64_t& size) {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(HandleOf(file), &length)) return LastError();
    size = static_cast<uint64_t>(length.QuadPart);
    return IoResult::Ok;
}

IoResult OsFileSync(File& file) { return FlushFileBuffers(HandleOf(file)) ? IoResult::Ok : LastError(); }

IoResult OsFileClose(File& file) {
    const HANDLE handle = HandleOf(file);
    file.handle = -1;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return IoResult::Failed;
    win32::RegistryGuard guard;
    if (handle == win32::exitState.tempHandle) win32::exitState.tempHandle = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) ? IoResult::Ok : LastError();
}

IoResult OsFileRenameOver(const char* source, const char* target) {
    wchar_t wideSource[MaxPath], wideTarget[MaxPath];
    if (!win32::Widen(source, wideSource, MaxPath) || !win32::Widen(target, wideTarget, MaxPath))
        return IoResult::NotFound;
    if (HasWildcard(target)) return IoResult::NotFound;
    // The target keeps its own spelling and its attributes (hidden, system,
    // archive); the new file would otherwise bring the temp file's.
    WIN32_FIND_DATAW found{};
    wchar_t path[MaxPath];
    if (FindFirst(wideTarget, found)) {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return IoResult::AccessDenied;
        const size_t directory = DirectoryLength(wideTarget);
        const size_t entry = std::wcslen(found.cFileName);
        if (directory + entry >= MaxPath) return IoResult::NotFound;
        std::memcpy(path, wideTarget, directory * sizeof(wchar_t));
        std::memcpy(path + directory, found.cFileName, (entry + 1) * sizeof(wchar_t));
        constexpr DWORD Kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        const DWORD attributes = found.dwFileAttributes & Kept;
        if (!SetFileAttributesW(wideSource, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL)) return LastError();
    } else {
        std::memcpy(path, wideTarget, (std::wcslen(wideTarget) + 1) * sizeof(wchar_t));
    }
    win32::RegistryGuard guard;
    // One rename that replaces the entry: there is always a file under the
    // target's name, the old one or the new one.
    if (!MoveFileExW(wideSource, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return LastError();
    if (IsRegisteredTemp(source)) win32::exitState.tempRegistered = false;
    return IoResult::Ok;
}

IoResult OsFileRemove(const char* name) {
    wchar_t wide[MaxPath];
    if (!win32::Widen(name, wide, MaxPath)) return IoResult::NotFound;
    win32::RegistryGuard guard;
    if (IsRegisteredTemp(name) && win32::exitState.tempHandle != INVALID_HANDLE_VALUE) {
        // Our temp file while we hold it open (it shares nothing): marked,
        // it goes when its handle closes.
        if (!MarkForDeletion(win32::exitState.tempHandle)) return LastError();
        win32::exitState.tempRegistered = false;
        return IoResult::Ok;
    }
    if (!DeleteFileW(wide)) return LastError();
    if (IsRegisteredTemp(name)) win32::exitState.tempRegistered = false;
    return IoResult::Ok;
}

IoResult OsDirSync(const char*) {
    // MOVEFILE_WRITE_THROUGH has made the rename durable already.
    return IoResult::Ok;
}

IoResult OsRemoveStaleTemps(const char* nearName, uint32_t& removed) {
    removed = 0;
    const size_t directory = DirectoryLength(nearName);
    char pattern[MaxPath];
    constexpr std::string_view Mask = "tvpatch-*.tmp";
    if (directory + Mask.size() >= MaxPath) return IoResult::NotFound;
    std::memcpy(pattern, nearName, directory);
    std::memcpy(pattern + directory, Mask.data(), Mask.size());
    pattern[directory + Mask.size()] = '\0';
    wchar_t widePattern[MaxPath];
    if (!win32::Widen(pattern, widePattern, MaxPath)) return IoResult::NotFound;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(widePattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES ? IoResult::Ok : FromError(error);
    }
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        char entry[MaxPath];
        // The search also matches short names and other spellings; only the
        // exact pattern counts.
        if (!Narrow(found.cFileName, entry, MaxPath) || !IsTempName(entry)) continue;
        char path[MaxPath];
        const size_t length = std::strlen(entry);
        if (directory + length >= MaxPath) continue;
        std::memcpy(path, nearName, directory);
        std::memcpy(path + directory, entry, length + 1);
        if (IsRegisteredTemp(path)) continue;
        wchar_t wide[MaxPath];
        if (!win32::Widen(path, wide, MaxPath)) continue;
        // A live run holds its temp file open sharing nothing, so this open
        // fails for it; a file that opens is a leftover.
        const HANDLE handle =
            CreateFileW(wide, GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) continue;
        if (IsDiskFile(handle) && MarkForDeletion(handle)) ++removed;
        CloseHandle(handle);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return IoResult::Ok;
}

IoResult OsFindEntry(const char* name, uint8_t attributeMask, DirEntry& entry) {
    if (name[0] == '\0' || HasWildcard(name)) return IoResult::NotFound;
    wchar_t wide[MaxPath];
    if (!win32::Widen(name, wide, MaxPath)) return IoResult::NotFound;
    WIN32_FIND_DATAW found{};
    if (!FindFirst(wide, found)) return IoResult::NotFound;
    const DWORD a = found.dwFileAttributes;
    uint8_t attributes = 0;
    if (a & FILE_ATTRIBUTE_READONLY) attributes |= AttrReadOnly;
    if (a & FILE_ATTRIBUTE_HIDDEN) attributes |= AttrHidden;
    if (a & FILE_ATTRIBUTE_SYSTEM) attributes |= AttrSystem;
    if (a & FILE_ATTRIBUTE_DIRECTORY) attributes |= AttrDirectory;
    if (a & FILE_ATTRIBUTE_ARCHIVE) attributes |= AttrArchive;
    const uint8_t needs = attributes & (AttrDirectory | AttrHidden | AttrSystem | AttrVolumeLabel);
    if ((needs & attributeMask) != needs) return IoResult::NotFound;
    entry.attributes = attributes;
    if (a & FILE_ATTRIBUTE_DIRECTORY) entry.size = 0;
    else entry.size = found.nFileSizeHigh != 0 ? 0xFFFFFFFFu : found.nFileSizeLow;
    char spelled[MaxPath];
    if (!Narrow(found.cFileName, spelled, MaxPath)) spelled[0] = '\0';
    const size_t length = std::strlen(spelled);
    const size_t kept = length < MaxNameLength ? length : MaxNameLength;
    std::memcpy(entry.name.text, spelled, kept);
    entry.name.text[kept] = '\0';
    return IoResult::Ok;
}
