// tvpatch's answers to `--help` (also `-h` and `/?`) and `--version`: given
// before anything else, with no file looked at and the console left as it
// is. The man page (man/tvpatch.1) and the README say the same at length.
#include "driver/upgrade.h"

#include "tv_version.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace {

enum class Request { None, Help, Version };

Request RequestOf(const char* argument) {
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "/?") == 0)
        return Request::Help;
    if (std::strcmp(argument, "--version") == 0) return Request::Version;
    return Request::None;
}

// The parts of a text joined into one array at compile time, without their
// end marks, so that the version from CMake stands inside the text.
template <size_t... Sizes>
constexpr auto Joined(const char (&... parts)[Sizes]) {
    std::array<char, (Sizes + ... + 0) - sizeof...(Sizes)> text{};
    size_t at = 0;
    const auto append = [&](const char* part, size_t size) {
        for (size_t i = 0; i + 1 < size; ++i) text[at++] = part[i];
    };
    (append(parts, Sizes), ...);
    return text;
}

TV_PROGRAM_TEXT constexpr auto VersionText = Joined("tvpatch ", ProgramVersion, "\n");

// Lines of at most 76 characters, for an 80-column DOS screen.
TV_PROGRAM_TEXT constexpr auto HelpText = Joined(
    "tvpatch ", ProgramVersion,
    " upgrades the game Tarvin from version 1.5 to version 1.6.\n"
    "\n"
    "Copy TVPATCH.EXE into the game directory, the one that holds TARVIN.EXE,\n"
    "and start it there: under DOS or in DOSBox type TVPATCH at the prompt;\n"
    "on Windows double-click TVPATCH.EXE, or type tvpatch in a console there;\n"
    "on Linux run the native tvpatch there, which reads TVPATCH.EXE beside\n"
    "the game. It finds the game, asks for a key at \"Press Any Key\" and\n"
    "rewrites the game file as version 1.6. A run that was cut short is\n"
    "finished or undone by the next run in the same directory.\n"
    "\n"
    "Usage: tvpatch             the upgrade (other arguments are ignored)\n"
    "       tvpatch --help      this text (also -h or /?)\n"
    "       tvpatch --version   the version\n"
    "\n"
    "Exit codes:   0  upgraded, or nothing to upgrade found\n"
    "              1  a file error, told in one line that starts with \"! \"\n"
    "            255  a break (Ctrl-C or Ctrl-Break)\n"
    "\n"
    "\"! Can't open input file :\" means that TVPATCH.EXE is not in the current\n"
    "directory under that name (the file was renamed, or the program was\n"
    "started from another directory). Nothing has been changed: copy it, or\n"
    "rename it back, into the game directory and start it there again.\n"
    "The man page tvpatch(1) and the README tell what every message means.\n");

}  // namespace

void AnswerHelpOrVersion(std::span<const char* const> arguments) {
    Request request = Request::None;
    for (const char* argument : arguments) {
        request = RequestOf(argument);
        if (request != Request::None) break;
    }
    if (request == Request::None) return;
    const ProgramText text = request == Request::Help ? ProgramText{HelpText.data(), HelpText.size()}
                                                      : ProgramText{VersionText.data(), VersionText.size()};
    // An answer that did not reach its reader is no success.
    ExitProgram(WriteStandardText(text) ? 0 : 1);
}
