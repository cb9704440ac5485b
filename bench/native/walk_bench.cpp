// Walks and sorts the recordings under a folder and prints how many were
// found and how long the walk and the sort took.
//
//   walk_bench ROOT [REPEAT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/walk.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [REPEAT]\n", argv[0]);
    return 2;
  }
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> found = tarnvale::walk::collect(argv[1]);
    const auto t1 = std::chrono::steady_clock::now();
    tarnvale::walk::sort_paths(found, tarnvale::kNativeFlavor, nullptr);
    const auto t2 = std::chrono::steady_clock::now();
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("%zu recordings  walk %.1f ms  sort %.1f ms  total %.1f ms\n", found.size(), ms(t1 - t0),
                ms(t2 - t1), ms(t2 - t0));
  }
  return 0;
}
