// The engine session's slots: whatever ends an entry, the engine's work
// area, callbacks and the active session are what they were before, and a
// session run inside another's callback leaves the outer one in charge.
#include "host/buffer_codec.h"
#include "host/engine_session.h"
#include "tests/engine/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct HostFailed {};

void NoBlock() {}

// The outer session's context, and what its fill saw after an inner
// session had run inside it.
struct Outer {
    std::vector<uint8_t> input;
    bool delivered = false;
    bool innerRan = false;
    void* contextAfterInner = nullptr;
    WorkArea* areaAfterInner = nullptr;
};

void OuterFill() {
    Outer& o = *static_cast<Outer*>(SessionContext());
    WorkArea& w = *currentWorkArea;
    if (!o.innerRan) {
        // A whole conversion inside this callback, in a session of its own.
        EXPECT_EQ(ExpandBuffer(CompressBuffer(o.input)).plain, o.input);
        o.innerRan = true;
        o.contextAfterInner = SessionContext();
        o.areaAfterInner = currentWorkArea;
    }
    const size_t n = o.delivered ? 0 : o.input.size();
    std::memcpy(w.inBlock, o.input.data(), n);
    w.inFill = static_cast<uint16_t>(n);
    o.delivered = true;
}

void FailingFill() { throw HostFailed{}; }

[[noreturn]] void StopByThrowing() { throw HostFailed{}; }

TEST(EngineSession, LeavesTheSlotsAsTheyWereAndTheOuterSessionInCharge) {
    WorkArea before{};
    currentWorkArea = &before;
    hostCallbacks = {NoBlock, NoBlock};

    auto area = std::make_unique<WorkArea>();
    Outer outer{TextBytes(3000, 4)};
    EngineSession session;
    session.area = area.get();
    session.host = {OuterFill, NoBlock, StopByThrowing, &outer};
    session.stopOnOverrun = false;
    area->inFill = 0;
    area->outCapacity = BlockSize;
    area->declaredLength = static_cast<uint32_t>(outer.input.size());
    RunSession(session, CompressStream);
    EXPECT_TRUE(outer.innerRan);
    EXPECT_EQ(outer.contextAfterInner, &outer);
    EXPECT_EQ(outer.areaAfterInner, area.get());
    EXPECT_EQ(session.tally.delivered, outer.input.size());
    EXPECT_EQ(currentWorkArea, &before);
    EXPECT_EQ(hostCallbacks.ReadBlock, NoBlock);

    // A host's failure passes through the session, which restores the slots
    // on the way and has not stopped the stream itself.
    EngineSession failing;
    failing.area = area.get();
    failing.host = {FailingFill, NoBlock, StopByThrowing, nullptr};
    area->inFill = 0;
    EXPECT_THROW(RunSession(failing, ExpandStream), HostFailed);
    EXPECT_FALSE(failing.stopped);
    EXPECT_EQ(currentWorkArea, &before);
    EXPECT_EQ(hostCallbacks.ReadBlock, NoBlock);
    EXPECT_EQ(hostCallbacks.WriteBlock, NoBlock);
    currentWorkArea = nullptr;
    hostCallbacks = {nullptr, nullptr};
}

}  // namespace
