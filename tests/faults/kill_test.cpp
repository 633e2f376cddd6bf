// Upgrades killed with SIGKILL at random moments, both at a chosen file
// operation (the seam's n:kill) and after a random delay: whatever moment
// the kill hits, the target is afterwards the old or the new version byte
// for byte, and the next run finishes the job (or finds nothing left to do)
// and leaves no stray file.
//
// Built against the journaled replacement (JOURNALED) the promise allows one
// thing more, and the test allows exactly that: a kill while the new file
// is copied into the target leaves a target that is neither version, but
// beside it the journal and the new file it records; the next run then
// finishes the copy before anything else.
//
// The one file that may stay after the next run is one that no record of
// the program's vouches for, so that the next run must leave it: on the
// journaled path a journal cut short while the killed run wrote its first
// record (no new file exists yet then), on the atomic path the temp file of
// a run killed in the instant between naming it and renaming it over the
// target (it holds the whole new version).
#include "tests/faults/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

namespace {

constexpr unsigned KillRuns = 240;

unsigned CountOperations(const std::string& listing) {
    unsigned count = 0;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with("seam ")) ++count;
    return count;
}

// True when `game` holds, besides the usual files, nothing or only the one
// leftover that nothing vouches for (see above).
bool CleanButForAProoflessLeftover(const ScratchDir& game, const std::set<std::string>& clean, bool& leftover) {
    std::set<std::string> rest;
    for (const std::string& name : game.Names())
        if (!clean.count(name)) rest.insert(name);
    leftover = !rest.empty();
    if (rest.empty()) return true;
    if (rest.size() != 1) return false;
    const std::string& name = *rest.begin();
    if (name.size() != 12 || !name.starts_with("TV_")) return false;
    const Bytes bytes = game.Read(name);
    if (!Journaled) return name.ends_with(".TMP") && bytes == NewGame();
    const Bytes begun = BegunJournalFor("tarvin.exe");
    return name.ends_with(".JNL") && bytes.size() < begun.size() && std::equal(bytes.begin(), bytes.end(), begun.begin());
}

uint32_t Seed() {
    const char* s = std::getenv("TV_KILL_SEED");
    return s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : 20240611u;
}

TEST(KillTest, TargetIsAlwaysOldOrNewAndTheNextRunRecovers) {
    const Bytes patch = PatchProgram(true);
    const std::set<std::string> clean = {"tarvin.exe", "tvpatch.exe"};

    // How many operations a whole upgrade makes and how long it takes.
    unsigned operations = 0;
    long runMicroseconds = 0;
    {
        ScratchDir game;
        SetUpGame(game, patch);
        operations = CountOperations(RunProgram(TVPATCH_FAULTY, game.path(), "list").err);
        ASSERT_GT(operations, 0u);
        SetUpGame(game, patch);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(RunProgram(TVPATCH_FAULTY, game.path(), "").exitCode, 0);
        runMicroseconds = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    }

    const uint32_t seed = Seed();
    std::mt19937 random(seed);
    unsigned kills = 0, foundOld = 0, foundNew = 0, strays = 0, partial = 0, proofless = 0;
    for (unsigned run = 0; run < KillRuns; ++run) {
        ScratchDir game;
        SetUpGame(game, patch);
        // The first runs die at each file operation in turn, so every step
        // of the replacement is hit; then even runs die at a random one and
        // odd ones after a delay of up to a little more than a whole run.
        const bool atOperation = run < operations || run % 2 == 0;
        const unsigned n = run < operations ? run + 1 : std::uniform_int_distribution<unsigned>(1, operations)(random);
        const long delay = std::uniform_int_distribution<long>(0, runMicroseconds * 6 / 5)(random);
        SCOPED_TRACE(atOperation ? "killed before operation " + std::to_string(n)
                                 : "killed after " + std::to_string(delay) + " us");
        const RunResult killed = atOperation ? RunProgram(TVPATCH_FAULTY, game.path(), std::to_string(n) + ":kill")
                                             : RunProgram(TVPATCH_FAULTY, game.path(), "", delay);
        if (killed.signal == SIGKILL) {
            ++kills;
        } else {
            ASSERT_EQ(killed.exitCode, 0) << killed.out << killed.err;
        }
        if (atOperation) {
            ASSERT_EQ(killed.signal, SIGKILL) << killed.out;
        }

        ASSERT_TRUE(game.Names().count("tarvin.exe")) << "the target's entry is gone";
        const Bytes target = game.Read("tarvin.exe");
        // Past the commit point the next run makes the target new, whatever
        // it holds now; before it the target is untouched.
        const bool committed = Journaled && CommittedReplacementIn(game, "tarvin.exe", NewGame());
        const bool isOld = target == OldGame() && !committed;
        if (target != OldGame() && target != NewGame()) {
            ASSERT_TRUE(committed) << "target of " << target.size()
                                   << " bytes is neither version, and no journal lets the next run finish it";
        }
        ASSERT_EQ(game.Read("tvpatch.exe"), patch);
        if (game.Names() != clean) ++strays;
        (target == OldGame() ? foundOld : target == NewGame() ? foundNew : partial) += 1;

        const RunResult next = RunProgram(TVPATCH, game.path(), "");
        ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
        const std::string ending = isOld ? Line("Tarvin upgraded!") + Line("Press Any Key")
                                         : Line("-Sorry Can NOT find Tarvin V1.5 to upgrade") + Line("Press Any Key");
        ASSERT_TRUE(next.out.ends_with(ending)) << next.out;
        ASSERT_EQ(game.Read("tarvin.exe"), NewGame());
        bool leftover = false;
        ASSERT_TRUE(CleanButForAProoflessLeftover(game, clean, leftover)) << ::testing::PrintToString(game.Names());
        proofless += leftover ? 1 : 0;
    }
    std::printf("[ kills    ] %u kills made in %u runs (seed %u, TV_KILL_SEED to repeat): target old %u times, "
                "new %u times (written in part until the next run %u times), a leftover for the next run %u times, "
                "one that nothing vouches for left in place %u times\n",
                kills, KillRuns, seed, foundOld, foundNew, partial, strays, proofless);
    EXPECT_GT(kills, KillRuns / 2);
}

}  // namespace
