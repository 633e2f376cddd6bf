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
#include "platform/platform.h"
#include "platform/safe_output.h"
#include "tools/dos_program.h"
#include "tools/os_helpers.h"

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
// The MZ header's page count is 16 bits.
constexpr uint64_t MaxStubLength = uint64_t{0xFFFF} * MzPageSize;
constexpr unsigned MzHeaderSize = 28;
constexpr unsigned HeaderRecordSize = 6;  // signature, bytes in the last page, pages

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

// Finishes or undoes what a killed run left beside `nearName`.
void Prepare(const char* nearName) {
    uint32_t recovered = 0;
    (void)PrepareDirectory(nearName, recovered);
}

void BeginScratchBeside(OutputFile& scratch, const std::string& nearName, const std::string& what) {
    Prepare(nearName.c_str());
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
    Prepare(name.c_str());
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

// The stub's MZ header with "bytes in the last page" and "pages" such that
// the load-image rule gives exactly the stub's length.
void SetStubFields(std::array<uint8_t, MzHeaderSize>& head, uint64_t stubLength) {
    const auto lastPage = static_cast<uint16_t>(stubLength % MzPageSize);
    const auto pages = static_cast<uint16_t>((stubLength + MzPageSize - 1) / MzPageSize);
    head[2] = static_cast<uint8_t>(lastPage & 0xFF);
    head[3] = static_cast<uint8_t>(lastPage >> 8);
    head[4] = static_cast<uint8_t>(pages & 0xFF);
    head[5] = static_cast<uint8_t>(pages >> 8);
}

[[noreturn]] void FailStubTooLong(const std::string& shown) {
    Fail(shown + " is too long: an MZ header counts at most 65,535 pages of 512 bytes (33,553,920 bytes)");
}

void Build(const BuildRequest& request) {
    RefuseSameFile(InputShown(request.newFile), request.newFile, request.out);
    if (!request.stub.empty()) RefuseSameFile("stub " + InputShown(request.stub), request.stub, request.out);
    const std::string scratchNear = ScratchNear(request.out);
    // The stub's length goes into its own header, which is written first:
    // a stub from a pipe is copied aside to learn it.
    Input stub;
    std::array<uint8_t, MzHeaderSize> stubHead{};
    if (!request.stub.empty()) {
        OpenInput(stub, request.stub);
        stub.shown = "stub " + stub.shown;
        MakeSized(stub, scratchNear, MaxStubLength, FailStubTooLong);
        const size_t n = ReadFull(stub.file, stubHead.data(), stubHead.size(), stub.shown);
        if (n < 2 || stubHead[0] != 'M' || stubHead[1] != 'Z') Fail(stub.shown + " does not begin with the MZ signature");
        if (n < MzHeaderSize) Fail(stub.shown + " is shorter than the 28-byte MZ header");
        SetStubFields(stubHead, *stub.size);
    }
    Input plain;
    OpenInput(plain, request.newFile);
    if (plain.size && *plain.size > MaxPlainLength) FailTooLarge(plain.shown);
    // A patch that delivers an empty file is never meant: it would leave
    // the player a game file of 0 bytes. A pipe's length is known once it
    // is packed.
    const auto refuseEmpty = [&plain] {
        if (plain.size && *plain.size == 0) Fail(plain.shown + " is empty: a patch never delivers an empty file");
    };
    refuseEmpty();

    Output output;
    BeginOutputFile(output, request.out, !plain.size);
    File& file = output.Handle();
    if (request.stub.empty()) {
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
    const uint64_t streamStart = request.stub.empty() ? DosProgramImage().size() : *stub.size;
    const PackResult packed = Pack(plain, file, output.shown, streamStart);
    refuseEmpty();
    if (packed.streamLength > 0xFFFFFFFFu)
        Fail("the packed stream of " + plain.shown + " is 4 GiB or more, too long for the check trailer");
    const auto trailer = FormatTrailer({static_cast<uint32_t>(packed.streamLength), packed.plainCrc});
    WriteAll(file, trailer.data(), trailer.size(), output.shown);
    FinishOutput(output);
}

// Tells what kind of program a load image is, from its bytes as they pass.
class ProgramScan {
public:
    void Feed(std::span<const uint8_t> bytes) {
        const std::span<const uint8_t> dos = DosProgramImage();
        for (const uint8_t b : bytes) {
            if (seen_ < head_.size()) head_[seen_] = b;
            if (seen_ == head_.size()) peAt_ = Field32(PeOffsetField);
            if (seen_ >= head_.size() && seen_ - peAt_ < pe_.size()) pe_[seen_ - peAt_] = b;
            if (seen_ >= dos.size() || dos[seen_] != b) sameAsDos_ = false;
            ++seen_;
        }
    }

    std::string Kind() const {
        if (sameAsDos_ && seen_ == DosProgramImage().size()) return "the DOS upgrade program that tvpack carries";
        if (seen_ < 2 || head_[0] != 'M' || head_[1] != 'Z') return "not an MZ program";
        constexpr std::array<uint8_t, 4> PeSignature = {'P', 'E', 0, 0};
        if (seen_ > head_.size() && peAt_ >= head_.size() && seen_ - peAt_ >= pe_.size() && pe_ == PeSignature)
            return "a Windows (PE) program";
        return "a DOS (MZ) program";
    }

private:
    // Where the header of a Windows program's own part begins.
    static constexpr unsigned PeOffsetField = 0x3C;

    uint32_t Field32(unsigned at) const {
        return uint32_t{head_[at]} | uint32_t{head_[at + 1]} << 8 | uint32_t{head_[at + 2]} << 16 |
               uint32_t{head_[at + 3]} << 24;
    }

    std::array<uint8_t, 64> head_{};
    std::array<uint8_t, 4> pe_{};
    uint64_t peAt_ = UINT64_MAX;
    uint64_t seen_ = 0;
    bool sameAsDos_ = true;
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
