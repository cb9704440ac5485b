// The guard helper of the V3.0 runner (POSIX): started by the runner with
// the read end of a pipe as the first argument, then `--runner PID` (its
// own pid), `--marker FD` for the
// runner's marked file, `--cleaner TEXT` for each process that cleans up by
// itself, then the shared-memory name prefixes of the engine; ends the runner's former descendants
// when the runner ends without saying so (see core/os/lifetime.hpp).
#include <cstdlib>
#include <string>
#include <vector>

#include "core/os/lifetime.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> prefixes;
  std::vector<std::string> cleaners;
  int marker = -1;
  long long runner = -1;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cleaner" && i + 1 < argc)
      cleaners.emplace_back(argv[++i]);
    else if (arg == "--runner" && i + 1 < argc)
      runner = std::atoll(argv[++i]);
    else if (arg == "--marker" && i + 1 < argc)
      marker = std::atoi(argv[++i]);
    else
      prefixes.emplace_back(arg);
  }
  return tarnvale::lifetime::guard_main(std::atoi(argv[1]), runner, marker, prefixes, cleaners);
}
