// Files and directory search of the in-memory half: one flat directory in
// memoryPlatform.files, open files as positions into it, and the removal
// registry as a list of names.
#include "platform/memory/memory_state.h"
#include "platform/os.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace memory {

// A File's handle is an index into this vector. Attach appends and OsFileClose only clears the
// open flag, so opening another file never redirects an older handle. Entries hold a name and a
// position, not the bytes, so all handles on one name share its content.
std::vector<OpenFile> handles;
std::vector<std::string> registered;

// Drops every occurrence of the name and does nothing if there is none.
void Unregister(const std::string& name) {
    registered.erase(std::remove(registered.begin(), registered.end(), name), registered.end());
}

}  // namespace memory

namespace {

using memory::handles;
using memory::OpenFile;
using memory::registered;

auto& Files() { return memoryPlatform.files; }

// Gives null for a closed handle and for one whose name has been removed or renamed away. The name
// check also lets callers write Files()[f->name] without creating an entry by accident. The
// pointer holds only until the next Attach, which may move the vector.
OpenFile* Lookup(const File& file) {
    if (file.handle < 0 || static_cast<size_t>(file.handle) >= handles.size()) return nullptr;
    OpenFile& f = handles[static_cast<size_t>(file.handle)];
    return f.open && Files().count(f.name) ? &f : nullptr;
}

void Attach(File& file, const std::string& name, uint16_t recordSize) {
    handles.push_back({name, 0, recordSize, true});
    file.handle = static_cast<intptr_t>(handles.size() - 1);
    file.recordSize = recordSize;
}

// The names of the directory as they stand, for a visit that may remove.
std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : Files()) names.push_back(name);
    return names;
}

}  // namespace

IoResult OsFileOpen(File& file, const char* name, uint16_t recordSize, bool) {
    if (!Files().count(name)) return IoResult::NotFound;
    Attach(file, name, recordSize);
    return IoResult::Ok;
}

IoResult OsFileOpenRead(File& file, const char* name, uint16_t recordSize, bool) {
    return OsFileOpen(file, name, recordSize, true);
}

// Only regular files live here, and those are only ever replaced.
IoResult OsFileOpenWrite(File&, const char* name) {
    return Files().count(name) ? IoResult::AccessDenied : IoResult::NotFound;
}

IoResult OsFileCreateNew(File& file, const char* name, unsigned flags) {
    if (Files().count(name)) return IoResult::AlreadyExists;
    // The subscript itself creates the entry, which Lookup needs before the new handle can be
    // used.
    Files()[name].clear();
    if (flags & CreateRemoveOnExit) registered.push_back(name);
    Attach(file, name, 1);
    return IoResult::Ok;
}

// Only one held handle per name may be open at a time; plain opens neither set nor check the flag.
// It is separate from memoryPlatform.held, which the rename calls consult.
IoResult OsFileOpenUnheld(File& file, const char* name) {
    for (const OpenFile& f : handles)
        if (f.open && f.held && f.name == name) return IoResult::AccessDenied;
    const IoResult result = OsFileOpen(file, name, 1, false);
    // Only after Ok is the last entry the one just attached.
    if (result == IoResult::Ok) handles.back().held = true;
    return result;
}

IoResult OsFileStandard(File&, StandardStream) { return IoResult::NotFound; }

IoResult OsFileReadRecord(File& file, void* record) {
    OpenFile* f = Lookup(file);
    if (!f) return IoResult::Failed;
    const auto& bytes = Files()[f->name];
    // A partial record at the end is not delivered. With 10 bytes and records of 4, reads at 0 and
    // 4 succeed; at 8, 12 exceeds 10, so the position goes to 10 and EndOfFile is returned.
    if (f->position + f->recordSize > bytes.size()) {
        f->position = bytes.size();
        return IoResult::EndOfFile;
    }
    std::memcpy(record, bytes.data() + f->position, f->recordSize);
    f->position += f->recordSize;
    return IoResult::Ok;
}

IoResult OsFileRead(File& file, std::span<uint8_t> bytes, uint32_t& moved) {
    moved = 0;
    OpenFile* f = Lookup(file);
    if (!f) return IoResult::Failed;
    const auto& content = Files()[f->name];
    // A seek may leave the position past the end, where the plain subtraction would wrap. The end
    // of the file shows as Ok with moved at 0.
    const uint64_t left = f->position < content.size() ? content.size() - f->position : 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, bytes.size()));
    if (n) std::memcpy(bytes.data(), content.data() + f->position, n);
    f->position += n;
    moved = static_cast<uint32_t>(n);
    return IoResult::Ok;
}

IoResult OsFileWrite(File& file, std::span<const uint8_t> bytes, uint32_t& moved) {
    moved = 0;
    OpenFile* f = Lookup(file);
    if (!f) return IoResult::Failed;
    auto& content = Files()[f->name];
    // A gap left by a seek is filled with zeros: 3 bytes written at position 10 of a 4-byte file
    // make 13 bytes, with 4 to 9 zero.
    if (content.size() < f->position + bytes.size()) content.resize(f->position + bytes.size());
    std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<ptrdiff_t>(f->position));
    f->position += bytes.size();
    moved = static_cast<uint32_t>(bytes.size());
    return IoResult::Ok;
}

IoResult OsFileSeek(File& file, uint64_t position) {
    OpenFile* f = Lookup(file);
    if (!f) return IoResult::Failed;
    f->position = position;
    return IoResult::Ok;
}

IoResult OsFileSetLength(File& file, uint64_t length) {
    OpenFile* f = Lookup(file);
    if (!f) return IoResult::Failed;
    // Growth adds zeros. Positions stay as they are, even when they now lie past the end.
    Files()[f->name].resize(static_cast<size_t>(length));
    return IoResult::Ok;
}

IoResult OsFileSize(File& file, uint64_t& size) {
    OpenFile* f = Lookup(file);
    if (!f) return IoResult::Failed;
    size = Files()[f->name].size();
    return IoResult::Ok;
}

IoResult OsFileSync(File& file) { return Lookup(file) ? IoResult::Ok : IoResult::Failed; }

void OsFileWriteBehind(File&, uint32_t) {}

// Every call returns the same 65536-byte buffer, so its users share the contents.
std::span<uint8_t> OsOutputGatherRoom() {
    static uint8_t room[64 << 10];
    return room;
}

IoResult OsFileClose(File& file) {
    // Looked up first, since the next line invalidates the handle whatever the result.
    OpenFile* f = Lookup(file);
    file.handle = -1;
    if (!f) return IoResult::Failed;
    f->open = false;
    return IoResult::Ok;
}

bool OsCanReplaceAtomically() { return true; }

IoResult OsFileRenameOver(const char* source, const char* target) {
    auto it = Files().find(source);
    if (it == Files().end()) return IoResult::NotFound;
    if (memoryPlatform.held.count(target)) return IoResult::AccessDenied;
    // The bytes are moved out before the erase destroys their entry. Handles open on the source
    // name then fail in Lookup, while those on the target see the new content.
    auto bytes = std::move(it->second);
    Files().erase(it);
    Files()[target] = std::move(bytes);
    memory::Unregister(source);
    return IoResult::Ok;
}

// Unlike the rename itself, the probe requires the target to exist.
IoResult OsFileProbeRenameOver(const char* target) {
    if (!Files().count(target)) return IoResult::NotFound;
    return memoryPlatform.held.count(target) ? IoResult::AccessDenied : IoResult::Ok;
}

IoResult OsFileCopyPermissions(const char* from, const char* to) {
    return Files().count(from) && Files().count(to) ? IoResult::Ok : IoResult::NotFound;
}

// Open handles do not prevent removal; their later operations fail in Lookup.
IoResult OsFileRemove(const char* name) {
    if (!Files().erase(name)) return IoResult::NotFound;
    memory::Unregister(name);
    return IoResult::Ok;
}

IoResult OsFileKeep(const char* name) {
    memory::Unregister(name);
    return IoResult::Ok;
}

IoResult OsDirSync(const char*) { return IoResult::Ok; }

// A missing name is still Ok; only kind tells the difference.
IoResult OsFileLookup(const char* name, FileName& resolved, FileKind& kind) {
    std::snprintf(resolved.text, sizeof resolved.text, "%s", name);
    kind = Files().count(name) ? FileKind::Regular : FileKind::Missing;
    return IoResult::Ok;
}

IoResult OsFileIdentify(const char* name, FileIdentity&) {
    return Files().count(name) ? IoResult::Failed : IoResult::NotFound;
}

IoResult OsListEntries(const char*, bool (*visit)(const char* entry, void* context), void* context) {
    // Walks a copy, so a file removed during the visit is still reported and one created then is
    // not.
    for (const std::string& name : Names())
        if (!visit(name.c_str(), context)) break;
    return IoResult::Ok;
}

IoResult OsEntryKind(const char* name, FileKind& kind) {
    kind = Files().count(name) ? FileKind::Regular : FileKind::Missing;
    return IoResult::Ok;
}

IoResult OsDiskSpace(const char*, uint64_t& freeClusters, uint32_t& clusterBytes) {
    // A constant 8 GiB (2^24 clusters of 512 bytes), whatever the files take up.
    freeClusters = uint64_t{1} << 24;
    clusterBytes = 512;
    return IoResult::Ok;
}

IoResult OsFindEntry(const char* name, uint8_t, DirEntry& entry) {
    const auto it = Files().find(name);
    if (it == Files().end()) return IoResult::NotFound;
    // Capped because the entry's size has 32 bits.
    entry.size = static_cast<uint32_t>(std::min<size_t>(it->second.size(), 0xFFFFFFFFu));
    entry.attributes = AttrArchive;
    std::snprintf(entry.name.text, sizeof entry.name.text, "%s", name);
    return IoResult::Ok;
}
