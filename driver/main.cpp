// Entry of the upgrade program. The upgrade takes no arguments and ignores
// any; only a request for help or the version is answered instead of it.
#include "driver/upgrade_program.h"

int main(int argc, char** argv) {
    const auto given = argc > 1 ? static_cast<size_t>(argc - 1) : 0;
    AnswerHelpOrVersion({argv + 1, given});
    RunUpgradeProgram();
}
