/*
 * Runs the stream engine over memory: the callbacks copy input blocks from a span into the work
 * area and append finished blocks to a vector. Each entry function describes its job in a
 * BufferHost, installs it through ActiveConversion, runs the engine and gets the previous state
 * back at scope end. The callbacks find their job through the plain global activeHost, so two
 * threads must not convert at the same time.
 */
#include "engine/buffer_codec.h"

#include "engine/parallel_compress.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// The callbacks take no arguments, so the one active conversion is kept here.
struct BufferHost {
    std::span<const uint8_t> input;
    size_t inputPos = 0;
    std::vector<uint8_t>* output = nullptr;
    uint64_t maxOutput = 0;
    bool stopOnOverrun = false;  // expanding: the hosts' overrun rule applies
    InputTally tally;
};
BufferHost* activeHost = nullptr;

// The callbacks return nothing, so a throw is how they leave ExpandStream early; ExpandBuffer
// catches both types.
struct OutputLimitReached {};
struct StreamOverrun {};

void ReadFromBuffer() {
    BufferHost& h = *activeHost;
    WorkArea& w = *currentWorkArea;
    const size_t n = std::min<size_t>(BlockSize, h.input.size() - h.inputPos);
    // An empty span may have a null data(), which memcpy must not be given even for 0 bytes.
    if (n != 0) std::memcpy(w.inBlock, h.input.data() + h.inputPos, n);
    h.inputPos += n;
    w.inFill = static_cast<uint16_t>(n);
    TallyBlock(h.tally, w.inFill);
    if (h.stopOnOverrun && ExpandMustStop(w, h.tally)) throw StreamOverrun{};
}

void WriteToBuffer() {
    BufferHost& h = *activeHost;
    const WorkArea& w = *currentWorkArea;
    if (h.stopOnOverrun && ExpandMustStop(w, h.tally)) throw StreamOverrun{};
    // Checked before the append, so the output never passes the limit: with 80 bytes held, a limit
    // of 100 and a block of 30, the 80 stay and the block is dropped.
    if (h.output->size() + w.outFill > h.maxOutput) throw OutputLimitReached{};
    h.output->insert(h.output->end(), w.outBlock, w.outBlock + w.outFill);
}

// Installs the host for one entry and restores the slots afterwards.
struct ActiveConversion {
    std::unique_ptr<WorkArea> area = std::make_unique<WorkArea>();
    WorkArea* savedArea = currentWorkArea;
    HostCallbacks savedCallbacks = hostCallbacks;
    BufferHost* savedHost = activeHost;

    ActiveConversion(BufferHost& host, unsigned outCapacity) {
        activeHost = &host;
        currentWorkArea = area.get();
        hostCallbacks = {ReadFromBuffer, WriteToBuffer};
        area->inFill = 0;
        // At least 1, because the decoder flushes when outFill equals the capacity after a byte is
        // stored, which 0 would never match.
        area->outCapacity = static_cast<uint16_t>(std::clamp(outCapacity, 1u, BlockSize));
    }
    ~ActiveConversion() {
        currentWorkArea = savedArea;
        hostCallbacks = savedCallbacks;
        activeHost = savedHost;
    }
};

}  // namespace

std::vector<uint8_t> CompressBuffer(std::span<const uint8_t> plain, unsigned outCapacity) {
    std::vector<uint8_t> packed;
    packed.reserve(plain.size() / 2 + 64);
    // With no output limit and the overrun rule off, neither callback throws its stop types here.
    BufferHost host{plain, 0, &packed, std::numeric_limits<uint64_t>::max(), false, {}};
    ActiveConversion conversion(host, outCapacity);
    conversion.area->declaredLength = static_cast<uint32_t>(plain.size());
    CompressStream();
    return packed;
}

std::vector<uint8_t> CompressBufferParallel(std::span<const uint8_t> plain, unsigned threads, unsigned outCapacity) {
    std::vector<uint8_t> packed;
    packed.reserve(plain.size() / 2 + 64);
    BufferHost host{plain, 0, &packed, std::numeric_limits<uint64_t>::max(), false, {}};
    ActiveConversion conversion(host, outCapacity);
    conversion.area->declaredLength = static_cast<uint32_t>(plain.size());
    const auto tables = std::make_unique_for_overwrite<CompressTables>();
    CompressStreamParallel(*tables, threads);
    return packed;
}

ExpandResult ExpandBuffer(std::span<const uint8_t> packed, unsigned outCapacity, uint64_t maxPlain) {
    ExpandResult result;
    BufferHost host{packed, 0, &result.plain, maxPlain, true, {}};
    ActiveConversion conversion(host, outCapacity);
    try {
        ExpandStream();
    } catch (const OutputLimitReached&) {
        result.limitExceeded = true;
    } catch (const StreamOverrun&) {
        result.stopped = true;
    }
    // The work area outlives a caught stop, so the verdict can still be drawn from it;
    // result.plain then keeps the blocks written before the stop.
    const WorkArea& w = *conversion.area;
    result.declaredLength = w.plainCount;
    result.verdict = JudgeStream(w, host.tally, packed.size(), result.stopped || result.limitExceeded);
    result.bytesUsed = result.verdict.use.bytesUsed;
    result.sound = result.verdict.Sound();
    return result;
}
