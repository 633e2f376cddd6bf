// Files and directory search on POSIX, with the file naming of the program's
// home system: a name is looked up in its directory without regard to ASCII
// case (the exact spelling first), a file that grants write access to nobody
// is read-only even for root, and a directory's entry has size 0.
#include "platform/os.h"
#include "platform/posix/posix_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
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
        case ETXTBSY: return IoResult::AccessDenied;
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

IoResult ReadFully(int fd, uint8_t* bytes, uint32_t length, uint32_t& moved) {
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

}  // namespace

IoResult OsFileOpen(File& file, const char* name, uint16_t recordSize) {
    char path[posix::MaxPath];
    if (!Resolve(name, path, sizeof path)) return IoResult::NotFound;
    // Non-blocking only for the open itself, so that a FIFO under the name
    // cannot hang us before we see what it is.
    const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return LastError();
    struct stat st {};
    IoResult result = IoResult::Ok;
    if (fstat(fd, &st) != 0) result = LastError();
    else if (!S_ISREG(st.st_mode) || (st.st_mode & AnyWrite) == 0) result = IoResult::AccessDenied;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) result = LastError();
    if (result != IoResult::Ok) {
        close(fd);
        return result;
    }
    file.handle = fd;
    file.recordSize = recordSize == 0 ? 1 : recordSize;
    return IoResult::Ok;
}

IoResult OsFileCreate(File& file, const char* name) {
    char path[posix::MaxPath];
    if (Resolve(name, path, sizeof path)) {
        struct stat st {};
        if (stat(path, &st) == 0 && (S_ISDIR(st.st_mode) || (st.st_mode & AnyWrite) == 0))
            return IoResult::AccessDenied;
    } else if (path[0] == '\0') {
        return IoResult::NotFound;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return LastError();
    file.handle = fd;
    file.recordSize = 1;
    return IoResult::Ok;
}

IoResult OsFileCreateTemp(File& file, FileName& tempName, const char* nearName) {
    SplitName split{};
    if (!Split(nearName, split)) return IoResult::NotFound;
    static constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint8_t noise[TempUniqueLength];
        if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
            // No kernel randomness: the process id and the attempt still
            // make a name that the exclusive create below checks.
            const auto mix = static_cast<unsigned>(getpid()) * 2654435761u + static_cast<unsigned>(attempt);
            for (unsigned i = 0; i < TempUniqueLength; ++i) noise[i] = static_cast<uint8_t>(mix >> (4 * i));
        }
        char entry[64];
        size_t used = 0;
        std::memcpy(entry, TempPrefix.data(), TempPrefix.size());
        used += TempPrefix.size();
        for (const uint8_t n : noise) entry[used++] = Alphabet[n % (sizeof Alphabet - 1)];
        std::memcpy(entry + used, TempSuffix.data(), TempSuffix.size());
        used += TempSuffix.size();
        entry[used] = '\0';
        char path[posix::MaxPath];
        if (!Join(split.directory, entry, path, sizeof path) || std::strlen(path) > MaxNameLength)
            return IoResult::Failed;

        // Register before the file exists and keep the terminating signals
        // out meanwhile: there is no moment at which the file exists and the
        // way out does not know to remove it.
        posix::SignalGuard guard;
        std::strcpy(posix::exitState.tempPath, path);
        posix::exitState.tempRegistered = 1;
        const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0) {
            posix::exitState.tempRegistered = 0;
            if (errno == EEXIST) continue;
            return LastError();
        }
        // The lock tells a later run's RemoveStaleTemps that this file is
        // still in use; it goes with the process, however that ends.
        flock(fd, LOCK_EX | LOCK_NB);
        file.handle = fd;
        file.recordSize = 1;
        std::strcpy(tempName.text, path);
        return IoResult::Ok;
    }
    return IoResult::AlreadyExists;
}

IoResult OsFileReadRecord(File& file, void* record) {
    uint32_t moved = 0;
    const IoResult result = ReadFully(Descriptor(file), static_cast<uint8_t*>(record), file.recordSize, moved);
    if (result != IoResult::Ok) return result;
    return moved == file.recordSize ? IoResult::Ok : IoResult::EndOfFile;
}

IoResult OsFileRead(File& file, std::span<uint8_t> bytes, uint32_t& moved) {
    return ReadFully(Descriptor(file), bytes.data(), static_cast<uint32_t>(bytes.size()), moved);
}

IoResult OsFileWrite(File& file, std::span<const uint8_t> bytes, uint32_t& moved) {
    moved = 0;
    const auto length = static_cast<uint32_t>(bytes.size());
    while (moved < length) {
        const ssize_t n = write(Descriptor(file), bytes.data() + moved, length - moved);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Part of the block placed: a short write, as a filling disk
            // gives it. Nothing placed: the error itself.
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

IoResult OsFileSize(File& file, uint64_t& size) {
    struct stat st {};
    if (fstat(Descriptor(file), &st) != 0) return LastError();
    size = static_cast<uint64_t>(st.st_size);
    return IoResult::Ok;
}

IoResult OsFileSync(File& file) { return fsync(Descriptor(file)) != 0 ? LastError() : IoResult::Ok; }

IoResult OsFileClose(File& file) {
    const int fd = Descriptor(file);
    file.handle = -1;
    if (fd < 0) return IoResult::Failed;
    // The descriptor is gone after close() whatever it answers; EINTR is
    // not an error of the file.
    return close(fd) != 0 && errno != EINTR ? LastError() : IoResult::Ok;
}

IoResult OsFileRenameOver(const char* source, const char* target) {
    char path[posix::MaxPath];
    const bool exists = Resolve(target, path, sizeof path);
    if (path[0] == '\0') return IoResult::NotFound;
    if (exists) {
        struct stat st {};
        if (stat(path, &st) != 0) return LastError();
        if (chmod(source, st.st_mode & 07777) != 0) return LastError();
    }
    posix::SignalGuard guard;
    if (rename(source, path) != 0) return LastError();
    if (posix::exitState.tempRegistered && std::strcmp(posix::exitState.tempPath, source) == 0)
        posix::exitState.tempRegistered = 0;
    return IoResult::Ok;
}

IoResult OsFileRemove(const char* name) {
    char path[posix::MaxPath];
    if (!Resolve(name, path, sizeof path)) return IoResult::NotFound;
    posix::SignalGuard guard;
    if (unlink(path) != 0) return LastError();
    if (posix::exitState.tempRegistered && std::strcmp(posix::exitState.tempPath, path) == 0)
        posix::exitState.tempRegistered = 0;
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

IoResult OsRemoveStaleTemps(const char* nearName, uint32_t& removed) {
    removed = 0;
    SplitName split{};
    if (!Split(nearName, split)) return IoResult::NotFound;
    DIR* dir = opendir(split.directory);
    if (dir == nullptr) return LastError();
    while (const dirent* d = readdir(dir)) {
        if (!IsTempName(d->d_name)) continue;
        char path[posix::MaxPath];
        if (!Join(split.directory, d->d_name, path, sizeof path)) continue;
        if (posix::exitState.tempRegistered && std::strcmp(posix::exitState.tempPath, path) == 0) continue;
        const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st {};
        // Only a plain file that no live run holds locked is left over.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 && unlink(path) == 0)
            ++removed;
        close(fd);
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
