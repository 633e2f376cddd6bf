// tvpack inspect: its report on sound and broken patches, and on files that
// are no patch.
#include "tests/tools/tvpack_fixture.h"

#include "host/buffer_codec.h"
#include "host/exe_format.h"
#include "host/payload.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// A file that is no MZ program has no load image and no payload to speak
// of: inspect says so first and reports nothing read from its bytes.
TEST_F(Tvpack, InspectSaysFirstThatAFileIsNoMzProgram) {
    std::string passwd;
    // 40 lines of 32 bytes make 1280 bytes, far more than an MZ header, so the file is refused for
    // its first bytes and not for its length. Read as a page count, its bytes 4 and 5 (":x") would
    // give 30778 pages.
    for (int i = 0; i < 40; ++i) passwd += "root:x:0:0:root:/root:/bin/bash\n";
    Write("text", Bytes(passwd.begin(), passwd.end()));
    Write("empty", {});
    Write("m", {'M'});
    struct Case {
        const char* args;
        const char* input;
        const char* name;   // in the report
        const char* shown;  // in the message
        const char* why;
    };
    // The single 'M' is too short to hold the signature and gets the same reason as other content,
    // while the empty file has one of its own. /dev/zero has no end, so inspect must decide from
    // the first bytes for that run to finish at all.
    const Case cases[] = {
        {"inspect text", "", "text", "'text'", "it does not begin with \"MZ\""},
        {"inspect -", "cat text", "-", "standard input", "it does not begin with \"MZ\""},
        {"inspect empty", "", "empty", "'empty'", "it is empty"},
        {"inspect m", "", "m", "'m'", "it does not begin with \"MZ\""},
        {"inspect /dev/zero", "", "/dev/zero", "'/dev/zero'", "it does not begin with \"MZ\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = Run(c.args, c.input);
        EXPECT_EQ(r.code, 1);
        // The whole output is compared, so a load image or payload line after these three would
        // fail the test.
        EXPECT_EQ(r.out, std::string("file: ") + c.name + "\nprogram: not an MZ program (" + c.why +
                             ")\nresult: not a patch program\n");
        // Standard input is "-" in the report but spelled out in the message, hence the separate
        // `name` and `shown`.
        EXPECT_EQ(r.err, std::string("tvpack: ") + c.shown + " is not an MZ program (" + c.why +
                             "), so it is no patch program\n");
    }
}

// A patch whose Windows program Windows cannot load is not sound, however
// sound its payload: the combined program's PE headers changed in place,
// and a stub with a PE signature and nothing of a program behind it.
TEST_F(Tvpack, InspectRefusesAPatchWhoseWindowsProgramCannotBeLoaded) {
    // The size comes back below as "5000 bytes" in the expected report; change both together.
    const Bytes plain = GameLike(5000, 7);
    Write("new", plain);
    ASSERT_EQ(Run("build --new new -o patch.exe").code, 0);
    const Bytes patch = Read("patch.exe");
    const size_t peAt = Le32(patch, mz::PeOffset);
    // The optional header follows the 4-byte PE signature and the 20-byte file header.
    const size_t optional = peAt + 24;
    // The section table starts right after the optional header, whose size the file header gives
    // at offset 16, so 20 from the signature.
    const size_t firstSection = optional + Le16(patch, peAt + 20);
    // Each call changes four bytes in a fresh copy of the sound patch, so a case has one fault
    // only, and the payload keeps its place and its content.
    const auto with32 = [&](size_t at, uint32_t value) {
        Bytes b = patch;
        PutLe32(b, at, value);
        return b;
    };
    const std::string combined = "the DOS upgrade program that tvpack carries, combined with another Windows program";
    struct Case {
        const char* name;
        Bytes file;
        std::string kind;
        const char* reason;
    };
    // SizeOfImage is at offset 56 of the optional header. Section headers are 40 bytes long with
    // the address at 12, so the third case gives the second section the first one's address. In
    // the last case filler follows the signature and machine number, so the optional header's kind
    // is unknown; ExpectedPatch sets the page fields, so that its payload is still found.
    const Case cases[] = {
        {"SizeOfImage 0", with32(optional + 56, 0), combined, "has a PE SizeOfImage that"},
        {"SizeOfImage 4 GiB", with32(optional + 56, 0xFFFFFFFF), combined, "has a PE SizeOfImage that"},
        {"two sections at one address", with32(firstSection + 40 + 12, Le32(patch, firstSection + 12)), combined,
         "inside another section"},
        {"a PE signature and nothing behind it", ExpectedPatch(HeaderOnlyPeStub(), plain), "a Windows (PE) program",
         "has a PE optional header of unknown kind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("bad.exe", c.file);
        const RunResult r = Run("inspect bad.exe");
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find("\nprogram: " + c.kind + ", which cannot be loaded\n"), std::string::npos) << r.out;
        // The payload's lines must still report success, which shows that the verdict comes from
        // the Windows program alone.
        EXPECT_NE(r.out.find("\ndecodes whole: yes (5000 bytes)\nCRC-32: matches\nresult: not sound: the Windows "
                             "program "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_TRUE(r.err.starts_with("tvpack: 'bad.exe' is not sound: the Windows program ")) << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    }
}

TEST_F(Tvpack, InspectReportsASoundPatch) {
    const Bytes plain = SampleData(33333, 11);
    Write("new", plain);
    ASSERT_EQ(Run("build --new new -o patch.exe").code, 0);
    // The in-memory packer gives the stream's length, so the report is checked against a value
    // that does not come from tvpack's own output.
    const size_t stream = CompressBuffer(plain).size();
    const size_t image = CombinedImage;
    char crc[16];
    // Eight hex digits with leading zeros, as the report prints them.
    std::snprintf(crc, sizeof crc, "%08x", Crc(plain));

    const RunResult r = Run("inspect patch.exe");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // The page numbers follow from the image size: 1300 bytes would be 3 pages with 276 bytes in
    // the last. The payload's length counts the 16 bytes of the trailer, the trailer's own stream
    // length does not.
    EXPECT_EQ(r.out, "file: patch.exe\n"
                     "load image: " + std::to_string(image) + " bytes (pages " + std::to_string((image + 511) / 512) +
                         ", bytes in the last page " + std::to_string(image % 512) + ")\n"
                     "program: the combined DOS and Windows upgrade program that tvpack carries\n"
                     "payload: offset " + std::to_string(image) + ", length " + std::to_string(stream + 16) +
                         " bytes\n"
                     "trailer: present (stream " + std::to_string(stream) + " bytes, CRC-32 " + crc + ")\n"
                     "declared length: 33333 bytes\n"
                     "decodes whole: yes (33333 bytes)\n"
                     "CRC-32: matches\n"
                     "result: sound\n");

    // A patch without a trailer is checked on the stream's structure alone.
    const Bytes patch = Read("patch.exe");
    // Guards the subtraction below, which would otherwise step back past the beginning of the
    // file.
    ASSERT_GT(patch.size(), TrailerSize);
    // Only the end is removed: the header still gives the same load image, so the payload is found
    // at the same offset.
    Write("bare.exe", Bytes(patch.begin(), patch.end() - TrailerSize));
    const RunResult b = Run("inspect -", "cat bare.exe");
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_NE(b.out.find("trailer: absent\n"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("CRC-32: not checked (no trailer)\n"), std::string::npos) << b.out;
}

TEST_F(Tvpack, InspectRefusesBrokenPatches) {
    const Bytes plain = SampleData(20000, 13);
    Write("new", plain);
    ASSERT_EQ(Run("build --new new -o patch.exe").code, 0);
    const Bytes patch = Read("patch.exe");
    const size_t image = CombinedImage;
    // `n` must not exceed the patch's length.
    const auto cut = [&](size_t n) { return Bytes(patch.begin(), patch.begin() + static_cast<long>(n)); };
    Bytes damaged = patch;
    // Flips one bit halfway through the payload and keeps the file's length, so the header and the
    // trailer stay as they were.
    damaged[image + (patch.size() - image) / 2] ^= 0x10;
    Bytes beyond = patch;  // header claims a load image longer than the file
    // The high byte of the page count: 0x40 makes it at least 16384 pages of 512 bytes, about 8
    // MiB.
    beyond[5] = 0x40;

    struct Case {
        const char* name;
        Bytes file;
        std::string result;
    };
    // Cutting 100 bytes takes the 16 of the trailer and the last 84 of the stream. Cutting one
    // leaves 15 bytes that no longer count as a trailer and so are reported as bytes after the
    // stream. A cut at `image` leaves the load image whole with nothing behind it, and 5 bytes are
    // one short of the header.
    const Case cases[] = {
        {"truncated", cut(patch.size() - 100), "result: not sound: the stream ends before its last item"},
        {"trailer cut short", cut(patch.size() - 1), "result: not sound: 15 bytes follow the stream's last item"},
        {"damaged", damaged, "damaged)"},
        {"no payload", cut(image),
         "payload: offset " + std::to_string(image) + ", length 0 bytes\nresult: no payload: nothing follows"},
        {"header cut", cut(5), "result: no payload: the file is shorter than its 6-byte header"},
        {"image past the end", beyond, "result: no payload: the file (" + std::to_string(patch.size()) + " bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("bad.exe", c.file);
        const RunResult r = Run("inspect bad.exe");
        EXPECT_EQ(r.code, 1);
        // The file's name comes first even when the file is too short for a header.
        EXPECT_TRUE(r.out.starts_with("file: bad.exe\n")) << r.out;
        EXPECT_NE(r.out.find(c.result), std::string::npos) << r.out;
        // Only the beginning is compared, since the cases end in two verdicts, "not sound" and "no
        // payload".
        EXPECT_TRUE(r.err.starts_with("tvpack: 'bad.exe' ")) << r.err;
        EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    }
}

}  // namespace
