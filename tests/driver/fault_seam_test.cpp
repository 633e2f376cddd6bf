// The test build's file seam itself: its numbering of a run's file
// operations, its kill, and that the normal program ignores it. The sweeps
// of every failure over every operation are in tests/faults.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>

namespace {

// The directory after a finished run: no temp file is left beside the two.
const std::set<std::string> Usual = {"tarvin.exe", "tvpatch.exe"};

struct Operation {
    unsigned number;
    std::string kind;
    std::string name;
};

// Runs a complete upgrade in list mode and parses standard error as records of four words: "seam",
// number, kind and name. A record with a word too few or too many shifts the next one, which the
// check for "seam" then reports.
std::vector<Operation> ListOperations() {
    ScratchDir dir;
    dir.Write("tarvin.exe", OldGame());
    dir.Write("tvpatch.exe", OwnExe(NewGamePayload()));
    const RunResult r = RunProgram(dir, {.input = "ab", .faulty = true, .environment = {"TVPATCH_FAULT=list"}});
    EXPECT_EQ(r.out, SuccessOutput()) << "listing changes nothing";
    std::vector<Operation> ops;
    std::istringstream lines(r.err);
    for (std::string word; lines >> word;) {
        Operation op;
        EXPECT_EQ(word, "seam");
        lines >> op.number >> op.kind >> op.name;
        ops.push_back(op);
    }
    return ops;
}

// Gives the first operation of the kind, so for FileWrite the earliest write. 0 marks a miss,
// since the numbering starts at 1.
unsigned NumberOf(const std::vector<Operation>& ops, const std::string& kind) {
    for (const Operation& op : ops)
        if (op.kind == kind) return op.number;
    ADD_FAILURE() << "no " << kind;
    return 0;
}

TEST(FaultSeam, ListsEveryOperationOfARunInOrder) {
    const std::vector<Operation> ops = ListOperations();
    ASSERT_FALSE(ops.empty());
    for (size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(ops[i].number, i + 1);
    EXPECT_EQ(ops.front().kind, "ListEntries") << "what a killed run left is looked at first";
    // The replacement comes after the last write, the flush and the close.
    const unsigned rename = NumberOf(ops, "FileRenameOver");
    EXPECT_LT(NumberOf(ops, "FileCreateNew"), rename);
    // Operation n sits at index n - 1. If the rename were number 9, ops[8] would be the rename,
    // ops[7] the permission copy and ops[6] the close.
    EXPECT_EQ(ops[rename - 2].kind, "FileCopyPermissions");
    EXPECT_EQ(ops[rename - 3].kind, "FileClose");
    EXPECT_EQ(ops[rename - 1].name, "tarvin.exe");
    EXPECT_EQ(ops.back().kind, "DirSync");
}

// The temp file has no name until the rename, so a killed run leaves
// nothing that the next run would have to tell from a file of the user's.
TEST(FaultSeam, AKilledRunLeavesTheOldVersionAndNothingElse) {
    const std::vector<Operation> ops = ListOperations();
    for (const std::string kind : {"FileWrite", "FileSync", "FileCopyPermissions", "FileRenameOver"}) {
        ScratchDir dir;
        dir.Write("tarvin.exe", OldGame());
        dir.Write("tvpatch.exe", OwnExe(NewGamePayload()));
        const std::string fault = std::to_string(NumberOf(ops, kind)) + ":kill";
        const RunResult killed = RunProgram(dir, {.input = "ab", .faulty = true, .environment = {"TVPATCH_FAULT=" + fault}});
        EXPECT_EQ(killed.signal, SIGKILL) << kind;
        EXPECT_EQ(dir.Read("tarvin.exe"), OldGame()) << kind;
        EXPECT_EQ(dir.Names(), Usual) << kind << ": the killed run's temp file had no name";

        const RunResult next = RunProgram(dir, {.input = "ab"});
        EXPECT_EQ(next.out, SuccessOutput()) << kind;
        EXPECT_EQ(dir.Read("tarvin.exe"), NewGame()) << kind;
        EXPECT_EQ(dir.Names(), Usual) << kind;
    }
}

TEST(FaultSeam, TheNormalProgramIgnoresTheVariable) {
    ScratchDir dir;
    dir.Write("tarvin.exe", OldGame());
    dir.Write("tvpatch.exe", OwnExe(NewGamePayload()));
    // The faulty option stays off. MakePlan drops an inherited TVPATCH_FAULT, so the child sees
    // just this value.
    const RunResult r = RunProgram(dir, {.input = "ab", .environment = {"TVPATCH_FAULT=1:from"}});
    EXPECT_EQ(r.out, SuccessOutput());
    EXPECT_TRUE(r.err.empty());
}

}  // namespace
