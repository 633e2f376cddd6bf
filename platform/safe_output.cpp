// The replacement protocol and the safe-output policy of both programs,
// over the primitive steps of platform.h; safe_output.h describes the names,
// the two paths and the recovery table.
#include "platform/safe_output.h"

#include "host/crc32.h"

#include <cstring>
#include <span>
#include <string_view>

namespace {

constexpr std::string_view Prefix = "TV_";
constexpr std::string_view TempExt = ".TMP";
constexpr std::string_view NewExt = ".NEW";
constexpr std::string_view JournalExt = ".JNL";
constexpr unsigned EntryLength = 3 + OutputIdLength + 4;  // TV_xxxxx.EXT
static_assert(EntryLength == 12, "8.3 names");

// The journal: a tag, the new contents' length (64 bits) and CRC-32, the
// target's bare name behind its length, and the CRC-32 of all of these.
// Its own fields fix its length, so a journal cut short at any byte is
// never taken for a whole one, nor are other bytes of a whole one's length.
// The name is part of a FileName, so a small target's journal is small too.
constexpr uint8_t JournalTag[4] = {'T', 'V', 'J', 2};
constexpr unsigned JournalLengthAt = 4;
constexpr unsigned JournalCrcAt = 12;
constexpr unsigned JournalNameLengthAt = 16;
constexpr unsigned JournalNameAt = 17;
constexpr unsigned JournalCheckSize = 4;
constexpr unsigned MaxJournalName = MaxNameLength < MaxPathLength ? MaxNameLength : MaxPathLength;
constexpr unsigned JournalSize(unsigned nameLength) { return JournalNameAt + nameLength + JournalCheckSize; }
constexpr unsigned MaxJournal = JournalSize(MaxJournalName);

// Journals that recovery takes from one listing of a directory; it lists
// again after the last of them until it has seen every one.
constexpr unsigned JournalsPerListing = 8;

constexpr char IdAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr unsigned CreateAttempts = 64;

// The names of one replacement's files and a journal's bytes, kept here
// rather than on the stack: a small target has little of it, and one
// replacement or recovery runs at a time.
struct ReplacementNames {
    FileName fresh, journal, target;
    FileName linked;                 // the file that a target's link names
    uint8_t record[MaxJournal + 1];  // a journal's bytes, one more to see one too long
};
ReplacementNames names;

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsIdChar(char c) {
    c = Upper(c);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// True when `entry` is TV_xxxxx followed by `ext`, letters in any case (DOS
// shows every name in capitals); the id goes to `id` in capitals when given.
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

bool SameName(const char* a, const char* b, bool anyCase) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (anyCase ? Upper(*a) != Upper(*b) : *a != *b) return false;
    return *a == *b;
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

const char* BareName(const char* name) { return name + DirectoryLength(name); }

// `directoryOf`'s directory, then `entry` (its first `length` bytes).
bool BesideName(const char* directoryOf, const char* entry, size_t length, FileName& out) {
    const size_t directory = DirectoryLength(directoryOf);
    if (directory + length > MaxPathLength) return false;
    std::memmove(out.text, directoryOf, directory);
    std::memcpy(out.text + directory, entry, length);
    out.text[directory + length] = '\0';
    return true;
}

// `directoryOf`'s directory, then TV_<id><ext>.
bool SiblingName(const char* directoryOf, const char* id, std::string_view ext, FileName& out) {
    char entry[EntryLength + 1];
    std::memcpy(entry, Prefix.data(), Prefix.size());
    std::memcpy(entry + Prefix.size(), id, OutputIdLength);
    std::memcpy(entry + Prefix.size() + OutputIdLength, ext.data(), ext.size());
    return BesideName(directoryOf, entry, EntryLength, out);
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

void PutLe(uint8_t* at, uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe(const uint8_t* at, unsigned bytes) {
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{at[i]} << (8 * i);
    return value;
}

// Writes all bytes; a write that places only part of them is a disk that
// filled up.
IoResult WriteAll(File& file, std::span<const uint8_t> bytes) {
    uint32_t moved = 0;
    const IoResult result = FileWrite(file, bytes, moved);
    if (result != IoResult::Ok) return result;
    return moved == bytes.size() ? IoResult::Ok : IoResult::DiskFull;
}

// Reads until `bytes` is full or the file ends; `got` is how many arrived.
// A read that brings fewer bytes than asked is asked again.
IoResult ReadFill(File& file, std::span<uint8_t> bytes, uint32_t& got) {
    got = 0;
    while (got < bytes.size()) {
        uint32_t moved = 0;
        const IoResult result = FileRead(file, bytes.subspan(got), moved);
        if (result != IoResult::Ok) return result;
        if (moved == 0) break;
        got += moved;
    }
    return IoResult::Ok;
}

// The length and CRC-32 of what the file `name` holds, read through
// `scratch`.
IoResult Measure(const char* name, std::span<uint8_t> scratch, OutputContents& contents) {
    contents = {};
    File file;
    IoResult result = FileOpenRead(file, name, 1);
    if (result != IoResult::Ok) return result;
    for (;;) {
        uint32_t got = 0;
        result = ReadFill(file, scratch, got);
        if (result != IoResult::Ok || got == 0) break;
        contents.length += got;
        contents.crc = Crc32Update(contents.crc, scratch.first(got));
    }
    (void)FileClose(file);  // only read: nothing of it to lose
    return result;
}

// Ok when the file `a` holds exactly `length` bytes, the same as `b`.
// Comparing costs less than a CRC where every instruction counts (DOS).
IoResult SameContents(const char* a, const char* b, uint64_t length, std::span<uint8_t> scratch) {
    const size_t half = scratch.size() / 2;
    const std::span<uint8_t> ours = scratch.first(half);
    const std::span<uint8_t> theirs = scratch.subspan(half, half);
    File fileA, fileB;
    IoResult result = FileOpenRead(fileA, a, 1);
    if (result != IoResult::Ok) return result;
    result = FileOpenRead(fileB, b, 1);
    if (result != IoResult::Ok) {
        (void)FileClose(fileA);
        return result;
    }
    uint64_t total = 0;
    for (;;) {
        uint32_t gotA = 0, gotB = 0;
        result = ReadFill(fileA, ours, gotA);
        if (result == IoResult::Ok) result = ReadFill(fileB, theirs, gotB);
        if (result != IoResult::Ok) break;
        if (gotA != gotB || std::memcmp(ours.data(), theirs.data(), gotA) != 0) {
            result = IoResult::Failed;
            break;
        }
        if (gotA == 0) break;
        total += gotA;
    }
    if (result == IoResult::Ok && total != length) result = IoResult::Failed;
    (void)FileClose(fileA);
    (void)FileClose(fileB);
    return result;
}

// Copies the file `from` into `target` in place: the target is opened for
// writing without being cut (made when absent, never opened through a
// link), written from byte 0, given exactly `length` bytes, synced and
// closed, and then read back against `from`. Its directory entry, and with
// it its name and attributes, stays as it was.
IoResult CopyInPlace(const char* from, const char* target, uint64_t length, std::span<uint8_t> scratch) {
    File source, destination;
    IoResult result = FileOpenRead(source, from, 1);
    if (result != IoResult::Ok) return result;
    result = FileOpen(destination, target, 1, false);
    if (result == IoResult::NotFound) result = FileCreateNew(destination, target, 0);
    if (result != IoResult::Ok) {
        (void)FileClose(source);
        return result;
    }
    uint64_t copied = 0;
    for (;;) {
        uint32_t got = 0;
        result = ReadFill(source, scratch, got);
        if (result != IoResult::Ok || got == 0) break;
        result = WriteAll(destination, scratch.first(got));
        if (result != IoResult::Ok) break;
        copied += got;
    }
    if (result == IoResult::Ok && copied != length) result = IoResult::Failed;
    if (result == IoResult::Ok) result = FileSetLength(destination, length);
    if (result == IoResult::Ok) result = FileSync(destination);
    const IoResult closed = FileClose(destination);
    if (result == IoResult::Ok) result = closed;
    (void)FileClose(source);
    if (result == IoResult::Ok) result = SameContents(target, from, length, scratch);
    return result;
}

// Removes a new file of ours (TV_xxxxx.NEW), cut to length 0 and synced
// first. A FAT driver marks a deleted file's entry free and only then frees
// its clusters, one by one, so a machine that stops inside the delete loses
// the clusters not yet freed; a file already cut has none left to lose, and
// a stop between the two leaves an empty file that the next run removes. A
// cut that fails is no reason to keep the file.
IoResult RemoveNewFile(const char* name) {
    File file;
    if (FileOpen(file, name, 1, false) == IoResult::Ok) {
        if (FileSetLength(file, 0) == IoResult::Ok) (void)FileSync(file);
        (void)FileClose(file);
    }
    return FileRemove(name);
}

// The journal that names `entry` (a bare name) and its new contents, into
// names.record; its size, or 0 when the name cannot be journaled.
unsigned FormatJournal(const char* entry, const OutputContents& contents) {
    const size_t length = std::strlen(entry);
    if (length == 0 || length > MaxJournalName) return 0;
    uint8_t* const record = names.record;
    std::memcpy(record, JournalTag, sizeof JournalTag);
    PutLe(record + JournalLengthAt, contents.length, 8);
    PutLe(record + JournalCrcAt, contents.crc, 4);
    record[JournalNameLengthAt] = static_cast<uint8_t>(length);
    std::memcpy(record + JournalNameAt, entry, length);
    const auto named = static_cast<unsigned>(JournalNameAt + length);
    PutLe(record + named, Crc32Update(0, std::span<const uint8_t>(record, named)), 4);
    return JournalSize(static_cast<unsigned>(length));
}

// Writes the journal of names.record, synced and closed; it is registered
// for removal until the commit, and removed again if it cannot be whole.
IoResult WriteJournal(const char* journal, unsigned size) {
    File file;
    IoResult result = FileCreateNew(file, journal, CreateRemoveOnExit);
    if (result != IoResult::Ok) return result;
    result = WriteAll(file, std::span<const uint8_t>(names.record, size));
    if (result == IoResult::Ok) result = FileSync(file);
    const IoResult closed = FileClose(file);
    if (result == IoResult::Ok) result = closed;
    if (result != IoResult::Ok) (void)FileRemove(journal);
    return result;
}

enum class JournalState : uint8_t {
    Whole,     // every field in place and its CRC right
    CutShort,  // the beginning of a whole one (nothing but the tag, or less, even nothing)
    Other,     // anything else: another format, another program's, junk
};

// What the journal `journal` says: a whole one gives the new contents it
// records and the target it names (beside the journal).
JournalState ReadJournal(const FileName& journal, OutputContents& contents, FileName& target) {
    File file;
    if (FileOpenRead(file, journal.text, 1) != IoResult::Ok) return JournalState::Other;
    uint8_t* const record = names.record;
    uint32_t size = 0;
    const IoResult read = ReadFill(file, std::span<uint8_t>(record, sizeof names.record), size);
    (void)FileClose(file);
    if (read != IoResult::Ok) return JournalState::Other;
    // Every byte there must be where a whole journal has it.
    for (unsigned i = 0; i < sizeof JournalTag && i < size; ++i)
        if (record[i] != JournalTag[i]) return JournalState::Other;
    if (size <= JournalNameLengthAt) return JournalState::CutShort;
    const unsigned length = record[JournalNameLengthAt];
    if (length == 0 || length > MaxJournalName) return JournalState::Other;
    if (size < JournalSize(length)) return JournalState::CutShort;
    if (size > JournalSize(length)) return JournalState::Other;
    const unsigned named = JournalNameAt + length;
    if (GetLe(record + named, 4) != Crc32Update(0, std::span<const uint8_t>(record, named))) return JournalState::Other;
    // A bare name, all of it: nothing that reaches another directory, and
    // no end mark that would make it read as a shorter one.
    const char* name = reinterpret_cast<const char*>(record + JournalNameAt);
    for (unsigned i = 0; i < length; ++i)
        if (name[i] == '\0' || name[i] == '/' || name[i] == '\\' || name[i] == ':') return JournalState::Other;
    if (!BesideName(journal.text, name, length, target)) return JournalState::Other;
    contents.length = GetLe(record + JournalLengthAt, 8);
    contents.crc = static_cast<uint32_t>(GetLe(record + JournalCrcAt, 4));
    return JournalState::Whole;
}

bool IsTarget(const char* entry, const RecoveryTargets& targets) {
    for (const char* name : targets.names)
        if (SameName(entry, name, targets.anyCase)) return true;
    return false;
}

bool IsPlainOrAbsent(FileKind kind) { return kind == FileKind::Regular || kind == FileKind::Missing; }

// Recovery of the replacement with `id` in the directory of `nearName`, by
// the table of the header. `home` is the directory the program was asked
// to prepare; in a directory reached through a target's link only whole
// journals of that target are acted on. True when a journal was dealt with.
bool Recover(const char* nearName, const char* id, const RecoveryTargets& targets, bool home,
             std::span<uint8_t> scratch) {
    FileName& journal = names.journal;
    FileName& fresh = names.fresh;
    FileName& target = names.target;
    if (!SiblingName(nearName, id, JournalExt, journal) || !SiblingName(nearName, id, NewExt, fresh)) return false;
    FileKind kind = FileKind::Missing;
    if (EntryKind(journal.text, kind) != IoResult::Ok || kind != FileKind::Regular) return false;
    OutputContents recorded;
    const JournalState state = ReadJournal(journal, recorded, target);
    if (state == JournalState::Other || (state == JournalState::CutShort && !home)) return false;
    if (state == JournalState::Whole && !IsTarget(BareName(target.text), targets)) return false;
    FileKind freshKind = FileKind::Missing;
    if (EntryKind(fresh.text, freshKind) != IoResult::Ok || !IsPlainOrAbsent(freshKind)) return false;
    if (state == JournalState::Whole && freshKind == FileKind::Regular) {
        // Past the commit point: the copy is done again from the checked
        // new file, which must still be what the journal says.
        FileKind targetKind = FileKind::Missing;
        if (EntryKind(target.text, targetKind) != IoResult::Ok || !IsPlainOrAbsent(targetKind)) return false;
        if (scratch.size() < MinPlaceScratch) return false;
        OutputContents found;
        if (Measure(fresh.text, scratch, found) != IoResult::Ok) return false;
        if (found.length == 0 && recorded.length != 0) {
            // The new file is cut only once the target was checked against
            // it, before it goes; the target must show that.
            if (Measure(target.text, scratch, found) != IoResult::Ok) return false;
            if (found.length != recorded.length || found.crc != recorded.crc) return false;
        } else {
            if (found.length != recorded.length || found.crc != recorded.crc) return false;
            if (CopyInPlace(fresh.text, target.text, recorded.length, scratch) != IoResult::Ok) return false;
        }
    }
    // The new file goes before its journal, as the writer does it: a journal
    // found without its new file then only says that the copy is done.
    if (freshKind == FileKind::Regular && RemoveNewFile(fresh.text) != IoResult::Ok) return false;
    if (FileRemove(journal.text) != IoResult::Ok) return false;
    (void)DirSync(journal.text);
    return true;
}

// The ids of the journals of a directory, a few per listing in the order of
// their ids, so that no number of them that recovery leaves alone can keep
// it from the rest.
struct JournalIds {
    char after[OutputIdLength + 1] = {};  // ids up to this one are done
    char ids[JournalsPerListing][OutputIdLength + 1] = {};
    unsigned count = 0;
};

bool CollectJournalId(const char* entry, void* context) {
    auto& list = *static_cast<JournalIds*>(context);
    char id[OutputIdLength + 1];
    if (!MatchesPattern(entry, JournalExt, id) || std::strcmp(id, list.after) <= 0) return true;
    // The smallest ids above `after`, in order; an id seen in another case
    // (POSIX) is the same replacement's.
    unsigned at = 0;
    while (at < list.count && std::strcmp(list.ids[at], id) < 0) ++at;
    if (at == JournalsPerListing || (at < list.count && std::strcmp(list.ids[at], id) == 0)) return true;
    const unsigned last = list.count < JournalsPerListing ? list.count : JournalsPerListing - 1;
    for (unsigned i = last; i > at; --i) std::memcpy(list.ids[i], list.ids[i - 1], sizeof list.ids[i]);
    std::memcpy(list.ids[at], id, sizeof id);
    if (list.count < JournalsPerListing) ++list.count;
    return true;
}

// Kept here rather than on the stack, which a small target has little of.
JournalIds journalIds;

// Every journal of the directory of `nearName`, by the table.
uint32_t RecoverJournals(const char* nearName, const RecoveryTargets& targets, bool home, std::span<uint8_t> scratch,
                         IoResult& listed) {
    uint32_t recovered = 0;
    JournalIds& list = journalIds;
    list = JournalIds{};
    for (;;) {
        list.count = 0;
        listed = ListEntries(nearName, CollectJournalId, &list);
        if (listed != IoResult::Ok) break;
        for (unsigned i = 0; i < list.count; ++i)
            if (Recover(nearName, list.ids[i], targets, home, scratch)) ++recovered;
        if (list.count < JournalsPerListing) break;
        std::memcpy(list.after, list.ids[JournalsPerListing - 1], sizeof list.after);
    }
    return recovered;
}

// A temp file, or a new file that no journal of its id stands beside: a
// journal that recovery left alone may be of a replacement that still needs
// its new file. `context` is the directory's near name. Called inside a
// search, so it looks for the journal by opening it.
bool IsLeftover(const char* entry, void* context) {
    if (MatchesPattern(entry, TempExt)) return true;
    char id[OutputIdLength + 1];
    if (!MatchesPattern(entry, NewExt, id)) return false;
    FileName journal;
    if (!SiblingName(static_cast<const char*>(context), id, JournalExt, journal)) return false;
    File file;
    const IoResult opened = FileOpenRead(file, journal.text, 1);
    if (opened == IoResult::Ok) (void)FileClose(file);
    return opened == IoResult::NotFound;
}

// Makes TV_<id><ext> beside `nearName` under a fresh id. A new file of the
// journaled path skips ids whose journal exists: recovery left that one
// alone, and it would be taken for this replacement's.
IoResult CreateTemp(SafeOutput& out, const char* nearName, unsigned flags, std::string_view ext) {
    for (unsigned attempt = 0; attempt < CreateAttempts; ++attempt) {
        NextId(out.id);
        if (!SiblingName(nearName, out.id, ext, out.temp)) return IoResult::NotFound;
        if (ext == NewExt) {
            if (!SiblingName(nearName, out.id, JournalExt, names.journal)) return IoResult::NotFound;
            if (Exists(names.journal.text)) continue;
        }
        const IoResult result = FileCreateNew(out.file, out.temp.text, flags);
        if (result != IoResult::AlreadyExists) return result;
    }
    return IoResult::AlreadyExists;
}

// The clusters that `bytes` take. A small target divides in 32 bits only;
// its files, FAT's, are shorter than 4 GiB anyway.
uint64_t Clusters(uint64_t bytes, uint32_t cluster) {
    if (bytes <= 0xFFFFFFFFu) {
        const auto b = static_cast<uint32_t>(bytes);
        return b / cluster + (b % cluster != 0 ? 1 : 0);
    }
    if constexpr (SmallTarget) return UINT64_MAX / 4;
    else return bytes / cluster + (bytes % cluster != 0 ? 1 : 0);
}

// Clusters a journaled replacement may take beyond its files' data. Each
// directory entry it makes (the new file's, the journal's) may extend a
// full directory by a cluster. And a FAT driver's bookkeeping is not ours to
// see: DOSBox's takes the next cluster as soon as a write ends on a
// cluster's boundary, whether more comes or not, so one cluster is kept in
// hand for each file written (the new file, the journal, the target).
constexpr uint64_t EntriesMade = 2;
constexpr uint64_t FilesWritten = 3;

// Whether the disk has room for all that a journaled replacement by
// `length` bytes may allocate: the new file, the journal and what the
// target grows by, each in whole clusters, and the clusters above. A FAT
// driver that runs out of clusters may say yes to a write all the same and
// put it over a directory (DOSBox writes to "cluster 0", a sector of the
// root directory), which no read-back can tell from a good write, as it
// reads the same sector; so the disk is never let come to that.
IoResult CheckRoom(const SafeOutput& out, uint64_t length) {
    uint64_t targetLength = 0;
    if (out.targetExisted) {
        DirEntry entry;
        const IoResult found = FindEntry(out.target.text, AttrAny, entry);
        if (found != IoResult::Ok) return found;
        targetLength = entry.size;
    }
    uint64_t freeClusters = 0;
    uint32_t cluster = 0;
    const IoResult asked = DiskSpace(out.target.text, freeClusters, cluster);
    if (asked != IoResult::Ok) return asked;
    if (cluster == 0) cluster = 1;
    const uint64_t fresh = Clusters(length, cluster);
    const uint64_t old = Clusters(targetLength, cluster);
    const uint64_t needed =
        fresh + Clusters(MaxJournal, cluster) + (fresh > old ? fresh - old : 0) + EntriesMade + FilesWritten;
    return needed <= freeClusters ? IoResult::Ok : IoResult::DiskFull;
}

// The journaled replacement, steps 2 to 6 of the header; step 1 is done.
PlaceResult PlaceByJournal(SafeOutput& out, const OutputContents* written, std::span<uint8_t> scratch) {
    FileName& fresh = names.fresh;
    FileName& journal = names.journal;
    std::strcpy(fresh.text, out.temp.text);
    // Before the commit point: the new file goes, the target is as it was.
    const auto undo = [&](IoResult why) {
        (void)RemoveNewFile(fresh.text);
        out.temp.text[0] = '\0';
        return PlaceResult{why, false};
    };
    if (scratch.size() < MinPlaceScratch || !SiblingName(fresh.text, out.id, JournalExt, journal))
        return undo(IoResult::Failed);
    // Never believe a write: the new file as the disk gives it back.
    OutputContents found;
    IoResult result = Measure(fresh.text, scratch, found);
    if (result == IoResult::Ok && written != nullptr && (found.length != written->length || found.crc != written->crc))
        result = IoResult::Failed;
    if (result != IoResult::Ok) return undo(result);
    const unsigned size = FormatJournal(BareName(out.target.text), found);
    if (size == 0) return undo(IoResult::NotFound);
    result = WriteJournal(journal.text, size);
    if (result != IoResult::Ok) return undo(result);
    result = DirSync(journal.text);
    // A registration that stayed would remove the journal or the new file
    // on a way out while the target is being written.
    if (result == IoResult::Ok) result = FileKeep(journal.text);
    if (result == IoResult::Ok) result = FileKeep(fresh.text);
    if (result != IoResult::Ok) {
        (void)FileRemove(journal.text);
        return undo(result);
    }
    // The commit point is passed: the journal and the new file stay until
    // the target holds the new contents, for the next run should this one
    // end before.
    out.temp.text[0] = '\0';
    result = CopyInPlace(fresh.text, out.target.text, found.length, scratch);
    if (result != IoResult::Ok) return {result, false};
    result = RemoveNewFile(fresh.text);
    if (result == IoResult::Ok) result = FileRemove(journal.text);
    if (result == IoResult::Ok) result = DirSync(journal.text);
    return {result, true};
}

}  // namespace

bool IsOutputTempName(const char* entry) { return MatchesPattern(entry, TempExt); }

IoResult PrepareDirectory(const char* nearName, RecoveryTargets targets, std::span<uint8_t> scratch,
                          uint32_t& recovered) {
    IoResult listed = IoResult::Ok;
    recovered = RecoverJournals(nearName, targets, true, scratch, listed);
    // A target that is a symbolic link: the writer put its journal and new
    // file beside the file the link names, so that directory is looked at
    // too, for that one name and nothing else.
    for (const char* name : targets.names) {
        FileName link;
        FileName& linked = names.linked;
        FileKind kind = FileKind::Missing;
        if (!BesideName(nearName, name, std::strlen(name), link)) continue;
        if (EntryKind(link.text, kind) != IoResult::Ok || kind != FileKind::Link) continue;
        if (FileLookup(link.text, linked, kind) != IoResult::Ok || !IsPlainOrAbsent(kind)) continue;
        const char* const only[] = {BareName(linked.text)};
        IoResult ignored = IoResult::Ok;
        recovered += RecoverJournals(linked.text, {only, false}, false, scratch, ignored);
    }
    uint32_t removed = 0;
    const IoResult swept = RemoveLeftovers(nearName, IsLeftover, const_cast<char*>(nearName), removed);
    return listed != IoResult::Ok ? listed : swept;
}

IoResult BeginOutput(SafeOutput& out, const char* name, uint64_t expectedLength) {
    out = SafeOutput{};
    FileKind kind = FileKind::Missing;
    IoResult result = FileLookup(name, out.target, kind);
    if (result != IoResult::Ok) return result;
    switch (kind) {
        case FileKind::Directory:
        case FileKind::Link: return IoResult::AccessDenied;  // the lookup follows links: never seen here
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
    const unsigned flags = CreateRemoveOnExit | (out.targetExisted ? CreatePrivate : 0);
    if (CanReplaceAtomically()) return CreateTemp(out, out.target.text, flags, TempExt);
    if (expectedLength != UnknownLength) {
        result = CheckRoom(out, expectedLength);
        if (result != IoResult::Ok) return result;
    }
    return CreateTemp(out, out.target.text, flags, NewExt);
}

IoResult BeginScratch(SafeOutput& out, const char* nearName) {
    out = SafeOutput{};
    out.way = OutputWay::Scratch;
    return CreateTemp(out, nearName, CreateRemoveOnExit | CreatePrivate, TempExt);
}

IoResult SyncOutput(SafeOutput& out) { return out.way == OutputWay::Direct ? IoResult::Ok : FileSync(out.file); }

IoResult CloseOutput(SafeOutput& out) { return FileClose(out.file); }

PlaceResult PutOutputInPlace(SafeOutput& out, const OutputContents* written, std::span<uint8_t> scratch) {
    if (out.way != OutputWay::Replace) return {IoResult::Ok, true};
    if (!CanReplaceAtomically()) return PlaceByJournal(out, written, scratch);
    if (out.targetExisted) {
        const IoResult result = FileCopyPermissions(out.target.text, out.temp.text);
        if (result != IoResult::Ok) return {result, false};
    }
    const IoResult result = FileRenameOver(out.temp.text, out.target.text);
    if (result != IoResult::Ok) return {result, false};
    out.temp.text[0] = '\0';
    return {DirSync(out.target.text), true};
}

void DiscardOutput(SafeOutput& out) {
    if (out.file.handle != -1) (void)FileClose(out.file);
    if (out.way == OutputWay::Replace && out.temp.text[0] != '\0' && !CanReplaceAtomically())
        (void)RemoveNewFile(out.temp.text);
    else if (out.way != OutputWay::Direct && out.temp.text[0] != '\0')
        (void)FileRemove(out.temp.text);
    out.temp.text[0] = '\0';
}
