// Files and directory search on DOS, through DOS handles.
//
// The work is done by a few primitive steps, each one DOS call: create a
// new file that must not exist (5Bh), open with an access mode (3Dh),
// read (3Fh), write (40h), seek (42h), commit (68h), close (3Eh), rename
// without replacing (56h), delete (41h), and find with the DTA (4Eh, 4Fh).
// The operations of os.h are built from them. DOS itself matches names
// without regard to case, and every name this half makes is a valid 8.3
// name.
#include "platform/dos/dos_calls.h"
#include "platform/dos/dos_state.h"
#include "platform/os.h"

#include <cstring>

namespace {

using dos::Int21;
using dos::Offset;
using dos::Regs;

// ---- The primitive steps ----------------------------------------------------

enum class Access : uint8_t { Read = 0, Write = 1, ReadWrite = 2 };

struct Step {
    IoResult result;
    uint16_t value;  // the handle, or the count moved
};

Step Call(Regs& r) {
    if (Int21(r)) return {dos::FromDosError(r.ax), 0};
    return {IoResult::Ok, r.ax};
}

Step CreateNew(const char* name) {
    Regs r;
    r.ax = 0x5B00;
    r.cx = 0;  // plain attributes
    r.dx = Offset(name);
    return Call(r);
}

Step OpenExisting(const char* name, Access access) {
    Regs r;
    r.ax = static_cast<uint16_t>(0x3D00u | static_cast<uint8_t>(access));
    r.dx = Offset(name);
    return Call(r);
}

Step ReadSome(uint16_t handle, uint8_t* bytes, uint16_t count) {
    Regs r;
    r.ax = 0x3F00;
    r.bx = handle;
    r.cx = count;
    r.dx = Offset(bytes);
    return Call(r);
}

// Never asked for 0 bytes: to DOS that means "cut the file here".
Step WriteSome(uint16_t handle, const uint8_t* bytes, uint16_t count) {
    Regs r;
    r.ax = 0x4000;
    r.bx = handle;
    r.cx = count;
    r.dx = Offset(bytes);
    return Call(r);
}

struct SeekStep {
    IoResult result;
    uint32_t position;
};

SeekStep Seek(uint16_t handle, uint8_t origin, uint32_t offset) {
    Regs r;
    r.ax = static_cast<uint16_t>(0x4200u | origin);
    r.bx = handle;
    r.cx = static_cast<uint16_t>(offset >> 16);
    r.dx = static_cast<uint16_t>(offset);
    if (Int21(r)) return {dos::FromDosError(r.ax), 0};
    return {IoResult::Ok, uint32_t{r.dx} << 16 | r.ax};
}

IoResult Commit(uint16_t handle) {
    Regs r;
    r.ax = 0x6800;
    r.bx = handle;
    return Call(r).result;
}

IoResult Close(uint16_t handle) {
    Regs r;
    r.ax = 0x3E00;
    r.bx = handle;
    return Call(r).result;
}

IoResult RenameNew(const char* from, const char* to) {
    Regs r;
    r.ax = 0x5600;
    r.dx = Offset(from);
    r.di = Offset(to);
    return Call(r).result;
}

IoResult Delete(const char* name) {
    Regs r;
    r.ax = 0x4100;
    r.dx = Offset(name);
    return Call(r).result;
}

struct AttributeStep {
    IoResult result;
    uint8_t attributes;
};

AttributeStep GetAttributes(const char* name) {
    Regs r;
    r.ax = 0x4300;
    r.dx = Offset(name);
    if (Int21(r)) return {dos::FromDosError(r.ax), 0};
    return {IoResult::Ok, static_cast<uint8_t>(r.cx)};
}

IoResult SetAttributes(const char* name, uint8_t attributes) {
    Regs r;
    r.ax = 0x4301;
    r.cx = attributes;
    r.dx = Offset(name);
    return Call(r).result;
}

// The disk transfer area that a directory search fills.
struct [[gnu::packed]] FindData {
    uint8_t reserved[21];
    uint8_t attributes;
    uint16_t time;
    uint16_t date;
    uint32_t size;
    char name[13];
};
static_assert(sizeof(FindData) == 43, "DOS's find-first record");

FindData findData;

IoResult FindFirst(const char* pattern, uint8_t attributeMask) {
    Regs r;
    r.ax = 0x1A00;  // the DTA is ours for the search
    r.dx = Offset(&findData);
    (void)Int21(r);
    r = {};
    r.ax = 0x4E00;
    r.cx = attributeMask;
    r.dx = Offset(pattern);
    return Call(r).result;
}

IoResult FindNext() {
    Regs r;
    r.ax = 0x4F00;
    return Call(r).result;
}

// ---- Names ------------------------------------------------------------------

uint16_t HandleOf(const File& file) { return static_cast<uint16_t>(file.handle); }

// Length of the directory part of `name`, its separator included.
size_t DirectoryLength(const char* name) {
    size_t length = 0;
    for (size_t i = 0; name[i] != '\0'; ++i)
        if (name[i] == '\\' || name[i] == '/' || name[i] == ':') length = i + 1;
    return length;
}

// The temp files: "TVP", five letters or digits, ".TMP", an 8.3 name.
constexpr char TempStem[] = "TVP";
constexpr char TempExtension[] = ".TMP";
constexpr unsigned TempUnique = 5;
constexpr unsigned TempEntryLength = sizeof TempStem - 1 + TempUnique + sizeof TempExtension - 1;
static_assert(TempEntryLength == 12, "an 8.3 name");

bool IsDosTempEntry(const char* entry) {
    if (std::strlen(entry) != TempEntryLength) return false;
    if (std::memcmp(entry, TempStem, sizeof TempStem - 1) != 0) return false;
    if (std::memcmp(entry + TempEntryLength - 4, TempExtension, 4) != 0) return false;
    for (unsigned i = 0; i < TempUnique; ++i) {
        const char c = entry[sizeof TempStem - 1 + i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

// `directory` (its first `length` bytes) and `entry` as one name.
bool Join(const char* directory, size_t length, const char* entry, char* out) {
    const size_t e = std::strlen(entry);
    if (length + e >= dos::MaxPath) return false;
    std::memcpy(out, directory, length);
    std::memcpy(out + length, entry, e + 1);
    return true;
}

uint32_t TickCount() { return uint32_t{dos::PeekWord(0x40, 0x6E)} << 16 | dos::PeekWord(0x40, 0x6C); }

}  // namespace

IoResult OsFileOpen(File& file, const char* name, uint16_t recordSize) {
    const Step s = OpenExisting(name, Access::ReadWrite);
    if (s.result != IoResult::Ok) return s.result;
    file.handle = s.value;
    file.recordSize = recordSize == 0 ? 1 : recordSize;
    return IoResult::Ok;
}

IoResult OsFileCreate(File& file, const char* name) {
    // A new file, or an existing one opened and cut to length 0.
    Step s = CreateNew(name);
    if (s.result == IoResult::AlreadyExists) {
        s = OpenExisting(name, Access::ReadWrite);
        if (s.result == IoResult::Ok) {
            Regs cut;
            cut.ax = 0x4000;
            cut.bx = s.value;  // a write of 0 bytes ends the file at its position
            if (Int21(cut)) {
                const IoResult why = dos::FromDosError(cut.ax);
                (void)Close(s.value);
                return why;
            }
        }
    }
    if (s.result != IoResult::Ok) return s.result;
    file.handle = s.value;
    file.recordSize = 1;
    return IoResult::Ok;
}

IoResult OsFileCreateTemp(File& file, FileName& tempName, const char* nearName) {
    const size_t directory = DirectoryLength(nearName);
    static constexpr char Alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    uint32_t seed = TickCount() ^ 0x5EED1994u;
    for (int attempt = 0; attempt < 64; ++attempt) {
        char entry[TempEntryLength + 1];
        std::memcpy(entry, TempStem, sizeof TempStem - 1);
        for (unsigned i = 0; i < TempUnique; ++i) {
            seed = seed * 1664525u + 1013904223u;
            entry[sizeof TempStem - 1 + i] = Alphabet[(seed >> 24) % (sizeof Alphabet - 1)];
        }
        std::memcpy(entry + TempEntryLength - 4, TempExtension, sizeof TempExtension);
        char path[dos::MaxPath];
        if (!Join(nearName, directory, entry, path)) return IoResult::Failed;
        // Registered before it exists: no way out can miss it.
        std::strcpy(dos::tempRegistry.name, path);
        dos::tempRegistry.registered = true;
        const Step s = CreateNew(path);
        if (s.result != IoResult::Ok) {
            dos::tempRegistry.registered = false;
            if (s.result == IoResult::AlreadyExists) continue;
            return s.result;
        }
        dos::tempRegistry.handle = s.value;
        file.handle = s.value;
        file.recordSize = 1;
        std::strcpy(tempName.text, path);
        return IoResult::Ok;
    }
    return IoResult::AlreadyExists;
}

IoResult OsFileReadRecord(File& file, void* record) {
    const Step s = ReadSome(HandleOf(file), static_cast<uint8_t*>(record), file.recordSize);
    if (s.result != IoResult::Ok) return s.result;
    return s.value == file.recordSize ? IoResult::Ok : IoResult::EndOfFile;
}

IoResult OsFileRead(File& file, std::span<uint8_t> bytes, uint32_t& moved) {
    moved = 0;
    while (moved < bytes.size()) {
        const size_t left = bytes.size() - moved;
        const auto count = static_cast<uint16_t>(left < 0xFFF0 ? left : 0xFFF0);
        const Step s = ReadSome(HandleOf(file), bytes.data() + moved, count);
        if (s.result != IoResult::Ok) return s.result;
        if (s.value == 0) break;
        moved += s.value;
    }
    return IoResult::Ok;
}

IoResult OsFileWrite(File& file, std::span<const uint8_t> bytes, uint32_t& moved) {
    moved = 0;
    while (moved < bytes.size()) {
        const size_t left = bytes.size() - moved;
        const auto count = static_cast<uint16_t>(left < 0xFFF0 ? left : 0xFFF0);
        const Step s = WriteSome(HandleOf(file), bytes.data() + moved, count);
        if (s.result != IoResult::Ok) return moved > 0 ? IoResult::Ok : s.result;
        moved += s.value;
        // DOS places fewer bytes than asked when the disk is full.
        if (s.value < count) return moved > 0 ? IoResult::Ok : IoResult::DiskFull;
    }
    return IoResult::Ok;
}

IoResult OsFileSeek(File& file, uint64_t position) {
    if (position > 0xFFFFFFFFu) return IoResult::Failed;
    return Seek(HandleOf(file), 0, static_cast<uint32_t>(position)).result;
}

IoResult OsFileSize(File& file, uint64_t& size) {
    const uint16_t handle = HandleOf(file);
    const SeekStep here = Seek(handle, 1, 0);
    if (here.result != IoResult::Ok) return here.result;
    const SeekStep end = Seek(handle, 2, 0);
    if (end.result != IoResult::Ok) return end.result;
    size = end.position;
    return Seek(handle, 0, here.position).result;
}

IoResult OsFileSync(File& file) { return Commit(HandleOf(file)); }

IoResult OsFileClose(File& file) {
    if (file.handle < 0) return IoResult::Failed;
    const uint16_t handle = HandleOf(file);
    file.handle = -1;
    if (dos::tempRegistry.handle == handle) dos::tempRegistry.handle = dos::NoHandle;
    return Close(handle);
}

// Interim: DOS's rename will not replace an existing name, so the target
// is deleted and the new file renamed into its place, keeping the target's
// attributes. Between the two steps no file has the target's name; the
// journaled replacement that protects that moment belongs above this
// layer and replaces this.
IoResult OsFileRenameOver(const char* source, const char* target) {
    const AttributeStep old = GetAttributes(target);
    if (old.result == IoResult::Ok) {
        if (const IoResult r = Delete(target); r != IoResult::Ok) return r;
    } else if (old.result != IoResult::NotFound) {
        return old.result;
    }
    if (const IoResult r = RenameNew(source, target); r != IoResult::Ok) return r;
    if (dos::tempRegistry.registered && std::strcmp(dos::tempRegistry.name, source) == 0)
        dos::tempRegistry.registered = false;
    constexpr uint8_t Kept = AttrReadOnly | AttrHidden | AttrSystem;
    if (old.result == IoResult::Ok && (old.attributes & Kept) != 0)
        (void)SetAttributes(target, static_cast<uint8_t>(old.attributes & (Kept | AttrArchive)));
    return IoResult::Ok;
}

IoResult OsFileRemove(const char* name) {
    if (const IoResult r = Delete(name); r != IoResult::Ok) return r;
    if (dos::tempRegistry.registered && std::strcmp(dos::tempRegistry.name, name) == 0)
        dos::tempRegistry.registered = false;
    return IoResult::Ok;
}

// DOS writes a file's directory entry when the file is committed or closed.
IoResult OsDirSync(const char*) { return IoResult::Ok; }

IoResult OsRemoveStaleTemps(const char* nearName, uint32_t& removed) {
    removed = 0;
    const size_t directory = DirectoryLength(nearName);
    char pattern[dos::MaxPath];
    if (!Join(nearName, directory, "TVP?????.TMP", pattern)) return IoResult::NotFound;
    // DOS is one program at a time: a temp file that is not this run's own
    // was left by a run that ended without its cleanup. A few names are
    // gathered, then deleted, so no search sees its directory change under
    // it; a few rounds take any number of leftovers that can go.
    for (int round = 0; round < 8; ++round) {
        char found[4][TempEntryLength + 1];
        unsigned count = 0;
        for (IoResult r = FindFirst(pattern, 0); r == IoResult::Ok && count < 4; r = FindNext()) {
            if (!IsDosTempEntry(findData.name)) continue;
            char path[dos::MaxPath];
            if (!Join(nearName, directory, findData.name, path)) continue;
            if (dos::tempRegistry.registered && std::strcmp(dos::tempRegistry.name, path) == 0) continue;
            std::strcpy(found[count++], findData.name);
        }
        unsigned gone = 0;
        for (unsigned i = 0; i < count; ++i) {
            char path[dos::MaxPath];
            if (Join(nearName, directory, found[i], path) && Delete(path) == IoResult::Ok) ++gone;
        }
        removed += gone;
        if (count < 4 || gone == 0) break;
    }
    return IoResult::Ok;
}

IoResult OsFindEntry(const char* name, uint8_t attributeMask, DirEntry& entry) {
    const IoResult r = FindFirst(name, attributeMask);
    if (r != IoResult::Ok) return IoResult::NotFound;
    entry.attributes = findData.attributes;
    entry.size = (findData.attributes & AttrDirectory) != 0 ? 0 : findData.size;
    std::memcpy(entry.name.text, findData.name, sizeof findData.name);
    entry.name.text[sizeof findData.name] = '\0';
    return IoResult::Ok;
}
