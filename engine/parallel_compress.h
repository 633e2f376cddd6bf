// CompressStream on several threads: the same packed stream, byte for byte,
// with the match finder's trees searched side by side (parallel_match.h)
// while the caller's thread reads, codes the items and writes.
//
// The caller's thread does everything the host sees: it calls ReadBlock and
// WriteBlock, in the serial entry's sizes, and runs the coder (the parse
// over the results with the clamp at the look-ahead's end, the adaptive
// model, the bit writer) in the work area, exactly as CompressStream does.
// The other threads only search blocks in the tables below; they touch
// neither the work area nor the callbacks. The pipeline holds a fixed
// number of blocks, so reading runs at most that far ahead of coding; it
// is deep so that replicas with little to do in one stretch of the input can
// work ahead while the busiest one catches up (parallel_compress.cpp).
//
// What a host can tell apart from CompressStream:
//   * ReadBlock calls come earlier, up to the pipeline's depth ahead of the
//     WriteBlock calls that the serial entry would make first, and see the
//     coder's plainCount, which then is at most the serial one. The calls of
//     each callback among themselves are the same: the same reads of the
//     same sizes, never one after the input's end, the same bytes written
//     in the same blocks, and each WriteBlock sees the serial entry's
//     counters. Input and output are separate streams, so a host that reads
//     one and writes the other sees no difference in either; plainCount at
//     a read is there for showing progress, which it still does.
//   * The work area's window, match-finder arrays and matchDistance are
//     left as they were; the threads keep their own.
// A callback that fails may throw: the entry stops its threads, waits for
// them, and lets the exception pass. Or it may end the process. It must not
// return to the engine after a failure, as for the serial entry.
//
// Memory: nothing is allocated by the engine. The host supplies the tables
// below, whose size is fixed, whatever the input's size: a searching replica
// of 58 KB per thread, and 256 blocks of 64 KB that hold 4 MiB of input in
// flight with its results, under 17 MiB in all. A call touches the replicas
// of its threads and as many blocks as its input fills. The threads (a
// stack and the standard library's small record of each) are the only
// memory the system provides.
#pragma once

#include "engine/engine.h"
// Its records make up CompressTables, which the host allocates.
#define TV_ENGINE_PUBLIC_INCLUDE
#include "engine/parallel_match.h"
#undef TV_ENGINE_PUBLIC_INCLUDE

// Threads in all, the caller's included, and blocks in flight.
inline constexpr unsigned MaxCompressThreads = MaxFinderReplicas + 1;
inline constexpr unsigned PipelineBlocks = 256;

// Shared by the threads of one call, each field as its record notes:
// replicas[k] belongs to the thread that searches it; blocks[j] is a slot
// of the pipeline, which hands it from the reader to the replicas and to
// the coder.
struct CompressTables {
    FinderReplica replicas[MaxFinderReplicas];
    MatchBlock blocks[PipelineBlocks];
};
static_assert(sizeof(CompressTables) < (17u << 20), "the tables stay under 17 MiB");

// The thread count that pays on `cpus` CPUs: a searching thread for each,
// and the caller's beside them, which codes and reads while they search
// and waits for them the rest of the time; up to the point where more
// threads stop making compression faster. One CPU is one thread, on which
// the serial entry is the quicker.
unsigned CompressThreadsFor(unsigned cpus);

// Codes every byte that ReadBlock delivers as one packed stream whose
// header is declaredLength, exactly as CompressStream does, on `threads`
// threads (1..MaxCompressThreads; others are clamped): the caller's and
// threads - 1 that search the trees. With 1 the caller searches them too.
void CompressStreamParallel(CompressTables& tables, unsigned threads);
