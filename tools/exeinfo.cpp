// exeinfo: MZ and PE facts from host/exe_format.h for the build and the
// shell suites, so that no script reads a header on its own.
//
//   exeinfo load-image FILE
//       prints where FILE's MZ load image ends, which is where a patch
//       program's payload begins
//   exeinfo check-combine DOS WINDOWS
//       checks that the two programs make a sound combined program; says
//       what is wrong with which one otherwise
//
// Exit status: 0 on success, 1 with one line on standard error when a file
// cannot be read or fails the check, 2 for a wrong command line.
#include "host/exe_format.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool ReadWhole(const char* name, std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "exeinfo: cannot open '%s'\n", name);
        return false;
    }
    uint8_t chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) != 0) bytes.insert(bytes.end(), chunk, chunk + n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) std::fprintf(stderr, "exeinfo: cannot read '%s'\n", name);
    return !failed;
}

int LoadImage(const char* name) {
    std::vector<uint8_t> bytes;
    if (!ReadWhole(name, bytes)) return 1;
    if (bytes.size() < MzRecordSize) {
        std::fprintf(stderr, "exeinfo: '%s' is shorter than the 6 bytes that give its load image\n", name);
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(LoadImageSizeOf(std::span<const uint8_t>(bytes).first<MzRecordSize>())));
    return 0;
}

int CheckCombine(const char* dosName, const char* windowsName) {
    std::vector<uint8_t> dos, windows;
    if (!ReadWhole(dosName, dos) || !ReadWhole(windowsName, windows)) return 1;
    const CombinedPlan plan = PlanCombined(dos, windows);
    if (plan.fault == ExeFault::None) return 0;
    std::fprintf(stderr, "exeinfo: %s program '%s' %s\n", plan.dosAtFault ? "DOS" : "Windows",
                 plan.dosAtFault ? dosName : windowsName, DescribeExeFault(plan.fault));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "load-image" && argc == 3) return LoadImage(argv[2]);
    if (command == "check-combine" && argc == 4) return CheckCombine(argv[2], argv[3]);
    std::fputs("usage: exeinfo load-image FILE | exeinfo check-combine DOS WINDOWS\n", stderr);
    return 2;
}
