// The whole upgrade program run in process over the platform's in-memory
// half, as fuzz_payload runs it thousands of times a second: a sound patch
// upgrades the game, a patch that is not is refused with its error line,
// and either way the game directory holds nothing of the program's after
// it. What the fuzzer's verdicts rest on is checked here on every build.
#include "driver/upgrade_program.h"
// One white-box test below takes the driver's own step that finds the
// payload (LocatePayload): no public call names another file than
// "tvpatch.exe", so only the step itself can show which file it reads.
#include "driver/upgrade.h"
#include "engine/engine.h"
#include "platform/memory/memory_platform.h"
#include "tests/common/game_files.h"

#include <gtest/gtest.h>

#include <map>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    Bytes patch;
    int exitCode;
    std::vector<std::string> lastLines;
    bool upgraded;
};

Bytes Damaged(Bytes patch) {
    patch[patch.size() / 2] ^= 0xFF;
    return patch;
}

TEST(MemoryHalf, RunsTheUpgradeProgramInProcess) {
    const Bytes checked = OwnExe(WithTrailer(NewGamePayload(), NewGame()));
    const Case cases[] = {
        {"checked payload", checked, 0, {"Tarvin upgraded!", "Press Any Key"}, true},
        {"bare payload", OwnExe(NewGamePayload()), 0, {"Tarvin upgraded!", "Press Any Key"}, true},
        {"damaged payload", Damaged(checked), 1, {"! Error reading input file"}, false},
        {"no payload", MzStub(160, 23), 1, {"! Error reading input file"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetMemoryPlatform();
        memoryPlatform.files["tarvin.exe"] = OldGame();
        memoryPlatform.files["tvpatch.exe"] = c.patch;
        const int code = RunUntilExit(RunUpgradeProgram);
        currentWorkArea = nullptr;

        EXPECT_EQ(code, c.exitCode);
        const std::vector<std::string> lines = ConsoleLines();
        ASSERT_GE(lines.size(), c.lastLines.size());
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<ptrdiff_t>(c.lastLines.size()), lines.end()),
                  c.lastLines);
        EXPECT_EQ(memoryPlatform.files.size(), 2u) << "a file of the program's is left";
        EXPECT_EQ(memoryPlatform.files["tvpatch.exe"], c.patch);
        EXPECT_EQ(memoryPlatform.files["tarvin.exe"], c.upgraded ? NewGame() : OldGame());
    }
    ResetMemoryPlatform();
}

TEST(MemoryHalf, TargetThatCannotBeReplacedIsRefusedBeforeTheDecode) {
    // Another program holds the game file so that it cannot be replaced
    // (Windows: open without sharing deletion): the run ends before a byte
    // is decoded, not after all of them.
    ResetMemoryPlatform();
    memoryPlatform.files["tarvin.exe"] = OldGame();
    memoryPlatform.files["tvpatch.exe"] = OwnExe(NewGamePayload());
    memoryPlatform.held = {"tarvin.exe"};
    EXPECT_EQ(RunUntilExit(RunUpgradeProgram), 1);
    currentWorkArea = nullptr;
    EXPECT_EQ(ConsoleLines().back(), "! Can't open output file");
    EXPECT_EQ(memoryPlatform.console.find("10239\r"), std::string::npos) << "the decode began";
    EXPECT_EQ(memoryPlatform.files.size(), 2u);
    EXPECT_EQ(memoryPlatform.files["tarvin.exe"], OldGame());
    ResetMemoryPlatform();
}

TEST(MemoryHalf, FatalLineWaitsForAKeyWhereTheConsoleClosesWithTheProgram) {
    for (const bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "console of its own" : "console that stays");
        ResetMemoryPlatform();
        memoryPlatform.files["tarvin.exe"] = OldGame();
        memoryPlatform.consoleClosesWithProgram = closes;
        EXPECT_EQ(RunUntilExit(RunUpgradeProgram), 1);
        currentWorkArea = nullptr;
        std::vector<std::string> last = {"Press Any Key", "! Can't open input file :"};
        if (closes) last.push_back("Press Any Key");
        const std::vector<std::string> lines = ConsoleLines();
        ASSERT_GE(lines.size(), last.size());
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<ptrdiff_t>(last.size()), lines.end()), last);
    }
    ResetMemoryPlatform();
}

// Files of the temp pattern that the program did not make, a journal of a
// version that it does not carry, and the same for a game file that is not
// there: all stay as they are, and the game is upgraded beside them.
TEST(MemoryHalf, LeavesWhatIsNotItsOwn) {
    const Bytes checked = OwnExe(WithTrailer(NewGamePayload(), NewGame()));
    const Bytes hello(500, 'H');
    const std::map<std::string, Bytes> foreign = {
        {"TV_NOTES.NEW", Bytes(10, 'n')},
        {"TV_MOVIE.TMP", Bytes(10, 'm')},
        {"TV_EMPTY.JNL", {}},
        {"TV_HELLO.JNL", JournalFor("tarvin.exe", hello)},
        {"TV_HELLO.NEW", hello},
        {"TV_OTHER.JNL", JournalFor("tarvin#.exe", NewGame())},
        {"TV_OTHER.NEW", NewGame()},
    };
    ResetMemoryPlatform();
    for (const auto& [name, bytes] : foreign) memoryPlatform.files[name] = bytes;
    memoryPlatform.files["tarvin.exe"] = OldGame();
    memoryPlatform.files["tvpatch.exe"] = checked;
    EXPECT_EQ(RunUntilExit(RunUpgradeProgram), 0);
    currentWorkArea = nullptr;
    std::map<std::string, Bytes> expected = foreign;
    expected["tarvin.exe"] = NewGame();
    expected["tvpatch.exe"] = checked;
    EXPECT_TRUE(memoryPlatform.files == expected) << memoryPlatform.files.size() << " files";
    ResetMemoryPlatform();
}

// The payload of the file it is asked for begins where that file's own
// load image ends, whatever another file of the directory says.
TEST(MemoryHalf, PayloadBeginsWhereItsOwnFileSaysTheLoadImageEnds) {
    ResetMemoryPlatform();
    Bytes other = MzStub(0, 5);  // a full last page: 2,560 bytes of image
    const Bytes payload = NewGamePayload();
    other.insert(other.end(), payload.begin(), payload.end());
    memoryPlatform.files["tvpatch.exe"] = OwnExe(payload);  // an image of 11,424 bytes
    memoryPlatform.files["other.exe"] = other;
    File file;
    PayloadSource found;
    EXPECT_EQ(LocatePayload("other.exe", file, found), PayloadFound::Ok);
    EXPECT_EQ(found.start, 2560u);
    EXPECT_EQ(found.streamLength, payload.size());
    (void)FileClose(file);
    ResetMemoryPlatform();
}

}  // namespace
