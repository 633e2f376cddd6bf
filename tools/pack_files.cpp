// tvpack's file handling: the engine host over stdio files, inputs of known
// size (standard input spooled to a temp file), outputs that exist only as a
// temp file until they are complete, and the four commands built on them.
//
// Memory stays fixed whatever the file sizes: one work area, one copy
// buffer, and the engine's 10,240-byte blocks. Any failure is a ToolFailure
// carrying the one line for the user; unwinding closes the files and removes
// the temp files, so no partial output is ever left under the output's name.
#include "tools/pack_files.h"

#include "engine/crc32.h"
#include "engine/engine.h"
#include "engine/payload.h"
#include "engine/stream_check.h"
#include "tools/dos_stub.h"
#include "tools/os_helpers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

// The stream header holds the plain length in 32 bits.
constexpr uint64_t MaxPlainLength = 0xFFFFFFFFu;
// The MZ header's page count is 16 bits.
constexpr uint64_t MaxStubLength = uint64_t{0xFFFF} * MzPageSize;
constexpr unsigned MzHeaderSize = 28;
constexpr unsigned HeaderRecordSize = 6;  // signature, bytes in the last page, pages
// The first empty read marks the input's end; a sound stream is read at
// most one byte past it, which makes one more. Any further read means the
// decoder is running on bytes that are not there.
constexpr uint64_t MaxEmptyReadsOfSoundStream = 2;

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

std::array<uint8_t, 1 << 16> copyBuffer;
alignas(16) WorkArea workArea;

// ---- Temp files, inputs and outputs ----

// A temp file that is removed unless it has been committed.
struct TempFile {
    TempFileHandle handle;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { Discard(); }
    void Discard() {
        if (handle.file != nullptr) std::fclose(handle.file);
        handle.file = nullptr;
        DiscardTempFile(handle);
    }
};

size_t ReadFull(FILE* file, uint8_t* bytes, size_t count, const std::string& shown) {
    errno = 0;
    const size_t got = std::fread(bytes, 1, count, file);
    if (got < count && std::ferror(file)) Fail("cannot read " + shown + ": " + ErrnoText());
    return got;
}

void WriteAll(FILE* file, const uint8_t* bytes, size_t count, const std::string& shown) {
    errno = 0;
    if (count != 0 && std::fwrite(bytes, 1, count, file) != count) Fail("cannot write " + shown + ": " + ErrnoText());
}

// A stdio buffer several engine blocks long: far fewer system calls than
// the default one. Declared before the file it serves, so it outlives it.
using FileBuffer = std::vector<char>;
constexpr size_t FileBufferSize = size_t{1} << 16;

struct Input {
    FILE* file = nullptr;
    std::string shown;
    bool owned = false;            // a file of ours to close, not stdin
    std::optional<uint64_t> size;  // known for regular files and spooled input
    FileBuffer buffer;             // ~Input closes the file before this goes
    TempFile spool;
    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input() {
        if (owned) std::fclose(file);
    }
};

void OpenInput(Input& input, const std::string& name) {
    input.shown = InputShown(name);
    if (name == "-") {
        input.file = stdin;
        return;
    }
    errno = 0;
    input.file = OpenFile(name, "rb");
    if (input.file == nullptr) Fail("cannot open " + input.shown + ": " + ErrnoText());
    input.owned = true;
    input.buffer.resize(FileBufferSize);
    std::setvbuf(input.file, input.buffer.data(), _IOFBF, input.buffer.size());
    input.size = RegularFileSize(input.file);
}

[[noreturn]] void FailTooLarge(const std::string& shown) {
    Fail(shown + " is 4 GiB or more; a packed stream holds at most 4,294,967,295 bytes");
}

std::string TempPrefixFor(const std::string& outName) {
    return outName == "-" ? SystemTempPrefix() : DirectoryPrefix(outName);
}

// The encoder's header needs the plain length before the first byte, so a
// pipe or terminal is first copied into a temp file beside the output.
void MakeSized(Input& input, const std::string& spoolPrefix) {
    if (input.size) {
        if (*input.size > MaxPlainLength) FailTooLarge(input.shown);
        return;
    }
    std::string why;
    if (!CreateTempFile(spoolPrefix, input.spool.handle, why))
        Fail("cannot keep a copy of " + input.shown + " in " + Quote(spoolPrefix.empty() ? "." : spoolPrefix) + ": " +
             why);
    FILE* spool = input.spool.handle.file;
    const std::string spoolShown = "the copy of " + input.shown + " " + Quote(input.spool.handle.name);
    uint64_t total = 0;
    for (;;) {
        const size_t n = ReadFull(input.file, copyBuffer.data(), copyBuffer.size(), input.shown);
        if (n == 0) break;
        total += n;
        if (total > MaxPlainLength) FailTooLarge(input.shown);
        WriteAll(spool, copyBuffer.data(), n, spoolShown);
    }
    errno = 0;
    if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0)
        Fail("cannot write " + spoolShown + ": " + ErrnoText());
    if (input.owned) std::fclose(input.file);
    input.owned = false;  // the spool's TempFile closes it
    input.file = spool;
    input.size = total;
}

struct Output {
    std::string name;
    std::string shown;
    FileBuffer buffer;
    TempFile temp;
};

void BeginOutput(Output& output, const std::string& name) {
    output.name = name;
    output.shown = OutputShown(name);
    std::string why;
    if (!CreateTempFile(TempPrefixFor(name), output.temp.handle, why)) Fail("cannot write " + output.shown + ": " + why);
    output.buffer.resize(FileBufferSize);
    std::setvbuf(output.temp.handle.file, output.buffer.data(), _IOFBF, output.buffer.size());
}

// The complete output replaces OUT in one step, or goes to standard output.
void FinishOutput(Output& output) {
    FILE* file = output.temp.handle.file;
    std::string why;
    if (output.name == "-") {
        errno = 0;
        if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0)
            Fail("cannot read back " + Quote(output.temp.handle.name) + ": " + ErrnoText());
        const std::string tempShown = Quote(output.temp.handle.name);
        for (;;) {
            const size_t n = ReadFull(file, copyBuffer.data(), copyBuffer.size(), tempShown);
            if (n == 0) break;
            WriteAll(stdout, copyBuffer.data(), n, output.shown);
        }
        errno = 0;
        if (std::fflush(stdout) != 0) Fail("cannot write " + output.shown + ": " + ErrnoText());
        output.temp.Discard();
        return;
    }
    if (!SyncFile(file, why)) Fail("cannot write " + output.shown + ": " + why);
    output.temp.handle.file = nullptr;
    errno = 0;
    if (std::fclose(file) != 0) Fail("cannot write " + output.shown + ": " + ErrnoText());
    if (!CommitTempFile(output.temp.handle, output.name, why)) Fail("cannot write " + output.shown + ": " + why);
}

// ---- The engine host ----

enum class Progress { None, OnReads, OnWrites };

// What the two callbacks work on; they take no arguments, so it is global.
struct EngineHost {
    FILE* in = nullptr;
    const std::string* inShown = nullptr;
    uint64_t inLimit = UINT64_MAX;  // bytes that may go to the engine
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
    FILE* out = nullptr;  // nullptr: count and check only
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
        const size_t got = ReadFull(host.in, bytes + n, want - n, *host.inShown);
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
    if (host.stopOnOverrun && host.tally.emptyReads > MaxEmptyReadsOfSoundStream) throw StreamOverrun{};
}

void WriteOutputBlock() {
    const WorkArea& w = *currentWorkArea;
    if (host.out != nullptr) WriteAll(host.out, w.outBlock, w.outFill, *host.outShown);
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

// Writes the packed stream of a sized input to `out`.
PackResult Pack(Input& input, FILE* out, const std::string& outShown) {
    const uint64_t size = *input.size;
    host = EngineHost{};
    host.in = input.file;
    host.inShown = &input.shown;
    host.inLimit = size;
    host.crcOfInput = true;
    host.out = out;
    host.outShown = &outShown;
    host.progress = IsTerminal(stderr) ? Progress::OnReads : Progress::None;
    RunEngine(CompressStream, static_cast<uint32_t>(size));
    ClearProgress();
    // The header promised `size` bytes: a file that shrank or grew while it
    // was read would give a stream that decodes to something else.
    uint8_t probe = 0;
    if (host.tally.delivered != size || workArea.plainCount != size || ReadMore(&probe, 1) != 0)
        Fail(input.shown + " changed while it was read");
    return {host.written, host.inCrc};
}

struct DecodeReport {
    uint64_t inputLength = 0;  // from the stream's first byte to the input's end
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

std::string DescribeUnsound(const DecodeReport& r, bool overrun, const StreamUse& use) {
    if (!r.headerWhole) return "the stream is shorter than its 4-byte header (truncated)";
    if (overrun || use.bytesUsed > r.streamLength) return "the stream ends before its last item (truncated or damaged)";
    if (workArea.producedCount != workArea.plainCount)
        return "the stream's items make " + Bytes(workArea.producedCount) + ", not the declared " +
               std::to_string(workArea.plainCount) + " (damaged)";
    if (!use.paddingZero) return "the bits after the stream's last item are not 0 (damaged)";
    if (use.bytesUsed < r.streamLength)
        return Bytes(r.streamLength - use.bytesUsed) + (r.streamLength - use.bytesUsed == 1 ? " follows" : " follow") +
               " the stream's last item (stray bytes or damage)";
    return "the stream does not decode exactly (damaged)";
}

// Decodes the stream that starts at the input's current position (after the
// `alreadyRead` bytes) into `out`, then reads the input to its end to learn
// its length and whether a check trailer ends it.
DecodeReport Decode(Input& input, FILE* out, const std::string* outShown, std::span<const uint8_t> alreadyRead,
                    bool crcOfOutput = true) {
    host = EngineHost{};
    host.crcOfOutput = crcOfOutput;
    host.in = input.file;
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
    const StreamUse use = overrun ? StreamUse{0, 0, false} : MeasureStreamUse(workArea, host.tally);
    while (ReadMore(copyBuffer.data(), copyBuffer.size()) != 0) {
    }

    DecodeReport r;
    r.inputLength = host.seen;
    if (host.seen >= TrailerSize) r.trailer = ParseTrailer(std::span<const uint8_t, TrailerSize>(host.tail), host.seen);
    r.streamLength = r.trailer ? r.trailer->streamLength : host.seen;
    r.headerWhole = r.streamLength >= PackedHeaderSize;
    for (unsigned i = 0; i < PackedHeaderSize; ++i) r.declaredLength |= uint32_t{host.head[i]} << (8 * i);
    r.produced = host.written;
    // The input was looked at before decoding and had no trailer then.
    if (r.trailer && !crcOfOutput) Fail(input.shown + " changed while it was read");
    r.producedCrc = host.outCrc;
    r.streamSound = r.headerWhole && !overrun && JudgeStream(workArea, host.tally, r.streamLength, false).Sound();
    r.crcMatches = r.trailer && r.streamSound && r.producedCrc == r.trailer->plainCrc;
    r.sound = r.streamSound && (!r.trailer || r.crcMatches);
    if (!r.streamSound)
        r.problem = DescribeUnsound(r, overrun, use);
    else if (!r.sound)
        r.problem = "the decoded bytes do not match the trailer's CRC-32 (damaged)";
    return r;
}

// ---- The commands ----

void Compress(const std::string& in, const std::string& out) {
    Input input;
    OpenInput(input, in);
    MakeSized(input, TempPrefixFor(out));
    Output output;
    BeginOutput(output, out);
    Pack(input, output.temp.handle.file, output.shown);
    FinishOutput(output);
}

// Whether a regular file may end in a check trailer, which is what the CRC
// of the decoded bytes is for; a pipe can't be looked at in advance, so it
// always may. The file is left at its start.
bool MayEndInTrailer(Input& input) {
    if (!input.size || *input.size < TrailerSize || *input.size - TrailerSize > uint64_t{LONG_MAX}) return true;
    std::array<uint8_t, TrailerSize> tail{};
    const bool looked = std::fseek(input.file, static_cast<long>(*input.size - TrailerSize), SEEK_SET) == 0 &&
                        std::fread(tail.data(), 1, tail.size(), input.file) == tail.size();
    errno = 0;
    if (std::fseek(input.file, 0, SEEK_SET) != 0) Fail("cannot read " + input.shown + ": " + ErrnoText());
    return !looked || ParseTrailer(tail, *input.size).has_value();
}

void Expand(const std::string& in, const std::string& out) {
    Input input;
    OpenInput(input, in);
    const bool crcNeeded = MayEndInTrailer(input);
    Output output;
    BeginOutput(output, out);
    const DecodeReport r = Decode(input, output.temp.handle.file, &output.shown, {}, crcNeeded);
    if (!r.sound) Fail(input.shown + " is not a sound packed stream: " + r.problem);
    FinishOutput(output);
}

void WriteStubFields(FILE* file, uint64_t stubLength, const std::string& shown) {
    // Fields such that the load-image rule gives exactly the stub's length.
    const auto lastPage = static_cast<uint16_t>(stubLength % MzPageSize);
    const auto pages = static_cast<uint16_t>((stubLength + MzPageSize - 1) / MzPageSize);
    const std::array<uint8_t, 4> fields = {static_cast<uint8_t>(lastPage & 0xFF), static_cast<uint8_t>(lastPage >> 8),
                                           static_cast<uint8_t>(pages & 0xFF), static_cast<uint8_t>(pages >> 8)};
    errno = 0;
    if (std::fseek(file, 2, SEEK_SET) != 0) Fail("cannot write " + shown + ": " + ErrnoText());
    WriteAll(file, fields.data(), fields.size(), shown);
    if (std::fseek(file, 0, SEEK_END) != 0) Fail("cannot write " + shown + ": " + ErrnoText());
}

[[noreturn]] void FailStubTooLong(const std::string& shown) {
    Fail(shown + " is too long: an MZ header counts at most 65,535 pages of 512 bytes (33,553,920 bytes)");
}

void Build(const BuildRequest& request) {
    Input stub;
    std::array<uint8_t, MzHeaderSize> stubHead{};
    if (!request.stub.empty()) {
        OpenInput(stub, request.stub);
        stub.shown = "stub " + stub.shown;
        const size_t n = ReadFull(stub.file, stubHead.data(), stubHead.size(), stub.shown);
        if (n < 2 || stubHead[0] != 'M' || stubHead[1] != 'Z') Fail(stub.shown + " does not begin with the MZ signature");
        if (n < MzHeaderSize) Fail(stub.shown + " is shorter than the 28-byte MZ header");
        if (stub.size && *stub.size > MaxStubLength) FailStubTooLong(stub.shown);
    }
    Input plain;
    OpenInput(plain, request.newFile);
    MakeSized(plain, TempPrefixFor(request.out));

    Output output;
    BeginOutput(output, request.out);
    FILE* file = output.temp.handle.file;
    if (request.stub.empty()) {
        WriteAll(file, BuiltInDosStub.data(), BuiltInDosStub.size(), output.shown);
    } else {
        WriteAll(file, stubHead.data(), stubHead.size(), output.shown);
        uint64_t length = stubHead.size();
        for (;;) {
            const size_t n = ReadFull(stub.file, copyBuffer.data(), copyBuffer.size(), stub.shown);
            if (n == 0) break;
            length += n;
            if (length > MaxStubLength) FailStubTooLong(stub.shown);
            WriteAll(file, copyBuffer.data(), n, output.shown);
        }
        WriteStubFields(file, length, output.shown);
    }
    const PackResult packed = Pack(plain, file, output.shown);
    if (packed.streamLength > 0xFFFFFFFFu)
        Fail("the packed stream of " + plain.shown + " is 4 GiB or more, too long for the check trailer");
    const auto trailer = FormatTrailer({static_cast<uint32_t>(packed.streamLength), packed.plainCrc});
    WriteAll(file, trailer.data(), trailer.size(), output.shown);
    FinishOutput(output);
}

// Prints the report and returns whether the payload is sound.
bool Inspect(const std::string& name) {
    Input input;
    OpenInput(input, name);
    std::vector<std::string> lines;
    lines.push_back("file: " + name);
    const auto finish = [&](const std::string& result, const std::string& complaint) {
        lines.push_back("result: " + result);
        for (const std::string& line : lines) std::printf("%s\n", line.c_str());
        std::fflush(stdout);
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
    if (image < header.size()) {
        payloadStart = std::span<const uint8_t>(header).subspan(image);
    } else {
        uint64_t left = image - header.size();
        while (left != 0) {
            const size_t n = ReadFull(input.file, copyBuffer.data(),
                                      static_cast<size_t>(std::min<uint64_t>(left, copyBuffer.size())), input.shown);
            if (n == 0) break;
            left -= n;
        }
        if (left != 0) {
            const uint64_t fileLength = image - left;
            lines.push_back("payload: offset " + std::to_string(image) + ", length " + Bytes(0));
            const std::string why = "the file (" + Bytes(fileLength) + ") ends inside its load image";
            return finish("no payload: " + why, "has no payload: " + why);
        }
    }

    const DecodeReport r = Decode(input, nullptr, nullptr, payloadStart);
    lines.push_back("payload: offset " + std::to_string(image) + ", length " + Bytes(r.inputLength));
    if (r.inputLength == 0) {
        const std::string why = "nothing follows the load image";
        return finish("no payload: " + why, "has no payload: " + why);
    }
    lines.push_back(r.trailer ? "trailer: present (stream " + Bytes(r.trailer->streamLength) +
                                    ", CRC-32 " + Hex32(r.trailer->plainCrc) + ")"
                              : "trailer: absent");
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

int CompressCommand(const std::string& in, const std::string& out) { return Run(Compress, in, out); }

int ExpandCommand(const std::string& in, const std::string& out) { return Run(Expand, in, out); }

int BuildCommand(const BuildRequest& request) {
    try {
        Build(request);
        return ExitSuccess;
    } catch (const ToolFailure& failure) {
        ClearProgress();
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
