// One run of an engine entry as every host makes it: the session installs
// its work area and its two block procedures in the engine's slots and
// restores what was there before, tallies what the input delivered, stops
// a decoder that has gone where no sound stream takes it (stream_check.h)
// through the stop that the host chose, and gives the verdict on the
// stream afterwards. The upgrade program, the buffer codec, tvpack and the
// engine tests' host all run the engine through it, so the overrun rule
// and the tally cannot drift apart between them.
//
// The host supplies plain procedures: `fill` and `drain` do what the
// engine's ReadBlock and WriteBlock are to do (fill inBlock and set inFill;
// take the first outFill bytes of outBlock), and `stop` ends the run. The
// session asks the overrun rule after each fill and before each drain,
// exactly where every host asked it before, and calls `stop` only then.
// `stop` never returns to the engine: the DOS and Windows programs end
// there (Fatal), the C++ hosts throw. The session itself allocates nothing,
// throws nothing and needs no exceptions; it lets a host's exception pass
// and restores the slots on the way.
//
// Like the engine, one session is active at a time; a session may run
// inside another's callbacks, and the outer one is active again after it.
#pragma once

#include "engine/engine.h"
#include "host/stream_check.h"

#include <cstdint>

struct SessionHost {
    void (*fill)() = nullptr;   // the next input bytes into inBlock, their count into inFill (0: ended)
    void (*drain)() = nullptr;  // the first outFill bytes of outBlock go out
    void (*stop)() = nullptr;   // the decoder overran: end the run, never return to the engine
    void* context = nullptr;    // the host's own record, for its procedures (SessionContext)
};

struct EngineSession {
    WorkArea* area = nullptr;
    SessionHost host;
    bool stopOnOverrun = true;  // false: compressing, or a test that watches a decoder run on
    // Kept by the session.
    InputTally tally;
    bool stopped = false;       // the overrun rule stopped the decoder
};

// The session's slots for as long as this lives: the engine's work area
// and callbacks, and the active session; the previous ones come back when
// it goes, also when a host's exception passes.
class SessionInstalled {
public:
    explicit SessionInstalled(EngineSession& session);
    ~SessionInstalled();
    SessionInstalled(const SessionInstalled&) = delete;
    SessionInstalled& operator=(const SessionInstalled&) = delete;

private:
    WorkArea* savedArea_;
    HostCallbacks savedCallbacks_;
    EngineSession* savedSession_;
};

// Runs `entry` (ExpandStream, CompressStream, or a host's call of the
// parallel entry) with the session installed.
void RunSession(EngineSession& session, void (*entry)());

// The context of the active session's host, for its procedures.
void* SessionContext();

// A block that the host put into inBlock before the entry counts as
// delivered too.
inline void CountPreloaded(EngineSession& session, unsigned inFill) { session.tally.delivered += inFill; }

// After the entry returned or the host caught what its stop threw: the
// verdict on a stream of `streamLength` bytes, and what the decoder used.
inline StreamVerdict SessionVerdict(const EngineSession& session, uint64_t streamLength) {
    return JudgeStream(*session.area, session.tally, streamLength, session.stopped);
}
inline StreamUse SessionStreamUse(const EngineSession& session) {
    return MeasureStreamUse(*session.area, session.tally);
}
