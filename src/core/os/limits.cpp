// The limits of a process's control groups (see limits.hpp).
#include "core/os/limits.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tarnvale::limits {

namespace {

// The kernel's "no limit" in v1 is LLONG_MAX rounded down to a page: any
// value this large counts as none.
constexpr std::uint64_t kUnlimited = std::uint64_t{1} << 60;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view l : split(s, '\n'))
    if (!l.empty()) out.push_back(l);
  return out;
}

// Mount table fields escape blanks, tabs, new lines and backslashes as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool has_item(std::string_view list, std::string_view item) {
  for (std::string_view x : split(list, ','))
    if (x == item) return true;
  return false;
}

struct Mount {
  std::string root;   // the folder of the hierarchy mounted there
  std::string point;  // where it is mounted
};

// The first mount of cgroup v1 with `controller`, or of cgroup2 when
// `controller` is empty.
std::optional<Mount> find_mount(std::string_view mountinfo, std::string_view controller) {
  for (std::string_view line : lines(mountinfo)) {
    std::vector<std::string_view> f = split(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const std::string_view super = dash[3];
    const bool fits = controller.empty() ? type == "cgroup2" : type == "cgroup" && has_item(super, controller);
    if (fits) return Mount{unescape(f[3]), unescape(f[4])};
  }
  return std::nullopt;
}

// The process's group in the hierarchy holding `controller` (v1), or in
// the unified one (v2, hierarchy 0) when `controller` is empty.
std::optional<std::string> find_group(std::string_view cgroup_list, std::string_view controller) {
  for (std::string_view line : lines(cgroup_list)) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a);
    const std::string_view names = line.substr(a + 1, b - a - 1);
    const bool fits = controller.empty() ? id == "0" && names.empty() : has_item(names, controller);
    if (fits) return std::string(line.substr(b + 1));
  }
  return std::nullopt;
}

// The group's folder below the mount point and every folder above it up to
// the mount point. A group outside the mounted part (a container that sees
// only its own) counts as the mount point itself.
std::vector<std::string> chain_of(const Mount& m, const std::string& group) {
  std::string rel;
  const std::string root = m.root == "/" ? std::string() : m.root;
  if (group.compare(0, root.size(), root) == 0 && (group.size() == root.size() || group[root.size()] == '/'))
    rel = group.substr(root.size());
  std::vector<std::string> out;
  std::string point = m.point;
  while (point.size() > 1 && point.back() == '/') point.pop_back();
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  for (;;) {
    out.push_back(point + rel);
    if (rel.empty()) return out;
    rel.erase(rel.rfind('/'));
  }
}

Chain locate_one(std::string_view mountinfo, std::string_view cgroup_list, std::string_view controller) {
  Chain c;
  std::optional<Mount> m = find_mount(mountinfo, controller);
  std::optional<std::string> g = find_group(cgroup_list, controller);
  if (m && g) {
    c.version = 1;
  } else {
    m = find_mount(mountinfo, "");
    g = find_group(cgroup_list, "");
    if (!m || !g) return c;
    c.version = 2;
  }
  c.folders = chain_of(*m, *g);
  return c;
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::optional<long long> parse_int(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A whole-number file; none when missing, "max" or not a number.
std::optional<long long> read_number(const std::string& path) {
  std::optional<std::string> t = read_text(path);
  if (!t) return std::nullopt;
  return parse_int(*t);
}

// The value of `key` in a "key value" listing (memory.stat).
std::optional<long long> stat_value(const std::string& path, std::string_view key) {
  std::optional<std::string> t = read_text(path);
  if (!t) return std::nullopt;
  for (std::string_view line : lines(*t)) {
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.substr(0, sp) == key) return parse_int(line.substr(sp + 1));
  }
  return std::nullopt;
}

struct GroupMemory {
  long long limit;
  long long usage;
  long long file_cache;  // active and inactive: the kernel reclaims either before it ends a process
};

// One file-cache figure of memory.stat: v1 gives the hierarchy's total
// ("total_" first) beside the group's own; v2 only the one, its subtree's.
long long cache_value(const std::string& stat, std::string_view key, int version) {
  std::optional<long long> v;
  if (version == 1) v = stat_value(stat, "total_" + std::string(key));
  if (!v) v = stat_value(stat, key);
  return std::max(0LL, v.value_or(0));
}

std::optional<GroupMemory> group_memory(const std::string& folder, int version) {
  const std::string d = folder + "/";
  std::optional<long long> limit = read_number(d + (version == 1 ? "memory.limit_in_bytes" : "memory.max"));
  if (!limit || *limit < 0 || static_cast<std::uint64_t>(*limit) >= kUnlimited) return std::nullopt;
  std::optional<long long> usage = read_number(d + (version == 1 ? "memory.usage_in_bytes" : "memory.current"));
  const std::string stat = d + "memory.stat";
  const long long cache = cache_value(stat, "inactive_file", version) + cache_value(stat, "active_file", version);
  return GroupMemory{*limit, usage.value_or(0), cache};
}

// A group's quota over its period, in CPUs rounded up; none without one.
std::optional<long long> group_cpus(const std::string& folder, int version) {
  const std::string d = folder + "/";
  long long quota = 0;
  long long period = 0;
  if (version == 1) {
    std::optional<long long> q = read_number(d + "cpu.cfs_quota_us");
    std::optional<long long> p = read_number(d + "cpu.cfs_period_us");
    if (!q || !p) return std::nullopt;
    quota = *q;
    period = *p;
  } else {
    std::optional<std::string> t = read_text(d + "cpu.max");
    if (!t) return std::nullopt;
    std::istringstream in(*t);
    std::string q;
    std::string p;
    if (!(in >> q >> p)) return std::nullopt;
    std::optional<long long> qv = parse_int(q);
    std::optional<long long> pv = parse_int(p);
    if (!qv || !pv) return std::nullopt;  // "max": no quota
    quota = *qv;
    period = *pv;
  }
  if (quota <= 0 || period <= 0) return std::nullopt;
  return std::max(1LL, (quota + period - 1) / period);
}

}  // namespace

Groups locate(std::string_view mountinfo, std::string_view cgroup_list) {
  return Groups{locate_one(mountinfo, cgroup_list, "memory"), locate_one(mountinfo, cgroup_list, "cpu")};
}

Groups own_groups() {
  std::optional<std::string> mounts = read_text("/proc/self/mountinfo");
  std::optional<std::string> list = read_text("/proc/self/cgroup");
  if (!mounts || !list) return {};
  return locate(*mounts, *list);
}

std::optional<MemoryRoom> memory_room(const Chain& memory) {
  std::optional<MemoryRoom> least;
  for (const std::string& folder : memory.folders) {
    std::optional<GroupMemory> g = group_memory(folder, memory.version);
    if (!g) continue;
    const long long used = std::max(0LL, g->usage - g->file_cache);
    const std::uint64_t room = used >= g->limit ? 0 : static_cast<std::uint64_t>(g->limit - used);
    if (!least || room < least->room) least = MemoryRoom{room, static_cast<std::uint64_t>(g->limit)};
  }
  return least;
}

std::optional<long long> cpu_quota(const Chain& cpu) {
  std::optional<long long> least;
  for (const std::string& folder : cpu.folders)
    if (std::optional<long long> n = group_cpus(folder, cpu.version))
      if (!least || *n < *least) least = n;
  return least;
}

}  // namespace tarnvale::limits
