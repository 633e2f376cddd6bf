// tvpack as a user meets it: the built program run through the shell in a
// fresh directory per test, its files, exit codes and messages checked, and
// the directory checked for leftovers. Expected streams come from the
// engine's in-memory host, so a file that tvpack writes is compared byte for
// byte.
#include "host/buffer_codec.h"
#include "host/crc32.h"
#include "host/exe_format.h"
#include "host/game_identity.h"
#include "host/payload.h"
#include "tools/dos_program.h"
#include "tools/windows_program.h"
#include "tv_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Text-like bytes with repeats and noise, so that streams hold both
// literals and copies.
Bytes SampleData(size_t size, uint32_t seed = 1) {
    static const char* const words[] = {"tarvin ", "upgrade ", "the ", "version ", "file ", "\r\n", "patch ", "game "};
    Bytes out;
    uint32_t x = seed;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        if ((x >> 28) < 3) {
            out.push_back(static_cast<uint8_t>(x >> 16));
        } else {
            for (const char* p = words[(x >> 16) % 8]; *p != '\0' && out.size() < size; ++p)
                out.push_back(static_cast<uint8_t>(*p));
        }
    }
    return out;
}

// A new version that begins as a game's executable does, with "MZ".
Bytes GameLike(size_t size, uint32_t seed = 1) {
    Bytes b = SampleData(size, seed);
    b[0] = 'M';
    b[1] = 'Z';
    return b;
}

// Version 1.5 of the game as the upgrade program identifies it.
Bytes OldVersion() {
    Bytes b = GameLike(UpgradeSourceSize, 21);
    std::copy(expectedHeader.begin(), expectedHeader.end(), b.begin());
    return b;
}

Bytes WithTrailer(Bytes stream, uint32_t crc) {
    const auto trailer = FormatTrailer({static_cast<uint32_t>(stream.size()), crc});
    stream.insert(stream.end(), trailer.begin(), trailer.end());
    return stream;
}

uint32_t Crc(const Bytes& bytes) { return Crc32Update(0, bytes); }

const Bytes DosProgram(DosProgramImage().begin(), DosProgramImage().end());
const Bytes WindowsProgram(WindowsProgramImage().begin(), WindowsProgramImage().end());
// The combined program's load image: the DOS program's load module behind
// a header that holds the whole Windows program.
const size_t CombinedImage = (WindowsProgram.size() + 15) / 16 * 16 + DosProgram.size() - Le16(DosProgram, 8) * 16u;

// A stub with an MZ header whose page fields say nothing useful, and a body.
Bytes MzStub(size_t size) {
    Bytes stub = SampleData(size, 3);
    stub[0] = 'M';
    stub[1] = 'Z';
    stub[2] = 0x34;
    stub[3] = 0x12;
    stub[4] = 0x78;
    stub[5] = 0x56;
    return stub;
}

// What build must write: the stub with its page fields giving its own
// length, the packed stream, the trailer.
Bytes ExpectedPatch(Bytes stub, const Bytes& plain) {
    const size_t n = stub.size();
    stub[2] = static_cast<uint8_t>(n % 512);
    stub[3] = static_cast<uint8_t>((n % 512) >> 8);
    stub[4] = static_cast<uint8_t>((n + 511) / 512);
    stub[5] = static_cast<uint8_t>(((n + 511) / 512) >> 8);
    const Bytes payload = WithTrailer(CompressBuffer(plain), Crc(plain));
    stub.insert(stub.end(), payload.begin(), payload.end());
    return stub;
}

uint16_t Field16(const Bytes& bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::string Quote(const std::string& arg) {
    std::string out = "'";
    for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

size_t CountLines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

struct RunResult {
    int code;
    std::string out;
    std::string err;
};

class Tvpack : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tvpack-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Path(const std::string& name) const { return (dir / name).string(); }

    void Write(const std::string& name, const Bytes& bytes) const {
        std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
    }
    Bytes Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string ReadText(const std::string& name) const {
        const Bytes b = Read(name);
        return std::string(b.begin(), b.end());
    }
    // A file of `size` bytes that takes no disk space, `head` at its start.
    void WriteSparse(const std::string& name, uint64_t size, const Bytes& head = {}) const {
        Write(name, head);
        ASSERT_EQ(truncate(Path(name).c_str(), static_cast<off_t>(size)), 0);
    }

    // The names in the test directory, apart from the runner's own files.
    std::set<std::string> Listing() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("run.")) names.insert(name);
        }
        return names;
    }

    // Whether `child` holds open a file of the test directory that has no
    // name there: the temp file of its output, which gets one only when it
    // takes the output's place.
    bool HoldsNamelessFile(pid_t child) const {
        std::error_code error;
        const std::string prefix = dir.string() + "/";
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", error)) {
            std::error_code unreadable;
            const std::string target = fs::read_symlink(fd.path(), unreadable).string();
            if (!unreadable && target.starts_with(prefix) && target.ends_with(" (deleted)")) return true;
        }
        return false;
    }

    // Starts `tvpack compress - out` in the test directory on a pipe, feeds
    // it 4 KiB and waits until it holds the temp file of its output. `feed`
    // is left with the pipe's writing end. The child takes the default
    // action for SIGINT, SIGTERM and SIGHUP: a runner started under nohup or
    // in the background passes on ignored signals, which tvpack rightly
    // leaves ignored.
    pid_t StartCompressOnAPipe(int& feed) const {
        int ends[2];
        if (pipe(ends) != 0) return -1;
        const pid_t child = fork();
        if (child == 0) {
            for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
            dup2(ends[0], STDIN_FILENO);
            close(ends[0]);
            close(ends[1]);
            if (chdir(dir.c_str()) != 0) _exit(127);
            execl(TVPACK_PROGRAM, "tvpack", "compress", "-", "out", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ends[0]);
        feed = ends[1];
        if (child < 0) return child;
        const Bytes chunk = SampleData(4096);
        if (write(feed, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return child;
        for (int i = 0; i < 1000 && !HoldsNamelessFile(child); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return child;
    }

    // Runs `tvpack ARGS` in the test directory; `input` is a shell command
    // whose output is piped in, or empty for no input.
    RunResult Run(const std::string& args, const std::string& input = "") const {
        const std::string command = "cd " + Quote(dir.string()) + " && " + (input.empty() ? "" : input + " | ") +
                                    "TMPDIR=. " + Quote(TVPACK_PROGRAM) + " " + args +
                                    (input.empty() ? " </dev/null" : "") + " >run.out 2>run.err";
        const int status = std::system(command.c_str());
        RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText("run.out"), ReadText("run.err")};
        fs::remove(dir / "run.out");
        fs::remove(dir / "run.err");
        return r;
    }

    // Runs a shell command line in the test directory, TVPACK standing for
    // the program (a command of its own, so that `timeout` can run it); its
    // own redirections apply inside the braces.
    RunResult Shell(const std::string& line) const {
        const std::string program = "env TMPDIR=. " + Quote(TVPACK_PROGRAM);
        std::string expanded;
        for (size_t from = 0;;) {
            const size_t at = line.find("TVPACK", from);
            expanded += line.substr(from, at == std::string::npos ? std::string::npos : at - from);
            if (at == std::string::npos) break;
            expanded += program;
            from = at + 6;
        }
        const std::string command = "cd " + Quote(dir.string()) + " && { " + expanded + " ; } >run.out 2>run.err";
        const int status = std::system(command.c_str());
        RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText("run.out"), ReadText("run.err")};
        fs::remove(dir / "run.out");
        fs::remove(dir / "run.err");
        return r;
    }

    // A failure as the user must see it: exit 1, one line naming the
    // problem, nothing on standard output.
    void ExpectFailure(const RunResult& r, const std::string& fragment) const {
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("tvpack: ")) << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(fragment), std::string::npos) << "expected '" << fragment << "' in: " << r.err;
    }

    // Runs tvpack with `args` in the test directory on a terminal of 80
    // columns, standard output going to the file "run.out" (removed after)
    // and standard error to the terminal: what the terminal received.
    RunResult OnATerminal(const std::vector<std::string>& args) const {
        int master = -1;
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        const pid_t child = forkpty(&master, nullptr, nullptr, &size);
        if (child < 0) return {-1, "", ""};
        if (child == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            const int out = open("run.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(127);
            std::vector<char*> argv{const_cast<char*>("tvpack")};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(TVPACK_PROGRAM, argv.data());
            _exit(127);
        }
        std::string screen;
        char buffer[4096];
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, static_cast<size_t>(n));
        int status = 0;
        waitpid(child, &status, 0);
        close(master);
        RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText("run.out"), screen};
        fs::remove(dir / "run.out");
        return r;
    }
};

// ---- compress and expand ----

TEST_F(Tvpack, CompressAndExpandRoundTripThroughFilesAndPipes) {
    // Empty, one byte, exactly one block, and several blocks with a tail.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{10240}, size_t{70001}}) {
        SCOPED_TRACE(size);
        const Bytes plain = SampleData(size);
        const Bytes packed = CompressBuffer(plain);
        Write("in", plain);
        Write("in.tvp", {'o', 'l', 'd'});  // replaced whole

        RunResult r = Run("compress in in.tvp");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(Read("in.tvp"), packed);

        r = Run("expand in.tvp back");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(Read("back"), plain);

        r = Run("compress - -", "cat in");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), packed);
        EXPECT_EQ(r.err, "");

        r = Run("expand - -", "cat in.tvp");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), plain);

        r = Run("compress - piped.tvp", "cat in");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Read("piped.tvp"), packed);

        EXPECT_EQ(Listing(), (std::set<std::string>{"in", "in.tvp", "back", "piped.tvp"}));
        for (const auto& name : Listing()) fs::remove(dir / name);
    }
}

// Any thread count writes the one stream; -j 1 is the serial engine.
TEST_F(Tvpack, CompressAndBuildWriteTheSameStreamOnAnyThreads) {
    const Bytes plain = SampleData(150000, 7);
    const Bytes packed = CompressBuffer(plain);
    Write("in", plain);
    for (const char* option : {"-j 1", "-j2", "--threads 5", "--threads=16", "-j 8 --"}) {
        SCOPED_TRACE(option);
        const RunResult r = Run(std::string("compress ") + option + " in in.tvp");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Read("in.tvp"), packed);
    }
    ASSERT_EQ(Run("build --new in -o one.exe -j 1").code, 0);
    ASSERT_EQ(Run("build -j 6 --new in -o six.exe").code, 0);
    EXPECT_EQ(Read("one.exe"), Read("six.exe"));
}

TEST_F(Tvpack, ExpandRefusesUnsoundStreamsAndLeavesOutAlone) {
    const Bytes plain = SampleData(30000);
    const Bytes packed = CompressBuffer(plain);
    const auto cut = [&](size_t n) { return Bytes(packed.begin(), packed.begin() + static_cast<long>(n)); };
    const auto plus = [&](const Bytes& tail) {
        Bytes b = packed;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    Bytes longer = packed;  // declares one byte more than its items make
    longer[0] = static_cast<uint8_t>(longer[0] + 1);
    Bytes flipped = packed;  // a bit error that the stream's structure alone hides
    flipped[packed.size() / 2] ^= 0x10;
    Bytes huge = packed;  // more than any stream of this size can make
    huge[0] = huge[1] = huge[2] = huge[3] = 0xFF;

    struct Case {
        const char* name;
        Bytes stream;
        std::string reason;
    };
    const Case cases[] = {
        {"empty", {}, "shorter than its 4-byte header"},
        {"header cut", cut(3), "shorter than its 4-byte header"},
        {"last byte cut", cut(packed.size() - 1), "ends before its last item"},
        {"half cut", cut(packed.size() / 2), "ends before its last item"},
        {"longer declared", longer, "ends before its last item"},
        {"one stray byte", plus({0}), "1 byte follows the stream's last item"},
        {"stray bytes", plus(Bytes(100, 0xAA)), "100 bytes follow the stream's last item"},
        {"trailer with wrong CRC", WithTrailer(packed, Crc(plain) ^ 1), "do not match the trailer's CRC-32"},
        {"bit error behind a trailer", WithTrailer(flipped, Crc(plain)), "(damaged)"},
        {"stream behind a trailer", plus(WithTrailer(packed, Crc(plain))), "follow the stream's last item"},
        {"declares 4 GiB", huge, "declares 4294967295 bytes, more than its " + std::to_string(packed.size()) +
                                     " bytes can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("bad.tvp", c.stream);
        Write("out", {'k', 'e', 'e', 'p'});
        ExpectFailure(Run("expand bad.tvp out"), std::string("'bad.tvp' is not a sound packed stream: "));
        ExpectFailure(Run("expand bad.tvp out"), c.reason);
        EXPECT_EQ(ReadText("out"), "keep");

        ExpectFailure(Run("expand - -", "cat bad.tvp"), "standard input is not a sound packed stream");
        fs::remove(dir / "out");
        ExpectFailure(Run("expand bad.tvp out"), c.reason);
        EXPECT_EQ(Listing(), (std::set<std::string>{"bad.tvp"}));
    }
}

TEST_F(Tvpack, ExpandAcceptsAStreamWithItsCheckTrailer) {
    const Bytes plain = SampleData(25000, 7);
    Write("checked.tvp", WithTrailer(CompressBuffer(plain), Crc(plain)));
    const RunResult r = Run("expand checked.tvp out");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(Read("out"), plain);
}

// An input without end is refused as soon as the bytes after the stream's
// last item prove it unsound, with the usual line; `timeout` turns a tvpack
// that reads on for ever into a failure instead of a hung test.
TEST_F(Tvpack, EndlessInputIsRefusedOnceItCannotBeSound) {
    const Bytes plain = SampleData(30000);
    Write("in.tvp", CompressBuffer(plain));
    ASSERT_EQ(Run("build --new in.tvp -o patch.exe").code, 0);
    struct Case {
        const char* line;
        const char* reason;  // on standard error
        bool report;         // inspect's report comes first, on standard output
    };
    const Case cases[] = {
        {"timeout 20 TVPACK expand /dev/zero out", "'/dev/zero' is not a sound packed stream: at least", false},
        {"{ cat in.tvp; yes; } | timeout 20 TVPACK expand - out", "standard input is not a sound packed stream: at least",
         false},
        {"{ head -c 6 patch.exe; cat /dev/zero; } | timeout 20 TVPACK inspect -", "standard input is not sound: at least",
         true},
        {"{ cat patch.exe; yes; } | timeout 20 TVPACK inspect -", "standard input is not sound: at least", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const RunResult r = Shell(c.line);
        if (c.report) {
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.out.find("\nresult: not sound: at least"), std::string::npos) << r.out;
            EXPECT_EQ(CountLines(r.err), 1u) << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        } else {
            ExpectFailure(r, c.reason);
        }
        EXPECT_NE(r.err.find(" bytes follow the stream's last item"), std::string::npos) << r.err;
        EXPECT_EQ(Listing(), (std::set<std::string>{"in.tvp", "patch.exe"}));
    }
}

TEST_F(Tvpack, CompressRefusesAnInputOfFourGiB) {
    WriteSparse("huge", uint64_t{1} << 32);
    ExpectFailure(Run("compress huge out"), "'huge' is 4 GiB or more");
    EXPECT_EQ(Listing(), (std::set<std::string>{"huge"}));
}

// A pipe's bytes are packed as they come, not first copied aside: under a
// file-size limit below the input's size but above its packed stream's,
// compress and build from a pipe succeed.
TEST_F(Tvpack, PipedInputTakesNoMoreRoomThanItsPackedStream) {
    const Bytes plain(size_t{20} << 20, 0);
    const Bytes packed = CompressBuffer(plain);
    const Bytes program(DosProgramImage().begin(), DosProgramImage().end());
    ASSERT_LT(program.size() + packed.size() + TrailerSize, 1000u * 512);
    // The DOS program alone: the combined one would not leave room for the
    // stream under this limit.
    for (const char* line : {"ulimit -f 1000; head -c 20971520 /dev/zero | TVPACK compress - out",
                             "ulimit -f 1000; head -c 20971520 /dev/zero | TVPACK compress -j 1 - - >out",
                             "ulimit -f 1000; head -c 20971520 /dev/zero | TVPACK build --dos-only --new - -o out"}) {
        SCOPED_TRACE(line);
        const RunResult r = Shell(line);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Read("out"), std::string(line).find("build") == std::string::npos ? packed
                                                                                    : ExpectedPatch(program, plain));
        EXPECT_EQ(Listing(), std::set<std::string>{"out"});
        fs::remove(dir / "out");
    }
}

TEST_F(Tvpack, MissingInputGivesOneLineAndNoOutput) {
    const std::string line = "tvpack: cannot open 'missing': No such file or directory\n";
    for (const char* args : {"compress missing out", "expand missing out", "inspect missing",
                             "build --new missing -o out", "build --new missing -o out --stub missing",
                             "build --new new -o out --windows missing"}) {
        SCOPED_TRACE(args);
        const RunResult r = Run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(Listing().empty());
    }
}

TEST_F(Tvpack, DirectoryAsInputIsCalledOne) {
    ASSERT_TRUE(fs::create_directory(Path("d")));
    Write("new", SampleData(1000));
    for (const char* args : {"compress d out", "expand d out", "inspect d", "build --new d -o out",
                             "build --new new -o out --stub d"}) {
        SCOPED_TRACE(args);
        ExpectFailure(Run(args), "cannot open 'd': Is a directory");
        EXPECT_EQ(Listing(), (std::set<std::string>{"d", "new"}));
    }
}

// Every message names a file on its one line, with the true reason: a name
// too long for the system, or for the platform's paths, is called so (not
// "No such file"), and a name that holds control characters is quoted as a
// shell reads it back.
TEST_F(Tvpack, MessagesNameEveryFileOnOneLine) {
    Write("in", SampleData(100));
    const std::string tooLong(256, 'x');
    std::string deep;  // short parts, longer than the platform's 1,023 bytes
    for (int i = 0; i < 600; ++i) deep += "./";
    deep += "in";
    struct Case {
        std::string args;
        std::string reason;
        int code;
    };
    const Case cases[] = {
        {"compress " + tooLong + " out", "cannot open '" + tooLong + "': File name too long", 1},
        {"compress in " + tooLong, "cannot write '" + tooLong + "': File name too long", 1},
        {"build --new " + tooLong + " -o out", "cannot open '" + tooLong + "': File name too long", 1},
        {"compress in " + deep + ".tvp", "cannot write '" + deep + ".tvp': File name too long", 1},
        {"compress \"$(printf 'no\\nsuch')\" out", "cannot open 'no'$'\\n''such': No such file or directory", 1},
        {"compress in \"$(printf 'a\\t\\001/it\\047s')\"", "cannot write 'a'$'\\t\\x01''/it'\\''s': No such file", 1},
        {"\"$(printf 'x\\ny')\"", "unknown command 'x'$'\\n''y'", 2},
        {"build \"$(printf -- '--x\\ny')\"", "unknown option '--x'$'\\n''y'", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(Listing(), (std::set<std::string>{"in"}));
    }
    // A name that holds a newline, in a report too.
    Write("a\nb", {'n', 'o'});
    const RunResult r = Run("inspect \"$(printf 'a\\nb')\"");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.starts_with("file: 'a'$'\\n''b'\nprogram: ")) << r.out;
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
}

// While standard error is a terminal, every command that reads a large
// input draws one labelled line there, redrawn in place: the bytes done of
// the total, the percent and the rate, the last drawing exactly at the
// total and the line ended; never wider than the terminal. A failure takes
// the line's place. In a pipe or a file nothing is shown.
TEST_F(Tvpack, ProgressOnATerminalEndsAtTheTotal) {
    const std::string longName = std::string(150, 'n') + ".bin";
    Write("small", SampleData(300000, 2));
    Write("big", SampleData(5 << 20, 3));  // more than the parallel pipeline's 4 MiB
    Write(longName, SampleData(100000, 4));
    Write("new", GameLike(160224, 5));
    ASSERT_EQ(Run("compress big big.tvp").code, 0);
    ASSERT_EQ(Run("build --new new -o patch.exe").code, 0);
    Bytes cut = Read("big.tvp");
    cut.resize(cut.size() / 2);
    Write("cut.tvp", cut);
    struct Case {
        std::vector<std::string> args;
        std::string doing;  // what the line says it does
        uint64_t total;
    };
    const Case cases[] = {
        {{"compress", "-j", "1", "small", "out"}, "compressing 'small'", 300000},
        {{"compress", "-j", "4", "big", "out"}, "compressing 'big'", 5 << 20},
        {{"build", "--new", "new", "-o", "out"}, "packing 'new'", 160224},
        {{"build", "-j", "1", "--dos-only", "--new", "new", "-o", "out"}, "packing 'new'", 160224},
        {{"expand", "big.tvp", "out"}, "expanding 'big.tvp'", fs::file_size(dir / "big.tvp")},
        {{"inspect", "patch.exe"}, "checking 'patch.exe'", fs::file_size(dir / "patch.exe")},
        {{"compress", longName, "out"}, "compressing '" + longName.substr(0, 20), 100000},
    };
    const std::regex drawing(R"((.*): ([0-9]+) of ([0-9]+) bytes \(([0-9]+)%\)(, [0-9]+\.[0-9] MB/s)? *)");
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        SCOPED_TRACE(line);
        const RunResult r = OnATerminal(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        // "\r" before each drawing, the line's end ("\r\n" from the
        // terminal) after the last.
        ASSERT_TRUE(r.err.starts_with("\r") && r.err.ends_with("\r\n")) << r.err;
        std::vector<std::string> drawings;
        for (size_t at = 1; at < r.err.size() - 2;) {
            const size_t next = std::min(r.err.find('\r', at), r.err.size() - 2);
            drawings.push_back(r.err.substr(at, next - at));
            at = next + 1;
        }
        ASSERT_GE(drawings.size(), 2u);
        uint64_t before = 0;
        for (const std::string& d : drawings) {
            SCOPED_TRACE(d);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(d, m, drawing));
            EXPECT_LT(d.size(), 80u);
            EXPECT_TRUE(m[1].str().starts_with(c.doing)) << m[1];
            const uint64_t done = std::stoull(m[2]);
            EXPECT_EQ(std::stoull(m[3]), c.total);
            EXPECT_GE(done, before);
            EXPECT_EQ(std::stoull(m[4]), done * 100 / c.total);
            before = done;
        }
        EXPECT_TRUE(drawings.front().find(": 0 of ") != std::string::npos) << drawings.front();
        const std::string last = drawings.back();
        EXPECT_NE(last.find(": " + std::to_string(c.total) + " of " + std::to_string(c.total) + " bytes (100%), "),
                  std::string::npos) << last;

        // Nothing where standard error is no terminal.
        std::string args;
        for (const std::string& arg : c.args) args += Quote(arg) + " ";
        const RunResult piped = Run(args);
        EXPECT_EQ(piped.code, 0);
        EXPECT_EQ(piped.err, "");
        fs::remove(dir / "out");
    }

    // A failure clears the line and says why on it.
    const RunResult r = OnATerminal({"expand", "cut.tvp", "out"});
    EXPECT_EQ(r.code, 1);
    const size_t message = r.err.rfind("\rtvpack: 'cut.tvp' is not a sound packed stream: ");
    ASSERT_NE(message, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("(truncated or damaged)\r\n")) << r.err;
    const size_t blanks = r.err.rfind('\r', message - 1);
    ASSERT_NE(blanks, std::string::npos);
    EXPECT_EQ(r.err.find_first_not_of(' ', blanks + 1), message) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// A terminating signal in the middle of the work removes the temp files.
TEST_F(Tvpack, SignalLeavesNoTempFiles) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        int feed = -1;
        const pid_t child = StartCompressOnAPipe(feed);
        ASSERT_GE(child, 0);
        // The output's temp file is open once tvpack is under way, and has
        // no name.
        EXPECT_TRUE(HoldsNamelessFile(child));
        EXPECT_TRUE(Listing().empty());
        kill(child, sig);
        close(feed);  // should the signal be lost, tvpack ends instead of waiting
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        EXPECT_TRUE(Listing().empty());
    }
}

// A kill while the threads compress leaves no temp file either.
TEST_F(Tvpack, SignalDuringParallelCompressLeavesNoTempFiles) {
    Write("in", SampleData(size_t{12} << 20, 3));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGTERM, SIG_DFL);
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl(TVPACK_PROGRAM, "tvpack", "compress", "-j", "8", "in", "out", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The output's temp file is made just before the engine starts.
    for (int i = 0; i < 5000 && !HoldsNamelessFile(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(HoldsNamelessFile(child));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(Listing(), std::set<std::string>{"in"});
}

// ---- outputs, standard streams, limits, leftovers ----

bool IsKind(const std::string& path, mode_t kind) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

TEST_F(Tvpack, OutputsThatAreNoRegularFileAreWrittenIntoNotReplaced) {
    const Bytes plain = SampleData(30000);
    const Bytes packed = CompressBuffer(plain);
    Write("in", plain);
    Write("in.tvp", packed);

    // A FIFO: its reader gets the stream, and it stays a FIFO.
    ASSERT_EQ(mkfifo(Path("pipe.tvp").c_str(), 0644), 0);
    RunResult r = Shell("timeout 10 cat pipe.tvp > got & TVPACK compress in pipe.tvp; s=$?; wait; exit $s");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Read("got"), packed);
    EXPECT_TRUE(IsKind(Path("pipe.tvp"), S_IFIFO));

    // Devices are written into; one that fails the write is a failure. The
    // test makes its own nodes of the null and full devices where it may
    // (as root), so that a tvpack that replaced them would not replace the
    // system's; elsewhere links to the system's, which such a tvpack would
    // replace instead of the devices.
    for (const auto& [name, minor] : {std::pair{"null", 3u}, std::pair{"full", 7u}}) {
        if (mknod(Path(name).c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) {
            ASSERT_EQ(symlink((std::string("/dev/") + name).c_str(), Path(name).c_str()), 0);
        }
    }
    r = Run("expand in.tvp null");
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectFailure(Run("expand in.tvp full"), "cannot write 'full': No space left on device");
    for (const char* name : {"null", "full"}) {
        struct stat st {};
        EXPECT_TRUE(stat(Path(name).c_str(), &st) == 0 && S_ISCHR(st.st_mode)) << name << " is no device now";
    }

    // A symbolic link: the file it names receives the output, new or
    // replaced with its permissions, and the link stays.
    ASSERT_EQ(symlink("new.tvp", Path("link.tvp").c_str()), 0);
    Write("old.tvp", {'o', 'l', 'd'});
    ASSERT_EQ(chmod(Path("old.tvp").c_str(), 0640), 0);
    ASSERT_EQ(symlink("old.tvp", Path("link2.tvp").c_str()), 0);
    for (const char* link : {"link.tvp", "link2.tvp"}) {
        SCOPED_TRACE(link);
        r = Run(std::string("compress in ") + link);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(IsKind(Path(link), S_IFLNK));
        EXPECT_EQ(Read(link), packed);
    }
    EXPECT_EQ((fs::status(Path("old.tvp")).permissions() & fs::perms::all), fs::perms(0640));

    // A directory is never replaced.
    ASSERT_TRUE(fs::create_directory(Path("d")));
    ExpectFailure(Run("compress in d"), "cannot write 'd': Is a directory");
    EXPECT_TRUE(IsKind(Path("d"), S_IFDIR));
    EXPECT_EQ(Listing(), (std::set<std::string>{"in", "in.tvp", "pipe.tvp", "got", "null", "full", "link.tvp",
                                                "new.tvp", "link2.tvp", "old.tvp", "d"}));
}

// An output that is one of the inputs is refused as cp refuses it, by the
// file and not by its name: the same name, a symbolic link, a hard link;
// and before the input is opened, which for a FIFO would wait for a writer.
TEST_F(Tvpack, AnOutputThatIsAnInputIsRefused) {
    const Bytes plain = SampleData(20000);
    const Bytes packed = CompressBuffer(plain);
    const Bytes stub = MzStub(700);
    Write("f", plain);
    Write("f.tvp", packed);
    Write("stub", stub);
    ASSERT_EQ(symlink("f", Path("soft").c_str()), 0);
    ASSERT_EQ(link(Path("f").c_str(), Path("hard").c_str()), 0);
    ASSERT_EQ(link(Path("stub").c_str(), Path("stub2").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
    struct Case {
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"compress f f", "'f' and 'f' are the same file"},
        {"compress f ./f", "'f' and './f' are the same file"},
        {"compress f soft", "'f' and 'soft' are the same file"},
        {"compress soft hard", "'soft' and 'hard' are the same file"},
        {"expand f.tvp f.tvp", "'f.tvp' and 'f.tvp' are the same file"},
        {"build --new f -o hard", "'f' and 'hard' are the same file"},
        {"build --new f -o stub2 --stub stub", "stub 'stub' and 'stub2' are the same file"},
        {"expand fifo fifo", "'fifo' and 'fifo' are the same file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ExpectFailure(Shell(std::string("timeout 20 TVPACK ") + c.args + " </dev/null"), c.message);
        EXPECT_EQ(Read("f"), plain);
        EXPECT_EQ(Read("f.tvp"), packed);
        EXPECT_EQ(Read("stub"), stub);
        EXPECT_TRUE(IsKind(Path("soft"), S_IFLNK));
        EXPECT_EQ(Listing(), (std::set<std::string>{"f", "f.tvp", "stub", "soft", "hard", "stub2", "fifo"}));
    }
}

TEST_F(Tvpack, ClosedStandardStreamsAreErrorsNotEmptyFiles) {
    const Bytes plain = SampleData(20000);
    Write("in", plain);
    Write("in.tvp", CompressBuffer(plain));
    ExpectFailure(Shell("TVPACK compress - out <&-"), "standard input is closed");
    ExpectFailure(Shell("TVPACK build --new - -o patch.exe <&-"), "standard input is closed");
    const RunResult r = Shell("TVPACK expand in.tvp - >&-");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "tvpack: standard output is closed\n");
    EXPECT_EQ(Listing(), (std::set<std::string>{"in", "in.tvp"}));

    // With all three closed, no file of tvpack's takes their numbers.
    EXPECT_EQ(Shell("TVPACK compress in out <&- >&- 2>&-").code, 0);
    EXPECT_EQ(Read("out"), CompressBuffer(plain));
}

// A report that does not reach standard output is a failure, said in one
// line, not a success.
TEST_F(Tvpack, AReportThatCannotBeWrittenIsAFailure) {
    Write("new", SampleData(5000));
    ASSERT_EQ(Run("build --new new -o patch.exe").code, 0);
    struct Case {
        const char* line;
        const char* message;
    };
    const Case cases[] = {
        {"TVPACK inspect patch.exe >/dev/full", "tvpack: cannot write standard output: No space left on device"},
        {"TVPACK inspect patch.exe >&-", "tvpack: standard output is closed\n"},
        {"TVPACK --help >/dev/full", "tvpack: cannot write standard output: No space left on device"},
        {"TVPACK --help >&-", "tvpack: standard output is closed\n"},
        {"TVPACK inspect --help >&-", "tvpack: standard output is closed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const RunResult r = Shell(c.line);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
    }
}

TEST_F(Tvpack, BuildRefusesAnEmptyNewFile) {
    Write("empty", {});
    ExpectFailure(Run("build --new empty -o patch.exe"), "'empty' is empty");
    ExpectFailure(Run("build --new - -o patch.exe", "printf ''"), "standard input is empty");
    EXPECT_EQ(Listing(), (std::set<std::string>{"empty"}));
}

TEST_F(Tvpack, FileSizeLimitIsAWriteErrorAndLeavesNothing) {
    const Bytes plain = SampleData(300000);
    Write("in", plain);
    Write("in.tvp", CompressBuffer(plain));
    // 40 blocks of 512 bytes: less than either output. The shell leaves
    // SIGXFSZ at its default, which would end tvpack without a word.
    for (const char* line : {"ulimit -f 40; TVPACK compress in out", "ulimit -f 40; TVPACK expand in.tvp out",
                             "ulimit -f 40; TVPACK build --new in -o out", "ulimit -f 40; cat in | TVPACK compress - out"}) {
        SCOPED_TRACE(line);
        ExpectFailure(Shell(line), "No space left on device, or the file size limit reached");
        EXPECT_EQ(Listing(), (std::set<std::string>{"in", "in.tvp"}));
    }
}

// With OUT '-' the complete output is first written to a copy in TMPDIR: a
// full TMPDIR is reported as that copy's, not as standard output's.
TEST_F(Tvpack, AFullTempDirectoryIsNotStandardOutput) {
    const Bytes plain = SampleData(300000);
    Write("in", plain);
    Write("in.tvp", CompressBuffer(plain));
    // The combined program's stream is packed into a scratch file of its
    // own first, which is then the one that finds TMPDIR full.
    const struct {
        const char* line;
        const char* copy;
    } cases[] = {
        {"ulimit -f 40; TVPACK compress in - >/dev/null", "the copy of standard output"},
        {"ulimit -f 40; TVPACK expand in.tvp - >/dev/null", "the copy of standard output"},
        {"ulimit -f 40; TVPACK build --dos-only --new in -o - >/dev/null", "the copy of standard output"},
        {"ulimit -f 40; TVPACK build --new in -o - >/dev/null", "the scratch file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const RunResult r = Shell(c.line);
        ExpectFailure(r, std::string("cannot write ") + c.copy + " './TV_");
        EXPECT_NE(r.err.find(": No space left on device, or the file size limit reached"), std::string::npos) << r.err;
        EXPECT_EQ(Listing(), (std::set<std::string>{"in", "in.tvp"}));
    }
}

// A killed tvpack leaves nothing: its temp file never had a name. A file
// that only looks like one is nobody's to remove, held by a program or not.
TEST_F(Tvpack, AKilledRunLeavesNothingAndFilesOfThePatternStay) {
    int feed = -1;
    const pid_t child = StartCompressOnAPipe(feed);
    ASSERT_GE(child, 0);
    EXPECT_TRUE(HoldsNamelessFile(child));
    kill(child, SIGKILL);
    close(feed);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(Listing().empty());

    Write("TV_LIVE1.TMP", {'l'});
    Write("TV_LEFT1.TMP", {'k'});
    Write("TV_LEFT1.NEW", {'n'});
    const int held = open(Path("TV_LIVE1.TMP").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);  // as a running program holds its own
    Write("in", SampleData(1000));
    const RunResult r = Run("compress in out");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Listing(), (std::set<std::string>{"in", "out", "TV_LIVE1.TMP", "TV_LEFT1.TMP", "TV_LEFT1.NEW"}));
    close(held);
}

// Runs at once in one directory never take each other's files: six loops
// of tvpack writing outputs side by side, every run must succeed.
TEST_F(Tvpack, RunsAtOnceInOneDirectoryLeaveEachOthersFilesAlone) {
    const Bytes plain = SampleData(20000, 7);
    Write("f", plain);
    constexpr int Loops = 6, Runs = 60;
    std::string line;
    for (int k = 0; k < Loops; ++k)
        line += "( for i in $(seq " + std::to_string(Runs) + "); do TVPACK compress -j 1 f o." + std::to_string(k) +
                ".$i 2>>fail." + std::to_string(k) + " || echo $i >>fail." + std::to_string(k) + "; done ) & ";
    line += "wait";
    const RunResult r = Shell(line);
    EXPECT_EQ(r.code, 0) << r.err;
    std::set<std::string> expected = {"f"};
    for (int k = 0; k < Loops; ++k) {
        const std::string failures = ReadText("fail." + std::to_string(k));
        EXPECT_EQ(failures, "") << "loop " << k;
        fs::remove(dir / ("fail." + std::to_string(k)));
        for (int i = 1; i <= Runs; ++i) {
            const std::string name = "o." + std::to_string(k) + "." + std::to_string(i);
            expected.insert(name);
            if (Read(name) != CompressBuffer(plain)) ADD_FAILURE() << name << " is not the packed stream";
        }
    }
    EXPECT_EQ(Listing(), expected);
}

// ---- build ----

// MZ with e_lfanew pointing at a "PE\0\0" header, as a Windows program
// has, and nothing of a Windows program behind it.
Bytes HeaderOnlyPeStub() {
    Bytes stub = MzStub(0x600 + 77);
    stub[2] = 0x90;  // what linkers leave there: the DOS part only
    stub[3] = 0;
    stub[4] = 3;
    stub[5] = 0;
    stub[0x3C] = 0x80;
    stub[0x3D] = stub[0x3E] = stub[0x3F] = 0;
    const uint8_t pe[] = {'P', 'E', 0, 0, 0x64, 0x86};
    std::copy(std::begin(pe), std::end(pe), stub.begin() + 0x80);
    return stub;
}

TEST_F(Tvpack, BuildWritesStubPayloadAndTrailer) {
    const Bytes plain = GameLike(40000, 5);
    Write("new", plain);
    struct Case {
        const char* name;
        Bytes stub;
        const char* kind;  // as inspect names it
    };
    const Case cases[] = {
        {"MZ stub ending inside a page", MzStub(1000), "a DOS (MZ) program"},
        {"MZ stub of whole pages", MzStub(1024), "a DOS (MZ) program"},
        {"PE stub", WindowsProgram, "a Windows (PE) program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("stub", c.stub);
        const RunResult r = Run("build --new new -o patch.exe --stub stub");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        const Bytes patch = Read("patch.exe");
        EXPECT_EQ(patch, ExpectedPatch(c.stub, plain));
        ASSERT_GE(patch.size(), 6u);
        EXPECT_EQ(LoadImageSize(Field16(patch, 2), Field16(patch, 4)), c.stub.size());
        const RunResult inspect = Run("inspect patch.exe");
        EXPECT_NE(inspect.out.find(std::string("\nprogram: ") + c.kind + "\n"), std::string::npos) << inspect.out;
    }
    EXPECT_EQ(Listing(), (std::set<std::string>{"new", "stub", "patch.exe"}));

    // Standard input as NEWFILE, standard output as OUT.
    const RunResult r = Run("build --new=- --stub stub --output -", "cat new");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), ExpectedPatch(cases[2].stub, plain));
}

TEST_F(Tvpack, BuildWithTheDosProgramAlone) {
    const Bytes plain = SampleData(12345, 9);
    Write("new", plain);
    const RunResult r = Run("build --new new -o patch.exe --dos-only");
    EXPECT_EQ(r.code, 0) << r.err;
    const Bytes& program = DosProgram;
    EXPECT_EQ(Read("patch.exe"), ExpectedPatch(program, plain));

    // An MZ image that DOS loads as it stands: its header describes exactly
    // this file, no relocations, a fixed amount of memory (minimum and
    // maximum equal), the code at the module's start in a segment of at
    // most 64 KiB, and the stack in the data segment above it, inside the
    // memory that DOS grants and below 64 KiB.
    const unsigned headerBytes = Field16(program, 8) * 16u;
    const size_t module = program.size() - headerBytes;
    EXPECT_EQ(Field16(program, 0), 0x5A4D);
    EXPECT_EQ(LoadImageSize(Field16(program, 2), Field16(program, 4)), program.size());
    EXPECT_EQ(Field16(program, 6), 0);
    EXPECT_EQ(Field16(program, 0x0A), Field16(program, 0x0C));
    EXPECT_EQ(Field16(program, 0x16), 0);  // CS
    const unsigned codeBytes = Field16(program, 0x0E) * 16u;  // SS: the code's paragraphs
    EXPECT_LE(codeBytes, 0x10000u);
    EXPECT_LT(Field16(program, 0x14), codeBytes);  // IP
    const size_t dataInFile = module - codeBytes;
    const size_t dataSegment = (dataInFile + 15) / 16 * 16 + Field16(program, 0x0A) * 16u;
    EXPECT_LE(Field16(program, 0x10), dataSegment);  // SP
    EXPECT_LE(dataSegment, 0x10000u);

    const RunResult inspect = Run("inspect patch.exe");
    EXPECT_EQ(inspect.code, 0) << inspect.err;
    EXPECT_NE(inspect.out.find("program: the DOS upgrade program that tvpack carries\n"), std::string::npos)
        << inspect.out;
}

// The PE checksum as a reader of its own takes it: 32-bit words with the
// carries folded in, the CheckSum field left out, folded to 16 bits, plus
// the file's length.
uint32_t PeChecksumOf(const Bytes& file, size_t fieldAt) {
    Bytes padded = file;
    padded.resize((file.size() + 3) / 4 * 4, 0);
    uint64_t sum = 0;
    for (size_t i = 0; i < padded.size(); i += 4) {
        if (i == fieldAt) continue;
        sum += Le32(padded, i);
        sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum += sum >> 16;
    return static_cast<uint32_t>((sum & 0xFFFF) + file.size());
}

// What a combined patch must be: the layout of host/exe_format.h, byte for
// byte, with the checksum over the whole file.
void ExpectCombinedPatch(const Bytes& patch, const Bytes& windows, const Bytes& plain) {
    const size_t peAt = Le32(windows, 0x3C);
    const size_t checksumAt = peAt + 24 + 64;
    const size_t header = (windows.size() + 15) / 16 * 16;
    const size_t dosHeader = Le16(DosProgram, 8) * 16u;
    const size_t image = header + DosProgram.size() - dosHeader;
    ASSERT_GT(patch.size(), image);
    // The DOS program's entry, stack and memory; no relocations.
    for (const unsigned field : {0x00u, 0x0Au, 0x0Cu, 0x0Eu, 0x10u, 0x12u, 0x14u, 0x16u, 0x1Au})
        EXPECT_EQ(Le16(patch, field), Le16(DosProgram, field)) << "MZ field at " << field;
    EXPECT_EQ(Le16(patch, 6), 0);
    EXPECT_EQ(Le16(patch, 8) * 16u, header);
    EXPECT_EQ(Le16(patch, 0x18), 0x40);
    EXPECT_EQ(Le32(patch, 0x3C), peAt);
    EXPECT_EQ(LoadImageSize(Le16(patch, 2), Le16(patch, 4)), image);
    // The Windows program in place from 0x40 on, but for its checksum.
    for (size_t i = 0x40; i < windows.size(); ++i)
        if (i - checksumAt >= 4 && patch[i] != windows[i]) {
            ADD_FAILURE() << "the Windows program differs at " << i;
            break;
        }
    EXPECT_TRUE(std::all_of(patch.begin() + static_cast<long>(windows.size()), patch.begin() + static_cast<long>(header),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(DosProgram.begin() + static_cast<long>(dosHeader), DosProgram.end(),
                           patch.begin() + static_cast<long>(header)));
    const Bytes payload(patch.begin() + static_cast<long>(image), patch.end());
    EXPECT_EQ(payload, WithTrailer(CompressBuffer(plain), Crc(plain)));
    EXPECT_EQ(Le32(patch, checksumAt), PeChecksumOf(patch, checksumAt));
}

TEST_F(Tvpack, BuildCombinesTheDosAndTheWindowsProgramByDefault) {
    const Bytes plain = GameLike(23456, 4);
    Write("new", plain);
    // Another Windows program: the carried one with other code bytes.
    Bytes other = WindowsProgram;
    const size_t text = Le32(other, Le32(other, 0x3C) + 24 + Le16(other, Le32(other, 0x3C) + 20) + 20);
    other[text + 100] ^= 0xFF;
    Write("other.exe", other);
    struct Case {
        const char* args;
        const char* input;
        const Bytes& windows;
        const char* kind;
    };
    const Case cases[] = {
        {"build --new new -o patch.exe", "", WindowsProgram,
         "the combined DOS and Windows upgrade program that tvpack carries"},
        {"build --new - -o patch.exe", "cat new", WindowsProgram,
         "the combined DOS and Windows upgrade program that tvpack carries"},
        {"build --new new -o patch.exe --windows other.exe", "", other,
         "the DOS upgrade program that tvpack carries, combined with another Windows program"},
        {"build --new new -o patch.exe --windows -", "cat other.exe", other,
         "the DOS upgrade program that tvpack carries, combined with another Windows program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = Run(c.args, c.input);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        ExpectCombinedPatch(Read("patch.exe"), c.windows, plain);
        const RunResult inspect = Run("inspect patch.exe");
        EXPECT_EQ(inspect.code, 0) << inspect.err;
        EXPECT_NE(inspect.out.find(std::string("\nprogram: ") + c.kind + "\n"), std::string::npos) << inspect.out;
        EXPECT_EQ(Listing(), (std::set<std::string>{"new", "other.exe", "patch.exe"}));
    }
    // Standard output is written in one go, checksum and all.
    const RunResult r = Run("build --new new -o -");
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectCombinedPatch(Bytes(r.out.begin(), r.out.end()), WindowsProgram, plain);
}

// A Windows program that the combined file cannot carry is refused in one
// line before anything is written.
TEST_F(Tvpack, BuildRefusesWindowsProgramsThatCannotBeCombined) {
    Write("new", SampleData(3000));
    const Bytes& pe = WindowsProgram;
    const size_t peAt = Le32(pe, 0x3C);
    const size_t optional = peAt + 24;
    const size_t firstSection = optional + Le16(pe, peAt + 20);
    const auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = pe;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    const auto with32 = [&](size_t at, uint32_t value) {
        Bytes b = pe;
        PutLe32(b, at, value);
        return b;
    };
    Bytes overlay = pe;
    overlay.insert(overlay.end(), {'m', 'o', 'r', 'e'});
    struct Case {
        const char* name;
        Bytes program;
        const char* reason;
    };
    const Case cases[] = {
        {"no MZ signature", with(0, {'Z'}), "does not begin with the MZ signature"},
        {"cut inside the MZ header", Bytes(pe.begin(), pe.begin() + 50), "is shorter than its MZ header"},
        {"e_lfanew past the end", with(0x3C, {0xF0, 0xFF, 0x0F, 0}), "no PE header offset (e_lfanew)"},
        {"e_lfanew inside the MZ header", with(0x3C, {0x20, 0, 0, 0}), "no PE header offset (e_lfanew)"},
        {"no PE signature", with(peAt, {'X'}), "no PE signature"},
        {"cut inside the PE headers", Bytes(pe.begin(), pe.begin() + static_cast<long>(optional + 40)),
         "ends inside its PE headers"},
        {"unknown optional header", with(optional, {0x07, 0x01}), "optional header of unknown kind"},
        {"a DLL", with(peAt + 23, {0x21}), "or a DLL"},
        {"file alignment no power of two", with(optional + 36, {0x00, 0x03}), "no power of two"},
        {"SizeOfHeaders past the end", with(optional + 60, {0, 0, 0, 0x10}), "SizeOfHeaders"},
        {"no sections", with(peAt + 6, {0, 0}), "no PE sections"},
        {"section data past the end", with(firstSection + 20, {0, 0, 0, 0x7F}), "past the file's end"},
        {"SizeOfImage 0", with32(optional + 56, 0), "SizeOfImage"},
        {"SizeOfImage 4 GiB", with32(optional + 56, 0xFFFFFFFF), "SizeOfImage"},
        {"two sections at one address", with32(firstSection + 40 + 12, Le32(pe, firstSection + 12)),
         "inside another section"},
        {"an overlay", overlay, "an overlay"},
        {"a certificate", with(optional + 92 + 4 + 4 * 8 + 4, {0x10}), "is signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("windows.exe", c.program);
        Write("patch.exe", {'k', 'e', 'e', 'p'});
        const RunResult r = Run("build --new new -o patch.exe --windows windows.exe");
        ExpectFailure(r, c.reason);
        EXPECT_TRUE(r.err.starts_with("tvpack: Windows program 'windows.exe' ")) << r.err;
        EXPECT_EQ(ReadText("patch.exe"), "keep");
        EXPECT_EQ(Listing(), (std::set<std::string>{"new", "windows.exe", "patch.exe"}));
    }
    // Too long for the header's paragraph count, from a file and a pipe;
    // the longest that fits is only looked at.
    WriteSparse("large.exe", 1048561, Bytes(pe.begin(), pe.begin() + 64));
    for (const auto& [args, input] : {std::pair{"--windows large.exe", ""}, std::pair{"--windows -", "cat large.exe"}}) {
        SCOPED_TRACE(args);
        ExpectFailure(Run(std::string("build --new new -o patch.exe ") + args, input),
                      "is longer than 1,048,560 bytes");
    }
    ASSERT_EQ(truncate(Path("large.exe").c_str(), 1048560), 0);
    ExpectFailure(Run("build --new new -o patch.exe --windows large.exe"), "no PE signature");
}

TEST_F(Tvpack, BuildRefusesBadStubsAndHugeFiles) {
    Write("new", SampleData(3000));
    Bytes noSignature = MzStub(100);
    noSignature[0] = 'Z';
    const Bytes shortStub = MzStub(27);
    Write("nosig", noSignature);
    Write("short", shortStub);
    WriteSparse("long", uint64_t{65535} * 512 + 1, MzStub(64));
    WriteSparse("huge", uint64_t{1} << 32);

    struct Case {
        const char* args;
        const char* reason;
    };
    const Case cases[] = {
        {"build --new new -o patch.exe --stub nosig", "stub 'nosig' does not begin with the MZ signature"},
        {"build --new new -o patch.exe --stub short", "stub 'short' is shorter than the 28-byte MZ header"},
        {"build --new new -o patch.exe --stub long", "stub 'long' is too long"},
        {"build --new huge -o patch.exe", "'huge' is 4 GiB or more"},
        {"build --new - -o patch.exe --stub long", "stub 'long' is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Write("patch.exe", {'k', 'e', 'e', 'p'});
        ExpectFailure(Run(c.args, "cat new"), c.reason);
        EXPECT_EQ(ReadText("patch.exe"), "keep");
        fs::remove(dir / "patch.exe");
        ExpectFailure(Run(c.args, "cat new"), c.reason);
        EXPECT_EQ(Listing(), (std::set<std::string>{"new", "nosig", "short", "long", "huge"}));
    }

    // The longest stub that the page count can describe still goes.
    ASSERT_EQ(truncate(Path("long").c_str(), off_t{65535} * 512), 0);
    const RunResult r = Run("build --new new -o patch.exe --stub long");
    EXPECT_EQ(r.code, 0) << r.err;
    const Bytes head = Read("patch.exe");
    EXPECT_EQ(Field16(head, 2), 0);
    EXPECT_EQ(Field16(head, 4), 65535);
}

// The old version as the new one would be found again by every run of the
// patch: refused in one line, from a file or a pipe, for every kind of
// patch, and nothing written. A new version that is no MZ program is only
// warned of.
TEST_F(Tvpack, BuildRefusesTheOldVersionAndWarnsOfNoMzProgram) {
    Write("old.exe", OldVersion());
    Write("stub", MzStub(1000));
    for (const char* program : {"", " --dos-only", " --stub stub"}) {
        for (const auto& [newFile, input] : {std::pair{"old.exe", ""}, std::pair{"-", "cat old.exe"}}) {
            const std::string args = std::string("build --new ") + newFile + " -o patch.exe" + program;
            SCOPED_TRACE(args);
            Write("patch.exe", {'k', 'e', 'e', 'p'});
            ExpectFailure(Run(args, input), "is version 1.5 of the game");
            EXPECT_EQ(ReadText("patch.exe"), "keep");
            fs::remove(dir / "patch.exe");
        }
    }
    EXPECT_EQ(Listing(), (std::set<std::string>{"old.exe", "stub"}));

    // What is not the old version goes in as ever: a byte longer, or one
    // header byte other.
    Bytes longer = OldVersion();
    longer.push_back(0);
    Bytes other = OldVersion();
    other[15] ^= 1;
    for (const Bytes& plain : {longer, other}) {
        Write("new", plain);
        const RunResult r = Run("build --new new -o patch.exe --stub stub");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Read("patch.exe"), ExpectedPatch(MzStub(1000), plain));
    }

    // Not an MZ program: one line of warning, and the patch all the same.
    const Bytes text = SampleData(5000, 6);
    Write("new", text);
    for (const auto& [newFile, input, shown] :
         {std::tuple{"new", "", "'new'"}, std::tuple{"-", "cat new", "standard input"}}) {
        SCOPED_TRACE(newFile);
        const RunResult r = Run(std::string("build --new ") + newFile + " -o patch.exe --stub stub", input);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, std::string("tvpack: warning: ") + shown +
                             " is not an MZ program (it does not begin with \"MZ\"), unlike the game's executable; "
                             "the patch is built all the same\n");
        EXPECT_EQ(Read("patch.exe"), ExpectedPatch(MzStub(1000), text));
    }

    // A patch that delivers the old version, made otherwise, is not sound.
    Write("bad.exe", ExpectedPatch(MzStub(1000), OldVersion()));
    const RunResult r = Run("inspect bad.exe");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("\ndecodes whole: yes (160096 bytes)\nCRC-32: matches\nresult: not sound: it delivers the "
                         "game's version 1.5 itself"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
}

// ---- inspect ----

// A file that is no MZ program has no load image and no payload to speak
// of: inspect says so first and reports nothing read from its bytes.
TEST_F(Tvpack, InspectSaysFirstThatAFileIsNoMzProgram) {
    std::string passwd;
    for (int i = 0; i < 40; ++i) passwd += "root:x:0:0:root:/root:/bin/bash\n";
    Write("text", Bytes(passwd.begin(), passwd.end()));
    Write("empty", {});
    Write("m", {'M'});
    struct Case {
        const char* args;
        const char* input;
        const char* name;   // in the report
        const char* shown;  // in the message
        const char* why;
    };
    const Case cases[] = {
        {"inspect text", "", "text", "'text'", "it does not begin with \"MZ\""},
        {"inspect -", "cat text", "-", "standard input", "it does not begin with \"MZ\""},
        {"inspect empty", "", "empty", "'empty'", "it is empty"},
        {"inspect m", "", "m", "'m'", "it does not begin with \"MZ\""},
        {"inspect /dev/zero", "", "/dev/zero", "'/dev/zero'", "it does not begin with \"MZ\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = Run(c.args, c.input);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, std::string("file: ") + c.name + "\nprogram: not an MZ program (" + c.why +
                             ")\nresult: not a patch program\n");
        EXPECT_EQ(r.err, std::string("tvpack: ") + c.shown + " is not an MZ program (" + c.why +
                             "), so it is no patch program\n");
    }
}

// A patch whose Windows program Windows cannot load is not sound, however
// sound its payload: the combined program's PE headers changed in place,
// and a stub with a PE signature and nothing of a program behind it.
TEST_F(Tvpack, InspectRefusesAPatchWhoseWindowsProgramCannotBeLoaded) {
    const Bytes plain = GameLike(5000, 7);
    Write("new", plain);
    ASSERT_EQ(Run("build --new new -o patch.exe").code, 0);
    const Bytes patch = Read("patch.exe");
    const size_t peAt = Le32(patch, mz::PeOffset);
    const size_t optional = peAt + 24;
    const size_t firstSection = optional + Le16(patch, peAt + 20);
    const auto with32 = [&](size_t at, uint32_t value) {
        Bytes b = patch;
        PutLe32(b, at, value);
        return b;
    };
    const std::string combined = "the DOS upgrade program that tvpack carries, combined with another Windows program";
    struct Case {
        const char* name;
        Bytes file;
        std::string kind;
        const char* reason;
    };
    const Case cases[] = {
        {"SizeOfImage 0", with32(optional + 56, 0), combined, "has a PE SizeOfImage that"},
        {"SizeOfImage 4 GiB", with32(optional + 56, 0xFFFFFFFF), combined, "has a PE SizeOfImage that"},
        {"two sections at one address", with32(firstSection + 40 + 12, Le32(patch, firstSection + 12)), combined,
         "inside another section"},
        {"a PE signature and nothing behind it", ExpectedPatch(HeaderOnlyPeStub(), plain), "a Windows (PE) program",
         "has a PE optional header of unknown kind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("bad.exe", c.file);
        const RunResult r = Run("inspect bad.exe");
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find("\nprogram: " + c.kind + ", which cannot be loaded\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\ndecodes whole: yes (5000 bytes)\nCRC-32: matches\nresult: not sound: the Windows "
                             "program "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_TRUE(r.err.starts_with("tvpack: 'bad.exe' is not sound: the Windows program ")) << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    }
}

TEST_F(Tvpack, InspectReportsASoundPatch) {
    const Bytes plain = SampleData(33333, 11);
    Write("new", plain);
    ASSERT_EQ(Run("build --new new -o patch.exe").code, 0);
    const size_t stream = CompressBuffer(plain).size();
    const size_t image = CombinedImage;
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", Crc(plain));

    const RunResult r = Run("inspect patch.exe");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "file: patch.exe\n"
                     "load image: " + std::to_string(image) + " bytes (pages " + std::to_string((image + 511) / 512) +
                         ", bytes in the last page " + std::to_string(image % 512) + ")\n"
                     "program: the combined DOS and Windows upgrade program that tvpack carries\n"
                     "payload: offset " + std::to_string(image) + ", length " + std::to_string(stream + 16) +
                         " bytes\n"
                     "trailer: present (stream " + std::to_string(stream) + " bytes, CRC-32 " + crc + ")\n"
                     "declared length: 33333 bytes\n"
                     "decodes whole: yes (33333 bytes)\n"
                     "CRC-32: matches\n"
                     "result: sound\n");

    // A patch without a trailer is checked on the stream's structure alone.
    const Bytes patch = Read("patch.exe");
    ASSERT_GT(patch.size(), TrailerSize);
    Write("bare.exe", Bytes(patch.begin(), patch.end() - TrailerSize));
    const RunResult b = Run("inspect -", "cat bare.exe");
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_NE(b.out.find("trailer: absent\n"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("CRC-32: not checked (no trailer)\n"), std::string::npos) << b.out;
}

TEST_F(Tvpack, InspectRefusesBrokenPatches) {
    const Bytes plain = SampleData(20000, 13);
    Write("new", plain);
    ASSERT_EQ(Run("build --new new -o patch.exe").code, 0);
    const Bytes patch = Read("patch.exe");
    const size_t image = CombinedImage;
    const auto cut = [&](size_t n) { return Bytes(patch.begin(), patch.begin() + static_cast<long>(n)); };
    Bytes damaged = patch;
    damaged[image + (patch.size() - image) / 2] ^= 0x10;
    Bytes beyond = patch;  // header claims a load image longer than the file
    beyond[5] = 0x40;

    struct Case {
        const char* name;
        Bytes file;
        std::string result;
    };
    const Case cases[] = {
        {"truncated", cut(patch.size() - 100), "result: not sound: the stream ends before its last item"},
        {"trailer cut short", cut(patch.size() - 1), "result: not sound: 15 bytes follow the stream's last item"},
        {"damaged", damaged, "damaged)"},
        {"no payload", cut(image),
         "payload: offset " + std::to_string(image) + ", length 0 bytes\nresult: no payload: nothing follows"},
        {"header cut", cut(5), "result: no payload: the file is shorter than its 6-byte header"},
        {"image past the end", beyond, "result: no payload: the file (" + std::to_string(patch.size()) + " bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("bad.exe", c.file);
        const RunResult r = Run("inspect bad.exe");
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.out.starts_with("file: bad.exe\n")) << r.out;
        EXPECT_NE(r.out.find(c.result), std::string::npos) << r.out;
        EXPECT_TRUE(r.err.starts_with("tvpack: 'bad.exe' ")) << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    }
}

// ---- the command line ----

TEST_F(Tvpack, HelpAndVersionAreAnswered) {
    const RunResult version = Run("--version");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("tvpack ") + ProgramVersion + "\n");
    EXPECT_EQ(version.err, "");

    const RunResult main = Run("--help");
    EXPECT_EQ(main.code, 0);
    EXPECT_EQ(main.err, "");
    EXPECT_NE(main.out.find("--version"), std::string::npos) << main.out;
    for (const char* command : {"compress", "expand", "build", "inspect"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(main.out.find(std::string("  ") + command + " "), std::string::npos) << main.out;
        for (const std::string& args : {std::string(command) + " --help", std::string(command) + " a -h"}) {
            const RunResult r = Run(args);
            EXPECT_EQ(r.code, 0);
            EXPECT_TRUE(r.out.starts_with(std::string("Usage: tvpack ") + command)) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(Tvpack, WrongCommandLinesExitWithUsageError) {
    for (const char* args : {"", "frobnicate", "--verbose", "compress", "compress a", "compress a b c",
                             "expand -x a b", "inspect", "inspect a b", "build -o out", "build --new new",
                             "build --new new -o out extra", "build --new", "build --new new --new new -o out",
                             "build --new new -o out --bogus", "build --new - --stub - -o out", "compress '' out",
                             "compress -j 0 a b", "compress -j 17 a b", "compress --threads=x a b", "compress a b -j",
                             "compress -j 2 -j 2 a b", "build --new new -o out -j", "build --new new -o out --threads 1e3",
                             "build --new new -o out --dos-only --stub s", "build --new new -o out --windows w --dos-only",
                             "build --new new -o out --stub s --windows w", "build --new new -o out --dos-only=yes",
                             "build --new new -o out --dos-only --dos-only", "build --new - --windows - -o out",
                             "build --new new -o out --windows"}) {
        SCOPED_TRACE(args);
        const RunResult r = Run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("tvpack: ")) << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("--help')"), std::string::npos) << r.err;
        EXPECT_TRUE(Listing().empty());
    }
}

}  // namespace
