// tvpack's test fixture and the helpers that its tests share (see
// tvpack_fixture.h).
#include "tests/tools/tvpack_fixture.h"

#include "host/buffer_codec.h"
#include "host/crc32.h"
#include "host/exe_format.h"
#include "host/game_identity.h"
#include "host/payload.h"
#include "tools/dos_program.h"
#include "tools/windows_program.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <pty.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The same size and seed give the same bytes on each call, so a test can rebuild its input instead
// of keeping it. The top four bits of x choose between one noise byte (values 0 to 2, about 3 in
// 16) and a word from the list.
Bytes SampleData(size_t size, uint32_t seed) {
    static const char* const words[] = {"tarvin ", "upgrade ", "the ", "version ", "file ", "\r\n", "patch ", "game "};
    Bytes out;
    uint32_t x = seed;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        if ((x >> 28) < 3) {
            out.push_back(static_cast<uint8_t>(x >> 16));
        } else {
            // The size check inside the loop cuts the last word short, so the result has exactly
            // `size` bytes.
            for (const char* p = words[(x >> 16) % 8]; *p != '\0' && out.size() < size; ++p)
                out.push_back(static_cast<uint8_t>(*p));
        }
    }
    return out;
}

// Overwrites the first two bytes rather than inserting them, so the size stays as asked; it must
// be at least 2.
Bytes GameLike(size_t size, uint32_t seed) {
    Bytes b = SampleData(size, seed);
    b[0] = 'M';
    b[1] = 'Z';
    return b;
}

Bytes OldVersion() {
    Bytes b = GameLike(UpgradeSourceSize, 21);
    // Replaces the start of the filler, the "MZ" included, and leaves the length at
    // UpgradeSourceSize.
    std::copy(expectedHeader.begin(), expectedHeader.end(), b.begin());
    return b;
}

Bytes WithTrailer(Bytes stream, uint32_t crc) {
    // The length is taken before the trailer is appended, so the trailer records the stream alone.
    const auto trailer = FormatTrailer({static_cast<uint32_t>(stream.size()), crc});
    stream.insert(stream.end(), trailer.begin(), trailer.end());
    return stream;
}

uint32_t Crc(const Bytes& bytes) { return Crc32Update(0, bytes); }

const Bytes DosProgram(DosProgramImage().begin(), DosProgramImage().end());
const Bytes WindowsProgram(WindowsProgramImage().begin(), WindowsProgramImage().end());
// Must stay below the two programs: constants of one file are initialized in the order they stand.
// The Windows program is rounded up to 16 bytes, and the DOS program counts without its own
// header, whose length is at offset 8 in units of 16. With 1000 bytes of Windows program and 5000
// of DOS program with a header of 2 units, that is 1008 + 5000 - 32 = 5976.
const size_t CombinedImage = (WindowsProgram.size() + 15) / 16 * 16 + DosProgram.size() - Le16(DosProgram, 8) * 16u;

Bytes MzStub(size_t size) {
    Bytes stub = SampleData(size, 3);
    stub[0] = 'M';
    stub[1] = 'Z';
    stub[2] = 0x34;
    stub[3] = 0x12;
    stub[4] = 0x78;
    stub[5] = 0x56;
    return stub;
}

Bytes ExpectedPatch(Bytes stub, const Bytes& plain) {
    const size_t n = stub.size();
    // Bytes 2 and 3 take the bytes used in the last 512-byte page, bytes 4 and 5 the page count
    // rounded up. A stub of 700 bytes gives 188 and 2; one of 1024 gives 0 and 2, where 0 means a
    // full last page.
    stub[2] = static_cast<uint8_t>(n % 512);
    stub[3] = static_cast<uint8_t>((n % 512) >> 8);
    stub[4] = static_cast<uint8_t>((n + 511) / 512);
    stub[5] = static_cast<uint8_t>(((n + 511) / 512) >> 8);
    const Bytes payload = WithTrailer(CompressBuffer(plain), Crc(plain));
    stub.insert(stub.end(), payload.begin(), payload.end());
    return stub;
}

uint16_t Field16(const Bytes& bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::string Quote(const std::string& arg) {
    std::string out = "'";
    // A quote cannot stand inside single quotes, so each one closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Counts newlines, so a last line without one is not counted.
size_t CountLines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

Bytes HeaderOnlyPeStub() {
    Bytes stub = MzStub(0x600 + 77);
    // Three pages with 0x90 bytes in the last make 1168 bytes, less than the stub's 1613.
    // ExpectedPatch must therefore change the fields, to 77 and 4.
    stub[2] = 0x90;  // what linkers leave there: the DOS part only
    stub[3] = 0;
    stub[4] = 3;
    stub[5] = 0;
    stub[0x3C] = 0x80;
    stub[0x3D] = stub[0x3E] = stub[0x3F] = 0;
    const uint8_t pe[] = {'P', 'E', 0, 0, 0x64, 0x86};
    std::copy(std::begin(pe), std::end(pe), stub.begin() + 0x80);
    return stub;
}

void Tvpack::SetUp() {
    std::string pattern = (fs::temp_directory_path() / "tvpack-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer and
    // `pattern` holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
}

void Tvpack::Write(const std::string& name, const Bytes& bytes) const {
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty.
Bytes Tvpack::Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Tvpack::ReadText(const std::string& name) const {
    const Bytes b = Read(name);
    return std::string(b.begin(), b.end());
}

void Tvpack::WriteSparse(const std::string& name, uint64_t size, const Bytes& head) const {
    Write(name, head);
    // Extending the file leaves a hole that reads as zeros; a `size` below the head's length would
    // cut the head.
    ASSERT_EQ(truncate(Path(name).c_str(), static_cast<off_t>(size)), 0);
}

std::set<std::string> Tvpack::Listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("run.")) names.insert(name);
    }
    return names;
}

bool Tvpack::HoldsNamelessFile(pid_t child) const {
    std::error_code error;
    const std::string prefix = dir.string() + "/";
    // Linux shows each open file as a link here and adds " (deleted)" to the target of one without
    // a name. With the error code, a child that is already gone gives an empty listing instead of
    // an exception.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", error)) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(fd.path(), unreadable).string();
        if (!unreadable && target.starts_with(prefix) && target.ends_with(" (deleted)")) return true;
    }
    return false;
}

pid_t Tvpack::StartCompressOnAPipe(int& feed) const {
    int ends[2];
    if (pipe(ends) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
        // If the child kept the writing end, it would never see the end of its input, even after
        // the caller closes `feed`.
        close(ends[1]);
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl(TVPACK_PROGRAM, "tvpack", "compress", "-", "out", static_cast<char*>(nullptr));
        // _exit, unlike exit, does not run the test runner's exit handlers or flush its buffers a
        // second time in the child.
        _exit(127);
    }
    close(ends[0]);
    feed = ends[1];
    if (child < 0) return child;
    const Bytes chunk = SampleData(4096);
    if (write(feed, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return child;
    // Waits at most about 5 seconds (1000 times 5 ms) and returns the child either way, so callers
    // check HoldsNamelessFile themselves.
    for (int i = 0; i < 1000 && !HoldsNamelessFile(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return child;
}

RunResult Tvpack::Collect(const std::string& command) const {
    // The code is -1 when the shell itself did not exit normally.
    const int status = std::system(command.c_str());
    RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText("run.out"), ReadText("run.err")};
    fs::remove(dir / "run.out");
    fs::remove(dir / "run.err");
    return r;
}

RunResult Tvpack::Run(const std::string& args, const std::string& input) const {
    // TMPDIR=. puts temp files into the test directory, where Listing shows any that stay. With
    // `input`, tvpack comes last in the pipeline, so the exit code is its own; without, /dev/null
    // keeps it off the runner's standard input.
    const std::string command = "cd " + Quote(dir.string()) + " && " + (input.empty() ? "" : input + " | ") +
                                "TMPDIR=. " + Quote(TVPACK_PROGRAM) + " " + args +
                                (input.empty() ? " </dev/null" : "") + " >run.out 2>run.err";
    return Collect(command);
}

RunResult Tvpack::Shell(const std::string& line) const {
    const std::string program = "env TMPDIR=. " + Quote(TVPACK_PROGRAM);
    std::string expanded;
    for (size_t from = 0;;) {
        const size_t at = line.find("TVPACK", from);
        expanded += line.substr(from, at == std::string::npos ? std::string::npos : at - from);
        if (at == std::string::npos) break;
        expanded += program;
        // Skips the six letters of TVPACK. The search goes on in `line`, not in `expanded`, so the
        // program's path is never searched itself.
        from = at + 6;
    }
    // Braces, unlike parentheses, start no subshell, so an `exit` in the line ends the whole
    // command with that code.
    const std::string command = "cd " + Quote(dir.string()) + " && { " + expanded + " ; } >run.out 2>run.err";
    return Collect(command);
}

void Tvpack::ExpectFailure(const RunResult& r, const std::string& fragment) const {
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("tvpack: ")) << r.err;
    // One newline in all, so the message must also end with it.
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(fragment), std::string::npos) << "expected '" << fragment << "' in: " << r.err;
}

RunResult Tvpack::OnATerminal(const std::vector<std::string>& args) const {
    int master = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    const pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) return {-1, "", ""};
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int out = open("run.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // forkpty has put all three standard streams on the terminal; only standard output is
        // moved to the file.
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(127);
        std::vector<char*> argv{const_cast<char*>("tvpack")};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(TVPACK_PROGRAM, argv.data());
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    // Reads before waiting, since a child that fills the terminal's buffer would block and never
    // end. Once the child has closed its side, Linux makes the read fail, which ends the loop like
    // an end of file.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, static_cast<size_t>(n));
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    // The screen text stands in for standard error; with the terminal's default settings its lines
    // end in "\r\n".
    RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText("run.out"), screen};
    fs::remove(dir / "run.out");
    return r;
}
