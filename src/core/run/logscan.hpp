// Engine log excerpts: finding the log named in an engine error, reading its
// non-blank lines, and cutting the excerpt around the first failure line.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::logscan {

inline constexpr std::size_t kKeep = 60;

// The path after "check the logs: " up to and including the first ".log"
// (at least one character before it, no line feed inside), stripped of
// white space; nullopt when the error text names no log.
std::optional<std::string> find_log_path(std::string_view err_text);

// The failure mark on a line that is pure ASCII: one of "encountered an
// exception", "callback raised", "Error during inference", "exceeds",
// "died", "Traceback", anywhere, ignoring case. (Lines with other characters
// are matched by the host's pattern; see excerpt().)
bool ascii_failure_mark(std::string_view line);

// Predicate used for lines that hold non-ASCII text.
using MarkFn = std::function<bool(std::string_view)>;

// The excerpt of a log's raw bytes: decoded with replacement, split at every
// line boundary, blank lines dropped and trailing white space removed; then
// the `keep` lines starting at the first failure line (or the last `keep`
// lines without one), cut before a line that begins with
// "Stack (most recent". Memory stays bounded by `keep` lines beyond the
// input itself.
std::vector<std::string> excerpt(std::string_view log_bytes, std::size_t keep,
                                 const MarkFn& non_ascii_mark);

// True when the file's bytes hold at least one non-blank line.
bool has_lines(std::string_view log_bytes);

}  // namespace tarnvale::logscan
