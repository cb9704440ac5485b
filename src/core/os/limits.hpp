// The limits a process's control groups (cgroup v1 and v2) put on it beside
// the machine's own: the memory still left under their limits and the CPUs
// their quota allows. Where the groups are is read from the process's
// mount table and group list texts; their limits from the groups' files,
// read as plain files (tests give fixture folders). Nothing here calls the
// operating system: on a system without control groups every answer is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::limits {

// The folders of one controller's groups: the process's own first, then
// each one above it up to the hierarchy's mount point; and the version of
// the hierarchy (1 or 2; 0 when the controller is not mounted).
struct Chain {
  int version = 0;
  std::vector<std::string> folders;
};

struct Groups {
  Chain memory;
  Chain cpu;
};

// The groups of a process from its mount table (the text of
// /proc/<pid>/mountinfo) and its group list (the text of /proc/<pid>/cgroup).
// A controller mounted as cgroup v1 is taken there; otherwise the unified
// (v2) hierarchy, where the group's files tell whether it limits anything.
Groups locate(std::string_view mountinfo, std::string_view cgroup_list);

// The calling process's groups (none where the system has no such files).
Groups own_groups();

// The memory the groups still let the process use: over the chain, the
// least of each limit less what the group uses (less its file cache, active
// and inactive, which the kernel takes back before it ends a process), with
// the limit that gave it. None when no group of the chain limits memory.
struct MemoryRoom {
  std::uint64_t room = 0;
  std::uint64_t limit = 0;
};
std::optional<MemoryRoom> memory_room(const Chain& memory);

// The CPUs the chain's quota allows (the least over the chain, a share of
// a CPU rounded up to a whole one). None when no group has a quota.
std::optional<long long> cpu_quota(const Chain& cpu);

}  // namespace tarnvale::limits
