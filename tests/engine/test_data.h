// Deterministic inputs for the engine tests, built from a fixed LCG so they
// are the same on every machine, plus one real executable of this machine
// for a round trip on typical binary data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Lcg {
    uint64_t state;
    explicit Lcg(uint64_t seed) : state(seed) {}
    uint32_t Next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    uint32_t Below(uint32_t n) { return Next() % n; }
};

std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed);
std::vector<uint8_t> ZeroBytes(size_t n);
// Words from a small vocabulary, with punctuation, line ends and some
// sentences repeated verbatim from a few kilobytes back.
std::vector<uint8_t> TextBytes(size_t n, uint64_t seed);
// Runs of one byte, 1 to 300 long, of random bytes.
std::vector<uint8_t> RunBytes(size_t n, uint64_t seed);
// Records of little-endian counters, small integers, offsets and an
// occasional random word: the look of tables in an executable.
std::vector<uint8_t> RecordBytes(size_t n, uint64_t seed);

// The first n bytes of an executable on this machine, or empty if none of
// the usual ones can be read.
std::vector<uint8_t> MachineExecutable(size_t n, std::string* path = nullptr);
