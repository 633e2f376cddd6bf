// tvpack's file handling: the engine host over the platform's files, inputs
// (an input of unknown length, such as a pipe, packed as it comes, its
// stream's header put right at the end), outputs by the replacement module
// that the upgrade program uses too, and the four commands built on them.
//
// Outputs: a regular file (or a new name) is written into a temp file
// beside it, which takes its place only when complete; a symbolic link's
// target receives the output and the link stays; an existing device or FIFO
// is written straight into (or gets a copy of a complete scratch file where
// the bytes are put right afterwards), and a failed write is reported;
// standard output gets a copy of a complete scratch file. A name is never
// replaced unless it names a regular file, nor is an input. Before writing
// in a directory, what a killed run left there is finished, undone or
// removed.
//
// Memory stays fixed whatever the file sizes: one work area, one copy
// buffer, the engine's 10,240-byte blocks, and for compressing on threads
// the parallel entry's fixed tables. Any failure is a ToolFailure
// carrying the one line for the user; unwinding closes the files and removes
// the temp files, so no partial output is ever left under the output's name.
#include "tools/pack_files.h"

#include "engine/crc32.h"
#include "engine/engine.h"
#include "engine/parallel_compress.h"
#include "engine/payload.h"
#include "engine/stream_check.h"
#include "host/exe_format.h"
#include "platform/platform.h"
#include "platform/safe_output.h"
#include "tools/dos_program.h"
#include "tools/os_helpers.h"
#include "tools/windows_program.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The stream header holds the plain length in 32 bits.
constexpr uint64_t MaxPlainLength = 0xFFFFFFFFu;
constexpr unsigned HeaderRecordSize = MzRecordSize;  // signature, bytes in the last page, pages

struct ToolFailure {
    std::string message;
};
struct StreamOverrun {};

[[noreturn]] void Fail(std::string message) { throw ToolFailure{std::move(message)}; }

std::string Quote(const std::string& name) { return "'" + name + "'"; }
std::string InputShown(const std::string& name) { return name == "-" ? "standard input" : Quote(name); }
std::string OutputShown(const std::string& name) { return name == "-" ? "standard output" : Quote(name); }

std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08" PRIx32, value);
    return text;
}

std::string Bytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// The platform's results in the words the system's own tools use.
std::string Why(IoResult result) {
    switch (result) {
        case IoResult::Ok: return "short write";
        case IoResult::NotFound: return "No such file or directory";
        case IoResult::AccessDenied: return "Permission denied";
        case IoResult::AlreadyExists: return "File exists";
        case IoResult::EndOfFile: return "unexpected end of file";
        case IoResult::DiskFull: return "No space left on device, or the file size limit reached";
        case IoResult::Failed: break;
    }
    return "Input/output error";
}

// Why `name` could not be opened or written: the platform's result, except
// that a directory is called one (the platform reports it as access denied).
std::string WhyNot(const std::string& name, IoResult result) {
    FileName resolved;
    FileKind kind = FileKind::Missing;
    if (FileLookup(name.c_str(), resolved, kind) == IoResult::Ok && kind == FileKind::Directory)
        return "Is a directory";
    return Why(result);
}

std::array<uint8_t, 1 << 16> copyBuffer;
alignas(16) WorkArea workArea;
// The parallel entry's tables (under 17 MiB); a run touches only what its
// threads and its input fill.
CompressTables compressTables;
unsigned compressThreads = 1;
void CompressOnThreads() { CompressStreamParallel(compressTables, compressThreads); }

// ---- Inputs and outputs ----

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

// Finishes or undoes what a killed run left beside `nearName`. Only a
// journal that names the output itself, when `nearName` is OUT, is acted
// on: no other name is tvpack's to write.
void Prepare(const char* nearName, bool isOutput) {
    const char* bare = nearName;
    for (const char* p = nearName; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') bare = p + 1;
    const char* const output[] = {bare};
    const RecoveryTargets targets = {isOutput ? std::span<const char* const>(output) : std::span<const char* const>()};
    uint32_t recovered = 0;
    (void)PrepareDirectory(nearName, targets, copyBuffer, recovered);
}

void BeginScratchBeside(OutputFile& scratch, const std::string& nearName, const std::string& what) {
    Prepare(nearName.c_str(), false);
    const IoResult result = BeginScratch(scratch.out, nearName.c_str());
    if (result != IoResult::Ok) Fail("cannot make " + what + " beside " + Quote(nearName) + ": " + Why(result));
    scratch.begun = true;
}

size_t ReadFull(File& file, uint8_t* bytes, size_t count, const std::string& shown) {
    uint32_t moved = 0;
    const IoResult result = FileRead(file, std::span<uint8_t>(bytes, count), moved);
    if (result != IoResult::Ok) Fail("cannot read " + shown + ": " + Why(result));
    return moved;
}

// Writes all bytes or fails; a short write is asked again, which gives the
// error that stopped it (a full disk, a size limit).
void WriteAll(File& file, const uint8_t* bytes, size_t count, const std::string& shown) {
    while (count != 0) {
        uint32_t moved = 0;
        const IoResult result = FileWrite(file, std::span<const uint8_t>(bytes, count), moved);
        if (result != IoResult::Ok || moved == 0) Fail("cannot write " + shown + ": " + Why(result));
        bytes += moved;
        count -= moved;
    }
}

// Writes a report to standard output whole, or fails: a report that does
// not arrive is no success.
void WriteReport(std::string_view text) {
    File out;
    if (!StandardStreamWasOpen(StandardStream::Output) || FileStandard(out, StandardStream::Output) != IoResult::Ok)
        Fail("standard output is closed");
    WriteAll(out, reinterpret_cast<const uint8_t*>(text.data()), text.size(), "standard output");
}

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

void OpenInput(Input& input, const std::string& name) {
    input.shown = InputShown(name);
    if (name == "-") {
        // A closed standard input is no empty file.
        if (FileStandard(input.file, StandardStream::Input) != IoResult::Ok) Fail("standard input is closed");
        return;
    }
    const IoResult result = FileOpenRead(input.file, name.c_str(), 1, true);
    if (result != IoResult::Ok) Fail("cannot open " + input.shown + ": " + WhyNot(name, result));
    input.owned = true;
    uint64_t size = 0;
    if (FileSize(input.file, size) == IoResult::Ok) input.size = size;
}

// An output that is the input would be replaced while it is read, or take
// the packed form of itself: refused, as cp refuses it, by the file that
// the names stand for (the same name, a link, another spelling), not by
// the names, and before the input is opened (a FIFO's open would wait).
// Standard streams are the shell's business.
void RefuseSameFile(const std::string& inShown, const std::string& inName, const std::string& outName) {
    if (inName == "-" || outName == "-") return;
    FileIdentity in, out;
    if (FileIdentify(inName.c_str(), in) == IoResult::Ok && FileIdentify(outName.c_str(), out) == IoResult::Ok &&
        in == out)
        Fail(inShown + " and " + Quote(outName) + " are the same file");
}

[[noreturn]] void FailTooLarge(const std::string& shown) {
    Fail(shown + " is 4 GiB or more; a packed stream holds at most 4,294,967,295 bytes");
}

// Where scratch files for an output go: beside it when it is a file of its
// own directory, else in the system's directory for temporary files.
std::string ScratchNear(const std::string& outName) {
    if (outName == "-") return SystemTempNear();
    FileName resolved;
    FileKind kind = FileKind::Missing;
    if (FileLookup(outName.c_str(), resolved, kind) != IoResult::Ok) return outName;
    return kind == FileKind::Regular || kind == FileKind::Missing ? std::string(resolved.text) : SystemTempNear();
}

// A stub's header states its length before its first byte is written, so
// a stub from a pipe or terminal is first copied into a scratch file.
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
        const size_t n = ReadFull(input.file, copyBuffer.data(), copyBuffer.size(), input.shown);
        if (n == 0) break;
        total += n;
        if (total > limit) tooLarge(input.shown);
        WriteAll(spool, copyBuffer.data(), n, spoolShown);
    }
    const IoResult result = FileSeek(spool, 0);
    if (result != IoResult::Ok) Fail("cannot read " + spoolShown + ": " + Why(result));
    if (input.owned) (void)FileClose(input.file);
    input.owned = false;  // the spool's OutputFile closes it
    input.file = spool;
    input.size = total;
}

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
void BeginOutputFile(Output& output, const std::string& name, bool seekable = false) {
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
    Prepare(name.c_str(), true);
    const IoResult result = BeginOutput(output.file.out, name.c_str());
    if (result != IoResult::Ok) Fail("cannot write " + output.shown + ": " + WhyNot(name, result));
    output.file.begun = true;
    if (seekable && output.file.out.way == OutputWay::Direct) {
        BeginScratchBeside(output.staging, SystemTempNear(), "a copy of " + output.shown);
        output.shown = "the copy of " + output.shown + " " + Quote(output.staging.out.temp.text);
    }
}

// Copies a complete scratch file from its start into `to`.
void CopyScratch(SafeOutput& scratch, File& to, const std::string& toShown) {
    const std::string scratchShown = Quote(scratch.temp.text);
    const IoResult result = FileSeek(scratch.file, 0);
    if (result != IoResult::Ok) Fail("cannot read back " + scratchShown + ": " + Why(result));
    for (;;) {
        const size_t n = ReadFull(scratch.file, copyBuffer.data(), copyBuffer.size(), scratchShown);
        if (n == 0) break;
        WriteAll(to, copyBuffer.data(), n, toShown);
    }
}

// The complete output takes OUT's place, or goes to standard output, or
// has gone straight into a device already, or goes into it now.
void FinishOutput(Output& output) {
    SafeOutput& out = output.file.out;
    const std::string shown = OutputShown(output.name);
    if (output.name == "-") {
        File stdoutFile;
        if (FileStandard(stdoutFile, StandardStream::Output) != IoResult::Ok) Fail("standard output is closed");
        CopyScratch(out, stdoutFile, shown);
        output.file.Discard();
        return;
    }
    if (output.staging.begun) {
        CopyScratch(output.staging.out, out.file, shown);
        output.staging.Discard();
    }
    IoResult result = SyncOutput(out);
    if (result == IoResult::Ok) result = CloseOutput(out);
    if (result != IoResult::Ok) Fail("cannot write " + shown + ": " + Why(result));
    const PlaceResult placed = PutOutputInPlace(out);
    if (placed.result != IoResult::Ok) Fail("cannot write " + shown + ": " + Why(placed.result));
    output.file.begun = false;
}

// ---- The engine host ----

enum class Progress { None, OnReads, OnWrites };

// What the two callbacks work on; they take no arguments, so it is global.
struct EngineHost {
    File* in = nullptr;
    const std::string* inShown = nullptr;
    uint64_t inLimit = UINT64_MAX;  // bytes that may go to the engine
    uint64_t inMost = UINT64_MAX;   // bytes that the stream's header can declare
    std::array<uint8_t, HeaderRecordSize> pending{};  // input bytes already read elsewhere, delivered first
    unsigned pendingFill = 0;
    unsigned pendingPos = 0;
    bool inEnded = false;
    bool stopOnOverrun = false;
    InputTally tally;
    uint64_t seen = 0;  // bytes read: those delivered and those drained after the engine
    std::array<uint8_t, PackedHeaderSize> head{};
    std::array<uint8_t, TrailerSize> tail{};  // the last bytes seen, oldest first
    bool crcOfInput = false;  // only packing needs it, for a build's trailer
    uint32_t inCrc = 0;
    File* out = nullptr;  // nullptr: count and check only
    const std::string* outShown = nullptr;
    uint64_t written = 0;
    bool crcOfOutput = true;  // off only where no check trailer can come
    uint32_t outCrc = 0;
    Progress progress = Progress::None;
};
EngineHost host;
unsigned progressWidth = 0;

void ShowCount(uint32_t count) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%" PRIu32 "\r", count);
    std::fputs(text, stderr);
    progressWidth = std::max(progressWidth, static_cast<unsigned>(n - 1));
}

void ClearProgress() {
    if (progressWidth == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(progressWidth), "");
    std::fflush(stderr);
    progressWidth = 0;
}

void NoteInput(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n && host.seen + i < PackedHeaderSize; ++i) host.head[host.seen + i] = bytes[i];
    if (n >= TrailerSize) {
        std::memcpy(host.tail.data(), bytes + n - TrailerSize, TrailerSize);
    } else if (n != 0) {
        std::memmove(host.tail.data(), host.tail.data() + n, TrailerSize - n);
        std::memcpy(host.tail.data() + TrailerSize - n, bytes, n);
    }
    host.seen += n;
    if (host.crcOfInput) host.inCrc = Crc32Update(host.inCrc, std::span<const uint8_t>(bytes, n));
}

size_t ReadMore(uint8_t* bytes, size_t want) {
    size_t n = 0;
    while (n < want && host.pendingPos < host.pendingFill) bytes[n++] = host.pending[host.pendingPos++];
    if (n < want && !host.inEnded) {
        const size_t got = ReadFull(*host.in, bytes + n, want - n, *host.inShown);
        if (got < want - n) host.inEnded = true;
        n += got;
    }
    NoteInput(bytes, n);
    return n;
}

void ReadInputBlock() {
    WorkArea& w = *currentWorkArea;
    if (host.progress == Progress::OnReads) ShowCount(w.plainCount);
    const uint64_t room = host.inLimit - host.tally.delivered;
    w.inFill = static_cast<uint16_t>(ReadMore(w.inBlock, static_cast<size_t>(std::min<uint64_t>(BlockSize, room))));
    TallyBlock(host.tally, w.inFill);
    if (host.tally.delivered > host.inMost) FailTooLarge(*host.inShown);
    if (host.stopOnOverrun && ExpandMustStop(w, host.tally)) throw StreamOverrun{};
}

void WriteOutputBlock() {
    const WorkArea& w = *currentWorkArea;
    if (host.stopOnOverrun && ExpandMustStop(w, host.tally)) throw StreamOverrun{};
    if (host.out != nullptr) WriteAll(*host.out, w.outBlock, w.outFill, *host.outShown);
    if (host.crcOfOutput) host.outCrc = Crc32Update(host.outCrc, std::span<const uint8_t>(w.outBlock, w.outFill));
    host.written += w.outFill;
    if (host.progress == Progress::OnWrites) ShowCount(w.producedCount);
}

void RunEngine(void (*entry)(), uint32_t declaredLength) {
    currentWorkArea = &workArea;
    hostCallbacks = {ReadInputBlock, WriteOutputBlock};
    workArea.inFill = 0;
    workArea.outCapacity = BlockSize;
    workArea.declaredLength = declaredLength;
    entry();
}

// ---- Packing and unpacking ----

struct PackResult {
    uint64_t streamLength;
    uint32_t plainCrc;
};

// Writes the packed stream of the input to `out`, where it starts at byte
// `streamStart`. Its header declares the input's length, which a pipe or a
// device tells only at its end: such an input is packed as it comes under
// a header that stands in for the length (the encoder codes the same items
// whatever it says), and the header is put right afterwards. So the only
// copy an input ever takes room for is its packed stream; `out` must then
// be a file that can be sought in. The input's size is known afterwards.
PackResult Pack(Input& input, File& out, const std::string& outShown, uint64_t streamStart) {
    const bool sized = input.size.has_value();
    host = EngineHost{};
    host.in = &input.file;
    host.inShown = &input.shown;
    host.inLimit = sized ? *input.size : MaxPlainLength + 1;
    if (!sized) host.inMost = MaxPlainLength;
    host.crcOfInput = true;
    host.out = &out;
    host.outShown = &outShown;
    host.progress = IsTerminal(stderr) ? Progress::OnReads : Progress::None;
    // Any length but 0, which would make the encoder code nothing.
    const uint64_t declared = sized ? *input.size : MaxPlainLength;
    RunEngine(compressThreads > 1 ? CompressOnThreads : CompressStream, static_cast<uint32_t>(declared));
    ClearProgress();
    const uint64_t length = host.tally.delivered;
    if (sized) {
        // The header promised the size: a file that shrank or grew while
        // it was read would give a stream that decodes to something else.
        uint8_t probe = 0;
        if (length != *input.size || workArea.plainCount != length || ReadMore(&probe, 1) != 0)
            Fail(input.shown + " changed while it was read");
    } else {
        std::array<uint8_t, PackedHeaderSize> header{};
        for (unsigned i = 0; i < PackedHeaderSize; ++i) header[i] = static_cast<uint8_t>(length >> (8 * i));
        IoResult result = FileSeek(out, streamStart);
        if (result == IoResult::Ok) {
            WriteAll(out, header.data(), header.size(), outShown);
            result = FileSeek(out, streamStart + host.written);
        }
        if (result != IoResult::Ok) Fail("cannot write " + outShown + ": " + Why(result));
        input.size = length;
    }
    return {host.written, host.inCrc};
}

struct DecodeReport {
    bool readToEnd = true;     // false: the input went on beyond what decides the verdict
    uint64_t inputLength = 0;  // from the stream's first byte to the input's end, or as far as it was read
    std::optional<PayloadTrailer> trailer;
    uint64_t streamLength = 0;
    bool headerWhole = false;
    uint32_t declaredLength = 0;
    uint64_t produced = 0;
    uint32_t producedCrc = 0;
    bool streamSound = false;  // decodes whole and exactly, nothing stray behind it
    bool crcMatches = false;   // only with a trailer
    bool sound = false;
    std::string problem;  // why not sound
};

std::string DescribeUnsound(const StreamVerdict& v, uint64_t streamLength, bool readToEnd = true) {
    switch (v.fault) {
        case StreamFault::None: break;
        case StreamFault::HeaderCut: return "the stream is shorter than its 4-byte header (truncated)";
        case StreamFault::LengthTooLarge:
            return "the stream declares " + Bytes(v.declaredLength) + ", more than its " + Bytes(streamLength) +
                   " can hold (damaged)";
        case StreamFault::EndsEarly: return "the stream ends before its last item (truncated or damaged)";
        case StreamFault::WrongLength:
            return "the stream's items make " + Bytes(workArea.producedCount) + ", not the declared " +
                   std::to_string(workArea.plainCount) + " (damaged)";
        case StreamFault::PaddingNotZero: return "the bits after the stream's last item are not 0 (damaged)";
        case StreamFault::StrayBytes: {
            const uint64_t stray = streamLength - v.use.bytesUsed;
            if (!readToEnd)
                return "at least " + Bytes(stray) +
                       " follow the stream's last item (stray bytes or damage; read no further)";
            return Bytes(stray) + (stray == 1 ? " follows" : " follow") + " the stream's last item (stray bytes or damage)";
        }
    }
    return "the stream does not decode exactly (damaged)";
}

// The shortest stream that can declare `length` bytes, MaxDeclaredLength
// the other way round.
constexpr uint64_t ShortestStreamFor(uint32_t length) {
    return PackedHeaderSize + (uint64_t{length} + MaxPlainPerPackedByte - 1) / MaxPlainPerPackedByte;
}
static_assert(MaxDeclaredLength(ShortestStreamFor(97)) >= 97 && MaxDeclaredLength(ShortestStreamFor(97) - 1) < 97);

// Decodes the stream that starts at the input's current position (after the
// `alreadyRead` bytes) into `out`, then reads on to learn the input's length
// and whether a check trailer ends it.
DecodeReport Decode(Input& input, File* out, const std::string* outShown, std::span<const uint8_t> alreadyRead,
                    bool crcOfOutput = true) {
    host = EngineHost{};
    host.crcOfOutput = crcOfOutput;
    host.in = &input.file;
    host.inShown = &input.shown;
    std::copy(alreadyRead.begin(), alreadyRead.end(), host.pending.begin());
    host.pendingFill = static_cast<unsigned>(alreadyRead.size());
    host.stopOnOverrun = true;
    host.out = out;
    host.outShown = outShown;
    host.progress = out != nullptr && IsTerminal(stderr) ? Progress::OnWrites : Progress::None;
    bool overrun = false;
    try {
        RunEngine(ExpandStream, 0);
    } catch (const StreamOverrun&) {
        overrun = true;
    }
    ClearProgress();
    // Beyond the stream's last used byte, a check trailer and one byte more,
    // and beyond the shortest stream that its declared length allows, no
    // input is sound, whatever follows. An input of unknown length (a pipe,
    // a device), which may never end, is read no further than the block
    // that passes that point; a file is read to its end, so that its stray
    // bytes are counted.
    const uint64_t lastUsed = overrun ? 0 : MeasureStreamUse(workArea, host.tally).bytesUsed;
    const uint64_t decisive = std::max(lastUsed, ShortestStreamFor(workArea.plainCount)) + TrailerSize;
    bool readToEnd = true;
    while (ReadMore(copyBuffer.data(), copyBuffer.size()) != 0) {
        if (!input.size && host.seen > decisive) {
            readToEnd = false;
            break;
        }
    }

    DecodeReport r;
    r.readToEnd = readToEnd;
    r.inputLength = host.seen;
    if (readToEnd && host.seen >= TrailerSize)
        r.trailer = ParseTrailer(std::span<const uint8_t, TrailerSize>(host.tail), host.seen);
    r.streamLength = r.trailer ? r.trailer->streamLength : host.seen;
    r.headerWhole = r.streamLength >= PackedHeaderSize;
    for (unsigned i = 0; i < PackedHeaderSize; ++i) r.declaredLength |= uint32_t{host.head[i]} << (8 * i);
    r.produced = host.written;
    // The input was looked at before decoding and had no trailer then.
    if (r.trailer && !crcOfOutput) Fail(input.shown + " changed while it was read");
    r.producedCrc = host.outCrc;
    const StreamVerdict verdict = JudgeStream(workArea, host.tally, r.streamLength, overrun);
    r.streamSound = verdict.Sound();
    r.crcMatches = r.trailer && r.streamSound && r.producedCrc == r.trailer->plainCrc;
    r.sound = r.streamSound && (!r.trailer || r.crcMatches);
    if (!r.streamSound)
        r.problem = DescribeUnsound(verdict, r.streamLength, readToEnd);
    else if (!r.sound)
        r.problem = "the decoded bytes do not match the trailer's CRC-32 (damaged)";
    return r;
}

// ---- The commands ----

void Compress(const std::string& in, const std::string& out) {
    RefuseSameFile(InputShown(in), in, out);
    Input input;
    OpenInput(input, in);
    if (input.size && *input.size > MaxPlainLength) FailTooLarge(input.shown);
    Output output;
    BeginOutputFile(output, out, !input.size);
    Pack(input, output.Handle(), output.shown, 0);
    FinishOutput(output);
}

// What a regular file's ends say before anything is decoded: whether it may
// end in a check trailer (which is what the CRC of the decoded bytes is
// for), and a declared length that its size cannot produce. A pipe can't be
// looked at in advance: it may have a trailer, and its length is judged at
// the end. The file is left at its start.
struct LookAhead {
    bool mayEndInTrailer = true;
    std::optional<StreamVerdict> refused;
};

LookAhead LookAtEnds(Input& input) {
    LookAhead look;
    if (!input.size) return look;
    const uint64_t size = *input.size;
    std::optional<PayloadTrailer> trailer;
    std::array<uint8_t, TrailerSize> tail{};
    uint32_t moved = 0;
    if (size >= TrailerSize && FileSeek(input.file, size - TrailerSize) == IoResult::Ok &&
        FileRead(input.file, tail, moved) == IoResult::Ok && moved == tail.size())
        trailer = ParseTrailer(tail, size);
    look.mayEndInTrailer = size >= TrailerSize && (moved != tail.size() || trailer.has_value());
    const uint64_t streamLength = trailer ? trailer->streamLength : size;
    std::array<uint8_t, PackedHeaderSize> header{};
    moved = 0;
    IoResult result = FileSeek(input.file, 0);
    if (result == IoResult::Ok && streamLength >= PackedHeaderSize) result = FileRead(input.file, header, moved);
    if (result == IoResult::Ok) result = FileSeek(input.file, 0);
    if (result != IoResult::Ok) Fail("cannot read " + input.shown + ": " + Why(result));
    if (moved == header.size() && DeclaredLengthOf(header.data()) > MaxDeclaredLength(streamLength)) {
        StreamVerdict v;
        v.fault = StreamFault::LengthTooLarge;
        v.declaredLength = DeclaredLengthOf(header.data());
        look.refused = v;
        // For the message: the stream's length as the trailer gives it.
        input.size = streamLength;
    }
    return look;
}

void Expand(const std::string& in, const std::string& out) {
    RefuseSameFile(InputShown(in), in, out);
    Input input;
    OpenInput(input, in);
    const LookAhead look = LookAtEnds(input);
    // A declared length that the stream cannot hold is damage: refused
    // before an output is begun.
    if (look.refused)
        Fail(input.shown + " is not a sound packed stream: " + DescribeUnsound(*look.refused, *input.size));
    Output output;
    BeginOutputFile(output, out);
    const DecodeReport r = Decode(input, &output.Handle(), &output.shown, {}, look.mayEndInTrailer);
    if (!r.sound) Fail(input.shown + " is not a sound packed stream: " + r.problem);
    FinishOutput(output);
}

[[noreturn]] void FailStubTooLong(const std::string& shown) {
    Fail(shown + " is too long: an MZ header counts at most 65,535 pages of 512 bytes (33,553,920 bytes)");
}

[[noreturn]] void FailWindowsTooLarge(const std::string& shown) {
    Fail(shown + " " + DescribeExeFault(ExeFault::PeTooLarge));
}

// All bytes of a sized input, which is small (a program to combine).
std::vector<uint8_t> ReadWhole(Input& input) {
    std::vector<uint8_t> bytes(static_cast<size_t>(*input.size));
    size_t got = 0;
    while (got < bytes.size()) {
        const size_t n = ReadFull(input.file, bytes.data() + got, bytes.size() - got, input.shown);
        if (n == 0) break;
        got += n;
    }
    uint8_t probe = 0;
    if (got != bytes.size() || ReadFull(input.file, &probe, 1, input.shown) != 0)
        Fail(input.shown + " changed while it was read");
    return bytes;
}

// The DOS program that tvpack carries combined with a Windows program,
// the whole load image; both are checked first.
struct CombinedProgram {
    std::vector<uint8_t> bytes;
    CombinedLayout layout;
};

CombinedProgram Combine(std::span<const uint8_t> windows, const std::string& windowsShown) {
    const std::span<const uint8_t> dos = DosProgramImage();
    const CombinedPlan plan = PlanCombined(dos, windows);
    if (plan.fault != ExeFault::None)
        Fail((plan.dosAtFault ? std::string("the DOS program that tvpack carries") : windowsShown) + " " +
             DescribeExeFault(plan.fault));
    CombinedProgram program;
    program.layout = plan.layout;
    program.bytes.resize(plan.layout.total);
    WriteCombined(plan.layout, dos, windows, program.bytes);
    return program;
}

// A patch that delivers an empty file is never meant: it would leave the
// player a game file of 0 bytes. A pipe's length is known once it is packed.
void RefuseEmpty(const Input& plain) {
    if (plain.size && *plain.size == 0) Fail(plain.shown + " is empty: a patch never delivers an empty file");
}

std::array<uint8_t, TrailerSize> TrailerOf(const PackResult& packed, const Input& plain) {
    if (packed.streamLength > 0xFFFFFFFFu)
        Fail("the packed stream of " + plain.shown + " is 4 GiB or more, too long for the check trailer");
    return FormatTrailer({static_cast<uint32_t>(packed.streamLength), packed.plainCrc});
}

// Hands every byte of a scratch file, from its start, to `take`.
template <typename Take>
void ReadBack(File& file, const std::string& shown, uint64_t length, Take take) {
    const IoResult result = FileSeek(file, 0);
    if (result != IoResult::Ok) Fail("cannot read back " + shown + ": " + Why(result));
    uint64_t total = 0;
    for (;;) {
        const size_t n = ReadFull(file, copyBuffer.data(), copyBuffer.size(), shown);
        if (n == 0) break;
        total += n;
        take(std::span<const uint8_t>(copyBuffer.data(), n));
    }
    if (total != length) Fail(shown + " changed while it was read");
}

// A combined program's PE checksum covers the whole file, the payload and
// the trailer too, and is written before them: the stream is packed into a
// scratch file first, summed there, then copied behind the program.
void WriteCombinedPatch(CombinedProgram& program, Input& plain, const std::string& scratchNear, Output& output) {
    OutputFile scratch;
    BeginScratchBeside(scratch, scratchNear, "a scratch file for the packed stream");
    File& packedFile = scratch.out.file;
    const std::string packedShown = "the scratch file " + Quote(scratch.out.temp.text);
    const PackResult packed = Pack(plain, packedFile, packedShown, 0);
    RefuseEmpty(plain);
    const auto trailer = TrailerOf(packed, plain);

    PeChecksum checksum;
    checksum.fieldAt = program.layout.checksumAt;
    PeChecksumAdd(checksum, program.bytes);
    ReadBack(packedFile, packedShown, packed.streamLength,
             [&](std::span<const uint8_t> bytes) { PeChecksumAdd(checksum, bytes); });
    PeChecksumAdd(checksum, trailer);
    PutLe32(program.bytes, program.layout.checksumAt, PeChecksumValue(checksum));

    File& file = output.Handle();
    WriteAll(file, program.bytes.data(), program.bytes.size(), output.shown);
    ReadBack(packedFile, packedShown, packed.streamLength,
             [&](std::span<const uint8_t> bytes) { WriteAll(file, bytes.data(), bytes.size(), output.shown); });
    WriteAll(file, trailer.data(), trailer.size(), output.shown);
}

void Build(const BuildRequest& request) {
    // A tvpack built without one of the programs carries no bytes for it.
    if (request.program != PatchProgram::Stub && DosProgramImage().empty())
        Fail("this tvpack was built without the DOS program (TV_BUILD_DOS_PROGRAM=OFF): give --stub STUB");
    if (request.program == PatchProgram::Combined && WindowsProgramImage().empty())
        Fail("this tvpack was built without the Windows program (TV_BUILD_WINDOWS_PROGRAM=OFF): give --windows "
             "WINDOWS, --dos-only or --stub STUB");
    RefuseSameFile(InputShown(request.newFile), request.newFile, request.out);
    if (request.program == PatchProgram::Stub)
        RefuseSameFile("stub " + InputShown(request.programFile), request.programFile, request.out);
    if (request.program == PatchProgram::Windows)
        RefuseSameFile("Windows program " + InputShown(request.programFile), request.programFile, request.out);
    const std::string scratchNear = ScratchNear(request.out);
    // The stub's length goes into its own header, which is written first:
    // a stub from a pipe is copied aside to learn it.
    Input stub;
    std::array<uint8_t, MzHeaderSize> stubHead{};
    CombinedProgram combined;
    if (request.program == PatchProgram::Stub) {
        OpenInput(stub, request.programFile);
        stub.shown = "stub " + stub.shown;
        MakeSized(stub, scratchNear, MaxLoadImageLength, FailStubTooLong);
        const size_t n = ReadFull(stub.file, stubHead.data(), stubHead.size(), stub.shown);
        if (n < 2 || stubHead[0] != 'M' || stubHead[1] != 'Z') Fail(stub.shown + " does not begin with the MZ signature");
        if (n < MzHeaderSize) Fail(stub.shown + " is shorter than the 28-byte MZ header");
        SetLoadImageLength(stubHead, *stub.size);
    } else if (request.program == PatchProgram::Windows) {
        Input windows;
        OpenInput(windows, request.programFile);
        windows.shown = "Windows program " + windows.shown;
        MakeSized(windows, scratchNear, MaxCombinedPeLength, FailWindowsTooLarge);
        combined = Combine(ReadWhole(windows), windows.shown);
    } else if (request.program == PatchProgram::Combined) {
        combined = Combine(WindowsProgramImage(), "the Windows program that tvpack carries");
    }
    Input plain;
    OpenInput(plain, request.newFile);
    if (plain.size && *plain.size > MaxPlainLength) FailTooLarge(plain.shown);
    RefuseEmpty(plain);

    // A combined patch's stream goes through a scratch file of its own, so
    // only the other kinds need an output that can be sought in for a
    // stream whose header is put right afterwards.
    const bool combinedPatch = request.program == PatchProgram::Combined || request.program == PatchProgram::Windows;
    Output output;
    BeginOutputFile(output, request.out, !plain.size && !combinedPatch);
    File& file = output.Handle();
    if (combinedPatch) {
        WriteCombinedPatch(combined, plain, scratchNear, output);
        FinishOutput(output);
        return;
    }
    if (request.program == PatchProgram::DosOnly) {
        const std::span<const uint8_t> program = DosProgramImage();
        WriteAll(file, program.data(), program.size(), output.shown);
    } else {
        WriteAll(file, stubHead.data(), stubHead.size(), output.shown);
        uint64_t length = stubHead.size();
        for (;;) {
            const size_t n = ReadFull(stub.file, copyBuffer.data(), copyBuffer.size(), stub.shown);
            if (n == 0) break;
            length += n;
            if (length > *stub.size) break;
            WriteAll(file, copyBuffer.data(), n, output.shown);
        }
        // Its header states the length it had when it was looked at.
        if (length != *stub.size) Fail(stub.shown + " changed while it was read");
    }
    const uint64_t streamStart = request.program == PatchProgram::DosOnly ? DosProgramImage().size() : *stub.size;
    const PackResult packed = Pack(plain, file, output.shown, streamStart);
    RefuseEmpty(plain);
    const auto trailer = TrailerOf(packed, plain);
    WriteAll(file, trailer.data(), trailer.size(), output.shown);
    FinishOutput(output);
}

// The combined program that tvpack writes by default, as inspect compares
// a load image with it: all but the PE checksum, which depends on the
// payload.
struct CarriedCombined {
    std::vector<uint8_t> bytes;  // empty should the carried programs not combine
    uint64_t checksumAt = 0;
};

const CarriedCombined& TheCarriedCombined() {
    static const CarriedCombined carried = [] {
        CarriedCombined c;
        const CombinedPlan plan = PlanCombined(DosProgramImage(), WindowsProgramImage());
        if (plan.fault != ExeFault::None) return c;
        c.bytes.resize(plan.layout.total);
        WriteCombined(plan.layout, DosProgramImage(), WindowsProgramImage(), c.bytes);
        c.checksumAt = plan.layout.checksumAt;
        return c;
    }();
    return carried;
}

// Tells what kind of program a load image is, from its bytes as they pass.
class ProgramScan {
public:
    void Feed(std::span<const uint8_t> bytes) {
        for (const uint8_t b : bytes) {
            if (seen_ < head_.size()) head_[seen_] = b;
            if (seen_ == head_.size()) {
                peAt_ = Le32(head_, mz::PeOffset);
                headerBytes_ = uint32_t{Le16(head_, mz::HeaderParagraphs)} * 16;
            }
            if (seen_ >= head_.size() && seen_ - peAt_ < pe_.size()) pe_[seen_ - peAt_] = b;
            if (seen_ >= dos_.size() || dos_[seen_] != b) sameAsDos_ = false;
            if (seen_ - combined_.checksumAt >= 4 &&
                (seen_ >= combined_.bytes.size() || combined_.bytes[seen_] != b))
                sameAsCombined_ = false;
            if (seen_ >= head_.size() && seen_ >= headerBytes_) {
                const uint64_t i = dosModuleAt_ + (seen_ - headerBytes_);
                if (i >= dos_.size() || dos_[i] != b) sameDosModule_ = false;
            }
            ++seen_;
        }
    }

    std::string Kind() const {
        if (!combined_.bytes.empty() && sameAsCombined_ && seen_ == combined_.bytes.size())
            return "the combined DOS and Windows upgrade program that tvpack carries";
        if (!dos_.empty() && sameAsDos_ && seen_ == dos_.size()) return "the DOS upgrade program that tvpack carries";
        if (seen_ < 2 || head_[0] != 'M' || head_[1] != 'Z') return "not an MZ program";
        if (seen_ > head_.size() && peAt_ >= head_.size() && seen_ - peAt_ >= pe_.size() &&
            Le32(pe_, 0) == PeSignature) {
            // The Windows program inside the header, the DOS program's load
            // module behind it.
            if (!dos_.empty() && sameDosModule_ && peAt_ + pe_.size() <= headerBytes_ && seen_ == headerBytes_ + dos_.size() - dosModuleAt_)
                return "the DOS upgrade program that tvpack carries, combined with another Windows program";
            return "a Windows (PE) program";
        }
        return "a DOS (MZ) program";
    }

private:
    std::span<const uint8_t> dos_ = DosProgramImage();
    uint64_t dosModuleAt_ = dos_.size() >= MzHeaderSize ? uint64_t{Le16(dos_, mz::HeaderParagraphs)} * 16 : 0;
    const CarriedCombined& combined_ = TheCarriedCombined();
    std::array<uint8_t, MzLongHeaderSize> head_{};
    std::array<uint8_t, 4> pe_{};
    uint64_t peAt_ = UINT64_MAX;
    uint64_t headerBytes_ = UINT64_MAX;
    uint64_t seen_ = 0;
    bool sameAsDos_ = true;
    bool sameAsCombined_ = true;
    bool sameDosModule_ = true;
};

// Prints the report and returns whether the payload is sound.
bool Inspect(const std::string& name) {
    Input input;
    OpenInput(input, name);
    if (!StandardStreamWasOpen(StandardStream::Output)) Fail("standard output is closed");
    std::vector<std::string> lines;
    lines.push_back("file: " + name);
    const auto finish = [&](const std::string& result, const std::string& complaint) {
        lines.push_back("result: " + result);
        std::string report;
        for (const std::string& line : lines) report += line + "\n";
        WriteReport(report);
        if (!complaint.empty()) std::fprintf(stderr, "tvpack: %s %s\n", input.shown.c_str(), complaint.c_str());
        return complaint.empty();
    };

    std::array<uint8_t, HeaderRecordSize> header{};
    const size_t got = ReadFull(input.file, header.data(), header.size(), input.shown);
    if (got < header.size()) {
        const std::string why = "the file is shorter than its 6-byte header";
        return finish("no payload: " + why, "has no payload: " + why);
    }
    const auto lastPage = static_cast<uint16_t>(header[2] | header[3] << 8);
    const auto pages = static_cast<uint16_t>(header[4] | header[5] << 8);
    const uint32_t image = LoadImageSize(lastPage, pages);
    lines.push_back("load image: " + Bytes(image) + " (pages " + std::to_string(pages) +
                    ", bytes in the last page " + std::to_string(lastPage) + ")");

    // Move to the payload by reading, so that a pipe works as well as a file.
    std::span<const uint8_t> payloadStart;
    ProgramScan program;
    if (image < header.size()) {
        payloadStart = std::span<const uint8_t>(header).subspan(image);
        program.Feed(std::span<const uint8_t>(header).first(image));
    } else {
        program.Feed(header);
        uint64_t left = image - header.size();
        while (left != 0) {
            const size_t n = ReadFull(input.file, copyBuffer.data(),
                                      static_cast<size_t>(std::min<uint64_t>(left, copyBuffer.size())), input.shown);
            if (n == 0) break;
            program.Feed(std::span<const uint8_t>(copyBuffer.data(), n));
            left -= n;
        }
        if (left != 0) {
            const uint64_t fileLength = image - left;
            lines.push_back("payload: offset " + std::to_string(image) + ", length " + Bytes(0));
            const std::string why = "the file (" + Bytes(fileLength) + ") ends inside its load image";
            return finish("no payload: " + why, "has no payload: " + why);
        }
    }
    lines.push_back("program: " + program.Kind());

    const DecodeReport r = Decode(input, nullptr, nullptr, payloadStart);
    lines.push_back("payload: offset " + std::to_string(image) + ", length " + (r.readToEnd ? "" : "at least ") +
                    Bytes(r.inputLength) + (r.readToEnd ? "" : " (read no further)"));
    if (r.inputLength == 0) {
        const std::string why = "nothing follows the load image";
        return finish("no payload: " + why, "has no payload: " + why);
    }
    lines.push_back(r.trailer     ? "trailer: present (stream " + Bytes(r.trailer->streamLength) + ", CRC-32 " +
                                        Hex32(r.trailer->plainCrc) + ")"
                    : r.readToEnd ? "trailer: absent"
                                  : "trailer: not looked for (the payload was read no further)");
    lines.push_back(r.headerWhole ? "declared length: " + Bytes(r.declaredLength)
                                  : "declared length: none (the stream is shorter than its 4-byte header)");
    lines.push_back(r.streamSound ? "decodes whole: yes (" + Bytes(r.produced) + ")"
                                  : "decodes whole: no");
    if (!r.trailer)
        lines.push_back("CRC-32: not checked (no trailer)");
    else if (!r.streamSound)
        lines.push_back("CRC-32: not checked (the stream does not decode whole)");
    else
        lines.push_back(r.crcMatches ? "CRC-32: matches" : "CRC-32: does not match (the bytes give " +
                                                               Hex32(r.producedCrc) + ")");
    if (r.sound) return finish("sound", "");
    return finish("not sound: " + r.problem, "is not sound: " + r.problem);
}

int Run(void (*work)(const std::string&, const std::string&), const std::string& a, const std::string& b) {
    try {
        work(a, b);
        return ExitSuccess;
    } catch (const ToolFailure& failure) {
        ClearProgress();
        std::fprintf(stderr, "tvpack: %s\n", failure.message.c_str());
        return ExitFailure;
    }
}

}  // namespace

int CompressCommand(const std::string& in, const std::string& out, unsigned threads) {
    compressThreads = threads;
    return Run(Compress, in, out);
}

int ExpandCommand(const std::string& in, const std::string& out) { return Run(Expand, in, out); }

int BuildCommand(const BuildRequest& request) {
    compressThreads = request.threads;
    try {
        Build(request);
        return ExitSuccess;
    } catch (const ToolFailure& failure) {
        ClearProgress();
        std::fprintf(stderr, "tvpack: %s\n", failure.message.c_str());
        return ExitFailure;
    }
}

int PrintReport(std::string_view text) {
    try {
        WriteReport(text);
        return ExitSuccess;
    } catch (const ToolFailure& failure) {
        std::fprintf(stderr, "tvpack: %s\n", failure.message.c_str());
        return ExitFailure;
    }
}

int InspectCommand(const std::string& file) {
    try {
        return Inspect(file) ? ExitSuccess : ExitFailure;
    } catch (const ToolFailure& failure) {
        std::fprintf(stderr, "tvpack: %s\n", failure.message.c_str());
        return ExitFailure;
    }
}
