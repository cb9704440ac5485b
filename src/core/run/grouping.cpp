// Groups of recordings for one engine session (see grouping.hpp).
#include "core/run/grouping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tarnvale::grouping {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturating product, so count x longest comparisons against the budget never wrap around.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

// The window count a class covers; class 64 stands for every count above 2^63, hence 65 classes.
std::uint64_t class_span(unsigned cls) { return cls >= 64 ? kMax : (std::uint64_t{1} << cls); }

}  // namespace

Planner::Planner(std::uint64_t budget) : budget_(std::max<std::uint64_t>(1, budget)) {}

// For example, 5 windows pass spans 1, 2 and 4 and stop at 8, which is class 3.
unsigned Planner::length_class(std::uint64_t windows) {
  unsigned cls = 0;
  while (cls < 64 && class_span(cls) < windows) ++cls;
  return cls;
}

std::optional<Group> Planner::add(std::size_t id, std::uint64_t windows) {
  windows = std::max<std::uint64_t>(1, windows);
  Open& open = open_[length_class(windows)];
  std::optional<Group> full;
  const std::uint64_t longest = std::max(open.longest, windows);
  // An empty class always takes the item, so one item over the budget still forms a group; with
  // budget 100, 12 items of at most 8 windows plus a 7-window one give 13 x 8 = 104, so the 12 are
  // handed over.
  if (!open.items.empty() && sat_mul(open.items.size() + 1, longest) > budget_) {
    full.emplace();
    full->swap(open.items);
    open.longest = 0;
  }
  open.items.push_back(id);
  open.longest = std::max(open.longest, windows);
  return full;
}

std::vector<Group> Planner::finish() {
  std::vector<Group> out;
  Group merged;
  std::uint64_t longest = 0;
  for (Open& open : open_) {
    if (open.items.empty()) continue;
    // Classes come shortest first: neighbours merge while count x longest
    // stays within the budget.
    const std::uint64_t wider = std::max(longest, open.longest);
    if (!merged.empty() && sat_mul(merged.size() + open.items.size(), wider) > budget_) {
      out.push_back(std::move(merged));
      merged.clear();
      longest = 0;
    }
    merged.insert(merged.end(), open.items.begin(), open.items.end());
    longest = std::max(longest, open.longest);
    // Swapping with a temporary frees the class's storage, not just its items.
    Group().swap(open.items);
    open.longest = 0;
  }
  if (!merged.empty()) out.push_back(std::move(merged));
  return out;
}

std::uint64_t budget_for(std::uint64_t classes, std::uint64_t workers, std::uint64_t batch,
                         std::uint64_t cell_floor, std::uint64_t per_slot) {
  // With 6000 classes and a floor of 60,000,000 cells this is 10,000; 4 workers x 8 slots x 100
  // gives 3200, and the larger wins.
  const std::uint64_t by_cells = std::max<std::uint64_t>(1, cell_floor / std::max<std::uint64_t>(1, classes));
  const std::uint64_t by_slots = sat_mul(sat_mul(std::max<std::uint64_t>(1, workers), std::max<std::uint64_t>(1, batch)), per_slot);
  return std::max(by_cells, by_slots);
}

std::uint64_t window_count(double duration_s, double hop_s) {
  // The negated comparisons also send NaN to 1.
  if (!(duration_s > 0) || !(hop_s > 0) || !std::isfinite(duration_s) || !std::isfinite(hop_s)) return 1;
  const double n = std::ceil(duration_s / hop_s);
  // 1.8e19 is just below 2^64, so the cast below stays in range.
  if (!(n < 1.8e19)) return kMax;
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(n));
}

}  // namespace tarnvale::grouping
