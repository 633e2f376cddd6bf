// Game files for the tests that run the upgrade program: scratch
// directories, the synthetic version-1.5 and version-1.6 files, and
// "tvpatch.exe" made of an MZ stub and a packed payload.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t OldSize = 160096;
inline constexpr uint32_t NewSize = 160224;

// The synthetic version-1.5 file: the 16 expected header bytes and
// deterministic noise up to 160,096 bytes.
const Bytes& OldGame();
// The synthetic version-1.6 file, 160,224 bytes of mixed text and noise.
const Bytes& NewGame();
// Deterministic data of any length, compressible like a program file.
Bytes GameLike(uint32_t length, uint32_t seed);

// An MZ stub whose header describes a load image of the given pages.
Bytes MzStub(uint16_t bytesInLastPage, uint16_t pages);
// The packed stream of NewGame(), computed once.
const Bytes& NewGamePayload();
// `stream` behind its check trailer's magic, length and CRC of `plain`.
Bytes WithTrailer(Bytes stream, const Bytes& plain);
// The usual "tvpatch.exe": a 23-page stub (11,424 bytes) and `payload`.
Bytes OwnExe(const Bytes& payload);

// The journal that the journaled replacement leaves for `target` and its
// new `contents` at its commit point (the commit record; the release before
// wrote it the same): the tag TVJ 2, the contents' length (64 bits) and
// CRC-32, the name behind its length byte, and the CRC-32 of all of these.
Bytes JournalFor(const std::string& target, const Bytes& contents);

// The journal as the journaled path writes it before it makes the new file:
// the begun record, tag TVJ 3, length and CRC 0, the name, the check.
Bytes BegunJournalFor(const std::string& target);

// A fresh directory, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string At(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const Bytes& bytes, unsigned mode = 0644) const;
    Bytes Read(const std::string& name) const;
    unsigned Mode(const std::string& name) const;
    std::set<std::string> Names() const;

private:
    std::string path_;
};

// One console line as the program writes it.
std::string Line(const std::string& text);
