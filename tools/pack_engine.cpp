// tvpack's engine host: see pack_engine.h.
#include "tools/pack_engine.h"

#include "engine/parallel_compress.h"
#include "host/crc32.h"
#include "host/engine_session.h"
#include "host/exe_format.h"
#include "host/little_endian.h"
#include "host/output_gather.h"
#include "host/stream_check.h"
#include "tools/progress.h"

#include <algorithm>
#include <cstring>

namespace {

alignas(16) WorkArea workArea;
// The parallel entry's tables (under 17 MiB); a run touches only what its
// threads and its input fill.
CompressTables compressTables;
unsigned compressThreads = 1;
void CompressOnThreads() { CompressStreamParallel(compressTables, compressThreads); }

// What the progress line counts: the input bytes coded, which the engine's
// plainCount gives at each callback (the parallel entry's reads run ahead
// of its coder by up to its pipeline, 4 MiB, so the bytes read would reach
// the total long before the work does), or the input bytes read, which a
// decoder takes as it goes.
enum class Progress { Coded, Read };

// What the session's fill and drain work on; they take no arguments, so it
// is global, as the session is, whose tally Pack and Decode read after it.
struct EngineHost {
    File* in = nullptr;
    const std::string* inShown = nullptr;
    uint64_t inLimit = UINT64_MAX;  // bytes that may go to the engine
    uint64_t inMost = UINT64_MAX;   // bytes that the stream's header can declare
    std::array<uint8_t, MzRecordSize> pending{};  // input bytes already read elsewhere (inspect's MZ record), delivered first
    unsigned pendingFill = 0;
    unsigned pendingPos = 0;
    bool inEnded = false;
    uint64_t seen = 0;  // bytes read: those delivered and those drained after the engine
    FirstBytes head{};   // the input's first bytes: a stream's header, a new version's identity
    FirstBytes outHead{};  // the first bytes written
    std::array<uint8_t, TrailerSize> tail{};  // the last bytes seen, oldest first
    bool crcOfInput = false;  // only packing needs it, for a build's trailer
    uint32_t inCrc = 0;
    File* out = nullptr;  // nullptr: count and check only
    const std::string* outShown = nullptr;
    OutputGather gather;  // the engine's blocks on their way to `out`
    uint64_t written = 0;  // bytes the engine handed over
    bool crcOfOutput = true;  // off only where no check trailer can come
    uint32_t outCrc = 0;
    Progress progress = Progress::Read;
};

EngineHost host;
EngineSession session;
struct StreamOverrun {};

}  // namespace

void UseCompressThreads(unsigned threads) { compressThreads = threads; }

namespace {

void NoteInput(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n && host.seen + i < host.head.size(); ++i) host.head[host.seen + i] = bytes[i];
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
        const size_t got = ReadOrFail(*host.in, bytes + n, want - n, *host.inShown);
        if (got < want - n) host.inEnded = true;
        if (host.progress == Progress::Read) ProgressBy(got);
        n += got;
    }
    NoteInput(bytes, n);
    return n;
}

void ReadInputBlock() {
    WorkArea& w = *currentWorkArea;
    if (host.progress == Progress::Coded) ProgressTo(w.plainCount);
    const uint64_t delivered = session.tally.delivered;  // before this block
    const uint64_t room = host.inLimit - delivered;
    w.inFill = static_cast<uint16_t>(ReadMore(w.inBlock, static_cast<size_t>(std::min<uint64_t>(BlockSize, room))));
    if (delivered + w.inFill > host.inMost) FailTooLarge(*host.inShown);
}

// A long output goes to the disk while it is made, so the sync at its end
// has little left to wait for.
void WriteGathered(std::span<const uint8_t> bytes) {
    WriteOrFail(*host.out, bytes.data(), bytes.size(), *host.outShown);
    FileWriteBehind(*host.out, static_cast<uint32_t>(bytes.size()));
}

void WriteOutputBlock() {
    const WorkArea& w = *currentWorkArea;
    for (size_t i = 0; i < w.outFill && host.written + i < host.outHead.size(); ++i)
        host.outHead[host.written + i] = w.outBlock[i];
    if (host.out != nullptr) GatherBlock(host.gather, std::span<const uint8_t>(w.outBlock, w.outFill), WriteGathered);
    if (host.crcOfOutput) host.outCrc = Crc32Update(host.outCrc, std::span<const uint8_t>(w.outBlock, w.outFill));
    host.written += w.outFill;
    if (host.progress == Progress::Coded) ProgressTo(w.plainCount);
}

[[noreturn]] void StopOverrun() { throw StreamOverrun{}; }

// `expanding`: the session stops a decoder that overruns.
void RunEngine(void (*entry)(), uint32_t declaredLength, bool expanding) {
    workArea.inFill = 0;
    workArea.outCapacity = BlockSize;
    workArea.declaredLength = declaredLength;
    session = EngineSession{};
    session.area = &workArea;
    session.host = {ReadInputBlock, WriteOutputBlock, StopOverrun, nullptr};
    session.stopOnOverrun = expanding;
    host.gather = {OutputGatherRoom(), 0};
    RunSession(session, entry);
    if (host.out != nullptr) FlushGathered(host.gather, WriteGathered);
}

// The shortest stream that can declare `length` bytes, MaxDeclaredLength
// the other way round.
constexpr uint64_t ShortestStreamFor(uint32_t length) {
    return PackedHeaderSize + (uint64_t{length} + MaxPlainPerPackedByte - 1) / MaxPlainPerPackedByte;
}

static_assert(FirstBytesKept >= PackedHeaderSize, "the kept bytes hold the stream's header");
static_assert(MaxDeclaredLength(ShortestStreamFor(97)) >= 97 && MaxDeclaredLength(ShortestStreamFor(97) - 1) < 97);

}  // namespace

PackResult Pack(Input& input, File& out, const std::string& outShown, uint64_t streamStart, const char* doing) {
    const bool sized = input.size.has_value();
    host = EngineHost{};
    host.in = &input.file;
    host.inShown = &input.shown;
    host.inLimit = sized ? *input.size : MaxPlainLength + 1;
    if (!sized) host.inMost = MaxPlainLength;
    host.crcOfInput = true;
    host.out = &out;
    host.outShown = &outShown;
    host.progress = Progress::Coded;
    StartProgress(std::string(doing) + " " + input.shown, input.size);
    // Any length but 0, which would make the encoder code nothing.
    const uint64_t declared = sized ? *input.size : MaxPlainLength;
    RunEngine(compressThreads > 1 ? CompressOnThreads : CompressStream, static_cast<uint32_t>(declared), false);
    const uint64_t length = session.tally.delivered;
    if (sized) {
        // The header promised the size: a file that shrank or grew while
        // it was read would give a stream that decodes to something else.
        uint8_t probe = 0;
        if (length != *input.size || workArea.plainCount != length || ReadMore(&probe, 1) != 0)
            Fail(input.shown + " changed while it was read");
    } else {
        std::array<uint8_t, PackedHeaderSize> header{};
        PutLe32(header, 0, static_cast<uint32_t>(length));
        IoResult result = FileSeek(out, streamStart);
        if (result == IoResult::Ok) {
            WriteOrFail(out, header.data(), header.size(), outShown);
            result = FileSeek(out, streamStart + host.written);
        }
        if (result != IoResult::Ok) Fail("cannot write " + outShown + ": " + Why(result));
        input.size = length;
    }
    // Every byte delivered has been coded once the entry returns.
    ProgressTo(length);
    FinishProgress();
    return {host.written, host.inCrc, host.head};
}

std::string DescribeUnsound(const StreamVerdict& v, uint64_t streamLength, bool readToEnd) {
    switch (v.fault) {
        case StreamFault::None: break;
        case StreamFault::HeaderCut: return "the stream is shorter than its 4-byte header (truncated)";
        case StreamFault::LengthTooLarge:
            return "the stream declares " + Bytes(v.declaredLength) + ", more than its " + Bytes(streamLength) +
                   " can hold (damaged)";
        case StreamFault::EndsEarly: return "the stream ends before its last item (truncated or damaged)";
        case StreamFault::WrongLength:
            return "the stream's items make " + Bytes(ProducedLength(workArea)) + ", not the declared " +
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

DecodeReport Decode(Input& input, File* out, const std::string* outShown, std::span<const uint8_t> alreadyRead,
                    bool crcOfOutput) {
    host = EngineHost{};
    host.crcOfOutput = crcOfOutput;
    host.in = &input.file;
    host.inShown = &input.shown;
    std::copy(alreadyRead.begin(), alreadyRead.end(), host.pending.begin());
    host.pendingFill = static_cast<unsigned>(alreadyRead.size());
    host.out = out;
    host.outShown = outShown;
    try {
        RunEngine(ExpandStream, 0, true);
    } catch (const StreamOverrun&) {
        // The session has marked itself stopped.
    }
    const bool overrun = session.stopped;
    // Beyond the stream's last used byte, a check trailer and one byte more,
    // and beyond the shortest stream that its declared length allows, no
    // input is sound, whatever follows. An input of unknown length (a pipe,
    // a device), which may never end, is read no further than the block
    // that passes that point; a file is read to its end, so that its stray
    // bytes are counted.
    const uint64_t lastUsed = overrun ? 0 : SessionStreamUse(session).bytesUsed;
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
    r.declaredLength = DeclaredLengthOf(host.head.data());
    r.produced = host.written;
    r.producedStart = host.outHead;
    // The input was looked at before decoding and had no trailer then.
    if (r.trailer && !crcOfOutput) Fail(input.shown + " changed while it was read");
    r.producedCrc = host.outCrc;
    const StreamVerdict verdict = SessionVerdict(session, r.streamLength);
    r.streamSound = verdict.Sound();
    r.crcMatches = r.trailer && r.streamSound && r.producedCrc == r.trailer->plainCrc;
    r.sound = r.streamSound && (!r.trailer || r.crcMatches);
    if (!r.streamSound)
        r.problem = DescribeUnsound(verdict, r.streamLength, readToEnd);
    else if (!r.sound)
        r.problem = "the decoded bytes do not match the trailer's CRC-32 (damaged)";
    return r;
}
