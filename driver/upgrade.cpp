// The program's flow: screen, banner, the two candidates, the confirmation
// key, the upgrade and its closing, and the one fatal-error routine.
#include "driver/upgrade.h"

#include "host/engine_session.h"

#include <string_view>

namespace {

constexpr std::string_view Banner = "Upgrade for Tarvin V1.5 to V1.6  (C) 1994 Quillmere Softworks";
constexpr char Rule[] = "---------------------------------------------------------------------";
static_assert(sizeof Rule - 1 == 69);

void PressAnyKey() {
    ConsoleWriteLine("Press Any Key");
    (void)WaitKey();
}

}  // namespace

void Fatal(const char* message) {
    ConsoleWriteLine(message);
    if (ConsoleClosesWithProgram()) PressAnyKey();
    ExitProgram(1);
}

void UpgradeFile(const char* name) {
    AllocWorkArea();
    {
        // The engine's slots hold the session's callbacks, around the
        // driver's FillFromPayload and DrainToTarget, until the decode is
        // judged.
        EngineSession session;
        session.area = currentWorkArea;
        session.host = {FillFromPayload, DrainToTarget, StopDamagedPayload, nullptr};
        const SessionInstalled installed(session);
        OpenPayload(OwnFileName);
        OpenTarget(name);
        ExpandStream();
        // The format carries no end marker, so a truncated, padded or
        // damaged payload decodes without complaint; what the decoder used
        // tells.
        if (!PayloadWasSound(SessionVerdict(session, payloadSource.streamLength)))
            Fatal("! Error reading input file");
        FinishTargetWrites();
    }
    if (FileClose(payloadFile) != IoResult::Ok) Fatal("! Error closing input file");
    ReplaceTarget();
    FreeWorkArea();
}

bool UpgradeCandidate(const char* name) {
    if (!IsUpgradeTarget(name)) return false;
    ConsoleWriteLine("-Found file(s) to upgrade");
    PressAnyKey();
    UpgradeFile(name);
    ConsoleWriteLine("Tarvin upgraded!");
    PressAnyKey();
    return true;
}

void RunUpgradeProgram() {
    PlatformStart();
    ConsoleClear();
    ConsoleWriteLine(Banner);
    ConsoleWriteLine(Rule);
    ConsoleWriteLine("");
    ConsoleWriteLine("-Searching for Tarvin V1.5");
    // What a run killed mid-upgrade left is finished or undone before the
    // candidates are looked at, and its temp files go.
    PrepareGameDirectory();
    bool upgraded = false;
    for (const char* name : CandidateNames) {
        upgraded = UpgradeCandidate(name);
        if (upgraded) break;
    }
    if (!upgraded) {
        ConsoleWriteLine("-Sorry Can NOT find Tarvin V1.5 to upgrade");
        PressAnyKey();
    }
    ExitProgram(0);
}
