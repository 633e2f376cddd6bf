// Recovery by the table in replacement/safe_output.h, state by state: a game
// directory is made as a killed run, an earlier build or someone else would
// leave it, one normal run of the upgrade program goes over it, and the
// files afterwards are checked, in the directory and outside it. Built for
// both replacement paths: recovery is the same on every build.
//
// Then tvpack in crafted directories: its output's directory and, with
// standard output as its output, $TMPDIR.
#include "tests/faults/fixture.h"

#include "host/buffer_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What one entry of a directory is.
struct Entry {
    enum Kind { File, Link, Directory } kind = File;
    Bytes bytes;         // a file's contents
    std::string target;  // a link's target
};

using Tree = std::map<std::string, Entry>;

Entry FileOf(const Bytes& bytes) { return {Entry::File, bytes, {}}; }
Entry LinkTo(const std::string& target) { return {Entry::Link, {}, target}; }
Entry Dir() { return {Entry::Directory, {}, {}}; }

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The first half of the new version over the old: a copy cut short.
Bytes HalfCopied() {
    Bytes b = OldGame();
    std::copy(NewGame().begin(), NewGame().begin() + NewGame().size() / 2, b.begin());
    return b;
}

Bytes Prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

// A journal of the format that renamed the target aside.
Bytes EarlierJournal(const std::string& target) {
    return Text(std::string("TVJ\x01") + static_cast<char>(target.size()) + target);
}

const Bytes& Victim() {
    static const Bytes bytes = Text("a file of the user's, elsewhere\n");
    return bytes;
}

void Make(const std::string& dir, const Tree& tree) {
    for (const auto& [name, e] : tree) {
        const std::string path = dir + "/" + name;
        switch (e.kind) {
            case Entry::File: {
                FILE* f = std::fopen(path.c_str(), "wb");
                ASSERT_NE(f, nullptr) << path;
                if (!e.bytes.empty()) {
                    ASSERT_EQ(std::fwrite(e.bytes.data(), 1, e.bytes.size(), f), e.bytes.size());
                }
                std::fclose(f);
                break;
            }
            case Entry::Link: ASSERT_EQ(symlink(e.target.c_str(), path.c_str()), 0) << path; break;
            case Entry::Directory: ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; break;
        }
    }
}

Bytes ReadFile(const std::string& path) {
    Bytes b;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        for (int c; (c = std::fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
    }
    return b;
}

// The directory as it is, links not followed.
Tree Look(const std::string& dir) {
    Tree tree;
    for (const fs::directory_entry& d : fs::directory_iterator(dir)) {
        const std::string name = d.path().filename().string();
        if (d.is_symlink()) tree[name] = LinkTo(fs::read_symlink(d.path()).string());
        else if (d.is_directory()) tree[name] = Dir();
        else tree[name] = FileOf(ReadFile(d.path().string()));
    }
    return tree;
}

void ExpectTree(const std::string& dir, const Tree& expected, const std::string& where) {
    const Tree found = Look(dir);
    for (const auto& [name, e] : expected) {
        const auto it = found.find(name);
        if (it == found.end()) {
            ADD_FAILURE() << where << ": " << name << " is gone";
            continue;
        }
        EXPECT_EQ(it->second.kind, e.kind) << where << ": " << name;
        EXPECT_EQ(it->second.target, e.target) << where << ": " << name;
        if (it->second.bytes != e.bytes)
            ADD_FAILURE() << where << ": " << name << " holds " << it->second.bytes.size() << " bytes, not the "
                          << e.bytes.size() << " expected";
    }
    for (const auto& [name, e] : found)
        if (!expected.count(name)) ADD_FAILURE() << where << ": " << name << " was made";
}

enum class Ends { Upgraded, NotFound };

struct RecoveryCase {
    const char* title;
    Tree game;            // besides tvpatch.exe
    Tree expectedGame;    // besides tvpatch.exe
    Ends ends;
    Tree outside = {{"victim", FileOf(Victim())}};  // a directory beside the game's
    Tree expectedOutside = {{"victim", FileOf(Victim())}};
    bool checkedPatch = true;  // tvpatch.exe with the check trailer, or without
};

// A game file of another version, as a whole journal might record it.
const Bytes& Hello() {
    static const Bytes bytes = [] {
        Bytes b;
        while (b.size() < 500) b.insert(b.end(), {'H', 'E', 'L', 'L', 'O'});
        return b;
    }();
    return bytes;
}

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.title; }

const std::string Outside = "../outside/";

std::vector<RecoveryCase> Cases() {
    const Bytes journal = JournalFor("tarvin.exe", NewGame());
    const Bytes begun = BegunJournalFor("tarvin.exe");
    const Entry J = FileOf(journal), B = FileOf(begun);
    const Entry Old = FileOf(OldGame()), New = FileOf(NewGame());
    const Entry HelloJ = FileOf(JournalFor("tarvin.exe", Hello())), HelloNew = FileOf(Hello());
    const Bytes otherSameLength = GameLike(NewSize, 9);
    std::vector<RecoveryCase> cases = {
        // Past the commit point: the copy is made again from .NEW.
        {"CommittedTargetUntouched", {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", New}},
         {{"tarvin.exe", New}}, Ends::NotFound},
        {"CommittedTargetWrittenInPart", {{"tarvin.exe", FileOf(HalfCopied())}, {"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", New}},
         {{"tarvin.exe", New}}, Ends::NotFound},
        {"CommittedCopyDoneNewFileLeft", {{"tarvin.exe", New}, {"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", New}},
         {{"tarvin.exe", New}}, Ends::NotFound},
        // As the DOS program spells it, found by the Linux program: no second file.
        {"CommittedJournalInCapitals",
         {{"tarvin.exe", FileOf(HalfCopied())}, {"TV_ABCDE.JNL", FileOf(JournalFor("TARVIN.EXE", NewGame()))},
          {"TV_ABCDE.NEW", New}},
         {{"tarvin.exe", New}}, Ends::NotFound},
        {"CommittedSecondName",
         {{"tarvin#.exe", FileOf(HalfCopied())}, {"TV_ABCDE.JNL", FileOf(JournalFor("tarvin#.exe", NewGame()))},
          {"TV_ABCDE.NEW", New}},
         {{"tarvin#.exe", New}}, Ends::NotFound},
        {"JournalAloneCopyDone", {{"tarvin.exe", New}, {"TV_ABCDE.JNL", J}}, {{"tarvin.exe", New}}, Ends::NotFound},
        // Cut to 0 before it goes, once the target was checked: a stop
        // there leaves the empty new file, which goes with its journal.
        {"CommittedCopyDoneNewFileCut", {{"tarvin.exe", New}, {"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", FileOf({})}},
         {{"tarvin.exe", New}}, Ends::NotFound},
        // Without a check trailer the version is known by decoding the payload.
        {"CommittedOfAPatchWithoutTrailer",
         {{"tarvin.exe", FileOf(HalfCopied())}, {"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", New}},
         {{"tarvin.exe", New}}, Ends::NotFound, {{"victim", FileOf(Victim())}}, {{"victim", FileOf(Victim())}}, false},
        // Before the commit point: undone by the record made before .NEW,
        // and the upgrade runs.
        {"BegunNewFileInPart", {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", B}, {"TV_ABCDE.NEW", FileOf(Prefix(NewGame(), 5000))}},
         {{"tarvin.exe", New}}, Ends::Upgraded},
        {"BegunNewFileNotYetMade", {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", B}}, {{"tarvin.exe", New}}, Ends::Upgraded},
        // Only the version this program carries is put in place: the rest
        // is left alone, and the upgrade goes on beside it.
        {"CommittedOfAnotherVersion", {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", HelloJ}, {"TV_ABCDE.NEW", HelloNew}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", HelloJ}, {"TV_ABCDE.NEW", HelloNew}}, Ends::Upgraded},
        {"CommittedOfAnotherVersionBesideAGenuineOne",
         {{"tarvin.exe", FileOf(HalfCopied())}, {"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", New}, {"TV_ZZZZZ.JNL", HelloJ},
          {"TV_ZZZZZ.NEW", HelloNew}},
         {{"tarvin.exe", New}, {"TV_ZZZZZ.JNL", HelloJ}, {"TV_ZZZZZ.NEW", HelloNew}}, Ends::NotFound},
        {"CommittedOfAnotherVersionAlone", {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", HelloJ}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", HelloJ}}, Ends::Upgraded},
        {"CommittedOfAnotherVersionOfTheSameLengthWithoutTrailer",
         {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", FileOf(JournalFor("tarvin.exe", otherSameLength))},
          {"TV_ABCDE.NEW", FileOf(otherSameLength)}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", FileOf(JournalFor("tarvin.exe", otherSameLength))},
          {"TV_ABCDE.NEW", FileOf(otherSameLength)}},
         Ends::Upgraded, {{"victim", FileOf(Victim())}}, {{"victim", FileOf(Victim())}}, false},
        // A game file that is not there is not made.
        {"CommittedTargetAbsent", {{"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", New}},
         {{"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", New}}, Ends::NotFound},
        {"CommittedSecondNameAbsent",
         {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", FileOf(JournalFor("tarvin#.exe", NewGame()))}, {"TV_ABCDE.NEW", New}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", FileOf(JournalFor("tarvin#.exe", NewGame()))}, {"TV_ABCDE.NEW", New}},
         Ends::Upgraded},
        // No whole record vouches for these: whoever made them, they stay.
        {"JournalEmpty", {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", FileOf({})}, {"TV_ABCDE.NEW", New}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", FileOf({})}, {"TV_ABCDE.NEW", New}}, Ends::Upgraded},
        {"JournalCutInItsFields", {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", FileOf(Prefix(journal, 10))}, {"TV_ABCDE.NEW", New}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", FileOf(Prefix(journal, 10))}, {"TV_ABCDE.NEW", New}}, Ends::Upgraded},
        {"JournalCutBeforeItsCheck",
         {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", FileOf(Prefix(journal, journal.size() - 1))}, {"TV_ABCDE.NEW", New}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", FileOf(Prefix(journal, journal.size() - 1))}, {"TV_ABCDE.NEW", New}},
         Ends::Upgraded},
        {"BegunCutShort", {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", FileOf(Prefix(begun, 20))}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", FileOf(Prefix(begun, 20))}}, Ends::Upgraded},
        {"NewFileWithoutJournal", {{"tarvin.exe", Old}, {"TV_ABCDE.NEW", FileOf(Prefix(NewGame(), 5000))}},
         {{"tarvin.exe", New}, {"TV_ABCDE.NEW", FileOf(Prefix(NewGame(), 5000))}}, Ends::Upgraded},
        {"FilesOfThePatternOfTheUsers",
         {{"tarvin.exe", Old}, {"TV_NOTES.NEW", FileOf(Text("notes"))}, {"TV_MOVIE.TMP", FileOf(Text("movie"))},
          {"tv_abc12.tmp", FileOf(Text("other"))}},
         {{"tarvin.exe", New}, {"TV_NOTES.NEW", FileOf(Text("notes"))}, {"TV_MOVIE.TMP", FileOf(Text("movie"))},
          {"tv_abc12.tmp", FileOf(Text("other"))}},
         Ends::Upgraded},
        {"BegunNamingAnotherFile", {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", FileOf(BegunJournalFor(".profile"))},
                                    {"TV_ABCDE.NEW", FileOf(Text("echo pwned\n"))}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", FileOf(BegunJournalFor(".profile"))},
          {"TV_ABCDE.NEW", FileOf(Text("echo pwned\n"))}},
         Ends::Upgraded},
        {"CommittedButNewFileDamagedSince",
         {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", FileOf(GameLike(NewSize, 9))}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", FileOf(GameLike(NewSize, 9))}}, Ends::Upgraded},
        {"CommittedNewFileEmptyTargetNotCopied",
         {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", FileOf({})}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", FileOf({})}}, Ends::Upgraded},
        {"WholeJournalNamingAnotherFile",
         {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", FileOf(JournalFor(".profile", Text("echo pwned\n")))},
          {"TV_ABCDE.NEW", FileOf(Text("echo pwned\n"))}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", FileOf(JournalFor(".profile", Text("echo pwned\n")))},
          {"TV_ABCDE.NEW", FileOf(Text("echo pwned\n"))}},
         Ends::Upgraded},
        {"WholeJournalNamingAPath",
         {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", FileOf(JournalFor("../outside/victim", NewGame()))}, {"TV_ABCDE.NEW", New}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", FileOf(JournalFor("../outside/victim", NewGame()))}, {"TV_ABCDE.NEW", New}},
         Ends::Upgraded},
        {"EarlierFormatNamingAnotherFile",
         {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", FileOf(EarlierJournal(".profile"))}, {"TV_ABCDE.OLD", FileOf(Text("echo pwned\n"))}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", FileOf(EarlierJournal(".profile"))}, {"TV_ABCDE.OLD", FileOf(Text("echo pwned\n"))}},
         Ends::Upgraded},
        {"EarlierFormatTargetMovedAside",
         {{"TV_ABCDE.JNL", FileOf(EarlierJournal("tarvin.exe"))}, {"TV_ABCDE.OLD", Old}, {"TV_ABCDE.NEW", New}},
         {{"TV_ABCDE.JNL", FileOf(EarlierJournal("tarvin.exe"))}, {"TV_ABCDE.OLD", Old}, {"TV_ABCDE.NEW", New}},
         Ends::NotFound},
        {"JournalThatIsADirectory", {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", Dir()}, {"TV_ABCDE.NEW", New}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", Dir()}, {"TV_ABCDE.NEW", New}}, Ends::Upgraded},
        // Links: never followed into a file elsewhere, never removed.
        {"NewFileALinkToAFileElsewhere",
         {{"tarvin.exe", Old}, {"TV_ABCDE.JNL", FileOf(JournalFor("tarvin.exe", Victim()))},
          {"TV_ABCDE.NEW", LinkTo(Outside + "victim")}},
         {{"tarvin.exe", New}, {"TV_ABCDE.JNL", FileOf(JournalFor("tarvin.exe", Victim()))},
          {"TV_ABCDE.NEW", LinkTo(Outside + "victim")}},
         Ends::Upgraded},
        {"NewFileWithoutJournalALink", {{"tarvin.exe", Old}, {"TV_ABCDE.NEW", LinkTo(Outside + "victim")}},
         {{"tarvin.exe", New}, {"TV_ABCDE.NEW", LinkTo(Outside + "victim")}}, Ends::Upgraded},
        {"TargetALinkToAFileElsewhere",
         {{"tarvin.exe", LinkTo(Outside + "victim")}, {"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", New}},
         {{"tarvin.exe", LinkTo(Outside + "victim")}, {"TV_ABCDE.JNL", J}, {"TV_ABCDE.NEW", New}}, Ends::NotFound},
        // A linked game file: its journal lies beside the file it names.
        {"GameFileALinkJournalBesideItsFile", {{"tarvin.exe", LinkTo(Outside + "real.exe")}},
         {{"tarvin.exe", LinkTo(Outside + "real.exe")}}, Ends::NotFound,
         {{"victim", FileOf(Victim())}, {"real.exe", FileOf(HalfCopied())},
          {"TV_QWERT.JNL", FileOf(JournalFor("real.exe", NewGame()))}, {"TV_QWERT.NEW", New},
          {"TV_QWERT.TMP", FileOf(Text("another's"))}},
         {{"victim", FileOf(Victim())}, {"real.exe", New}, {"TV_QWERT.TMP", FileOf(Text("another's"))}}},
    };
    // Forty journals that do not count, ahead of a genuine one in every
    // order a directory may list them: the genuine one is finished at once.
    RecoveryCase junk{"FortyJunkJournalsAheadOfAGenuineOne",
                      {{"tarvin.exe", FileOf(HalfCopied())}, {"TV_ZZZZZ.JNL", J}, {"TV_ZZZZZ.NEW", New}},
                      {{"tarvin.exe", New}},
                      Ends::NotFound};
    for (int i = 0; i < 40; ++i) {
        const std::string id = "TV_A00" + std::string(1, static_cast<char>('A' + i / 10)) + std::to_string(i % 10);
        const Entry journalOf = i % 2 == 0 ? J : FileOf(Text("junk " + std::to_string(i)));
        const Entry fresh = i % 2 == 0 ? LinkTo(Outside + "victim") : FileOf(Text("junk"));
        for (Tree* t : {&junk.game, &junk.expectedGame}) {
            (*t)[id + ".JNL"] = journalOf;
            (*t)[id + ".NEW"] = fresh;
        }
    }
    cases.push_back(junk);
    return cases;
}

class Recovery : public testing::TestWithParam<RecoveryCase> {};

TEST_P(Recovery, LeavesWhatTheTableSays) {
    const RecoveryCase& c = GetParam();
    ScratchDir top;
    const std::string game = top.At("game"), outside = top.At("outside");
    ASSERT_EQ(mkdir(game.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    Make(game, c.game);
    Make(game, {{"tvpatch.exe", FileOf(PatchProgram(c.checkedPatch))}});
    Make(outside, c.outside);

    const RunResult r = RunProgram(TVPATCH, game, "");

    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string ending = c.ends == Ends::Upgraded ? Line("Tarvin upgraded!") + Line("Press Any Key")
                                                        : Line("-Sorry Can NOT find Tarvin V1.5 to upgrade") +
                                                              Line("Press Any Key");
    EXPECT_TRUE(r.out.ends_with(ending)) << r.out;
    Tree expected = c.expectedGame;
    expected["tvpatch.exe"] = FileOf(PatchProgram(c.checkedPatch));
    ExpectTree(game, expected, "game directory");
    ExpectTree(outside, c.expectedOutside, "beside it");
    ExpectTree(top.path(), {{"game", Dir()}, {"outside", Dir()}}, "above it");
}

INSTANTIATE_TEST_SUITE_P(States, Recovery, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<RecoveryCase>& p) { return std::string(p.param.title); });

// A game file longer than the new version is cut to its length before it
// is written. Where the disk will not cut it (the seam's short
// FileSetLength: the length stays, and Ok is said, as DOSBox's FAT driver
// does), the game file is left as it was, the replacement is given up and
// said so once; the run after has nothing of it to do again.
TEST(Recovery, ALengthThatDoesNotTakeIsReportedOnce) {
    const Bytes longer = GameLike(NewSize + 9000, 12);
    const Tree before = {{"tarvin.exe", FileOf(longer)}, {"TV_ABCDE.JNL", FileOf(JournalFor("tarvin.exe", NewGame()))},
                         {"TV_ABCDE.NEW", FileOf(NewGame())}, {"tvpatch.exe", FileOf(PatchProgram(true))}};
    unsigned setLength = 0;
    {
        ScratchDir game;
        Make(game.path(), before);
        const RunResult listed = RunProgram(TVPATCH_FAULTY, game.path(), "list");
        std::istringstream lines(listed.err);
        for (std::string line; std::getline(lines, line) && setLength == 0;)
            if (line.find(" FileSetLength ") != std::string::npos) setLength = static_cast<unsigned>(std::stoul(line.substr(5)));
        ASSERT_NE(setLength, 0u) << listed.err;
        EXPECT_EQ(game.Read("tarvin.exe"), NewGame()) << "where the length takes, the copy is finished";
    }
    ScratchDir game;
    Make(game.path(), before);
    const RunResult r = RunProgram(TVPATCH_FAULTY, game.path(), std::to_string(setLength) + ":short");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(r.out.ends_with(Line("-Searching for Tarvin V1.5") + Line("! Error writing output file"))) << r.out;
    ExpectTree(game.path(), {{"tarvin.exe", FileOf(longer)}, {"tvpatch.exe", FileOf(PatchProgram(true))}},
               "the game directory");
    const RunResult next = RunProgram(TVPATCH, game.path(), "");
    EXPECT_EQ(next.exitCode, 0) << next.out;
    EXPECT_TRUE(next.out.ends_with(Line("-Sorry Can NOT find Tarvin V1.5 to upgrade") + Line("Press Any Key")))
        << next.out;
    EXPECT_EQ(game.Read("tarvin.exe"), longer);
}

// ---- tvpack ----------------------------------------------------------------

// Runs tvpack with ARGS in `dir`, standard output to tvpack.out there.
int RunTvpack(const std::string& dir, const std::string& tmpdir, const std::string& args) {
    const std::string command = "cd '" + dir + "' && TMPDIR='" + tmpdir + "' '" + TVPACK + "' " + args +
                                (args.find('<') == std::string::npos ? " </dev/null" : "") + " >tvpack.out 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Journals and new files of every kind that tvpack must not act on, as
// crafted by someone who can write the directory or left by another
// program: records naming other files, records cut short, and files that
// only have the pattern's names.
Tree Crafted() {
    return {
        {"TV_ABCDE.JNL", FileOf(EarlierJournal(".profile"))},
        {"TV_ABCDE.OLD", FileOf(Text("echo pwned\n"))},
        {"TV_FGHIJ.JNL", FileOf(JournalFor(".profile", Text("echo pwned\n")))},
        {"TV_FGHIJ.NEW", FileOf(Text("echo pwned\n"))},
        {"TV_KLMNO.JNL", FileOf(JournalFor("victim", Victim()))},
        {"TV_KLMNO.NEW", LinkTo(Outside + "victim")},
        {"TV_PQRST.NEW", LinkTo(Outside + "victim")},
        {"TV_B0000.JNL", FileOf(BegunJournalFor("victim"))},
        {"TV_B0000.NEW", FileOf(Text("another's"))},
        {"TV_UVWXY.JNL", FileOf({})},
        {"TV_UVWXY.NEW", FileOf(Text("cut short"))},
        {"TV_Z0000.NEW", FileOf(Text("left by a killed run"))},
        {"TV_MOVIE.TMP", FileOf(Text("a movie"))},
        {"TV_NOTES.NEW", FileOf(Text("notes"))},
    };
}

TEST(RecoveryByTvpack, TouchesNothingInACraftedTmpdir) {
    ScratchDir top;
    const std::string work = top.At("work"), tmp = top.At("tmp"), outside = top.At("outside");
    for (const std::string& d : {work, tmp, outside}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    const Bytes plain = GameLike(30000, 4);
    Make(work, {{"in", FileOf(plain)}});
    Make(tmp, Crafted());
    Make(outside, {{"victim", FileOf(Victim())}});
    // Both the spool of standard input and the copy of standard output are
    // made in $TMPDIR.
    ASSERT_EQ(RunTvpack(work, tmp, "compress - - <in"), 0);
    EXPECT_EQ(ReadFile(work + "/tvpack.out"), CompressBuffer(plain));
    ExpectTree(tmp, Crafted(), "$TMPDIR");
    ExpectTree(outside, {{"victim", FileOf(Victim())}}, "beside it");
}

TEST(RecoveryByTvpack, ActsOnlyOnItsOutputsJournals) {
    ScratchDir top;
    const std::string work = top.At("work"), outside = top.At("outside");
    for (const std::string& d : {work, outside}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    const Bytes plain = GameLike(30000, 5);
    Tree before = Crafted();
    before["in"] = FileOf(plain);
    // A replacement of the output past its commit point, and one before
    // it, from killed runs.
    before["out"] = FileOf(Text("half"));
    before["TV_OUT00.JNL"] = FileOf(JournalFor("out", Text("the finished output")));
    before["TV_OUT00.NEW"] = FileOf(Text("the finished output"));
    before["TV_OUT01.JNL"] = FileOf(BegunJournalFor("out"));
    before["TV_OUT01.NEW"] = FileOf(Text("the start of an output"));
    Make(work, before);
    Make(outside, {{"victim", FileOf(Victim())}});
    EXPECT_EQ(RunTvpack(work, work, "compress in out"), 0);
    Tree after = Crafted();
    after["in"] = FileOf(plain);
    after["out"] = FileOf(CompressBuffer(plain));
    after["tvpack.out"] = FileOf({});
    ExpectTree(work, after, "the output's directory");
    ExpectTree(outside, {{"victim", FileOf(Victim())}}, "beside it");
}

// An input of the pattern's name is the user's file like any other, also
// where a record of the output's names it as its new file.
TEST(RecoveryByTvpack, NeverTouchesAnInput) {
    const Bytes plain = GameLike(30000, 6);
    const struct {
        const char* args;
        const char* input;
        Bytes inputBytes;
        Tree records;  // beside it
    } cases[] = {
        {"compress TV_DDDDD.TMP out", "TV_DDDDD.TMP", plain, {}},
        {"expand TV_DDDDD.NEW out", "TV_DDDDD.NEW", CompressBuffer(plain),
         {{"TV_DDDDD.JNL", FileOf(BegunJournalFor("out"))}}},
        // In front of the payload an MZ program of the test's own, so that a
        // build without the carried programs runs this too.
        {"build --stub stub.exe --new TV_DDDDD.NEW -o out", "TV_DDDDD.NEW", plain,
         {{"TV_DDDDD.JNL", FileOf(JournalFor("out", plain))}, {"stub.exe", FileOf(OldGame())}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ScratchDir work;
        Tree before = c.records;
        before[c.input] = FileOf(c.inputBytes);
        before["out"] = FileOf(Text("the old output"));
        Make(work.path(), before);
        EXPECT_EQ(RunTvpack(work.path(), work.path(), c.args), 0);
        Tree after = before;
        after["out"] = FileOf(work.Read("out"));
        after["tvpack.out"] = FileOf({});
        ExpectTree(work.path(), after, "the input's directory");
        EXPECT_NE(work.Read("out"), Text("the old output"));
    }
}

}  // namespace
