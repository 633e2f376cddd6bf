/*
 * Builds repeatable test data and a temporary directory to hold it. GameLike makes seeded filler;
 * OldGame, NewGame and MzStub write header bytes over its start, and OwnExe appends a payload to
 * such a stub. The journal builders lay out the record bytes themselves, so a journal can be
 * planted without running a replacement.
 */
#include "tests/common/game_files.h"

#include "host/buffer_codec.h"
#include "host/crc32.h"
#include "host/exe_format.h"
#include "host/payload.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stdlib.h>
#include <sys/stat.h>

namespace {

constexpr uint8_t OldHeader[16] = {0x4D, 0x5A, 0x60, 0x01, 0x39, 0x01, 0x09, 0x0B,
                                   0xC4, 0x02, 0x8B, 0x07, 0x8B, 0xA7, 0xDD, 0x27};

struct Lcg {
    uint32_t state;
    uint32_t Next() {
        state = state * 1664525u + 1013904223u;
        // The low bits of a generator modulo 2^32 repeat with short periods, so the lowest eight
        // are dropped.
        return state >> 8;
    }
};

}  // namespace

// The same length and seed give the same bytes; the last word or triple is cut short to fit the
// length exactly.
Bytes GameLike(uint32_t length, uint32_t seed) {
    static const char* const words[] = {"TARVIN", "level ", "sprite", "\x00\x00\x00\x00", "MOV AX,", "\x90\x90",
                                        "score:", "dungeon", "\xCD\x21", "palette"};
    Bytes out;
    out.reserve(length);
    Lcg lcg{seed};
    while (out.size() < length) {
        const uint32_t r = lcg.Next();
        if (r % 3 == 0) {
            const char* w = words[(r >> 4) % 10];
            // strlen gives 0 for the entry that starts with a zero byte; the minimum of 2 makes it
            // add two zeros instead of nothing.
            const size_t n = std::max<size_t>(std::strlen(w), 2);
            for (size_t i = 0; i < n && out.size() < length; ++i) out.push_back(static_cast<uint8_t>(w[i]));
        } else {
            for (int i = 0; i < 3 && out.size() < length; ++i) out.push_back(static_cast<uint8_t>(lcg.Next()));
        }
    }
    return out;
}

// Built on the first call and then shared; OldSize must be at least 16 for the header to fit.
const Bytes& OldGame() {
    static const Bytes bytes = [] {
        Bytes b = GameLike(OldSize, 15);
        std::copy(std::begin(OldHeader), std::end(OldHeader), b.begin());
        return b;
    }();
    return bytes;
}

const Bytes& NewGame() {
    static const Bytes bytes = [] {
        Bytes b = GameLike(NewSize, 16);
        // The new build's own header: same signature, its own sizes.
        const uint8_t header[] = {0x4D, 0x5A, 0xE0, 0x01, 0x3A, 0x01};
        std::copy(std::begin(header), std::end(header), b.begin());
        return b;
    }();
    return bytes;
}

// The stub's size comes from the same two values that its header stores, low byte first: 160 and
// 23 become A0 00 17 00.
Bytes MzStub(uint16_t bytesInLastPage, uint16_t pages) {
    Bytes stub = GameLike(LoadImageSize(bytesInLastPage, pages), 99);
    const uint8_t header[] = {0x4D, 0x5A, static_cast<uint8_t>(bytesInLastPage), static_cast<uint8_t>(bytesInLastPage >> 8),
                              static_cast<uint8_t>(pages), static_cast<uint8_t>(pages >> 8)};
    std::copy(std::begin(header), std::end(header), stub.begin());
    return stub;
}

const Bytes& NewGamePayload() {
    static const Bytes packed = CompressBuffer(NewGame());
    return packed;
}

Bytes WithTrailer(Bytes stream, const Bytes& plain) {
    // Made before the insert, so the size is the packed stream's alone, while the CRC is of the
    // unpacked bytes.
    const auto trailer = FormatTrailer({static_cast<uint32_t>(stream.size()), Crc32Update(0, plain)});
    stream.insert(stream.end(), trailer.begin(), trailer.end());
    return stream;
}

Bytes OwnExe(const Bytes& payload) {
    Bytes exe = MzStub(160, 23);
    exe.insert(exe.end(), payload.begin(), payload.end());
    return exe;
}

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tvpatch-e2e-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::Write(const std::string& name, const Bytes& bytes, unsigned mode) const {
    const std::string full = At(name);
    {
        std::ofstream f(full, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!f) throw std::runtime_error("cannot write " + full);
    }
    // Set after the file is closed, so a read-only mode cannot hinder this write and the umask
    // does not alter the result.
    chmod(full.c_str(), mode);
}

// A file that cannot be opened reads as empty, just like one of length 0.
Bytes ScratchDir::Read(const std::string& name) const {
    std::ifstream f(At(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

unsigned ScratchDir::Mode(const std::string& name) const {
    struct stat st {};
    if (stat(At(name).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::set<std::string> ScratchDir::Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.insert(e.path().filename().string());
    return names;
}

std::string Line(const std::string& text) { return text + "\r\n"; }

namespace {

// The record takes 21 bytes plus the name: 4 + 8 + 4 + 1 before it and 4 after, so GAME.EXE gives
// 29. The name's length has one byte, so a target may have at most 255.
Bytes JournalRecord(uint8_t version, const std::string& target, uint64_t length, uint32_t crc) {
    Bytes journal = {'T', 'V', 'J', version};
    for (int i = 0; i < 8; ++i) journal.push_back(static_cast<uint8_t>(length >> (8 * i)));
    for (int i = 0; i < 4; ++i) journal.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    journal.push_back(static_cast<uint8_t>(target.size()));
    journal.insert(journal.end(), target.begin(), target.end());
    // Computed before its own bytes are appended, so it covers all that precedes them.
    const uint32_t check = Crc32Update(0, journal);
    for (int i = 0; i < 4; ++i) journal.push_back(static_cast<uint8_t>(check >> (8 * i)));
    return journal;
}

}  // namespace

Bytes JournalFor(const std::string& target, const Bytes& contents) {
    return JournalRecord(2, target, contents.size(), Crc32Update(0, contents));
}

// Length and CRC stay zero, as no contents are recorded yet; version 3 sets it apart from
// JournalFor's 2.
Bytes BegunJournalFor(const std::string& target) { return JournalRecord(3, target, 0, 0); }
