// tvpack's four commands: see commands.h.
#include "tools/commands.h"

#include "host/payload.h"
#include "tools/dos_program.h"
#include "tools/patch_report.h"
#include "tools/pack_engine.h"
#include "tools/patch_program.h"
#include "tools/progress.h"
#include "tools/tool_files.h"
#include "tools/windows_program.h"

#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace {

void Compress(const std::string& in, const std::string& out) {
    RefuseSameFile(InputShown(in), in, out);
    Input input;
    OpenInput(input, in);
    if (input.size && *input.size > MaxPlainLength) FailTooLarge(input.shown);
    Output output;
    BeginOutputFile(output, out, !input.size);
    Pack(input, output.Handle(), output.shown, 0, "compressing");
    FinishOutput(output);
}

// What a regular file's ends say before anything is decoded: whether it may
// end in a check trailer (which is what the CRC of the decoded bytes is
// for), and a declared length that its size cannot produce. A pipe can't be
// looked at in advance: it may have a trailer, and its length is judged at
// the end. The file is left at its start.
struct LookAhead {
    bool mayEndInTrailer = true;
    std::optional<StreamVerdict> refused;
};

LookAhead LookAtEnds(Input& input) {
    LookAhead look;
    if (!input.size) return look;
    const uint64_t size = *input.size;
    std::optional<PayloadTrailer> trailer;
    std::array<uint8_t, TrailerSize> tail{};
    uint32_t moved = 0;
    if (size >= TrailerSize && FileSeek(input.file, size - TrailerSize) == IoResult::Ok &&
        FileRead(input.file, tail, moved) == IoResult::Ok && moved == tail.size())
        trailer = ParseTrailer(tail, size);
    look.mayEndInTrailer = size >= TrailerSize && (moved != tail.size() || trailer.has_value());
    const uint64_t streamLength = trailer ? trailer->streamLength : size;
    std::array<uint8_t, PackedHeaderSize> header{};
    moved = 0;
    IoResult result = FileSeek(input.file, 0);
    if (result == IoResult::Ok && streamLength >= PackedHeaderSize) result = FileRead(input.file, header, moved);
    if (result == IoResult::Ok) result = FileSeek(input.file, 0);
    if (result != IoResult::Ok) Fail("cannot read " + input.shown + ": " + Why(result));
    if (moved == header.size() && DeclaredLengthOf(header.data()) > MaxDeclaredLength(streamLength)) {
        StreamVerdict v;
        v.fault = StreamFault::LengthTooLarge;
        v.declaredLength = DeclaredLengthOf(header.data());
        look.refused = v;
        // For the message: the stream's length as the trailer gives it.
        input.size = streamLength;
    }
    return look;
}

void Expand(const std::string& in, const std::string& out) {
    RefuseSameFile(InputShown(in), in, out);
    Input input;
    OpenInput(input, in);
    const LookAhead look = LookAtEnds(input);
    // A declared length that the stream cannot hold is damage: refused
    // before an output is begun.
    if (look.refused)
        Fail(input.shown + " is not a sound packed stream: " + DescribeUnsound(*look.refused, *input.size));
    Output output;
    BeginOutputFile(output, out);
    StartProgress("expanding " + input.shown, input.size);
    const DecodeReport r = Decode(input, &output.Handle(), &output.shown, {}, look.mayEndInTrailer);
    if (!r.sound) Fail(input.shown + " is not a sound packed stream: " + r.problem);
    FinishProgress();
    FinishOutput(output);
}

void Build(const BuildRequest& request) {
    // A tvpack built without one of the programs carries no bytes for it.
    if (request.program != PatchProgram::Stub && DosProgramImage().empty())
        Fail("this tvpack was built without the DOS program (TV_BUILD_DOS_PROGRAM=OFF): give --stub STUB");
    if (request.program == PatchProgram::Combined && WindowsProgramImage().empty())
        Fail("this tvpack was built without the Windows program (TV_BUILD_WINDOWS_PROGRAM=OFF): give --windows "
             "WINDOWS, --dos-only or --stub STUB");
    RefuseSameFile(InputShown(request.newFile), request.newFile, request.out);
    if (request.program == PatchProgram::Stub)
        RefuseSameFile("stub " + InputShown(request.programFile), request.programFile, request.out);
    if (request.program == PatchProgram::Windows)
        RefuseSameFile("Windows program " + InputShown(request.programFile), request.programFile, request.out);
    const std::string scratchNear = ScratchNear(request.out);
    // The program in front is looked at first: a stub's length goes into
    // its own header, which is written first.
    Stub stub;
    CombinedProgram combined;
    if (request.program == PatchProgram::Stub)
        OpenStub(stub, request.programFile, scratchNear);
    else if (request.program == PatchProgram::Windows)
        combined = CombineWithWindowsFile(request.programFile, scratchNear);
    else if (request.program == PatchProgram::Combined)
        combined = Combine(WindowsProgramImage(), "the Windows program that tvpack carries");
    Input plain;
    OpenInput(plain, request.newFile);
    if (plain.size && *plain.size > MaxPlainLength) FailTooLarge(plain.shown);
    RefuseEmpty(plain);
    RefuseOldVersionAhead(plain);

    // A combined patch's stream goes through a scratch file of its own, so
    // only the other kinds need an output that can be sought in for a
    // stream whose header is put right afterwards.
    const bool combinedPatch = request.program == PatchProgram::Combined || request.program == PatchProgram::Windows;
    Output output;
    BeginOutputFile(output, request.out, !plain.size && !combinedPatch);
    if (combinedPatch) {
        WriteCombinedPatch(combined, plain, scratchNear, output);
        FinishOutput(output);
        return;
    }
    File& file = output.Handle();
    uint64_t streamStart = 0;
    if (request.program == PatchProgram::DosOnly) {
        const std::span<const uint8_t> program = DosProgramImage();
        WriteOrFail(file, program.data(), program.size(), output.shown);
        streamStart = program.size();
    } else {
        WriteStub(stub, output);
        streamStart = *stub.input.size;
    }
    const PackResult packed = Pack(plain, file, output.shown, streamStart, "packing");
    AcceptNewVersion(plain, packed);
    const auto trailer = TrailerOf(packed, plain);
    WriteOrFail(file, trailer.data(), trailer.size(), output.shown);
    FinishOutput(output);
}

// The one place where a tool failure ends a command: its line on standard
// error, once any count shown there is cleared, and exit code 1.
template <typename Work>
int RunTool(Work work) {
    try {
        return work();
    } catch (const ToolFailure& failure) {
        ClearProgress();
        std::fprintf(stderr, "tvpack: %s\n", failure.message.c_str());
        return ExitFailure;
    }
}

}  // namespace

int CompressCommand(const std::string& in, const std::string& out, unsigned threads) {
    UseCompressThreads(threads);
    return RunTool([&] {
        Compress(in, out);
        return ExitSuccess;
    });
}

int ExpandCommand(const std::string& in, const std::string& out) {
    return RunTool([&] {
        Expand(in, out);
        return ExitSuccess;
    });
}

int BuildCommand(const BuildRequest& request) {
    UseCompressThreads(request.threads);
    return RunTool([&] {
        Build(request);
        return ExitSuccess;
    });
}

int PrintReport(std::string_view text) {
    return RunTool([&] {
        WriteReport(text);
        return ExitSuccess;
    });
}

int InspectCommand(const std::string& file) {
    return RunTool([&] { return Inspect(file) ? ExitSuccess : ExitFailure; });
}
