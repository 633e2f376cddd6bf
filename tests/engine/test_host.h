// A recording host for the engine tests, and for the host kit's tests in
// tests/host/: it owns a work area, feeds an input buffer through ReadBlock
// in chunks of a chosen size, collects what WriteBlock hands over, and
// records every callback call together with the counters the callback
// could see at that moment.
#pragma once

#include "engine/engine.h"
#include "host/engine_session.h"
#include "host/stream_check.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

struct ReadCall {
    uint16_t delivered;       // inFill the call set
    uint32_t plainCount;      // as the callback saw it
    uint32_t producedCount;
};

struct WriteCall {
    uint16_t size;            // outFill handed over
    uint32_t producedCount;   // as the callback saw it
    uint32_t plainCount;
    uint32_t packedCount;
};

class TestHost {
public:
    // The work area starts filled with a garbage pattern, as a fresh heap
    // block would, except the two fields the host clears at allocation.
    TestHost();
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    WorkArea& area() { return *area_; }

    // Input delivered through ReadBlock, chunk bytes at a time (1..10,240).
    void SetInput(std::span<const uint8_t> input, unsigned chunk = BlockSize);
    // Puts the first `count` input bytes into inBlock before the entry, as a
    // host that had already read them would; ReadBlock continues after them.
    void PreloadFirstBlock(unsigned count);
    void SetOutCapacity(unsigned capacity) { area_->outCapacity = static_cast<uint16_t>(capacity); }

    // Runs one entry in this host's engine session: its work area and
    // callbacks installed, the previous slots restored afterwards.
    void Compress(uint32_t declaredLength);
    void Expand();
    // Runs any engine code the same way, for tests of single operations.
    void Run(const std::function<void()>& body);

    const std::vector<uint8_t>& output() const { return output_; }
    const std::vector<ReadCall>& reads() const { return reads_; }
    const std::vector<WriteCall>& writes() const { return writes_; }

    // Bytes the engine took from the input, counting the bytes "taken"
    // past its end (each of those makes one more empty ReadBlock).
    uint64_t BytesTaken() const;

    // Stops an expanding engine as every real host does (the session's
    // overrun rule), by throwing StreamStopped out of the callback. Off by
    // default, so that tests can watch the engine read past its input's end.
    void StopOnOverrun() { session_.stopOnOverrun = true; }
    struct StreamStopped {};
    bool stopped() const { return session_.stopped; }
    // The hosts' verdict on the input as a packed stream, after Expand.
    StreamVerdict Verdict() const;

private:
    static void ReadBlockHook();
    static void WriteBlockHook();
    [[noreturn]] static void Stop();

    std::unique_ptr<WorkArea> area_;
    EngineSession session_;
    std::span<const uint8_t> input_;
    size_t inputPos_ = 0;
    unsigned chunk_ = BlockSize;
    std::vector<uint8_t> output_;
    std::vector<ReadCall> reads_;
    std::vector<WriteCall> writes_;
};

// Convenience for byte literals in tests.
inline std::span<const uint8_t> Bytes(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }
std::vector<uint8_t> FromText(const char* text);
