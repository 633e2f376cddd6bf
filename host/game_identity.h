// What identifies version 1.5 of the game, the file that the upgrade program
// rewrites: its exact size and its first 16 bytes, the start of that
// build's own MZ header. The upgrade program recognises its target by them,
// and tvpack refuses a new version that they would recognise, since the
// upgrade would find such a "new" version again on every run.
//
// The header bytes as MZ fields: "MZ", 352 bytes in the last page, 313
// pages ((313 - 1) * 512 + 352 = 160,096, the size: nothing lies behind
// the load image), 2,825 relocations, 708 header paragraphs (the 28-byte
// fixed part and the relocations), 1,931 and 42,891 extra paragraphs, and
// the initial stack segment 0x27DD: one particular build.
#pragma once

#include <array>
#include <cstdint>
#include <span>

inline constexpr uint32_t UpgradeSourceSize = 160096;
inline constexpr std::array<uint8_t, 16> expectedHeader = {
    0x4D, 0x5A, 0x60, 0x01, 0x39, 0x01, 0x09, 0x0B, 0xC4, 0x02, 0x8B, 0x07, 0x8B, 0xA7, 0xDD, 0x27,
};

// Whether a file of `size` bytes that begins with `firstBytes` is the one
// that the upgrade program takes for version 1.5. The upgrade program reads
// the bytes its own way (identify.cpp) and compares them with the same two
// facts.
constexpr bool IsUpgradeSource(uint64_t size, std::span<const uint8_t> firstBytes) {
    if (size != UpgradeSourceSize || firstBytes.size() < expectedHeader.size()) return false;
    for (size_t i = 0; i < expectedHeader.size(); ++i)
        if (firstBytes[i] != expectedHeader[i]) return false;
    return true;
}
