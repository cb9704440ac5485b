// The skip filter's test of one table, over a folder of tables named
// r000000.BirdNET.results.csv, r000001..., as the runner does it before and
// after the complete-table check: existence alone, then the check (one
// small read). Prints the best time of the repeats for each, in seconds.
//
//   skip_bench FOLDER COUNT [--repeat N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/tables/csv.hpp"
#include "core/os/platform.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER COUNT [--repeat N]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const long count = std::atol(argv[2]);
  int repeat = 3;
  if (argc >= 5 && std::strcmp(argv[3], "--repeat") == 0) repeat = std::atoi(argv[4]);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/r%06ld.BirdNET.results.csv", i);
    names.push_back(folder + buf);
  }
  auto time_it = [&](auto&& test) {
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      long kept = 0;
      for (const std::string& n : names) kept += test(n) ? 1 : 0;
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (kept != count) {
        std::fprintf(stderr, "only %ld of %ld tables passed\n", kept, count);
        std::exit(1);
      }
      best = std::min(best, s);
    }
    return best;
  };
  const double exists = time_it([](const std::string& p) { return tarnvale::platform::exists(p); });
  const double complete = time_it([](const std::string& p) { return tarnvale::csv::table_complete(p); });
  std::printf("%.6f %.6f\n", exists, complete);
  return 0;
}
