// The in-memory half's heap: every block a separate allocation of exactly
// the size asked, so that AddressSanitizer's red zone starts right behind
// it and an overrun of the work area stops the run where it happens, which
// the fixed arena of platform/heap.cpp would let pass into its neighbour.
#include "platform/memory/memory_state.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdlib>

namespace {

std::vector<void*> heapBlocks;

}  // namespace

void memory::FreeHeap() {
    for (void* b : heapBlocks) std::free(b);
    heapBlocks.clear();
}

void* AllocAligned(uint16_t size) {
    // malloc's blocks start on a 16-byte boundary here; should one not, the
    // run would test something else than the programs do.
    void* block = std::malloc(size);
    if (block == nullptr || reinterpret_cast<uintptr_t>(block) % 16 != 0) std::abort();
    heapBlocks.push_back(block);
    return block;
}

void FreeAligned(void* block, uint16_t) {
    heapBlocks.erase(std::find(heapBlocks.begin(), heapBlocks.end(), block));
    std::free(block);
}

uint32_t HeapAvailable() { return HeapSize; }
