// What every tvpack command writes: outputs that are no regular file or one
// of the inputs, closed standard streams, full disks and limits, and no
// temp file left behind by a signal, a kill or runs side by side.
#include "tests/tools/tvpack_fixture.h"

#include "host/buffer_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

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

}  // namespace
