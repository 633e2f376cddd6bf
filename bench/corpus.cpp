// Gathers the benchmark corpus from system directories, and the small file
// helpers the benchmark programs share.
#include "bench/corpus.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Walks a list of source directories in order and appends the leading bytes of accepted files to
// one buffer until each source's byte quota is spent. A path goes through listing, prefix reading
// and a content check before its bytes and tally are added, so the tallies add up to the buffer
// size. Quota left over by one source moves to the next of the same kind through a small array
// local to the build. The other functions load or replace whole files and print where the corpus
// came from; they share no state with the build.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// Executables and libraries first, then text; 8 MiB + 4 MiB. Caps keep one
// large file from filling a source on its own.
constexpr std::array<CorpusSource, 5> defaultSources{{
    {"/usr/bin", CorpusKind::Binary, false, 4 * MiB, 128 * KiB},
    {"/usr/lib/x86_64-linux-gnu", CorpusKind::Binary, false, 4 * MiB, 128 * KiB},
    {"/usr/share/common-licenses", CorpusKind::Text, false, 512 * KiB, 64 * KiB},
    {"/usr/include", CorpusKind::Text, true, 2 * MiB + 512 * KiB, 64 * KiB},
    {"/usr/share/doc", CorpusKind::Text, true, 1 * MiB, 64 * KiB},
}};

// Regular files under `directory`, sorted by path bytes so the order does
// not depend on the file system or the locale. Unreadable parts are skipped.
std::vector<std::string> ListRegularFiles(const std::string& directory, bool recursive) {
    // A directory that is missing or cannot be opened sets `ec`, so the loop does not start and
    // the result is empty. An error halfway through ends the walk but keeps the paths found so
    // far.
    std::vector<std::string> paths;
    std::error_code ec;
    auto take = [&](const fs::directory_entry& entry) {
        // Kept apart from `ec` so that one entry with an unreadable status is passed over without
        // ending the walk.
        std::error_code statusError;
        // Looks at the entry itself rather than its target, so a link and the file it points to do
        // not both enter the corpus.
        const fs::file_status status = entry.symlink_status(statusError);
        if (!statusError && fs::is_regular_file(status)) paths.push_back(entry.path().string());
    };
    if (recursive) {
        fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) take(*it);
    } else {
        fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) take(*it);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The first `cap` bytes of a file; empty when it cannot be read.
std::vector<uint8_t> ReadPrefix(const std::string& path, uint64_t cap) {
    std::vector<uint8_t> bytes;
    std::ifstream in(path, std::ios::binary);
    if (!in) return bytes;
    // The buffer is sized for the full cap first and then cut to what the read delivered; a 10 KiB
    // file under a 64 KiB cap ends up as 10 KiB.
    bytes.resize(cap);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(cap));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// The length test comes first because `std::equal` would otherwise read past the end of a prefix
// shorter than the magic.
bool StartsWith(std::span<const uint8_t> bytes, std::span<const uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Keeps out the scripts that share the binary directories with real executables. A prefix of fewer
// than four bytes does not pass.
bool IsElf(std::span<const uint8_t> bytes) {
    constexpr std::array<uint8_t, 4> elf{0x7F, 'E', 'L', 'F'};
    return StartsWith(bytes, elf);
}

// Text here means no NUL byte and not one of the common packed formats that
// /usr/share/doc is full of (short packed files can lack a NUL by chance).
bool IsText(std::span<const uint8_t> bytes) {
    constexpr std::array<uint8_t, 2> gzip{0x1F, 0x8B};
    constexpr std::array<uint8_t, 3> bzip2{'B', 'Z', 'h'};
    constexpr std::array<uint8_t, 6> xz{0xFD, '7', 'z', 'X', 'Z', 0x00};
    constexpr std::array<uint8_t, 4> zstd{0x28, 0xB5, 0x2F, 0xFD};
    if (StartsWith(bytes, gzip) || StartsWith(bytes, bzip2) || StartsWith(bytes, xz) || StartsWith(bytes, zstd))
        return false;
    // An empty span would count as text here; BuildCorpus drops empty prefixes before it asks.
    return std::find(bytes.begin(), bytes.end(), uint8_t{0}) == bytes.end();
}

const char* KindName(CorpusKind kind) { return kind == CorpusKind::Binary ? "binary" : "text"; }

}  // namespace

// The span refers to an array with static storage, so it stays valid for the whole run.
std::span<const CorpusSource> DefaultCorpusSources() { return defaultSources; }

// Sources are handled in the order given, and that order decides both the byte layout of the
// corpus and who receives unused quota.
Corpus BuildCorpus(std::span<const CorpusSource> sources) {
    Corpus corpus;
    uint64_t carry[2] = {0, 0};  // unused quota, per kind
    for (const CorpusSource& source : sources) {
        const size_t kindIndex = source.kind == CorpusKind::Binary ? 0 : 1;
        // If /usr/bin yields 3 of its 4 MiB, the next binary source may take 4 + 1 = 5 MiB. Text
        // quota is not touched by this.
        uint64_t remaining = source.quota + carry[kindIndex];
        CorpusSourceTally tally;
        tally.directory = source.directory;
        tally.kind = source.kind;
        for (const std::string& path : ListRegularFiles(source.directory, source.recursive)) {
            if (remaining == 0) break;
            // The second limit cuts the last file to what is left of the quota, so the subtraction
            // below cannot wrap around. With 20 KiB left and a 64 KiB cap, 20 KiB are read.
            std::vector<uint8_t> bytes = ReadPrefix(path, std::min(source.fileCap, remaining));
            if (bytes.empty()) continue;
            // The check sees only the cut prefix. When fewer than four bytes of a binary quota
            // remain, no file can pass as ELF, and those few bytes are carried on.
            const bool fits = source.kind == CorpusKind::Binary ? IsElf(bytes) : IsText(bytes);
            if (!fits) continue;
            corpus.bytes.insert(corpus.bytes.end(), bytes.begin(), bytes.end());
            remaining -= bytes.size();
            tally.bytes += bytes.size();
            ++tally.files;
        }
        // Assigned, not added: `remaining` already includes what was carried in, and adding would
        // count it twice.
        carry[kindIndex] = remaining;
        // Pushed even when no file was taken, so the summary shows a source that gave nothing.
        corpus.sources.push_back(tally);
    }
    return corpus;
}

// On failure `bytes` may already have been resized or partly filled, so callers must look at the
// result before using it. An empty file is a success with an empty vector.
bool LoadFileBytes(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // The stream was opened at its end, so the position is the file size. Input that cannot seek
    // reports -1, which the next test catches.
    const std::streamoff size = in.tellg();
    if (size < 0) {
        error = "cannot determine the size of " + path;
        return false;
    }
    bytes.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (in.gcount() != size) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

bool WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes, std::string& error) {
    // The process id keeps two programs writing the same target from sharing a temporary file.
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = "cannot create " + temporary + ": " + std::strerror(errno);
            return false;
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffered bytes, so a full disk shows up in the stream state before
        // the rename. Testing without the close could miss that and replace a good file with a
        // short one.
        out.close();
        if (!out) {
            error = "cannot write " + temporary;
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

void PrintCorpusSummary(const Corpus& corpus, std::FILE* out) {
    // A corpus loaded from a file has no per-source tallies, so one line with its name and size
    // stands in for the table.
    if (!corpus.origin.empty()) {
        std::fprintf(out, "Corpus: %s, %s bytes\n", corpus.origin.c_str(), GroupDigits(corpus.bytes.size()).c_str());
        return;
    }
    unsigned files[2] = {0, 0};
    uint64_t bytes[2] = {0, 0};
    std::fprintf(out, "Corpus taken from this machine:\n");
    for (const CorpusSourceTally& tally : corpus.sources) {
        const size_t k = tally.kind == CorpusKind::Binary ? 0 : 1;
        files[k] += tally.files;
        bytes[k] += tally.bytes;
        std::fprintf(out, "  %-28s %-6s %5u files %13s bytes\n", tally.directory.c_str(), KindName(tally.kind),
                     tally.files, GroupDigits(tally.bytes).c_str());
    }
    std::fprintf(out, "  %-28s %-6s %5u files %13s bytes\n", "executables and libraries", "binary", files[0],
                 GroupDigits(bytes[0]).c_str());
    std::fprintf(out, "  %-28s %-6s %5u files %13s bytes\n", "all text", "text", files[1], GroupDigits(bytes[1]).c_str());
    std::fprintf(out, "  %-28s %-6s %5u files %13s bytes\n", "total", "", files[0] + files[1],
                 GroupDigits(corpus.bytes.size()).c_str());
}

std::string GroupDigits(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the number of digits still to come is a multiple of three. For
        // 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567. The test for i =
        // 0 stops 123456 from starting with a comma.
        if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}
