// State of one analysis job shared by the job and its completion handler:
// the recording list, the two lookup maps (read-only once built) and the
// timing cell, and which recordings the engine found unreadable.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnvale::bn3 {

struct RunState {
  std::string out_dir;
  std::vector<std::string> files;  // recordings of the run, as listed (native text)
  std::unordered_map<std::string, std::size_t> by_input;
  std::unordered_map<std::string, std::size_t> by_name;
  double last = 0.0;
  // Per recording: the engine reported it unreadable during the current run
  // (its completion call said so); set by the handler, read after predict.
  std::vector<char> unreadable;
  std::mutex serial;  // completion calls are handled one at a time
};

}  // namespace tarnvale::bn3
