// Entry of the upgrade program. It takes no arguments; anything given is
// ignored.
#include "driver/upgrade.h"

int main() { RunUpgradeProgram(); }
