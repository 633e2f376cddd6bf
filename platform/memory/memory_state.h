// State that the in-memory half shares between its files: the open files
// and the removal registry. The files themselves and what the program
// wrote are in memoryPlatform (memory_platform.h).
#pragma once

#include "platform/memory/memory_platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace memory {

struct OpenFile {
    std::string name;
    uint64_t position = 0;
    uint16_t recordSize = 1;
    bool open = false;
    bool held = false;  // opened by FileOpenUnheld
};

// Indexed by File::handle; a closed file keeps its slot until the reset.
extern std::vector<OpenFile> handles;
// The names that every way out removes.
extern std::vector<std::string> registered;

void Unregister(const std::string& name);

// Gives back every heap block.
void FreeHeap();

}  // namespace memory
