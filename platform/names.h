// How the programs read a file name, the same on every OS and above it:
// where its directory part ends, and when two names are the same name to
// the system the game was made for. Depends on nothing, so the OS halves,
// the replacement module and the tools share the one rule.
#pragma once

#include <cstddef>

// Length of the directory part of `name`, its last separator included (0
// for a bare name), so that the directory part and an entry name a file
// beside it. Every OS's separators count, '/', '\' and a drive's ':': on
// POSIX a name with a backslash then builds a sibling with the same
// backslash, which is the same directory again.
template <typename Char>
constexpr size_t DirectoryLength(const Char* name) {
    size_t length = 0;
    for (size_t i = 0; name[i] != 0; ++i)
        if (name[i] == '/' || name[i] == '\\' || name[i] == ':') length = i + 1;
    return length;
}

// The entry's name alone, behind its directory part.
constexpr const char* BareName(const char* name) { return name + DirectoryLength(name); }

static_assert(DirectoryLength("tarvin.exe") == 0 && DirectoryLength("C:GAME\\T.EXE") == 7 &&
              DirectoryLength(L"a/b") == 2 && BareName("dir/sub\\x.exe")[0] == 'x');

// Names compare as on the system the game was made for: ASCII letters
// without regard to case, every other byte as it stands.
constexpr bool SameIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return *a == *b;
}
static_assert(SameIgnoringCase("TARVIN.EXE", "tarvin.exe") && !SameIgnoringCase("tarvin.exe", "tarvin.ex"));
