// The CPUs tvpack may compress on, and so its default thread count: not the
// machine's cores but those the process may run on, as the system limits
// it: its CPU affinity (taskset, a job's processor mask) and on Linux the
// CPU quota of its control group (a container, a systemd service with
// CPUQuota=), which lets it use that many CPUs' time at most, whatever it
// runs on. Threads beyond that only wait for one another.
#pragma once

#include <optional>
#include <string_view>

// The thread count of `tvpack compress` and `build` without -j.
unsigned DefaultCompressThreads();

// The CPUs this process may use now, at least 1.
unsigned UsableCpuCount();

// A control group's CPU quota in whole CPUs, rounded up, from its files:
// cgroup v2's cpu.max ("max 100000", or "QUOTA PERIOD" in microseconds),
// or v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1 is none).
// Nothing for no limit, and for text that is not what the kernel writes.
std::optional<unsigned> CpusOfCpuMax(std::string_view cpuMax);
std::optional<unsigned> CpusOfCfsQuota(std::string_view quota, std::string_view period);
