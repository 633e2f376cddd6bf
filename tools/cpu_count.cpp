// The POSIX and Windows halves of the usable CPU count (see cpu_count.h).
#include "tools/cpu_count.h"

#include "engine/parallel_compress.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <thread>

#ifdef _WIN32
#include "platform/win32/windows_headers.h"
#elif defined(__linux__)
#include <sched.h>
#endif

namespace {

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

// A whole decimal number of at most 18 digits, the kernel's microseconds.
std::optional<uint64_t> Number(std::string_view text) {
    uint64_t n = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, n);
    if (text.empty() || text.size() > 18 || failure != std::errc{} || stop != end) return std::nullopt;
    return n;
}

std::optional<unsigned> CpusOf(uint64_t quota, uint64_t period) {
    if (quota == 0 || period == 0) return std::nullopt;
    const uint64_t cpus = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<uint64_t>(cpus, 1u << 16));
}

// The CPUs the scheduler lets this process run on, 0 when it will not say.
unsigned AffinityCpus();
// The tightest CPU quota of the control groups this process is in.
std::optional<unsigned> CgroupCpuLimit();

}  // namespace

std::optional<unsigned> CpusOfCpuMax(std::string_view cpuMax) {
    cpuMax = Trimmed(cpuMax);
    const size_t blank = cpuMax.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view quota = cpuMax.substr(0, blank);
    const auto period = Number(cpuMax.substr(blank + 1));
    if (quota == "max" || !period) return std::nullopt;
    const auto q = Number(quota);
    return q ? CpusOf(*q, *period) : std::nullopt;
}

std::optional<unsigned> CpusOfCfsQuota(std::string_view quota, std::string_view period) {
    const auto q = Number(Trimmed(quota));  // -1, no limit, is no number here
    const auto p = Number(Trimmed(period));
    return q && p ? CpusOf(*q, *p) : std::nullopt;
}

unsigned UsableCpuCount() {
    unsigned cpus = AffinityCpus();
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    if (const auto limit = CgroupCpuLimit(); limit && (cpus == 0 || *limit < cpus)) cpus = *limit;
    return std::max(cpus, 1u);
}

unsigned DefaultCompressThreads() { return CompressThreadsFor(UsableCpuCount()); }

namespace {

#ifdef _WIN32

unsigned AffinityCpus() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
}

std::optional<unsigned> CgroupCpuLimit() { return std::nullopt; }

#elif defined(__linux__)

unsigned AffinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails on a machine of more CPUs than the set holds; then the count
    // of the machine has to do.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// The start of a small file of the kernel's, or "" when it cannot be read.
std::string ReadSmallFile(const std::string& name) {
    std::string text;
    FILE* const file = std::fopen(name.c_str(), "re");
    if (file == nullptr) return text;
    char buffer[4096];
    size_t n;
    while (text.size() < 65536 && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

void Tighten(std::optional<unsigned>& limit, std::optional<unsigned> more) {
    if (more && (!limit || *more < *limit)) limit = more;
}

// Calls visit(dir) for the group's directory and every one above it, up to
// the hierarchy's root; a path that is not plain (it climbs out with "..",
// as one outside a cgroup namespace does) names nothing to read.
template <typename Visit>
void ForGroupAndAncestors(std::string_view path, Visit visit) {
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string_view::npos) return;
    std::string dir(path);
    for (;;) {
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        visit(dir == "/" ? std::string() : dir);
        if (dir == "/") return;
        dir.resize(std::max<size_t>(dir.rfind('/'), 1));
    }
}

bool HasController(std::string_view controllers, std::string_view name) {
    while (!controllers.empty()) {
        const size_t comma = std::min(controllers.find(','), controllers.size());
        if (controllers.substr(0, comma) == name) return true;
        controllers.remove_prefix(std::min(comma + 1, controllers.size()));
    }
    return false;
}

// /proc/self/cgroup has a line "ID:CONTROLLERS:PATH" per hierarchy: v2's
// with no controllers, v1's with "cpu" among them for the CPU quota.
std::optional<unsigned> CgroupCpuLimit() {
    std::optional<unsigned> limit;
    const std::string self = ReadSmallFile("/proc/self/cgroup");
    std::string_view rest = self;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (controllers.empty()) {
            ForGroupAndAncestors(path, [&](const std::string& dir) {
                Tighten(limit, CpusOfCpuMax(ReadSmallFile("/sys/fs/cgroup" + dir + "/cpu.max")));
            });
        } else if (HasController(controllers, "cpu")) {
            for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                ForGroupAndAncestors(path, [&](const std::string& dir) {
                    const std::string base = mount + dir;
                    Tighten(limit, CpusOfCfsQuota(ReadSmallFile(base + "/cpu.cfs_quota_us"),
                                                  ReadSmallFile(base + "/cpu.cfs_period_us")));
                });
            }
        }
    }
    return limit;
}

#else

unsigned AffinityCpus() { return 0; }
std::optional<unsigned> CgroupCpuLimit() { return std::nullopt; }

#endif

}  // namespace
