// tvpack inspect: see patch_report.h.
#include "tools/patch_report.h"

#include "host/exe_format.h"
#include "host/game_identity.h"
#include "tools/dos_program.h"
#include "tools/pack_engine.h"
#include "tools/progress.h"
#include "tools/windows_program.h"

#include <algorithm>
#include <cstdio>

namespace {

// The combined program that tvpack writes by default, as inspect compares
// a load image with it: all but the PE checksum, which depends on the
// payload.
struct CarriedCombined {
    std::vector<uint8_t> bytes;  // empty should the carried programs not combine
    uint64_t checksumAt = 0;
};

// Built on the first call and kept for later ones. When the plan has a fault, the result has no
// bytes, and Kind tests for that before it trusts the comparison.
const CarriedCombined& TheCarriedCombined() {
    static const CarriedCombined carried = [] {
        CarriedCombined c;
        const CombinedPlan plan = PlanCombined(DosProgramImage(), WindowsProgramImage());
        if (plan.fault != ExeFault::None) return c;
        c.bytes.resize(plan.layout.total);
        WriteCombined(plan.layout, DosProgramImage(), WindowsProgramImage(), c.bytes);
        c.checksumAt = plan.layout.checksumAt;
        return c;
    }();
    return carried;
}

// What a load image is, and, for one that holds a Windows program, what
// keeps a loader from mapping that program (ExeFault::None when nothing).
struct ProgramKind {
    std::string words;
    ExeFault windowsFault = ExeFault::None;
};

// Tells what kind of program a load image is, from its bytes as they pass.
// The first MaxCombinedPeLength bytes are kept: they hold the headers of any
// Windows program in it.
class ProgramScan {
public:
    // Takes the image in pieces of whatever size, in order from its first byte; seen_ is the
    // offset of the byte at hand and carries over between calls.
    void Feed(std::span<const uint8_t> bytes) {
        // The room left under the cap. The inner minimum keeps the subtraction from going below
        // zero.
        const size_t keep = std::min<size_t>(bytes.size(), MaxCombinedPeLength - std::min<size_t>(kept_.size(), MaxCombinedPeLength));
        kept_.insert(kept_.end(), bytes.begin(), bytes.begin() + static_cast<long>(keep));
        for (const uint8_t b : bytes) {
            if (seen_ < head_.size()) head_[seen_] = b;
            // True once, at the first byte behind the long header, when head_ is full and its
            // fields can be read. An image that ends with the header never gets here, which is why
            // Kind asks for more bytes than that.
            if (seen_ == head_.size()) {
                peAt_ = Le32(head_, mz::PeOffset);
                headerBytes_ = uint32_t{Le16(head_, mz::HeaderParagraphs)} * 16;
            }
            // Ahead of peAt_ the unsigned difference wraps to a huge number, so one comparison
            // tests both ends of the four-byte window. Collecting byte by byte lets the signature
            // straddle two calls.
            if (seen_ >= head_.size() && seen_ - peAt_ < pe_.size()) pe_[seen_ - peAt_] = b;
            if (seen_ >= dos_.size() || dos_[seen_] != b) sameAsDos_ = false;
            // Skips the four checksum bytes: with the field at 216, offsets 216 to 219 give 0 to
            // 3, while 215 wraps to a huge number and is compared.
            if (seen_ - combined_.checksumAt >= 4 &&
                (seen_ >= combined_.bytes.size() || combined_.bytes[seen_] != b))
                sameAsCombined_ = false;
            // Compares what lies behind this image's own header with what lies behind the carried
            // DOS program's header. The two headers may differ in size: with 4,096 bytes here and
            // 512 there, byte 4,100 is held against byte 516.
            if (seen_ >= head_.size() && seen_ >= headerBytes_) {
                const uint64_t i = dosModuleAt_ + (seen_ - headerBytes_);
                if (i >= dos_.size() || dos_[i] != b) sameDosModule_ = false;
            }
            ++seen_;
        }
    }

    // The file is known to begin with the MZ signature.
    ProgramKind Kind() const {
        // The flags say only that the bytes seen so far agree, so a truncated image would pass by
        // them alone; the length has to match as well.
        if (!combined_.bytes.empty() && sameAsCombined_ && seen_ == combined_.bytes.size())
            return {"the combined DOS and Windows upgrade program that tvpack carries"};
        if (!dos_.empty() && sameAsDos_ && seen_ == dos_.size()) return {"the DOS upgrade program that tvpack carries"};
        // A PE offset beyond the end makes the difference wrap and pass the length test, but pe_
        // is still zero then and the signature test rejects it.
        if (seen_ > head_.size() && peAt_ >= head_.size() && seen_ - peAt_ >= pe_.size() &&
            Le32(pe_, 0) == PeSignature) {
            // The Windows program inside the header, the DOS program's load
            // module behind it: its sections must lie in the header.
            if (!dos_.empty() && sameDosModule_ && peAt_ + pe_.size() <= headerBytes_ &&
                seen_ == headerBytes_ + dos_.size() - dosModuleAt_) {
                // The header may be larger than what was kept, so the span is cut to the bytes at
                // hand while the full header size is passed as the length.
                const auto windows = std::span<const uint8_t>(kept_).first(std::min<size_t>(headerBytes_, kept_.size()));
                return Loadable("the DOS upgrade program that tvpack carries, combined with another Windows program",
                                windows, headerBytes_);
            }
            // The headers are read from the kept bytes, but the length given is that of the whole
            // image, which may be larger.
            return Loadable("a Windows (PE) program", kept_, seen_);
        }
        return {"a DOS (MZ) program"};
    }

private:
    static ProgramKind Loadable(const char* words, std::span<const uint8_t> file, uint64_t length) {
        const ExeFault fault = CheckPeImage(file, length).fault;
        if (fault == ExeFault::None) return {words};
        return {std::string(words) + ", which cannot be loaded", fault};
    }

    std::vector<uint8_t> kept_;
    std::span<const uint8_t> dos_ = DosProgramImage();
    // Depends on dos_ being declared above it, as members are initialized in the order of
    // declaration. A program too short for the header gives 0 instead of a read past its end.
    uint64_t dosModuleAt_ = dos_.size() >= MzHeaderSize ? uint64_t{Le16(dos_, mz::HeaderParagraphs)} * 16 : 0;
    const CarriedCombined& combined_ = TheCarriedCombined();
    std::array<uint8_t, MzLongHeaderSize> head_{};
    std::array<uint8_t, 4> pe_{};
    uint64_t peAt_ = UINT64_MAX;
    uint64_t headerBytes_ = UINT64_MAX;
    uint64_t seen_ = 0;
    // These flags start true and one differing byte clears them for good.
    bool sameAsDos_ = true;
    bool sameAsCombined_ = true;
    bool sameDosModule_ = true;
};

}  // namespace

// Prints the report and returns whether the payload is sound.
bool Inspect(const std::string& name) {
    Input input;
    OpenInput(input, name);
    // Asked before the input is worked through, so that a long check does not end with nowhere to
    // put its report.
    if (!StandardStreamWasOpen(StandardStream::Output)) Fail("standard output is closed");
    StartProgress("checking " + input.shown, input.size);
    std::vector<std::string> lines;
    lines.push_back("file: " + NameInReport(name));
    // The exits below go through here. The progress line is ended before the report is written,
    // the report goes out in one piece, and an empty complaint is what makes the result true.
    const auto finish = [&](const std::string& result, const std::string& complaint) {
        FinishProgress();
        lines.push_back("result: " + result);
        std::string report;
        for (const std::string& line : lines) report += line + "\n";
        WriteReport(report);
        if (!complaint.empty()) std::fprintf(stderr, "tvpack: %s %s\n", input.shown.c_str(), complaint.c_str());
        return complaint.empty();
    };

    std::array<uint8_t, MzRecordSize> header{};
    const size_t got = ReadOrFail(input.file, header.data(), header.size(), input.shown);
    ProgressBy(got);
    // The load image and all behind it are what an MZ header says; a file
    // that has none says nothing of the kind.
    if (!HasMzSignature(std::span<const uint8_t>(header).first(got))) {
        // Removes the progress line, so the FinishProgress in `finish` finds nothing to draw.
        ClearProgress();
        const std::string why = got == 0 ? "it is empty" : "it does not begin with \"MZ\"";
        lines.push_back("program: not an MZ program (" + why + ")");
        return finish("not a patch program", "is not an MZ program (" + why + "), so it is no patch program");
    }
    // Begins with the signature but has just 2 to 5 bytes, too few for the page counts.
    if (got < header.size()) {
        const std::string why = "the file is shorter than its 6-byte header";
        return finish("no payload: " + why, "has no payload: " + why);
    }
    const MzRecord record = ReadMzRecord(header);
    const uint32_t image = LoadImageSizeOf(header);
    lines.push_back("load image: " + Bytes(image) + " (pages " + std::to_string(record.pages) +
                    ", bytes in the last page " + std::to_string(record.bytesInLastPage) + ")");

    // Move to the payload by reading, so that a pipe works as well as a file.
    std::span<const uint8_t> payloadStart;
    ProgramScan program;
    // The header can state an image smaller than the six bytes already read. With an image of 4,
    // bytes 4 and 5 belong to the payload; as a pipe cannot go back, they are handed to Decode
    // through payloadStart.
    if (image < header.size()) {
        payloadStart = std::span<const uint8_t>(header).subspan(image);
        program.Feed(std::span<const uint8_t>(header).first(image));
    } else {
        program.Feed(header);
        uint64_t left = image - header.size();
        while (left != 0) {
            const size_t n = ReadOrFail(input.file, copyBuffer.data(),
                                      static_cast<size_t>(std::min<uint64_t>(left, copyBuffer.size())), input.shown);
            if (n == 0) break;
            ProgressBy(n);
            program.Feed(std::span<const uint8_t>(copyBuffer.data(), n));
            left -= n;
        }
        if (left != 0) {
            // `left` is what the file failed to supply: an image of 1,000 bytes with 200 left over
            // means a file of 800.
            const uint64_t fileLength = image - left;
            lines.push_back("payload: offset " + std::to_string(image) + ", length " + Bytes(0));
            const std::string why = "the file (" + Bytes(fileLength) + ") ends inside its load image";
            return finish("no payload: " + why, "has no payload: " + why);
        }
    }
    const ProgramKind kind = program.Kind();
    lines.push_back("program: " + kind.words);

    // Reads on from the first byte behind the image. payloadStart is empty unless the image ended
    // inside the header.
    const DecodeReport r = Decode(input, nullptr, nullptr, payloadStart);
    lines.push_back("payload: offset " + std::to_string(image) + ", length " + (r.readToEnd ? "" : "at least ") +
                    Bytes(r.inputLength) + (r.readToEnd ? "" : " (read no further)"));
    if (r.inputLength == 0) {
        const std::string why = "nothing follows the load image";
        return finish("no payload: " + why, "has no payload: " + why);
    }
    lines.push_back(r.trailer     ? "trailer: present (stream " + Bytes(r.trailer->streamLength) + ", CRC-32 " +
                                        Hex32(r.trailer->plainCrc) + ")"
                    : r.readToEnd ? "trailer: absent"
                                  : "trailer: not looked for (the payload was read no further)");
    lines.push_back(r.headerWhole ? "declared length: " + Bytes(r.declaredLength)
                                  : "declared length: none (the stream is shorter than its 4-byte header)");
    lines.push_back(r.streamSound ? "decodes whole: yes (" + Bytes(r.produced) + ")"
                                  : "decodes whole: no");
    if (!r.trailer)
        lines.push_back("CRC-32: not checked (no trailer)");
    else if (!r.streamSound)
        lines.push_back("CRC-32: not checked (the stream does not decode whole)");
    else
        lines.push_back(r.crcMatches ? "CRC-32: matches" : "CRC-32: does not match (the bytes give " +
                                                               Hex32(r.producedCrc) + ")");
    std::string problem = r.problem;
    // A Windows program that cannot be loaded takes precedence over a fault in the payload, and
    // makes the patch unsound even when the payload decodes. The old version is looked for only in
    // a payload that is sound.
    if (kind.windowsFault != ExeFault::None)
        problem = std::string("the Windows program ") + DescribeExeFault(kind.windowsFault);
    else if (r.sound && IsUpgradeSource(r.produced, std::span<const uint8_t>(r.producedStart)))
        problem = "it delivers the game's version 1.5 itself, which the upgrade would find again on every run";
    if (problem.empty()) return finish("sound", "");
    return finish("not sound: " + problem, "is not sound: " + problem);
}
