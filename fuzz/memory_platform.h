// An in-memory stand-in for the platform layer, so that the whole upgrade
// program can run inside a fuzzer, thousands of times a second: files live
// in a map, the console is recorded, key waits return at once, the heap
// hands out separate blocks (an overrun of the work area then crashes under
// AddressSanitizer) and the end of the program is an exception.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ProgramEnd {
    int code;
};

struct MemoryPlatform {
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> lines;  // console lines, line ends removed
};

extern MemoryPlatform memoryPlatform;

// Forgets every file, open handle, console line and heap block.
void ResetMemoryPlatform();
