// Included first by each of the engine's own headers, to keep them the
// engine's: they compile only in the engine's sources and its white-box
// tests (built with TV_ENGINE_INTERNALS, engine/CMakeLists.txt), or where a
// public header (engine.h, parallel_compress.h) takes them in for the
// records it shows. Everyone else reaches the engine through those two.
// No include guard: the check is made at every include.
#if !defined(TV_ENGINE_INTERNALS) && !defined(TV_ENGINE_PUBLIC_INCLUDE)
#error "this header is private to the engine: include engine/engine.h or engine/parallel_compress.h"
#endif
