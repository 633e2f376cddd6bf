// tvbench: in-memory throughput and packed size of the engine next to the
// common general-purpose compressors, on one corpus, in one printed table;
// then the engine's compress speed on 1, 2, 4 and 8 threads, beside pigz -6
// on as many.
//
//   tvbench [--reps N] [--min-time SECONDS] [--corpus FILE]
//           [--codecs engine,zlib,bzip2,xz,zstd,threads] [--threads LIST]
//           [--write-corpus PATH]
//
// Each timing is the best of N repetitions; a repetition repeats the call
// until it has run for at least the minimum time, so a small corpus is
// timed over many calls rather than one. Every round trip is checked, and
// every parallel stream is checked against the serial one.
#include "bench/corpus.h"
#include "engine/parallel_compress.h"
#include "host/buffer_codec.h"
#include "tools/cpu_count.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef TV_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef TV_HAVE_BZIP2
#include <bzlib.h>
#endif
#ifdef TV_HAVE_LZMA
#include <lzma.h>
#endif
#ifdef TV_HAVE_ZSTD
#include <zstd.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Pack writes the whole packed form of `plain` into `packed`. Unpack gets
// `plain` already sized to the expected length and must fill it exactly.
// Both answer false when the library reports an error.
using PackProc = bool (*)(std::span<const uint8_t> plain, int level, Bytes& packed);
using UnpackProc = bool (*)(std::span<const uint8_t> packed, Bytes& plain);

// One row of the table. Two rows may share a family and its procedures and differ only in level,
// as zlib -6 and -9 do, but the label has to be unique, because FindRow looks a finished row up by
// it.
struct Codec {
    const char* family;  // what --codecs selects
    const char* label;   // the table's row name
    int level;
    PackProc pack;
    UnpackProc unpack;
};

// The result of Measure for one codec. `codec` points into the constant table `codecs`, so copies
// of a Measurement stay valid for the whole run.
struct Measurement {
    const Codec* codec = nullptr;
    uint64_t packedSize = 0;
    double packSeconds = 0;    // best time of one call
    double unpackSeconds = 0;
};

// What ParseOptions makes of the command line; the initial values are the defaults that PrintUsage
// states in its text, so the two must be changed together.
struct Options {
    unsigned reps = 3;
    double minSeconds = 0.25;
    std::string corpusFile;
    std::string writeCorpus;
    std::vector<std::string> families;  // empty: all
    // The order counts: the first entry's speed is what PrintThreads measures the speed-up column
    // against.
    std::vector<unsigned> threads = {1, 2, 4, 8};
};

// Messages go to stderr, so a table sent to a file holds results only. It does not return, so
// callers need no path for carrying on after an error.
[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "tvbench: %s\n", message.c_str());
    std::exit(1);
}

// ---- The codecs -------------------------------------------------------------

bool EnginePack(std::span<const uint8_t> plain, int, Bytes& packed) {
    // The level goes unused, as CompressBuffer takes none; its row in the table carries 0. This
    // call has no error to report, hence the constant answer.
    packed = CompressBuffer(plain);
    return true;
}

bool EngineUnpack(std::span<const uint8_t> packed, Bytes& plain) {
    // Taken first because `plain` is replaced below: its size on entry is the only record here of
    // how long the result has to be.
    const size_t expected = plain.size();
    ExpandResult result = ExpandBuffer(packed, BlockSize, expected);
    if (!result.sound) return false;
    plain = std::move(result.plain);
    // The move put the engine's own buffer in place of the one the caller sized, so the length has
    // to be tested on the new one.
    return plain.size() == expected;
}

#ifdef TV_HAVE_ZLIB
bool ZlibPack(std::span<const uint8_t> plain, int level, Bytes& packed) {
    // zlib uses `size` both ways: on entry it is the room in the buffer, on return the bytes
    // written. compressBound gives room enough for input that does not compress at all.
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    packed.resize(size);
    if (compress2(packed.data(), &size, plain.data(), static_cast<uLong>(plain.size()), level) != Z_OK) return false;
    // Cuts off the unused part of the bound; Measure takes the vector's size as the packed size.
    packed.resize(size);
    return true;
}

bool ZlibUnpack(std::span<const uint8_t> packed, Bytes& plain) {
    uLongf size = static_cast<uLongf>(plain.size());
    if (uncompress(plain.data(), &size, packed.data(), static_cast<uLong>(packed.size())) != Z_OK) return false;
    // A sound stream that holds fewer bytes than expected still gives Z_OK, with the smaller count
    // in `size`, so success alone does not prove the length.
    return size == plain.size();
}
#endif

#ifdef TV_HAVE_BZIP2
bool Bzip2Pack(std::span<const uint8_t> plain, int level, Bytes& packed) {
    // The documented worst case: 1% more than the input plus 600 bytes.
    const size_t bound = plain.size() + plain.size() / 100 + 600;
    // For 1,000,000 plain bytes the bound is 1,000,000 + 10,000 + 600 = 1,010,600. The division
    // rounds down, which the 600 bytes more than make up for.
    packed.resize(bound);
    unsigned size = static_cast<unsigned>(bound);
    // bzlib declares its source pointer without const although it only reads from it, so the cast
    // does not put the plain bytes at risk.
    char* source = const_cast<char*>(reinterpret_cast<const char*>(plain.data()));
    // bzlib takes `level` as its block size in units of 100,000 bytes, so 9 means 900,000. The two
    // zeros ask for no messages and the default work factor.
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed.data()), &size, source,
                                 static_cast<unsigned>(plain.size()), level, 0, 0) != BZ_OK)
        return false;
    packed.resize(size);
    return true;
}

bool Bzip2Unpack(std::span<const uint8_t> packed, Bytes& plain) {
    unsigned size = static_cast<unsigned>(plain.size());
    char* source = const_cast<char*>(reinterpret_cast<const char*>(packed.data()));
    // The first zero chooses the faster decoder over the one that saves memory, the second asks
    // for no messages. `size` goes in as the room and comes back as the bytes written.
    if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(plain.data()), &size, source,
                                   static_cast<unsigned>(packed.size()), 0, 0) != BZ_OK)
        return false;
    return size == plain.size();
}
#endif

#ifdef TV_HAVE_LZMA
bool XzPack(std::span<const uint8_t> plain, int level, Bytes& packed) {
    packed.resize(lzma_stream_buffer_bound(plain.size()));
    // liblzma takes this as the position to write at and advances it, so it has to start at 0;
    // afterwards it is the packed length.
    size_t size = 0;
    // CRC64 is the check that the xz tool itself uses by default; computing it is part of the time
    // measured in both directions.
    if (lzma_easy_buffer_encode(static_cast<uint32_t>(level), LZMA_CHECK_CRC64, nullptr, plain.data(), plain.size(),
                                packed.data(), &size, packed.size()) != LZMA_OK)
        return false;
    packed.resize(size);
    return true;
}

bool XzUnpack(std::span<const uint8_t> packed, Bytes& plain) {
    // The largest value stands for no limit, so decoding cannot fail on account of the memory a
    // preset's dictionary needs.
    uint64_t memoryLimit = std::numeric_limits<uint64_t>::max();
    size_t inPos = 0;
    size_t outPos = 0;
    if (lzma_stream_buffer_decode(&memoryLimit, 0, nullptr, packed.data(), &inPos, packed.size(), plain.data(),
                                  &outPos, plain.size()) != LZMA_OK)
        return false;
    // Both ends are tested: the output has to be full, and no packed bytes may be left over behind
    // the stream.
    return outPos == plain.size() && inPos == packed.size();
}
#endif

#ifdef TV_HAVE_ZSTD
bool ZstdPack(std::span<const uint8_t> plain, int level, Bytes& packed) {
    packed.resize(ZSTD_compressBound(plain.size()));
    const size_t size = ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), level);
    // zstd returns sizes and error codes through the same size_t, so this test must come before
    // `size` is used as a length; an error code read as a length would be enormous.
    if (ZSTD_isError(size)) return false;
    packed.resize(size);
    return true;
}

bool ZstdUnpack(std::span<const uint8_t> packed, Bytes& plain) {
    const size_t size = ZSTD_decompress(plain.data(), plain.size(), packed.data(), packed.size());
    // The error test comes first for the same reason as in ZstdPack; a sound but shorter result
    // then fails on the length.
    return !ZSTD_isError(size) && size == plain.size();
}
#endif

// The order here is the order of measuring and of the printed rows. PrintEngineAgainstZlib finds
// its two rows by the labels "engine" and "zlib -6", so renaming either here makes that comparison
// vanish without a message.
const Codec codecs[] = {
    {"engine", "engine", 0, EnginePack, EngineUnpack},
#ifdef TV_HAVE_ZLIB
    {"zlib", "zlib -6", 6, ZlibPack, ZlibUnpack},
    {"zlib", "zlib -9", 9, ZlibPack, ZlibUnpack},
#endif
#ifdef TV_HAVE_BZIP2
    {"bzip2", "bzip2 -9", 9, Bzip2Pack, Bzip2Unpack},
#endif
#ifdef TV_HAVE_LZMA
    {"xz", "xz -6", 6, XzPack, XzUnpack},
#endif
#ifdef TV_HAVE_ZSTD
    {"zstd", "zstd -3", 3, ZstdPack, ZstdUnpack},
    {"zstd", "zstd -19", 19, ZstdPack, ZstdUnpack},
#endif
};

// Unlike `codecs`, this list keeps an entry for a library that was not found, so that --codecs can
// tell a name that was not built from one that does not exist.
struct Family {
    const char* name;
    bool built;
    const char* missing;  // what was not found when configuring
};

// Each family in `codecs` needs an entry here, or ParseOptions refuses its name. "threads" has no
// codec row at all: main looks for that name itself and runs PrintThreads.
const Family families[] = {
    {"engine", true, ""},
    {"threads", true, ""},
#ifdef TV_HAVE_ZLIB
    {"zlib", true, ""},
#else
    {"zlib", false, "zlib"},
#endif
#ifdef TV_HAVE_BZIP2
    {"bzip2", true, ""},
#else
    {"bzip2", false, "libbz2"},
#endif
#ifdef TV_HAVE_LZMA
    {"xz", true, ""},
#else
    {"xz", false, "liblzma"},
#endif
#ifdef TV_HAVE_ZSTD
    {"zstd", true, ""},
#else
    {"zstd", false, "libzstd"},
#endif
};

// The versions come from calls into the libraries, not from header macros, so they name the
// libraries that actually run.
void PrintLibraryVersions() {
    std::string versions;
    auto add = [&](const char* name, const std::string& version) {
        // The first entry gets only a space, to follow "Libraries:", and later ones a comma. An
        // empty string at the end therefore means that no library was built in.
        versions += versions.empty() ? " " : ", ";
        versions += std::string(name) + " " + version;
    };
#ifdef TV_HAVE_ZLIB
    add("zlib", zlibVersion());
#endif
#ifdef TV_HAVE_BZIP2
    const std::string bzip2Version = BZ2_bzlibVersion();
    // bzlib's string has a comma and a date after the number; only the part before the comma is
    // kept. With no comma, find gives npos and substr keeps the whole string.
    add("bzip2", bzip2Version.substr(0, bzip2Version.find(',')));
#endif
#ifdef TV_HAVE_LZMA
    add("xz", lzma_version_string());
#endif
#ifdef TV_HAVE_ZSTD
    add("zstd", ZSTD_versionString());
#endif
    std::printf("Libraries:%s\n", versions.empty() ? " none besides the engine" : versions.c_str());
    for (const Family& family : families)
        if (!family.built)
            std::printf("Not built: %s (%s was not found when the project was configured)\n", family.name,
                        family.missing);
}

// ---- Timing -----------------------------------------------------------------

// Best time of one call of `op` over `reps` repetitions of at least
// `minSeconds` each. `op` answers false on failure, which ends the program.
template <typename Op>
double BestSecondsPerCall(Op op, const Options& options, const char* what) {
    using Clock = std::chrono::steady_clock;
    // Any real time is smaller than this. ParseOptions insists on at least one repetition, so the
    // infinity never reaches the caller.
    double best = std::numeric_limits<double>::infinity();
    for (unsigned rep = 0; rep < options.reps; ++rep) {
        unsigned calls = 0;
        const Clock::time_point start = Clock::now();
        double elapsed = 0;
        // The call comes before the test, so even a minimum time of 0 makes one call per
        // repetition. With 0.25 s and a call of 0.1 s, the loop stops after the third call at 0.3
        // s and the repetition counts as 0.1 s per call.
        do {
            if (!op()) Fail(std::string(what) + " reported an error");
            ++calls;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < options.minSeconds);
        best = std::min(best, elapsed / calls);
    }
    return best;
}

Measurement Measure(const Codec& codec, std::span<const uint8_t> plain, const Options& options) {
    Measurement m;
    m.codec = &codec;
    Bytes packed;
    const std::string name = codec.label;
    m.packSeconds = BestSecondsPerCall([&] { return codec.pack(plain, codec.level, packed); }, options,
                                       (name + " compress").c_str());
    // The size and the bytes are those of the last timed call; the expand timing below works from
    // the same buffer.
    m.packedSize = packed.size();

    Bytes unpacked;
    m.unpackSeconds = BestSecondsPerCall(
        [&] {
            // Unpack procedures rely on this size as the expected length. Only the first call
            // allocates and clears the buffer: a successful unpack leaves the size right, so on
            // later calls this costs next to nothing.
            unpacked.resize(plain.size());
            return codec.unpack(packed, unpacked);
        },
        options, (name + " expand").c_str());

    // One check of the last round trip is enough: every call got the same input.
    if (unpacked.size() != plain.size() || !std::equal(plain.begin(), plain.end(), unpacked.begin())) {
        // The form with four iterators stops at the end of the shorter range, so results of
        // unequal length can be compared too. If 10 bytes came out of 12 and all 10 agree, the
        // first difference is reported at byte 10.
        const auto mismatch = std::mismatch(plain.begin(), plain.end(), unpacked.begin(), unpacked.end());
        Fail("ROUND TRIP MISMATCH for " + name + ": expanded " + std::to_string(unpacked.size()) + " of " +
             std::to_string(plain.size()) + " bytes, first difference at byte " +
             std::to_string(mismatch.first - plain.begin()));
    }
    return m;
}

// ---- Output -----------------------------------------------------------------

double MegabytesPerSecond(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

// Divides by both sizes and by the times; main refuses an empty corpus before anything is
// measured, so `plainSize` is not zero here.
void PrintTable(const std::vector<Measurement>& rows, uint64_t plainSize) {
    std::printf("\n%-10s %14s %7s %8s %14s %14s\n", "codec", "packed bytes", "ratio", "packed", "compress MB/s",
                "expand MB/s");
    // 72 is the width of the heading: columns of 10, 14, 7, 8, 14 and 14 make 67, plus five
    // spaces. In the rows, the 7-wide percentage and its sign fill the column of 8.
    std::printf("%s\n", std::string(72, '-').c_str());
    for (const Measurement& m : rows) {
        // The same relation both ways round: 12,000,000 plain bytes packed into 4,000,000 give a
        // ratio of 3.000 and 33.33% packed.
        const double ratio = static_cast<double>(plainSize) / static_cast<double>(m.packedSize);
        const double percent = 100.0 * static_cast<double>(m.packedSize) / static_cast<double>(plainSize);
        std::printf("%-10s %14s %7.3f %7.2f%% %14.2f %14.2f\n", m.codec->label, GroupDigits(m.packedSize).c_str(),
                    ratio, percent, MegabytesPerSecond(plainSize, m.packSeconds),
                    MegabytesPerSecond(plainSize, m.unpackSeconds));
    }
    std::printf("ratio = plain bytes / packed bytes; MB/s = 1,000,000 plain bytes per second, both directions\n");
}

// Null when the codec was not selected or not built. The pointer leads into `rows` and holds only
// until that vector changes.
const Measurement* FindRow(const std::vector<Measurement>& rows, std::string_view label) {
    for (const Measurement& m : rows)
        if (label == m.codec->label) return &m;
    return nullptr;
}

void PrintEngineAgainstZlib(const std::vector<Measurement>& rows, uint64_t plainSize) {
    const Measurement* engine = FindRow(rows, "engine");
    const Measurement* zlib6 = FindRow(rows, "zlib -6");
    // With --codecs, or in a build without zlib, one of the rows may be missing; the comparison is
    // then left out without a word.
    if (engine == nullptr || zlib6 == nullptr) return;
    const double engineExpand = MegabytesPerSecond(plainSize, engine->unpackSeconds);
    const double engineCompress = MegabytesPerSecond(plainSize, engine->packSeconds);
    const double inflate = MegabytesPerSecond(plainSize, zlib6->unpackSeconds);
    const double deflate6 = MegabytesPerSecond(plainSize, zlib6->packSeconds);
    std::printf("\nengine against zlib (speed: higher favours the engine; size: lower favours the engine)\n");
    std::printf("  %-36s %7.3f   (%9.2f vs %9.2f MB/s)\n", "engine expand / inflate:", engineExpand / inflate,
                engineExpand, inflate);
    std::printf("  %-36s %7.3f   (%9.2f vs %9.2f MB/s)\n", "engine compress / deflate -6:", engineCompress / deflate6,
                engineCompress, deflate6);
    // Here the engine's figure is divided by zlib's just as for the speeds, but it is a size:
    // 0.900 would mean that the engine's stream is a tenth smaller.
    std::printf("  %-36s %7.3f   (%9s vs %9s bytes)\n", "engine packed / deflate -6 packed:",
                static_cast<double>(engine->packedSize) / static_cast<double>(zlib6->packedSize),
                GroupDigits(engine->packedSize).c_str(), GroupDigits(zlib6->packedSize).c_str());
}

// ---- Threads ----------------------------------------------------------------

// Seconds of one run of `argv` with standard output to /dev/null, or a
// negative number when it cannot be started or fails.
double RunOnce(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers lead into the strings of `argv`, which outlive the child's start. The casts are
    // there because posix_spawnp wants char* without const.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Applied in the child alone, so the packed output is discarded while this program's own
    // standard output keeps receiving the table.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn and is read after the wait, so the cost of starting and
    // ending the process is part of the result.
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error as a number and looks the program up in PATH. The file
    // actions are already released at this point, so both ways out leave nothing behind.
    if (spawned != 0) return -1;
    int status = 0;
    // Some systems report a program that cannot be run only through the child's exit status, so a
    // nonzero status is treated like a failed start. A child ended by a signal fails the WIFEXITED
    // test.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// pigz -6 on `threads` threads, as a whole process reading the corpus from
// a file: best of the repetitions, or negative when pigz is not there.
double PigzSeconds(const std::string& file, unsigned threads, const Options& options) {
    double best = std::numeric_limits<double>::infinity();
    for (unsigned rep = 0; rep < options.reps; ++rep) {
        // One repetition is one run; the minimum time is not applied here. The -c matters: without
        // it pigz would replace the file by a packed one, and the next repetition would have no
        // input.
        const double t = RunOnce({"pigz", "-6", "-p", std::to_string(threads), "-c", file});
        if (t < 0) return -1;
        best = std::min(best, t);
    }
    return best;
}

// The engine's compress speed on each thread count (1 is the serial entry,
// as tvpack -j 1), each stream checked against the serial one; pigz -6
// beside it for the record.
void PrintThreads(std::span<const uint8_t> plain, const Options& options) {
    std::fprintf(stderr, "measuring compress on threads ...\n");
    // The reference for every row below, made outside the timing.
    const Bytes serial = CompressBuffer(plain);
    // A writable array, not a pointer to a literal, because mkstemp puts the chosen name in place
    // of the Xs; from then on `pattern` is the file's path.
    char pattern[] = "/tmp/tvbench-XXXXXX";
    const int fd = mkstemp(pattern);
    // A failed or short write, as on a full /tmp, only costs the pigz columns; the engine's rows
    // need no file.
    bool haveFile = fd >= 0 && write(fd, plain.data(), plain.size()) == static_cast<ssize_t>(plain.size());
    if (fd >= 0) close(fd);

    std::printf("\ncompress on threads (this machine: %u cores, %u of them usable here; tvpack's default: %u threads)\n",
                std::thread::hardware_concurrency(), UsableCpuCount(), DefaultCompressThreads());
    std::printf("%-8s %14s %9s %16s %9s\n", "threads", "engine MB/s", "speed-up", "pigz -6 MB/s", "speed-up");
    std::printf("%s\n", std::string(60, '-').c_str());
    double engineOne = 0, pigzOne = 0;
    for (const unsigned threads : options.threads) {
        Bytes packed;
        const double seconds = BestSecondsPerCall(
            [&] {
                // One thread takes the serial entry rather than the parallel one with a count of
                // 1, so that row shows the engine free of any cost of sharing out the work.
                packed = threads == 1 ? CompressBuffer(plain) : CompressBufferParallel(plain, threads);
                return true;
            },
            options, "engine compress");
        // Compared after the clock has stopped, so the check does not weigh on the speed; it looks
        // at the stream of the last call.
        if (packed != serial) Fail("the stream on " + std::to_string(threads) + " threads differs from the serial one");
        const double engine = MegabytesPerSecond(plain.size(), seconds);
        // Zero means not set yet, so the first row becomes the base whatever its thread count.
        // With --threads 4,8 the row for 4 shows 1.00 and the row for 8 its gain over 4.
        if (engineOne == 0) engineOne = engine;
        const double pigzSeconds = haveFile ? PigzSeconds(pattern, threads, options) : -1;
        if (pigzSeconds < 0) {
            std::printf("%-8u %14.2f %9.2f %16s %9s\n", threads, engine, engine / engineOne, "-", "-");
            // Only this row goes without pigz; the next thread count tries it again.
            continue;
        }
        const double pigz = MegabytesPerSecond(plain.size(), pigzSeconds);
        // The base for pigz is the first row in which it ran, kept apart from the engine's. If it
        // is still 0 after the loop, pigz never ran, and the closing note depends on that.
        if (pigzOne == 0) pigzOne = pigz;
        std::printf("%-8u %14.2f %9.2f %16.2f %9.2f\n", threads, engine, engine / engineOne, pigz, pigz / pigzOne);
    }
    std::printf("speed-up: against the first row; 1 thread is the serial engine; every stream is the serial one\n");
    if (pigzOne == 0)
        std::printf("pigz: not measured (not installed, or no room for the corpus in /tmp)\n");
    else
        std::printf("pigz: whole processes reading the corpus from a file, output to /dev/null\n");
    // Tests `fd` and not `haveFile`, because a file that was only partly written exists as well
    // and has to go.
    if (fd >= 0) unlink(pattern);
}

// ---- Command line -----------------------------------------------------------

void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: tvbench [--reps N] [--min-time SECONDS] [--corpus FILE]\n"
                 "               [--codecs engine,zlib,bzip2,xz,zstd,threads] [--threads LIST]\n"
                 "               [--write-corpus PATH]\n"
                 "  --reps N           repetitions per measurement, the best counts (default 3)\n"
                 "  --min-time SECONDS least time of one repetition (default 0.25)\n"
                 "  --corpus FILE      benchmark this file instead of the built-in corpus\n"
                 "  --codecs LIST      only these codec families; threads is the table of\n"
                 "                     compress speed on several threads\n"
                 "  --threads LIST     thread counts of that table (default 1,2,4,8)\n"
                 "  --write-corpus PATH  write the built-in corpus to PATH and exit\n");
}

std::vector<std::string> SplitList(const std::string& list) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= list.size()) {
        // With no further comma, find gives npos, and min turns that into the end of the list. The
        // last item then sets `start` one past the end, which stops the loop.
        const size_t comma = std::min(list.find(',', start), list.size());
        // Empty items are dropped, so "1,,4," gives "1" and "4". The callers rely on never seeing
        // an empty string.
        if (comma > start) items.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Captures `i` by reference and advances it, so the loop does not take the value for an
        // option of its own. It must be called once per option that has a value.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            std::exit(0);
        } else if (arg == "--reps") {
            const std::string text = value();
            char* end = nullptr;
            const unsigned long reps = std::strtoul(text.c_str(), &end, 10);
            // Each test catches something else: an empty text also leaves `end` at a terminator,
            // "5x" leaves it at the x, and a negative number wraps round to a huge one that the
            // upper limit rejects.
            if (text.empty() || *end != '\0' || reps < 1 || reps > 1000) Fail("--reps wants a number from 1 to 1000");
            options.reps = static_cast<unsigned>(reps);
        } else if (arg == "--min-time") {
            const std::string text = value();
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            // Written as !(seconds >= 0) rather than seconds < 0 because strtod accepts "nan", for
            // which every comparison is false; this form turns it away. Infinity fails the upper
            // limit.
            if (text.empty() || *end != '\0' || !(seconds >= 0) || seconds > 60)
                Fail("--min-time wants seconds from 0 to 60");
            options.minSeconds = seconds;
        } else if (arg == "--corpus") {
            options.corpusFile = value();
        } else if (arg == "--threads") {
            // The list given replaces the default instead of adding to it, and a repeated
            // --threads replaces the earlier one.
            options.threads.clear();
            for (const std::string& item : SplitList(value())) {
                char* end = nullptr;
                const unsigned long n = std::strtoul(item.c_str(), &end, 10);
                if (*end != '\0' || n < 1 || n > MaxCompressThreads)
                    Fail("--threads wants counts from 1 to " + std::to_string(MaxCompressThreads));
                options.threads.push_back(static_cast<unsigned>(n));
            }
            // A value made up of commas alone yields no items; PrintThreads would then have no
            // rows to print.
            if (options.threads.empty()) Fail("--threads wants at least one count");
        } else if (arg == "--write-corpus") {
            options.writeCorpus = value();
        } else if (arg == "--codecs") {
            options.families = SplitList(value());
            for (const std::string& name : options.families) {
                const auto known = std::find_if(std::begin(families), std::end(families),
                                                [&](const Family& f) { return name == f.name; });
                if (known == std::end(families)) Fail("unknown codec family: " + name);
                if (!known->built) Fail(name + " was not built (" + known->missing + " was not found)");
            }
        } else {
            PrintUsage(stderr);
            Fail("unknown argument: " + std::string(arg));
        }
    }
    // Tested after the loop because the two options may come in either order.
    if (!options.writeCorpus.empty() && !options.corpusFile.empty())
        Fail("--write-corpus writes the built-in corpus; it does not go with --corpus");
    return options;
}

bool Selected(const Options& options, const Codec& codec) {
    // The name "threads" matches no codec, so --codecs threads alone selects no row here, and main
    // then skips the table of codecs.
    return options.families.empty() ||
           std::find(options.families.begin(), options.families.end(), codec.family) != options.families.end();
}

}  // namespace

// Parses the options, obtains one corpus in memory and runs every measurement on those same bytes.
// A failure at any step goes through Fail, so reaching the end means that each check passed.
int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);

    Corpus corpus;
    if (options.corpusFile.empty()) {
        corpus = BuildCorpus(DefaultCorpusSources());
    } else {
        std::string error;
        if (!LoadFileBytes(options.corpusFile, corpus.bytes, error)) Fail(error);
        corpus.origin = options.corpusFile;
    }
    // Printed before the test for an empty corpus, so the summary is there to see when that test
    // ends the program.
    PrintCorpusSummary(corpus, stdout);
    if (corpus.bytes.empty()) Fail("the corpus is empty");
    // The packed header holds the plain length in 32 bits.
    if (corpus.bytes.size() > std::numeric_limits<uint32_t>::max())
        Fail("the corpus is larger than the engine's 4 GiB limit");

    // Comes after the size checks and before any timing: writing the corpus is a run of its own
    // and measures nothing.
    if (!options.writeCorpus.empty()) {
        std::string error;
        if (!WriteFileBytes(options.writeCorpus, corpus.bytes, error)) Fail(error);
        std::printf("Wrote %s bytes to %s\n", GroupDigits(corpus.bytes.size()).c_str(), options.writeCorpus.c_str());
        return 0;
    }

    PrintLibraryVersions();
    std::printf("Timing: best of %u repetitions, each at least %.2f s\n", options.reps, options.minSeconds);
    // Progress lines go to stderr, which is not buffered, while stdout is when sent to a pipe or
    // file. Flushing here keeps the heading ahead of them where both end up in the same place.
    std::fflush(stdout);

    std::vector<Measurement> rows;
    for (const Codec& codec : codecs) {
        if (!Selected(options, codec)) continue;
        std::fprintf(stderr, "measuring %s ...\n", codec.label);
        rows.push_back(Measure(codec, corpus.bytes, options));
    }
    // Measure ends the program at the first mismatch, so the closing line about round trips can be
    // printed without a further test.
    if (!rows.empty()) {
        PrintTable(rows, corpus.bytes.size());
        PrintEngineAgainstZlib(rows, corpus.bytes.size());
        std::printf("All round trips verified.\n");
    }
    if (options.families.empty() ||
        std::find(options.families.begin(), options.families.end(), "threads") != options.families.end())
        PrintThreads(corpus.bytes, options);
    return 0;
}
