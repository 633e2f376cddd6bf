// Recognising the version-1.5 game executable: a directory entry of the
// name, of exactly the old size, whose first 16 bytes are the old build's MZ
// header. Identification only reads and reports nothing; every failure is
// simply "not this file".
#include "driver/upgrade.h"

bool FileExists(const char* name) {
    DirEntry entry;
    return FindEntry(name, SearchMask, entry) == IoResult::Ok;
}

uint32_t DirectorySize(const char* name) {
    // Called only after FileExists agreed, so the search's status is not
    // looked at again; a failed search leaves size 0, which never matches.
    DirEntry entry;
    (void)FindEntry(name, SearchMask, entry);
    return entry.size;
}

bool IsUpgradeTarget(const char* name) {
    bool answer = false;
    if (!FileExists(name)) return answer;
    if (DirectorySize(name) != UpgradeSourceSize) return answer;
    // Read and write access, as for every existing file: a read-only file
    // cannot be upgraded in place, so it is not a target.
    File file;
    if (FileOpen(file, name, 1) != IoResult::Ok) return answer;
    answer = true;
    // All 16 bytes are read even after a mismatch.
    for (const uint8_t expected : expectedHeader) {
        uint8_t byte = 0;
        if (FileReadRecord(file, &byte) != IoResult::Ok || byte != expected) answer = false;
    }
    (void)FileClose(file);
    return answer;
}
