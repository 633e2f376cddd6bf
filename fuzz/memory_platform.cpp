/*
 * Keeps files, console lines and heap blocks in process memory, so that a program can run many
 * times in one process without touching the disk. Opening or creating a file appends an entry to a
 * handle table; reads, writes and seeks find that entry by index and then the bytes by name in
 * memoryPlatform.files. Names registered for removal are erased when the program exits, which is a
 * thrown ProgramEnd rather than the end of the process. ResetMemoryPlatform must run between two
 * programs, since handles, registrations and unfreed blocks otherwise carry over.
 */
#include "fuzz/memory_platform.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

MemoryPlatform memoryPlatform;

namespace {

// The entry holds the file's name, not its bytes, so two handles on one name see each other's
// writes but keep their own positions.
struct OpenFile {
    std::string name;
    uint64_t position = 0;
    uint16_t recordSize = 1;
    bool open = false;
};

// Entries are appended and marked closed, not erased, until a reset: a File's handle is an index
// here, and erasing one would shift the others.
std::vector<OpenFile> handles;
std::vector<void*> heapBlocks;
std::vector<std::string> registered;  // removed on the way out
std::string partialLine;

void Unregister(const std::string& name) {
    registered.erase(std::remove(registered.begin(), registered.end(), name), registered.end());
}

// Gives null for a handle out of range, a closed one, or one whose name has since been removed or
// renamed away. The pointer goes into the handles vector, so it holds only until the next Attach.
OpenFile* Lookup(const File& file) {
    if (file.handle < 0 || static_cast<size_t>(file.handle) >= handles.size()) return nullptr;
    OpenFile& f = handles[static_cast<size_t>(file.handle)];
    return f.open && memoryPlatform.files.count(f.name) ? &f : nullptr;
}

void Attach(File& file, const std::string& name, uint16_t recordSize) {
    handles.push_back({name, 0, recordSize, true});
    file.handle = static_cast<intptr_t>(handles.size() - 1);
    file.recordSize = recordSize;
}

}  // namespace

// Blocks are freed here because a program that ends by an exception may not have reached its own
// FreeAligned calls.
void ResetMemoryPlatform() {
    memoryPlatform = {};
    handles.clear();
    for (void* b : heapBlocks) std::free(b);
    heapBlocks.clear();
    registered.clear();
    partialLine.clear();
}

void PlatformStart() {}
void ToolStart() {}
bool StandardStreamWasOpen(StandardStream) { return true; }

// The registered files go before the throw, so whoever catches ProgramEnd already sees the files
// as they stand after the exit.
void ExitProgram(int code) {
    for (const std::string& name : registered) memoryPlatform.files.erase(name);
    registered.clear();
    throw ProgramEnd{code};
}

void ConsoleClear() {}
void ConsoleWrite(std::string_view text) { partialLine += text; }
// Text from earlier ConsoleWrite calls is joined in front: writing "ab" and then the line "c"
// records one line, "abc". Text with no line end after it does not reach memoryPlatform.lines.
void ConsoleWriteLine(std::string_view text) {
    memoryPlatform.lines.push_back(partialLine + std::string(text));
    partialLine.clear();
}
// The count is dropped, so recorded lines do not contain it.
void ConsoleWriteCount(uint32_t) {}
uint8_t WaitKey() { return 13; }

IoResult FileOpen(File& file, const char* name, uint16_t recordSize, bool) {
    if (!memoryPlatform.files.count(name)) return IoResult::NotFound;
    Attach(file, name, recordSize);
    return IoResult::Ok;
}

// The index operator adds a missing name, and clear empties one that was there, so an existing
// file is truncated.
IoResult FileCreate(File& file, const char* name) {
    memoryPlatform.files[name].clear();
    Attach(file, name, 1);
    return IoResult::Ok;
}

IoResult FileOpenRead(File& file, const char* name, uint16_t recordSize, bool) {
    return FileOpen(file, name, recordSize);
}

IoResult FileOpenWrite(File&, const char*) { return IoResult::AccessDenied; }

IoResult FileCreateNew(File& file, const char* name, unsigned flags) {
    // The test must come before the index operator below, which would itself create the entry.
    if (memoryPlatform.files.count(name)) return IoResult::AlreadyExists;
    memoryPlatform.files[name].clear();
    if (flags & CreateRemoveOnExit) registered.push_back(name);
    Attach(file, name, 1);
    return IoResult::Ok;
}

IoResult FileStandard(File&, StandardStream) { return IoResult::NotFound; }

IoResult FileReadRecord(File& file, void* record) {
    OpenFile* f = Lookup(file);
    if (!f) return IoResult::Failed;
    const auto& bytes = memoryPlatform.files[f->name];
    // A record is delivered whole or not at all. With 4-byte records in a 10-byte file, the third
    // read would need bytes 8 to 11, so it copies nothing, moves to 10 and reports the end.
    if (f->position + f->recordSize > bytes.size()) {
        f->position = bytes.size();
        return IoResult::EndOfFile;
    }
    std::memcpy(record, bytes.data() + f->position, f->recordSize);
    f->position += f->recordSize;
    return IoResult::Ok;
}

IoResult FileRead(File& file, std::span<uint8_t> bytes, uint32_t& moved) {
    moved = 0;
    OpenFile* f = Lookup(file);
    if (!f) return IoResult::Failed;
    const auto& content = memoryPlatform.files[f->name];
    // A seek or a shortened file can leave the position past the end; the test keeps the unsigned
    // subtraction from wrapping. The end of the file is then Ok with moved at 0, unlike in
    // FileReadRecord.
    const uint64_t left = f->position < content.size() ? content.size() - f->position : 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, bytes.size()));
    if (n) std::memcpy(bytes.data(), content.data() + f->position, n);
    f->position += n;
    moved = static_cast<uint32_t>(n);
    return IoResult::Ok;
}

IoResult FileWrite(File& file, std::span<const uint8_t> bytes, uint32_t& moved) {
    moved = 0;
    OpenFile* f = Lookup(file);
    if (!f) return IoResult::Failed;
    auto& content = memoryPlatform.files[f->name];
    // Grows the file but does not shorten it, and fills a gap with zeros: 4 bytes written at 14 in
    // a 10-byte file make it 18 long, with 10 to 13 zero.
    if (content.size() < f->position + bytes.size()) content.resize(f->position + bytes.size());
    std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<ptrdiff_t>(f->position));
    f->position += bytes.size();
    moved = static_cast<uint32_t>(bytes.size());
    return IoResult::Ok;
}

IoResult FileSeek(File& file, uint64_t position) {
    OpenFile* f = Lookup(file);
    if (!f) return IoResult::Failed;
    f->position = position;
    return IoResult::Ok;
}

IoResult FileSetLength(File& file, uint64_t length) {
    OpenFile* f = Lookup(file);
    if (!f) return IoResult::Failed;
    memoryPlatform.files[f->name].resize(static_cast<size_t>(length));
    return IoResult::Ok;
}

IoResult FileSize(File& file, uint64_t& size) {
    size = 0;
    OpenFile* f = Lookup(file);
    if (!f) return IoResult::Failed;
    size = memoryPlatform.files[f->name].size();
    return IoResult::Ok;
}

IoResult FileSync(File& file) { return Lookup(file) ? IoResult::Ok : IoResult::Failed; }

IoResult FileClose(File& file) {
    OpenFile* f = Lookup(file);
    // Cleared after the lookup, which needs it, and even when that fails, so a second close
    // reports Failed.
    file.handle = -1;
    if (!f) return IoResult::Failed;
    f->open = false;
    return IoResult::Ok;
}

bool CanReplaceAtomically() { return true; }

IoResult FileRename(const char* source, const char* target) {
    auto it = memoryPlatform.files.find(source);
    if (it == memoryPlatform.files.end()) return IoResult::NotFound;
    if (memoryPlatform.files.count(target)) return IoResult::AlreadyExists;
    auto bytes = std::move(it->second);
    memoryPlatform.files.erase(it);
    memoryPlatform.files[target] = std::move(bytes);
    // The registration follows the file to its new name, so it is still removed on exit.
    for (std::string& r : registered)
        if (r == source) r = target;
    return IoResult::Ok;
}

IoResult FileRenameOver(const char* source, const char* target) {
    auto it = memoryPlatform.files.find(source);
    if (it == memoryPlatform.files.end()) return IoResult::NotFound;
    auto bytes = std::move(it->second);
    memoryPlatform.files.erase(it);
    memoryPlatform.files[target] = std::move(bytes);
    // Unlike in FileRename, the source's registration is dropped rather than moved, so the
    // finished file outlives the exit.
    Unregister(source);
    return IoResult::Ok;
}

IoResult FileCopyPermissions(const char* from, const char* to) {
    return memoryPlatform.files.count(from) && memoryPlatform.files.count(to) ? IoResult::Ok : IoResult::NotFound;
}

IoResult FileRemove(const char* name) {
    if (!memoryPlatform.files.erase(name)) return IoResult::NotFound;
    // Without this, a later file of the same name would be erased on exit.
    Unregister(name);
    return IoResult::Ok;
}

IoResult FileKeep(const char* name) {
    Unregister(name);
    return IoResult::Ok;
}

IoResult DirSync(const char*) { return IoResult::Ok; }

IoResult FileLookup(const char* name, FileName& resolved, FileKind& kind) {
    std::snprintf(resolved.text, sizeof resolved.text, "%s", name);
    kind = memoryPlatform.files.count(name) ? FileKind::Regular : FileKind::Missing;
    return IoResult::Ok;
}

IoResult ListEntries(const char*, bool (*visit)(const char* entry, void* context), void* context) {
    // The names are copied first because visit may add or remove files, which could invalidate an
    // iterator into the map.
    std::vector<std::string> names;
    for (const auto& [name, bytes] : memoryPlatform.files) names.push_back(name);
    for (const std::string& name : names)
        if (!visit(name.c_str(), context)) break;
    return IoResult::Ok;
}

IoResult EntryKind(const char* name, FileKind& kind) {
    kind = memoryPlatform.files.count(name) ? FileKind::Regular : FileKind::Missing;
    return IoResult::Ok;
}

IoResult DiskSpace(const char*, uint64_t& freeClusters, uint32_t& clusterBytes) {
    // 2^24 clusters of 512 bytes give 8 GiB free, however much the files hold.
    freeClusters = uint64_t{1} << 24;
    clusterBytes = 512;
    return IoResult::Ok;
}

IoResult RemoveLeftovers(const char*, bool (*isLeftover)(const char* entry, void* context), void* context,
                         uint32_t& removed) {
    removed = 0;
    std::vector<std::string> names;
    for (const auto& [name, bytes] : memoryPlatform.files) names.push_back(name);
    for (const std::string& name : names) {
        if (isLeftover(name.c_str(), context)) {
            memoryPlatform.files.erase(name);
            ++removed;
        }
    }
    return IoResult::Ok;
}

IoResult FindEntry(const char* name, uint8_t, DirEntry& entry) {
    const auto it = memoryPlatform.files.find(name);
    if (it == memoryPlatform.files.end()) return IoResult::NotFound;
    // The entry's size is set from 32 bits, so a larger file is reported as 0xFFFFFFFF instead of
    // wrapping to a small number.
    entry.size = static_cast<uint32_t>(std::min<size_t>(it->second.size(), 0xFFFFFFFFu));
    entry.attributes = AttrArchive;
    std::snprintf(entry.name.text, sizeof entry.name.text, "%s", name);
    return IoResult::Ok;
}

void* AllocAligned(uint16_t size) {
    // Exactly the size asked, so the sanitizer's red zone starts right
    // behind the block; malloc's blocks start on a 16-byte boundary here.
    void* block = std::malloc(size);
    if (block == nullptr || reinterpret_cast<uintptr_t>(block) % 16 != 0) std::abort();
    heapBlocks.push_back(block);
    return block;
}

void FreeAligned(void* block, uint16_t) {
    // The block must come from AllocAligned and not be freed yet, since erasing the end iterator
    // is undefined. Taking it off the list keeps ResetMemoryPlatform from freeing it again.
    heapBlocks.erase(std::find(heapBlocks.begin(), heapBlocks.end(), block));
    std::free(block);
}

// A constant: it does not fall as blocks are allocated.
uint32_t HeapAvailable() { return HeapSize; }
