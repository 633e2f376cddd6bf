// The replacement protocol and the safe-output policy of both programs,
// over the primitive steps of platform.h; safe_output.h describes the names,
// the two paths and the recovery rule.
#include "platform/safe_output.h"

#include <cstring>
#include <span>
#include <string_view>

namespace {

constexpr std::string_view Prefix = "TV_";
constexpr std::string_view TempExt = ".TMP";
constexpr std::string_view NewExt = ".NEW";
constexpr std::string_view OldExt = ".OLD";
constexpr std::string_view JournalExt = ".JNL";
constexpr unsigned EntryLength = 3 + OutputIdLength + 4;  // TV_xxxxx.EXT
static_assert(EntryLength == 12, "8.3 names");

// The journal: a tag, then the target's bare name behind its length. The
// name is part of a FileName, so a small target's journal is small too.
constexpr uint8_t JournalTag[4] = {'T', 'V', 'J', 1};
constexpr unsigned MaxJournalName = MaxNameLength < MaxPathLength ? MaxNameLength : MaxPathLength;
constexpr unsigned MaxJournal = sizeof JournalTag + 1 + MaxJournalName;

// Journals looked at per directory and run; more would mean someone else
// makes files of our pattern, and the next run takes the rest.
constexpr unsigned MaxJournalsPerRun = 8;

constexpr char IdAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr unsigned CreateAttempts = 64;

// The names of one replacement's files, kept here rather than on the stack:
// a small target has little of it, and the protocol runs once at a time.
struct ReplacementNames {
    FileName fresh, old, journal, target;
    uint8_t record[MaxJournal];  // the journal's bytes
};
ReplacementNames names;

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsIdChar(char c) {
    c = Upper(c);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// True when `entry` is TV_xxxxx followed by `ext`, letters in any case (DOS
// shows every name in capitals); the id goes to `id` when given.
bool MatchesPattern(const char* entry, std::string_view ext, char* id = nullptr) {
    if (std::strlen(entry) != EntryLength) return false;
    for (unsigned i = 0; i < Prefix.size(); ++i)
        if (Upper(entry[i]) != Prefix[i]) return false;
    for (unsigned i = 0; i < OutputIdLength; ++i)
        if (!IsIdChar(entry[Prefix.size() + i])) return false;
    for (unsigned i = 0; i < ext.size(); ++i)
        if (Upper(entry[Prefix.size() + OutputIdLength + i]) != ext[i]) return false;
    if (id != nullptr) {
        for (unsigned i = 0; i < OutputIdLength; ++i) id[i] = Upper(entry[Prefix.size() + i]);
        id[OutputIdLength] = '\0';
    }
    return true;
}

// Length of the directory part of `name`, its separator included. Every
// OS's separators count: on POSIX a name with a backslash then builds a
// sibling with the same backslash, which is the same directory again.
size_t DirectoryLength(const char* name) {
    size_t length = 0;
    for (size_t i = 0; name[i] != '\0'; ++i)
        if (name[i] == '/' || name[i] == '\\' || name[i] == ':') length = i + 1;
    return length;
}

// `directoryOf`'s directory, then TV_<id><ext>.
bool SiblingName(const char* directoryOf, const char* id, std::string_view ext, FileName& out) {
    const size_t directory = DirectoryLength(directoryOf);
    if (directory + EntryLength > MaxPathLength) return false;
    std::memcpy(out.text, directoryOf, directory);
    size_t used = directory;
    std::memcpy(out.text + used, Prefix.data(), Prefix.size());
    used += Prefix.size();
    std::memcpy(out.text + used, id, OutputIdLength);
    used += OutputIdLength;
    std::memcpy(out.text + used, ext.data(), ext.size());
    used += ext.size();
    out.text[used] = '\0';
    return true;
}

// A fresh id for each attempt. Exclusive creation is what makes a name
// ours; the id only has to make a clash unlikely, so it mixes a counter
// with the address of a local, which differs from run to run where the
// system places programs at random.
void NextId(char* id) {
    static uint32_t counter = 0;
    const uint8_t local = 0;
    uint32_t x = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&local) >> 4) * 2654435761u +
                 (++counter) * 40503u;
    for (unsigned i = 0; i < OutputIdLength; ++i) {
        x ^= x >> 13;
        x *= 0x5BD1E995u;
        id[i] = IdAlphabet[(x >> 24) % (sizeof IdAlphabet - 1)];
    }
    id[OutputIdLength] = '\0';
}

bool Exists(const char* name) {
    DirEntry entry;
    return FindEntry(name, AttrAny, entry) == IoResult::Ok;
}

// The names of a journaled replacement under `id` beside `nearName`:
// TV_<id>.NEW, .OLD and .JNL into names.fresh, .old and .journal.
bool JournalNames(const char* nearName, const char* id) {
    return SiblingName(nearName, id, NewExt, names.fresh) && SiblingName(nearName, id, OldExt, names.old) &&
           SiblingName(nearName, id, JournalExt, names.journal);
}

// True when a journaled replacement under `id` would meet a file of an
// earlier one that recovery left alone (a journal it could not read, with
// the files it speaks of). Where the ids are not random enough to step
// around such files by chance (DOS has no address-space randomisation, so
// every run draws the same ids), they would otherwise stop every later
// replacement.
bool JournalNamesTaken(const char* nearName, const char* id) {
    return !JournalNames(nearName, id) || Exists(names.fresh.text) || Exists(names.old.text) ||
           Exists(names.journal.text);
}

// Makes TV_<id>.TMP beside `nearName` under a fresh id.
IoResult CreateTemp(SafeOutput& out, const char* nearName, unsigned flags) {
    for (unsigned attempt = 0; attempt < CreateAttempts; ++attempt) {
        NextId(out.id);
        if (!SiblingName(nearName, out.id, TempExt, out.temp)) return IoResult::NotFound;
        if (!CanReplaceAtomically() && JournalNamesTaken(nearName, out.id)) continue;
        const IoResult result = FileCreateNew(out.file, out.temp.text, flags);
        if (result != IoResult::AlreadyExists) return result;
    }
    return IoResult::AlreadyExists;
}

bool WriteWhole(File& file, std::span<const uint8_t> bytes) {
    uint32_t moved = 0;
    return FileWrite(file, bytes, moved) == IoResult::Ok && moved == bytes.size();
}

// Writes the journal that names the target, synced, registered for removal
// until the swap begins.
IoResult WriteJournal(const SafeOutput& out, const FileName& journal) {
    const char* entry = out.target.text + DirectoryLength(out.target.text);
    const size_t length = std::strlen(entry);
    if (length == 0 || length > MaxJournalName) return IoResult::NotFound;
    uint8_t* const record = names.record;
    std::memcpy(record, JournalTag, sizeof JournalTag);
    record[sizeof JournalTag] = static_cast<uint8_t>(length);
    std::memcpy(record + sizeof JournalTag + 1, entry, length);
    File file;
    IoResult result = FileCreateNew(file, journal.text, CreateRemoveOnExit);
    if (result != IoResult::Ok) return result;
    if (!WriteWhole(file, std::span<const uint8_t>(record, sizeof JournalTag + 1 + length))) result = IoResult::Failed;
    if (result == IoResult::Ok) result = FileSync(file);
    const IoResult closed = FileClose(file);
    if (result == IoResult::Ok) result = closed;
    if (result != IoResult::Ok) (void)FileRemove(journal.text);
    return result;
}

// Reads the journal's target name into `target` (beside the journal).
bool ReadJournal(const FileName& journal, FileName& target) {
    File file;
    if (FileOpenRead(file, journal.text, 1) != IoResult::Ok) return false;
    uint8_t* const record = names.record;
    uint32_t moved = 0;
    const bool read = FileRead(file, std::span<uint8_t>(record, MaxJournal), moved) == IoResult::Ok;
    (void)FileClose(file);
    if (!read || moved < sizeof JournalTag + 2 || std::memcmp(record, JournalTag, sizeof JournalTag) != 0) return false;
    const unsigned length = record[sizeof JournalTag];
    if (length == 0 || moved != sizeof JournalTag + 1 + length) return false;
    const size_t directory = DirectoryLength(journal.text);
    if (directory + length > MaxPathLength) return false;
    std::memcpy(target.text, journal.text, directory);
    std::memcpy(target.text + directory, record + sizeof JournalTag + 1, length);
    target.text[directory + length] = '\0';
    // A name with a separator would reach outside this directory.
    return DirectoryLength(target.text) == directory;
}

// The journaled replacement, steps 2 to 6 of the header; step 1 is done.
PlaceResult PlaceByJournal(SafeOutput& out) {
    FileName& fresh = names.fresh;
    FileName& old = names.old;
    FileName& journal = names.journal;
    if (!JournalNames(out.temp.text, out.id)) return {IoResult::NotFound, false};
    IoResult result = WriteJournal(out, journal);
    if (result != IoResult::Ok) return {result, false};
    // The registration goes with the file to its new name.
    result = FileRename(out.temp.text, fresh.text);
    if (result != IoResult::Ok) {
        (void)FileRemove(journal.text);
        return {result, false};
    }
    std::strcpy(out.temp.text, fresh.text);
    result = DirSync(fresh.text);
    // The journal goes only once the new file has: never is a file of ours
    // left without the journal that explains it.
    const auto undoBeforeSwap = [&] {
        if (FileRemove(fresh.text) == IoResult::Ok) (void)FileRemove(journal.text);
    };
    if (result != IoResult::Ok) {
        undoBeforeSwap();
        return {result, false};
    }
    // From here on a killed run leaves these for recovery, and only this
    // procedure removes them. A registration that stayed would follow the
    // new file to the target's name and remove it on the way out.
    result = FileKeep(journal.text);
    if (result == IoResult::Ok) result = FileKeep(fresh.text);
    if (result != IoResult::Ok) {
        undoBeforeSwap();
        return {result, false};
    }
    out.temp.text[0] = '\0';
    result = FileRename(out.target.text, old.text);
    if (result != IoResult::Ok) {
        undoBeforeSwap();
        return {result, false};
    }
    result = FileRename(fresh.text, out.target.text);
    if (result != IoResult::Ok) {
        // The old file goes back; only if that fails too is the journal
        // left, for the next run to roll forward.
        if (FileRename(old.text, out.target.text) == IoResult::Ok) undoBeforeSwap();
        return {result, false};
    }
    result = DirSync(out.target.text);
    // The journal goes only after the old file, so that a file of ours is
    // never left without the journal that explains it.
    if (result == IoResult::Ok) result = FileRemove(old.text);
    if (result == IoResult::Ok) result = FileRemove(journal.text);
    if (result == IoResult::Ok) result = DirSync(out.target.text);
    return {result, true};
}

// Recovery of one journal, by the rule of the header.
void Recover(const char* id, const char* nearName) {
    FileName& journal = names.journal;
    FileName& fresh = names.fresh;
    FileName& old = names.old;
    FileName& target = names.target;
    if (!JournalNames(nearName, id)) return;
    if (!ReadJournal(journal, target)) {
        // Cut short while it was written: nothing had been moved yet.
        if (!Exists(fresh.text) && !Exists(old.text)) (void)FileRemove(journal.text);
        return;
    }
    if (Exists(old.text)) {
        if (!Exists(target.text)) {
            const char* back = Exists(fresh.text) ? fresh.text : old.text;
            if (FileRename(back, target.text) != IoResult::Ok) return;
        }
        if (Exists(fresh.text) && FileRemove(fresh.text) != IoResult::Ok) return;
        if (Exists(old.text) && FileRemove(old.text) != IoResult::Ok) return;
    } else if (Exists(fresh.text) && FileRemove(fresh.text) != IoResult::Ok) {
        return;
    }
    if (FileRemove(journal.text) == IoResult::Ok) (void)DirSync(journal.text);
}

struct JournalList {
    char ids[MaxJournalsPerRun][OutputIdLength + 1];
    unsigned count = 0;
};

bool CollectJournal(const char* entry, void* context) {
    auto& list = *static_cast<JournalList*>(context);
    if (MatchesPattern(entry, JournalExt, list.ids[list.count])) ++list.count;
    return list.count < MaxJournalsPerRun;
}

}  // namespace

bool IsOutputTempName(const char* entry) { return MatchesPattern(entry, TempExt); }

IoResult PrepareDirectory(const char* nearName, uint32_t& recovered) {
    recovered = 0;
    JournalList list;
    const IoResult listed = ListEntries(nearName, CollectJournal, &list);
    for (unsigned i = 0; i < list.count; ++i) Recover(list.ids[i], nearName);
    recovered = list.count;
    uint32_t removed = 0;
    const IoResult swept = RemoveLeftovers(nearName, IsOutputTempName, removed);
    return listed != IoResult::Ok ? listed : swept;
}

IoResult BeginOutput(SafeOutput& out, const char* name) {
    out = SafeOutput{};
    FileKind kind = FileKind::Missing;
    IoResult result = FileLookup(name, out.target, kind);
    if (result != IoResult::Ok) return result;
    switch (kind) {
        case FileKind::Directory: return IoResult::AccessDenied;
        case FileKind::Other:
            out.way = OutputWay::Direct;
            return FileOpenWrite(out.file, out.target.text);
        case FileKind::Regular:
        case FileKind::Missing: break;
    }
    out.way = OutputWay::Replace;
    out.targetExisted = kind == FileKind::Regular;
    // Private until it takes the place of a file whose permissions it gets;
    // a new name gets the usual ones.
    return CreateTemp(out, out.target.text, CreateRemoveOnExit | (out.targetExisted ? CreatePrivate : 0));
}

IoResult BeginScratch(SafeOutput& out, const char* nearName) {
    out = SafeOutput{};
    out.way = OutputWay::Scratch;
    return CreateTemp(out, nearName, CreateRemoveOnExit | CreatePrivate);
}

IoResult SyncOutput(SafeOutput& out) { return out.way == OutputWay::Direct ? IoResult::Ok : FileSync(out.file); }

IoResult CloseOutput(SafeOutput& out) { return FileClose(out.file); }

PlaceResult PutOutputInPlace(SafeOutput& out) {
    if (out.way != OutputWay::Replace) return {IoResult::Ok, true};
    if (out.targetExisted) {
        const IoResult result = FileCopyPermissions(out.target.text, out.temp.text);
        if (result != IoResult::Ok) return {result, false};
    }
    if (!CanReplaceAtomically()) {
        if (out.targetExisted) return PlaceByJournal(out);
        // Nothing to replace: one rename that fails on a name that turned
        // up meanwhile. Unregistered first, as the file is no temp after it.
        IoResult result = FileKeep(out.temp.text);
        if (result == IoResult::Ok) result = FileRename(out.temp.text, out.target.text);
        if (result != IoResult::Ok) {
            (void)FileRemove(out.temp.text);
            out.temp.text[0] = '\0';
            return {result, false};
        }
    } else {
        const IoResult result = FileRenameOver(out.temp.text, out.target.text);
        if (result != IoResult::Ok) return {result, false};
    }
    out.temp.text[0] = '\0';
    return {DirSync(out.target.text), true};
}

void DiscardOutput(SafeOutput& out) {
    if (out.file.handle != -1) (void)FileClose(out.file);
    if (out.way != OutputWay::Direct && out.temp.text[0] != '\0') (void)FileRemove(out.temp.text);
    out.temp.text[0] = '\0';
}
