// The benchmark corpus: a fixed mix of machine code and text gathered from
// this machine's own files. On one machine it is the same bytes every run,
// so runs before and after a change compare like with like.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

enum class CorpusKind { Binary, Text };

// Where part of the corpus comes from. Files are taken in sorted path
// order, regular files only (symlinks skipped), each cut to fileCap bytes,
// until the source has given `quota` bytes; a source that falls short hands
// the rest of its quota to the next source of the same kind.
struct CorpusSource {
    const char* directory;
    CorpusKind kind;
    bool recursive;
    uint64_t quota;
    uint64_t fileCap;
};

struct CorpusSourceTally {
    std::string directory;
    CorpusKind kind = CorpusKind::Binary;
    unsigned files = 0;
    uint64_t bytes = 0;
};

struct Corpus {
    std::vector<uint8_t> bytes;
    std::vector<CorpusSourceTally> sources;  // empty when loaded from a file
    std::string origin;                      // the file it was loaded from, if any
};

// The default mix: about 8 MiB of executables and libraries, 4 MiB of text.
std::span<const CorpusSource> DefaultCorpusSources();

Corpus BuildCorpus(std::span<const CorpusSource> sources);

// Reads a whole file; on failure returns false and says why in `error`.
bool LoadFileBytes(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

// Writes through a temporary file in the same directory and renames it into
// place, so an existing file is either replaced whole or left as it was.
bool WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes, std::string& error);

void PrintCorpusSummary(const Corpus& corpus, std::FILE* out);

// 12345678 -> "12,345,678".
std::string GroupDigits(uint64_t value);
