// Files and directory search on Win32. Names are matched without regard to
// case by the system itself; the read-only attribute makes an open for
// reading and writing fail; a directory's entry has size 0. Names are UTF-8.
// A file that FileOpenUnheld holds carries a lock on one byte far beyond
// any end, which another program's FileOpenUnheld cannot take while it
// lives; the lock hinders no read or write. A transient file shares nothing
// and is marked for deletion from the moment it is made until it is put in
// place, so that the system removes it however the program ends.
#include "platform/os.h"
#include "platform/win32/win32_state.h"

#include <cstring>
#include <cwchar>
#include <iterator>
#include <string_view>

using win32::MaxPath;

// The system's rule of device names, which every Windows has (the SDK's
// winternl.h leaves it out).
extern "C" NTSYSAPI ULONG NTAPI RtlIsDosDeviceName_U(PCWSTR name);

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

// The device that Windows takes a name for whatever its directory: NUL,
// CON, PRN, AUX, COM1 to COM9 and LPT1 to LPT9 as its last part, in any
// case, with or without an extension ("nul.txt", "C:\x\Com1.log"), by the
// system's own rule. Such a name has attributes like a file's (and wine
// gives its NUL the type of a disk file), but names no file. `device`
// receives the name that opens that device and nothing else: "\\.\NUL" in
// the system's namespace of devices, or "CONOUT$" for the console. False
// for the name of a file.
bool DeviceOf(const wchar_t* wide, wchar_t (&device)[16]) {
    const ULONG found = RtlIsDosDeviceName_U(wide);
    if (found == 0) return false;
    const wchar_t* part = wide + (found >> 16) / sizeof(wchar_t);
    const size_t length = (found & 0xFFFF) / sizeof(wchar_t);
    constexpr wchar_t Prefix[] = L"\\\\.\\";
    constexpr size_t PrefixLength = sizeof Prefix / sizeof(wchar_t) - 1;
    if (length < 3 || PrefixLength + length >= std::size(device)) return false;
    const auto upper = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
    if (upper(part[0]) == L'C' && upper(part[1]) == L'O' && upper(part[2]) == L'N') {
        std::wcscpy(device, L"CONOUT$");
        return true;
    }
    std::wmemcpy(device, Prefix, PrefixLength);
    std::wmemcpy(device + PrefixLength, part, length);
    device[PrefixLength + length] = L'\0';
    return true;
}

bool IsDeviceName(const wchar_t* wide) {
    wchar_t device[16];
    return DeviceOf(wide, device);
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
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(capacity), nullptr, nullptr);
    return n > 0;
}

bool IsDiskFile(HANDLE handle) { return GetFileType(handle) == FILE_TYPE_DISK; }

// FileRead's promise over ReadFile, which may bring fewer bytes whenever it
// likes (a pipe, a console): up to `length` bytes, fewer only at the end.
IoResult ReadUpTo(HANDLE handle, uint8_t* bytes, uint32_t length, uint32_t& moved) {
    moved = 0;
    while (moved < length) {
        DWORD got = 0;
        if (!ReadFile(handle, bytes + moved, length - moved, &got, nullptr)) {
            // A pipe whose writer has gone ends like a file.
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
            return FromError(error);
        }
        if (got == 0) break;
        moved += got;
    }
    return IoResult::Ok;
}

// Opens an existing disk file; directories and devices fail, and so does a
// symbolic link unless `followLink`.
IoResult OpenDiskFile(const char* name, DWORD access, DWORD share, bool refuseReadOnly, HANDLE& handle,
                      bool followLink = true) {
    wchar_t wide[MaxPath];
    if (!win32::Widen(name, wide, MaxPath)) return IoResult::NotFound;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    handle = CreateFileW(wide, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    // A device (CON, NUL, a port) is no file. A read-only file stays
    // read-only even where the system let the open pass (an administrator
    // under some emulations), as on POSIX.
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | (refuseReadOnly ? FILE_ATTRIBUTE_READONLY : 0) |
                          (followLink ? 0 : FILE_ATTRIBUTE_REPARSE_POINT);
    if (!IsDiskFile(handle) || !GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & refused) != 0) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
        return IoResult::AccessDenied;
    }
    return IoResult::Ok;
}

// Ends the registration of `path`, if it has one.
void EndRegistration(const char* path) {
    if (win32::RegisteredFile* r = win32::FindRegistered(path)) r->live = false;
}

}  // namespace

IoResult OsFileOpen(File& file, const char* name, uint16_t recordSize, bool followLink) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    const IoResult result =
        OpenDiskFile(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true, handle, followLink);
    if (result != IoResult::Ok) return result;
    SetHandle(file, handle, recordSize);
    return IoResult::Ok;
}

IoResult OsFileOpenRead(File& file, const char* name, uint16_t recordSize, bool anyKind) {
    // Sharing everything: the program's own running executable opens too.
    constexpr DWORD Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (anyKind) {
        wchar_t wide[MaxPath];
        if (!win32::Widen(name, wide, MaxPath)) return IoResult::NotFound;
        handle = CreateFileW(wide, GENERIC_READ, Share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return LastError();
    } else {
        const IoResult result = OpenDiskFile(name, GENERIC_READ, Share, false, handle);
        if (result != IoResult::Ok) return result;
    }
    SetHandle(file, handle, recordSize);
    return IoResult::Ok;
}

IoResult OsFileOpenWrite(File& file, const char* name) {
    wchar_t wide[MaxPath];
    if (!win32::Widen(name, wide, MaxPath)) return IoResult::NotFound;
    wchar_t device[16];
    const bool isDevice = DeviceOf(wide, device);
    const HANDLE handle = CreateFileW(isDevice ? device : wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    // A disk file is only ever replaced, never written into. The namespace
    // of devices holds none, whatever type wine gives its NUL.
    if (!isDevice && IsDiskFile(handle)) {
        CloseHandle(handle);
        return IoResult::AccessDenied;
    }
    SetHandle(file, handle, 1);
    return IoResult::Ok;
}

IoResult OsFileCreateNew(File& file, const char* name, unsigned flags) {
    wchar_t wide[MaxPath];
    if (!win32::Widen(name, wide, MaxPath) || std::strlen(name) >= MaxPath) return IoResult::NotFound;
    const bool registered = (flags & CreateRemoveOnExit) != 0;
    // Created and registered in one step that a closing console cannot
    // cut: no moment leaves a file that the way out does not know of.
    win32::RegistryGuard guard;
    win32::RegisteredFile* slot = nullptr;
    if (registered) {
        for (win32::RegisteredFile& r : win32::exitState.registry)
            if (!r.live && slot == nullptr) slot = &r;
        if (slot == nullptr) return IoResult::Failed;
    }
    // A transient file shares nothing; another registered one lets this
    // program hold it through FileOpenUnheld while it is open.
    const bool transient = registered && (flags & CreateTransient) != 0;
    const DWORD share = transient ? 0 : registered ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_READ;
    const HANDLE handle =
        CreateFileW(wide, GENERIC_READ | GENERIC_WRITE | DELETE, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    if (slot != nullptr) {
        std::strcpy(slot->path, name);
        slot->handle = handle;
        slot->live = true;
        // Where the mark does not take, the file is an ordinary registered one.
        slot->transient = transient && win32::MarkForDeletion(handle);
        slot->callerClosed = false;
        slot->attributes = 0;
    }
    SetHandle(file, handle, 1);
    return IoResult::Ok;
}

IoResult OsFileOpenUnheld(File& file, const char* name) {
    wchar_t wide[MaxPath];
    if (!win32::Widen(name, wide, MaxPath)) return IoResult::NotFound;
    const HANDLE handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    BY_HANDLE_FILE_INFORMATION info{};
    OVERLAPPED beyond{};
    beyond.Offset = 0xFFFFFFFEu;
    beyond.OffsetHigh = 0x7FFFFFFFu;
    if (!IsDiskFile(handle) || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        !LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &beyond)) {
        CloseHandle(handle);
        return IoResult::AccessDenied;
    }
    SetHandle(file, handle, 1);
    return IoResult::Ok;
}

IoResult OsFileStandard(File& file, StandardStream stream) {
    constexpr DWORD Handles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    const int i = static_cast<int>(stream);
    const HANDLE handle = GetStdHandle(Handles[i]);
    if (!win32::exitState.streamWasOpen[i] || handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return IoResult::NotFound;
    SetHandle(file, handle, 1);
    return IoResult::Ok;
}

IoResult OsFileReadRecord(File& file, void* record) {
    uint32_t moved = 0;
    const IoResult result = ReadUpTo(HandleOf(file), static_cast<uint8_t*>(record), file.recordSize, moved);
    if (result != IoResult::Ok) return result;
    return moved == file.recordSize ? IoResult::Ok : IoResult::EndOfFile;
}

IoResult OsFileRead(File& file, std::span<uint8_t> bytes, uint32_t& moved) {
    return ReadUpTo(HandleOf(file), bytes.data(), static_cast<uint32_t>(bytes.size()), moved);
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

IoResult OsFileSetLength(File& file, uint64_t length) {
    if (length > static_cast<uint64_t>(INT64_MAX)) return IoResult::Failed;
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(HandleOf(file), to, nullptr, FILE_BEGIN)) return LastError();
    return SetEndOfFile(HandleOf(file)) ? IoResult::Ok : LastError();
}

IoResult OsFileSize(File& file, uint64_t& size) {
    if (!IsDiskFile(HandleOf(file))) return IoResult::AccessDenied;
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(HandleOf(file), &length)) return LastError();
    size = static_cast<uint64_t>(length.QuadPart);
    return IoResult::Ok;
}

IoResult OsFileSync(File& file) { return FlushFileBuffers(HandleOf(file)) ? IoResult::Ok : LastError(); }

// Windows has no call that starts writing a range without waiting for it.
void OsFileWriteBehind(File&, uint32_t) {}

std::span<uint8_t> OsOutputGatherRoom() {
    static uint8_t room[1 << 20];
    return room;
}

IoResult OsFileClose(File& file) {
    const HANDLE handle = HandleOf(file);
    file.handle = -1;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return IoResult::Failed;
    win32::RegistryGuard guard;
    for (win32::RegisteredFile& r : win32::exitState.registry) {
        if (r.handle != handle) continue;
        // Closing a transient file would delete it: it stays open underneath.
        if (r.live && r.transient) {
            r.callerClosed = true;
            return IoResult::Ok;
        }
        r.handle = INVALID_HANDLE_VALUE;
    }
    return CloseHandle(handle) ? IoResult::Ok : LastError();
}

namespace {

// A transient file becomes an ordinary registered one under its name: the
// mark taken back, the handle closed (so that the system's own calls can
// open it by its name), the attributes that FileCopyPermissions gave it set.
// Call with the registry lock held, once the caller has closed it.
IoResult SettleTransient(win32::RegisteredFile& r) {
    if (!win32::MarkForDeletion(r.handle, false)) return LastError();
    CloseHandle(r.handle);
    r.handle = INVALID_HANDLE_VALUE;
    r.transient = false;
    if (r.attributes == 0) return IoResult::Ok;
    wchar_t wide[MaxPath];
    if (!win32::Widen(r.path, wide, MaxPath)) return IoResult::NotFound;
    return SetFileAttributesW(wide, r.attributes) ? IoResult::Ok : LastError();
}

// The registration of a transient file that its caller has closed, or nullptr.
win32::RegisteredFile* FindSettling(const char* path) {
    win32::RegisteredFile* r = win32::FindRegistered(path);
    return r != nullptr && r->transient && r->callerClosed ? r : nullptr;
}

}  // namespace

bool OsCanReplaceAtomically() { return true; }

IoResult OsFileRenameOver(const char* source, const char* target) {
    wchar_t wideSource[MaxPath], wideTarget[MaxPath];
    if (!win32::Widen(source, wideSource, MaxPath) || !win32::Widen(target, wideTarget, MaxPath))
        return IoResult::NotFound;
    if (HasWildcard(target)) return IoResult::NotFound;
    // The target keeps its own spelling.
    WIN32_FIND_DATAW found{};
    wchar_t path[MaxPath];
    if (FindFirst(wideTarget, found)) {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return IoResult::AccessDenied;
        const size_t directory = DirectoryLength(wideTarget);
        const size_t entry = std::wcslen(found.cFileName);
        if (directory + entry >= MaxPath) return IoResult::NotFound;
        std::memcpy(path, wideTarget, directory * sizeof(wchar_t));
        std::memcpy(path + directory, found.cFileName, (entry + 1) * sizeof(wchar_t));
    } else {
        std::memcpy(path, wideTarget, (std::wcslen(wideTarget) + 1) * sizeof(wchar_t));
    }
    win32::RegistryGuard guard;
    // A transient file loses its mark only now, right before the rename, so
    // that only a kill between these two steps can leave it under its name.
    if (win32::RegisteredFile* r = FindSettling(source)) {
        const IoResult settled = SettleTransient(*r);
        if (settled != IoResult::Ok) return settled;
    }
    // One rename that replaces the entry: there is always a file under the
    // target's name, the old one or the new one.
    if (!MoveFileExW(wideSource, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return LastError();
    EndRegistration(source);
    return IoResult::Ok;
}

IoResult OsFileProbeRenameOver(const char* target) {
    wchar_t wide[MaxPath];
    if (!win32::Widen(target, wide, MaxPath)) return IoResult::NotFound;
    // The replacing rename deletes the entry it replaces, which needs
    // deletion access to it: a handle of another program that does not
    // share deletion refuses it now as it would then. Sharing everything,
    // this handle keeps nobody out meanwhile.
    const HANDLE handle = CreateFileW(wide, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    CloseHandle(handle);
    return IoResult::Ok;
}

IoResult OsFileCopyPermissions(const char* from, const char* to) {
    wchar_t wideFrom[MaxPath], wideTo[MaxPath];
    if (!win32::Widen(from, wideFrom, MaxPath) || !win32::Widen(to, wideTo, MaxPath)) return IoResult::NotFound;
    const DWORD attributes = GetFileAttributesW(wideFrom);
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
    // Hidden, system and archive go with the name; the new file would
    // otherwise bring its own.
    constexpr DWORD Kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD kept = attributes & Kept;
    {
        // A file marked for deletion takes no attributes; it gets them once
        // the mark is taken back.
        win32::RegistryGuard guard;
        if (win32::RegisteredFile* r = FindSettling(to)) {
            r->attributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
            return IoResult::Ok;
        }
    }
    return SetFileAttributesW(wideTo, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL) ? IoResult::Ok : LastError();
}

IoResult OsFileRemove(const char* name) {
    wchar_t wide[MaxPath];
    if (!win32::Widen(name, wide, MaxPath)) return IoResult::NotFound;
    win32::RegistryGuard guard;
    win32::RegisteredFile* r = win32::FindRegistered(name);
    if (r != nullptr && r->handle != INVALID_HANDLE_VALUE) {
        // Our file while we hold it open (it shares nothing): marked, it
        // goes when its handle closes; a transient one that its caller has
        // closed goes now.
        if (!r->transient && !win32::MarkForDeletion(r->handle)) return LastError();
        if (r->transient && r->callerClosed) {
            CloseHandle(r->handle);
            r->handle = INVALID_HANDLE_VALUE;
        }
        r->live = false;
        return IoResult::Ok;
    }
    if (!DeleteFileW(wide)) return LastError();
    if (r != nullptr) r->live = false;
    return IoResult::Ok;
}

IoResult OsFileKeep(const char* name) {
    win32::RegistryGuard guard;
    // Kept means kept under its name, also for a transient file.
    if (win32::RegisteredFile* r = win32::FindRegistered(name); r != nullptr && r->transient) {
        if (!win32::MarkForDeletion(r->handle, false)) return LastError();
        r->transient = false;
        if (r->callerClosed) {
            CloseHandle(r->handle);
            r->handle = INVALID_HANDLE_VALUE;
        }
    }
    EndRegistration(name);
    return IoResult::Ok;
}

IoResult OsDirSync(const char*) {
    // MOVEFILE_WRITE_THROUGH has made the renames durable already.
    return IoResult::Ok;
}

IoResult OsFileLookup(const char* name, FileName& resolved, FileKind& kind) {
    // Symbolic links are rare here and followed by the system's own calls;
    // the name stands for itself, with its own spelling when it exists.
    kind = FileKind::Missing;
    wchar_t wide[MaxPath];
    if (!win32::Widen(name, wide, MaxPath) || std::strlen(name) > MaxPathLength) return IoResult::NotFound;
    std::strcpy(resolved.text, name);
    if (IsDeviceName(wide)) {
        kind = FileKind::Other;
        return IoResult::Ok;
    }
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory : FileKind::Regular;
        return IoResult::Ok;
    }
    // A device name (NUL, CON) has no attributes but opens.
    const HANDLE handle = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        kind = IsDiskFile(handle) ? FileKind::Regular : FileKind::Other;
        CloseHandle(handle);
    }
    return IoResult::Ok;
}

IoResult OsEntryKind(const char* name, FileKind& kind) {
    kind = FileKind::Missing;
    wchar_t wide[MaxPath];
    if (!win32::Widen(name, wide, MaxPath) || HasWildcard(name)) return IoResult::NotFound;
    if (IsDeviceName(wide)) {
        kind = FileKind::Other;
        return IoResult::Ok;
    }
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? IoResult::Ok : FromError(error);
    }
    kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileKind::Link
           : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? FileKind::Directory
                                                            : FileKind::Regular;
    return IoResult::Ok;
}

IoResult OsDiskSpace(const char* nearName, uint64_t& freeClusters, uint32_t& clusterBytes) {
    // The directory of `nearName`, or the current one.
    char directory[MaxPath];
    const size_t length = DirectoryLength(nearName);
    if (length + 2 >= MaxPath) return IoResult::NotFound;
    std::memcpy(directory, nearName, length);
    std::memcpy(directory + length, length == 0 ? ".\\" : "", length == 0 ? 3 : 1);
    wchar_t wide[MaxPath];
    if (!win32::Widen(directory, wide, MaxPath)) return IoResult::NotFound;
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(wide, &available, nullptr, nullptr)) return LastError();
    // The cluster is the volume's; its root is what the older call takes.
    wchar_t root[MaxPath];
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, volumeFree = 0, clusters = 0;
    if (GetVolumePathNameW(wide, root, MaxPath) &&
        GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &volumeFree, &clusters))
        clusterBytes = sectorsPerCluster * bytesPerSector;
    if (clusterBytes == 0) clusterBytes = 4096;  // NTFS's usual, if the volume would not say
    freeClusters = available.QuadPart / clusterBytes;
    return IoResult::Ok;
}

IoResult OsFileIdentify(const char* name, FileIdentity& identity) {
    wchar_t wide[MaxPath];
    if (!win32::Widen(name, wide, MaxPath)) return IoResult::NotFound;
    // No access asked: the numbers are there whoever holds the file open,
    // and backup semantics open a directory too.
    const HANDLE handle = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!known) return IoResult::Failed;  // a device keeps no such numbers
    identity.volume = info.dwVolumeSerialNumber;
    identity.index = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    return IoResult::Ok;
}

namespace {

// Visits the directory's entries other than directories; `visit` answers
// whether to go on.
template <typename Visit>
IoResult ForEachEntry(const char* nearName, Visit visit) {
    const size_t directory = DirectoryLength(nearName);
    char pattern[MaxPath];
    if (directory + 2 >= MaxPath) return IoResult::NotFound;
    std::memcpy(pattern, nearName, directory);
    std::memcpy(pattern + directory, "*", 2);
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
        if (!Narrow(found.cFileName, entry, MaxPath)) continue;
        if (!visit(entry, directory)) break;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return IoResult::Ok;
}

}  // namespace

IoResult OsListEntries(const char* nearName, bool (*visit)(const char* entry, void* context), void* context) {
    return ForEachEntry(nearName, [&](const char* entry, size_t) { return visit(entry, context); });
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
