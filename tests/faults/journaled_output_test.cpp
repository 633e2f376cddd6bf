// The journaled replacement called in process, over the POSIX platform
// that withholds the atomic rename (as DOS has none): the target is written
// in place, so its directory entry, inode, links and mode stay; a disk
// without room and a new file that does not read back as written are
// refused while the target is untouched. Also the primitive steps it is
// made of.
#include "platform/platform.h"
#include "replacement/safe_output.h"

#include "host/crc32.h"
#include "tests/common/game_files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class JournaledOutput : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(CanReplaceAtomically()) << "built against the journaled platform";
        ASSERT_NE(getcwd(home_, sizeof home_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(home_), 0); }

    // Writes `bytes` as the new contents of `name` and puts them in place.
    PlaceResult Replace(const char* name, const Bytes& bytes, const OutputContents& claimed) {
        SafeOutput out;
        EXPECT_EQ(BeginOutput(out, name, bytes.size()), IoResult::Ok);
        uint32_t moved = 0;
        EXPECT_EQ(FileWrite(out.file, bytes, moved), IoResult::Ok);
        EXPECT_EQ(SyncOutput(out), IoResult::Ok);
        EXPECT_EQ(CloseOutput(out), IoResult::Ok);
        return PutOutputInPlace(out, &claimed, scratch_);
    }

    ScratchDir dir_;
    char home_[4096] = {};
    uint8_t scratch_[4096] = {};
};

OutputContents Of(const Bytes& bytes) { return {bytes.size(), Crc32Update(0, bytes)}; }

TEST_F(JournaledOutput, TheTargetIsWrittenInPlaceKeepingItsEntry) {
    // Longer and shorter than the old contents: the length is set either way.
    for (const Bytes& next : {GameLike(20000, 1), GameLike(300, 2)}) {
        dir_.Write("GAME.EXE", GameLike(9000, 3), 0751);
        ASSERT_EQ(link(dir_.At("GAME.EXE").c_str(), dir_.At("alias").c_str()), 0);
        struct stat before {};
        ASSERT_EQ(stat("GAME.EXE", &before), 0);

        const PlaceResult placed = Replace("game.exe", next, Of(next));

        EXPECT_EQ(placed.result, IoResult::Ok);
        EXPECT_TRUE(placed.inPlace);
        struct stat after {};
        ASSERT_EQ(stat("GAME.EXE", &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not a new one under its name";
        EXPECT_EQ(dir_.Read("GAME.EXE"), next);
        EXPECT_EQ(dir_.Read("alias"), next) << "its other link sees the new contents";
        EXPECT_EQ(dir_.Mode("GAME.EXE"), 0751u);
        EXPECT_EQ(dir_.Names(), (std::set<std::string>{"GAME.EXE", "alias"}));
        unlink("alias");
    }
}

TEST_F(JournaledOutput, WhatDoesNotReadBackAsWrittenIsRefusedBeforeTheCommit) {
    const Bytes old = GameLike(9000, 3), next = GameLike(20000, 1);
    struct Claim {
        const char* what;
        OutputContents contents;
        bool otherCrc;  // whole, of the length claimed, but other bytes
    };
    for (const Claim& c : {Claim{"another CRC", {next.size(), Crc32Update(0, next) ^ 1}, true},
                           Claim{"another length", {next.size() + 1, Crc32Update(0, next)}, false},
                           Claim{"another length and CRC", {next.size() - 1, Crc32Update(0, next) ^ 1}, false}}) {
        SCOPED_TRACE(c.what);
        dir_.Write("game.exe", old);
        const PlaceResult placed = Replace("game.exe", next, c.contents);
        EXPECT_EQ(placed.result, IoResult::Failed);
        EXPECT_FALSE(placed.inPlace);
        EXPECT_EQ(placed.otherCrc, c.otherCrc);
        EXPECT_EQ(dir_.Read("game.exe"), old);
        EXPECT_EQ(dir_.Names(), std::set<std::string>{"game.exe"});
    }
}

// The writer's states follow its calls; a discard after the end of a
// replacement, kept or undone, touches nothing.
TEST_F(JournaledOutput, TheWritersStatesFollowItsCalls) {
    const Bytes old = GameLike(9000, 3), next = GameLike(20000, 1);
    for (const bool sound : {false, true}) {
        SCOPED_TRACE(sound ? "read back as written" : "read back otherwise");
        dir_.Write("game.exe", old);
        SafeOutput out;
        EXPECT_EQ(out.state, OutputState::Unbegun);
        ASSERT_EQ(BeginOutput(out, "game.exe", next.size()), IoResult::Ok);
        EXPECT_EQ(out.state, OutputState::Writing);
        ASSERT_EQ(FileWriteAll(out.file, next), IoResult::Ok);
        ASSERT_EQ(CloseOutput(out), IoResult::Ok);
        EXPECT_EQ(out.state, OutputState::Closed);
        const OutputContents claimed = sound ? Of(next) : Of(old);
        EXPECT_EQ(PutOutputInPlace(out, &claimed, scratch_).inPlace, sound);
        EXPECT_EQ(out.state, sound ? OutputState::Placed : OutputState::Discarded);
        DiscardOutput(out);
        EXPECT_EQ(out.state, sound ? OutputState::Placed : OutputState::Discarded);
        EXPECT_EQ(dir_.Read("game.exe"), sound ? next : old);
        EXPECT_EQ(dir_.Names(), std::set<std::string>{"game.exe"});
    }
}

TEST_F(JournaledOutput, ADiskWithoutRoomIsRefusedBeforeAnythingIsMade) {
    dir_.Write("game.exe", GameLike(9000, 3));
    SafeOutput out;
    EXPECT_EQ(BeginOutput(out, "game.exe", uint64_t{1} << 56), IoResult::DiskFull);
    EXPECT_EQ(out.state, OutputState::Unbegun);
    EXPECT_EQ(dir_.Names(), std::set<std::string>{"game.exe"});
    // A length it cannot tell is not checked; a modest one fits.
    for (const uint64_t length : {UnknownLength, uint64_t{20000}}) {
        ASSERT_EQ(BeginOutput(out, "game.exe", length), IoResult::Ok);
        DiscardOutput(out);
    }
    EXPECT_EQ(dir_.Names(), std::set<std::string>{"game.exe"});
}

// The journal comes first, its begun record whole before the new file is
// made, and stays held while the run lives: a recovery beside it (another
// run in the same directory) leaves both files alone.
TEST_F(JournaledOutput, TheJournalVouchesForTheNewFileAndIsHeldWhileTheRunLives) {
    dir_.Write("game.exe", GameLike(9000, 3));
    SafeOutput out;
    ASSERT_EQ(BeginOutput(out, "game.exe", 20000), IoResult::Ok);
    const std::string fresh = out.temp.text;
    const std::string journal = fresh.substr(0, 8) + ".JNL";
    EXPECT_EQ(dir_.Names(), (std::set<std::string>{"game.exe", fresh, journal}));
    EXPECT_EQ(dir_.Read(journal), BegunJournalFor("game.exe"));
    File other;
    EXPECT_EQ(FileOpenUnheld(other, journal.c_str()), IoResult::AccessDenied);
    const char* const names[] = {"game.exe"};
    RecoveryTargets targets;
    targets.names = names;
    RecoveryCount count;
    EXPECT_EQ(PrepareDirectory("game.exe", targets, scratch_, count), IoResult::Ok);
    EXPECT_EQ(count.settled, 0u);
    EXPECT_EQ(dir_.Names(), (std::set<std::string>{"game.exe", fresh, journal}));
    DiscardOutput(out);
    EXPECT_EQ(dir_.Names(), std::set<std::string>{"game.exe"});
}

TEST_F(JournaledOutput, PrimitiveSteps) {
    dir_.Write("file", Bytes(100, 7));
    ASSERT_EQ(mkdir("dir", 0755), 0);
    ASSERT_EQ(symlink("file", "link"), 0);
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    struct KindCase {
        const char* name;
        FileKind kind;
    };
    for (const KindCase& k : {KindCase{"FILE", FileKind::Regular}, KindCase{"dir", FileKind::Directory},
                              KindCase{"link", FileKind::Link}, KindCase{"dangling", FileKind::Link},
                              KindCase{"none", FileKind::Missing}}) {
        FileKind kind = FileKind::Other;
        EXPECT_EQ(EntryKind(k.name, kind), IoResult::Ok) << k.name;
        EXPECT_EQ(kind, k.kind) << k.name;
    }

    File f;
    EXPECT_EQ(FileOpen(f, "link", 1, false), IoResult::AccessDenied) << "a link is not opened through";
    ASSERT_EQ(FileOpen(f, "link", 1), IoResult::Ok) << "unless asked to";
    for (const uint64_t length : {uint64_t{40}, uint64_t{150}}) {
        ASSERT_EQ(FileSetLength(f, length), IoResult::Ok);
        uint64_t size = 0;
        ASSERT_EQ(FileSize(f, size), IoResult::Ok);
        EXPECT_EQ(size, length);
    }
    EXPECT_EQ(FileClose(f), IoResult::Ok);
    const Bytes read = dir_.Read("file");
    EXPECT_EQ(read.size(), 150u);
    EXPECT_EQ(std::count(read.begin(), read.begin() + 40, 7), 40) << "cut, then grown with zeros";
    EXPECT_EQ(std::count(read.begin() + 40, read.end(), 0), 110);

    uint64_t freeClusters = 0;
    uint32_t clusterBytes = 0;
    ASSERT_EQ(DiskSpace("file", freeClusters, clusterBytes), IoResult::Ok);
    EXPECT_GT(freeClusters, 0u);
    EXPECT_GE(clusterBytes, 512u);
}

}  // namespace
