// MZ and PE headers: checks, the checksum and the combined layout (see
// exe_format.h). Every offset is checked against the bytes at hand before it
// is read, so any file, however damaged, only gets a fault.
#include "host/exe_format.h"

namespace {

// The COFF file header behind the PE signature, and the optional header.
constexpr unsigned CoffMachine = 4;
// These offsets count from the PE signature, whose own 4 bytes come first; the 20-byte file header
// then ends at 24, where the optional header begins.
constexpr unsigned CoffSections = 6;
constexpr unsigned CoffOptionalSize = 20;
constexpr unsigned CoffCharacteristics = 22;
constexpr unsigned OptionalAt = 24;  // from the PE signature
constexpr uint16_t ExecutableImage = 0x0002;
constexpr uint16_t IsDll = 0x2000;

// Offsets in the optional header, the same in both kinds up to Subsystem.
constexpr unsigned OptMagic = 0;
constexpr unsigned OptSectionAlignment = 32;
constexpr unsigned OptFileAlignment = 36;
constexpr unsigned OptSubsystemMajor = 48;
constexpr unsigned OptSubsystemMinor = 50;
constexpr unsigned OptSizeOfImage = 56;
constexpr unsigned OptSizeOfHeaders = 60;
constexpr unsigned OptCheckSum = 64;
constexpr unsigned OptSubsystem = 68;
// Where the count of data directories lies, and the directories after it.
constexpr unsigned OptDirectoryCount32 = 92;
constexpr unsigned OptDirectoryCount64 = 108;
// A directory entry is 8 bytes, address then size, and the entries follow the 4-byte count. The
// size of entry 4 therefore lies 4 + 4 * 8 + 4 = 40 bytes behind the count's offset.
constexpr unsigned SecurityDirectory = 4;  // its "address" is a file offset

constexpr unsigned SectionHeaderSize = 40;
constexpr unsigned SectionVirtualSize = 8;
constexpr unsigned SectionVirtualAddress = 12;
constexpr unsigned SectionRawSize = 16;
constexpr unsigned SectionRawPointer = 20;
// What the format allows; more would be no program a linker wrote.
constexpr unsigned MaxSections = 96;

// Clearing the lowest set bit leaves zero only for a power of two: 512 & 511 is 0, 768 & 767 is
// 512. Zero is refused separately, which also keeps it from becoming a divisor in the alignment
// checks.
constexpr bool IsPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// RoundUp(1001, 16) is 1016 / 16 * 16 = 1008; a multiple stays as it is. `to` must not be zero.
constexpr uint64_t RoundUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

// Whether `length` bytes from `at` lie within `size` bytes.
bool Fits(uint64_t size, uint64_t at, uint64_t length) { return at <= size && length <= size - at; }

// Where a section lies once mapped: from its address, its virtual size (or,
// where a linker left that 0, its raw size) rounded up to the alignment.
struct VirtualRange {
    uint64_t begin;
    uint64_t end;
};

}  // namespace

// The header stores a length as a page count, the last page included, and the bytes used in that
// last page. With pages of 512 bytes, 1000 becomes 2 pages and 488 bytes, while 1024 becomes 2
// pages and 0, where 0 means a full last page. A length that is too large returns false and leaves
// the header untouched.
bool SetLoadImageLength(std::span<uint8_t, MzHeaderSize> header, uint64_t length) {
    if (length > MaxLoadImageLength) return false;
    PutLe16(header, mz::BytesInLastPage, static_cast<uint16_t>(length % MzPageSize));
    PutLe16(header, mz::Pages, static_cast<uint16_t>((length + MzPageSize - 1) / MzPageSize));
    return true;
}

const char* DescribeExeFault(ExeFault fault) {
    switch (fault) {
        case ExeFault::None: return "is sound";
        case ExeFault::NoMzSignature: return "does not begin with the MZ signature";
        case ExeFault::MzHeaderCut: return "is shorter than its MZ header";
        case ExeFault::MzNoLoadModule: return "has an MZ header whose size leaves no load module";
        case ExeFault::MzImageNotFile: return "has an MZ header whose load image is not exactly the file";
        case ExeFault::MzRelocations: return "has relocations, which the combined program cannot carry";
        case ExeFault::PeOffsetBad:
            return "has no PE header offset (e_lfanew) behind a 64-byte MZ header, aligned and inside the file";
        case ExeFault::NoPeSignature: return "is no Windows program: no PE signature where its MZ header points";
        case ExeFault::PeHeaderCut: return "ends inside its PE headers";
        case ExeFault::PeHeaderBad: return "has a PE optional header of unknown kind or size";
        case ExeFault::PeNotAProgram: return "is no Windows program: its PE header marks no executable, or a DLL";
        case ExeFault::PeAlignmentBad: return "has a PE file or section alignment that is no power of two";
        case ExeFault::PeHeadersSizeBad:
            return "has a PE SizeOfHeaders that does not hold its headers, is unaligned or passes the file's end";
        case ExeFault::PeSectionTableBad: return "has no PE sections, or a section table beyond its headers";
        case ExeFault::PeSectionOutside:
            return "has PE section data that is unaligned, inside the headers or past the file's end";
        case ExeFault::PeSectionsOverlap:
            return "has a PE section whose virtual address is unaligned, inside the headers or inside another "
                   "section, so it cannot be loaded";
        case ExeFault::PeImageSizeBad:
            return "has a PE SizeOfImage that is not where its sections end in memory, so it cannot be loaded";
        case ExeFault::PeOverlay:
            return "has bytes behind its last PE section (an overlay, or symbols: strip it); the payload must go there";
        case ExeFault::PeCertificate:
            return "is signed: its certificate lies at the end of the file, where the payload must go; "
                   "combine the unsigned program";
        case ExeFault::PeTooLarge:
            return "is longer than 1,048,560 bytes, the most that the combined MZ header can hold "
                   "(65,535 paragraphs)";
    }
    return "is not sound";
}

// The signature comes before the size, so a short file of another kind is reported as no MZ file
// rather than as a cut one. Both returns leave info at its defaults; the later faults still fill
// it in.
DosProgramCheck CheckDosProgram(std::span<const uint8_t> file) {
    DosProgramCheck check;
    if (!HasMzSignature(file)) {
        check.fault = ExeFault::NoMzSignature;
        return check;
    }
    if (file.size() < MzHeaderSize) {
        check.fault = ExeFault::MzHeaderCut;
        return check;
    }
    const uint32_t headerBytes = uint32_t{Le16(file, mz::HeaderParagraphs)} * 16;
    const uint16_t pages = Le16(file, mz::Pages);
    // No pages means no load image at all (and no bytes in a last page).
    const uint32_t image = pages == 0 ? 0 : LoadImageSize(Le16(file, mz::BytesInLastPage), pages);
    // The image must equal the file first, so that the header test after it also compares with the
    // real file length. A header as long as the image leaves no byte to load and is refused.
    if (image != file.size())
        check.fault = ExeFault::MzImageNotFile;
    else if (headerBytes < MzHeaderSize || headerBytes >= image)
        check.fault = ExeFault::MzNoLoadModule;
    else if (Le16(file, mz::Relocations) != 0)
        check.fault = ExeFault::MzRelocations;
    check.info = {image, headerBytes};
    return check;
}

PeCheck CheckPeImage(std::span<const uint8_t> file, uint64_t fileLength) {
    PeCheck check;
    PeInfo& pe = check.info;
    const auto fail = [&check](ExeFault fault) {
        check.fault = fault;
        return check;
    };
    if (!HasMzSignature(file)) return fail(ExeFault::NoMzSignature);
    if (file.size() < MzLongHeaderSize) return fail(ExeFault::MzHeaderCut);

    // The combined header takes the first 64 bytes, so the PE headers must
    // begin behind them.
    pe.peOffset = Le32(file, mz::PeOffset);
    if (pe.peOffset < MzLongHeaderSize || pe.peOffset % 4 != 0 || !Fits(file.size(), pe.peOffset, 4))
        return fail(ExeFault::PeOffsetBad);
    if (Le32(file, pe.peOffset) != PeSignature) return fail(ExeFault::NoPeSignature);
    if (!Fits(file.size(), pe.peOffset, OptionalAt + 2)) return fail(ExeFault::PeHeaderCut);

    pe.machine = Le16(file, pe.peOffset + CoffMachine);
    pe.sections = Le16(file, pe.peOffset + CoffSections);
    const uint16_t optionalSize = Le16(file, pe.peOffset + CoffOptionalSize);
    const uint16_t characteristics = Le16(file, pe.peOffset + CoffCharacteristics);
    const uint32_t opt = pe.peOffset + OptionalAt;
    const uint16_t magic = Le16(file, opt + OptMagic);
    if (magic != PeMagic32 && magic != PeMagic64) return fail(ExeFault::PeHeaderBad);
    pe.pe32Plus = magic == PeMagic64;
    const unsigned countAt = pe.pe32Plus ? OptDirectoryCount64 : OptDirectoryCount32;
    if (optionalSize < countAt + 4) return fail(ExeFault::PeHeaderBad);
    if (!Fits(file.size(), opt, optionalSize)) return fail(ExeFault::PeHeaderCut);
    const uint32_t directories = Le32(file, opt + countAt);
    if (directories > (optionalSize - countAt - 4) / 8) return fail(ExeFault::PeHeaderBad);
    if ((characteristics & ExecutableImage) == 0 || (characteristics & IsDll) != 0)
        return fail(ExeFault::PeNotAProgram);

    pe.sectionAlignment = Le32(file, opt + OptSectionAlignment);
    pe.fileAlignment = Le32(file, opt + OptFileAlignment);
    if (!IsPowerOfTwo(pe.fileAlignment) || pe.fileAlignment > 0x10000 || !IsPowerOfTwo(pe.sectionAlignment) ||
        pe.sectionAlignment < pe.fileAlignment)
        return fail(ExeFault::PeAlignmentBad);
    pe.subsystemMajor = Le16(file, opt + OptSubsystemMajor);
    pe.subsystemMinor = Le16(file, opt + OptSubsystemMinor);
    pe.subsystem = Le16(file, opt + OptSubsystem);
    pe.checksumAt = opt + OptCheckSum;
    pe.checksum = Le32(file, pe.checksumAt);

    const uint64_t tableAt = uint64_t{opt} + optionalSize;
    const uint64_t tableEnd = tableAt + uint64_t{pe.sections} * SectionHeaderSize;
    pe.sizeOfHeaders = Le32(file, opt + OptSizeOfHeaders);
    pe.sizeOfImage = Le32(file, opt + OptSizeOfImage);
    if (pe.sizeOfHeaders > file.size() || pe.sizeOfHeaders % pe.fileAlignment != 0 || pe.sizeOfHeaders < tableAt)
        return fail(ExeFault::PeHeadersSizeBad);
    if (pe.sections == 0 || pe.sections > MaxSections || tableEnd > pe.sizeOfHeaders)
        return fail(ExeFault::PeSectionTableBad);

    uint64_t end = pe.sizeOfHeaders;
    std::array<VirtualRange, MaxSections> ranges{};
    const uint64_t headersInMemory = RoundUp(pe.sizeOfHeaders, pe.sectionAlignment);
    uint64_t memoryEnd = headersInMemory;
    for (unsigned i = 0; i < pe.sections; ++i) {
        // Inside SizeOfHeaders, so inside the file.
        const auto header = static_cast<size_t>(tableAt + uint64_t{i} * SectionHeaderSize);
        const uint32_t rawSize = Le32(file, header + SectionRawSize);
        const uint32_t rawAt = Le32(file, header + SectionRawPointer);
        if (rawSize != 0) {
            if (rawAt % pe.fileAlignment != 0 || rawAt < pe.sizeOfHeaders || !Fits(fileLength, rawAt, rawSize))
                return fail(ExeFault::PeSectionOutside);
            if (uint64_t{rawAt} + rawSize > end) end = uint64_t{rawAt} + rawSize;
        }
        const uint32_t virtualSize = Le32(file, header + SectionVirtualSize);
        const uint64_t at = Le32(file, header + SectionVirtualAddress);
        const VirtualRange range = {at, at + RoundUp(virtualSize != 0 ? virtualSize : rawSize, pe.sectionAlignment)};
        if (at % pe.sectionAlignment != 0 || at < headersInMemory) return fail(ExeFault::PeSectionsOverlap);
        for (unsigned j = 0; j < i; ++j)
            if (range.begin < ranges[j].end && ranges[j].begin < range.end) return fail(ExeFault::PeSectionsOverlap);
        ranges[i] = range;
        if (range.end > memoryEnd) memoryEnd = range.end;
    }
    pe.imageEnd = static_cast<uint32_t>(end);
    if (RoundUp(pe.sizeOfImage, pe.sectionAlignment) != memoryEnd) return fail(ExeFault::PeImageSizeBad);
    pe.signedImage =
        directories > SecurityDirectory && Le32(file, opt + countAt + 4 + SecurityDirectory * 8 + 4) != 0;
    return check;
}

PeCheck CheckWindowsProgram(std::span<const uint8_t> file) {
    if (file.size() > MaxCombinedPeLength) return {ExeFault::PeTooLarge, {}};
    PeCheck check = CheckPeImage(file, file.size());
    if (check.fault != ExeFault::None) return check;
    // A certificate is checked before the overlay it makes.
    if (check.info.signedImage)
        check.fault = ExeFault::PeCertificate;
    else if (check.info.imageEnd != file.size())
        check.fault = ExeFault::PeOverlay;
    return check;
}

// Adds the file as little-endian 16-bit words, with the checksum field counted as zero. The word
// half comes from the running position and not from the index in `bytes`, so a file may be fed in
// pieces of any length, odd ones too, as long as they come in order.
void PeChecksumAdd(PeChecksum& state, std::span<const uint8_t> bytes) {
    for (const uint8_t b : bytes) {
        const uint64_t at = state.length++;
        // Below fieldAt the unsigned difference wraps to a huge number, so one comparison selects
        // just the field's 4 bytes. They still count in the length.
        if (at - state.fieldAt < 4) continue;
        state.sum += (at & 1) != 0 ? uint64_t{b} << 8 : b;
    }
}

// Carries above 16 bits are added back in until none is left: 0x1FFFF gives 0xFFFF + 1 = 0x10000,
// then 0 + 1 = 1. The length is added after the folding and not folded itself. The state is
// unchanged, so more bytes may follow.
uint32_t PeChecksumValue(const PeChecksum& state) {
    uint64_t sum = state.sum;
    while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + state.length);
}

// Both programs are checked before anything is laid out, the DOS one first; dosAtFault tells the
// caller which file the fault describes. The layout may be used only when the fault is None.
CombinedPlan PlanCombined(std::span<const uint8_t> dos, std::span<const uint8_t> windows) {
    CombinedPlan plan;
    const DosProgramCheck d = CheckDosProgram(dos);
    if (d.fault != ExeFault::None) {
        plan.fault = d.fault;
        plan.dosAtFault = true;
        return plan;
    }
    const PeCheck w = CheckWindowsProgram(windows);
    if (w.fault != ExeFault::None) {
        plan.fault = w.fault;
        return plan;
    }
    CombinedLayout& layout = plan.layout;
    // The whole Windows program becomes part of the combined MZ header. Header sizes count in
    // paragraphs of 16 bytes, so its length is rounded up, and the DOS load module follows without
    // its own header.
    layout.headerBytes = static_cast<uint32_t>(RoundUp(windows.size(), 16));
    layout.moduleLength = d.info.loadImage - d.info.headerBytes;
    const uint64_t total = uint64_t{layout.headerBytes} + layout.moduleLength;
    if (total > MaxLoadImageLength) {
        plan.fault = ExeFault::PeTooLarge;
        return plan;
    }
    layout.total = static_cast<uint32_t>(total);
    layout.peOffset = w.info.peOffset;
    layout.checksumAt = w.info.checksumAt;
    return plan;
}

// Needs a layout that PlanCombined made without a fault from these same two programs, and an `out`
// of at least layout.total bytes that overlaps neither of them.
void WriteCombined(const CombinedLayout& layout, std::span<const uint8_t> dos, std::span<const uint8_t> windows,
                   std::span<uint8_t> out) {
    // Clears the header area first, so that the bytes no copy reaches, behind the short MZ header
    // and in the padding before the module, come out as zero.
    for (uint8_t& b : out.first(layout.headerBytes)) b = 0;
    // The DOS program's own fields: its entry, stack and memory are relative
    // to its load module, which moves as a whole.
    for (unsigned i = 0; i < MzHeaderSize; ++i) out[i] = dos[i];
    // These fields overwrite the copied DOS values, so they must follow the copy. The relocation
    // table offset of 64 is the customary mark of an MZ header long enough to hold a PE offset.
    PutLe16(out, mz::Relocations, 0);
    PutLe16(out, mz::HeaderParagraphs, static_cast<uint16_t>(layout.headerBytes / 16));
    PutLe16(out, mz::RelocationTable, MzLongHeaderSize);
    PutLe32(out, mz::PeOffset, layout.peOffset);
    // The result needs no test, because PlanCombined has already held the total to the same
    // maximum.
    SetLoadImageLength(out.first<MzHeaderSize>(), layout.total);
    // Each byte keeps its file offset, so the PE offset and the sections' file pointers stay
    // valid. The Windows program's first 64 bytes, its own MZ header, are left out.
    for (size_t i = MzLongHeaderSize; i < windows.size(); ++i) out[i] = windows[i];
    // The copied checksum was made for the Windows program alone and does not cover the new header
    // and module.
    PutLe32(out, layout.checksumAt, 0);
    // The module is found through the DOS program's original header size, since the one in `out`
    // now describes the combined header.
    const size_t moduleAt = uint32_t{Le16(dos, mz::HeaderParagraphs)} * 16;
    for (size_t i = 0; i < layout.moduleLength; ++i) out[layout.headerBytes + i] = dos[moduleAt + i];
}
