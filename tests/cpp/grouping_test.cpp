/*
 * Tests how grouping::Planner packs items with window counts into groups, plus the budget_for and
 * window_count helpers. Items go to add one at a time with an id and a window count. add hands
 * back a group only when the group it builds is closed, and finish returns whatever is still open.
 * check_plan feeds a whole list through that path and checks the rules every plan must keep,
 * against both random and extreme window counts.
 */
#include "core/run/grouping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace g = tarnvale::grouping;

namespace {

// Every item handed over exactly once; each group costs count x longest
// window slots within the budget, or is one item alone.
void check_plan(const std::vector<std::uint64_t>& windows, std::uint64_t budget) {
  g::Planner planner(budget);
  std::vector<g::Group> groups;
  for (std::size_t i = 0; i < windows.size(); ++i)
    if (auto full = planner.add(i, windows[i])) groups.push_back(std::move(*full));
  for (auto& rest : planner.finish()) groups.push_back(std::move(rest));
  // seen counts each id. at() throws if an id is out of range, and the final loop demands exactly
  // one sighting per item.
  std::vector<int> seen(windows.size(), 0);
  for (const g::Group& grp : groups) {
    ASSERT_FALSE(grp.empty());
    std::uint64_t longest = 0;
    for (std::size_t id : grp) {
      ++seen.at(id);
      // A zero-window item still costs one slot.
      longest = std::max<std::uint64_t>(longest, std::max<std::uint64_t>(1, windows[id]));
    }
    // Only multi-item groups are held to the budget: a single item may exceed it alone.
    if (grp.size() > 1) {
      EXPECT_LE(grp.size() * longest, budget) << "group of " << grp.size();
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "item " << i;
}

}  // namespace

TEST(Grouping, EvenSeasonFormsFullGroupsInOrder) {
  g::Planner planner(100);
  std::vector<g::Group> full;
  for (std::size_t i = 0; i < 250; ++i)
    if (auto grp = planner.add(i, 10)) full.push_back(*grp);
  // 10 recordings of 10 windows fill 100 slots; the 11th starts the next group.
  ASSERT_EQ(full.size(), 24u);
  EXPECT_EQ(full[0], (g::Group{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // 250 items of 10 make 25 groups. add closes a group only when the next item does not fit, so it
  // returns 24 and finish returns the last one, 240 to 249.
  auto rest = planner.finish();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], (g::Group{240, 241, 242, 243, 244, 245, 246, 247, 248, 249}));
}

TEST(Grouping, LengthsWithinOneClassFillByTheLongest) {
  g::Planner planner(100);
  std::vector<g::Group> full;
  // 9 and 16 windows share a class: 5 x 16 = 80 fits, a sixth would take 96,
  // a seventh 112.
  for (std::size_t i = 0; i < 7; ++i)
    if (auto grp = planner.add(i, i == 2 ? 16 : 9)) full.push_back(*grp);
  // Adding item 6 closes {0..5} (6 × 16 = 96 ≤ 100), and item 6 is left for finish.
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0], (g::Group{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(planner.finish(), (std::vector<g::Group>{{6}}));
}

TEST(Grouping, LongRecordingStaysOutOfTheShortOnesGroups) {
  g::Planner planner(1000);
  std::vector<g::Group> groups;
  for (std::size_t i = 0; i < 3000; ++i)
    if (auto grp = planner.add(i, i == 1500 ? 200000 : 1)) groups.push_back(*grp);
  for (auto& rest : planner.finish()) groups.push_back(rest);
  for (const g::Group& grp : groups) {
    // The 200000-window item must be alone. With budget 1000 and one window each, the others hold
    // at most 1000 items.
    if (std::find(grp.begin(), grp.end(), 1500u) != grp.end()) {
      EXPECT_EQ(grp, g::Group{1500});
    } else {
      EXPECT_LE(grp.size(), 1000u);
    }
  }
}

TEST(Grouping, MixedLengthsKeepEveryGroupWithinBudget) {
  // A fixed seed keeps these random plans the same on every run.
  std::mt19937_64 rng(7);
  for (std::uint64_t budget : {1ull, 2ull, 37ull, 1000ull, 4096ull}) {
    std::vector<std::uint64_t> windows(2000);
    for (auto& w : windows) w = rng() % 5 == 0 ? rng() % 20000 : rng() % 40;
    check_plan(windows, budget);
  }
  // Zero windows, 2^63 and the largest 64-bit count, under a budget of 8.
  check_plan({0, 0, 1, std::numeric_limits<std::uint64_t>::max(), 3, 1ull << 63}, 8);
}

TEST(Grouping, LeftoversMergeWhileTheyFit) {
  g::Planner planner(64);
  planner.add(0, 1);
  planner.add(1, 2);
  planner.add(2, 4);
  planner.add(3, 30);
  // finish merges leftover groups while count × longest still fits.
  auto rest = planner.finish();
  // 1, 2 and 4 windows merge (3 x 4 <= 64); with the 30-window one: 4 x 30 > 64.
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0], (g::Group{0, 1, 2}));
  EXPECT_EQ(rest[1], (g::Group{3}));
}

TEST(Grouping, BudgetFromClassesAndBatchSlots) {
  // Worked results: 2^22 / 4000 = 1048 and 8 × 16 × 64 = 8192. All zeros give the floor of 1, and
  // an overflowing product saturates at the 64-bit maximum.
  EXPECT_EQ(g::budget_for(4000, 2, 1, 1u << 22, 64), (1u << 22) / 4000);
  EXPECT_EQ(g::budget_for(6000, 8, 16, 1u << 22, 64), 8u * 16 * 64);
  EXPECT_EQ(g::budget_for(0, 0, 0, 0, 0), 1u);
  EXPECT_EQ(g::budget_for(1, 1ull << 40, 1ull << 40, 1, 64), std::numeric_limits<std::uint64_t>::max());
}

TEST(Grouping, WindowCount) {
  // The duration divided by the window length, rounded up (61 / 3 = 20.33 gives 21). Results are
  // at least 1, even for zero, negative and NaN input or a zero window length.
  EXPECT_EQ(g::window_count(60.0, 3.0), 20u);
  EXPECT_EQ(g::window_count(61.0, 3.0), 21u);
  EXPECT_EQ(g::window_count(2.0, 3.0), 1u);
  EXPECT_EQ(g::window_count(0.0, 3.0), 1u);
  EXPECT_EQ(g::window_count(-1.0, 3.0), 1u);
  EXPECT_EQ(g::window_count(60.0, 0.0), 1u);
  EXPECT_EQ(g::window_count(std::numeric_limits<double>::quiet_NaN(), 3.0), 1u);
  EXPECT_EQ(g::window_count(3600.0, 1.5), 2400u);
}
