// The differential check: the engine's decode of a packed stream, through
// the buffer host with the hosts' stop and verdict, against the plain
// reference decoder (reference_decoder.h), which shares no code with it.
// The golden tests and the fuzzers run it, so that a fault the engine's fast
// paths have in common with its exact path, or a wrong verdict, shows as a
// difference.
#pragma once

#include "host/buffer_codec.h"
#include "tests/common/reference_decoder.h"

#include <cstdint>
#include <limits>
#include <span>
#include <string>

// Empty when the two agree: the same declared length and verdict (unless a
// limit on the output cut either short), the same bytes as far as both
// made them, and the same whole output when neither stopped early.
// Otherwise what differs, in one line.
std::string DifferenceFromReference(const ExpandResult& engine, const ReferenceDecode& reference);

// Decodes `packed` both ways, the engine with the given output block size,
// each stopped once it has made `maxPlain` bytes, and compares them.
std::string CheckAgainstReference(std::span<const uint8_t> packed, unsigned outCapacity = BlockSize,
                                  uint64_t maxPlain = std::numeric_limits<uint64_t>::max());
