// Walks and orders the recordings under a folder, as the runner does, and
// prints how many were found and the best time of the repeats.
//
//   walk_bench ROOT [--repeat N] [--threads N] [--delay-us D] [--stamps 0|1]
//              [--stat-delay-us D]
//
// --threads 0 (the default) takes the runner's own thread count. --delay-us
// makes every folder listing wait D microseconds first, as listing a folder
// on a slow USB disk or a network share does (the tree itself is the local
// one, in the file cache). --stamps 1 walks as an analysis does, taking each
// recording's size and modification time; --stat-delay-us makes each of
// those queries wait D microseconds first. With stamps it also prints the
// best time of one more query per recording (the completion's check).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/os/platform.hpp"
#include "core/walk/walk.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [--repeat N] [--threads N] [--delay-us D]\n", argv[0]);
    return 2;
  }
  int repeat = 3;
  tarnvale::walk::Options opt;
  long delay_us = 0;
  long stat_delay_us = 0;
  bool stamps = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repeat") == 0) {
      repeat = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      opt.threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--delay-us") == 0) {
      delay_us = std::atol(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--stamps") == 0) {
      stamps = std::atoi(argv[i + 1]) != 0;
    } else if (std::strcmp(argv[i], "--stat-delay-us") == 0) {
      stat_delay_us = std::atol(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (delay_us > 0) {
    opt.list = [delay_us](const std::string& path, std::vector<tarnvale::platform::DirEntry>& out) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      return tarnvale::platform::list_dir(path, out);
    };
  }
  if (stat_delay_us > 0) {
    opt.stamp = [stat_delay_us](const std::string& path) {
      std::this_thread::sleep_for(std::chrono::microseconds(stat_delay_us));
      return tarnvale::platform::file_stamp(path);
    };
  }
  using tarnvale::platform::FileStamp;
  double best = 1e300;
  std::vector<std::string> found;
  std::size_t known = 0;
  for (int r = 0; r < repeat; ++r) {
    found.clear();
    known = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (stamps)
      tarnvale::walk::collect_audio_stamped(argv[1], nullptr, {}, opt, [&](std::string&& p, const FileStamp& s) {
        found.push_back(std::move(p));
        known += s.known();
      });
    else
      found = tarnvale::walk::collect_audio(argv[1], nullptr, {}, opt);
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  const unsigned threads = opt.threads == 0 ? tarnvale::walk::default_threads() : opt.threads;
  std::printf("%zu recordings  threads %u  delay %ld us  best %.4f s", found.size(), threads, delay_us, best);
  if (stamps) {
    double again = 1e300;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      std::size_t same = 0;
      for (const std::string& p : found) same += tarnvale::platform::file_stamp(p).known();
      const auto t1 = std::chrono::steady_clock::now();
      again = std::min(again, std::chrono::duration<double>(t1 - t0).count());
      if (same != known) std::fprintf(stderr, "stamps differ\n");
    }
    std::printf("  stamps %zu  query each again %.4f s", known, again);
  }
  std::printf("\n");
  return 0;
}
