// CompressStream then ExpandStream gives the input back, for sizes around
// the window, look-ahead and block sizes and for several kinds of data,
// with the block contract of both callbacks checked at several output
// capacities; the parallel entry packs each input to the same stream.
#include "engine/parallel_compress.h"
#include "host/buffer_codec.h"

#include "test_data.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

enum class Kind { Random, Zeros, Text, Runs, Records, Executable };

const char* KindName(Kind k) {
    switch (k) {
    case Kind::Random: return "Random";
    case Kind::Zeros: return "Zeros";
    case Kind::Text: return "Text";
    case Kind::Runs: return "Runs";
    case Kind::Records: return "Records";
    case Kind::Executable: return "Executable";
    }
    return "?";
}

std::vector<uint8_t> Make(Kind k, size_t n) {
    switch (k) {
    case Kind::Random: return RandomBytes(n, n + 1);
    case Kind::Zeros: return ZeroBytes(n);
    case Kind::Text: return TextBytes(n, n + 2);
    case Kind::Runs: return RunBytes(n, n + 3);
    case Kind::Records: return RecordBytes(n, n + 4);
    case Kind::Executable: return MachineExecutable(n);
    }
    return {};
}

// Every WriteBlock but the last carries exactly `capacity` bytes, the last
// 1 to `capacity`; none for an empty output.
::testing::AssertionResult BlockContract(const std::vector<WriteCall>& writes, size_t total, unsigned capacity) {
    size_t sum = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        const bool last = i + 1 == writes.size();
        if ((!last && writes[i].size != capacity) || writes[i].size == 0 || writes[i].size > capacity)
            return ::testing::AssertionFailure() << "write " << i << " of " << writes.size() << " carried "
                                                 << writes[i].size << " bytes";
        sum += writes[i].size;
    }
    if (sum != total) return ::testing::AssertionFailure() << "writes carried " << sum << " of " << total;
    return ::testing::AssertionSuccess();
}

void RoundTrip(const std::vector<uint8_t>& input, unsigned capacity) {
    TestHost packer;
    packer.SetInput(Bytes(input));
    packer.SetOutCapacity(capacity);
    packer.Compress(static_cast<uint32_t>(input.size()));
    const std::vector<uint8_t>& packed = packer.output();
    EXPECT_TRUE(BlockContract(packer.writes(), packed.size(), capacity)) << "compressing";
    EXPECT_EQ(packer.area().packedCount, packed.size() - 4);
    // The parallel entry, on a thread count that varies from case to case.
    const unsigned threads = 1 + static_cast<unsigned>((input.size() + capacity) % MaxCompressThreads);
    EXPECT_EQ(CompressBufferParallel(Bytes(input), threads, capacity), packed) << threads << " threads";

    TestHost unpacker;
    unpacker.SetInput(Bytes(packed));
    unpacker.SetOutCapacity(capacity);
    unpacker.Expand();
    EXPECT_TRUE(BlockContract(unpacker.writes(), unpacker.output().size(), capacity)) << "expanding";
    EXPECT_EQ(unpacker.area().producedCount, input.size());
    EXPECT_LE(unpacker.BytesTaken(), packed.size() + 1);
    ASSERT_EQ(unpacker.output().size(), input.size());
    EXPECT_TRUE(unpacker.output() == input) << "expanded bytes differ";
}

using Case = std::tuple<Kind, size_t, unsigned>;

class RoundTrips : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrips, GivesTheInputBack) {
    const auto [kind, size, capacity] = GetParam();
    const auto input = Make(kind, size);
    if (kind == Kind::Executable && input.size() < size) GTEST_SKIP() << "no readable executable of that size";
    RoundTrip(input, capacity);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
    return std::string(KindName(std::get<0>(param.param))) + "_" + std::to_string(std::get<1>(param.param)) +
           "_cap" + std::to_string(std::get<2>(param.param));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RoundTrips,
    ::testing::Combine(::testing::Values(Kind::Random, Kind::Zeros, Kind::Text, Kind::Runs, Kind::Records,
                                         Kind::Executable),
                       ::testing::Values(size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{59}, size_t{60},
                                         size_t{61}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{10239},
                                         size_t{10240}, size_t{10241}, size_t{20480}),
                       ::testing::Values(10240u, 7u, 1u)),
    CaseName);

// About a megabyte, once with whole blocks and once with odd small ones.
INSTANTIATE_TEST_SUITE_P(Megabyte, RoundTrips,
                         ::testing::Values(Case{Kind::Text, 1000003, 10240u}, Case{Kind::Executable, 1 << 20, 10240u},
                                           Case{Kind::Records, 1 << 20, 7u}),
                         CaseName);

}  // namespace
