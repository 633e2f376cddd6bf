// Files and directory search on DOS, through DOS handles.
//
// Each operation of os.h is one DOS call or a few: create a new file that
// must not exist (5Bh), open with an access mode (3Dh), read (3Fh), write
// (40h; of 0 bytes, to set a file's length), seek (42h), commit (68h),
// close (3Eh), delete (41h), attributes (43h), device information (IOCTL
// 4400h), free disk space (36h), flush the buffers (0Dh), and find with the
// DTA (4Eh, 4Fh). DOS matches names
// without regard to case and shows them in capitals; every name this
// program makes is a valid 8.3 name (replacement/safe_output.h). DOS has no
// symbolic links.
//
// Read-only is the attribute's word, not the file system's: a FAT driver
// may grant a read and write open of a file marked read-only (DOSBox's
// does), so every open for writing asks for the attributes first.
//
// Writes that hold back. DOSBox writes a disk image through a buffered
// stream, a sector at a time, and seeks before each: the last sector
// written reaches the image only when the next is read or written, and
// neither the commit (68h) nor the disk reset (0Dh) does anything there. A
// machine killed between two calls would lose that sector: the second copy
// of the allocation table after a delete, a new file's directory entry
// after its first write (its clusters then belong to no file). So every
// call here that writes ends with SettleWrites, a look at the current
// directory's attributes, which reads a directory sector and so writes the
// held one out; on DOS it is a lookup in its buffers. What stays at risk is
// a kill inside one call of the driver: a delete frees a file's clusters
// one by one after its entry is gone, and a write takes its clusters
// before the entry records them.
//
// DOS cannot rename over an existing name, so CanReplaceAtomically is false
// and the replacement module takes its journaled path. There are no locks
// either: FileOpenUnheld holds nothing beyond the open file, which is
// sound for the one program that DOS runs at a time. A transient file is an
// ordinary registered one here.
#include "platform/dos/dos_calls.h"
#include "platform/dos/dos_state.h"
#include "platform/os.h"

#include <cstring>

namespace {

using dos::Int21;
using dos::Offset;
using dos::Regs;

static_assert(MaxPathLength >= 12, "an 8.3 name fits a FileName");

// ---- The DOS calls ------------------------------------------------------------

enum class Access : uint8_t { Read = 0, Write = 1, ReadWrite = 2 };

struct Step {
    IoResult result;
    uint16_t value;  // the handle, or the count moved
    uint16_t error;  // DOS's error code after a failure
};

Step Call(Regs& r) {
    if (Int21(r)) return {dos::FromDosError(r.ax), 0, r.ax};
    return {IoResult::Ok, r.ax, 0};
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

IoResult Close(uint16_t handle) {
    Regs r;
    r.ax = 0x3E00;
    r.bx = handle;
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

// DOS marks a device that a search finds by its name (NUL, CON) so.
constexpr uint8_t AttrDevice = 0x40;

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

// ---- Names and handles ----------------------------------------------------------

uint16_t HandleOf(const File& file) { return static_cast<uint16_t>(file.handle); }

void Attach(File& file, uint16_t handle, uint16_t recordSize) {
    file.handle = handle;
    file.recordSize = recordSize == 0 ? 1 : recordSize;
}

bool IsDevice(uint16_t handle) {
    uint16_t info = 0;
    return dos::DeviceInformation(handle, info) && (info & dos::DeviceBit) != 0;
}

// DOS would take these as a pattern; a name has none.
bool HasWildcard(const char* name) {
    for (; *name != '\0'; ++name)
        if (*name == '*' || *name == '?') return true;
    return false;
}

// `directory` (its first `length` bytes) and `entry` as one name.
bool Join(const char* directory, size_t length, const char* entry, char* out) {
    const size_t e = std::strlen(entry);
    if (length + e > MaxPathLength) return false;
    std::memcpy(out, directory, length);
    std::memcpy(out + length, entry, e + 1);
    return true;
}

// True when `name` has the read-only attribute. A name whose attributes
// DOS will not give (a device, a missing file) is left to the open.
bool MarkedReadOnly(const char* name) {
    const AttributeStep a = GetAttributes(name);
    return a.result == IoResult::Ok && (a.attributes & AttrReadOnly) != 0;
}

// Opens an existing name and keeps it open only when `wantDevice` says what
// it is: true a device, false a file.
IoResult OpenKind(File& file, const char* name, Access access, uint16_t recordSize, bool wantDevice) {
    const Step s = OpenExisting(name, access);
    if (s.result != IoResult::Ok) return s.result;
    if (IsDevice(s.value) != wantDevice) {
        (void)Close(s.value);
        return IoResult::AccessDenied;
    }
    Attach(file, s.value, recordSize);
    return IoResult::Ok;
}

// The files and the attributes a search of the directory lists: hidden and
// system ones too, no directories, no volume label.
constexpr uint8_t FileSearchMask = AttrHidden | AttrSystem;

// A pattern for every entry of the directory that holds `nearName`.
bool AllEntries(const char* nearName, char* pattern, size_t& directory) {
    directory = DirectoryLength(nearName);
    return Join(nearName, directory, "*.*", pattern);
}

}  // namespace

namespace dos {

RegisteredFile* FindRegistered(const char* name) {
    for (RegisteredFile& r : exitState.registry)
        if (r.live && SameIgnoringCase(r.name.text, name)) return &r;
    return nullptr;
}

void SettleWrites() {
    Regs r;
    r.ax = 0x4300;
    r.dx = Offset(".");
    (void)Int21(r);
}

// A delete marks the entry free before it frees the clusters one by one, so
// a machine that stops inside it loses the clusters not yet freed; a file
// cut to 0 first has none left to lose. A stop between the two leaves an
// empty file: a new file, which the next run removes by its journal (the
// way out removes the journal after it), or an empty journal, which
// vouches for nothing and stays. (DOSBox's FAT driver does not shorten a
// file, so there it changes nothing.)
void CutToZero(uint16_t handle) {
    if (Seek(handle, 0, 0).result != IoResult::Ok) return;
    Regs r;
    r.ax = 0x4000;  // a write of 0 bytes ends the file at its position
    r.bx = handle;
    if (Int21(r)) return;
    r = {};
    r.ax = 0x6800;
    r.bx = handle;
    (void)Int21(r);
}

bool DeviceInformation(uint16_t handle, uint16_t& info) {
    Regs r;
    r.ax = 0x4400;
    r.bx = handle;
    if (Int21(r)) return false;
    info = r.dx;
    return true;
}

}  // namespace dos

IoResult OsFileOpen(File& file, const char* name, uint16_t recordSize, bool) {
    if (MarkedReadOnly(name)) return IoResult::AccessDenied;
    return OpenKind(file, name, Access::ReadWrite, recordSize, false);
}

IoResult OsFileOpenRead(File& file, const char* name, uint16_t recordSize, bool anyKind) {
    if (!anyKind) return OpenKind(file, name, Access::Read, recordSize, false);
    const Step s = OpenExisting(name, Access::Read);
    if (s.result != IoResult::Ok) return s.result;
    Attach(file, s.value, recordSize);
    return IoResult::Ok;
}

IoResult OsFileOpenWrite(File& file, const char* name) {
    if (MarkedReadOnly(name)) return IoResult::AccessDenied;
    return OpenKind(file, name, Access::Write, 1, true);
}

IoResult OsFileCreateNew(File& file, const char* name, unsigned flags) {
    // DOS has no permission bits, so CreatePrivate has nothing to do.
    if (std::strlen(name) > MaxPathLength) return IoResult::NotFound;
    dos::RegisteredFile* slot = nullptr;
    if ((flags & CreateRemoveOnExit) != 0) {
        // Registered before the file exists, so no way out can miss it. The
        // break handlers only set a flag, so nothing runs in between.
        // The first free slot: the way out goes through them from the last.
        for (dos::RegisteredFile& r : dos::exitState.registry)
            if (!r.live && slot == nullptr) slot = &r;
        if (slot == nullptr) return IoResult::Failed;
        std::strcpy(slot->name.text, name);
        slot->handle = dos::NoHandle;
        slot->held = dos::NoHandle;
        slot->live = true;
    }
    const Step s = CreateNew(name);
    if (s.result != IoResult::Ok) {
        if (slot != nullptr) slot->live = false;
        return s.result;
    }
    if (slot != nullptr) slot->handle = s.value;
    Attach(file, s.value, 1);
    dos::SettleWrites();
    return IoResult::Ok;
}

IoResult OsFileOpenUnheld(File& file, const char* name) {
    const IoResult result = OpenKind(file, name, Access::Read, 1, false);
    // A registered file of ours goes on the way out; its handle is closed
    // first, as for every registered file.
    if (result == IoResult::Ok)
        if (dos::RegisteredFile* r = dos::FindRegistered(name)) r->held = HandleOf(file);
    return result;
}

IoResult OsFileStandard(File& file, StandardStream stream) {
    const auto handle = static_cast<uint16_t>(stream);
    if (!dos::exitState.streamWasOpen[handle]) return IoResult::NotFound;
    Attach(file, handle, 1);
    return IoResult::Ok;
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
    IoResult result = IoResult::Ok;
    while (moved < bytes.size()) {
        const size_t left = bytes.size() - moved;
        const auto count = static_cast<uint16_t>(left < 0xFFF0 ? left : 0xFFF0);
        const Step s = WriteSome(HandleOf(file), bytes.data() + moved, count);
        if (s.result != IoResult::Ok) {
            result = moved > 0 ? IoResult::Ok : s.result;
            break;
        }
        moved += s.value;
        // DOS places fewer bytes than asked when the disk is full.
        if (s.value < count) {
            result = moved > 0 ? IoResult::Ok : IoResult::DiskFull;
            break;
        }
    }
    dos::SettleWrites();
    return result;
}

IoResult OsFileSeek(File& file, uint64_t position) {
    if (position > 0xFFFFFFFFu) return IoResult::Failed;
    return Seek(HandleOf(file), 0, static_cast<uint32_t>(position)).result;
}

IoResult OsFileSetLength(File& file, uint64_t length) {
    if (length > 0xFFFFFFFFu) return IoResult::Failed;
    const uint16_t handle = HandleOf(file);
    const SeekStep at = Seek(handle, 0, static_cast<uint32_t>(length));
    if (at.result != IoResult::Ok) return at.result;
    Regs r;
    r.ax = 0x4000;  // a write of 0 bytes ends the file at its position
    r.bx = handle;
    const IoResult result = Call(r).result;
    dos::SettleWrites();
    return result;
}

IoResult OsFileSize(File& file, uint64_t& size) {
    const uint16_t handle = HandleOf(file);
    // A device has no length: seeking it answers anything.
    if (IsDevice(handle)) return IoResult::AccessDenied;
    const SeekStep here = Seek(handle, 1, 0);
    if (here.result != IoResult::Ok) return here.result;
    const SeekStep end = Seek(handle, 2, 0);
    if (end.result != IoResult::Ok) return end.result;
    size = end.position;
    return Seek(handle, 0, here.position).result;
}

IoResult OsFileSync(File& file) {
    Regs r;
    r.ax = 0x6800;  // commit: the data, the length and the directory entry
    r.bx = HandleOf(file);
    Step s = Call(r);
    if (s.error == dos::ErrorInvalidFunction) {
        // Before DOS 3.3 there is no commit; closing a duplicate of the
        // handle writes the same.
        r = {};
        r.ax = 0x4500;
        r.bx = HandleOf(file);
        s = Call(r);
        if (s.result == IoResult::Ok) s.result = Close(s.value);
    }
    dos::SettleWrites();
    return s.result;
}

void OsFileWriteBehind(File&, uint32_t) {}

// The data segment holds the heap, the work area in it and the stack, with
// no room for a gathered output: each block is written as it comes.
std::span<uint8_t> OsOutputGatherRoom() { return {}; }

IoResult OsFileClose(File& file) {
    if (file.handle < 0) return IoResult::Failed;
    const uint16_t handle = HandleOf(file);
    file.handle = -1;
    for (dos::RegisteredFile& r : dos::exitState.registry)
        if (r.live) {
            if (r.handle == handle) r.handle = dos::NoHandle;
            if (r.held == handle) r.held = dos::NoHandle;
        }
    const IoResult result = Close(handle);
    dos::SettleWrites();  // DOS writes a file's entry, DOSBox its last sector, on closing
    return result;
}

bool OsCanReplaceAtomically() { return false; }

// Never called: CanReplaceAtomically is false, and the seam refuses it.
IoResult OsFileRenameOver(const char*, const char*) { return IoResult::Failed; }
IoResult OsFileProbeRenameOver(const char*) { return IoResult::Failed; }

IoResult OsFileCopyPermissions(const char* from, const char* to) {
    const AttributeStep old = GetAttributes(from);
    if (old.result != IoResult::Ok) return old.result;
    // What DOS keeps of a file's use: read-only, hidden, system. The new
    // contents are new to a backup, so the archive bit is set.
    Regs r;
    r.ax = 0x4301;
    r.cx = static_cast<uint16_t>((old.attributes & (AttrReadOnly | AttrHidden | AttrSystem)) | AttrArchive);
    r.dx = Offset(to);
    const IoResult result = Call(r).result;
    dos::SettleWrites();
    return result;
}

IoResult OsFileRemove(const char* name) {
    const IoResult result = Delete(name);
    dos::SettleWrites();
    if (result != IoResult::Ok) return result;
    if (dos::RegisteredFile* gone = dos::FindRegistered(name)) gone->live = false;
    return IoResult::Ok;
}

IoResult OsFileKeep(const char* name) {
    if (dos::RegisteredFile* kept = dos::FindRegistered(name)) kept->live = false;
    return IoResult::Ok;
}

// DOS writes a directory entry to its buffers when a file is renamed,
// removed, committed or closed; the disk reset writes every buffer, and a
// write-behind cache follows it.
IoResult OsDirSync(const char*) {
    Regs r;
    r.ax = 0x0D00;
    (void)Int21(r);
    dos::SettleWrites();
    return IoResult::Ok;
}

IoResult OsFileLookup(const char* name, FileName& resolved, FileKind& kind) {
    kind = FileKind::Missing;
    if (HasWildcard(name) || std::strlen(name) > MaxPathLength) return IoResult::NotFound;
    std::strcpy(resolved.text, name);
    if (FindFirst(name, AttrHidden | AttrSystem | AttrDirectory) == IoResult::Ok) {
        if ((findData.attributes & AttrDevice) != 0) {
            kind = FileKind::Other;
            return IoResult::Ok;
        }
        // The entry's own spelling, as DOS keeps it: capitals, 8.3.
        if (!Join(name, DirectoryLength(name), findData.name, resolved.text)) return IoResult::NotFound;
        kind = (findData.attributes & AttrDirectory) != 0 ? FileKind::Directory : FileKind::Regular;
        return IoResult::Ok;
    }
    // A device that the search does not show still opens by its name.
    const Step s = OpenExisting(name, Access::Read);
    if (s.result == IoResult::Ok) {
        kind = IsDevice(s.value) ? FileKind::Other : FileKind::Regular;
        (void)Close(s.value);
    }
    return IoResult::Ok;
}

IoResult OsEntryKind(const char* name, FileKind& kind) {
    kind = FileKind::Missing;
    if (HasWildcard(name) || std::strlen(name) > MaxPathLength) return IoResult::NotFound;
    if (FindFirst(name, AttrHidden | AttrSystem | AttrDirectory) != IoResult::Ok) return IoResult::Ok;
    kind = (findData.attributes & AttrDevice) != 0      ? FileKind::Other
           : (findData.attributes & AttrDirectory) != 0 ? FileKind::Directory
                                                        : FileKind::Regular;
    return IoResult::Ok;
}

IoResult OsDiskSpace(const char* nearName, uint64_t& freeClusters, uint32_t& clusterBytes) {
    // The drive the name gives, or the current one (0).
    uint8_t drive = 0;
    if (nearName[0] != '\0' && nearName[1] == ':') {
        const char letter = nearName[0];
        drive = static_cast<uint8_t>((letter >= 'a' ? letter - 'a' : letter - 'A') + 1);
    }
    Regs r;
    r.ax = 0x3600;
    r.dx = drive;
    (void)Int21(r);
    if (r.ax == 0xFFFF) return IoResult::NotFound;  // no such drive
    // AX sectors per cluster, BX free clusters, CX bytes per sector.
    clusterBytes = uint32_t{r.ax} * r.cx;
    freeClusters = r.bx;
    return IoResult::Ok;
}

// DOS numbers no files; only the tools, which never run here, ask.
IoResult OsFileIdentify(const char*, FileIdentity&) { return IoResult::Failed; }

IoResult OsListEntries(const char* nearName, bool (*visit)(const char* entry, void* context), void* context) {
    char pattern[MaxPathLength + 1];
    size_t directory = 0;
    if (!AllEntries(nearName, pattern, directory)) return IoResult::NotFound;
    // The search's state lives in the DTA, so `visit` must not search.
    for (IoResult r = FindFirst(pattern, FileSearchMask); r == IoResult::Ok; r = FindNext()) {
        if ((findData.attributes & (AttrDirectory | AttrDevice | AttrVolumeLabel)) != 0) continue;
        if (!visit(findData.name, context)) break;
    }
    return IoResult::Ok;
}

IoResult OsFindEntry(const char* name, uint8_t attributeMask, DirEntry& entry) {
    if (HasWildcard(name) || FindFirst(name, attributeMask) != IoResult::Ok) return IoResult::NotFound;
    entry.attributes = findData.attributes;
    entry.size = (findData.attributes & AttrDirectory) != 0 ? 0 : findData.size;
    std::memcpy(entry.name.text, findData.name, sizeof findData.name);
    entry.name.text[sizeof findData.name - 1] = '\0';
    return IoResult::Ok;
}
