// Files and directory search on POSIX, with the file naming of the program's
// home system: a name is looked up in its directory without regard to ASCII
// case (the exact spelling first), a file that grants write access to nobody
// is read-only even for root, and a directory's entry has size 0. A tool
// (ToolStart) takes names exactly as given.
#include "platform/os.h"
#include "platform/posix/posix_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr mode_t AnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;

IoResult FromErrno(int error) {
    switch (error) {
        case 0: return IoResult::Ok;
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG: return IoResult::NotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ETXTBSY:
        case ELOOP: return IoResult::AccessDenied;  // a link where none may be
        case EEXIST: return IoResult::AlreadyExists;
        case ENOSPC:
        case EFBIG:
        case EDQUOT: return IoResult::DiskFull;
        default: return IoResult::Failed;
    }
}

IoResult LastError() { return FromErrno(errno); }

int Descriptor(const File& file) { return static_cast<int>(file.handle); }

// A name split into its directory ("." when it has none) and its entry.
struct SplitName {
    char directory[posix::MaxPath];
    const char* entry;
};

bool Split(const char* name, SplitName& out) {
    const char* slash = std::strrchr(name, '/');
    if (slash == nullptr) {
        std::strcpy(out.directory, ".");
        out.entry = name;
        return true;
    }
    const size_t length = slash == name ? 1 : static_cast<size_t>(slash - name);
    if (length >= sizeof out.directory) return false;
    std::memcpy(out.directory, name, length);
    out.directory[length] = '\0';
    out.entry = slash + 1;
    return true;
}

bool Join(const char* directory, const char* entry, char* out, size_t capacity) {
    const bool here = std::strcmp(directory, ".") == 0;
    const size_t d = here ? 0 : std::strlen(directory);
    const size_t e = std::strlen(entry);
    const bool needSlash = d > 0 && directory[d - 1] != '/';
    if (d + (needSlash ? 1 : 0) + e + 1 > capacity) return false;
    std::memcpy(out, directory, d);
    size_t used = d;
    if (needSlash) out[used++] = '/';
    std::memcpy(out + used, entry, e + 1);
    return true;
}

// Finds the entry that `name` means: the exact spelling if it exists,
// otherwise the first (in byte order, so the answer does not depend on the
// directory's order) whose name equals it without regard to case. Gives the
// path to use and whether an entry was found; without one, the path is the
// name as given.
bool Resolve(const char* name, char* path, size_t capacity) {
    if (std::strlen(name) >= capacity) {
        path[0] = '\0';
        return false;
    }
    std::strcpy(path, name);
    struct stat st {};
    if (lstat(name, &st) == 0) return true;
    if (posix::exitState.exactNames) return false;
    SplitName split{};
    if (!Split(name, split) || split.entry[0] == '\0') return false;
    DIR* dir = opendir(split.directory);
    if (dir == nullptr) return false;
    char best[256] = {};
    bool found = false;
    while (const dirent* d = readdir(dir)) {
        if (!SameIgnoringCase(d->d_name, split.entry)) continue;
        const size_t length = std::strlen(d->d_name);
        if (length < sizeof best && (!found || std::strcmp(d->d_name, best) < 0)) {
            std::memcpy(best, d->d_name, length + 1);
            found = true;
        }
    }
    closedir(dir);
    return found && Join(split.directory, best, path, capacity);
}

// FileRead's promise over read(2), which may bring fewer bytes whenever it
// likes: up to `length` bytes, fewer only at the end of the file.
IoResult ReadUpTo(int fd, uint8_t* bytes, uint32_t length, uint32_t& moved) {
    moved = 0;
    while (moved < length) {
        const ssize_t n = read(fd, bytes + moved, length - moved);
        if (n < 0) {
            if (errno == EINTR) continue;
            return LastError();
        }
        if (n == 0) break;
        moved += static_cast<uint32_t>(n);
    }
    return IoResult::Ok;
}

// Opens `path` without waiting on a FIFO and checks what it is; `allow`
// says which kinds may stay open. The descriptor is blocking afterwards.
IoResult OpenChecked(const char* path, int flags, bool (*allow)(const struct stat&), int& fd) {
    fd = open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return LastError();
    struct stat st {};
    IoResult result = IoResult::Ok;
    if (fstat(fd, &st) != 0) result = LastError();
    else if (!allow(st)) result = IoResult::AccessDenied;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) result = LastError();
    if (result != IoResult::Ok) {
        close(fd);
        fd = -1;
    }
    return result;
}

void Attach(File& file, int fd, uint16_t recordSize) {
    file.handle = fd;
    file.recordSize = recordSize == 0 ? 1 : recordSize;
}

// Registers `path` in a free slot; false when every slot is taken. Call
// with the terminating signals blocked.
bool Register(const char* path) {
    for (posix::RegisteredFile& r : posix::exitState.registry) {
        if (r.live) continue;
        std::strcpy(r.path, path);
        r.unnamed = 0;
        r.fd = -1;
        r.live = 1;
        return true;
    }
    return false;
}

void Unregister(const char* path) {
    if (posix::RegisteredFile* r = posix::FindRegistered(path)) r->live = 0;
}

// The registration of a transient file that has no name yet, or nullptr.
posix::RegisteredFile* FindUnnamed(const char* path) {
    posix::RegisteredFile* r = posix::FindRegistered(path);
    return r != nullptr && r->unnamed ? r : nullptr;
}

// The magic link of an open descriptor, through which linkat names a file
// that has none.
void ProcPath(int fd, char (&out)[32]) { std::snprintf(out, sizeof out, "/proc/self/fd/%d", fd); }

// A file without a name in the directory of `name` (O_TMPFILE): gone with
// the last descriptor, however the program ends, unless linkat names it.
// -1 where the file system or the kernel cannot make one, or /proc is not
// there to name it by later; the caller then makes a named file.
int OpenUnnamed(const char* name, mode_t mode) {
#ifdef O_TMPFILE
    SplitName split{};
    if (!Split(name, split)) return -1;
    const int fd = open(split.directory, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    char proc[32];
    ProcPath(fd, proc);
    struct stat st {};
    if (stat(proc, &st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
#else
    (void)name;
    (void)mode;
    return -1;
#endif
}

// Gives a transient file its registered name; it is an ordinary registered
// file afterwards, its descriptor closed. Call with the signals blocked.
IoResult NameUnnamed(posix::RegisteredFile& r) {
    char proc[32];
    ProcPath(r.fd, proc);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, r.path, AT_SYMLINK_FOLLOW) != 0) return LastError();
    close(r.fd);
    r.fd = -1;
    r.unnamed = 0;
    return IoResult::Ok;
}

// Lets a transient file without a name go: closing its last descriptor is
// all it takes. Call with the signals blocked.
void DropUnnamed(posix::RegisteredFile& r) {
    close(r.fd);
    r.fd = -1;
    r.unnamed = 0;
    r.live = 0;
}

}  // namespace

IoResult OsFileOpen(File& file, const char* name, uint16_t recordSize, bool followLink) {
    char path[posix::MaxPath];
    if (!Resolve(name, path, sizeof path)) return IoResult::NotFound;
    // Non-blocking only for the open itself, so that a FIFO under the name
    // cannot hang us before we see what it is.
    int fd = -1;
    const IoResult result = OpenChecked(path, O_RDWR | (followLink ? 0 : O_NOFOLLOW), [](const struct stat& st) {
        return S_ISREG(st.st_mode) && (st.st_mode & AnyWrite) != 0;
    }, fd);
    if (result != IoResult::Ok) return result;
    Attach(file, fd, recordSize);
    return IoResult::Ok;
}

IoResult OsFileOpenRead(File& file, const char* name, uint16_t recordSize, bool anyKind) {
    char path[posix::MaxPath];
    if (!Resolve(name, path, sizeof path)) return IoResult::NotFound;
    int fd = -1;
    if (anyKind) {
        // A FIFO's reader waits for its writer here, as any program's does.
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return LastError();
        struct stat st {};
        if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            close(fd);
            return IoResult::AccessDenied;
        }
    } else {
        const IoResult result =
            OpenChecked(path, O_RDONLY, [](const struct stat& st) { return S_ISREG(st.st_mode); }, fd);
        if (result != IoResult::Ok) return result;
    }
    Attach(file, fd, recordSize);
    return IoResult::Ok;
}

IoResult OsFileOpenWrite(File& file, const char* name) {
    char path[posix::MaxPath];
    if (!Resolve(name, path, sizeof path)) return IoResult::NotFound;
    // A FIFO's writer waits for its reader, as a shell's redirection does.
    const int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return LastError();
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        close(fd);
        return IoResult::AccessDenied;
    }
    Attach(file, fd, 1);
    return IoResult::Ok;
}

IoResult OsFileCreateNew(File& file, const char* name, unsigned flags) {
    if (std::strlen(name) >= posix::MaxPath) return IoResult::NotFound;
    const mode_t mode = (flags & CreatePrivate) != 0 ? 0600 : 0666;
    const bool registered = (flags & CreateRemoveOnExit) != 0;
    // Registered before the file exists, with the terminating signals kept
    // out meanwhile: there is no moment at which the file exists and the
    // way out does not know to remove it.
    posix::SignalGuard guard;
    if (registered && !Register(name)) return IoResult::Failed;
    if (registered && (flags & CreateTransient) != 0) {
        const int fd = OpenUnnamed(name, mode);
        if (fd >= 0) {
            posix::RegisteredFile* r = posix::FindRegistered(name);
            r->fd = fd;
            r->unnamed = 1;
            Attach(file, fd, 1);
            return IoResult::Ok;
        }
    }
    const int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
        const IoResult result = LastError();
        if (registered) Unregister(name);
        return result;
    }
    Attach(file, fd, 1);
    return IoResult::Ok;
}

IoResult OsFileOpenUnheld(File& file, const char* name) {
    char path[posix::MaxPath];
    if (!Resolve(name, path, sizeof path)) return IoResult::NotFound;
    int fd = -1;
    const IoResult result =
        OpenChecked(path, O_RDONLY | O_NOFOLLOW, [](const struct stat& st) { return S_ISREG(st.st_mode); }, fd);
    if (result != IoResult::Ok) return result;
    // The hold is the lock; it goes with the descriptor, however the
    // process ends.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return IoResult::AccessDenied;
    }
    Attach(file, fd, 1);
    return IoResult::Ok;
}

IoResult OsFileStandard(File& file, StandardStream stream) {
    const int fd = static_cast<int>(stream);
    if (!posix::exitState.streamWasOpen[fd]) return IoResult::NotFound;
    Attach(file, fd, 1);
    return IoResult::Ok;
}

IoResult OsFileReadRecord(File& file, void* record) {
    uint32_t moved = 0;
    const IoResult result = ReadUpTo(Descriptor(file), static_cast<uint8_t*>(record), file.recordSize, moved);
    if (result != IoResult::Ok) return result;
    return moved == file.recordSize ? IoResult::Ok : IoResult::EndOfFile;
}

IoResult OsFileRead(File& file, std::span<uint8_t> bytes, uint32_t& moved) {
    return ReadUpTo(Descriptor(file), bytes.data(), static_cast<uint32_t>(bytes.size()), moved);
}

IoResult OsFileWrite(File& file, std::span<const uint8_t> bytes, uint32_t& moved) {
    moved = 0;
    const auto length = static_cast<uint32_t>(bytes.size());
    while (moved < length) {
        const ssize_t n = write(Descriptor(file), bytes.data() + moved, length - moved);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Part of the block placed: a short write, as a filling disk or
            // a file-size limit gives it. Nothing placed: the error itself.
            return moved > 0 ? IoResult::Ok : LastError();
        }
        if (n == 0) break;
        moved += static_cast<uint32_t>(n);
    }
    return IoResult::Ok;
}

IoResult OsFileSeek(File& file, uint64_t position) {
    if (position > static_cast<uint64_t>(INT64_MAX)) return IoResult::Failed;
    return lseek(Descriptor(file), static_cast<off_t>(position), SEEK_SET) < 0 ? LastError() : IoResult::Ok;
}

IoResult OsFileSetLength(File& file, uint64_t length) {
    if (length > static_cast<uint64_t>(INT64_MAX)) return IoResult::Failed;
    while (ftruncate(Descriptor(file), static_cast<off_t>(length)) != 0)
        if (errno != EINTR) return LastError();
    return IoResult::Ok;
}

IoResult OsFileSize(File& file, uint64_t& size) {
    struct stat st {};
    if (fstat(Descriptor(file), &st) != 0) return LastError();
    if (!S_ISREG(st.st_mode)) return IoResult::AccessDenied;
    size = static_cast<uint64_t>(st.st_size);
    return IoResult::Ok;
}

IoResult OsFileSync(File& file) {
    // A file system that cannot sync at all (EINVAL) still has the data.
    return fsync(Descriptor(file)) != 0 && errno != EINVAL ? LastError() : IoResult::Ok;
}

void OsFileWriteBehind(File& file, uint32_t length) {
#ifdef __linux__
    // Where the range ends: the position after the write. A pipe or a
    // device has none, and sync_file_range ignores anything but files.
    const off_t end = lseek(Descriptor(file), 0, SEEK_CUR);
    if (end >= static_cast<off_t>(length)) (void)sync_file_range(Descriptor(file), end - length, length, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)length;
#endif
}

std::span<uint8_t> OsOutputGatherRoom() {
    static uint8_t room[1 << 20];
    return room;
}

IoResult OsFileClose(File& file) {
    const int fd = Descriptor(file);
    file.handle = -1;
    if (fd < 0) return IoResult::Failed;
    // A transient file without a name would be gone with its descriptor:
    // the registry keeps it until it is put in place or let go.
    for (const posix::RegisteredFile& r : posix::exitState.registry)
        if (r.live && r.unnamed && r.fd == fd) return IoResult::Ok;
    // The descriptor is gone after close() whatever it answers; EINTR is
    // not an error of the file.
    return close(fd) != 0 && errno != EINTR ? LastError() : IoResult::Ok;
}

bool OsCanReplaceAtomically() { return true; }

IoResult OsFileRenameOver(const char* source, const char* target) {
    char path[posix::MaxPath];
    (void)Resolve(target, path, sizeof path);
    if (path[0] == '\0') return IoResult::NotFound;
    posix::SignalGuard guard;
    // A transient file gets its name only now, right before the rename, so
    // that only a kill between these two calls can leave it under that name.
    if (posix::RegisteredFile* r = FindUnnamed(source)) {
        const IoResult named = NameUnnamed(*r);
        if (named != IoResult::Ok) return named;
    }
    if (rename(source, path) != 0) return LastError();
    Unregister(source);
    return IoResult::Ok;
}

// rename(2) replaces a file whoever holds it open; nothing to find out.
IoResult OsFileProbeRenameOver(const char*) { return IoResult::Ok; }

IoResult OsFileCopyPermissions(const char* from, const char* to) {
    char path[posix::MaxPath];
    if (!Resolve(from, path, sizeof path)) return IoResult::NotFound;
    struct stat st {};
    if (stat(path, &st) != 0) return LastError();
    posix::SignalGuard guard;
    // A file without a name is reached by its descriptor; whatever may
    // stand under the name it is to take is not ours.
    if (const posix::RegisteredFile* r = FindUnnamed(to))
        return fchmod(r->fd, st.st_mode & 07777) != 0 ? LastError() : IoResult::Ok;
    return chmod(to, st.st_mode & 07777) != 0 ? LastError() : IoResult::Ok;
}

IoResult OsFileRemove(const char* name) {
    posix::SignalGuard guard;
    if (posix::RegisteredFile* r = FindUnnamed(name)) {
        DropUnnamed(*r);
        return IoResult::Ok;
    }
    char path[posix::MaxPath];
    if (!Resolve(name, path, sizeof path)) return IoResult::NotFound;
    if (unlink(path) != 0) return LastError();
    Unregister(path);
    return IoResult::Ok;
}

IoResult OsFileKeep(const char* name) {
    posix::SignalGuard guard;
    // Kept means kept under its name, also for a transient file.
    if (posix::RegisteredFile* r = FindUnnamed(name)) {
        const IoResult named = NameUnnamed(*r);
        if (named != IoResult::Ok) return named;
    }
    Unregister(name);
    return IoResult::Ok;
}

IoResult OsDirSync(const char* nearName) {
    SplitName split{};
    if (!Split(nearName, split)) return IoResult::NotFound;
    const int fd = open(split.directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LastError();
    // Some file systems cannot flush a directory and say so with EINVAL;
    // there is nothing more to do for them.
    const IoResult result = fsync(fd) != 0 && errno != EINVAL ? LastError() : IoResult::Ok;
    close(fd);
    return result;
}

IoResult OsFileLookup(const char* name, FileName& resolved, FileKind& kind) {
    char path[posix::MaxPath];
    kind = FileKind::Missing;
    (void)Resolve(name, path, sizeof path);
    if (path[0] == '\0') return IoResult::NotFound;
    // Something that is no file, reached however (the kernel's own links
    // such as /dev/stdout included), is opened by the name itself.
    struct stat target {};
    if (stat(path, &target) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) {
        if (std::strlen(path) > MaxPathLength) return IoResult::NotFound;
        std::strcpy(resolved.text, path);
        kind = FileKind::Other;
        return IoResult::Ok;
    }
    // A chain of links, each relative to the directory of the link that
    // names it; as many hops as the kernel allows before ELOOP.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (lstat(path, &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) return LastError();
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            kind = S_ISREG(st.st_mode) ? FileKind::Regular : S_ISDIR(st.st_mode) ? FileKind::Directory : FileKind::Other;
            break;
        }
        char link[posix::MaxPath];
        const ssize_t n = readlink(path, link, sizeof link - 1);
        if (n < 0) return LastError();
        link[n] = '\0';
        if (link[0] == '/') {
            std::memcpy(path, link, static_cast<size_t>(n) + 1);
        } else {
            SplitName split{};
            if (!Split(path, split)) return IoResult::NotFound;
            char joined[posix::MaxPath];
            if (!Join(split.directory, link, joined, sizeof joined)) return IoResult::NotFound;
            std::strcpy(path, joined);
        }
        if (hop == 39) return IoResult::Failed;
    }
    if (std::strlen(path) > MaxPathLength) return IoResult::NotFound;
    std::strcpy(resolved.text, path);
    return IoResult::Ok;
}

IoResult OsEntryKind(const char* name, FileKind& kind) {
    kind = FileKind::Missing;
    char path[posix::MaxPath];
    if (!Resolve(name, path, sizeof path)) return path[0] == '\0' ? IoResult::NotFound : IoResult::Ok;
    struct stat st {};
    if (lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? IoResult::Ok : LastError();
    kind = S_ISLNK(st.st_mode)   ? FileKind::Link
           : S_ISREG(st.st_mode) ? FileKind::Regular
           : S_ISDIR(st.st_mode) ? FileKind::Directory
                                 : FileKind::Other;
    return IoResult::Ok;
}

IoResult OsDiskSpace(const char* nearName, uint64_t& freeClusters, uint32_t& clusterBytes) {
    SplitName split{};
    if (!Split(nearName, split)) return IoResult::NotFound;
    struct statvfs fs {};
    if (statvfs(split.directory, &fs) != 0) return LastError();
    // What an unprivileged writer may still take; root may take a little
    // more, which only errs on the safe side.
    const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    if (unit == 0 || unit > 0xFFFFFFFFu) return IoResult::Failed;
    freeClusters = static_cast<uint64_t>(fs.f_bavail);
    clusterBytes = static_cast<uint32_t>(unit);
    return IoResult::Ok;
}

IoResult OsFileIdentify(const char* name, FileIdentity& identity) {
    char path[posix::MaxPath];
    if (!Resolve(name, path, sizeof path)) return IoResult::NotFound;
    struct stat st {};
    if (stat(path, &st) != 0) return LastError();
    identity.volume = static_cast<uint64_t>(st.st_dev);
    identity.index = static_cast<uint64_t>(st.st_ino);
    return IoResult::Ok;
}

IoResult OsListEntries(const char* nearName, bool (*visit)(const char* entry, void* context), void* context) {
    SplitName split{};
    if (!Split(nearName, split)) return IoResult::NotFound;
    DIR* dir = opendir(split.directory);
    if (dir == nullptr) return LastError();
    while (const dirent* d = readdir(dir)) {
        if (d->d_type == DT_DIR) continue;
        if (!visit(d->d_name, context)) break;
    }
    closedir(dir);
    return IoResult::Ok;
}

IoResult OsFindEntry(const char* name, uint8_t attributeMask, DirEntry& entry) {
    char path[posix::MaxPath];
    if (!Resolve(name, path, sizeof path)) return IoResult::NotFound;
    struct stat st {};
    if (stat(path, &st) != 0) return IoResult::NotFound;
    SplitName split{};
    if (!Split(path, split)) return IoResult::NotFound;
    uint8_t attributes = 0;
    if (S_ISDIR(st.st_mode)) attributes |= AttrDirectory;
    else attributes |= AttrArchive;
    if ((st.st_mode & AnyWrite) == 0) attributes |= AttrReadOnly;
    if (split.entry[0] == '.') attributes |= AttrHidden;
    const uint8_t needs = attributes & (AttrDirectory | AttrHidden | AttrSystem | AttrVolumeLabel);
    if ((needs & attributeMask) != needs) return IoResult::NotFound;
    entry.attributes = attributes;
    if (S_ISDIR(st.st_mode)) entry.size = 0;
    else entry.size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
    const size_t length = std::strlen(split.entry);
    const size_t kept = length < MaxNameLength ? length : MaxNameLength;
    std::memcpy(entry.name.text, split.entry, kept);
    entry.name.text[kept] = '\0';
    return IoResult::Ok;
}
