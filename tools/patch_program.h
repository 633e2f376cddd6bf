// What goes in front of a patch's payload, and the trailer behind it: a
// stub taken as it is, its MZ header made to state its exact length; the
// DOS program that tvpack carries, combined with the Windows program it
// carries or with another one; and the writing of a combined patch, whose
// PE checksum covers the payload. The headers are read and written by
// host/exe_format.h.
#pragma once

#include "host/exe_format.h"
#include "host/payload.h"
#include "tools/pack_engine.h"
#include "tools/tool_files.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// ---- A stub ----

struct Stub {
    Input input;
    std::array<uint8_t, MzHeaderSize> header{};  // as it goes into the patch
};

// Opens the stub `name` and learns its length (one from a pipe is copied
// aside beside `scratchNear` first), reads its MZ header and sets "bytes in
// the last page" and "pages" to that length, which is written first.
void OpenStub(Stub& stub, const std::string& name, const std::string& scratchNear);
// Writes the stub to `output`, its header as set; its length is the one
// that header states, or the stub changed while it was read.
void WriteStub(Stub& stub, Output& output);

// ---- The combined program ----

// The DOS program that tvpack carries combined with a Windows program,
// the whole load image; both are checked first.
struct CombinedProgram {
    std::vector<uint8_t> bytes;
    CombinedLayout layout;
};

CombinedProgram Combine(std::span<const uint8_t> windows, const std::string& windowsShown);
// The same with the Windows program in the file `name`.
CombinedProgram CombineWithWindowsFile(const std::string& name, const std::string& scratchNear);

// ---- The payload ----

// A patch that delivers an empty file is never meant: it would leave the
// player a game file of 0 bytes. A pipe's length is known once it is packed.
void RefuseEmpty(const Input& plain);

// What the packed new version must be: not empty, and not the game's old
// version itself (its size and first 16 bytes), which the upgrade program
// would take for its target again on every run. One that is no MZ program,
// as a game's executable is, gets a warning on standard error and goes in
// all the same.
void AcceptNewVersion(const Input& plain, const PackResult& packed);
// The same refusal before anything is packed, for a file whose size is
// known; it is left at its start.
void RefuseOldVersionAhead(Input& plain);

// The check trailer of a packed stream.
std::array<uint8_t, TrailerSize> TrailerOf(const PackResult& packed, const Input& plain);

// A combined program's PE checksum covers the whole file, the payload and
// the trailer too, and is written before them: the stream is packed into a
// scratch file first, summed there, then copied behind the program.
void WriteCombinedPatch(CombinedProgram& program, Input& plain, const std::string& scratchNear, Output& output);
