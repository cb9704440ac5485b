// Engine log excerpts: bounded by `keep`, no blank lines, no trailing white
// space, equal to a reference that decodes and splits the whole log first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/run/logscan.hpp"
#include "core/paths/paths.hpp"
#include "fuzz_util.hpp"

using namespace tarnvale;

namespace {

bool mark_any_case(std::string_view line) {
  // Stand-in for the host's pattern on non-ASCII lines: ASCII case folding
  // is enough for the invariants checked here.
  return logscan::ascii_failure_mark(line);
}

std::vector<std::string> reference(std::string_view bytes, std::size_t keep) {
  std::vector<std::string> lines;
  for (const std::string& l : fuzzref::splitlines(fuzzref::replace_decode(bytes)))
    if (!fuzzref::strip(l).empty()) lines.emplace_back(fuzzref::strip(l, false));
  std::vector<std::string> win;
  if (keep == 0) return win;
  const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return mark_any_case(l); });
  if (first != lines.end()) {
    win.assign(first, first + std::min<std::ptrdiff_t>(keep, lines.end() - first));
  } else {
    win.assign(lines.end() - std::min(keep, lines.size()), lines.end());
  }
  for (std::size_t i = 0; i < win.size(); ++i)
    if (win[i].rfind("Stack (most recent", 0) == 0) {
      win.resize(i);
      break;
    }
  return win;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t keep = data[0] % 8;
  const std::string_view log(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto got = logscan::excerpt(log, keep, mark_any_case);
  FUZZ_CHECK(got.size() <= keep);
  for (const std::string& l : got) {
    FUZZ_CHECK(fuzzref::valid_utf8(l));
    FUZZ_CHECK(!fuzzref::strip(l).empty());
    FUZZ_CHECK(fuzzref::strip(l, false) == l);
  }
  FUZZ_CHECK(got == reference(log, keep));

  bool any = false;
  for (const std::string& l : fuzzref::splitlines(fuzzref::replace_decode(log)))
    any = any || !fuzzref::strip(l).empty();
  FUZZ_CHECK(logscan::has_lines(log) == any);

  if (!fuzzref::valid_utf8(log)) return 0;  // error texts come from host strings
  if (const auto p = logscan::find_log_path(log)) {
    FUZZ_CHECK(p->size() >= 4 && p->compare(p->size() - 4, 4, ".log") == 0);
  }
  return 0;
}
