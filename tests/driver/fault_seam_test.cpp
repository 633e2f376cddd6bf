// The test build's file seam: its numbering of a run's file operations, and
// the promise it exists for: whichever operation fails, or wherever the
// program dies, the target is the old version or the new one, whole, and no
// stray file stays behind once the next run is over.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>

namespace {

const std::set<std::string> Usual = {"tarvin.exe", "tvpatch.exe"};

struct Operation {
    unsigned number;
    std::string kind;
    std::string name;
};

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
    EXPECT_EQ(ops.front().kind, "RemoveStaleTemps");
    // The replacement comes after the last write and the flush.
    const unsigned rename = NumberOf(ops, "FileRenameOver");
    EXPECT_LT(NumberOf(ops, "FileCreateTemp"), rename);
    EXPECT_EQ(ops[rename - 2].kind, "FileClose");
    EXPECT_EQ(ops[rename - 1].name, "tarvin.exe");
    EXPECT_EQ(ops.back().kind, "DirSync");
}

// The target must be one version or the other, and the output must say
// which: the success line only with the new version, an error line with
// the old one (the directory flush, after the replacement, is the one step
// whose failure is reported over the new version).
void ExpectWholeTarget(const ScratchDir& dir, const RunResult& r, const std::string& what) {
    const Bytes target = dir.Read("tarvin.exe");
    const bool isNew = target == NewGame();
    ASSERT_TRUE(isNew || target == OldGame()) << what << ": the target is damaged";
    if (r.exitCode == 0) {
        EXPECT_EQ(r.out, isNew ? SuccessOutput() : NotFoundOutput()) << what;
    } else {
        EXPECT_EQ(r.exitCode, 1) << what;
        if (isNew) {
            EXPECT_TRUE(r.out.ends_with(Line("! Error closing output file"))) << what;
        }
    }
    EXPECT_EQ(dir.Names(), Usual) << what << ": stray file";
}

TEST(FaultSeam, NoSingleFailureDamagesTheTarget) {
    const std::vector<Operation> ops = ListOperations();
    for (const char* mode : {"once", "from", "short", "full"}) {
        for (const Operation& op : ops) {
            ScratchDir dir;
            dir.Write("tarvin.exe", OldGame());
            dir.Write("tvpatch.exe", OwnExe(NewGamePayload()));
            const std::string fault = std::to_string(op.number) + ":" + mode;
            const RunResult r = RunProgram(dir, {.input = "ab", .faulty = true, .environment = {"TVPATCH_FAULT=" + fault}});
            ExpectWholeTarget(dir, r, fault + " at " + op.kind);
        }
    }
}

TEST(FaultSeam, AKilledRunLeavesTheOldVersionAndTheNextRunCleansUp) {
    const std::vector<Operation> ops = ListOperations();
    for (const std::string kind : {"FileWrite", "FileSync", "FileRenameOver"}) {
        ScratchDir dir;
        dir.Write("tarvin.exe", OldGame());
        dir.Write("tvpatch.exe", OwnExe(NewGamePayload()));
        const std::string fault = std::to_string(NumberOf(ops, kind)) + ":kill";
        const RunResult killed = RunProgram(dir, {.input = "ab", .faulty = true, .environment = {"TVPATCH_FAULT=" + fault}});
        EXPECT_EQ(killed.signal, SIGKILL) << kind;
        EXPECT_EQ(dir.Read("tarvin.exe"), OldGame()) << kind;
        EXPECT_EQ(dir.Names().size(), 3u) << kind << ": the killed run's temp file is there";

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
    const RunResult r = RunProgram(dir, {.input = "ab", .environment = {"TVPATCH_FAULT=1:from"}});
    EXPECT_EQ(r.out, SuccessOutput());
    EXPECT_TRUE(r.err.empty());
}

}  // namespace
