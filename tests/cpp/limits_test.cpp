// The limits of a process's control groups, read from fixture folders laid
// out as the kernel lays out cgroup v1 and v2: where the groups are, the
// memory left under the least of the limits up the chain, and the CPU quota
// rounded up.
#include "core/os/limits.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_dir.hpp"

namespace tarnvale::limits {
namespace {

using tarnvale::testing::TempDir;

constexpr long long MiB = 1024 * 1024;

// A mount table of a machine with v1 controllers and the unified hierarchy
// beside them (as this kind of machine mounts them), below `root`.
std::string hybrid_mounts(const std::string& root) {
  return "32 23 0:29 / " + root + " rw,relatime - tmpfs tmpfs rw,mode=755\n" +
         "33 32 0:30 / " + root + "/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n" +
         "36 32 0:33 / " + root + "/memory rw,relatime - cgroup cgroup rw,memory\n" +
         "42 32 0:39 / " + root + "/unified rw,relatime - cgroup2 cgroup2 rw\n";
}

TEST(Locate, V1ControllersTakePrecedenceOverTheUnifiedHierarchy) {
  const Groups g = locate(hybrid_mounts("/sys/fs/cgroup"),
                          "9:name=systemd:/\n4:memory:/slurm/uid_0/job_7\n2:cpu,cpuacct:/slurm/uid_0/job_7\n0::/\n");
  EXPECT_EQ(g.memory.version, 1);
  EXPECT_EQ(g.memory.folders, (std::vector<std::string>{"/sys/fs/cgroup/memory/slurm/uid_0/job_7",
                                                        "/sys/fs/cgroup/memory/slurm/uid_0",
                                                        "/sys/fs/cgroup/memory/slurm", "/sys/fs/cgroup/memory"}));
  EXPECT_EQ(g.cpu.version, 1);
  EXPECT_EQ(g.cpu.folders.front(), "/sys/fs/cgroup/cpu,cpuacct/slurm/uid_0/job_7");
}

TEST(Locate, UnifiedOnlyAndMountRootsAndEscapes) {
  // cgroup v2 alone, mounted at a path with a blank (escaped as \040).
  Groups g = locate("29 23 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n", "0::/user.slice/run-1.scope\n");
  EXPECT_EQ(g.memory.version, 2);
  EXPECT_EQ(g.memory.folders, (std::vector<std::string>{"/sys/fs/my cgroup/user.slice/run-1.scope",
                                                        "/sys/fs/my cgroup/user.slice", "/sys/fs/my cgroup"}));
  EXPECT_EQ(g.cpu.folders, g.memory.folders);
  // A container sees its own group mounted as the root of the hierarchy.
  g = locate("50 40 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/docker/abc/inner\n");
  EXPECT_EQ(g.memory.folders, (std::vector<std::string>{"/sys/fs/cgroup/inner", "/sys/fs/cgroup"}));
  // A group outside what is mounted counts as the mount point.
  g = locate("50 40 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/\n");
  EXPECT_EQ(g.memory.folders, (std::vector<std::string>{"/sys/fs/cgroup"}));
  // No control groups at all (another system, or none mounted).
  g = locate("", "");
  EXPECT_EQ(g.memory.version, 0);
  EXPECT_TRUE(g.memory.folders.empty());
  EXPECT_FALSE(memory_room(g.memory));
  EXPECT_FALSE(cpu_quota(g.cpu));
}

TEST(MemoryRoom, V1TheLeastRoomUpTheChainLessReclaimableCache) {
  TempDir d;
  const std::string mem = d / "memory";
  const std::string job = mem + "/slurm/job_7";
  // The root: no limit (the kernel's page-rounded maximum).
  TempDir::write(mem + "/memory.limit_in_bytes", "9223372036854771712\n");
  TempDir::write(mem + "/memory.usage_in_bytes", "8000000000\n");
  // The job: 1000 MiB, 700 MiB used of which 300 MiB file cache (100
  // inactive, 200 active: both reclaimable), as the hierarchy's totals.
  TempDir::write(job + "/memory.limit_in_bytes", std::to_string(1000 * MiB) + "\n");
  TempDir::write(job + "/memory.usage_in_bytes", std::to_string(700 * MiB) + "\n");
  TempDir::write(job + "/memory.stat", "cache 0\ninactive_file 1\nactive_file 2\ntotal_inactive_file " +
                                           std::to_string(100 * MiB) + "\ntotal_active_file " +
                                           std::to_string(200 * MiB) + "\n");
  const Groups g = locate(hybrid_mounts(d.str()), "4:memory:/slurm/job_7\n2:cpu,cpuacct:/\n");
  ASSERT_EQ(g.memory.folders.size(), 3u);
  std::optional<MemoryRoom> r = memory_room(g.memory);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->room, static_cast<std::uint64_t>(600 * MiB));
  EXPECT_EQ(r->limit, static_cast<std::uint64_t>(1000 * MiB));
  // A tighter parent (the room is its, though its limit is larger).
  TempDir::write(mem + "/slurm/memory.limit_in_bytes", std::to_string(2000 * MiB) + "\n");
  TempDir::write(mem + "/slurm/memory.usage_in_bytes", std::to_string(1900 * MiB) + "\n");
  r = memory_room(g.memory);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->room, static_cast<std::uint64_t>(100 * MiB));
  EXPECT_EQ(r->limit, static_cast<std::uint64_t>(2000 * MiB));
  // Over the limit: no room at all.
  TempDir::write(job + "/memory.usage_in_bytes", std::to_string(1400 * MiB) + "\n");
  TempDir::write(job + "/memory.stat", "total_inactive_file 0\n");
  EXPECT_EQ(memory_room(g.memory)->room, 0u);
}

TEST(MemoryRoom, V2MaxAndCurrentNoLimitAndUnreadable) {
  TempDir d;
  const std::string root = d / "cg";
  const std::string scope = root + "/user.slice/run.scope";
  TempDir::write(root + "/user.slice/memory.max", "max\n");
  TempDir::write(root + "/user.slice/memory.current", "123\n");
  TempDir::write(scope + "/memory.max", std::to_string(256 * MiB) + "\n");
  TempDir::write(scope + "/memory.current", std::to_string(100 * MiB) + "\n");
  TempDir::write(scope + "/memory.stat", "anon 1\nfile 2\ninactive_file " + std::to_string(10 * MiB) +
                                             "\nactive_file " + std::to_string(30 * MiB) + "\n");
  const Chain c = locate("29 23 0:26 / " + root + " rw - cgroup2 cgroup2 rw\n", "0::/user.slice/run.scope\n").memory;
  std::optional<MemoryRoom> r = memory_room(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->room, static_cast<std::uint64_t>(196 * MiB));
  EXPECT_EQ(r->limit, static_cast<std::uint64_t>(256 * MiB));
  // "max" everywhere, or files that are missing or not numbers: no limit.
  TempDir::write(scope + "/memory.max", "max\n");
  EXPECT_FALSE(memory_room(c));
  TempDir::write(scope + "/memory.max", "lots\n");
  EXPECT_FALSE(memory_room(c));
  // The v1 files mean nothing in a v2 group.
  TempDir::write(scope + "/memory.limit_in_bytes", "1000\n");
  EXPECT_FALSE(memory_room(c));
}

struct QuotaCase {
  const char* what;
  int version;
  const char* quota;  // v1 cpu.cfs_quota_us, v2 cpu.max
  const char* period;  // v1 only
  std::optional<long long> want;
};

class CpuQuota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CpuQuota, RoundsUpAndIgnoresNoQuota) {
  const QuotaCase& c = GetParam();
  TempDir d;
  const std::string group = d / "cg/job";
  if (c.version == 1) {
    TempDir::write(group + "/cpu.cfs_quota_us", c.quota);
    TempDir::write(group + "/cpu.cfs_period_us", c.period);
  } else {
    TempDir::write(group + "/cpu.max", c.quota);
  }
  const std::string mounts = c.version == 1 ? "33 32 0:30 / " + (d / "cg") + " rw - cgroup cgroup rw,cpu,cpuacct\n"
                                            : "29 23 0:26 / " + (d / "cg") + " rw - cgroup2 cgroup2 rw\n";
  const Chain chain = locate(mounts, c.version == 1 ? "2:cpu,cpuacct:/job\n" : "0::/job\n").cpu;
  EXPECT_EQ(chain.version, c.version);
  EXPECT_EQ(cpu_quota(chain), c.want) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Files, CpuQuota,
    ::testing::Values(QuotaCase{"v1 two CPUs", 1, "200000\n", "100000\n", 2},
                      QuotaCase{"v1 a share rounds up", 1, "150000\n", "100000\n", 2},
                      QuotaCase{"v1 a small share is one", 1, "10000\n", "100000\n", 1},
                      QuotaCase{"v1 no quota", 1, "-1\n", "100000\n", std::nullopt},
                      QuotaCase{"v2 max", 2, "max 100000\n", "", std::nullopt},
                      QuotaCase{"v2 one and a half", 2, "150000 100000\n", "", 2},
                      QuotaCase{"v2 four", 2, "400000 100000\n", "", 4},
                      QuotaCase{"v2 garbage", 2, "many\n", "", std::nullopt}),
    [](const ::testing::TestParamInfo<QuotaCase>& info) { return "case" + std::to_string(info.index); });

TEST(CpuQuota, TheLeastUpTheChain) {
  TempDir d;
  const std::string root = d / "cg";
  TempDir::write(root + "/a/cpu.max", "100000 100000\n");
  TempDir::write(root + "/a/b/cpu.max", "800000 100000\n");
  const Chain c = locate("29 23 0:26 / " + root + " rw - cgroup2 cgroup2 rw\n", "0::/a/b\n").cpu;
  EXPECT_EQ(cpu_quota(c), 1);
}

}  // namespace
}  // namespace tarnvale::limits
