// Every file operation of an upgrade, failed in every way the file seam can
// fail it: the program must name the operation that failed in its one error
// line, end with exit code 1 (or take the not-found path, exit code 0, when
// identification is what failed), leave the target exactly as it was and
// leave no file behind.
//
// Built a second time against the journaled replacement (JOURNALED), the
// same sweep holds the promise of that path: right after the faulted run
// the target is the old or the new file, or, once the journal has been
// written, anything at all beside a journal and a new file that let the
// next run finish the copy; the next run's recovery then leaves exactly the
// expected version and no other file.
#include "tests/faults/fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What an operation is for, read from its place in the listed run.
enum class Role {
    Sweep,          // recovery and removing a killed run's leftovers; its result is ignored
    Identify,       // search, open and header reads of the candidate
    IdentifyClose,  // closing the candidate after its 16 bytes
    PayloadOpen,    // header record, open, size, trailer, seek of "tvpatch.exe"
    TrailerRead,    // reading the check trailer (part of opening the payload)
    DiskCheck,      // journaled path: room for the whole replacement
    JournalBegin,   // journaled path: the journal made and its begun record written, before the new file
    TargetCreate,   // the target probed as its replacement opens it, the file that receives the new version
    PayloadRead,
    TargetWrite,
    PayloadClose,
    TargetSync,
    TargetClose,
    Replace,        // the temporary file replaces the target (atomic path)
    ReplaceSync,    // flushing the directory after the replacement
    ReadClose,      // closing a file that was only read: ignored
    NewCheck,       // journaled path: the new file read back, before the commit point
    JournalPrep,    // journaled path: the journal written, the commit point
    Copy,           // journaled path: the new file copied into the target, after the commit point
    TargetCheck,    // journaled path: the target read back against the new file
    AfterCopy,      // journaled path: removing the new file and the journal
    Cut,            // journaled path: the new file cut to length 0 before it goes; a failure is ignored
};

struct Operation {
    unsigned number;
    std::string name;  // FileOpen, FileRead, ...
    std::string file;
    Role role;
};

// The error line for a failure of each role; empty where a failure does
// not end the program with an error.
std::string MessageFor(Role role) {
    switch (role) {
        case Role::PayloadOpen:
        case Role::TrailerRead: return "! Can't open input file :";
        case Role::TargetCreate:
        case Role::DiskCheck:
        case Role::JournalBegin: return "! Can't open output file";
        case Role::PayloadRead: return "! Error reading input file";
        case Role::TargetWrite:
        case Role::TargetSync:
        case Role::Replace:
        case Role::NewCheck:
        case Role::JournalPrep:
        case Role::Copy:
        case Role::TargetCheck: return "! Error writing output file";
        case Role::PayloadClose: return "! Error closing input file";
        case Role::TargetClose:
        case Role::ReplaceSync:
        case Role::AfterCopy: return "! Error closing output file";
        default: return "";
    }
}

// Roles past the commit point: a failure there leaves the next run to make
// the target new.
bool AfterCommit(Role role) { return role == Role::Copy || role == Role::TargetCheck || role == Role::AfterCopy; }

// Reads "seam <n> <Operation> <name>" lines and gives each its role. Any
// operation where the flow does not expect it fails the test, so a change
// of the driver's file steps shows up here rather than passing unchecked.
std::vector<Operation> ParseListing(const std::string& err) {
    enum class Phase { Identify, Payload, Begin, Decode, Closing, Place, Journal, Copy, Check, After, Done };
    Phase phase = Phase::Identify;
    unsigned closesAfterDecode = 0;
    unsigned copyCloses = 0;
    bool newFileRemoved = false;
    bool targetProbed = false;  // the target opened as its replacement will open it, not yet closed
    std::vector<Operation> ops;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string seam;
        Operation op;
        if (!(fields >> seam >> op.number >> op.name >> op.file) || seam != "seam") continue;
        const std::string& n = op.name;
        const bool read = n == "FileOpenRead" || n == "FileRead";
        auto unexpected = [&] {
            ADD_FAILURE() << "operation not expected here: " << line;
            return Role::Sweep;
        };
        switch (phase) {
            case Phase::Identify:
                if (n == "ListEntries" || n == "EntryKind") op.role = Role::Sweep;
                else if (n == "FindEntry" || n == "FileOpen" || n == "FileReadRecord") op.role = Role::Identify;
                else if (n == "FileClose") op.role = Role::IdentifyClose, phase = Phase::Payload;
                else op.role = unexpected();
                break;
            case Phase::Payload:
                // Before anything is made, the target is opened as its
                // replacement will open it (journaled: FileOpen, FileClose).
                if (n == "FileProbeRenameOver" || (Journaled && n == "FileOpen"))
                    op.role = Role::TargetCreate, targetProbed = n == "FileOpen";
                else if (targetProbed && n == "FileClose") op.role = Role::TargetCreate, targetProbed = false;
                else if (n == "FileOpenRead" || n == "FileReadRecord" || n == "FileClose" || n == "FileSize" || n == "FileSeek")
                    op.role = Role::PayloadOpen;
                else if (n == "FileRead") op.role = Role::TrailerRead;
                else if (n == "FileLookup") op.role = Role::TargetCreate;
                else if (Journaled && n == "FindEntry") op.role = Role::TargetCreate;
                else if (Journaled && n == "DiskSpace") op.role = Role::DiskCheck;
                else if (Journaled && n == "FileCreateNew" && op.file.ends_with(".JNL"))
                    op.role = Role::JournalBegin, phase = Phase::Begin;
                else if (!Journaled && n == "FileCreateNew") op.role = Role::TargetCreate, phase = Phase::Decode;
                else op.role = unexpected();
                break;
            case Phase::Begin:
                if (n == "FileOpenUnheld" || n == "FileWrite" || n == "FileSync" || n == "FileClose" || n == "DirSync")
                    op.role = Role::JournalBegin;
                else if (n == "FileCreateNew" && op.file.ends_with(".NEW")) op.role = Role::TargetCreate, phase = Phase::Decode;
                else op.role = unexpected();
                break;
            case Phase::Decode:
            case Phase::Closing:
                if (phase == Phase::Decode && n == "FileRead") op.role = Role::PayloadRead;
                else if (phase == Phase::Decode && n == "FileWrite") op.role = Role::TargetWrite;
                else if (n == "FileClose" && closesAfterDecode == 0) op.role = Role::PayloadClose, ++closesAfterDecode, phase = Phase::Closing;
                else if (n == "FileSync" && phase == Phase::Closing) op.role = Role::TargetSync;
                else if (n == "FileClose" && closesAfterDecode == 1) op.role = Role::TargetClose, phase = Phase::Place;
                else op.role = unexpected();
                break;
            case Phase::Place:
                if (!Journaled && (n == "FileCopyPermissions" || n == "FileRenameOver")) {
                    op.role = Role::Replace;
                    if (n == "FileRenameOver") phase = Phase::Done;
                } else if (Journaled && read) {
                    op.role = Role::NewCheck;
                } else if (Journaled && n == "FileClose") {
                    op.role = Role::ReadClose;
                } else if (Journaled && n == "FileOpen" && op.file.ends_with(".JNL")) {
                    // The commit record goes over the begun one.
                    op.role = Role::JournalPrep, phase = Phase::Journal;
                } else {
                    op.role = unexpected();
                }
                break;
            case Phase::Journal:
                if (n == "FileWrite" || n == "FileSync" || n == "FileClose" || n == "FileKeep") op.role = Role::JournalPrep;
                else op.role = unexpected();
                // The new file's registration ends last: the commit point.
                if (n == "FileKeep" && op.file.ends_with(".NEW")) phase = Phase::Copy;
                break;
            case Phase::Copy:
                // The target's close is checked, the new file's (read only) is not.
                if (read || n == "FileOpen" || n == "FileSize" || n == "FileWrite" || n == "FileSetLength" || n == "FileSync")
                    op.role = Role::Copy;
                else if (n == "FileClose" && copyCloses++ == 0) op.role = Role::Copy;
                else if (n == "FileClose") op.role = Role::ReadClose, phase = Phase::Check;
                else op.role = unexpected();
                break;
            case Phase::Check:
                if (read) op.role = Role::TargetCheck;
                else if (n == "FileClose") op.role = Role::ReadClose;
                else if (n == "FileOpen") op.role = Role::Cut, phase = Phase::After;
                else op.role = unexpected();
                break;
            case Phase::After:
                // The new file cut to 0 (its close among the cut's steps),
                // removed, then the journal closed and removed.
                if (n == "FileRemove" || n == "DirSync") op.role = Role::AfterCopy, newFileRemoved = true;
                else if (n == "FileClose" && newFileRemoved) op.role = Role::ReadClose;  // the journal's, before it goes
                else if (n == "FileOpen" || n == "FileSetLength" || n == "FileSync" || n == "FileClose") op.role = Role::Cut;
                else op.role = unexpected();
                break;
            case Phase::Done:
                if (n == "DirSync") op.role = Role::ReplaceSync;
                else op.role = unexpected();
                break;
        }
        ops.push_back(op);
    }
    return ops;
}

enum class Kind { Once, From, Short, Full };
constexpr const char* KindSuffix[] = {":once", ":from", ":short", ":full"};

enum class Effect { None, Fail, Short };

// What the seam does to operation i when TVPATCH_FAULT is n:<kind>.
Effect EffectOn(const std::vector<Operation>& ops, size_t i, unsigned n, Kind kind) {
    const Operation& op = ops[i];
    const bool readOrWrite = op.name == "FileRead" || op.name == "FileWrite";
    switch (kind) {
        case Kind::Once: return op.number == n ? Effect::Fail : Effect::None;
        case Kind::From: return op.number >= n ? Effect::Fail : Effect::None;
        case Kind::Short:
            if (op.number != n) return Effect::None;
            return readOrWrite ? Effect::Short : Effect::Fail;
        case Kind::Full: {
            if (op.number < n) return Effect::None;
            if (op.name == "FileSync" || op.name == "DiskSpace") return Effect::Fail;
            if (op.name != "FileWrite") return Effect::None;
            for (size_t j = 0; j < i; ++j)
                if (ops[j].number >= n && ops[j].name == "FileWrite") return Effect::Fail;
            return Effect::Short;
        }
    }
    return Effect::None;
}

enum class End { Upgraded, NotFound, Error };

struct Expected {
    End end = End::Upgraded;
    std::string message;      // for End::Error
    bool targetNew = true;    // the target afterwards: new version, or as it was
    bool injected = false;    // the seam changed at least one operation
};

// Walks the listed run as the program would meet the faults: a failure the
// program ignores lets it go on along the same operations, anything else
// ends the run there.
Expected Expect(const std::vector<Operation>& ops, unsigned n, Kind kind) {
    Expected e;
    for (size_t i = 0; i < ops.size(); ++i) {
        const Effect effect = EffectOn(ops, i, n, kind);
        if (effect == Effect::None) continue;
        e.injected = true;
        const Role role = ops[i].role;
        // A short read is a read that ends early, not an error: the payload
        // reader and the replacement's read-backs ask again and get the same
        // bytes. (The trailer's read wants its 16 bytes at once.)
        const bool readsAgain = role == Role::PayloadRead || role == Role::NewCheck || role == Role::Copy ||
                                role == Role::TargetCheck;
        if (effect == Effect::Short && ops[i].name == "FileRead" && readsAgain) continue;
        if (role == Role::Sweep || role == Role::IdentifyClose || role == Role::ReadClose || role == Role::Cut) continue;
        if (role == Role::Identify) {
            e.end = End::NotFound;
            e.targetNew = false;
            return e;
        }
        e.end = End::Error;
        e.message = MessageFor(role);
        // A full disk found before anything is written is the full disk it
        // is, and so is one that takes only part of the begun record.
        if (role == Role::DiskCheck && kind == Kind::Full) e.message = "! Error writing output file";
        if (role == Role::JournalBegin && (kind == Kind::Full || effect == Effect::Short))
            e.message = "! Error writing output file";
        // Only a failed directory flush or tidying up comes after the atomic
        // replacement itself; past the journal's commit point the next run
        // finishes the copy.
        e.targetNew = role == Role::ReplaceSync || AfterCommit(role);
        return e;
    }
    return e;
}

// Right after an interrupted journaled replacement: the old or the new
// file, or, past the commit point, anything beside a journal of the target
// and the new file that the next run copies from.
void ExpectRecoverable(const ScratchDir& game) {
    const std::set<std::string> names = game.Names();
    if (names.count("tarvin.exe")) {
        const Bytes target = game.Read("tarvin.exe");
        if (target == OldGame() || target == NewGame()) return;
    }
    EXPECT_TRUE(CommittedReplacementIn(game, "tarvin.exe", NewGame()))
        << "the target is neither version and no journal lets the next run finish it";
}

struct Variant {
    const char* label;
    bool checked;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.label; }

class FaultInjection : public ::testing::TestWithParam<Variant> {};

TEST_P(FaultInjection, EveryOperationFailedEveryWay) {
    const Bytes patch = PatchProgram(GetParam().checked);

    // Learn the numbering of a normal upgrade once.
    std::vector<Operation> ops;
    {
        ScratchDir game;
        SetUpGame(game, patch);
        const RunResult listed = RunProgram(TVPATCH_FAULTY, game.path(), "list");
        ASSERT_EQ(listed.exitCode, 0) << listed.out << listed.err;
        ASSERT_EQ(game.Read("tarvin.exe"), NewGame());
        ops = ParseListing(listed.err);
        ASSERT_FALSE(ops.empty()) << listed.err;
    }
    const unsigned count = ops.back().number;
    ASSERT_EQ(count, ops.size());

    unsigned faults = 0;
    for (const Kind kind : {Kind::Once, Kind::From, Kind::Short, Kind::Full}) {
        bool completed = false;
        for (unsigned n = 1; !completed && n <= count + 1; ++n) {
            const std::string fault = std::to_string(n) + KindSuffix[static_cast<int>(kind)];
            const Expected want = Expect(ops, n, kind);
            const Operation* at = n <= count ? &ops[n - 1] : nullptr;
            SCOPED_TRACE("TVPATCH_FAULT=" + fault + (at ? " (" + at->name + " " + at->file + ")" : ""));

            ScratchDir game;
            SetUpGame(game, patch);
            const RunResult r = RunProgram(TVPATCH_FAULTY, game.path(), fault);
            faults += want.injected ? 1 : 0;

            switch (want.end) {
                case End::Upgraded:
                    EXPECT_EQ(r.exitCode, 0) << r.out;
                    EXPECT_TRUE(r.out.ends_with(Line("Tarvin upgraded!") + Line("Press Any Key"))) << r.out;
                    // Raising N ends where the fault no longer hits anything.
                    completed = !want.injected;
                    break;
                case End::NotFound:
                    EXPECT_EQ(r.exitCode, 0) << r.out;
                    EXPECT_TRUE(r.out.ends_with(Line("-Sorry Can NOT find Tarvin V1.5 to upgrade") + Line("Press Any Key")))
                        << r.out;
                    break;
                case End::Error:
                    EXPECT_EQ(r.exitCode, 1) << r.out;
                    // The error is the run's last line and its only one; it
                    // may follow a progress count, which ends in CR alone.
                    EXPECT_TRUE(r.out.ends_with(Line(want.message))) << r.out;
                    EXPECT_EQ(r.out.find("! "), r.out.size() - Line(want.message).size()) << r.out;
                    break;
            }
            EXPECT_EQ(game.Read("tvpatch.exe"), patch);
            if (Journaled) {
                ExpectRecoverable(game);
                // The next run: its recovery finishes a replacement past its
                // commit point (of the version that this patch carries),
                // and it upgrades a game that is still old.
                const RunResult next = RunProgram(TVPATCH, game.path(), "");
                EXPECT_EQ(next.exitCode, 0) << next.out;
                EXPECT_TRUE(next.out.ends_with(want.targetNew ? Line("-Sorry Can NOT find Tarvin V1.5 to upgrade") +
                                                                      Line("Press Any Key")
                                                                : Line("Tarvin upgraded!") + Line("Press Any Key")))
                    << next.out;
                EXPECT_EQ(game.Read("tarvin.exe"), NewGame());
            } else {
                EXPECT_EQ(game.Read("tarvin.exe"), want.targetNew ? NewGame() : OldGame());
            }
            EXPECT_EQ(game.Names(), (std::set<std::string>{"tarvin.exe", "tvpatch.exe"}));
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_TRUE(completed) << "the fault still hit at N = " << count + 1;
    }
    std::printf("[ faults   ] %s payload: %u operations, %u faults injected\n", GetParam().label, count, faults);
}

// The operation at which the replacement can no longer be undone: the
// rename over the target, or the first step of the commit record.
unsigned CommitPoint(const std::vector<Operation>& ops) {
    for (const Operation& op : ops)
        if ((!Journaled && op.name == "FileRenameOver") || (Journaled && op.role == Role::JournalPrep)) return op.number;
    ADD_FAILURE() << "no commit point in the listing";
    return 0;
}

// A break that arrives before any operation: before the commit point the
// run ends with "^C", the target as it was and nothing of it left; from the
// commit point on it finishes, says so, and the break ends it at the key
// wait after.
TEST_P(FaultInjection, ABreakBeforeEveryOperation) {
    const Bytes patch = PatchProgram(GetParam().checked);
    std::vector<Operation> ops;
    {
        ScratchDir game;
        SetUpGame(game, patch);
        ops = ParseListing(RunProgram(TVPATCH_FAULTY, game.path(), "list").err);
        ASSERT_FALSE(ops.empty());
    }
    const unsigned commit = CommitPoint(ops);
    for (const Operation& op : ops) {
        SCOPED_TRACE("TVPATCH_FAULT=" + std::to_string(op.number) + ":break (" + op.name + " " + op.file + ")");
        ScratchDir game;
        SetUpGame(game, patch);
        const RunResult r = RunProgram(TVPATCH_FAULTY, game.path(), std::to_string(op.number) + ":break");
        EXPECT_EQ(r.exitCode, 255) << r.out;
        const bool done = op.number >= commit;
        EXPECT_TRUE(r.out.ends_with(done ? Line("Tarvin upgraded!") + Line("Press Any Key") + Line("^C") : Line("^C")))
            << r.out;
        EXPECT_EQ(r.out.find("Tarvin upgraded!") != std::string::npos, done) << r.out;
        EXPECT_EQ(game.Read("tarvin.exe"), done ? NewGame() : OldGame());
        EXPECT_EQ(game.Names(), (std::set<std::string>{"tarvin.exe", "tvpatch.exe"}));
        if (::testing::Test::HasFailure()) return;
    }
}

// A stream that decodes soundly to bytes other than the version its
// trailer names: the atomic path checks the trailer's CRC-32 on the blocks
// as they pass, the journaled one on the new file as it reads it back.
// Either way it is refused as the damaged input it is, the game as it was
// and nothing left beside it.
TEST(TrailerCheck, ASoundStreamOfAnotherVersionIsRefusedAsDamagedInput) {
    Bytes named = NewGame();
    named[named.size() / 2] ^= 0x01;
    ScratchDir game;
    SetUpGame(game, OwnExe(WithTrailer(NewGamePayload(), named)));
    const RunResult r = RunProgram(TVPATCH, game.path(), "");
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("! Error reading input file"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Tarvin upgraded!"), std::string::npos) << r.out;
    EXPECT_EQ(game.Read("tarvin.exe"), OldGame());
    EXPECT_EQ(game.Names(), (std::set<std::string>{"tarvin.exe", "tvpatch.exe"}));
}

INSTANTIATE_TEST_SUITE_P(Payloads, FaultInjection,
                         ::testing::Values(Variant{"checked", true}, Variant{"bare", false}),
                         [](const ::testing::TestParamInfo<Variant>& p) { return std::string(p.param.label); });

}  // namespace
