// The buffer codec over an engine session: see buffer_codec.h.
#include "host/buffer_codec.h"

#include "engine/parallel_compress.h"
#include "host/engine_session.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// One conversion between buffers: the session's host context.
struct BufferHost {
    std::span<const uint8_t> input;
    size_t inputPos = 0;
    std::vector<uint8_t>* output = nullptr;
    uint64_t maxOutput = 0;
    // The parallel entry's, for CompressOnThreads.
    CompressTables* tables = nullptr;
    unsigned threads = 1;
};

// Thrown from inside the block callbacks, these unwind through the running engine to the handlers
// in ExpandBuffer.
struct OutputLimitReached {};
struct StreamOverrun {};

// Once the input is used up, this leaves inFill at 0, the engine's sign of the end, however often
// it is called again. With 10,240-byte blocks, 25,000 bytes arrive as 10,240, 10,240, 4,520 and
// then 0.
void ReadFromBuffer() {
    BufferHost& h = *static_cast<BufferHost*>(SessionContext());
    WorkArea& w = *currentWorkArea;
    const size_t n = std::min<size_t>(BlockSize, h.input.size() - h.inputPos);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(w.inBlock, h.input.data() + h.inputPos, n);
    h.inputPos += n;
    w.inFill = static_cast<uint16_t>(n);
}

void WriteToBuffer() {
    BufferHost& h = *static_cast<BufferHost*>(SessionContext());
    const WorkArea& w = *currentWorkArea;
    // Tested before the insert, so the output never exceeds maxOutput: with a limit of 100, 96
    // bytes held and 7 waiting, the whole block is dropped and 96 remain.
    if (h.output->size() + w.outFill > h.maxOutput) throw OutputLimitReached{};
    h.output->insert(h.output->end(), w.outBlock, w.outBlock + w.outFill);
}

[[noreturn]] void StopOverrun() { throw StreamOverrun{}; }

// A work area of its own for one entry, and the session over it.
struct Conversion {
    std::unique_ptr<WorkArea> area = std::make_unique<WorkArea>();
    EngineSession session;

    Conversion(BufferHost& host, unsigned outCapacity, bool expanding) {
        // ResetStreams fetches the first block only when inFill is 0.
        area->inFill = 0;
        // EmitByte flushes when outFill, already incremented, equals the capacity, so a capacity
        // of 0 would not match after the first byte; it is raised to 1.
        area->outCapacity = static_cast<uint16_t>(std::clamp(outCapacity, 1u, BlockSize));
        session.area = area.get();
        session.host = {ReadFromBuffer, WriteToBuffer, StopOverrun, &host};
        session.stopOnOverrun = expanding;
    }
};

void CompressOnThreads() {
    // The session's entry takes no arguments, so tables and threads travel in the host context;
    // tables must not be null here.
    const BufferHost& h = *static_cast<BufferHost*>(SessionContext());
    CompressStreamParallel(*h.tables, h.threads);
}

}  // namespace

std::vector<uint8_t> CompressBuffer(std::span<const uint8_t> plain, unsigned outCapacity) {
    std::vector<uint8_t> packed;
    packed.reserve(plain.size() / 2 + 64);
    // The largest uint64_t as the limit keeps WriteToBuffer from ever throwing while compressing.
    BufferHost host{plain, 0, &packed, std::numeric_limits<uint64_t>::max()};
    Conversion conversion(host, outCapacity, false);
    conversion.area->declaredLength = static_cast<uint32_t>(plain.size());
    RunSession(conversion.session, CompressStream);
    return packed;
}

std::vector<uint8_t> CompressBufferParallel(std::span<const uint8_t> plain, unsigned threads, unsigned outCapacity,
                                            CompressTables* tables) {
    std::vector<uint8_t> packed;
    packed.reserve(plain.size() / 2 + 64);
    std::unique_ptr<CompressTables> own;
    if (tables == nullptr) {
        // The tables start uninitialised, which saves clearing them; own keeps them alive until
        // the run is over.
        own = std::make_unique_for_overwrite<CompressTables>();
        tables = own.get();
    }
    BufferHost host{plain, 0, &packed, std::numeric_limits<uint64_t>::max(), tables, threads};
    Conversion conversion(host, outCapacity, false);
    conversion.area->declaredLength = static_cast<uint32_t>(plain.size());
    RunSession(conversion.session, CompressOnThreads);
    return packed;
}

ExpandResult ExpandBuffer(std::span<const uint8_t> packed, unsigned outCapacity, uint64_t maxPlain) {
    ExpandResult result;
    BufferHost host{packed, 0, &result.plain, maxPlain};
    Conversion conversion(host, outCapacity, true);
    // The conversion is declared outside the try block, so its work area and tally can still be
    // read after a throw.
    try {
        RunSession(conversion.session, ExpandStream);
    } catch (const OutputLimitReached&) {
        result.limitExceeded = true;
    } catch (const StreamOverrun&) {
    }
    // The session records an overrun stop itself, which is why that handler is empty.
    result.stopped = conversion.session.stopped;
    const WorkArea& w = *conversion.area;
    result.declaredLength = w.plainCount;
    // Output cut at maxPlain is no more sound than an overrun.
    result.verdict = JudgeStream(w, conversion.session.tally, packed.size(), result.stopped || result.limitExceeded);
    result.bytesUsed = result.verdict.use.bytesUsed;
    result.sound = result.verdict.Sound();
    return result;
}
