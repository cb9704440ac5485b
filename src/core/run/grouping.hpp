// Groups of recordings for one engine session: the engine keeps, for each
// group it is given, a result of (recordings in the group) x (windows of the
// group's longest recording) cells. Recordings are sorted into length classes
// (powers of two of their window counts) and a class is handed over as a
// group once the next recording would take it past the budget of window
// slots, so a group's cost stays bounded whatever the season's size, and a
// long recording shares its group only with recordings of about its own
// length (alone when it exceeds the budget).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnvale::grouping {

using Group = std::vector<std::size_t>;  // item numbers, in the order added

// Window slots a group may take: count x longest (in windows). A single item
// always forms a group, whatever its length.
class Planner {
 public:
  explicit Planner(std::uint64_t budget);

  // Adds item `id` of `windows` windows (0 is taken as 1). Returns the group
  // of its length class when the item would take that group past the budget
  // (the item then starts the class's next group).
  std::optional<Group> add(std::size_t id, std::uint64_t windows);

  // The groups left at the end: the partly filled classes, shortest first,
  // neighbouring classes merged while the merged group fits the budget.
  std::vector<Group> finish();

  // The largest number of items a group can hold.
  std::uint64_t max_group_size() const { return budget_; }
  std::uint64_t budget() const { return budget_; }

  // Length class of a window count: the smallest b with windows <= 2^b.
  static unsigned length_class(std::uint64_t windows);

 private:
  struct Open {
    Group items;
    std::uint64_t longest = 0;
  };
  static constexpr unsigned kClasses = 65;
  std::uint64_t budget_;
  std::array<Open, kClasses> open_{};
};

// The budget in window slots for a model of `classes` outputs: enough for
// `cell_floor` result cells, and at least `per_slot` windows per batch slot
// of the workers (workers x batch), so that the pause between two groups
// (the last batches finishing while the next group starts) stays a small
// share of a group's time. Saturates instead of overflowing.
std::uint64_t budget_for(std::uint64_t classes, std::uint64_t workers, std::uint64_t batch,
                         std::uint64_t cell_floor, std::uint64_t per_slot);

// Windows of a recording of `duration_s` seconds cut into windows that
// start `hop_s` apart (the last one may be partial).
// Unknown or invalid lengths give 1.
std::uint64_t window_count(double duration_s, double hop_s);

}  // namespace tarnvale::grouping
