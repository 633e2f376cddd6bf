// The program in front of a patch's payload: see patch_program.h.
#include "tools/patch_program.h"

#include "host/game_identity.h"
#include "tools/dos_program.h"

#include <algorithm>

namespace {

// Builds a patch's leading program and its check trailer, and writes the combined kind of patch
// whole. A stub goes from OpenStub, which settles its length and sets its header, to WriteStub,
// which continues reading where OpenStub left off. A combined program is planned and laid out in
// memory, then WriteCombinedPatch sums it with the packed stream and the trailer before the first
// output byte. The new version is vetted on the way: ahead of packing where its size is known, and
// again afterwards from the first bytes that the packing kept.
[[noreturn]] void FailStubTooLong(const std::string& shown) {
    Fail(shown + " is too long: an MZ header counts at most 65,535 pages of 512 bytes (33,553,920 bytes)");
}

// Has the signature that MakeSized wants, and the same wording that Combine gives for a PeTooLarge
// fault.
[[noreturn]] void FailWindowsTooLarge(const std::string& shown) {
    Fail(shown + " " + DescribeExeFault(ExeFault::PeTooLarge));
}

}  // namespace

void OpenStub(Stub& stub, const std::string& name, const std::string& scratchNear) {
    Input& input = stub.input;
    OpenInput(input, name);
    input.shown = "stub " + input.shown;
    // Has to come before the header is read: bytes taken from a pipe first would be missing from
    // its copy. It also sets the size that is used below.
    MakeSized(input, scratchNear, MaxLoadImageLength, FailStubTooLong);
    // Leaves the input just behind the header, where WriteStub picks up the copy.
    const size_t n = ReadOrFail(input.file, stub.header.data(), stub.header.size(), input.shown);
    if (!HasMzSignature(std::span<const uint8_t>(stub.header).first(n)))
        Fail(input.shown + " does not begin with the MZ signature");
    if (n < MzHeaderSize) Fail(input.shown + " is shorter than the 28-byte MZ header");
    SetLoadImageLength(stub.header, *input.size);
}

// Call it once, after OpenStub, with the input not moved in between.
void WriteStub(Stub& stub, Output& output) {
    Input& input = stub.input;
    File& file = output.Handle();
    WriteOrFail(file, stub.header.data(), stub.header.size(), output.shown);
    uint64_t length = stub.header.size();
    for (;;) {
        const size_t n = ReadOrFail(input.file, copyBuffer.data(), copyBuffer.size(), input.shown);
        if (n == 0) break;
        length += n;
        // Stops before the excess is written. If a stub of 1,000 bytes has grown by one, the count
        // reaches 1,001 and the check below fails; one that shrank ends the loop with a smaller
        // count and fails there too.
        if (length > *input.size) break;
        WriteOrFail(file, copyBuffer.data(), n, output.shown);
    }
    // Its header states the length it had when it was looked at.
    if (length != *input.size) Fail(input.shown + " changed while it was read");
}

CombinedProgram Combine(std::span<const uint8_t> windows, const std::string& windowsShown) {
    const std::span<const uint8_t> dos = DosProgramImage();
    const CombinedPlan plan = PlanCombined(dos, windows);
    if (plan.fault != ExeFault::None)
        Fail((plan.dosAtFault ? std::string("the DOS program that tvpack carries") : windowsShown) + " " +
             DescribeExeFault(plan.fault));
    CombinedProgram program;
    program.layout = plan.layout;
    program.bytes.resize(plan.layout.total);
    WriteCombined(plan.layout, dos, windows, program.bytes);
    return program;
}

// MakeSized gives the input the size that ReadWhole needs and bounds what it allocates. The vector
// is a temporary that lives until Combine returns, so the span into it holds for the whole call.
CombinedProgram CombineWithWindowsFile(const std::string& name, const std::string& scratchNear) {
    Input windows;
    OpenInput(windows, name);
    windows.shown = "Windows program " + windows.shown;
    MakeSized(windows, scratchNear, MaxCombinedPeLength, FailWindowsTooLarge);
    return Combine(ReadWhole(windows), windows.shown);
}

// An input of unknown size passes here; AcceptNewVersion asks again once the size is known.
void RefuseEmpty(const Input& plain) {
    if (plain.size && *plain.size == 0) Fail(plain.shown + " is empty: a patch never delivers an empty file");
}

namespace {

void RefuseOldVersion(const Input& plain, uint64_t length, std::span<const uint8_t> start) {
    if (IsUpgradeSource(length, start))
        Fail(plain.shown + " is version 1.5 of the game (160,096 bytes that begin with its MZ header), the one "
                           "that the patch replaces: the upgrade would find it again on every run");
}

}  // namespace

void RefuseOldVersionAhead(Input& plain) {
    // An unset size also compares unequal, so a pipe returns here with nothing read from it.
    if (plain.size != UpgradeSourceSize) return;
    FirstBytes start{};
    const size_t n = ReadOrFail(plain.file, start.data(), start.size(), plain.shown);
    const IoResult result = FileSeek(plain.file, 0);
    if (result != IoResult::Ok) Fail("cannot read " + plain.shown + ": " + Why(result));
    RefuseOldVersion(plain, *plain.size, std::span<const uint8_t>(start).first(n));
}

// Needs the size to be set by now, since it is dereferenced without a check.
void AcceptNewVersion(const Input& plain, const PackResult& packed) {
    RefuseEmpty(plain);
    const uint64_t length = *plain.size;
    // A file shorter than FirstBytesKept gives a shorter span, so unfilled bytes of plainStart are
    // not taken for content.
    const std::span<const uint8_t> start(packed.plainStart.data(), std::min<uint64_t>(length, FirstBytesKept));
    RefuseOldVersion(plain, length, start);
    if (!HasMzSignature(start))
        Warn(plain.shown + " is not an MZ program (it does not begin with \"MZ\"), unlike the game's executable; "
                           "the patch is built all the same");
}

std::array<uint8_t, TrailerSize> TrailerOf(const PackResult& packed, const Input& plain) {
    // The trailer holds the length in 32 bits: 4,294,967,295 still fits, one more would be cut to
    // 0.
    if (packed.streamLength > 0xFFFFFFFFu)
        Fail("the packed stream of " + plain.shown + " is 4 GiB or more, too long for the check trailer");
    return FormatTrailer({static_cast<uint32_t>(packed.streamLength), packed.plainCrc});
}

void WriteCombinedPatch(CombinedProgram& program, Input& plain, const std::string& scratchNear, Output& output) {
    OutputFile scratch;
    BeginScratchBeside(scratch, scratchNear, "a scratch file for the packed stream");
    File& packedFile = scratch.out.file;
    const std::string packedShown = "the scratch file " + Quote(scratch.out.temp.text);
    const PackResult packed = Pack(plain, packedFile, packedShown, 0, "packing");
    AcceptNewVersion(plain, packed);
    const auto trailer = TrailerOf(packed, plain);

    PeChecksum checksum;
    checksum.fieldAt = program.layout.checksumAt;
    // Summed in the order of the finished file: program, stream, trailer.
    PeChecksumAdd(checksum, program.bytes);
    ReadBack(packedFile, packedShown, packed.streamLength,
             [&](std::span<const uint8_t> bytes) { PeChecksumAdd(checksum, bytes); });
    PeChecksumAdd(checksum, trailer);
    // Changes the program in memory, so it must follow the last byte summed and precede the write
    // below.
    PutLe32(program.bytes, program.layout.checksumAt, PeChecksumValue(checksum));

    File& file = output.Handle();
    WriteOrFail(file, program.bytes.data(), program.bytes.size(), output.shown);
    ReadBack(packedFile, packedShown, packed.streamLength,
             [&](std::span<const uint8_t> bytes) { WriteOrFail(file, bytes.data(), bytes.size(), output.shown); });
    WriteOrFail(file, trailer.data(), trailer.size(), output.shown);
}
