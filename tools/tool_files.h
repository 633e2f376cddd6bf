// tvpack's file handling, shared by its commands: inputs (a regular file,
// a pipe or a device, standard input), outputs by the replacement module
// that the upgrade program uses too, scratch files and the spooling of an
// input whose length must be known in advance, and the one kind of
// failure with the words its messages use.
//
// Outputs: a regular file (or a new name) is written into a temp file
// beside it, which takes its place only when complete; a symbolic link's
// target receives the output and the link stays; an existing device or FIFO
// is written straight into (or gets a copy of a complete scratch file where
// the bytes are put right afterwards), and a failed write is reported;
// standard output gets a copy of a complete scratch file. A name is never
// replaced unless it names a regular file, nor is an input. Before OUT is
// written, a replacement of OUT that a killed run left half done beside it
// is finished or undone (by its journal, never by a name); scratch files
// never have a name that outlives the run.
//
// tvpack needs the atomic replacement (CanReplaceAtomically), which every
// system it is built for has: POSIX and Windows rename over a name in one
// step. What it promises rests on that: a killed tvpack leaves no file of
// its own behind, where the journaled path leaves its journal and new file
// to a next run, and an output file is never seen half written under its
// name, where the journaled path copies into it in place. So FinishOutput
// lends the replacement no scratch for the journaled path's copy, and
// tools/CMakeLists.txt refuses to link tvpack with a platform that
// withholds the rename (TV_NO_ATOMIC_REPLACE, the journaled path's test
// builds).
//
// Any failure is a ToolFailure carrying the one line for the user;
// unwinding closes the files and removes the temp files, so no partial
// output is ever left under the output's name. The commands catch it in
// one place (commands.cpp).
#pragma once

#include "platform/platform.h"
#include "replacement/safe_output.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ToolFailure {
    std::string message;
};

[[noreturn]] inline void Fail(std::string message) { throw ToolFailure{std::move(message)}; }

// A line on standard error that stops nothing: "tvpack: warning: ...".
void Warn(const std::string& message);

// ---- Words for the messages ----

// A name as every message shows it: in single quotes. One that holds a
// control character (a newline would break the message's one line) is
// written as a POSIX shell reads it back, the control characters as $'\n'.
std::string Quote(const std::string& name);
// A name where a report shows it bare: as it is, or quoted when it holds a
// control character.
std::string NameInReport(const std::string& name);
std::string InputShown(const std::string& name);   // '-' is standard input
std::string OutputShown(const std::string& name);  // '-' is standard output
std::string Hex32(uint32_t value);
std::string Bytes(uint64_t n);  // "1 byte", "2 bytes"
// The platform's results in the words the system's own tools use.
std::string Why(IoResult result);
// Why `name` could not be opened or written: the platform's result, except
// that a directory is called one (the platform reports it as access denied).
std::string WhyNot(const std::string& name, IoResult result);

// The one buffer through which every copy between files goes, so memory
// stays fixed whatever the file sizes.
extern std::array<uint8_t, 1 << 16> copyBuffer;

// ---- Reading and writing ----

// One FileRead, or the failure: what it delivered, fewer than `count`
// bytes only at the end.
size_t ReadOrFail(File& file, uint8_t* bytes, size_t count, const std::string& shown);
// Writes all bytes (FileWriteAll: a short write is a full disk or a size
// limit), or fails.
void WriteOrFail(File& file, const uint8_t* bytes, size_t count, const std::string& shown);
// Writes a report to standard output whole, or fails: a report that does
// not arrive is no success.
void WriteReport(std::string_view text);

// ---- Scratch files and outputs ----

// An output of the replacement module that is removed unless it was put in
// place.
struct OutputFile {
    SafeOutput out;
    bool begun = false;
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { Discard(); }
    void Discard() {
        if (begun) DiscardOutput(out);
        begun = false;
    }
};

// A scratch file beside `nearName`; `what` names it in the message should
// it fail.
void BeginScratchBeside(OutputFile& scratch, const std::string& nearName, const std::string& what);

// Where scratch files for an output go: beside it when it is a file of its
// own directory, else in the system's directory for temporary files.
std::string ScratchNear(const std::string& outName);

struct Output {
    std::string name;
    std::string shown;  // what the writes through Handle() go to
    OutputFile file;
    // A device or FIFO that is to take bytes that are put right afterwards
    // takes them from a copy that can be sought in, once complete.
    OutputFile staging;
    File& Handle() { return staging.begun ? staging.out.file : file.out.file; }
};

// Begins OUT; `seekable` asks that Handle() be a file that can be sought in.
void BeginOutputFile(Output& output, const std::string& name, bool seekable = false);
// The complete output takes OUT's place, or goes to standard output, or
// has gone straight into a device already, or goes into it now.
void FinishOutput(Output& output);

// ---- Inputs ----

struct Input {
    File file;
    std::string shown;
    bool owned = false;            // a file of ours to close, not a standard stream
    std::optional<uint64_t> size;  // known for regular files, spooled and packed input
    OutputFile spool;
    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input() {
        if (owned) (void)FileClose(file);
    }
};

// Opens an input; its name is noted as one of the command's inputs, which
// the recovery of a killed run's output never touches.
void OpenInput(Input& input, const std::string& name);

// An output that is the input would be replaced while it is read, or take
// the packed form of itself: refused, as cp refuses it, by the file that
// the names stand for (the same name, a link, another spelling), not by
// the names, and before the input is opened (a FIFO's open would wait).
// Standard streams are the shell's business.
void RefuseSameFile(const std::string& inShown, const std::string& inName, const std::string& outName);

// An input too long for a packed stream's 32-bit header.
[[noreturn]] void FailTooLarge(const std::string& shown);

// An input whose length must be known before its first byte is written
// (a stub, a Windows program to combine): one from a pipe or terminal is
// first copied into a scratch file beside `scratchNear`. Longer than
// `limit` is refused through `tooLarge`.
void MakeSized(Input& input, const std::string& scratchNear, uint64_t limit, void (*tooLarge)(const std::string&));

// All bytes of a sized input, which is small (a program to combine).
std::vector<uint8_t> ReadWhole(Input& input);

// Hands every byte of a scratch file, from its start, to `take`.
template <typename Take>
void ReadBack(File& file, const std::string& shown, uint64_t length, Take take) {
    const IoResult result = FileSeek(file, 0);
    if (result != IoResult::Ok) Fail("cannot read back " + shown + ": " + Why(result));
    uint64_t total = 0;
    for (;;) {
        const size_t n = ReadOrFail(file, copyBuffer.data(), copyBuffer.size(), shown);
        if (n == 0) break;
        total += n;
        take(std::span<const uint8_t>(copyBuffer.data(), n));
    }
    if (total != length) Fail(shown + " changed while it was read");
}
