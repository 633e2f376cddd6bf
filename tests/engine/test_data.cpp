/*
 * Builds byte sequences with different kinds of repetition, from noise and constant bytes to
 * text-like data and tables. The seeded builders each keep their own Lcg, so one call never
 * affects another, but the order of draws matters: an added draw changes what follows it. Builders
 * that append whole pieces go past n and then cut back, so the last piece may be incomplete.
 */
#include "test_data.h"

#include <array>
#include <fstream>
#include <iterator>
#include <string_view>

std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
    Lcg r(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(r.Next() >> 7);
    return v;
}

std::vector<uint8_t> ZeroBytes(size_t n) { return std::vector<uint8_t>(n, 0); }

std::vector<uint8_t> TextBytes(size_t n, uint64_t seed) {
    static constexpr std::array<std::string_view, 24> words = {
        "the", "upgrade", "file", "window", "copy", "of", "and", "a", "version", "byte", "length", "stream",
        "Tarvin", "is", "to", "program", "press", "any", "key", "found", "table", "in", "code", "block"};
    Lcg r(seed);
    std::vector<uint8_t> v;
    v.reserve(n + 256);
    while (v.size() < n) {
        if (v.size() > 4000 && r.Below(8) == 0) {
            // Repeat an earlier sentence-sized piece, near or far.
            const size_t back = 20 + r.Below(3900);
            const size_t len = 10 + r.Below(80);
            // The distance is at most 3,919 and v holds at least 4,001 bytes here, so from is
            // never below 82.
            const size_t from = v.size() - back;
            // len can exceed back, so the copy may read bytes it has just appended: distance 20
            // with length 50 repeats the same 20 bytes two and a half times.
            for (size_t i = 0; i < len; ++i) v.push_back(v[from + i]);
            continue;
        }
        const unsigned count = 3 + r.Below(12);
        for (unsigned i = 0; i < count; ++i) {
            const std::string_view w = words[r.Below(words.size())];
            v.insert(v.end(), w.begin(), w.end());
            v.push_back(i + 1 == count ? '.' : ' ');
        }
        v.push_back(r.Below(4) == 0 ? '\n' : ' ');
    }
    v.resize(n);
    return v;
}

std::vector<uint8_t> RunBytes(size_t n, uint64_t seed) {
    Lcg r(seed);
    std::vector<uint8_t> v;
    v.reserve(n + 300);
    while (v.size() < n) v.insert(v.end(), 1 + r.Below(300), static_cast<uint8_t>(r.Next()));
    v.resize(n);
    return v;
}

// One record takes 12 bytes, so n = 16 gives a whole record and the 4-byte counter of the next.
std::vector<uint8_t> RecordBytes(size_t n, uint64_t seed) {
    Lcg r(seed);
    std::vector<uint8_t> v;
    v.reserve(n + 16);
    uint32_t counter = 0x1000;
    auto put32 = [&](uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    while (v.size() < n) {
        put32(counter);
        counter += 4 + 4 * r.Below(4);
        v.push_back(static_cast<uint8_t>(r.Below(16)));
        v.push_back(0);
        put32(r.Below(8) == 0 ? r.Next() : 0x00400000u + 16 * r.Below(64));
        v.push_back(static_cast<uint8_t>(r.Below(3) == 0 ? 0xFF : 0x00));
        v.push_back(0x90);
    }
    v.resize(n);
    return v;
}

std::vector<uint8_t> MachineExecutable(size_t n, std::string* path) {
    for (const char* candidate : {"/usr/bin/cmake", "/bin/bash", "/usr/bin/env", "/bin/ls"}) {
        std::ifstream f(candidate, std::ios::binary);
        if (!f) continue;
        std::vector<uint8_t> v;
        v.reserve(n);
        std::istreambuf_iterator<char> it(f), end;
        for (; it != end && v.size() < n; ++it) v.push_back(static_cast<uint8_t>(*it));
        // A file that yields nothing passes the turn to the next candidate; with n = 0 that leaves
        // path untouched.
        if (v.empty()) continue;
        if (path) *path = candidate;
        return v;
    }
    return {};
}
