// Engine log excerpts: the log named in an engine error, its non-blank
// lines, and the excerpt around the first failure line.
#include "core/run/logscan.hpp"

#include <array>
#include <deque>

#include "core/paths/paths.hpp"
#include "core/text/text.hpp"

namespace tarnvale::logscan {

namespace {

constexpr std::string_view kPhrase = "check the logs: ";
constexpr std::string_view kStackCut = "Stack (most recent";
constexpr std::array<std::string_view, 6> kMarks = {
    "encountered an exception", "callback raised", "error during inference", "exceeds", "died", "traceback"};

// True when a non-space code point occurs in valid UTF-8 text.
bool has_non_space(std::string_view s) { return !text::strip(s).empty(); }

// The line boundaries of the host's splitlines: single control bytes (LF,
// VT, FF, CR, FS, GS, RS; CR LF is one), and in UTF-8 NEL, LS and PS.
constexpr std::string_view kBreakBytes = "\n\v\f\r\x1c\x1d\x1e";
constexpr std::array<std::string_view, 3> kUtf8Breaks = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

// Length of the line boundary that `rest` (not empty) opens with, 0 for none.
std::size_t break_size(std::string_view rest) {
  const auto c = static_cast<unsigned char>(rest[0]);
  if (c < 0x20) {
    if (rest.starts_with("\r\n")) return 2;
    return kBreakBytes.find(rest[0]) != std::string_view::npos ? 1 : 0;
  }
  if (c < 0xC2) return 0;
  for (std::string_view seq : kUtf8Breaks)
    if (rest.starts_with(seq)) return seq.size();
  return 0;
}

// Calls fn(line) for each line of the replacement-decoded text, without
// decoding the whole input at once. The boundary sequences are always
// complete characters that no earlier byte can absorb, so decoding
// piecewise gives the same text as decoding the whole.
template <class F>
void for_each_line(std::string_view bytes, F&& fn) {
  const std::size_t n = bytes.size();
  std::size_t start = 0, i = 0;
  while (i < n) {
    const std::size_t blen = break_size(bytes.substr(i));
    if (blen == 0) {
      ++i;
      continue;
    }
    if (!fn(text::decode_replace(bytes.substr(start, i - start)))) return;
    i += blen;
    start = i;
  }
  if (start < n) fn(text::decode_replace(bytes.substr(start)));
}

}  // namespace

std::optional<std::string> find_log_path(std::string_view err) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = err.find(kPhrase, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t j = at + kPhrase.size();
    // Shortest run of at least one non-LF character followed by ".log".
    for (std::size_t k = j + 1; k + 4 <= err.size(); ++k) {
      if (err[k - 1] == '\n') break;
      if (err.compare(k, 4, ".log") == 0)
        return std::string(text::strip(err.substr(j, k + 4 - j)));
    }
    from = at + 1;
  }
}

bool ascii_failure_mark(std::string_view line) {
  std::string low(line);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (std::string_view m : kMarks)
    if (low.find(m) != std::string::npos) return true;
  return false;
}

std::vector<std::string> excerpt(std::string_view log_bytes, std::size_t keep, const MarkFn& non_ascii_mark) {
  std::deque<std::string> ring;  // last `keep` lines while no mark is seen
  std::vector<std::string> window;
  bool found = false;
  if (keep == 0) return window;
  for_each_line(log_bytes, [&](std::string decoded) {
    if (!has_non_space(decoded)) return true;
    decoded.resize(text::rstrip(decoded).size());
    if (found) {
      window.push_back(std::move(decoded));
      return window.size() < keep;
    }
    const bool mark = (is_ascii(decoded) || !non_ascii_mark) ? ascii_failure_mark(decoded)
                                                              : non_ascii_mark(decoded);
    if (mark) {
      found = true;
      ring.clear();
      window.push_back(std::move(decoded));
      return window.size() < keep;
    }
    ring.push_back(std::move(decoded));
    if (ring.size() > keep) ring.pop_front();
    return true;
  });
  if (!found) window.assign(std::make_move_iterator(ring.begin()), std::make_move_iterator(ring.end()));
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (window[i].compare(0, kStackCut.size(), kStackCut) == 0) {
      window.resize(i);
      break;
    }
  }
  return window;
}

bool has_lines(std::string_view log_bytes) {
  bool any = false;
  for_each_line(log_bytes, [&](const std::string& decoded) {
    any = has_non_space(decoded);
    return !any;
  });
  return any;
}

}  // namespace tarnvale::logscan
