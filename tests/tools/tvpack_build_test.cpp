// tvpack build: the patch it writes, byte for byte, with each program it
// can carry or take, and what it refuses before it writes anything.
#include "tests/tools/tvpack_fixture.h"

#include "host/buffer_codec.h"
#include "host/exe_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace {

TEST_F(Tvpack, BuildRefusesAnEmptyNewFile) {
    Write("empty", {});
    ExpectFailure(Run("build --new empty -o patch.exe"), "'empty' is empty");
    ExpectFailure(Run("build --new - -o patch.exe", "printf ''"), "standard input is empty");
    EXPECT_EQ(Listing(), (std::set<std::string>{"empty"}));
}

TEST_F(Tvpack, BuildWritesStubPayloadAndTrailer) {
    const Bytes plain = GameLike(40000, 5);
    Write("new", plain);
    struct Case {
        const char* name;
        Bytes stub;
        const char* kind;  // as inspect names it
    };
    const Case cases[] = {
        {"MZ stub ending inside a page", MzStub(1000), "a DOS (MZ) program"},
        {"MZ stub of whole pages", MzStub(1024), "a DOS (MZ) program"},
        {"PE stub", WindowsProgram, "a Windows (PE) program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("stub", c.stub);
        const RunResult r = Run("build --new new -o patch.exe --stub stub");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        const Bytes patch = Read("patch.exe");
        EXPECT_EQ(patch, ExpectedPatch(c.stub, plain));
        ASSERT_GE(patch.size(), 6u);
        EXPECT_EQ(LoadImageSize(Field16(patch, 2), Field16(patch, 4)), c.stub.size());
        const RunResult inspect = Run("inspect patch.exe");
        EXPECT_NE(inspect.out.find(std::string("\nprogram: ") + c.kind + "\n"), std::string::npos) << inspect.out;
    }
    EXPECT_EQ(Listing(), (std::set<std::string>{"new", "stub", "patch.exe"}));

    // Standard input as NEWFILE, standard output as OUT.
    const RunResult r = Run("build --new=- --stub stub --output -", "cat new");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), ExpectedPatch(cases[2].stub, plain));
}

TEST_F(Tvpack, BuildWithTheDosProgramAlone) {
    const Bytes plain = SampleData(12345, 9);
    Write("new", plain);
    const RunResult r = Run("build --new new -o patch.exe --dos-only");
    EXPECT_EQ(r.code, 0) << r.err;
    const Bytes& program = DosProgram;
    EXPECT_EQ(Read("patch.exe"), ExpectedPatch(program, plain));

    // An MZ image that DOS loads as it stands: its header describes exactly
    // this file, no relocations, a fixed amount of memory (minimum and
    // maximum equal), the code at the module's start in a segment of at
    // most 64 KiB, and the stack in the data segment above it, inside the
    // memory that DOS grants and below 64 KiB.
    const unsigned headerBytes = Field16(program, 8) * 16u;
    const size_t module = program.size() - headerBytes;
    EXPECT_EQ(Field16(program, 0), 0x5A4D);
    EXPECT_EQ(LoadImageSize(Field16(program, 2), Field16(program, 4)), program.size());
    EXPECT_EQ(Field16(program, 6), 0);
    EXPECT_EQ(Field16(program, 0x0A), Field16(program, 0x0C));
    EXPECT_EQ(Field16(program, 0x16), 0);  // CS
    const unsigned codeBytes = Field16(program, 0x0E) * 16u;  // SS: the code's paragraphs
    EXPECT_LE(codeBytes, 0x10000u);
    EXPECT_LT(Field16(program, 0x14), codeBytes);  // IP
    const size_t dataInFile = module - codeBytes;
    const size_t dataSegment = (dataInFile + 15) / 16 * 16 + Field16(program, 0x0A) * 16u;
    EXPECT_LE(Field16(program, 0x10), dataSegment);  // SP
    EXPECT_LE(dataSegment, 0x10000u);

    const RunResult inspect = Run("inspect patch.exe");
    EXPECT_EQ(inspect.code, 0) << inspect.err;
    EXPECT_NE(inspect.out.find("program: the DOS upgrade program that tvpack carries\n"), std::string::npos)
        << inspect.out;
}

// The PE checksum as a reader of its own takes it: 32-bit words with the
// carries folded in, the CheckSum field left out, folded to 16 bits, plus
// the file's length.
uint32_t PeChecksumOf(const Bytes& file, size_t fieldAt) {
    Bytes padded = file;
    padded.resize((file.size() + 3) / 4 * 4, 0);
    uint64_t sum = 0;
    for (size_t i = 0; i < padded.size(); i += 4) {
        if (i == fieldAt) continue;
        sum += Le32(padded, i);
        sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum += sum >> 16;
    return static_cast<uint32_t>((sum & 0xFFFF) + file.size());
}

// What a combined patch must be: the layout of host/exe_format.h, byte for
// byte, with the checksum over the whole file.
void ExpectCombinedPatch(const Bytes& patch, const Bytes& windows, const Bytes& plain) {
    const size_t peAt = Le32(windows, 0x3C);
    const size_t checksumAt = peAt + 24 + 64;
    const size_t header = (windows.size() + 15) / 16 * 16;
    const size_t dosHeader = Le16(DosProgram, 8) * 16u;
    const size_t image = header + DosProgram.size() - dosHeader;
    ASSERT_GT(patch.size(), image);
    // The DOS program's entry, stack and memory; no relocations.
    for (const unsigned field : {0x00u, 0x0Au, 0x0Cu, 0x0Eu, 0x10u, 0x12u, 0x14u, 0x16u, 0x1Au})
        EXPECT_EQ(Le16(patch, field), Le16(DosProgram, field)) << "MZ field at " << field;
    EXPECT_EQ(Le16(patch, 6), 0);
    EXPECT_EQ(Le16(patch, 8) * 16u, header);
    EXPECT_EQ(Le16(patch, 0x18), 0x40);
    EXPECT_EQ(Le32(patch, 0x3C), peAt);
    EXPECT_EQ(LoadImageSize(Le16(patch, 2), Le16(patch, 4)), image);
    // The Windows program in place from 0x40 on, but for its checksum.
    for (size_t i = 0x40; i < windows.size(); ++i)
        if (i - checksumAt >= 4 && patch[i] != windows[i]) {
            ADD_FAILURE() << "the Windows program differs at " << i;
            break;
        }
    EXPECT_TRUE(std::all_of(patch.begin() + static_cast<long>(windows.size()), patch.begin() + static_cast<long>(header),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(DosProgram.begin() + static_cast<long>(dosHeader), DosProgram.end(),
                           patch.begin() + static_cast<long>(header)));
    const Bytes payload(patch.begin() + static_cast<long>(image), patch.end());
    EXPECT_EQ(payload, WithTrailer(CompressBuffer(plain), Crc(plain)));
    EXPECT_EQ(Le32(patch, checksumAt), PeChecksumOf(patch, checksumAt));
}

TEST_F(Tvpack, BuildCombinesTheDosAndTheWindowsProgramByDefault) {
    const Bytes plain = GameLike(23456, 4);
    Write("new", plain);
    // Another Windows program: the carried one with other code bytes.
    Bytes other = WindowsProgram;
    const size_t text = Le32(other, Le32(other, 0x3C) + 24 + Le16(other, Le32(other, 0x3C) + 20) + 20);
    other[text + 100] ^= 0xFF;
    Write("other.exe", other);
    struct Case {
        const char* args;
        const char* input;
        const Bytes& windows;
        const char* kind;
    };
    const Case cases[] = {
        {"build --new new -o patch.exe", "", WindowsProgram,
         "the combined DOS and Windows upgrade program that tvpack carries"},
        {"build --new - -o patch.exe", "cat new", WindowsProgram,
         "the combined DOS and Windows upgrade program that tvpack carries"},
        {"build --new new -o patch.exe --windows other.exe", "", other,
         "the DOS upgrade program that tvpack carries, combined with another Windows program"},
        {"build --new new -o patch.exe --windows -", "cat other.exe", other,
         "the DOS upgrade program that tvpack carries, combined with another Windows program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = Run(c.args, c.input);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        ExpectCombinedPatch(Read("patch.exe"), c.windows, plain);
        const RunResult inspect = Run("inspect patch.exe");
        EXPECT_EQ(inspect.code, 0) << inspect.err;
        EXPECT_NE(inspect.out.find(std::string("\nprogram: ") + c.kind + "\n"), std::string::npos) << inspect.out;
        EXPECT_EQ(Listing(), (std::set<std::string>{"new", "other.exe", "patch.exe"}));
    }
    // Standard output is written in one go, checksum and all.
    const RunResult r = Run("build --new new -o -");
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectCombinedPatch(Bytes(r.out.begin(), r.out.end()), WindowsProgram, plain);
}

// A Windows program that the combined file cannot carry is refused in one
// line before anything is written.
TEST_F(Tvpack, BuildRefusesWindowsProgramsThatCannotBeCombined) {
    Write("new", SampleData(3000));
    const Bytes& pe = WindowsProgram;
    const size_t peAt = Le32(pe, 0x3C);
    const size_t optional = peAt + 24;
    const size_t firstSection = optional + Le16(pe, peAt + 20);
    const auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = pe;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    const auto with32 = [&](size_t at, uint32_t value) {
        Bytes b = pe;
        PutLe32(b, at, value);
        return b;
    };
    Bytes overlay = pe;
    overlay.insert(overlay.end(), {'m', 'o', 'r', 'e'});
    struct Case {
        const char* name;
        Bytes program;
        const char* reason;
    };
    const Case cases[] = {
        {"no MZ signature", with(0, {'Z'}), "does not begin with the MZ signature"},
        {"cut inside the MZ header", Bytes(pe.begin(), pe.begin() + 50), "is shorter than its MZ header"},
        {"e_lfanew past the end", with(0x3C, {0xF0, 0xFF, 0x0F, 0}), "no PE header offset (e_lfanew)"},
        {"e_lfanew inside the MZ header", with(0x3C, {0x20, 0, 0, 0}), "no PE header offset (e_lfanew)"},
        {"no PE signature", with(peAt, {'X'}), "no PE signature"},
        {"cut inside the PE headers", Bytes(pe.begin(), pe.begin() + static_cast<long>(optional + 40)),
         "ends inside its PE headers"},
        {"unknown optional header", with(optional, {0x07, 0x01}), "optional header of unknown kind"},
        {"a DLL", with(peAt + 23, {0x21}), "or a DLL"},
        {"file alignment no power of two", with(optional + 36, {0x00, 0x03}), "no power of two"},
        {"SizeOfHeaders past the end", with(optional + 60, {0, 0, 0, 0x10}), "SizeOfHeaders"},
        {"no sections", with(peAt + 6, {0, 0}), "no PE sections"},
        {"section data past the end", with(firstSection + 20, {0, 0, 0, 0x7F}), "past the file's end"},
        {"SizeOfImage 0", with32(optional + 56, 0), "SizeOfImage"},
        {"SizeOfImage 4 GiB", with32(optional + 56, 0xFFFFFFFF), "SizeOfImage"},
        {"two sections at one address", with32(firstSection + 40 + 12, Le32(pe, firstSection + 12)),
         "inside another section"},
        {"an overlay", overlay, "an overlay"},
        {"a certificate", with(optional + 92 + 4 + 4 * 8 + 4, {0x10}), "is signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("windows.exe", c.program);
        Write("patch.exe", {'k', 'e', 'e', 'p'});
        const RunResult r = Run("build --new new -o patch.exe --windows windows.exe");
        ExpectFailure(r, c.reason);
        EXPECT_TRUE(r.err.starts_with("tvpack: Windows program 'windows.exe' ")) << r.err;
        EXPECT_EQ(ReadText("patch.exe"), "keep");
        EXPECT_EQ(Listing(), (std::set<std::string>{"new", "windows.exe", "patch.exe"}));
    }
    // Too long for the header's paragraph count, from a file and a pipe;
    // the longest that fits is only looked at.
    WriteSparse("large.exe", 1048561, Bytes(pe.begin(), pe.begin() + 64));
    for (const auto& [args, input] : {std::pair{"--windows large.exe", ""}, std::pair{"--windows -", "cat large.exe"}}) {
        SCOPED_TRACE(args);
        ExpectFailure(Run(std::string("build --new new -o patch.exe ") + args, input),
                      "is longer than 1,048,560 bytes");
    }
    ASSERT_EQ(truncate(Path("large.exe").c_str(), 1048560), 0);
    ExpectFailure(Run("build --new new -o patch.exe --windows large.exe"), "no PE signature");
}

TEST_F(Tvpack, BuildRefusesBadStubsAndHugeFiles) {
    Write("new", SampleData(3000));
    Bytes noSignature = MzStub(100);
    noSignature[0] = 'Z';
    const Bytes shortStub = MzStub(27);
    Write("nosig", noSignature);
    Write("short", shortStub);
    WriteSparse("long", uint64_t{65535} * 512 + 1, MzStub(64));
    WriteSparse("huge", uint64_t{1} << 32);

    struct Case {
        const char* args;
        const char* reason;
    };
    const Case cases[] = {
        {"build --new new -o patch.exe --stub nosig", "stub 'nosig' does not begin with the MZ signature"},
        {"build --new new -o patch.exe --stub short", "stub 'short' is shorter than the 28-byte MZ header"},
        {"build --new new -o patch.exe --stub long", "stub 'long' is too long"},
        {"build --new huge -o patch.exe", "'huge' is 4 GiB or more"},
        {"build --new - -o patch.exe --stub long", "stub 'long' is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Write("patch.exe", {'k', 'e', 'e', 'p'});
        ExpectFailure(Run(c.args, "cat new"), c.reason);
        EXPECT_EQ(ReadText("patch.exe"), "keep");
        fs::remove(dir / "patch.exe");
        ExpectFailure(Run(c.args, "cat new"), c.reason);
        EXPECT_EQ(Listing(), (std::set<std::string>{"new", "nosig", "short", "long", "huge"}));
    }

    // The longest stub that the page count can describe still goes.
    ASSERT_EQ(truncate(Path("long").c_str(), off_t{65535} * 512), 0);
    const RunResult r = Run("build --new new -o patch.exe --stub long");
    EXPECT_EQ(r.code, 0) << r.err;
    const Bytes head = Read("patch.exe");
    EXPECT_EQ(Field16(head, 2), 0);
    EXPECT_EQ(Field16(head, 4), 65535);
}

// The old version as the new one would be found again by every run of the
// patch: refused in one line, from a file or a pipe, for every kind of
// patch, and nothing written. A new version that is no MZ program is only
// warned of.
TEST_F(Tvpack, BuildRefusesTheOldVersionAndWarnsOfNoMzProgram) {
    Write("old.exe", OldVersion());
    Write("stub", MzStub(1000));
    for (const char* program : {"", " --dos-only", " --stub stub"}) {
        for (const auto& [newFile, input] : {std::pair{"old.exe", ""}, std::pair{"-", "cat old.exe"}}) {
            const std::string args = std::string("build --new ") + newFile + " -o patch.exe" + program;
            SCOPED_TRACE(args);
            Write("patch.exe", {'k', 'e', 'e', 'p'});
            ExpectFailure(Run(args, input), "is version 1.5 of the game");
            EXPECT_EQ(ReadText("patch.exe"), "keep");
            fs::remove(dir / "patch.exe");
        }
    }
    EXPECT_EQ(Listing(), (std::set<std::string>{"old.exe", "stub"}));

    // What is not the old version goes in as ever: a byte longer, or one
    // header byte other.
    Bytes longer = OldVersion();
    longer.push_back(0);
    Bytes other = OldVersion();
    other[15] ^= 1;
    for (const Bytes& plain : {longer, other}) {
        Write("new", plain);
        const RunResult r = Run("build --new new -o patch.exe --stub stub");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Read("patch.exe"), ExpectedPatch(MzStub(1000), plain));
    }

    // Not an MZ program: one line of warning, and the patch all the same.
    const Bytes text = SampleData(5000, 6);
    Write("new", text);
    for (const auto& [newFile, input, shown] :
         {std::tuple{"new", "", "'new'"}, std::tuple{"-", "cat new", "standard input"}}) {
        SCOPED_TRACE(newFile);
        const RunResult r = Run(std::string("build --new ") + newFile + " -o patch.exe --stub stub", input);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, std::string("tvpack: warning: ") + shown +
                             " is not an MZ program (it does not begin with \"MZ\"), unlike the game's executable; "
                             "the patch is built all the same\n");
        EXPECT_EQ(Read("patch.exe"), ExpectedPatch(MzStub(1000), text));
    }

    // A patch that delivers the old version, made otherwise, is not sound.
    Write("bad.exe", ExpectedPatch(MzStub(1000), OldVersion()));
    const RunResult r = Run("inspect bad.exe");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("\ndecodes whole: yes (160096 bytes)\nCRC-32: matches\nresult: not sound: it delivers the "
                         "game's version 1.5 itself"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
}

}  // namespace
