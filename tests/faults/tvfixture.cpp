// Writes the fault tests' fixtures for use outside them (scripts/valgrind.sh):
//
//   tvfixture game DIR NEWFILE   DIR/tarvin.exe (version 1.5), DIR/tvpatch.exe
//                                (checked payload) and NEWFILE (version 1.6)
//   tvfixture data BYTES FILE    BYTES of program-like data
//   tvfixture journal FILE NAME CONTENTS
//                                FILE: the journal of a replacement of NAME
//                                by the file CONTENTS, as the journaled path
//                                leaves it at its commit point
//   tvfixture begun FILE NAME    FILE: the journal of a replacement of NAME
//                                as it stands before its commit point
#include "tests/faults/fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

bool WriteFile(const char* path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (out) return true;
    std::fprintf(stderr, "tvfixture: cannot write %s\n", path);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "game") == 0) {
        const std::string dir = argv[2];
        const bool ok = WriteFile((dir + "/tarvin.exe").c_str(), OldGame()) &&
                        WriteFile((dir + "/tvpatch.exe").c_str(), PatchProgram(true)) && WriteFile(argv[3], NewGame());
        return ok ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "data") == 0) {
        const unsigned long n = std::strtoul(argv[2], nullptr, 10);
        return WriteFile(argv[3], GameLike(static_cast<uint32_t>(n), 20)) ? 0 : 1;
    }
    if (argc == 5 && std::strcmp(argv[1], "journal") == 0) {
        std::ifstream in(argv[4], std::ios::binary);
        const Bytes contents{std::istreambuf_iterator<char>(in), {}};
        return in.bad() || !WriteFile(argv[2], JournalFor(argv[3], contents)) ? 1 : 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "begun") == 0) return WriteFile(argv[2], BegunJournalFor(argv[3])) ? 0 : 1;
    std::fprintf(stderr, "usage: tvfixture game DIR NEWFILE | tvfixture data BYTES FILE | "
                         "tvfixture journal FILE NAME CONTENTS | tvfixture begun FILE NAME\n");
    return 2;
}
