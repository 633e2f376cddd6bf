// tvpack's command line and messages: help, version and usage errors, one
// line for every failure with the file's name and the true reason, and the
// progress line on a terminal.
#include "tests/tools/tvpack_fixture.h"

#include "tv_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

TEST_F(Tvpack, MissingInputGivesOneLineAndNoOutput) {
    const std::string line = "tvpack: cannot open 'missing': No such file or directory\n";
    for (const char* args : {"compress missing out", "expand missing out", "inspect missing",
                             "build --new missing -o out", "build --new missing -o out --stub missing",
                             "build --new new -o out --windows missing"}) {
        SCOPED_TRACE(args);
        const RunResult r = Run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(Listing().empty());
    }
}

TEST_F(Tvpack, DirectoryAsInputIsCalledOne) {
    ASSERT_TRUE(fs::create_directory(Path("d")));
    Write("new", SampleData(1000));
    for (const char* args : {"compress d out", "expand d out", "inspect d", "build --new d -o out",
                             "build --new new -o out --stub d"}) {
        SCOPED_TRACE(args);
        ExpectFailure(Run(args), "cannot open 'd': Is a directory");
        EXPECT_EQ(Listing(), (std::set<std::string>{"d", "new"}));
    }
}

// Every message names a file on its one line, with the true reason: a name
// too long for the system, or for the platform's paths, is called so (not
// "No such file"), and a name that holds control characters is quoted as a
// shell reads it back.
TEST_F(Tvpack, MessagesNameEveryFileOnOneLine) {
    Write("in", SampleData(100));
    const std::string tooLong(256, 'x');
    std::string deep;  // short parts, longer than the platform's 1,023 bytes
    for (int i = 0; i < 600; ++i) deep += "./";
    deep += "in";
    struct Case {
        std::string args;
        std::string reason;
        int code;
    };
    const Case cases[] = {
        {"compress " + tooLong + " out", "cannot open '" + tooLong + "': File name too long", 1},
        {"compress in " + tooLong, "cannot write '" + tooLong + "': File name too long", 1},
        {"build --new " + tooLong + " -o out", "cannot open '" + tooLong + "': File name too long", 1},
        {"compress in " + deep + ".tvp", "cannot write '" + deep + ".tvp': File name too long", 1},
        {"compress \"$(printf 'no\\nsuch')\" out", "cannot open 'no'$'\\n''such': No such file or directory", 1},
        {"compress in \"$(printf 'a\\t\\001/it\\047s')\"", "cannot write 'a'$'\\t\\x01''/it'\\''s': No such file", 1},
        {"\"$(printf 'x\\ny')\"", "unknown command 'x'$'\\n''y'", 2},
        {"build \"$(printf -- '--x\\ny')\"", "unknown option '--x'$'\\n''y'", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(Listing(), (std::set<std::string>{"in"}));
    }
    // A name that holds a newline, in a report too.
    Write("a\nb", {'n', 'o'});
    const RunResult r = Run("inspect \"$(printf 'a\\nb')\"");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.starts_with("file: 'a'$'\\n''b'\nprogram: ")) << r.out;
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
}

// One drawing of the progress line, "WHAT: DONE of TOTAL bytes (P%)" and,
// once a rate can be told, ", R.R MB/s", padded with blanks. (No <regex>:
// GCC 12's warnings misfire in it under the sanitizers.)
struct ProgressDrawing {
    std::string what;
    uint64_t done = 0, total = 0, percent = 0;
};

bool ParseProgressDrawing(std::string d, ProgressDrawing& p) {
    while (!d.empty() && d.back() == ' ') d.pop_back();
    const size_t of = d.find(" of ");
    const size_t colon = of == std::string::npos ? of : d.rfind(": ", of);
    if (colon == std::string::npos) return false;
    p.what = d.substr(0, colon);
    unsigned long long done = 0, total = 0, percent = 0;
    int used = 0;
    const std::string rest = d.substr(colon + 2);
    if (std::sscanf(rest.c_str(), "%llu of %llu bytes (%llu%%)%n", &done, &total, &percent, &used) != 3 || used == 0)
        return false;
    p.done = done, p.total = total, p.percent = percent;
    const std::string rate = rest.substr(static_cast<size_t>(used));
    if (rate.empty()) return true;
    // ", " digits "." one digit " MB/s"
    const size_t dot = rate.find('.');
    if (!rate.starts_with(", ") || dot == std::string::npos || dot < 3 || rate.substr(dot + 2) != " MB/s") return false;
    for (size_t i = 2; i < dot + 2; ++i)
        if (i != dot && !std::isdigit(static_cast<unsigned char>(rate[i]))) return false;
    return true;
}

// While standard error is a terminal, every command that reads a large
// input draws one labelled line there, redrawn in place: the bytes done of
// the total, the percent and the rate, the last drawing exactly at the
// total and the line ended; never wider than the terminal. A failure takes
// the line's place. In a pipe or a file nothing is shown.
TEST_F(Tvpack, ProgressOnATerminalEndsAtTheTotal) {
    const std::string longName = std::string(150, 'n') + ".bin";
    Write("small", SampleData(300000, 2));
    Write("big", SampleData(5 << 20, 3));  // more than the parallel pipeline's 4 MiB
    Write(longName, SampleData(100000, 4));
    Write("new", GameLike(160224, 5));
    ASSERT_EQ(Run("compress big big.tvp").code, 0);
    ASSERT_EQ(Run("build --new new -o patch.exe").code, 0);
    Bytes cut = Read("big.tvp");
    cut.resize(cut.size() / 2);
    Write("cut.tvp", cut);
    struct Case {
        std::vector<std::string> args;
        std::string doing;  // what the line says it does
        uint64_t total;
    };
    const Case cases[] = {
        {{"compress", "-j", "1", "small", "out"}, "compressing 'small'", 300000},
        {{"compress", "-j", "4", "big", "out"}, "compressing 'big'", 5 << 20},
        {{"build", "--new", "new", "-o", "out"}, "packing 'new'", 160224},
        {{"build", "-j", "1", "--dos-only", "--new", "new", "-o", "out"}, "packing 'new'", 160224},
        {{"expand", "big.tvp", "out"}, "expanding 'big.tvp'", fs::file_size(dir / "big.tvp")},
        {{"inspect", "patch.exe"}, "checking 'patch.exe'", fs::file_size(dir / "patch.exe")},
        {{"compress", longName, "out"}, "compressing '" + longName.substr(0, 20), 100000},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        SCOPED_TRACE(line);
        const RunResult r = OnATerminal(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        // "\r" before each drawing, the line's end ("\r\n" from the
        // terminal) after the last.
        ASSERT_TRUE(r.err.starts_with("\r") && r.err.ends_with("\r\n")) << r.err;
        std::vector<std::string> drawings;
        for (size_t at = 1; at < r.err.size() - 2;) {
            const size_t next = std::min(r.err.find('\r', at), r.err.size() - 2);
            drawings.push_back(r.err.substr(at, next - at));
            at = next + 1;
        }
        ASSERT_GE(drawings.size(), 2u);
        uint64_t before = 0;
        for (const std::string& d : drawings) {
            SCOPED_TRACE(d);
            ProgressDrawing p;
            ASSERT_TRUE(ParseProgressDrawing(d, p));
            EXPECT_LT(d.size(), 80u);
            EXPECT_TRUE(p.what.starts_with(c.doing)) << p.what;
            EXPECT_EQ(p.total, c.total);
            EXPECT_GE(p.done, before);
            EXPECT_EQ(p.percent, p.done * 100 / c.total);
            before = p.done;
        }
        EXPECT_TRUE(drawings.front().find(": 0 of ") != std::string::npos) << drawings.front();
        const std::string last = drawings.back();
        EXPECT_NE(last.find(": " + std::to_string(c.total) + " of " + std::to_string(c.total) + " bytes (100%), "),
                  std::string::npos) << last;

        // Nothing where standard error is no terminal.
        std::string args;
        for (const std::string& arg : c.args) args += Quote(arg) + " ";
        const RunResult piped = Run(args);
        EXPECT_EQ(piped.code, 0);
        EXPECT_EQ(piped.err, "");
        fs::remove(dir / "out");
    }

    // A failure clears the line and says why on it.
    const RunResult r = OnATerminal({"expand", "cut.tvp", "out"});
    EXPECT_EQ(r.code, 1);
    const size_t message = r.err.rfind("\rtvpack: 'cut.tvp' is not a sound packed stream: ");
    ASSERT_NE(message, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("(truncated or damaged)\r\n")) << r.err;
    const size_t blanks = r.err.rfind('\r', message - 1);
    ASSERT_NE(blanks, std::string::npos);
    EXPECT_EQ(r.err.find_first_not_of(' ', blanks + 1), message) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(Tvpack, HelpAndVersionAreAnswered) {
    const RunResult version = Run("--version");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("tvpack ") + ProgramVersion + "\n");
    EXPECT_EQ(version.err, "");

    const RunResult main = Run("--help");
    EXPECT_EQ(main.code, 0);
    EXPECT_EQ(main.err, "");
    EXPECT_NE(main.out.find("--version"), std::string::npos) << main.out;
    for (const char* command : {"compress", "expand", "build", "inspect"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(main.out.find(std::string("  ") + command + " "), std::string::npos) << main.out;
        for (const std::string& args : {std::string(command) + " --help", std::string(command) + " a -h"}) {
            const RunResult r = Run(args);
            EXPECT_EQ(r.code, 0);
            EXPECT_TRUE(r.out.starts_with(std::string("Usage: tvpack ") + command)) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(Tvpack, WrongCommandLinesExitWithUsageError) {
    for (const char* args : {"", "frobnicate", "--verbose", "compress", "compress a", "compress a b c",
                             "expand -x a b", "inspect", "inspect a b", "build -o out", "build --new new",
                             "build --new new -o out extra", "build --new", "build --new new --new new -o out",
                             "build --new new -o out --bogus", "build --new - --stub - -o out", "compress '' out",
                             "compress -j 0 a b", "compress -j 17 a b", "compress --threads=x a b", "compress a b -j",
                             "compress -j 2 -j 2 a b", "build --new new -o out -j", "build --new new -o out --threads 1e3",
                             "build --new new -o out --dos-only --stub s", "build --new new -o out --windows w --dos-only",
                             "build --new new -o out --stub s --windows w", "build --new new -o out --dos-only=yes",
                             "build --new new -o out --dos-only --dos-only", "build --new - --windows - -o out",
                             "build --new new -o out --windows"}) {
        SCOPED_TRACE(args);
        const RunResult r = Run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("tvpack: ")) << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("--help')"), std::string::npos) << r.err;
        EXPECT_TRUE(Listing().empty());
    }
}

}  // namespace
