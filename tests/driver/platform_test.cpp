// The platform layer's heap and file naming, called in process.
#include "platform/platform.h"
#include "replacement/safe_output.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The checks build on each other: the 54,356-byte block is placed first so that only a small
// remainder is left, and the reserve's edge is then probed with exact sizes.
TEST(Heap, WorkAreaLeavesTheStatedReserveAndComesBackWhole) {
    // Later figures assume an untouched heap, so a block still held from earlier in the process
    // would fail here first.
    ASSERT_EQ(HeapAvailable(), HeapSize);
    void* block = AllocAligned(54356);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    EXPECT_EQ(HeapAvailable(), 5632u);
    // 1,536 more bytes would leave exactly the reserve; 8 more would not.
    EXPECT_EQ(AllocAligned(5632 - 4096 - 8 + 1), nullptr) << "rounded up to 8, the reserve is broken";
    // This request lowers the free figure by 1,536, 8 more than the 1,528 asked for. One byte more
    // rounds up to 1,536 and with those 8 would leave 4,088, under the 4,096 reserve.
    void* last = AllocAligned(5632 - 4096 - 8);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(last) % 16, 0u);
    EXPECT_EQ(HeapAvailable(), 4096u);
    EXPECT_EQ(AllocAligned(1), nullptr);
    // Each block is given back with the size it was asked for.
    FreeAligned(last, 5632 - 4096 - 8);
    FreeAligned(block, 54356);
    EXPECT_EQ(HeapAvailable(), HeapSize);
    void* again = AllocAligned(54356);
    EXPECT_EQ(again, block) << "freed space merges back into one range";
    FreeAligned(again, 54356);
}

// Runs a body inside a scratch directory.
class InDir : public testing::Test {
protected:
    // The tests pass bare names, which resolve against the working directory. That directory
    // belongs to the whole process, so it is saved here for TearDown to restore.
    void SetUp() override {
        ASSERT_NE(getcwd(home_, sizeof home_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    // Runs before the fixture's members are destroyed, so the process has left the directory by
    // the time dir_ goes.
    void TearDown() override { ASSERT_EQ(chdir(home_), 0); }
    ScratchDir dir_;
    char home_[4096] = {};
};

// The three sizes tell which spelling was matched; the names can only coexist on a case-sensitive
// file system.
TEST_F(InDir, FindEntryMatchesCaseBlindExactSpellingFirst) {
    dir_.Write("Game.EXE", Bytes(7, 1));
    dir_.Write("game.exe", Bytes(9, 1));
    dir_.Write("GAME.exe", Bytes(5, 1));
    DirEntry e;
    ASSERT_EQ(FindEntry("game.exe", AttrAny, e), IoResult::Ok);
    EXPECT_EQ(e.size, 9u);
    // No spelling is exact here, so byte order decides: 'A' (0x41) sorts before 'a' (0x61),
    // putting GAME.exe ahead although it was written last.
    ASSERT_EQ(FindEntry("gAmE.ExE", AttrAny, e), IoResult::Ok);
    EXPECT_STREQ(e.name.text, "GAME.exe") << "the first in byte order";
    EXPECT_EQ(FindEntry("game.ex", AttrAny, e), IoResult::NotFound);
}

TEST_F(InDir, DirectoriesNeedTheirBitAndShowSizeZero) {
    ASSERT_EQ(mkdir("Sub", 0755), 0);
    DirEntry e;
    // Without the directory bit in the mask the entry is reported as absent, not as a wrong kind.
    EXPECT_EQ(FindEntry("sub", AttrAny & ~AttrDirectory, e), IoResult::NotFound);
    ASSERT_EQ(FindEntry("sub", AttrAny, e), IoResult::Ok);
    EXPECT_EQ(e.size, 0u);
    EXPECT_TRUE(e.attributes & AttrDirectory);
    File f;
    EXPECT_NE(FileOpen(f, "sub", 1), IoResult::Ok);
}

TEST_F(InDir, ReadOnlyBitsRefuseAnOpenForWriting) {
    dir_.Write("locked.dat", Bytes(3, 1), 0444);
    File f;
    // Root gets no exception here, though the kernel would let root open the file, so the mode
    // bits themselves must be checked.
    EXPECT_EQ(FileOpen(f, "LOCKED.DAT", 1), IoResult::AccessDenied);
    EXPECT_EQ(f.handle, -1);
    DirEntry e;
    ASSERT_EQ(FindEntry("locked.dat", AttrAny, e), IoResult::Ok);
    EXPECT_TRUE(e.attributes & AttrReadOnly);
}

TEST_F(InDir, RecordsBlocksAndShortFiles) {
    dir_.Write("data.bin", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    File f;
    ASSERT_EQ(FileOpen(f, "DATA.BIN", 6), IoResult::Ok);
    uint8_t record[6];
    ASSERT_EQ(FileReadRecord(f, record), IoResult::Ok);
    EXPECT_EQ(record[5], 6);
    EXPECT_EQ(FileReadRecord(f, record), IoResult::EndOfFile) << "only 5 bytes left";
    // The offset counts bytes, not 6-byte records: 9 of 11 leaves the 2 bytes expected below.
    ASSERT_EQ(FileSeek(f, 9), IoResult::Ok);
    uint8_t block[8];
    // Starts at a value no read here can give, so a count left unset shows up.
    uint32_t moved = 99;
    ASSERT_EQ(FileRead(f, block, moved), IoResult::Ok);
    EXPECT_EQ(moved, 2u);
    // At the end a block read succeeds with a count of 0, unlike FileReadRecord, which reports
    // EndOfFile.
    ASSERT_EQ(FileRead(f, block, moved), IoResult::Ok);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(FileClose(f), IoResult::Ok);
    EXPECT_EQ(FileClose(f), IoResult::Failed) << "closing twice is an error";
}

TEST_F(InDir, OutputReplacesTheTargetKeepingItsSpellingAndMode) {
    dir_.Write("TARGET.EXE", Bytes(4, 1), 0751);
    SafeOutput out;
    ASSERT_EQ(BeginOutput(out, "target.exe"), IoResult::Ok);
    const std::string name = out.temp.text;
    EXPECT_TRUE(IsOutputTempName(name.c_str()) && name.size() == 12) << name << ": an 8.3 name of the pattern";
    EXPECT_EQ(dir_.Names(), std::set<std::string>{"TARGET.EXE"}) << "no name until it takes the target's place";
    struct stat st {};
    // The output has no name yet, so its mode can only be read through the descriptor.
    ASSERT_EQ(fstat(static_cast<int>(out.file.handle), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "private until it takes the target's place";
    uint32_t moved = 0;
    const uint8_t bytes[] = {9, 8, 7};
    ASSERT_EQ(FileWrite(out.file, bytes, moved), IoResult::Ok);
    EXPECT_EQ(moved, 3u);
    // Sync and close come first, so write errors can surface while the target is still in place.
    ASSERT_EQ(SyncOutput(out), IoResult::Ok);
    ASSERT_EQ(CloseOutput(out), IoResult::Ok);
    const PlaceResult placed = PutOutputInPlace(out);
    EXPECT_EQ(placed.result, IoResult::Ok);
    EXPECT_TRUE(placed.inPlace);
    EXPECT_EQ(out.state, OutputState::Placed);
    EXPECT_EQ(dir_.Names(), std::set<std::string>{"TARGET.EXE"});
    EXPECT_EQ(dir_.Read("TARGET.EXE"), (Bytes{9, 8, 7}));
    // The mode is taken over from the old target, replacing the 0600 seen earlier.
    EXPECT_EQ(dir_.Mode("TARGET.EXE"), 0751u);
}

TEST_F(InDir, ReadOnlyOpenReadsAReadOnlyFileAndCreateNewNeverReplaces) {
    dir_.Write("a.dat", Bytes(3, 1));
    dir_.Write("b.dat", Bytes(5, 2), 0444);
    File f;
    EXPECT_EQ(FileOpen(f, "b.dat", 1), IoResult::AccessDenied);
    ASSERT_EQ(FileOpenRead(f, "B.DAT", 1), IoResult::Ok);
    uint64_t size = 0;
    EXPECT_EQ(FileSize(f, size), IoResult::Ok);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(FileClose(f), IoResult::Ok);
    EXPECT_EQ(FileCreateNew(f, "a.dat", 0), IoResult::AlreadyExists) << "create-new fails on an existing name";
    // Catches a create that empties the existing file before failing.
    EXPECT_EQ(dir_.Read("a.dat"), Bytes(3, 1));
}

}  // namespace
