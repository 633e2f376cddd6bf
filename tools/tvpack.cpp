// tvpack, the maker's tool: packs and unpacks streams in the upgrade's
// format, builds patch programs and checks them. This file reads the command
// line and prints the help; commands.h has the commands.
#include "engine/parallel_compress.h"
#include "tools/commands.h"
#include "tools/cpu_count.h"
#include "tools/os_helpers.h"
#include "tools/tool_files.h"
#include "tv_version.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Shown when the first argument is --help or -h. The command list in it is typed by hand and does
// not come from the Commands table, so a command added there has to be described here too.
constexpr std::string_view MainHelp =
    "Usage: tvpack COMMAND ARGUMENTS\n"
    "       tvpack --help | --version\n"
    "\n"
    "Makes and checks packed streams and patch programs.\n"
    "\n"
    "Commands:\n"
    "  compress [-j N] IN OUT\n"
    "                         write the packed stream of IN to OUT\n"
    "  expand IN OUT          write the bytes that the packed stream IN stands for to OUT\n"
    "  build --new NEWFILE -o OUT [--windows WINDOWS | --dos-only | --stub STUB] [-j N]\n"
    "                         write the patch program OUT: the upgrade program for\n"
    "                         DOS and Windows, the packed NEWFILE and a check trailer\n"
    "  inspect FILE           show and check the payload of a patch program\n"
    "\n"
    "A file name '-' stands for standard input or standard output. An output is\n"
    "written to a temporary file beside it and takes the output's name only when\n"
    "it is complete, so an error never leaves a partial output behind; a symbolic\n"
    "link's target receives it and the link stays. An existing device or FIFO is\n"
    "written straight into; no name but a regular file's is ever replaced, and\n"
    "an output that is one of the inputs is refused.\n"
    "\n"
    "While standard error is a terminal, compress, expand, build and inspect show\n"
    "there what they are doing to which file, the bytes done of the total, the\n"
    "percent and the rate, on one line that ends at the total; in a pipe or a\n"
    "file nothing is shown. A failure is one line on standard error.\n"
    "\n"
    "  --help, -h             show this help ('tvpack COMMAND --help' for a command)\n"
    "  --version              show tvpack's version\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 for a wrong command line.\n"
    "See also the manual page tvpack(1).\n";

// A macro and not a constant, because the compiler joins only string literals that stand side by
// side; a string_view could not be spliced into the middle of CompressHelp and BuildHelp. The
// limit of 16 is plain text here, while TakeThreadsOption checks against MaxCompressThreads, so
// the two must be changed together.
#define THREADS_OPTION_HELP                                                         \
    "  -j, --threads N        compress on N threads, 1 to 16; the default is one\n" \
    "                         for each CPU that tvpack may use and one more, at\n" \
    "                         most 12. -j 1 keeps to one thread. The packed\n"    \
    "                         stream is the same for every N.\n"

constexpr std::string_view CompressHelp =
    "Usage: tvpack compress [-j N] IN OUT\n"
    "\n"
    "Writes the packed stream of IN to OUT. The stream's header declares the\n"
    "size of IN, which must be less than 4 GiB. When IN is standard input or\n"
    "another pipe or device, it is packed as it comes and the header is written\n"
    "at the end (into a temporary copy, when OUT is a device or FIFO).\n"
    "\n"
    "Options:\n"
    THREADS_OPTION_HELP
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 for a wrong command line.\n";

// There is no thread option here: Dispatch hands expand's arguments straight to RunTwoNames, so
// 'tvpack expand -j 4 A B' ends with "unknown option '-j'".
constexpr std::string_view ExpandHelp =
    "Usage: tvpack expand IN OUT\n"
    "\n"
    "Writes the bytes that the packed stream IN decodes to into OUT. A stream\n"
    "that is truncated or damaged, or is followed by stray bytes, is refused and\n"
    "no OUT is written. A check trailer behind the stream, as 'tvpack build'\n"
    "writes it, is accepted, and the decoded bytes must match its CRC-32.\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 for a wrong command line.\n";

// The brackets around --windows, --dos-only and --stub mean at most one of them; RunBuild enforces
// that after it has read all arguments, so their order on the command line does not matter.
constexpr std::string_view BuildHelp =
    "Usage: tvpack build --new NEWFILE -o OUT [--windows WINDOWS | --dos-only | --stub STUB] [-j N]\n"
    "\n"
    "Writes the patch program OUT: the upgrade program, the packed stream of\n"
    "NEWFILE, and a 16-byte check trailer holding the stream's length and the\n"
    "CRC-32 of NEWFILE. NEWFILE must not be empty and must be less than 4 GiB,\n"
    "and it must not be version 1.5 of the game itself (160,096 bytes that begin\n"
    "with that build's MZ header), which the upgrade would find again on every\n"
    "run. A NEWFILE that is no MZ program gets a warning and goes in all the same.\n"
    "\n"
    "By default the upgrade program is the DOS and the Windows upgrade program\n"
    "that tvpack carries, combined in one file: DOS and DOSBox run the DOS\n"
    "program, Windows (XP and later, 32- and 64-bit) the Windows program, which\n"
    "lies inside the DOS program's MZ header. Its load image, as the MZ header\n"
    "gives it, ends where the payload begins, and its PE checksum covers the\n"
    "whole file.\n"
    "\n"
    "Options:\n"
    "  --new NEWFILE          the file that the patch delivers\n"
    "  -o, --output OUT       the patch program to write\n"
    "  --windows WINDOWS      combine the carried DOS program with the Windows\n"
    "                         program WINDOWS instead: a PE of less than 1 MiB\n"
    "                         with nothing behind its last section and no\n"
    "                         certificate, that Windows can load (a SizeOfImage\n"
    "                         where its sections end, no two sections at one\n"
    "                         address)\n"
    "  --dos-only             the carried DOS program alone: the smallest file,\n"
    "                         for DOS and DOSBox only\n"
    "  --stub STUB            any MZ program STUB of at most 65,535 pages of 512\n"
    "                         bytes instead, as it is; its 'bytes in the last\n"
    "                         page' and 'pages' are set so that its load image is\n"
    "                         exactly STUB\n"
    THREADS_OPTION_HELP
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 for a wrong command line.\n";

constexpr std::string_view InspectHelp =
    "Usage: tvpack inspect FILE\n"
    "\n"
    "Prints, one per line: the load-image size from FILE's MZ header, the kind\n"
    "of program in front of the payload (the combined DOS and Windows program\n"
    "that tvpack carries, its DOS program alone or combined with another Windows\n"
    "program, a Windows program, another DOS program), the payload's offset\n"
    "and length,\n"
    "whether a check trailer is present, the plain length that the stream\n"
    "declares, whether the stream decodes whole, whether the decoded bytes\n"
    "match the trailer's CRC-32, and the result. Nothing is written to disk.\n"
    "A FILE that is no MZ program is said to be so, and nothing more. A patch\n"
    "whose Windows program Windows cannot load, or whose payload is version 1.5\n"
    "of the game itself, is not sound.\n"
    "\n"
    "Exit status: 0 when the patch is sound; 1 when it is no MZ program, or its\n"
    "payload is truncated, damaged or absent, or it is otherwise not sound, with\n"
    "the reason; 2 for a wrong command line.\n";

// Ties a command's name to the text that Dispatch prints for it. Both members are views that own
// nothing, so they must point at text that lives as long as the program, as string literals do.
struct Command {
    std::string_view name;
    std::string_view help;
};
// Dispatch uses this table to recognise a command and to find its help, but what the command runs
// is chosen by separate comparisons at Dispatch's end. A new entry needs a branch there as well,
// or it would run as inspect.
constexpr Command Commands[] = {
    {"compress", CompressHelp},
    {"expand", ExpandHelp},
    {"build", BuildHelp},
    {"inspect", InspectHelp},
};

// The result is the exit status, which Dispatch passes on to main.
int PrintHelp(std::string_view text) { return PrintReport(text); }

// Prints one line and returns the exit status for a wrong command line; it does not end the
// process, so a caller has to return its result at once. An empty `command` points the user to the
// main help, which is right while no command is known yet.
int UsageError(const std::string& message, std::string_view command) {
    const std::string help = command.empty() ? "tvpack --help" : "tvpack " + std::string(command) + " --help";
    std::fprintf(stderr, "tvpack: %s (see '%s')\n", message.c_str(), help.c_str());
    return ExitUsage;
}

// Compares the whole argument, so '--help=x' or '-help' is no request for help and reaches the
// ordinary option checks.
bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// An argument that looks like an option; a lone "-" is a file name.
bool IsOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// The positional arguments of a command that takes no options.
std::optional<std::vector<std::string>> Positionals(const std::vector<std::string>& args, std::string& error) {
    std::vector<std::string> names;
    bool optionsEnded = false;
    for (const std::string& arg : args) {
        // Only the first "--" ends the options and is dropped; a later one is a name like any
        // other. The arguments "--", "-x", "--" therefore give the two names "-x" and "--".
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && IsOption(arg)) {
            error = "unknown option " + Quote(arg);
            return std::nullopt;
        } else {
            names.push_back(arg);
        }
    }
    return names;
}

// A template so that it can take both a plain function (ExpandCommand) and compress's lambda that
// carries a thread count. `work` gets IN and OUT in that order, and what it returns becomes the
// exit status.
template <typename Work>
int RunTwoNames(const std::string& command, const std::vector<std::string>& args, Work work) {
    std::string error;
    const auto names = Positionals(args, error);
    if (!names) return UsageError(error, command);
    if (names->size() != 2) return UsageError(command + " takes two names, IN and OUT", command);
    // An empty name is what a shell passes for an unset variable in quotes. It is refused here,
    // before any file is opened.
    for (const std::string& name : *names)
        if (name.empty()) return UsageError("an empty file name", command);
    return work((*names)[0], (*names)[1]);
}

// Takes -j N, -jN, --threads N or --threads=N at args[i] into `threads`,
// moving i past its value. Answers false when args[i] is another argument;
// `error` tells what is wrong with one that is this option.
bool TakeThreadsOption(const std::vector<std::string>& args, size_t& i, std::optional<unsigned>& threads,
                       std::string& error) {
    const std::string& arg = args[i];
    // Holds the option without its value, for the error texts: '-j99x' is reported as '-j'.
    std::string option = arg;
    std::optional<std::string> value;
    if (arg.starts_with("--threads=")) {
        option = "--threads";
        // `option` has just been shortened to "--threads", 9 characters, and the 1 skips the '='.
        // For "--threads=4" the value starts at index 10 and is "4"; for "--threads=" it is empty
        // but present, so the next argument is not taken in its place.
        value = arg.substr(option.size() + 1);
    } else if (arg.starts_with("-j") && arg.size() > 2) {
        option = "-j";
        // Everything behind "-j" is the value, so '-j=4' yields "=4" and '-jobs' yields "obs";
        // both then fail as numbers instead of being called unknown options.
        value = arg.substr(2);
    } else if (arg != "-j" && arg != "--threads") {
        return false;
    }
    if (!value) {
        if (i + 1 == args.size()) {
            error = option + " needs a number of threads";
            return true;
        }
        // The next argument is taken whatever it looks like, and `i` is left on it so that the
        // caller's own ++i goes past it. '-j -- A B' thus fails on "--" as a number.
        value = args[++i];
    }
    unsigned n = 0;
    const char* const end = value->data() + value->size();
    // For an unsigned number, from_chars accepts no blank, '+' or '-' in front, and reports a
    // value too big for the type as an error. It stops without an error at the first character
    // that is no digit, so "4x" gives 4 with `stop` on the x; comparing `stop` with `end` is what
    // refuses it.
    const auto [stop, failure] = std::from_chars(value->data(), end, n);
    if (value->empty() || failure != std::errc{} || stop != end || n < 1 || n > MaxCompressThreads)
        error = option + " takes a number of threads from 1 to " + std::to_string(MaxCompressThreads);
    else if (threads)
        error = option + " is given twice";
    else
        threads = n;
    // True also when `error` was set: the argument was this option, only a wrong one. A caller
    // must look at `error` before it goes on, and `threads` keeps its earlier value in that case.
    return true;
}

// Picks the thread option out wherever it stands among the arguments and leaves the rest, in
// order, to RunTwoNames. Unknown options go along and are refused there, so a bad thread count is
// reported first: 'compress --x -j 0 A B' complains about -j.
int RunCompress(const std::vector<std::string>& args) {
    std::optional<unsigned> threads;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            // The "--" itself is passed on too, since Positionals has to see it to take what
            // follows as names. With 'compress -- -j OUT' the input is a file called "-j".
            rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
            break;
        }
        std::string error;
        if (!TakeThreadsOption(args, i, threads, error)) rest.push_back(args[i]);
        else if (!error.empty()) return UsageError(error, "compress");
    }
    const unsigned count = threads.value_or(DefaultCompressThreads());
    return RunTwoNames("compress", rest,
                       [count](const std::string& in, const std::string& out) { return CompressCommand(in, out, count); });
}

int RunInspect(const std::vector<std::string>& args) {
    std::string error;
    const auto names = Positionals(args, error);
    if (!names) return UsageError(error, "inspect");
    // The count is tested first, so the element is looked at only when there is exactly one.
    if (names->size() != 1 || (*names)[0].empty()) return UsageError("inspect takes one name, FILE", "inspect");
    return InspectCommand((*names)[0]);
}

// Build has no positional arguments: each argument must be an option or the value of one. The loop
// only collects; which options are required and which exclude each other is checked once all are
// read.
int RunBuild(const std::vector<std::string>& args) {
    std::optional<std::string> newFile, out, stub, windows;
    bool dosOnly = false;
    std::optional<unsigned> threads;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string error;
        if (TakeThreadsOption(args, i, threads, error)) {
            if (!error.empty()) return UsageError(error, "build");
            continue;
        }
        const std::string& arg = args[i];
        std::string option = arg;
        std::optional<std::string> value;
        // Only long options are split, at the first '=', so '--new=a=b' names the file "a=b",
        // while '-o=x' stays whole and is unknown. A name given as an argument of its own does not
        // pass through here and may hold any '='.
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            option = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (option == "--dos-only") {
            if (value) return UsageError("--dos-only takes no value", "build");
            if (dosOnly) return UsageError("--dos-only is given twice", "build");
            dosOnly = true;
            continue;
        }
        // Points at the variable that the option fills, so that the checks for a missing, empty or
        // repeated value are written once for all four options.
        std::optional<std::string>* slot = option == "--new"                      ? &newFile
                                           : option == "-o" || option == "--output" ? &out
                                           : option == "--stub"                     ? &stub
                                           : option == "--windows"                  ? &windows
                                                                                    : nullptr;
        if (slot == nullptr)
            return UsageError(IsOption(arg) ? "unknown option " + Quote(arg) : "unexpected argument " + Quote(arg),
                              "build");
        if (!value) {
            if (i + 1 == args.size()) return UsageError(option + " needs a file name", "build");
            // Taken as it is, even if it looks like an option: in '--new -o OUT' the new file is
            // "-o", and OUT is then an unexpected argument.
            value = args[++i];
        }
        if (value->empty()) return UsageError(option + " needs a file name", "build");
        if (*slot) return UsageError(option + " is given twice", "build");
        *slot = *value;
    }
    if (!newFile) return UsageError("build needs --new NEWFILE", "build");
    if (!out) return UsageError("build needs -o OUT", "build");
    // Counts the choices given: --stub with --dos-only makes 1 + 0 + 1 = 2 and is refused. None at
    // all is fine and means the combined program.
    if (int{stub.has_value()} + int{windows.has_value()} + int{dosOnly} > 1)
        return UsageError("only one of --windows, --dos-only and --stub can be given", "build");
    // Standard input can be read through only once, so it cannot supply two inputs. An OUT of '-'
    // is no conflict, as that is standard output.
    if (stub && *stub == "-" && *newFile == "-") return UsageError("only one of NEWFILE and STUB can be '-'", "build");
    if (windows && *windows == "-" && *newFile == "-")
        return UsageError("only one of NEWFILE and WINDOWS can be '-'", "build");
    // Starts from the default program, which needs no file name. At most one of the three choices
    // is set by now, so the order of the following lines does not matter; each that replaces the
    // request carries the thread count over.
    BuildRequest request{*newFile, *out, PatchProgram::Combined, "", threads.value_or(DefaultCompressThreads())};
    if (stub) request = {*newFile, *out, PatchProgram::Stub, *stub, request.threads};
    if (windows) request = {*newFile, *out, PatchProgram::Windows, *windows, request.threads};
    if (dosOnly) request.program = PatchProgram::DosOnly;
    return BuildCommand(request);
}

// Settles what needs no command first, then finds the command, then looks for a help request, and
// only then lets the command read its arguments.
int Dispatch(const std::vector<std::string>& args) {
    if (args.empty()) return UsageError("no command given", "");
    const std::string& first = args[0];
    if (IsHelp(first)) return PrintHelp(MainHelp);
    // The text is a temporary string that lives until the call has returned, which is long enough
    // for the view that PrintHelp takes.
    if (first == "--version") return PrintHelp(std::string("tvpack ") + ProgramVersion + "\n");
    const Command* command = nullptr;
    for (const Command& c : Commands)
        if (first == c.name) command = &c;
    if (command == nullptr)
        return UsageError(IsOption(first) ? "unknown option " + Quote(first) : "unknown command " + Quote(first), "");

    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Runs before the command checks anything, so help is shown even beside wrong arguments, as in
    // 'tvpack build --bad --help'. Behind "--" the same word is a file name: 'tvpack expand --
    // --help OUT' reads a file called "--help".
    for (const std::string& arg : rest) {
        if (arg == "--") break;
        if (IsHelp(arg)) return PrintHelp(command->help);
    }
    if (command->name == "compress") return RunCompress(rest);
    if (command->name == "expand") return RunTwoNames("expand", rest, ExpandCommand);
    if (command->name == "build") return RunBuild(rest);
    // What is left can only be inspect, because `command` points into the Commands table and the
    // other three names were handled above.
    return RunInspect(rest);
}

}  // namespace

int main(int argc, char** argv) {
    PrepareProcess();
    try {
        // A ToolFailure is not derived from std::exception and would pass both handlers below, so
        // the commands have to catch it themselves before it gets here.
        return Dispatch(CommandLineArguments(argc, argv));
    } catch (const std::bad_alloc&) {
        // This handler must stay ahead of the general one, which would otherwise take bad_alloc as
        // well, since that is a std::exception too. The message is a fixed text and needs no
        // string to be built.
        std::fputs("tvpack: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tvpack: %s\n", e.what());
    }
    // Reached only after one of the handlers has printed its line; a normal run returns Dispatch's
    // status from inside the try block.
    return ExitFailure;
}
