// Gathers the blocks that an engine's WriteBlock hands over (10,240 bytes
// at most each) into fewer, larger writes, in the room the platform gives
// (OutputGatherRoom: 1 MiB where it has it): a hundred megabytes then go out
// in a hundred writes instead of ten thousand, which the OS handles in a
// fraction of the time. The engine's calls stay as they are; only what the
// host does with each block changes. Without room every block is written as
// it comes, as before. The upgrade program's sink and tvpack's both use it.
//
// `write` is the host's own write of a span of bytes, which ends the run
// itself on failure (Fatal, an exception). Bytes still gathered when a run
// ends early are dropped with the output they belong to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

struct OutputGather {
    std::span<uint8_t> room;  // empty: each block goes out as it comes
    size_t fill = 0;
};

// Takes one block: into the room, whose whole content goes to `write` as
// soon as it is full; without room, straight to `write`.
template <class Write>
void GatherBlock(OutputGather& gather, std::span<const uint8_t> block, Write&& write) {
    if (gather.room.empty()) {
        write(block);
        return;
    }
    while (!block.empty()) {
        const size_t space = gather.room.size() - gather.fill;
        const size_t n = block.size() < space ? block.size() : space;
        std::memcpy(gather.room.data() + gather.fill, block.data(), n);
        gather.fill += n;
        block = block.subspan(n);
        if (gather.fill == gather.room.size()) {
            gather.fill = 0;
            write(std::span<const uint8_t>(gather.room));
        }
    }
}

// Writes what is gathered; the output is then complete.
template <class Write>
void FlushGathered(OutputGather& gather, Write&& write) {
    if (gather.fill == 0) return;
    const size_t n = gather.fill;
    gather.fill = 0;
    write(std::span<const uint8_t>(gather.room.data(), n));
}
