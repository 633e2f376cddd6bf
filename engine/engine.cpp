// The process-wide slots through which the engine finds its work area and
// the host's two block procedures.
#include "engine/engine.h"

WorkArea* currentWorkArea = nullptr;
HostCallbacks hostCallbacks = {nullptr, nullptr};
