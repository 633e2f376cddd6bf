// tvpack's file handling: see tool_files.h.
#include "tools/tool_files.h"

#include "platform/names.h"
#include "tools/os_helpers.h"
#include "tools/progress.h"

#include <cinttypes>
#include <cstdio>

// Carries a command's inputs and outputs through the platform's file calls and turns their
// failures into messages that name the file. An input is opened, copied to a scratch file if its
// size must be known and is not, and then read in blocks or whole. An output is begun, written by
// the command and finished, and reaches standard output or its place under its name only in that
// last step, unless it is written directly. The loops share this one buffer, so a block has to be
// used before the next read, and beginning an output overwrites it. Inputs should be opened before
// the output is begun, because recovery is given their names.
std::array<uint8_t, 1 << 16> copyBuffer;

// A progress line still on the terminal is removed first, or the warning would run on behind it.
void Warn(const std::string& message) {
    ClearProgress();
    std::fprintf(stderr, "tvpack: warning: %s\n", message.c_str());
}

namespace {

// Bytes from 0x80 up count as plain, so names in UTF-8 are left readable.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool HoldsControl(const std::string& name) {
    for (const char c : name)
        if (IsControl(static_cast<unsigned char>(c))) return true;
    return false;
}

}  // namespace

// Quotes a name as a shell would accept it. One that holds a, a newline and b becomes 'a'$'\n''b';
// an empty name takes the first return and becomes ''.
std::string Quote(const std::string& name) {
    if (!HoldsControl(name)) return "'" + name + "'";
    // Runs of plain characters in '...', of control characters in $'...'.
    enum class Run { None, Plain, Control } run = Run::None;
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        const Run kind = IsControl(c) ? Run::Control : Run::Plain;
        if (kind != run) {
            // Every run opens a quote and leaves it open, so a change of kind closes the old one
            // first.
            if (run != Run::None) out += '\'';
            out += kind == Run::Control ? "$'" : "'";
            run = kind;
        }
        if (kind == Run::Plain) {
            // Nothing can be escaped inside '...', so an apostrophe closes the quote, stands
            // escaped and opens it again: it's becomes 'it'\''s'.
            out += c == '\'' ? std::string("'\\''") : std::string(1, ch);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            char hex[8];
            // Two digits are enough for one byte. A plain character that follows starts a new
            // quote, so a letter such as "a" is not read as a further hex digit.
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    // The name has at least one character here, so a quote is open.
    return out + "'";
}

// A report has one item on each line; a newline in a name left as it is would look like another
// item.
std::string NameInReport(const std::string& name) { return HoldsControl(name) ? Quote(name) : name; }

std::string InputShown(const std::string& name) { return name == "-" ? "standard input" : Quote(name); }

std::string OutputShown(const std::string& name) { return name == "-" ? "standard output" : Quote(name); }

std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08" PRIx32, value);
    return text;
}

std::string Bytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string Why(IoResult result) {
    switch (result) {
        case IoResult::Ok: return "short write";
        case IoResult::NotFound: return "No such file or directory";
        case IoResult::AccessDenied: return "Permission denied";
        case IoResult::AlreadyExists: return "File exists";
        case IoResult::EndOfFile: return "unexpected end of file";
        case IoResult::DiskFull: return "No space left on device, or the file size limit reached";
        // Leaves the switch for the general message below, which a value not listed here would get
        // too.
        case IoResult::Failed: break;
    }
    return "Input/output error";
}

std::string WhyNot(const std::string& name, IoResult result) {
    // The platform reports a name too long as one not found.
    if (result == IoResult::NotFound && NameTooLong(name)) return "File name too long";
    FileName resolved;
    FileKind kind = FileKind::Missing;
    // Looks at the name again only to tell a directory apart; when the lookup fails, the first
    // result still gives the reason.
    if (FileLookup(name.c_str(), resolved, kind) == IoResult::Ok && kind == FileKind::Directory)
        return "Is a directory";
    return Why(result);
}

namespace {

// The files that this command reads, by the names it was given: what a
// killed run left is never finished from them or over them.
std::vector<std::string> commandInputs;

// Finishes or undoes what a killed run left in the directory of OUT. Only
// a journal that names OUT itself is acted on: no other name is tvpack's
// to write. Nothing is looked at anywhere else, $TMPDIR least of all: the
// scratch files there never have a name that outlives tvpack.
void PrepareOutputDirectory(const char* out) {
    const char* const output[] = {BareName(out)};
    // The pointers lead into the strings of commandInputs, which must not grow while they are in
    // use.
    std::vector<const char*> inputs;
    for (const std::string& name : commandInputs) inputs.push_back(name.c_str());
    RecoveryTargets targets;
    targets.names = output;
    targets.createMissing = true;
    targets.inputs = inputs;
    RecoveryCount count;
    (void)PrepareDirectory(out, targets, copyBuffer, count);
}

}  // namespace

void BeginScratchBeside(OutputFile& scratch, const std::string& nearName, const std::string& what) {
    const IoResult result = BeginScratch(scratch.out, nearName.c_str());
    if (result != IoResult::Ok) Fail("cannot make " + what + " beside " + Quote(nearName) + ": " + Why(result));
    // Set only once the scratch file exists, so a failure above leaves it unset.
    scratch.begun = true;
}

// May return fewer bytes than asked for; the copy loops take 0 as the end.
size_t ReadOrFail(File& file, uint8_t* bytes, size_t count, const std::string& shown) {
    uint32_t moved = 0;
    const IoResult result = FileRead(file, std::span<uint8_t>(bytes, count), moved);
    if (result != IoResult::Ok) Fail("cannot read " + shown + ": " + Why(result));
    return moved;
}

void WriteOrFail(File& file, const uint8_t* bytes, size_t count, const std::string& shown) {
    if (count == 0) return;
    const IoResult result = FileWriteAll(file, std::span<const uint8_t>(bytes, count));
    if (result != IoResult::Ok) Fail("cannot write " + shown + ": " + Why(result));
}

void WriteReport(std::string_view text) {
    File out;
    if (!StandardStreamWasOpen(StandardStream::Output) || FileStandard(out, StandardStream::Output) != IoResult::Ok)
        Fail("standard output is closed");
    WriteOrFail(out, reinterpret_cast<const uint8_t*>(text.data()), text.size(), "standard output");
}

// Standard input leaves here with its size unset and not marked as owned, so MakeSized copies it
// even when it is a redirected file.
void OpenInput(Input& input, const std::string& name) {
    input.shown = InputShown(name);
    if (name == "-") {
        // A closed standard input is no empty file.
        if (FileStandard(input.file, StandardStream::Input) != IoResult::Ok) Fail("standard input is closed");
        return;
    }
    // Noted before the open, so the name is on the list whether or not the open succeeds.
    commandInputs.push_back(name);
    const IoResult result = FileOpenRead(input.file, name.c_str(), 1, true);
    if (result != IoResult::Ok) Fail("cannot open " + input.shown + ": " + WhyNot(name, result));
    input.owned = true;
    uint64_t size = 0;
    // When no size can be had it stays unset, which MakeSized takes as the sign to copy the input
    // aside.
    if (FileSize(input.file, size) == IoResult::Ok) input.size = size;
}

void RefuseSameFile(const std::string& inShown, const std::string& inName, const std::string& outName) {
    if (inName == "-" || outName == "-") return;
    FileIdentity in, out;
    // Compares what the names lead to, not their spelling, so two paths to one file are caught. A
    // name that cannot be identified, such as an output that does not exist yet, passes.
    if (FileIdentify(inName.c_str(), in) == IoResult::Ok && FileIdentify(outName.c_str(), out) == IoResult::Ok &&
        in == out)
        Fail(inShown + " and " + Quote(outName) + " are the same file");
}

[[noreturn]] void FailTooLarge(const std::string& shown) {
    Fail(shown + " is 4 GiB or more; a packed stream holds at most 4,294,967,295 bytes");
}

// Picks the name beside which scratch files go: the resolved output when it is a regular file or
// does not exist yet, the system's temporary place for standard output and for other kinds. If the
// lookup fails, the name is returned as given.
std::string ScratchNear(const std::string& outName) {
    if (outName == "-") return SystemTempNear();
    FileName resolved;
    FileKind kind = FileKind::Missing;
    if (FileLookup(outName.c_str(), resolved, kind) != IoResult::Ok) return outName;
    return kind == FileKind::Regular || kind == FileKind::Missing ? std::string(resolved.text) : SystemTempNear();
}

// Afterwards the size is set and at most `limit`, which is itself allowed. tooLarge must not
// return, or the work would go on past the limit.
void MakeSized(Input& input, const std::string& scratchNear, uint64_t limit, void (*tooLarge)(const std::string&)) {
    if (input.size) {
        if (*input.size > limit) tooLarge(input.shown);
        return;
    }
    BeginScratchBeside(input.spool, scratchNear, "a copy of " + input.shown);
    File& spool = input.spool.out.file;
    const std::string spoolShown = "the copy of " + input.shown + " " + Quote(input.spool.out.temp.text);
    uint64_t total = 0;
    for (;;) {
        const size_t n = ReadOrFail(input.file, copyBuffer.data(), copyBuffer.size(), input.shown);
        if (n == 0) break;
        total += n;
        // Checked before the write, so the copy does not grow past the limit.
        if (total > limit) tooLarge(input.shown);
        WriteOrFail(spool, copyBuffer.data(), n, spoolShown);
    }
    // Writing left the position at the end; reading has to begin at the first byte again.
    const IoResult result = FileSeek(spool, 0);
    if (result != IoResult::Ok) Fail("cannot read " + spoolShown + ": " + Why(result));
    if (input.owned) (void)FileClose(input.file);
    input.owned = false;  // the spool's OutputFile closes it
    // From here on reads come from the copy. Its file belongs to input.spool, so the Input must
    // outlive them.
    input.file = spool;
    input.size = total;
}

void BeginOutputFile(Output& output, const std::string& name, bool seekable) {
    output.name = name;
    output.shown = OutputShown(name);
    if (name == "-") {
        // The copy that goes out once complete; what fails while it is
        // written is the copy's failure (a full TMPDIR), not the stream's.
        if (!StandardStreamWasOpen(StandardStream::Output)) Fail("standard output is closed");
        BeginScratchBeside(output.file, SystemTempNear(), "a copy of " + output.shown);
        output.shown = "the copy of standard output " + Quote(output.file.out.temp.text);
        return;
    }
    // Comes before BeginOutput, so that what a killed run left is dealt with before a new output
    // is begun there.
    PrepareOutputDirectory(name.c_str());
    const IoResult result = BeginOutput(output.file.out, name.c_str());
    if (result != IoResult::Ok) Fail("cannot write " + output.shown + ": " + WhyNot(name, result));
    output.file.begun = true;
    // An output written directly to its target may not allow seeking back. A caller that needs to
    // seek writes to a staging copy instead, which FinishOutput copies across from its start.
    if (seekable && output.file.out.way == OutputWay::Direct) {
        BeginScratchBeside(output.staging, SystemTempNear(), "a copy of " + output.shown);
        output.shown = "the copy of " + output.shown + " " + Quote(output.staging.out.temp.text);
    }
}

namespace {

// Copies a complete scratch file from its start into `to`.
void CopyScratch(SafeOutput& scratch, File& to, const std::string& toShown) {
    const std::string scratchShown = Quote(scratch.temp.text);
    const IoResult result = FileSeek(scratch.file, 0);
    if (result != IoResult::Ok) Fail("cannot read back " + scratchShown + ": " + Why(result));
    for (;;) {
        const size_t n = ReadOrFail(scratch.file, copyBuffer.data(), copyBuffer.size(), scratchShown);
        if (n == 0) break;
        WriteOrFail(to, copyBuffer.data(), n, toShown);
    }
}

}  // namespace

void FinishOutput(Output& output) {
    SafeOutput& out = output.file.out;
    // Built anew from the name, since output.shown may name a scratch copy by now.
    const std::string shown = OutputShown(output.name);
    if (output.name == "-") {
        File stdoutFile;
        if (FileStandard(stdoutFile, StandardStream::Output) != IoResult::Ok) Fail("standard output is closed");
        CopyScratch(out, stdoutFile, shown);
        output.file.Discard();
        return;
    }
    // The staged bytes have to be in the output before it is synced and closed below.
    if (output.staging.begun) {
        CopyScratch(output.staging.out, out.file, shown);
        output.staging.Discard();
    }
    // Synced and closed before it is put in place, so a write error that surfaces late is reported
    // while the output has not yet taken its name.
    IoResult result = SyncOutput(out);
    if (result == IoResult::Ok) result = CloseOutput(out);
    if (result != IoResult::Ok) Fail("cannot write " + shown + ": " + Why(result));
    const PlaceResult placed = PutOutputInPlace(out);
    if (placed.result != IoResult::Ok) Fail("cannot write " + shown + ": " + Why(placed.result));
    // Cleared only after the output is in place; a failure above leaves it marked as begun.
    output.file.begun = false;
}

// Needs the size to be set and the input to stand at its start.
std::vector<uint8_t> ReadWhole(Input& input) {
    std::vector<uint8_t> bytes(static_cast<size_t>(*input.size));
    size_t got = 0;
    while (got < bytes.size()) {
        const size_t n = ReadOrFail(input.file, bytes.data() + got, bytes.size() - got, input.shown);
        if (n == 0) break;
        got += n;
    }
    uint8_t probe = 0;
    // The extra read detects growth. With a size of 1,000, a file cut to 900 ends the loop early,
    // and one grown to 1,200 fills the vector but still yields a byte here. For a size of 0 this
    // is the only read.
    if (got != bytes.size() || ReadOrFail(input.file, &probe, 1, input.shown) != 0)
        Fail(input.shown + " changed while it was read");
    return bytes;
}
