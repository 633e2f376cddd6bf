// The upgrade program end to end: the built tvpatch runs in a scratch
// directory with synthetic game files, and the tests check its output byte
// for byte, the keys it took, its exit code, and what it left on disk.
#include "harness.h"

#include "host/buffer_codec.h"
#include "tv_version.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::set<std::string> Usual = {"tarvin.exe", "tvpatch.exe"};

// A directory with the version-1.5 game and the upgrade program.
struct Upgradable {
    ScratchDir dir;
    explicit Upgradable(const Bytes& payload = NewGamePayload(), const std::string& target = "tarvin.exe",
                        const std::string& own = "tvpatch.exe") {
        dir.Write(target, OldGame(), 0640);
        dir.Write(own, OwnExe(payload));
    }
};

// Output of a run that failed after the confirmation: the start, the
// found lines, some growing counts, then exactly one error line.
void ExpectFailedUpgrade(const RunResult& r, const std::string& error) {
    const std::string head = StartLines() + FoundLines();
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
    std::string_view tail = std::string_view(r.out).substr(head.size());
    uint64_t last = 0;
    // Counts: digits and a CR each, growing.
    while (!tail.empty() && tail.front() >= '0' && tail.front() <= '9') {
        const size_t cr = tail.find('\r');
        ASSERT_NE(cr, std::string_view::npos) << r.out;
        const uint64_t count = std::stoull(std::string(tail.substr(0, cr)));
        EXPECT_GT(count, last) << r.out;
        last = count;
        tail.remove_prefix(cr + 1);
    }
    EXPECT_EQ(tail, Line(error)) << r.out;
    EXPECT_EQ(r.exitCode, 1);
}

TEST(Upgrade, UpgradesTheOldGameAndKeepsItsPermissions) {
    Upgradable u;
    const RunResult r = RunProgram(u.dir, {.input = "abc"});
    EXPECT_EQ(r.out, SuccessOutput());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.keysTaken, 2u);  // the confirmation and the closing key
    EXPECT_EQ(u.dir.Read("tarvin.exe"), NewGame());
    EXPECT_EQ(u.dir.Mode("tarvin.exe"), 0640u);
    EXPECT_EQ(u.dir.Names(), Usual);
}

TEST(Upgrade, EndOfInputEndsEveryKeyWait) {
    Upgradable u;
    const RunResult r = RunProgram(u.dir, {.input = ""});
    EXPECT_EQ(r.out, SuccessOutput());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(u.dir.Read("tarvin.exe"), NewGame());
}

TEST(Upgrade, CursorKeyAtTheFirstWaitAlsoEndsTheSecond) {
    Upgradable u;
    const RunResult r = RunProgram(u.dir, {.input = "\x1b[Azz"});
    EXPECT_EQ(r.out, SuccessOutput());
    EXPECT_EQ(r.keysTaken, 3u);  // the three bytes of one key, nothing more
}

TEST(Upgrade, ASecondRunFindsNothingAndChangesNothing) {
    Upgradable u;
    ASSERT_EQ(RunProgram(u.dir, {.input = "ab"}).exitCode, 0);
    const RunResult r = RunProgram(u.dir, {.input = "ab"});
    EXPECT_EQ(r.out, NotFoundOutput());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.keysTaken, 1u);
    EXPECT_EQ(u.dir.Read("tarvin.exe"), NewGame());
    EXPECT_EQ(u.dir.Names(), Usual);
}

TEST(Upgrade, PayloadWithCheckTrailerUpgradesAlike) {
    Upgradable u(WithTrailer(NewGamePayload(), NewGame()));
    const RunResult r = RunProgram(u.dir, {.input = "ab"});
    EXPECT_EQ(r.out, SuccessOutput());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(u.dir.Read("tarvin.exe"), NewGame());
}

TEST(Upgrade, FullLastPageHeaderPlacesThePayloadAfterIt) {
    ScratchDir dir;
    dir.Write("tarvin.exe", OldGame());
    Bytes exe = MzStub(0, 5);  // 5 full pages: the payload starts at 2,560
    ASSERT_EQ(exe.size(), 2560u);
    exe.insert(exe.end(), NewGamePayload().begin(), NewGamePayload().end());
    dir.Write("tvpatch.exe", exe);
    EXPECT_EQ(RunProgram(dir, {.input = "ab"}).out, SuccessOutput());
    EXPECT_EQ(dir.Read("tarvin.exe"), NewGame());
}

TEST(Upgrade, ExactMultipleOfTheBlockEndsOnAFullBlockCount) {
    const Bytes plain = GameLike(10240 * 3, 7);
    Upgradable u(CompressBuffer(plain));
    const RunResult r = RunProgram(u.dir, {.input = "ab"});
    EXPECT_EQ(r.out, StartLines() + FoundLines() + "10239\r20479\r30719\r" + Line("Tarvin upgraded!") +
                         Line("Press Any Key"));
    EXPECT_EQ(u.dir.Read("tarvin.exe"), plain);
}

// ---- Help and version ------------------------------------------------------

TEST(Arguments, HelpAndVersionAreAnsweredWithoutTouchingAnything) {
    struct Case {
        const char* title;
        std::vector<std::string> arguments;
        bool version;  // else the help
    };
    const Case cases[] = {
        {"--help", {"--help"}, false},
        {"-h", {"-h"}, false},
        {"/?", {"/?"}, false},
        {"--version", {"--version"}, true},
        {"behind another argument", {"now", "--help"}, false},
        {"the first request is answered", {"--version", "--help"}, true},
    };
    const std::string name = std::string("tvpatch ") + ProgramVersion;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Upgradable u;
        // The fault-seam build lists every file operation: only the
        // answer's writes to standard output may be there.
        const RunResult r = RunProgram(
            u.dir, {.input = "ab", .arguments = c.arguments, .faulty = true, .environment = {"TVPATCH_FAULT=list"}});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.keysTaken, 0u);
        std::istringstream listing(r.err);
        for (std::string line; std::getline(listing, line);)
            EXPECT_TRUE(line == "seam 1 FileStandard -" || line.ends_with(" FileWrite -")) << line;
        if (c.version) {
            EXPECT_EQ(r.out, name + "\n");
        } else {
            EXPECT_TRUE(r.out.starts_with(name + " upgrades the game Tarvin")) << r.out;
            EXPECT_NE(r.out.find("\"! Can't open input file :\" means"), std::string::npos) << r.out;
            // A text in this system's line ends, for an 80-column screen.
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line);) {
                EXPECT_LE(line.size(), 76u) << line;
                EXPECT_EQ(line.find('\r'), std::string::npos) << line;
            }
        }
        EXPECT_EQ(u.dir.Read("tarvin.exe"), OldGame());
        EXPECT_EQ(u.dir.Names(), Usual);
    }
}

TEST(Arguments, AnAnswerThatCannotBeWrittenFails) {
    for (const char* argument : {"--help", "--version"}) {
        Upgradable u;
        const RunResult r = RunProgram(u.dir, {.input = "ab", .arguments = {argument}, .closedStreams = {1}});
        EXPECT_EQ(r.exitCode, 1) << argument;
        EXPECT_EQ(u.dir.Read("tarvin.exe"), OldGame());
    }
}

TEST(Arguments, AnyOtherArgumentIsIgnored) {
    Upgradable u;
    const RunResult r = RunProgram(u.dir, {.input = "ab", .arguments = {"--upgrade", "-x", "?"}});
    EXPECT_EQ(r.out, SuccessOutput());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(u.dir.Read("tarvin.exe"), NewGame());
}

// ---- Which file is upgraded ------------------------------------------------

enum class Content { Old, New, OtherOfOldSize, OldButFirstByteDiffers, OldButLastHeaderByteDiffers, OneByteShort,
                     OneByteLong, Directory, ReadOnlyOld };

struct FileSpec {
    std::string name;
    Content content;
};

struct IdentifyCase {
    const char* title;
    std::vector<FileSpec> files;
    const char* upgraded;  // nullptr: nothing is
};

void Place(const ScratchDir& dir, const FileSpec& f) {
    Bytes b = OldGame();
    switch (f.content) {
        case Content::Old: break;
        case Content::New: b = NewGame(); break;
        case Content::OtherOfOldSize: b = GameLike(OldSize, 3); break;
        case Content::OldButFirstByteDiffers: b[0] ^= 1; break;
        case Content::OldButLastHeaderByteDiffers: b[15] ^= 0x80; break;
        case Content::OneByteShort: b.pop_back(); break;
        case Content::OneByteLong: b.push_back(0); break;
        case Content::Directory: mkdir(dir.At(f.name).c_str(), 0755); return;
        case Content::ReadOnlyOld: dir.Write(f.name, b, 0444); return;
    }
    dir.Write(f.name, b);
}

void PrintTo(const IdentifyCase& c, std::ostream* os) { *os << c.title; }

class Identify : public testing::TestWithParam<IdentifyCase> {};

TEST_P(Identify, UpgradesOnlyTheRightFile) {
    const IdentifyCase& c = GetParam();
    ScratchDir dir;
    for (const FileSpec& f : c.files) Place(dir, f);
    dir.Write("tvpatch.exe", OwnExe(NewGamePayload()));
    std::map<std::string, Bytes> before;
    for (const FileSpec& f : c.files)
        if (f.content != Content::Directory) before[f.name] = dir.Read(f.name);

    const RunResult r = RunProgram(dir, {.input = "abc"});

    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.upgraded ? SuccessOutput() : NotFoundOutput());
    EXPECT_EQ(r.keysTaken, c.upgraded ? 2u : 1u);
    for (const auto& [name, bytes] : before) {
        if (c.upgraded && name == c.upgraded) EXPECT_EQ(dir.Read(name), NewGame()) << name;
        else EXPECT_EQ(dir.Read(name), bytes) << name << " must stay as it was";
    }
    std::set<std::string> names = {"tvpatch.exe"};
    for (const FileSpec& f : c.files) names.insert(f.name);
    EXPECT_EQ(dir.Names(), names) << "no stray file, no new spelling";
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, Identify,
    testing::Values(
        IdentifyCase{"Nothing", {}, nullptr},
        IdentifyCase{"AlreadyUpgraded", {{"tarvin.exe", Content::New}}, nullptr},
        IdentifyCase{"BothOld", {{"tarvin.exe", Content::Old}, {"tarvin#.exe", Content::Old}}, "tarvin.exe"},
        IdentifyCase{"OnlySecondName", {{"tarvin#.exe", Content::Old}}, "tarvin#.exe"},
        IdentifyCase{"FirstNameIsNewSecondOld", {{"tarvin.exe", Content::New}, {"tarvin#.exe", Content::Old}},
                     "tarvin#.exe"},
        IdentifyCase{"FirstNameOfOldSizeOtherContent",
                     {{"tarvin.exe", Content::OtherOfOldSize}, {"tarvin#.exe", Content::Old}}, "tarvin#.exe"},
        IdentifyCase{"CapitalName", {{"TARVIN.EXE", Content::Old}}, "TARVIN.EXE"},
        IdentifyCase{"MixedCaseSecondName", {{"Tarvin#.Exe", Content::Old}}, "Tarvin#.Exe"},
        IdentifyCase{"ReadOnly", {{"tarvin.exe", Content::ReadOnlyOld}}, nullptr},
        IdentifyCase{"ReadOnlyFirstWritableSecond",
                     {{"tarvin.exe", Content::ReadOnlyOld}, {"tarvin#.exe", Content::Old}}, "tarvin#.exe"},
        IdentifyCase{"DirectoryOfTheName", {{"tarvin.exe", Content::Directory}}, nullptr},
        IdentifyCase{"FirstHeaderByteDiffers", {{"tarvin.exe", Content::OldButFirstByteDiffers}}, nullptr},
        IdentifyCase{"LastHeaderByteDiffers", {{"tarvin.exe", Content::OldButLastHeaderByteDiffers}}, nullptr},
        IdentifyCase{"OneByteShort", {{"tarvin.exe", Content::OneByteShort}}, nullptr},
        IdentifyCase{"OneByteLong", {{"tarvin.exe", Content::OneByteLong}}, nullptr}),
    [](const auto& p) { return std::string(p.param.title); });

TEST(Upgrade, CapitalOwnFileNameIsFound) {
    Upgradable u(NewGamePayload(), "tarvin.exe", "TVPATCH.EXE");
    EXPECT_EQ(RunProgram(u.dir, {.input = "ab"}).out, SuccessOutput());
    EXPECT_EQ(u.dir.Read("tarvin.exe"), NewGame());
}

TEST(Upgrade, ReadOnlyTargetIsRefusedEvenForRoot) {
    // The mode bits decide, whoever runs the program.
    Upgradable u;
    chmod(u.dir.At("tarvin.exe").c_str(), 0444);
    const RunResult r = RunProgram(u.dir, {.input = "ab"});
    EXPECT_EQ(r.out, NotFoundOutput());
    EXPECT_EQ(u.dir.Read("tarvin.exe"), OldGame());
    EXPECT_EQ(u.dir.Mode("tarvin.exe"), 0444u);
}

// ---- Failures leave the target as it was ----------------------------------

struct FailureCase {
    const char* title;
    Bytes ownFile;        // "tvpatch.exe"; empty with `missing`
    bool missing;
    const char* error;
};

Bytes Truncated(size_t keep) { return OwnExe(Bytes(NewGamePayload().begin(), NewGamePayload().begin() + keep)); }

Bytes Changed(size_t offset, uint8_t mask) {
    Bytes payload = NewGamePayload();
    payload.at(offset) ^= mask;
    return OwnExe(payload);
}

Bytes PlusJunk() {
    Bytes payload = NewGamePayload();
    payload.push_back(0x5A);
    return OwnExe(payload);
}

Bytes TrailerWithWrongCrc() {
    Bytes payload = WithTrailer(NewGamePayload(), NewGame());
    payload.back() ^= 0x01;
    return OwnExe(payload);
}

Bytes TrailerWithWrongLength() {
    // Not a trailer then: sixteen bytes of junk behind the stream.
    Bytes payload = WithTrailer(NewGamePayload(), NewGame());
    payload[payload.size() - 8] ^= 0x01;
    return OwnExe(payload);
}

// A flip in the plain bits of a copy's distance changes the bytes but not
// the stream's shape; only the trailer's CRC can see it.
constexpr uint8_t FlipMask = 0x10;
const size_t ShapeKeepingFlip = NewGamePayload().size() / 2;

// The first flip from the middle on that the stream check does see.
size_t ShapeBreakingFlip() {
    for (size_t at = NewGamePayload().size() / 2;; ++at) {
        Bytes payload = NewGamePayload();
        payload.at(at) ^= FlipMask;
        if (!ExpandBuffer(payload).sound) return at;
    }
}

Bytes DamagedUnderTrailer() {
    Bytes stream = NewGamePayload();
    stream[ShapeKeepingFlip] ^= FlipMask;
    return OwnExe(WithTrailer(stream, NewGame()));
}

Bytes ImageBeyondEnd() {
    Bytes exe = OwnExe(NewGamePayload());
    exe[4] = 0xFF;  // 255 pages: the load image ends past the file
    return exe;
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.title; }

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, EndsWithItsMessageAndLeavesTheTargetAsItWas) {
    const FailureCase& c = GetParam();
    ScratchDir dir;
    dir.Write("tarvin.exe", OldGame(), 0640);
    if (!c.missing) dir.Write("tvpatch.exe", c.ownFile);

    const RunResult r = RunProgram(dir, {.input = "abc"});

    ExpectFailedUpgrade(r, c.error);
    EXPECT_EQ(r.keysTaken, 1u);
    EXPECT_EQ(dir.Read("tarvin.exe"), OldGame());
    EXPECT_EQ(dir.Mode("tarvin.exe"), 0640u);
    EXPECT_EQ(dir.Names(), c.missing ? std::set<std::string>{"tarvin.exe"} : Usual);
}

const size_t PayloadSize = NewGamePayload().size();

INSTANTIATE_TEST_SUITE_P(
    Payloads, Failure,
    testing::Values(
        FailureCase{"OwnFileMissing", {}, true, "! Can't open input file :"},
        FailureCase{"OwnFileEmpty", Bytes{}, false, "! Can't open input file :"},
        FailureCase{"OwnFileFiveBytes", Bytes{'M', 'Z', 0xA0, 0x00, 0x17}, false, "! Can't open input file :"},
        FailureCase{"NoPayload", Truncated(0), false, "! Error reading input file"},
        FailureCase{"HalfAHeader", Truncated(2), false, "! Error reading input file"},
        FailureCase{"TruncatedToHalf", Truncated(PayloadSize / 2), false, "! Error reading input file"},
        FailureCase{"LastByteMissing", Truncated(PayloadSize - 1), false, "! Error reading input file"},
        FailureCase{"ImageEndsPastTheFile", ImageBeyondEnd(), false, "! Error reading input file"},
        FailureCase{"PlainLengthOneMore", Changed(0, 0x01), false, "! Error reading input file"},
        FailureCase{"PlainLengthLess", Changed(1, 0x01), false, "! Error reading input file"},
        FailureCase{"ByteFlippedInTheMiddle", Changed(ShapeBreakingFlip(), FlipMask), false, "! Error reading input file"},
        FailureCase{"JunkBehindTheStream", PlusJunk(), false, "! Error reading input file"},
        FailureCase{"TrailerCrcMismatch", TrailerWithWrongCrc(), false, "! Error reading input file"},
        FailureCase{"TrailerLengthWrong", TrailerWithWrongLength(), false, "! Error reading input file"},
        FailureCase{"DamagedStreamUnderTrailer", DamagedUnderTrailer(), false, "! Error reading input file"}),
    [](const auto& p) { return std::string(p.param.title); });

TEST(Failure, OnlyTheTrailerSeesDamageThatKeepsTheStreamsShape) {
    // Without a trailer such a payload cannot be told from a good one; the
    // DamagedStreamUnderTrailer row shows the trailer catching it.
    Bytes payload = NewGamePayload();
    payload[ShapeKeepingFlip] ^= FlipMask;
    const ExpandResult damaged = ExpandBuffer(payload);
    EXPECT_TRUE(damaged.sound);
    EXPECT_NE(damaged.plain, NewGame());
}

TEST(Failure, DiskThatFillsUpShowsTheShortWriteThenFails) {
    // The decoded blocks are gathered into one write (OutputGatherRoom), so
    // the counts run to the end and the write that does not fit, whole or
    // in part, fails after them.
    for (const rlim_t bytes : {rlim_t{45000}, rlim_t{40960}, rlim_t{NewSize - 1}}) {
        Upgradable u;
        const RunResult r = RunProgram(u.dir, {.input = "ab", .fileSizeLimit = bytes});
        EXPECT_EQ(r.out, StartLines() + FoundLines() + Counts(NewSize) + Line("! Error writing output file"))
            << bytes;
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(u.dir.Read("tarvin.exe"), OldGame());
        EXPECT_EQ(u.dir.Names(), Usual);
    }
}

TEST(Failure, FileSizeLimitIsAWriteErrorWhateverTheParentDidWithItsSignal) {
    // Started by a shell that left SIGXFSZ at its default, the limit would
    // end the program in the middle of the decode with its temp file left.
    Upgradable u;
    const RunResult r = RunProgram(u.dir, {.input = "ab", .fileSizeLimit = 45000, .sigxfszIgnored = false});
    EXPECT_EQ(r.out, StartLines() + FoundLines() + Counts(NewSize) + Line("! Error writing output file"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(u.dir.Read("tarvin.exe"), OldGame());
    EXPECT_EQ(u.dir.Names(), Usual);
}

TEST(Failure, DeclaredLengthThatThePayloadCannotHoldIsRefusedBeforeAnythingIsWritten) {
    // A damaged header declaring 4 GiB: no stream of this size can make
    // that many bytes (at most 48 per byte), so no temp file is even made
    // and no byte decoded.
    Bytes payload = NewGamePayload();
    payload[0] = payload[1] = payload[2] = payload[3] = 0xFF;
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "with a trailer" : "bare");
        ScratchDir dir;
        dir.Write("tarvin.exe", OldGame(), 0640);
        dir.Write("tvpatch.exe", OwnExe(checked ? WithTrailer(payload, NewGame()) : payload));
        const RunResult r =
            RunProgram(dir, {.input = "ab", .faulty = true, .environment = {"TVPATCH_FAULT=list"}});
        EXPECT_EQ(r.out, StartLines() + FoundLines() + Line("! Error reading input file"));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.find("FileCreateNew"), std::string::npos) << r.err;
        EXPECT_EQ(dir.Read("tarvin.exe"), OldGame());
        EXPECT_EQ(dir.Names(), Usual);
    }
}

TEST(Upgrade, OwnFileOnReadOnlyMediaIsOnlyRead) {
    // As copied from a CD: the program's own file is never written, so a
    // read-only one serves; the target stays the one that must be writable.
    Upgradable u;
    chmod(u.dir.At("tvpatch.exe").c_str(), 0444);
    const RunResult r = RunProgram(u.dir, {.input = "ab"});
    EXPECT_EQ(r.out, SuccessOutput());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(u.dir.Read("tarvin.exe"), NewGame());
    EXPECT_EQ(u.dir.Mode("tvpatch.exe"), 0444u);
}

TEST(Upgrade, ClosedStandardStreamsTakeNoFileOfTheProgram) {
    // A closed descriptor 0, 1 or 2 is the lowest free number, so without
    // care the first file opened (the game itself) would take it and the
    // console lines would be written into it, or keys read from it.
    for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{0}, std::vector<int>{0, 1, 2}}) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        Upgradable u;
        const RunResult r = RunProgram(u.dir, {.closedStreams = closed});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(u.dir.Read("tarvin.exe"), NewGame());
        EXPECT_EQ(u.dir.Read("tvpatch.exe"), OwnExe(NewGamePayload()));
        EXPECT_EQ(u.dir.Names(), Usual);
    }
}

// ---- Interruptions ---------------------------------------------------------

TEST(Interrupt, CtrlCInTheMiddleOfTheUpgrade) {
    Upgradable u;
    const std::string upToFirstCount = StartLines() + FoundLines() + "10239\r";
    const RunResult r = RunAndSignalMidUpgrade(u.dir, SIGINT, upToFirstCount);
    EXPECT_EQ(r.out, upToFirstCount + "^C\r\n");
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(u.dir.Read("tarvin.exe"), OldGame());
    EXPECT_EQ(u.dir.Names(), Usual);
}

TEST(Interrupt, TerminatingSignalsInTheMiddleOfTheUpgrade) {
    for (const int s : {SIGTERM, SIGHUP}) {
        Upgradable u;
        const std::string upToFirstCount = StartLines() + FoundLines() + "10239\r";
        const RunResult r = RunAndSignalMidUpgrade(u.dir, s, upToFirstCount);
        EXPECT_EQ(r.out, upToFirstCount) << s;
        EXPECT_EQ(r.signal, s) << "ends by the signal itself";
        EXPECT_EQ(u.dir.Read("tarvin.exe"), OldGame());
        EXPECT_EQ(u.dir.Names(), Usual);
    }
}

TEST(Interrupt, BreakByteAtTheKeyWait) {
    Upgradable u;
    const RunResult r = RunProgram(u.dir, {.input = "\x03z"});
    EXPECT_EQ(r.out, StartLines() + FoundLines() + "^C\r\n");
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.keysTaken, 1u);
    EXPECT_EQ(u.dir.Read("tarvin.exe"), OldGame());
}

// ---- Files of the temp pattern that are not the program's ----------------

// A name proves nothing: files that look like a killed run's temp files,
// with no record of the program's to vouch for them, are the user's.
TEST(Leftovers, FilesOfThePatternAreLeftWhereTheyAre) {
    Upgradable u;
    const std::set<std::string> foreign = {"TV_AB3X9.TMP", "tv_zz000.tmp", "TV_MOVIE.TMP", "TV_NOTES.NEW",
                                           "TV_AB3X9.NEW", "TV_NOTES.TXT"};
    for (const std::string& name : foreign) u.dir.Write(name, Bytes(10, 0x11), 0600);
    const RunResult r = RunProgram(u.dir, {.input = "ab"});
    EXPECT_EQ(r.out, SuccessOutput());
    std::set<std::string> expected = foreign;
    expected.insert({"tarvin.exe", "tvpatch.exe"});
    EXPECT_EQ(u.dir.Names(), expected);
    EXPECT_EQ(u.dir.Read("TV_NOTES.NEW"), Bytes(10, 0x11));
}

TEST(Leftovers, TempFileOfALiveRunIsLeftAlone) {
    Upgradable u;
    u.dir.Write("TV_LIVE0.TMP", Bytes(10, 0), 0600);
    const int fd = open(u.dir.At("TV_LIVE0.TMP").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // as the running program holds its own
    EXPECT_EQ(RunProgram(u.dir, {.input = "ab"}).out, SuccessOutput());
    EXPECT_TRUE(u.dir.Names().count("TV_LIVE0.TMP"));
    close(fd);
}

}  // namespace
