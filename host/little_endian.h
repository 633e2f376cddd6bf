// Numbers of several bytes in the buffers that the programs read and write
// (the MZ and PE headers, the payload's trailer, a packed stream's header as
// a host sees it, the replacement's journal) are little-endian: read and
// written here, at a byte offset into the buffer, and nowhere else. Depends
// on nothing. The engine, which depends on nothing either, moves its
// stream's header through its own byte streams instead: that is stream I/O,
// a byte at a time, not the packing of a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr uint16_t Le16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
constexpr uint32_t Le32(std::span<const uint8_t> bytes, size_t at) {
    return uint32_t{Le16(bytes, at)} | uint32_t{Le16(bytes, at + 2)} << 16;
}
constexpr uint64_t Le64(std::span<const uint8_t> bytes, size_t at) {
    return uint64_t{Le32(bytes, at)} | uint64_t{Le32(bytes, at + 4)} << 32;
}

constexpr void PutLe16(std::span<uint8_t> bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}
constexpr void PutLe32(std::span<uint8_t> bytes, size_t at, uint32_t value) {
    PutLe16(bytes, at, static_cast<uint16_t>(value));
    PutLe16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}
constexpr void PutLe64(std::span<uint8_t> bytes, size_t at, uint64_t value) {
    PutLe32(bytes, at, static_cast<uint32_t>(value));
    PutLe32(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}
