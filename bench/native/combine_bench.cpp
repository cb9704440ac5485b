// Combines the result tables of N recordings into one table, as the runner's
// --combined_table does, and prints the time of the best repeat, the totals
// and the peak resident memory of the process.
//
//   combine_bench OUT_DIR N TARGET [--repeat R]
//
// Recording i is "Saison 2026/Höhe {i / 1000}/REC_{i}.wav" (six digits each),
// made when the combiner reaches it, as bench_combine.py names them; its
// table is the runner's table name for it in OUT_DIR.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/tables/combine.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"

namespace {

std::string recording(std::size_t i) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "Saison 2026/H\xc3\xb6he %03zu/REC_%06zu.wav", i / 1000, i);
  return buf;
}

// The process's own peak resident memory (KiB): VmHWM, which a new program
// starts afresh (the rusage figure keeps the parent's peak across exec).
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OUT_DIR N TARGET [--repeat R]\n", argv[0]);
    return 2;
  }
  const std::string out_dir = argv[1];
  const std::size_t n = std::strtoull(argv[2], nullptr, 10);
  const std::string target = argv[3];
  int repeat = 1;
  if (argc >= 6 && std::strcmp(argv[4], "--repeat") == 0) repeat = std::atoi(argv[5]);

  using tarnvale::combine::Added;
  double best = 1e300;
  tarnvale::combine::Totals totals;
  std::size_t refused = 0;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    totals = tarnvale::combine::combine_tables(
        target, n,
        [&](std::size_t i, std::string& rec, std::string& table) {
          rec = recording(i);
          table = tarnvale::paths::result_name(out_dir, rec, tarnvale::kNativeFlavor);
          return true;
        },
        [&](const std::string&, Added) { ++refused; });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  std::printf("seconds %.6f tables %zu rows %zu refused %zu peak_kib %ld\n", best, totals.tables, totals.rows,
              refused / static_cast<std::size_t>(repeat), peak_kib());
  return 0;
}
