// tvpack expand: the streams it refuses, and the one it accepts with its
// check trailer; an input without end.
#include "tests/tools/tvpack_fixture.h"

#include "host/buffer_codec.h"

#include <gtest/gtest.h>


namespace {

TEST_F(Tvpack, ExpandRefusesUnsoundStreamsAndLeavesOutAlone) {
    const Bytes plain = SampleData(30000);
    const Bytes packed = CompressBuffer(plain);
    const auto cut = [&](size_t n) { return Bytes(packed.begin(), packed.begin() + static_cast<long>(n)); };
    const auto plus = [&](const Bytes& tail) {
        Bytes b = packed;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    Bytes longer = packed;  // declares one byte more than its items make
    longer[0] = static_cast<uint8_t>(longer[0] + 1);
    Bytes flipped = packed;  // a bit error that the stream's structure alone hides
    flipped[packed.size() / 2] ^= 0x10;
    Bytes huge = packed;  // more than any stream of this size can make
    huge[0] = huge[1] = huge[2] = huge[3] = 0xFF;

    struct Case {
        const char* name;
        Bytes stream;
        std::string reason;
    };
    const Case cases[] = {
        {"empty", {}, "shorter than its 4-byte header"},
        {"header cut", cut(3), "shorter than its 4-byte header"},
        {"last byte cut", cut(packed.size() - 1), "ends before its last item"},
        {"half cut", cut(packed.size() / 2), "ends before its last item"},
        {"longer declared", longer, "ends before its last item"},
        {"one stray byte", plus({0}), "1 byte follows the stream's last item"},
        {"stray bytes", plus(Bytes(100, 0xAA)), "100 bytes follow the stream's last item"},
        {"trailer with wrong CRC", WithTrailer(packed, Crc(plain) ^ 1), "do not match the trailer's CRC-32"},
        {"bit error behind a trailer", WithTrailer(flipped, Crc(plain)), "(damaged)"},
        {"stream behind a trailer", plus(WithTrailer(packed, Crc(plain))), "follow the stream's last item"},
        {"declares 4 GiB", huge, "declares 4294967295 bytes, more than its " + std::to_string(packed.size()) +
                                     " bytes can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("bad.tvp", c.stream);
        Write("out", {'k', 'e', 'e', 'p'});
        ExpectFailure(Run("expand bad.tvp out"), std::string("'bad.tvp' is not a sound packed stream: "));
        ExpectFailure(Run("expand bad.tvp out"), c.reason);
        EXPECT_EQ(ReadText("out"), "keep");

        ExpectFailure(Run("expand - -", "cat bad.tvp"), "standard input is not a sound packed stream");
        fs::remove(dir / "out");
        ExpectFailure(Run("expand bad.tvp out"), c.reason);
        EXPECT_EQ(Listing(), (std::set<std::string>{"bad.tvp"}));
    }
}

TEST_F(Tvpack, ExpandAcceptsAStreamWithItsCheckTrailer) {
    const Bytes plain = SampleData(25000, 7);
    Write("checked.tvp", WithTrailer(CompressBuffer(plain), Crc(plain)));
    const RunResult r = Run("expand checked.tvp out");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(Read("out"), plain);
}

// An input without end is refused as soon as the bytes after the stream's
// last item prove it unsound, with the usual line; `timeout` turns a tvpack
// that reads on for ever into a failure instead of a hung test.
TEST_F(Tvpack, EndlessInputIsRefusedOnceItCannotBeSound) {
    const Bytes plain = SampleData(30000);
    Write("in.tvp", CompressBuffer(plain));
    ASSERT_EQ(Run("build --new in.tvp -o patch.exe").code, 0);
    struct Case {
        const char* line;
        const char* reason;  // on standard error
        bool report;         // inspect's report comes first, on standard output
    };
    const Case cases[] = {
        {"timeout 20 TVPACK expand /dev/zero out", "'/dev/zero' is not a sound packed stream: at least", false},
        {"{ cat in.tvp; yes; } | timeout 20 TVPACK expand - out", "standard input is not a sound packed stream: at least",
         false},
        {"{ head -c 6 patch.exe; cat /dev/zero; } | timeout 20 TVPACK inspect -", "standard input is not sound: at least",
         true},
        {"{ cat patch.exe; yes; } | timeout 20 TVPACK inspect -", "standard input is not sound: at least", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const RunResult r = Shell(c.line);
        if (c.report) {
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.out.find("\nresult: not sound: at least"), std::string::npos) << r.out;
            EXPECT_EQ(CountLines(r.err), 1u) << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        } else {
            ExpectFailure(r, c.reason);
        }
        EXPECT_NE(r.err.find(" bytes follow the stream's last item"), std::string::npos) << r.err;
        EXPECT_EQ(Listing(), (std::set<std::string>{"in.tvp", "patch.exe"}));
    }
}

}  // namespace
