// The guard helper of the V3.0 runner (POSIX): started by the runner with
// the read end of a pipe as the first argument and the shared-memory name
// prefixes of the engine after it; ends the runner's former descendants
// when the runner ends without saying so (see core/lifetime.hpp).
#include <cstdlib>
#include <string>
#include <vector>

#include "core/lifetime.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> prefixes(argv + 2, argv + argc);
  return tarnvale::lifetime::guard_main(std::atoi(argv[1]), prefixes);
}
