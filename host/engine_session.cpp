// The session's two procedures in the engine's slots, around the host's.
#include "host/engine_session.h"

namespace {

// The engine's callbacks take no arguments, so the session they serve is
// kept here.
EngineSession* activeSession = nullptr;

void SessionReadBlock() {
    EngineSession& s = *activeSession;
    s.host.fill();
    const WorkArea& w = *s.area;
    TallyBlock(s.tally, w.inFill);
    if (s.stopOnOverrun && ExpandMustStop(w, s.tally)) {
        s.stopped = true;
        s.host.stop();
    }
}

void SessionWriteBlock() {
    EngineSession& s = *activeSession;
    if (s.stopOnOverrun && ExpandMustStop(*s.area, s.tally)) {
        s.stopped = true;
        s.host.stop();
    }
    s.host.drain();
}

}  // namespace

SessionInstalled::SessionInstalled(EngineSession& session)
    : savedArea_(currentWorkArea), savedCallbacks_(hostCallbacks), savedSession_(activeSession) {
    activeSession = &session;
    currentWorkArea = session.area;
    hostCallbacks = {SessionReadBlock, SessionWriteBlock};
}

SessionInstalled::~SessionInstalled() {
    currentWorkArea = savedArea_;
    hostCallbacks = savedCallbacks_;
    activeSession = savedSession_;
}

void RunSession(EngineSession& session, void (*entry)()) {
    const SessionInstalled installed(session);
    entry();
}

void* SessionContext() { return activeSession->host.context; }
