// The worker count capped by memory: the estimate per worker and the cap
// over its inputs.
#include "core/run/budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarnvale::budget {
namespace {

// kMiB comes from the budget header, and GiB is 1024 of them, so the cases below read in whole
// gibibytes.
constexpr std::uint64_t GiB = 1024ull * kMiB;

TEST(WorkerEstimate, GrowsWithTheModelAndTheBatch) {
  // The published acoustic model (541.6 MB of weights) costs near a
  // gigabyte per worker; the tiny test model about the interpreter's base.
  const std::uint64_t real = worker_estimate(541'600'000, 1);
  // The published model's estimate for one window lies between 800 MB and 1 GiB.
  EXPECT_GT(real, 800ull * 1000 * 1000);
  EXPECT_LT(real, 1ull * GiB);
  // With no model bytes, one window costs exactly kWorkerBase plus kPerWindow, and each further
  // window of a batch adds one more kPerWindow: 32 windows cost 31 kPerWindow more than one.
  EXPECT_EQ(worker_estimate(0, 1), kWorkerBase + kPerWindow);
  EXPECT_EQ(worker_estimate(0, 32) - worker_estimate(0, 1), 31 * kPerWindow);
  EXPECT_EQ(worker_estimate(0, 0), worker_estimate(0, 1));   // batch below 1 counts as 1
  EXPECT_EQ(worker_estimate(0, -5), worker_estimate(0, 1));
  // An estimate that would pass the 64-bit maximum stops at it instead of wrapping round to a
  // small number.
  EXPECT_EQ(worker_estimate(std::numeric_limits<std::uint64_t>::max(), 1), std::numeric_limits<std::uint64_t>::max());
}

// As the cases use them, the five Request values are available memory, the per-worker estimate,
// the reserve, the requested workers and the CPU cap; want is the worker count expected.
struct Case {
  const char* what;
  Request r;
  long long want;
};

class WorkersForMemory : public ::testing::TestWithParam<Case> {};

TEST_P(WorkersForMemory, Caps) {
  const Case& c = GetParam();
  EXPECT_EQ(workers_for_memory(c.r), c.want) << c.what;
}

// In the laptop case, 6 GiB minus 0.5 GiB of reserve holds 5.5 estimates of 1 GiB, floored to 5,
// below both the request and the CPU cap of 8; any room for less than one worker still gives 1.
INSTANTIATE_TEST_SUITE_P(
    Inputs, WorkersForMemory,
    ::testing::Values(
        Case{"plenty of memory: the request", {64 * GiB, GiB, GiB, 4, 8}, 4},
        Case{"the CPU cap still holds", {64 * GiB, GiB, GiB, 16, 8}, 8},
        Case{"8 GB laptop, real-size model", {6 * GiB, GiB, GiB / 2, 8, 8}, 5},
        Case{"exactly fits", {5 * GiB, GiB, GiB, 4, 8}, 4},
        Case{"one byte short of the fourth", {5 * GiB - 1, GiB, GiB, 4, 8}, 3},
        Case{"less than one worker: still one", {GiB / 2, GiB, GiB / 4, 4, 8}, 1},
        Case{"available below the reserve: one", {GiB, GiB, 2 * GiB, 4, 8}, 1},
        Case{"nothing available: one", {0, GiB, GiB, 4, 8}, 1},
        Case{"estimate unknown: CPU cap only", {0, 0, GiB, 4, 8}, 4},
        Case{"request below 1 taken as 1", {64 * GiB, GiB, GiB, 0, 8}, 1},
        Case{"huge request and huge memory", {std::numeric_limits<std::uint64_t>::max(), 1, 0, 2147483647, 2147483647},
             2147483647},
        Case{"huge estimate: one", {64 * GiB, std::numeric_limits<std::uint64_t>::max(), GiB, 4, 8}, 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// batch_that_fits gives the largest batch whose one-worker estimate fits the room, 0 when even a
// batch of 1 does not, and never more than 2147483647.
TEST(BatchThatFits, TheLargestBatchOfOneWorkerInTheRoom) {
  const std::uint64_t model = 541'600'000;
  const std::uint64_t room = 12 * GiB;
  const long long b = batch_that_fits(room, model);
  ASSERT_GT(b, 1);
  EXPECT_LE(worker_estimate(model, b), room);
  EXPECT_GT(worker_estimate(model, b + 1), room);
  EXPECT_EQ(batch_that_fits(worker_estimate(model, 1), model), 1);
  EXPECT_EQ(batch_that_fits(worker_estimate(model, 1) - 1, model), 0);  // not even -b 1
  EXPECT_EQ(batch_that_fits(0, model), 0);
  EXPECT_EQ(batch_that_fits(std::numeric_limits<std::uint64_t>::max(), 0), 2147483647);
}

}  // namespace
}  // namespace tarnvale::budget
