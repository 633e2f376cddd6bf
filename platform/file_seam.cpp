// The one door every file and directory operation of the program passes
// through. In a normal build it only forwards to the OS half. Built with
// TV_FAULT_SEAM (the test program tvpatch_faulty) it numbers the operations
// of a run and fails, shortens, kills or hangs at the one that TVPATCH_FAULT
// names; platform.h documents the variable.
#include "platform/os.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace {

// What the seam does with one operation.
enum class Verdict { Run, Fail, Short, DiskFull };

// The kinds that short and full treat apart from the rest.
enum class Kind { Other, Read, Write, Sync, Space, Length };

#ifdef TV_FAULT_SEAM

enum class Mode { None, List, Once, From, Short, Full, Kill, Hang, Break };

struct FaultPlan {
    bool loaded = false;
    Mode mode = Mode::None;
    uint32_t at = 0;          // the operation number that TVPATCH_FAULT names
    uint32_t count = 0;       // operations so far
    bool fullShortDone = false;
};

FaultPlan plan;

void LoadPlan() {
    plan.loaded = true;
    const char* value = OsGetEnv("TVPATCH_FAULT");
    if (value == nullptr || *value == '\0') return;
    const std::string_view text = value;
    if (text == "list") {
        plan.mode = Mode::List;
        return;
    }
    uint32_t at = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), at);
    const std::string_view rest = text.substr(static_cast<size_t>(end - text.data()));
    Mode mode = Mode::None;
    if (error == std::errc{} && at > 0) {
        if (rest.empty() || rest == ":once") mode = Mode::Once;
        else if (rest == ":from") mode = Mode::From;
        else if (rest == ":short") mode = Mode::Short;
        else if (rest == ":full") mode = Mode::Full;
        else if (rest == ":kill") mode = Mode::Kill;
        else if (rest == ":hang") mode = Mode::Hang;
        else if (rest == ":break") mode = Mode::Break;
    }
    if (mode == Mode::None) {
        OsWriteDiagnostic("seam: TVPATCH_FAULT not understood, no faults injected");
        return;
    }
    plan.mode = mode;
    plan.at = at;
}

// Never inlined: its line would take stack in every operation, not only in
// a listing.
[[gnu::noinline]] void ListOperation(uint32_t number, const char* operation, const char* name) {
    // Long names are cut: the line is for a reader, and the DOS program's
    // stack is small.
    char line[160];
    char digits[16];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
    (void)error;
    std::string_view parts[] = {"seam ", std::string_view(digits, static_cast<size_t>(end - digits)), " ",
                                operation, " ", name != nullptr ? name : "-"};
    size_t used = 0;
    for (const std::string_view part : parts) {
        const size_t n = part.size() < sizeof line - used ? part.size() : sizeof line - used;
        std::memcpy(line + used, part.data(), n);
        used += n;
    }
    OsWriteDiagnostic(std::string_view(line, used));
}

Verdict Enter(const char* operation, const char* name, Kind kind) {
    if (!plan.loaded) LoadPlan();
    const uint32_t number = ++plan.count;
    switch (plan.mode) {
        case Mode::None: return Verdict::Run;
        case Mode::List: ListOperation(number, operation, name); return Verdict::Run;
        case Mode::Once: return number == plan.at ? Verdict::Fail : Verdict::Run;
        case Mode::From: return number >= plan.at ? Verdict::Fail : Verdict::Run;
        case Mode::Short:
            if (number != plan.at) return Verdict::Run;
            return kind == Kind::Read || kind == Kind::Write || kind == Kind::Length ? Verdict::Short : Verdict::Fail;
        case Mode::Full:
            if (number < plan.at) return Verdict::Run;
            if (kind == Kind::Sync || kind == Kind::Space) return Verdict::DiskFull;
            if (kind != Kind::Write) return Verdict::Run;
            if (!plan.fullShortDone) {
                plan.fullShortDone = true;
                return Verdict::Short;
            }
            return Verdict::DiskFull;
        case Mode::Kill:
            if (number == plan.at) OsKillSelf();
            return Verdict::Run;
        case Mode::Hang:
            if (number == plan.at) {
                // The lines tell a watching test that the run stands still
                // just before this operation; the test then kills the whole
                // machine (DOSBox), losing whatever its disk driver had not
                // written yet, as a power cut would.
                ListOperation(number, operation, name);
                OsWriteDiagnostic("hang");
                for (;;) asm volatile("");
            }
            return Verdict::Run;
        case Mode::Break:
            if (number == plan.at) OsRequestBreak();
            return Verdict::Run;
    }
    return Verdict::Run;
}

#else

constexpr Verdict Enter(const char*, const char*, Kind) { return Verdict::Run; }

#endif

// The result an operation that is not carried out reports.
constexpr IoResult Refused(Verdict v) { return v == Verdict::DiskFull ? IoResult::DiskFull : IoResult::Failed; }

// A build for the journaled path's tests takes the atomic replacement away,
// as DOS has none.
#ifdef TV_NO_ATOMIC_REPLACE
constexpr bool atomicReplaceWithheld = true;
#else
constexpr bool atomicReplaceWithheld = false;
#endif

}  // namespace

#define TV_SEAM(kind, label, name)            \
    const Verdict v = Enter(label, name, kind); \
    if (v != Verdict::Run) return Refused(v)

IoResult FileOpen(File& file, const char* name, uint16_t recordSize, bool followLink) {
    TV_SEAM(Kind::Other, "FileOpen", name);
    return OsFileOpen(file, name, recordSize, followLink);
}

IoResult FileOpenRead(File& file, const char* name, uint16_t recordSize, bool anyKind) {
    TV_SEAM(Kind::Other, "FileOpenRead", name);
    return OsFileOpenRead(file, name, recordSize, anyKind);
}

IoResult FileOpenWrite(File& file, const char* name) {
    TV_SEAM(Kind::Other, "FileOpenWrite", name);
    return OsFileOpenWrite(file, name);
}

IoResult FileCreateNew(File& file, const char* name, unsigned flags) {
    TV_SEAM(Kind::Other, "FileCreateNew", name);
    return OsFileCreateNew(file, name, flags);
}

IoResult FileOpenUnheld(File& file, const char* name) {
    TV_SEAM(Kind::Other, "FileOpenUnheld", name);
    return OsFileOpenUnheld(file, name);
}

IoResult FileStandard(File& file, StandardStream stream) {
    TV_SEAM(Kind::Other, "FileStandard", nullptr);
    return OsFileStandard(file, stream);
}

IoResult FileReadRecord(File& file, void* record) {
    TV_SEAM(Kind::Other, "FileReadRecord", nullptr);
    return OsFileReadRecord(file, record);
}

IoResult FileRead(File& file, std::span<uint8_t> bytes, uint32_t& moved) {
    moved = 0;
    const Verdict v = Enter("FileRead", nullptr, Kind::Read);
    if (v == Verdict::Short) return OsFileRead(file, bytes.first(bytes.size() / 2), moved);
    if (v != Verdict::Run) return Refused(v);
    return OsFileRead(file, bytes, moved);
}

IoResult FileWrite(File& file, std::span<const uint8_t> bytes, uint32_t& moved) {
    moved = 0;
    const Verdict v = Enter("FileWrite", nullptr, Kind::Write);
    if (v == Verdict::Short) return OsFileWrite(file, bytes.first(bytes.size() / 2), moved);
    if (v != Verdict::Run) return Refused(v);
    return OsFileWrite(file, bytes, moved);
}

IoResult FileWriteAll(File& file, std::span<const uint8_t> bytes) {
    uint32_t moved = 0;
    const IoResult result = FileWrite(file, bytes, moved);
    if (result != IoResult::Ok) return result;
    return moved == bytes.size() ? IoResult::Ok : IoResult::DiskFull;
}

IoResult FileSeek(File& file, uint64_t position) {
    TV_SEAM(Kind::Other, "FileSeek", nullptr);
    return OsFileSeek(file, position);
}

IoResult FileSetLength(File& file, uint64_t length) {
    const Verdict v = Enter("FileSetLength", nullptr, Kind::Length);
    // Short: the length does not take, and Ok is said all the same, as
    // DOSBox's FAT driver answers a shorter length.
    if (v == Verdict::Short) return IoResult::Ok;
    if (v != Verdict::Run) return Refused(v);
    return OsFileSetLength(file, length);
}

IoResult FileSize(File& file, uint64_t& size) {
    size = 0;
    TV_SEAM(Kind::Other, "FileSize", nullptr);
    return OsFileSize(file, size);
}

IoResult FileSync(File& file) {
    TV_SEAM(Kind::Sync, "FileSync", nullptr);
    return OsFileSync(file);
}

IoResult FileClose(File& file) {
    const Verdict v = Enter("FileClose", nullptr, Kind::Other);
    if (v != Verdict::Run) {
        // A failed close still gives the handle back, as a real one does.
        (void)OsFileClose(file);
        return Refused(v);
    }
    return OsFileClose(file);
}

void FileWriteBehind(File& file, uint32_t length) { OsFileWriteBehind(file, length); }

std::span<uint8_t> OutputGatherRoom() {
    if (atomicReplaceWithheld) return {};
    return OsOutputGatherRoom();
}

bool CanReplaceAtomically() { return !atomicReplaceWithheld && OsCanReplaceAtomically(); }

IoResult FileRenameOver(const char* source, const char* target) {
    TV_SEAM(Kind::Other, "FileRenameOver", target);
    if (!CanReplaceAtomically()) return IoResult::Failed;
    return OsFileRenameOver(source, target);
}

IoResult FileProbeRenameOver(const char* target) {
    TV_SEAM(Kind::Other, "FileProbeRenameOver", target);
    if (!CanReplaceAtomically()) return IoResult::Failed;
    return OsFileProbeRenameOver(target);
}

IoResult FileCopyPermissions(const char* from, const char* to) {
    TV_SEAM(Kind::Other, "FileCopyPermissions", to);
    return OsFileCopyPermissions(from, to);
}

IoResult FileRemove(const char* name) {
    TV_SEAM(Kind::Other, "FileRemove", name);
    return OsFileRemove(name);
}

IoResult FileKeep(const char* name) {
    TV_SEAM(Kind::Other, "FileKeep", name);
    return OsFileKeep(name);
}

IoResult DirSync(const char* nearName) {
    TV_SEAM(Kind::Other, "DirSync", nearName);
    return OsDirSync(nearName);
}

IoResult FileLookup(const char* name, FileName& resolved, FileKind& kind) {
    kind = FileKind::Missing;
    TV_SEAM(Kind::Other, "FileLookup", name);
    return OsFileLookup(name, resolved, kind);
}

IoResult FileIdentify(const char* name, FileIdentity& identity) {
    identity = {};
    TV_SEAM(Kind::Other, "FileIdentify", name);
    return OsFileIdentify(name, identity);
}

IoResult ListEntries(const char* nearName, bool (*visit)(const char* entry, void* context), void* context) {
    TV_SEAM(Kind::Other, "ListEntries", nearName);
    return OsListEntries(nearName, visit, context);
}

IoResult EntryKind(const char* name, FileKind& kind) {
    kind = FileKind::Missing;
    TV_SEAM(Kind::Other, "EntryKind", name);
    return OsEntryKind(name, kind);
}

IoResult DiskSpace(const char* nearName, uint64_t& freeClusters, uint32_t& clusterBytes) {
    freeClusters = 0;
    clusterBytes = 0;
    const Verdict v = Enter("DiskSpace", nearName, Kind::Space);
    if (v == Verdict::Fail) return IoResult::Failed;
    const IoResult result = OsDiskSpace(nearName, freeClusters, clusterBytes);
    // A full disk has its cluster size still, and no room.
    if (v == Verdict::DiskFull) freeClusters = 0;
    return result;
}

IoResult FindEntry(const char* name, uint8_t attributeMask, DirEntry& entry) {
    TV_SEAM(Kind::Other, "FindEntry", name);
    return OsFindEntry(name, attributeMask, entry);
}
