// The executable formats module: the load-image rule both ways, what makes a
// DOS program unfit to combine, the PE checksum taken in any pieces, and the
// PE checks on every damaged or cut copy of a real Windows program, which
// must give a fault and never read past the bytes they are given (the
// sanitizer build sees that).
#include "host/exe_format.h"
#include "tools/dos_program.h"
#include "tools/windows_program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes Dos(DosProgramImage().begin(), DosProgramImage().end());
const Bytes Windows(WindowsProgramImage().begin(), WindowsProgramImage().end());

TEST(ExeFormat, LoadImageLengthRoundTrips) {
    struct Case {
        uint64_t length;
        uint16_t lastPage;
        uint16_t pages;
    };
    const Case cases[] = {{1, 1, 1}, {511, 511, 1}, {512, 0, 1}, {513, 1, 2}, {11424, 160, 23},
                          {MaxLoadImageLength, 0, 0xFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::array<uint8_t, MzHeaderSize> header{};
        ASSERT_TRUE(SetLoadImageLength(header, c.length));
        EXPECT_EQ(Le16(header, mz::BytesInLastPage), c.lastPage);
        EXPECT_EQ(Le16(header, mz::Pages), c.pages);
        EXPECT_EQ(LoadImageSizeOf(std::span<const uint8_t>(header).first<MzRecordSize>()), c.length);
    }
    std::array<uint8_t, MzHeaderSize> header{};
    header[mz::Pages] = 7;
    EXPECT_FALSE(SetLoadImageLength(header, MaxLoadImageLength + 1));
    EXPECT_EQ(Le16(header, mz::Pages), 7);
}

TEST(ExeFormat, DosProgramsThatCannotBeCombined) {
    const auto with = [](unsigned field, uint16_t value) {
        Bytes b = Dos;
        PutLe16(b, field, value);
        return b;
    };
    Bytes longer = Dos;
    longer.push_back(0);
    struct Case {
        const char* name;
        Bytes program;
        ExeFault fault;
    };
    const Case cases[] = {
        {"the carried program", Dos, ExeFault::None},
        {"no signature", with(mz::Signature, 0x4D4D), ExeFault::NoMzSignature},
        {"cut inside the header", Bytes(Dos.begin(), Dos.begin() + 20), ExeFault::MzHeaderCut},
        {"bytes behind the load image", longer, ExeFault::MzImageNotFile},
        {"load image shorter than the file", with(mz::BytesInLastPage, 1), ExeFault::MzImageNotFile},
        {"no pages", with(mz::Pages, 0), ExeFault::MzImageNotFile},
        {"a header smaller than its fields", with(mz::HeaderParagraphs, 1), ExeFault::MzNoLoadModule},
        {"a header as long as the file", with(mz::HeaderParagraphs, static_cast<uint16_t>((Dos.size() + 15) / 16)),
         ExeFault::MzNoLoadModule},
        {"relocations", with(mz::Relocations, 1), ExeFault::MzRelocations},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckDosProgram(c.program).fault, c.fault);
        const CombinedPlan plan = PlanCombined(c.program, Windows);
        EXPECT_EQ(plan.fault, c.fault);
        EXPECT_EQ(plan.dosAtFault, c.fault != ExeFault::None);
    }
}

TEST(ExeFormat, TheCarriedWindowsProgramIsForXpAndLater) {
    const PeCheck check = CheckWindowsProgram(Windows);
    ASSERT_EQ(check.fault, ExeFault::None) << DescribeExeFault(check.fault);
    EXPECT_EQ(check.info.machine, PeMachineI386);
    EXPECT_FALSE(check.info.pe32Plus);
    EXPECT_EQ(check.info.subsystem, 3);  // console
    EXPECT_EQ(check.info.subsystemMajor, 5);
    EXPECT_EQ(check.info.subsystemMinor, 1);
    EXPECT_EQ(check.info.imageEnd, Windows.size());
}

// What a loader refuses to map: a SizeOfImage that is not where the
// sections end in memory (0 and 4 GiB among them), and sections placed
// unaligned, in the headers or over one another. Bytes behind the last
// section (a patch's payload) are no reason, except for a program to combine.
TEST(ExeFormat, WindowsProgramsThatCannotBeLoaded) {
    const size_t peAt = Le32(Windows, mz::PeOffset);
    const size_t opt = peAt + 24;
    const size_t section = opt + Le16(Windows, peAt + 20);  // the first section's header
    const size_t sizeOfImageAt = opt + 56;
    const uint32_t sizeOfImage = Le32(Windows, sizeOfImageAt);
    const uint32_t alignment = Le32(Windows, opt + 32);
    const uint32_t firstAt = Le32(Windows, section + 12);
    const auto with = [](size_t at, uint32_t value) {
        Bytes b = Windows;
        PutLe32(b, at, value);
        return b;
    };
    struct Case {
        const char* name;
        Bytes program;
        ExeFault fault;
    };
    const Case cases[] = {
        {"SizeOfImage 0", with(sizeOfImageAt, 0), ExeFault::PeImageSizeBad},
        {"SizeOfImage 4 GiB", with(sizeOfImageAt, 0xFFFFFFFF), ExeFault::PeImageSizeBad},
        {"SizeOfImage a page short", with(sizeOfImageAt, sizeOfImage - alignment), ExeFault::PeImageSizeBad},
        {"SizeOfImage a page more", with(sizeOfImageAt, sizeOfImage + alignment), ExeFault::PeImageSizeBad},
        {"SizeOfImage unaligned but in the last page", with(sizeOfImageAt, sizeOfImage - 1), ExeFault::None},
        {"the second section at the first's address", with(section + 40 + 12, firstAt), ExeFault::PeSectionsOverlap},
        {"the first section grown over the second", with(section + 8, 0x100000), ExeFault::PeSectionsOverlap},
        {"a section in the headers", with(section + 12, 0), ExeFault::PeSectionsOverlap},
        {"a section unaligned", with(section + 12, firstAt + 16), ExeFault::PeSectionsOverlap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckPeImage(c.program, c.program.size()).fault, c.fault);
        EXPECT_EQ(CheckWindowsProgram(c.program).fault, c.fault);
    }
    Bytes payload = Windows;
    payload.insert(payload.end(), 100, 0x55);
    EXPECT_EQ(CheckPeImage(payload, payload.size()).fault, ExeFault::None);
    EXPECT_EQ(CheckWindowsProgram(payload).fault, ExeFault::PeOverlay);
    // The headers alone, with the length of the whole file.
    const uint32_t headers = CheckWindowsProgram(Windows).info.sizeOfHeaders;
    EXPECT_EQ(CheckPeImage(std::span<const uint8_t>(Windows).first(headers), Windows.size()).fault, ExeFault::None);
    EXPECT_EQ(CheckPeImage(std::span<const uint8_t>(Windows).first(headers), headers).fault,
              ExeFault::PeSectionOutside);
}

// The sum of 16-bit words taken byte by byte against one of 32-bit words
// over the whole file; pieces of any length, odd ones too.
TEST(ExeFormat, PeChecksumIsTheSameInAnyPieces) {
    Bytes file = Windows;
    file.push_back(0xA5);  // an odd length
    const size_t fieldAt = CheckWindowsProgram(Windows).info.checksumAt;
    uint64_t sum = 0;
    Bytes padded = file;
    padded.resize((file.size() + 3) / 4 * 4, 0);
    for (size_t i = 0; i < padded.size(); i += 4)
        if (i != fieldAt) sum += Le32(padded, i);
    while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto expected = static_cast<uint32_t>(sum + file.size());
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{4096}, file.size()}) {
        SCOPED_TRACE(piece);
        PeChecksum state;
        state.fieldAt = fieldAt;
        for (size_t at = 0; at < file.size(); at += piece)
            PeChecksumAdd(state, std::span<const uint8_t>(file).subspan(at, std::min(piece, file.size() - at)));
        EXPECT_EQ(PeChecksumValue(state), expected);
    }
}

TEST(ExeFormat, EveryCutOfAWindowsProgramIsRefused) {
    const size_t end = CheckWindowsProgram(Windows).info.imageEnd;
    for (size_t n = 0; n < end; ++n) {
        const Bytes cut(Windows.begin(), Windows.begin() + static_cast<long>(n));
        if (CheckWindowsProgram(cut).fault == ExeFault::None) ADD_FAILURE() << "a cut to " << n << " bytes passes";
    }
}

// Every byte of the headers in turn set to each of a few values: whatever
// the checks say, they read only what they were given.
TEST(ExeFormat, DamagedWindowsProgramHeadersAreReadSafely) {
    const uint32_t headers = CheckWindowsProgram(Windows).info.sizeOfHeaders;
    Bytes file = Windows;
    for (uint32_t at = 0; at < headers; ++at) {
        const uint8_t kept = file[at];
        for (const uint8_t value : {uint8_t{0}, uint8_t{0x7F}, uint8_t{0xFF}}) {
            file[at] = value;
            Bytes exact(file.begin(), file.end());  // an allocation of its own, for the sanitizer
            const PeCheck check = CheckWindowsProgram(exact);
            if (check.fault == ExeFault::None) {
                EXPECT_LE(check.info.imageEnd, exact.size());
            }
        }
        file[at] = kept;
    }
}

}  // namespace
