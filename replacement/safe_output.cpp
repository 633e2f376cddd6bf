// The replacement protocol and the safe-output policy of both programs,
// over the primitive steps of platform.h; safe_output.h describes the names,
// the two paths and the recovery table.
#include "replacement/safe_output.h"

#include "host/crc32.h"
#include "host/little_endian.h"
#include "platform/names.h"

#include <cassert>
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

// The journal's two records, of one layout: a tag, the new contents'
// length (64 bits) and CRC-32, the target's bare name behind its length,
// and the CRC-32 of all of these. The begun record, written before the new
// file is made, has the tag TVJ 3 and 0 for the length and CRC; the commit
// record, written over it at the commit point, has TVJ 2 (as the release
// before this one wrote it) and .NEW's length and CRC. Both are as long as
// their fields make them, so the one goes over the other in place, and a
// record cut short at any byte is never taken for a whole one, nor are
// other bytes of a whole one's length. The name is part of a FileName, so a
// small target's journal is small too.
constexpr uint8_t CommitTag[4] = {'T', 'V', 'J', 2};
constexpr uint8_t BegunTag[4] = {'T', 'V', 'J', 3};
constexpr unsigned JournalTagSize = 4;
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

// Reads until `bytes` is full or the file ends; `got` is how many arrived.
// A read that brings fewer bytes than asked is asked again, so that one
// that came back early (the fault seam's short reads stand for it) is not
// taken for the end: only a read that brings nothing is.
IoResult ReadUntilFull(File& file, std::span<uint8_t> bytes, uint32_t& got) {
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
        result = ReadUntilFull(file, scratch, got);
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
        result = ReadUntilFull(fileA, ours, gotA);
        if (result == IoResult::Ok) result = ReadUntilFull(fileB, theirs, gotB);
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

// How a copy into the target in place ended.
enum class CopyEnd : uint8_t {
    Copied,        // the target holds what `from` holds, read back
    Failed,        // anything else went wrong: the target may be written in part
    LengthRefused, // the target is longer and the disk would not cut it: not written at all
};

// Copies the file `from` into `target` in place: the target is opened for
// writing without being cut (made when absent and `createMissing`, never
// opened through a link), cut to `length` first when it is longer, written
// from byte 0, synced and closed, and then read back against `from`. Its
// directory entry, and with it its name and attributes, stays as it was.
// Cutting comes first and is looked at, because a disk that ignores a
// shorter length (DOSBox's FAT driver) would leave the old tail behind the
// new bytes, a file that is neither version and that copying again cannot
// mend.
CopyEnd CopyInPlace(const char* from, const char* target, uint64_t length, std::span<uint8_t> scratch,
                    bool createMissing) {
    File source, destination;
    IoResult result = FileOpenRead(source, from, 1);
    if (result != IoResult::Ok) return CopyEnd::Failed;
    result = FileOpen(destination, target, 1, false);
    if (result == IoResult::NotFound && createMissing) result = FileCreateNew(destination, target, 0);
    if (result != IoResult::Ok) {
        (void)FileClose(source);
        return CopyEnd::Failed;
    }
    uint64_t size = 0;
    result = FileSize(destination, size);
    if (result == IoResult::Ok && size > length) {
        result = FileSetLength(destination, length);
        if (result == IoResult::Ok) result = FileSize(destination, size);
        if (result == IoResult::Ok && size != length) {
            (void)FileClose(destination);
            (void)FileClose(source);
            return CopyEnd::LengthRefused;
        }
        if (result == IoResult::Ok) result = FileSeek(destination, 0);
    }
    uint64_t copied = 0;
    for (;;) {
        if (result != IoResult::Ok) break;
        uint32_t got = 0;
        result = ReadUntilFull(source, scratch, got);
        if (result != IoResult::Ok || got == 0) break;
        result = FileWriteAll(destination, scratch.first(got));
        copied += got;
    }
    if (result == IoResult::Ok && copied != length) result = IoResult::Failed;
    if (result == IoResult::Ok) result = FileSync(destination);
    const IoResult closed = FileClose(destination);
    if (result == IoResult::Ok) result = closed;
    (void)FileClose(source);
    if (result == IoResult::Ok) result = SameContents(target, from, length, scratch);
    return result == IoResult::Ok ? CopyEnd::Copied : CopyEnd::Failed;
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

// One of the journal's records for `entry` (a bare name) and the new
// contents, into names.record; its size, or 0 when the name cannot be
// journaled.
unsigned FormatRecord(const uint8_t (&tag)[JournalTagSize], const char* entry, const OutputContents& contents) {
    const size_t length = std::strlen(entry);
    if (length == 0 || length > MaxJournalName) return 0;
    uint8_t* const record = names.record;
    std::memcpy(record, tag, JournalTagSize);
    PutLe64(names.record, JournalLengthAt, contents.length);
    PutLe32(names.record, JournalCrcAt, contents.crc);
    record[JournalNameLengthAt] = static_cast<uint8_t>(length);
    std::memcpy(record + JournalNameAt, entry, length);
    const auto named = static_cast<unsigned>(JournalNameAt + length);
    PutLe32(names.record, named, Crc32Update(0, std::span<const uint8_t>(record, named)));
    return JournalSize(static_cast<unsigned>(length));
}

// Writes names.record into the journal, just opened at its first byte,
// syncs it and closes it. Closed, not only synced: some DOS emulators take
// a file's bytes to the disk only when it is closed (DOSBox's commit does
// nothing), and the record must be there before anything it vouches for.
IoResult WriteRecord(File& writer, unsigned size) {
    IoResult result = FileWriteAll(writer, std::span<const uint8_t>(names.record, size));
    if (result == IoResult::Ok) result = FileSync(writer);
    const IoResult closed = FileClose(writer);
    return result == IoResult::Ok ? closed : result;
}

enum class JournalState : uint8_t {
    Begun,      // a whole begun record: the replacement never reached its commit point
    Committed,  // a whole commit record
    Other,      // anything else: cut short, another format, another program's, junk
};

// What the open journal `file` (named `journal`) says: a whole record gives
// the target it names (beside the journal) and, a commit record, the new
// contents it records.
JournalState ReadJournal(File& file, const FileName& journal, OutputContents& contents, FileName& target) {
    uint8_t* const record = names.record;
    uint32_t size = 0;
    if (ReadUntilFull(file, names.record, size) != IoResult::Ok) return JournalState::Other;
    if (size <= JournalNameLengthAt) return JournalState::Other;
    const bool committed = std::memcmp(record, CommitTag, JournalTagSize) == 0;
    if (!committed && std::memcmp(record, BegunTag, JournalTagSize) != 0) return JournalState::Other;
    const unsigned length = record[JournalNameLengthAt];
    if (length == 0 || length > MaxJournalName || size != JournalSize(length)) return JournalState::Other;
    const unsigned named = JournalNameAt + length;
    if (Le32(names.record, named) != Crc32Update(0, std::span<const uint8_t>(record, named)))
        return JournalState::Other;
    // A bare name, all of it: nothing that reaches another directory, and
    // no end mark that would make it read as a shorter one.
    const char* name = reinterpret_cast<const char*>(record + JournalNameAt);
    for (unsigned i = 0; i < length; ++i)
        if (name[i] == '\0' || name[i] == '/' || name[i] == '\\' || name[i] == ':') return JournalState::Other;
    if (!BesideName(journal.text, name, length, target)) return JournalState::Other;
    contents.length = Le64(names.record, JournalLengthAt);
    contents.crc = Le32(names.record, JournalCrcAt);
    return committed ? JournalState::Committed : JournalState::Begun;
}

bool IsTarget(const char* entry, const RecoveryTargets& targets) {
    for (const char* name : targets.names)
        if (targets.anyCase ? SameIgnoringCase(entry, name) : std::strcmp(entry, name) == 0) return true;
    return false;
}

// True when `name` is, or may be, one of the files that the command reads:
// the same file by its identity; where identities are not to be had, any
// file that exists counts as one, for recovery then leaves it alone.
bool IsInput(const char* name, const RecoveryTargets& targets) {
    if (targets.inputs.empty()) return false;
    FileIdentity candidate;
    const IoResult known = FileIdentify(name, candidate);
    if (known == IoResult::NotFound) return false;
    for (const char* input : targets.inputs) {
        FileIdentity read;
        if (known != IoResult::Ok || FileIdentify(input, read) != IoResult::Ok || read == candidate) return true;
    }
    return false;
}

bool IsPlainOrAbsent(FileKind kind) { return kind == FileKind::Regular || kind == FileKind::Missing; }

// Removes the journal `journal`, open as `file`, once what it vouches for
// has gone or been finished: closed first, as DOS wants a file closed
// before it goes.
bool RemoveJournal(File& file, const FileName& journal) {
    (void)FileClose(file);
    if (FileRemove(journal.text) != IoResult::Ok) return false;
    (void)DirSync(journal.text);
    return true;
}

// Recovery of the replacement with `id` in the directory of `nearName`, by
// the table of the header. True when its journal was dealt with.
bool Recover(const char* nearName, const char* id, const RecoveryTargets& targets, std::span<uint8_t> scratch,
             RecoveryCount& count) {
    FileName& journal = names.journal;
    FileName& fresh = names.fresh;
    FileName& target = names.target;
    if (!SiblingName(nearName, id, JournalExt, journal) || !SiblingName(nearName, id, NewExt, fresh)) return false;
    FileKind kind = FileKind::Missing;
    if (EntryKind(journal.text, kind) != IoResult::Ok || kind != FileKind::Regular) return false;
    // Held while it is looked at; a journal that a live run holds is that
    // run's business.
    File file;
    if (FileOpenUnheld(file, journal.text) != IoResult::Ok) return false;
    OutputContents recorded;
    const JournalState state = ReadJournal(file, journal, recorded, target);
    const auto leave = [&] {
        (void)FileClose(file);
        return false;
    };
    if (state == JournalState::Other || !IsTarget(BareName(target.text), targets)) return leave();
    if (IsInput(journal.text, targets) || IsInput(fresh.text, targets)) return leave();
    FileKind freshKind = FileKind::Missing;
    if (EntryKind(fresh.text, freshKind) != IoResult::Ok || !IsPlainOrAbsent(freshKind)) return leave();
    if (state == JournalState::Committed) {
        if (targets.carries != nullptr && !targets.carries(recorded, scratch)) return leave();
        if (freshKind == FileKind::Regular) {
            // Past the commit point: the copy is done again from the checked
            // new file, which must still be what the journal says.
            FileKind targetKind = FileKind::Missing;
            if (EntryKind(target.text, targetKind) != IoResult::Ok) return leave();
            if (targetKind != FileKind::Regular && !(targetKind == FileKind::Missing && targets.createMissing))
                return leave();
            if (scratch.size() < MinPlaceScratch) return leave();
            OutputContents found;
            if (Measure(fresh.text, scratch, found) != IoResult::Ok) return leave();
            if (found.length == 0 && recorded.length != 0) {
                // The new file is cut only once the target was checked
                // against it, before it goes; the target must show that.
                if (targetKind != FileKind::Regular || Measure(target.text, scratch, found) != IoResult::Ok ||
                    found.length != recorded.length || found.crc != recorded.crc)
                    return leave();
            } else {
                if (found.length != recorded.length || found.crc != recorded.crc) return leave();
                const CopyEnd copy =
                    CopyInPlace(fresh.text, target.text, recorded.length, scratch, targets.createMissing);
                if (copy == CopyEnd::Failed) return leave();
                if (copy == CopyEnd::LengthRefused) ++count.givenUp;
            }
        }
    }
    // The new file goes before its journal, as the writer does it: a journal
    // found without its new file then only says that the copy is done, or
    // that nothing was begun.
    if (freshKind == FileKind::Regular && RemoveNewFile(fresh.text) != IoResult::Ok) return leave();
    return RemoveJournal(file, journal);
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
IoResult RecoverJournals(const char* nearName, const RecoveryTargets& targets, std::span<uint8_t> scratch,
                         RecoveryCount& count) {
    JournalIds& list = journalIds;
    list = JournalIds{};
    for (;;) {
        list.count = 0;
        const IoResult listed = ListEntries(nearName, CollectJournalId, &list);
        if (listed != IoResult::Ok) return listed;
        for (unsigned i = 0; i < list.count; ++i)
            if (Recover(nearName, list.ids[i], targets, scratch, count)) ++count.settled;
        if (list.count < JournalsPerListing) return IoResult::Ok;
        std::memcpy(list.after, list.ids[JournalsPerListing - 1], sizeof list.after);
    }
}

// What each of the writer's states holds: the output's file open only while
// it is written, the journal held only from the journaled path's begin to
// its commit point. Checked at every call in builds with assertions (the
// asan preset's); a release build compiles none of it.
void CheckState([[maybe_unused]] const SafeOutput& out) {
#ifndef NDEBUG
    const bool open = out.file.handle != -1;
    const bool held = out.journal.handle != -1;
    const bool journaled = IsJournaled(out);
    switch (out.state) {
        case OutputState::Writing: assert(open && held == journaled); break;
        case OutputState::Closed: assert(!open && held == journaled); break;
        case OutputState::Unbegun:
        case OutputState::Committed:
        case OutputState::Placed:
        case OutputState::Discarded: assert(!open && !held); break;
    }
#endif
}

// The same, and that the call comes in the writer's order.
void CheckState(const SafeOutput& out, [[maybe_unused]] OutputState expected) {
    assert(out.state == expected);
    CheckState(out);
}

// Makes TV_<id>.TMP beside `nearName` under a fresh id.
IoResult CreateTemp(SafeOutput& out, const char* nearName, unsigned flags) {
    for (unsigned attempt = 0; attempt < CreateAttempts; ++attempt) {
        NextId(out.id);
        if (!SiblingName(nearName, out.id, TempExt, out.temp)) return IoResult::NotFound;
        const IoResult result = FileCreateNew(out.file, out.temp.text, flags);
        if (result != IoResult::AlreadyExists) return result;
    }
    return IoResult::AlreadyExists;
}

// Lets go of the journal of `out` and removes it; the journaled path
// before its commit point, once the new file has gone.
void DropJournal(SafeOutput& out) {
    if (out.journal.handle == -1) return;
    (void)FileClose(out.journal);
    FileName& journal = names.journal;
    if (SiblingName(out.target.text, out.id, JournalExt, journal)) (void)FileRemove(journal.text);
}

// Steps 1 and 2 of the journaled path: under a fresh id, the journal with
// its begun record, then the new file. The journal is held from before its
// record is whole (an empty journal is nobody's proof, so no moment leaves
// a whole record that another run could take for a dead one's) until the
// end of the run. An id whose journal or new file is taken by anything is
// passed over, its journal removed again.
IoResult CreateJournaled(SafeOutput& out, unsigned flags) {
    FileName& journal = names.journal;
    const unsigned size = FormatRecord(BegunTag, BareName(out.target.text), {});
    if (size == 0) return IoResult::NotFound;
    for (unsigned attempt = 0; attempt < CreateAttempts; ++attempt) {
        NextId(out.id);
        if (!SiblingName(out.target.text, out.id, JournalExt, journal) ||
            !SiblingName(out.target.text, out.id, NewExt, out.temp))
            return IoResult::NotFound;
        File writer;
        IoResult result = FileCreateNew(writer, journal.text, CreateRemoveOnExit);
        if (result == IoResult::AlreadyExists) continue;
        if (result != IoResult::Ok) return result;
        result = FileOpenUnheld(out.journal, journal.text);
        if (result == IoResult::Ok) result = WriteRecord(writer, size);
        if (writer.handle != -1) (void)FileClose(writer);
        if (result == IoResult::Ok) result = DirSync(journal.text);
        if (result == IoResult::Ok) result = FileCreateNew(out.file, out.temp.text, flags);
        if (result == IoResult::Ok) return IoResult::Ok;
        if (out.journal.handle == -1) (void)FileRemove(journal.text);
        DropJournal(out);
        if (result != IoResult::AlreadyExists) return result;
    }
    return IoResult::AlreadyExists;
}

// The clusters that `bytes` take. A small target (the build's
// TV_SMALL_TARGET) divides in 32 bits only, having no 64-bit division; its
// files, FAT's, are shorter than 4 GiB anyway.
uint64_t Clusters(uint64_t bytes, uint32_t cluster) {
    if (bytes <= 0xFFFFFFFFu) {
        const auto b = static_cast<uint32_t>(bytes);
        return b / cluster + (b % cluster != 0 ? 1 : 0);
    }
#if TV_SMALL_TARGET
    return UINT64_MAX / 4;
#else
    return bytes / cluster + (bytes % cluster != 0 ? 1 : 0);
#endif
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

// The existing target opened as its replacement will open it, and closed
// again: a file that another program holds so that it cannot be replaced
// (a game that runs, an editor) is refused before the work, not after it.
// Only the target is opened; what the rename needs is the platform's to
// say, and the journaled path writes into the target as FileOpen opens it.
IoResult CheckReplaceable(const SafeOutput& out) {
    if (!out.targetExisted) return IoResult::Ok;
    if (CanReplaceAtomically()) return FileProbeRenameOver(out.target.text);
    File file;
    const IoResult opened = FileOpen(file, out.target.text, 1, false);
    if (opened != IoResult::Ok) return opened;
    return FileClose(file);
}

// The journaled replacement, steps 3 to 7 of the header; 1 and 2 are done.
PlaceResult PlaceByJournal(SafeOutput& out, const OutputContents* written, std::span<uint8_t> scratch) {
    const char* const fresh = out.temp.text;
    FileName& journal = names.journal;
    // Before the commit point, and when the target will not take the new
    // length: the new file goes, then its journal; the target is as it was.
    const auto undo = [&](IoResult why) {
        (void)RemoveNewFile(fresh);
        DropJournal(out);
        out.state = OutputState::Discarded;
        return PlaceResult{why, false};
    };
    if (scratch.size() < MinPlaceScratch || !SiblingName(fresh, out.id, JournalExt, journal))
        return undo(IoResult::Failed);
    // Never believe a write: the new file as the disk gives it back.
    OutputContents found;
    IoResult result = Measure(fresh, scratch, found);
    const bool otherCrc =
        result == IoResult::Ok && written != nullptr && found.length == written->length && found.crc != written->crc;
    if (result == IoResult::Ok && written != nullptr && (found.length != written->length || otherCrc))
        result = IoResult::Failed;
    if (result != IoResult::Ok) {
        PlaceResult undone = undo(result);
        undone.otherCrc = otherCrc;
        return undone;
    }
    const unsigned size = FormatRecord(CommitTag, BareName(out.target.text), found);
    if (size == 0) return undo(IoResult::NotFound);
    // A break asked for until now ends the run here, the target untouched;
    // from here on the run finishes first.
    ServeBreakRequest();
    DeferBreakToKeyWait();
    File writer;
    result = FileOpen(writer, journal.text, 1, false);
    if (result == IoResult::Ok) result = WriteRecord(writer, size);
    // A registration that stayed would remove the journal or the new file
    // on a way out while the target is being written.
    if (result == IoResult::Ok) result = FileKeep(journal.text);
    if (result == IoResult::Ok) result = FileKeep(fresh);
    if (result != IoResult::Ok) return undo(result);
    // The commit point is passed: the journal and the new file stay until
    // the target holds the new contents, for the next run should this one
    // end before.
    out.state = OutputState::Committed;
    const CopyEnd copy = CopyInPlace(fresh, out.target.text, found.length, scratch, !out.targetExisted);
    if (copy == CopyEnd::LengthRefused) return undo(IoResult::Failed);
    if (copy == CopyEnd::Failed) {
        (void)FileClose(out.journal);
        return {IoResult::Failed, false};
    }
    out.state = OutputState::Placed;
    result = RemoveNewFile(fresh);
    (void)FileClose(out.journal);
    if (result == IoResult::Ok) result = FileRemove(journal.text);
    if (result == IoResult::Ok) result = DirSync(journal.text);
    return {result, true};
}

// The record's new state once a Begin.. has come to `result`: Writing with
// its file open, or Unbegun, nothing of it left to remove (what a failed
// begin made, it has removed itself).
IoResult Begun(SafeOutput& out, IoResult result) {
    out.state = result == IoResult::Ok ? OutputState::Writing : OutputState::Unbegun;
    CheckState(out);
    return result;
}

// PutOutputInPlace by the way of the output.
PlaceResult PutInPlace(SafeOutput& out, const OutputContents* written, std::span<uint8_t> scratch) {
    if (out.way != OutputWay::Replace) {
        out.state = OutputState::Placed;
        return {IoResult::Ok, true};
    }
    if (!CanReplaceAtomically()) return PlaceByJournal(out, written, scratch);
    if (out.targetExisted) {
        const IoResult result = FileCopyPermissions(out.target.text, out.temp.text);
        if (result != IoResult::Ok) return {result, false};
    }
    // The rename is the commit point: a break asked for until now ends the
    // run with the target as it was, one asked for later waits.
    ServeBreakRequest();
    DeferBreakToKeyWait();
    const IoResult result = FileRenameOver(out.temp.text, out.target.text);
    if (result != IoResult::Ok) return {result, false};
    out.state = OutputState::Placed;
    return {DirSync(out.target.text), true};
}

}  // namespace

bool IsOutputTempName(const char* entry) { return MatchesPattern(entry, TempExt); }

IoResult PrepareDirectory(const char* nearName, const RecoveryTargets& targets, std::span<uint8_t> scratch,
                          RecoveryCount& count) {
    count = {};
    const IoResult listed = RecoverJournals(nearName, targets, scratch, count);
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
        RecoveryTargets there = targets;
        there.names = only;
        there.anyCase = false;
        (void)RecoverJournals(linked.text, there, scratch, count);
    }
    return listed;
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
            return Begun(out, FileOpenWrite(out.file, out.target.text));
        case FileKind::Regular:
        case FileKind::Missing: break;
    }
    out.way = OutputWay::Replace;
    out.targetExisted = kind == FileKind::Regular;
    result = CheckReplaceable(out);
    if (result != IoResult::Ok) return result;
    // Private until it takes the place of a file whose permissions it gets;
    // a new name gets the usual ones.
    const unsigned flags = CreateRemoveOnExit | (out.targetExisted ? CreatePrivate : 0);
    if (CanReplaceAtomically()) return Begun(out, CreateTemp(out, out.target.text, flags | CreateTransient));
    if (expectedLength != UnknownLength) {
        result = CheckRoom(out, expectedLength);
        if (result != IoResult::Ok) return result;
    }
    return Begun(out, CreateJournaled(out, flags));
}

IoResult BeginScratch(SafeOutput& out, const char* nearName) {
    out = SafeOutput{};
    out.way = OutputWay::Scratch;
    return Begun(out, CreateTemp(out, nearName, CreateRemoveOnExit | CreatePrivate | CreateTransient));
}

IoResult SyncOutput(SafeOutput& out) {
    CheckState(out, OutputState::Writing);
    return out.way == OutputWay::Direct ? IoResult::Ok : FileSync(out.file);
}

IoResult CloseOutput(SafeOutput& out) {
    CheckState(out, OutputState::Writing);
    // Closed whatever the close says: the handle is gone either way.
    const IoResult result = FileClose(out.file);
    out.state = OutputState::Closed;
    CheckState(out);
    return result;
}

PlaceResult PutOutputInPlace(SafeOutput& out, const OutputContents* written, std::span<uint8_t> scratch) {
    // A scratch file never takes a name.
    CheckState(out, OutputState::Closed);
    assert(out.way != OutputWay::Scratch);
    const PlaceResult placed = PutInPlace(out, written, scratch);
    CheckState(out);
    assert(placed.inPlace == (out.state == OutputState::Placed));
    return placed;
}

void DiscardOutput(SafeOutput& out) {
    CheckState(out);
    if (out.file.handle != -1) (void)FileClose(out.file);
    if (out.state == OutputState::Writing || out.state == OutputState::Closed) {
        if (IsJournaled(out)) (void)RemoveNewFile(out.temp.text);
        else if (out.way != OutputWay::Direct) (void)FileRemove(out.temp.text);
        DropJournal(out);
        out.state = OutputState::Discarded;
    }
    CheckState(out);
}
