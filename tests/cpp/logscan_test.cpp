// Finding the engine's log in an error text and cutting its excerpt.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/run/logscan.hpp"

namespace tarnvale::logscan {
namespace {

// The cases pin find_log_path: a path follows the exact, case-sensitive phrase "check the logs:",
// leading blanks are skipped, and the path ends at the first ".log" that has at least one
// character before it, so "a.logger.log" and "a.log.log" both give "a.log". A line feed before
// that ".log" spoils that phrase, though a later phrase on its own line still counts; a carriage
// return does not break the line and stays in the path.
TEST(LogPath, ShortestPathEndingInDotLogOnOneLine) {
  struct {
    const char* err;
    // An empty optional means no path may be found.
    std::optional<std::string> want;
  } const cases[] = {
      {"no log here", std::nullopt},
      {"failed, check the logs: /tmp/run.log", std::optional<std::string>("/tmp/run.log")},
      {"check the logs:  C:\\x\\e.log  and more.log", std::optional<std::string>("C:\\x\\e.log")},
      {"check the logs: .log", std::nullopt},
      {"check the logs: a.lo\x0a""g.log", std::nullopt},
      {"check the logs: a\x0a""b.log; check the logs: c.log", std::optional<std::string>("c.log")},
      {"check the logs: x\x0d"".log", std::optional<std::string>("x\x0d"".log")},
      {"Check the logs: a.log", std::nullopt},
      {"check the logs: a.logger.log", std::optional<std::string>("a.log")},
      {"check the logs: \xc3""\xa9"" b.log\xc2""\xa0""", std::optional<std::string>("\xc3""\xa9"" b.log")},
      {"check the logs: a.log.log", std::optional<std::string>("a.log")},
      {"check the logs:\x0a""a.log", std::nullopt},
      {"check the logs: \x0a"" check the logs: z.log", std::optional<std::string>("z.log")},
  };
  for (const auto& c : cases) EXPECT_EQ(find_log_path(c.err), c.want) << c.err;
}

// The yes list shows a phrase matching in any case and at any position in the text. The no list
// shows it must be whole and unbroken: a missing last letter or a blank inside misses, and empty
// text never marks.
TEST(FailureMark, AnyAlternativeAnywhereIgnoringCase) {
  for (const char* yes : {"worker encountered an exception", "CALLBACK RAISED x", "Error During Inference",
                          "input exceeds limit", "process DiEd", "TRACEBACK (most recent call last):",
                          "x traceback"})
    EXPECT_TRUE(ascii_failure_mark(yes)) << yes;
  for (const char* no : {"", "all fine", "encountered an exceptio", "die d", "Trace back", "exceed"})
    EXPECT_FALSE(ascii_failure_mark(no)) << no;
}

// Builds a log of "line i" for i in [from, to), each ending in a line feed, with line mark_at
// replaced by the mark text; the default of -1 places no mark when from is not negative.
std::string numbered(int from, int to, int mark_at = -1, const char* mark = "Traceback here") {
  std::string s;
  for (int i = from; i < to; ++i) s += (i == mark_at ? std::string(mark) : "line " + std::to_string(i)) + "\n";
  return s;
}

// The expected excerpt lines for numbered(from, to), without their line feeds.
std::vector<std::string> lines_of(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back("line " + std::to_string(i));
  return v;
}

TEST(Excerpt, WindowStartsAtFirstMarkAndHoldsKeepLines) {
  const std::string log = numbered(0, 100, 10);
  std::vector<std::string> want = lines_of(10, 70);
  want[0] = "Traceback here";
  EXPECT_EQ(excerpt(log, kKeep, nullptr), want);
}

// The end of the log cuts the window short, so a mark on the last line leaves that one line.
TEST(Excerpt, MarkOnLastLineGivesThatLine) {
  EXPECT_EQ(excerpt(numbered(0, 100, 99, "it DIED"), kKeep, nullptr), std::vector<std::string>{"it DIED"});
}

TEST(Excerpt, WithoutMarkTheLastKeepLines) {
  EXPECT_EQ(excerpt(numbered(0, 100), kKeep, nullptr), lines_of(40, 100));
  EXPECT_EQ(excerpt(numbered(0, 5), kKeep, nullptr), lines_of(0, 5));
  EXPECT_EQ(excerpt("", kKeep, nullptr), std::vector<std::string>{});
}

// With a keep of 3 the window starts at "exceeds 1"; the later "died" only falls inside it as the
// third line and does not start a new window.
TEST(Excerpt, OnlyTheFirstMarkCounts) {
  EXPECT_EQ(excerpt("a\nexceeds 1\nb\ndied\nc\n", 3, nullptr), (std::vector<std::string>{"exceeds 1", "b", "died"}));
}

// Line feeds, CRLF pairs and a lone carriage return all end lines; lines holding only blanks are
// dropped, and trailing blank and control characters, ASCII or not, are stripped, while leading
// spaces stay.
TEST(Excerpt, BlankLinesDroppedAndTrailingSpaceRemoved) {
  const std::string log =
      "first\r\n\r\n   \t\n  indented  \x0b\x0c\x1c\x1d\x1e"
      "\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\xc2\xa0\nlast\xe3\x80\x80\rend";
  EXPECT_EQ(excerpt(log, kKeep, nullptr), (std::vector<std::string>{"first", "  indented", "last", "end"}));
  // Dropped blank lines do not count toward the keep, so the two lines kept are the last two with
  // text.
  EXPECT_EQ(excerpt(log, 2, nullptr), (std::vector<std::string>{"last", "end"}));
}

// A line starting at its first column with "Stack (most recent", case-sensitive, ends the window
// before it, whether or not a mark started the window; an indented or lower-case one is kept. Case
// 6: the first such line lies before the mark, outside the window, and the second cuts the window
// right after "Traceback".
TEST(Excerpt, StackLineCutsTheWindow) {
  struct {
    const char* log;
    std::vector<std::string> want;
  } const cases[] = {
      {"Traceback\na\nStack (most recent call last):\nb\n", {"Traceback", "a"}},
      {"Traceback\na\n  Stack (most recent call last):\nb\n", {"Traceback", "a", "  Stack (most recent call last):", "b"}},
      {"x\nStack (most recent call last):\ny\n", {"x"}},
      {"Stack (most recent call last):\ny\nz\n", {}},
      {"Traceback\nstack (most recent\n", {"Traceback", "stack (most recent"}},
      {"Stack (most recent\nTraceback\nStack (most recent b\n", {"Traceback"}},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.log, kKeep, nullptr), c.want) << c.log;
}

// The first line holds "died", so the window starts there; the expectation counts two replacement
// characters for the bad run on that line and three for the last line.
TEST(Excerpt, InvalidBytesShowAsReplacementCharacter) {
  EXPECT_EQ(excerpt("a\xff\xe2\x82 died\n\xed\xa0\x80", kKeep, nullptr),
            (std::vector<std::string>{"a\xef\xbf\xbd\xef\xbf\xbd died", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}));
}

TEST(Excerpt, NonAsciiLinesGoToTheCallback) {
  std::vector<std::string> asked;
  // Records every line it is asked about and matches only lines holding the one byte sequence it
  // checks for.
  const MarkFn mark = [&](std::string_view line) {
    asked.emplace_back(line);
    return line.find("\xe2\x84\xaa") != std::string_view::npos;  // KELVIN SIGN
  };
  const std::string log = "plain died? no: fine\ncaf\xc3\xa9\nta\xe2\x84\xaa\nafter\n";
  // The first line matches by the ASCII rule ("died") before any callback.
  EXPECT_EQ(excerpt(log, 1, mark), std::vector<std::string>{"plain died? no: fine"});
  EXPECT_TRUE(asked.empty());
  // This line holds "Died" but is not ASCII, so the ASCII rule is not applied and the callback's
  // no stands.
  const std::string log2 = "fine\ncaf\xc3\xa9 Died\nta\xe2\x84\xaa\nafter\n";
  // A non-ASCII line is judged by the callback alone.
  EXPECT_EQ(excerpt(log2, kKeep, mark), (std::vector<std::string>{"ta\xe2\x84\xaa", "after"}));
  // The callback sees only the non-ASCII lines met before the first mark: "fine" is judged by the
  // ASCII rule and "after" comes after the window's start.
  EXPECT_EQ(asked, (std::vector<std::string>{"caf\xc3\xa9 Died", "ta\xe2\x84\xaa"}));
}

// Blanks, ASCII or not, and line breaks count as empty; any other byte counts as text, even one
// that is not valid UTF-8.
TEST(HasLines, AnyNonBlankCharacter) {
  EXPECT_FALSE(has_lines(""));
  EXPECT_FALSE(has_lines(" \r\n\t\xc2\xa0\xe3\x80\x80\n"));
  EXPECT_TRUE(has_lines("\n\nx"));
  EXPECT_TRUE(has_lines("\xff"));
}

}  // namespace
}  // namespace tarnvale::logscan
