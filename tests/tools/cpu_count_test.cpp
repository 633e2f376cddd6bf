// The default thread count: the CPU quota files read as the kernel writes
// them, and the count following the CPUs the process may run on rather than
// the machine's.
#include "tools/cpu_count.h"

#include "engine/parallel_compress.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>
#include <string_view>

#ifdef __linux__
#include <sched.h>
#endif

namespace {

TEST(CpuQuota, ReadAsTheKernelWritesIt) {
    const struct {
        std::string_view text;
        std::optional<unsigned> cpus;
    } cpuMax[] = {
        {"max 100000\n", std::nullopt},  // no limit
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},          // 1.5 CPUs: two threads get the time
        {"50000 100000", 1},
        {"1000 100000\n", 1},
        {"100000 0\n", std::nullopt},    // not the kernel's: neither below
        {"0 100000\n", std::nullopt},
        {"", std::nullopt},
        {"200000\n", std::nullopt},
        {"-1 100000\n", std::nullopt},
        {"2e5 100000\n", std::nullopt},
        {"200000 100000 7\n", std::nullopt},
    };
    for (const auto& [text, cpus] : cpuMax) EXPECT_EQ(CpusOfCpuMax(text), cpus) << "cpu.max '" << text << "'";

    EXPECT_EQ(CpusOfCfsQuota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(CpusOfCfsQuota("300000\n", "100000\n"), 3u);
    EXPECT_EQ(CpusOfCfsQuota("250000\n", "100000\n"), 3u);
    EXPECT_EQ(CpusOfCfsQuota("300000\n", ""), std::nullopt);  // a file that could not be read
    EXPECT_EQ(CpusOfCfsQuota("", "100000\n"), std::nullopt);
}

TEST(DefaultThreads, OneSearcherPerCpuAndTheCoderBeside) {
    EXPECT_EQ(CompressThreadsFor(0), 1u);
    EXPECT_EQ(CompressThreadsFor(1), 1u);  // tvpack runs the serial engine then
    EXPECT_EQ(CompressThreadsFor(2), 3u);
    EXPECT_EQ(CompressThreadsFor(3), 4u);
    EXPECT_LE(CompressThreadsFor(1000), MaxCompressThreads);
    EXPECT_EQ(DefaultCompressThreads(), CompressThreadsFor(UsableCpuCount()));
}

#ifdef __linux__
// As under taskset: the count follows the process's CPUs, not the machine's.
TEST(DefaultThreads, FollowTheCpusTheProcessMayRunOn) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &saved)) cpus.push_back(c);
    for (const size_t keep : {size_t{1}, size_t{2}}) {
        if (cpus.size() < keep) continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < keep; ++i) CPU_SET(cpus[i], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        const unsigned usable = UsableCpuCount();
        const unsigned threads = DefaultCompressThreads();
        ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
        EXPECT_GE(usable, 1u);
        EXPECT_LE(usable, keep);  // a CPU quota may make it fewer still
        EXPECT_EQ(threads, CompressThreadsFor(usable)) << keep << " CPUs";
    }
    EXPECT_LE(UsableCpuCount(), cpus.size());
}
#endif

}  // namespace
