// The executable formats that a patch program is made of, read and written
// in one place: the MZ header of a DOS program (where its load image ends,
// which is where the payload begins), the PE headers of a Windows program
// (sound headers and sections, no overlay, no certificate, its checksum),
// and the layout that makes one file of both.
//
// The combined program: DOS loads only the load module behind an MZ
// header, and Windows looks only at the PE that the header's e_lfanew
// points to. So the whole Windows program goes inside the MZ header, from
// its offset 0x40 on and unchanged (its sections keep their file offsets),
// behind a 64-byte MZ header that carries the DOS program's own fields;
// the DOS program's load module follows, and the load image ends with it:
//
//   0x0000  MZ header: the DOS program's CS:IP, SS:SP and memory fields,
//           no relocations, e_lfanew = the Windows program's own, header
//           size = 64 + the Windows program's bytes from 0x40, padded to 16
//   0x0040  the Windows program from its offset 0x40 to its end
//   header  the DOS program's load module, to the end of the load image
//
// DOS needs no more memory for it than for the DOS program alone, since it
// never loads the header; the header's paragraph count limits the Windows
// program to MaxCombinedPeLength bytes.
//
// Everything works on bytes in memory and depends on nothing but the
// standard library and the byte order's helpers; the DOS program uses the
// load-image rule.
#pragma once

#include "host/little_endian.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// ---- The MZ header ----------------------------------------------------------

inline constexpr unsigned MzPageSize = 512;
// The first six bytes: signature, bytes in the last page, pages.
inline constexpr unsigned MzRecordSize = 6;
// The fixed fields of every MZ header.
inline constexpr unsigned MzHeaderSize = 28;
// Up to and with e_lfanew, as a Windows program's MZ header has it.
inline constexpr unsigned MzLongHeaderSize = 64;
// The page count is 16 bits.
inline constexpr uint64_t MaxLoadImageLength = uint64_t{0xFFFF} * MzPageSize;

// Offsets of the MZ header's fields.
namespace mz {
inline constexpr unsigned Signature = 0x00;
inline constexpr unsigned BytesInLastPage = 0x02;
inline constexpr unsigned Pages = 0x04;
inline constexpr unsigned Relocations = 0x06;
inline constexpr unsigned HeaderParagraphs = 0x08;
inline constexpr unsigned MinAlloc = 0x0A;
inline constexpr unsigned MaxAlloc = 0x0C;
inline constexpr unsigned InitialSs = 0x0E;
inline constexpr unsigned InitialSp = 0x10;
inline constexpr unsigned Checksum = 0x12;
inline constexpr unsigned InitialIp = 0x14;
inline constexpr unsigned InitialCs = 0x16;
inline constexpr unsigned RelocationTable = 0x18;
inline constexpr unsigned Overlay = 0x1A;
inline constexpr unsigned PeOffset = 0x3C;  // e_lfanew
}  // namespace mz

// Load-image size from the two MZ header fields; a last page of 0 bytes
// means a full last page.
constexpr uint32_t LoadImageSize(uint16_t bytesInLastPage, uint16_t pages) {
    return bytesInLastPage == 0 ? uint32_t{pages} * MzPageSize
                                : (uint32_t{pages} - 1) * MzPageSize + bytesInLastPage;
}
static_assert(LoadImageSize(160, 23) == 11424 && LoadImageSize(0, 5) == 2560);

// The header's first six bytes as fields.
struct MzRecord {
    uint16_t signature;
    uint16_t bytesInLastPage;
    uint16_t pages;
};
constexpr MzRecord ReadMzRecord(std::span<const uint8_t, MzRecordSize> record) {
    return {Le16(record, mz::Signature), Le16(record, mz::BytesInLastPage), Le16(record, mz::Pages)};
}

// The load-image size from the header's first six bytes; the signature is
// not looked at, as DOS itself does not for this.
constexpr uint32_t LoadImageSizeOf(std::span<const uint8_t, MzRecordSize> record) {
    const MzRecord fields = ReadMzRecord(record);
    return LoadImageSize(fields.bytesInLastPage, fields.pages);
}

// Whether `bytes` begin with "MZ".
constexpr bool HasMzSignature(std::span<const uint8_t> bytes) {
    return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
}

// Sets "bytes in the last page" and "pages" so that the load image is
// exactly `length` bytes; false, with nothing changed, when no header can
// say that (more than MaxLoadImageLength).
bool SetLoadImageLength(std::span<uint8_t, MzHeaderSize> header, uint64_t length);

// ---- What is wrong with a program -------------------------------------------

enum class ExeFault : uint8_t {
    None,
    NoMzSignature,        // does not begin with "MZ"
    MzHeaderCut,          // shorter than the header it needs
    MzNoLoadModule,       // header paragraphs that leave no load module
    MzImageNotFile,       // the load image is not exactly the file
    MzRelocations,        // segment fixups, which the combined header drops
    PeOffsetBad,          // e_lfanew not behind the MZ header, unaligned, or past the end
    NoPeSignature,        // no "PE\0\0" where e_lfanew points
    PeHeaderCut,          // the PE headers run past the file's end
    PeHeaderBad,          // an optional header of unknown kind or size
    PeNotAProgram,        // no executable image, or a DLL
    PeAlignmentBad,       // file or section alignment that is no power of two
    PeHeadersSizeBad,     // SizeOfHeaders not aligned, too small or past the end
    PeSectionTableBad,    // no sections, or a table past SizeOfHeaders
    PeSectionOutside,     // raw data unaligned, in the headers or past the end
    PeSectionsOverlap,    // a section's virtual range unaligned, in the headers or over another's
    PeImageSizeBad,       // SizeOfImage is not where the headers and sections end in memory
    PeOverlay,            // bytes behind the last section's data
    PeCertificate,        // a signature, which lives behind the image
    PeTooLarge,           // longer than the combined header can hold
};

// The fault in words, to follow the program's name.
const char* DescribeExeFault(ExeFault fault);

// ---- A DOS program to combine ------------------------------------------------

struct DosProgramInfo {
    uint32_t loadImage = 0;    // the file's length
    uint32_t headerBytes = 0;  // where the load module begins
};
struct DosProgramCheck {
    ExeFault fault = ExeFault::None;
    DosProgramInfo info;
};

// A DOS program whose load module can go behind another header: an MZ
// header whose load image is exactly the file and leaves a load module, and
// no relocations.
DosProgramCheck CheckDosProgram(std::span<const uint8_t> file);

// ---- A Windows program -------------------------------------------------------

inline constexpr uint32_t PeSignature = 0x00004550;  // "PE\0\0"
inline constexpr uint16_t PeMagic32 = 0x10B;
inline constexpr uint16_t PeMagic64 = 0x20B;
inline constexpr uint16_t PeMachineI386 = 0x14C;
inline constexpr uint16_t PeMachineAmd64 = 0x8664;
// The longest Windows program whose bytes from 0x40 on, with the 64-byte MZ
// header and padded to a paragraph, the 16-bit paragraph count can hold.
inline constexpr uint32_t MaxCombinedPeLength = 0xFFFF * 16;

struct PeInfo {
    uint32_t peOffset = 0;      // e_lfanew
    uint16_t machine = 0;
    bool pe32Plus = false;
    uint16_t sections = 0;
    uint32_t sizeOfHeaders = 0;
    uint32_t fileAlignment = 0;
    uint32_t sectionAlignment = 0;
    uint16_t subsystem = 0;
    uint16_t subsystemMajor = 0;
    uint16_t subsystemMinor = 0;
    uint32_t checksumAt = 0;    // file offset of the optional header's CheckSum
    uint32_t checksum = 0;      // as the file has it
    uint32_t imageEnd = 0;      // the end of the headers and of every section's data
    uint32_t sizeOfImage = 0;   // in memory, as the optional header gives it
    bool signedImage = false;   // a certificate directory is present
};
struct PeCheck {
    ExeFault fault = ExeFault::None;
    PeInfo info;
};

// A Windows program that a loader can map: sound PE headers and section
// table, every section's data inside the file, the sections' virtual ranges
// aligned, behind the headers and apart, and a SizeOfImage that ends where
// they end (a program whose sections share an address, or whose image
// size is 0 or 4 GiB, is refused by the loader). `file` holds the file from
// its start, at least its headers; `fileLength` is the whole file's length,
// which the sections' data must lie in. Bytes behind the last section are
// allowed: a patch's payload lies there.
PeCheck CheckPeImage(std::span<const uint8_t> file, uint64_t fileLength);

// A Windows program that can be combined or carry a payload behind it: one
// that CheckPeImage passes, with nothing behind its last section, no
// certificate, and at most MaxCombinedPeLength bytes long. `file` is the
// whole program.
PeCheck CheckWindowsProgram(std::span<const uint8_t> file);

// ---- The PE checksum ---------------------------------------------------------

// The checksum of a whole file, taken in pieces in file order: the sum of
// its 16-bit words with the carries folded back in, the CheckSum field
// counted as 0, plus the file's length.
struct PeChecksum {
    uint64_t sum = 0;
    uint64_t length = 0;      // bytes taken so far
    uint64_t fieldAt = 0;     // where the CheckSum field lies
};
void PeChecksumAdd(PeChecksum& state, std::span<const uint8_t> bytes);
uint32_t PeChecksumValue(const PeChecksum& state);

// ---- The combined program ----------------------------------------------------

struct CombinedLayout {
    uint32_t headerBytes = 0;   // the MZ header with the Windows program in it
    uint32_t moduleLength = 0;  // the DOS program's load module
    uint32_t total = 0;         // the load image: the whole combined program
    uint32_t peOffset = 0;
    uint32_t checksumAt = 0;
};

// The layout of `dos` and `windows`, both checked first; the fault of the
// first that cannot be combined otherwise.
struct CombinedPlan {
    ExeFault fault = ExeFault::None;
    bool dosAtFault = false;
    CombinedLayout layout;
};
CombinedPlan PlanCombined(std::span<const uint8_t> dos, std::span<const uint8_t> windows);

// Writes the combined program of a sound plan into `out` (layout.total
// bytes). Its PE checksum is left 0: it covers the whole file, payload and
// trailer too, and goes in at layout.checksumAt once they are known.
void WriteCombined(const CombinedLayout& layout, std::span<const uint8_t> dos, std::span<const uint8_t> windows,
                   std::span<uint8_t> out);
