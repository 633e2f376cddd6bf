// The DOS program's whole upgrade, made countable: the driver, the
// replacement, the engine and the rest of the program as the DOS program
// builds them (the small target, the same compiler, flags and C library
// procedures), but as 32-bit code for Linux instead of 16-bit code for DOS,
// which differ only in size prefixes. In place of DOS's half of the
// platform layer this file gives a game directory in memory, whose files
// DOS would move outside the emulated machine (DOSBox's file calls are its
// own code, not the machine's): valgrind's callgrind, told to leave the Os*
// procedures out (scripts/bench_dos.sh), then counts the instructions the
// machine runs for the upgrade, by function, the same every run. The few
// that the DOS half's wrappers and DOS's own entry add per file call are
// not in it; the number of calls is printed, to weigh them.
// scripts/bench_dos.sh builds and counts it; it is no part of the builds.
//
//   dos_upgrade_count OLD PATCH NEW    runs the upgrade of OLD (as
//                                      "tarvin.exe") by PATCH (as
//                                      "tvpatch.exe"); exit 0 when it
//                                      upgraded the game to NEW
#include "driver/upgrade.h"
#include "platform/os.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(__i386__) || !TV_SMALL_TARGET
#error "build for 32-bit x86 as the small target (scripts/bench_dos.sh does)"
#endif

// The few Linux calls needed, through the 32-bit system-call gate: the
// program runs freestanding, with the DOS program's own C library
// procedures and no other library, so that what valgrind counts is only
// what the DOS program would run.
namespace linux_calls {

int System(int number, uintptr_t a, uintptr_t b, uintptr_t c) {
    int result;
    asm volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}

[[noreturn]] void Exit(int code) {
    (void)System(1, static_cast<uintptr_t>(code), 0, 0);
    __builtin_unreachable();
}

void Write(const char* text, size_t length) { (void)System(4, 1, reinterpret_cast<uintptr_t>(text), length); }

// The whole file `path` into `to` (at most `room` bytes); its length, or -1.
long ReadWholeFile(const char* path, uint8_t* to, size_t room) {
    const int fd = System(5, reinterpret_cast<uintptr_t>(path), 0, 0);  // open, read only
    if (fd < 0) return -1;
    size_t length = 0;
    for (int n; (n = System(3, static_cast<uintptr_t>(fd), reinterpret_cast<uintptr_t>(to + length),
                            room - length)) > 0;)
        length += static_cast<size_t>(n);
    (void)System(6, static_cast<uintptr_t>(fd), 0, 0);
    return static_cast<long>(length);
}

void WriteNumber(uint32_t n, const char* after) {
    char digits[12];
    size_t i = sizeof digits;
    do digits[--i] = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    Write(digits + i, sizeof digits - i);
    size_t k = 0;
    while (after[k] != '\0') ++k;
    Write(after, k);
}

}  // namespace linux_calls

namespace {

using linux_calls::Exit;

// ---- The game directory --------------------------------------------------------

constexpr unsigned Slots = 8;
constexpr uint32_t FileRoom = 2u << 20;

struct Entry {
    bool used = false;
    char name[MaxPathLength + 1] = {};
    uint32_t size = 0;
    uint8_t data[FileRoom];
};
Entry entries[Slots];

struct Handle {
    Entry* entry = nullptr;
    uint32_t position = 0;
};
Handle handles[16];

uint8_t expected[FileRoom];
uint32_t expectedLength = 0;
uint32_t fileCalls = 0;

Entry* Find(const char* name) {
    for (Entry& e : entries)
        if (e.used && SameIgnoringCase(e.name, name)) return &e;
    return nullptr;
}

Entry* Make(const char* name) {
    for (Entry& e : entries) {
        if (e.used) continue;
        e.used = true;
        e.size = 0;
        // DOS shows every name in capitals.
        size_t i = 0;
        for (; name[i] != '\0' && i < MaxPathLength; ++i)
            e.name[i] = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
        e.name[i] = '\0';
        return &e;
    }
    return nullptr;
}

IoResult Attach(File& file, Entry* entry, uint16_t recordSize) {
    for (unsigned h = 0; h < sizeof handles / sizeof handles[0]; ++h) {
        if (handles[h].entry != nullptr) continue;
        handles[h] = {entry, 0};
        file.handle = static_cast<intptr_t>(h);
        file.recordSize = recordSize == 0 ? 1 : recordSize;
        return IoResult::Ok;
    }
    return IoResult::Failed;
}

Handle& Of(const File& file) { return handles[file.handle]; }

IoResult Open(File& file, const char* name, uint16_t recordSize) {
    ++fileCalls;
    Entry* e = Find(name);
    return e == nullptr ? IoResult::NotFound : Attach(file, e, recordSize);
}

bool Load(const char* path, const char* name) {
    Entry* e = Make(name);
    const long length = linux_calls::ReadWholeFile(path, e->data, FileRoom);
    if (length < 0) return false;
    e->size = static_cast<uint32_t>(length);
    return true;
}

}  // namespace

// ---- DOS's half of the platform layer, in memory ----------------------------------

IoResult OsFileOpen(File& file, const char* name, uint16_t recordSize, bool) { return Open(file, name, recordSize); }
IoResult OsFileOpenRead(File& file, const char* name, uint16_t recordSize, bool) {
    return Open(file, name, recordSize);
}
IoResult OsFileOpenWrite(File&, const char*) { return IoResult::AccessDenied; }  // no devices here
IoResult OsFileCreate(File& file, const char* name) {
    ++fileCalls;
    Entry* e = Find(name);
    if (e == nullptr) e = Make(name);
    if (e == nullptr) return IoResult::DiskFull;
    e->size = 0;
    return Attach(file, e, 1);
}
IoResult OsFileCreateNew(File& file, const char* name, unsigned) {
    ++fileCalls;
    if (Find(name) != nullptr) return IoResult::AlreadyExists;
    Entry* e = Make(name);
    return e == nullptr ? IoResult::DiskFull : Attach(file, e, 1);
}
IoResult OsFileOpenUnheld(File& file, const char* name) { return Open(file, name, 1); }
IoResult OsFileStandard(File&, StandardStream) { return IoResult::NotFound; }
IoResult OsFileReadRecord(File& file, void* record) {
    ++fileCalls;
    Handle& h = Of(file);
    if (h.position + file.recordSize > h.entry->size) return IoResult::EndOfFile;
    std::memcpy(record, h.entry->data + h.position, file.recordSize);
    h.position += file.recordSize;
    return IoResult::Ok;
}
IoResult OsFileRead(File& file, std::span<uint8_t> bytes, uint32_t& moved) {
    ++fileCalls;
    Handle& h = Of(file);
    const uint32_t left = h.position < h.entry->size ? h.entry->size - h.position : 0;
    moved = bytes.size() < left ? static_cast<uint32_t>(bytes.size()) : left;
    std::memcpy(bytes.data(), h.entry->data + h.position, moved);
    h.position += moved;
    return IoResult::Ok;
}
IoResult OsFileWrite(File& file, std::span<const uint8_t> bytes, uint32_t& moved) {
    ++fileCalls;
    Handle& h = Of(file);
    moved = 0;
    if (h.position + bytes.size() > FileRoom) return IoResult::DiskFull;
    std::memcpy(h.entry->data + h.position, bytes.data(), bytes.size());
    h.position += static_cast<uint32_t>(bytes.size());
    if (h.position > h.entry->size) h.entry->size = h.position;
    moved = static_cast<uint32_t>(bytes.size());
    return IoResult::Ok;
}
IoResult OsFileSeek(File& file, uint64_t position) {
    ++fileCalls;
    Of(file).position = static_cast<uint32_t>(position);
    return IoResult::Ok;
}
IoResult OsFileSetLength(File& file, uint64_t length) {
    ++fileCalls;
    Handle& h = Of(file);
    if (length > FileRoom) return IoResult::DiskFull;
    if (length > h.entry->size) std::memset(h.entry->data + h.entry->size, 0, static_cast<size_t>(length - h.entry->size));
    h.entry->size = static_cast<uint32_t>(length);
    h.position = h.entry->size;
    return IoResult::Ok;
}
IoResult OsFileSize(File& file, uint64_t& size) {
    ++fileCalls;
    size = Of(file).entry->size;
    return IoResult::Ok;
}
IoResult OsFileSync(File&) {
    ++fileCalls;
    return IoResult::Ok;
}
void OsFileWriteBehind(File&, uint32_t) {}
std::span<uint8_t> OsOutputGatherRoom() { return {}; }  // as on DOS: no room for it
IoResult OsFileClose(File& file) {
    ++fileCalls;
    if (file.handle < 0) return IoResult::Failed;
    Of(file).entry = nullptr;
    file.handle = -1;
    return IoResult::Ok;
}
bool OsCanReplaceAtomically() { return false; }
IoResult OsFileRename(const char* source, const char* target) {
    ++fileCalls;
    Entry* e = Find(source);
    if (e == nullptr) return IoResult::NotFound;
    if (Find(target) != nullptr) return IoResult::AlreadyExists;
    std::strcpy(e->name, target);
    return IoResult::Ok;
}
IoResult OsFileRenameOver(const char*, const char*) { return IoResult::Failed; }
IoResult OsFileProbeRenameOver(const char*) { return IoResult::Failed; }
IoResult OsFileCopyPermissions(const char*, const char*) {
    ++fileCalls;
    return IoResult::Ok;
}
IoResult OsFileRemove(const char* name) {
    ++fileCalls;
    Entry* e = Find(name);
    if (e == nullptr) return IoResult::NotFound;
    e->used = false;
    return IoResult::Ok;
}
IoResult OsFileKeep(const char*) { return IoResult::Ok; }
IoResult OsDirSync(const char*) {
    ++fileCalls;
    return IoResult::Ok;
}
IoResult OsFileLookup(const char* name, FileName& resolved, FileKind& kind) {
    ++fileCalls;
    const Entry* e = Find(name);
    std::strcpy(resolved.text, e != nullptr ? e->name : name);
    kind = e != nullptr ? FileKind::Regular : FileKind::Missing;
    return IoResult::Ok;
}
IoResult OsFileIdentify(const char*, FileIdentity&) { return IoResult::Failed; }
IoResult OsListEntries(const char*, bool (*visit)(const char* entry, void* context), void* context) {
    ++fileCalls;
    for (const Entry& e : entries)
        if (e.used && !visit(e.name, context)) break;
    return IoResult::Ok;
}
IoResult OsEntryKind(const char* name, FileKind& kind) {
    ++fileCalls;
    kind = Find(name) != nullptr ? FileKind::Regular : FileKind::Missing;
    return IoResult::Ok;
}
IoResult OsDiskSpace(const char*, uint64_t& freeClusters, uint32_t& clusterBytes) {
    ++fileCalls;
    freeClusters = 30000;
    clusterBytes = 2048;
    return IoResult::Ok;
}
IoResult OsFindEntry(const char* name, uint8_t, DirEntry& entry) {
    ++fileCalls;
    const Entry* e = Find(name);
    if (e == nullptr) return IoResult::NotFound;
    entry.attributes = AttrArchive;
    entry.size = e->size;
    std::strcpy(entry.name.text, e->name);
    return IoResult::Ok;
}

// The console and the keyboard: the bytes go to standard output, as DOS
// would write them, and a key is there at once.
void OsConsoleWrite(const char* bytes, unsigned length) { linux_calls::Write(bytes, length); }
const std::string_view OsTextLineEnd = "\r\n";
void OsCopyProgramText(const char* from, char* to, size_t length) { std::memcpy(to, from, length); }
void OsPollBreakKey() {}
void ConsoleClear() {}
bool ConsoleClosesWithProgram() { return false; }
uint8_t WaitKey() { return 13; }
void ServeBreakRequest() {}
void DeferBreakToKeyWait() {}
void PlatformStart() {}
void ToolStart() {}
bool StandardStreamWasOpen(StandardStream) { return true; }
const char* OsGetEnv(const char*) { return nullptr; }
void OsWriteDiagnostic(std::string_view) {}
void OsRequestBreak() {}
void OsKillSelf() { Exit(3); }

// The end: 0 when the game file is the new version.
void ExitProgram(int code) {
    const Entry* game = Find("tarvin.exe");
    const bool upgraded = code == 0 && game != nullptr && game->size == expectedLength &&
                          std::memcmp(game->data, expected, expectedLength) == 0;
    linux_calls::WriteNumber(fileCalls, " file calls\n");
    Exit(upgraded ? 0 : 1);
}

extern "C" [[noreturn]] void CountMain(int argc, char** argv) {
    if (argc != 4) Exit(64);
    if (!Load(argv[1], "tarvin.exe") || !Load(argv[2], "tvpatch.exe")) Exit(66);
    const long length = linux_calls::ReadWholeFile(argv[3], expected, sizeof expected);
    if (length < 0) Exit(66);
    expectedLength = static_cast<uint32_t>(length);
    RunUpgradeProgram();
}

// For 32-bit Linux the compiler makes a comparison for equality a call of
// bcmp, with its arguments on the stack; the DOS program's compiler calls
// memcmp itself.
[[gnu::regparm(0)]] int StackBcmp(const void* a, const void* b, size_t n) asm("bcmp");
int StackBcmp(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n); }

// The entry: argc and argv from the stack into the registers that the
// small target's calling convention (-mregparm=3) passes them in.
asm(".globl _start\n"
    "_start:\n\t"
    "movl (%esp), %eax\n\t"
    "leal 4(%esp), %edx\n\t"
    "andl $-16, %esp\n\t"
    "call CountMain\n");
