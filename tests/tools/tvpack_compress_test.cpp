// tvpack compress: the stream it writes, from files and pipes, on any
// number of threads, and the inputs it refuses.
#include "tests/tools/tvpack_fixture.h"

#include "host/buffer_codec.h"
#include "host/payload.h"
#include "tools/dos_program.h"

#include <gtest/gtest.h>


namespace {

TEST_F(Tvpack, CompressAndExpandRoundTripThroughFilesAndPipes) {
    // Empty, one byte, exactly one block, and several blocks with a tail.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{10240}, size_t{70001}}) {
        SCOPED_TRACE(size);
        const Bytes plain = SampleData(size);
        const Bytes packed = CompressBuffer(plain);
        Write("in", plain);
        Write("in.tvp", {'o', 'l', 'd'});  // replaced whole

        RunResult r = Run("compress in in.tvp");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(Read("in.tvp"), packed);

        r = Run("expand in.tvp back");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(Read("back"), plain);

        r = Run("compress - -", "cat in");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), packed);
        EXPECT_EQ(r.err, "");

        r = Run("expand - -", "cat in.tvp");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), plain);

        r = Run("compress - piped.tvp", "cat in");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Read("piped.tvp"), packed);

        EXPECT_EQ(Listing(), (std::set<std::string>{"in", "in.tvp", "back", "piped.tvp"}));
        for (const auto& name : Listing()) fs::remove(dir / name);
    }
}

// Any thread count writes the one stream; -j 1 is the serial engine.
TEST_F(Tvpack, CompressAndBuildWriteTheSameStreamOnAnyThreads) {
    const Bytes plain = SampleData(150000, 7);
    const Bytes packed = CompressBuffer(plain);
    Write("in", plain);
    for (const char* option : {"-j 1", "-j2", "--threads 5", "--threads=16", "-j 8 --"}) {
        SCOPED_TRACE(option);
        const RunResult r = Run(std::string("compress ") + option + " in in.tvp");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Read("in.tvp"), packed);
    }
    ASSERT_EQ(Run("build --new in -o one.exe -j 1").code, 0);
    ASSERT_EQ(Run("build -j 6 --new in -o six.exe").code, 0);
    EXPECT_EQ(Read("one.exe"), Read("six.exe"));
}

TEST_F(Tvpack, CompressRefusesAnInputOfFourGiB) {
    WriteSparse("huge", uint64_t{1} << 32);
    ExpectFailure(Run("compress huge out"), "'huge' is 4 GiB or more");
    EXPECT_EQ(Listing(), (std::set<std::string>{"huge"}));
}

// A pipe's bytes are packed as they come, not first copied aside: under a
// file-size limit below the input's size but above its packed stream's,
// compress and build from a pipe succeed.
TEST_F(Tvpack, PipedInputTakesNoMoreRoomThanItsPackedStream) {
    const Bytes plain(size_t{20} << 20, 0);
    const Bytes packed = CompressBuffer(plain);
    const Bytes program(DosProgramImage().begin(), DosProgramImage().end());
    ASSERT_LT(program.size() + packed.size() + TrailerSize, 1000u * 512);
    // The DOS program alone: the combined one would not leave room for the
    // stream under this limit.
    for (const char* line : {"ulimit -f 1000; head -c 20971520 /dev/zero | TVPACK compress - out",
                             "ulimit -f 1000; head -c 20971520 /dev/zero | TVPACK compress -j 1 - - >out",
                             "ulimit -f 1000; head -c 20971520 /dev/zero | TVPACK build --dos-only --new - -o out"}) {
        SCOPED_TRACE(line);
        const RunResult r = Shell(line);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Read("out"), std::string(line).find("build") == std::string::npos ? packed
                                                                                    : ExpectedPatch(program, plain));
        EXPECT_EQ(Listing(), std::set<std::string>{"out"});
        fs::remove(dir / "out");
    }
}

}  // namespace
