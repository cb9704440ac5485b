// Strict and replacing UTF-8 decoding, white space and line splitting,
// checked against values taken from the host's codecs and str methods.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/text.hpp"

namespace tarnvale::text {
namespace {

using namespace std::string_view_literals;

// Printable ASCII bytes stay as they are and every other byte becomes \xNN, so traces and failed
// comparisons show the exact bytes.
std::string show(std::string_view s) {
  std::string o;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      o += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    }
  }
  return o;
}

// One input with the strict decoder's expected outcome and the replacing decoder's expected
// output. The outcome is whether it fails, plus the span [start, end) of the reported bytes and
// the reason.
struct DecodeCase {
  std::string_view in;
  struct {
    bool fails;
    std::size_t start, end;
    const char* reason;
  } strict;
  std::string_view replaced;
};

// Rows cover each sequence length, both sides of each range limit, truncated sequences, broken
// ones followed by more text, and errors after a run of plain bytes. A truncated sequence is
// reported as "unexpected end of data", ending at the input's end. A sequence broken by a later
// byte is an "invalid continuation byte" spanning only the bytes before that one. A byte that no
// sequence may start with is a one-byte "invalid start byte".
const DecodeCase kDecode[] = {
    {std::string_view("", 0), {false, 0, 0, ""}, std::string_view("", 0)},
    {std::string_view("plain", 5), {false, 0, 0, ""}, std::string_view("plain", 5)},
    {std::string_view("\xc3""\xa9""", 2), {false, 0, 0, ""}, std::string_view("\xc3""\xa9""", 2)},
    {std::string_view("\x80""", 1), {true, 0, 1, "invalid start byte"}, std::string_view("\xef""\xbf""\xbd""", 3)},
    {std::string_view("\xbf""", 1), {true, 0, 1, "invalid start byte"}, std::string_view("\xef""\xbf""\xbd""", 3)},
    {std::string_view("\xc0""\x80""", 2), {true, 0, 1, "invalid start byte"}, std::string_view("\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 6)},
    {std::string_view("\xc1""\xbf""", 2), {true, 0, 1, "invalid start byte"}, std::string_view("\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 6)},
    {std::string_view("\xc2""", 1), {true, 0, 1, "unexpected end of data"}, std::string_view("\xef""\xbf""\xbd""", 3)},
    {std::string_view("\xc2""A", 2), {true, 0, 1, "invalid continuation byte"}, std::string_view("\xef""\xbf""\xbd""A", 4)},
    {std::string_view("\xdf""\xbf""", 2), {false, 0, 0, ""}, std::string_view("\xdf""\xbf""", 2)},
    {std::string_view("\xe0""\x80""\x80""", 3), {true, 0, 1, "invalid continuation byte"}, std::string_view("\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 9)},
    {std::string_view("\xe0""\x9f""\xbf""", 3), {true, 0, 1, "invalid continuation byte"}, std::string_view("\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 9)},
    {std::string_view("\xe0""\xa0""\x80""", 3), {false, 0, 0, ""}, std::string_view("\xe0""\xa0""\x80""", 3)},
    {std::string_view("\xe0""\xa0""", 2), {true, 0, 2, "unexpected end of data"}, std::string_view("\xef""\xbf""\xbd""", 3)},
    {std::string_view("\xe0""\xa0""A", 3), {true, 0, 2, "invalid continuation byte"}, std::string_view("\xef""\xbf""\xbd""A", 4)},
    {std::string_view("\xed""\x9f""\xbf""", 3), {false, 0, 0, ""}, std::string_view("\xed""\x9f""\xbf""", 3)},
    {std::string_view("\xed""\xa0""\x80""", 3), {true, 0, 1, "invalid continuation byte"}, std::string_view("\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 9)},
    {std::string_view("\xed""\xbf""\xbf""", 3), {true, 0, 1, "invalid continuation byte"}, std::string_view("\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 9)},
    {std::string_view("\xee""\x80""\x80""", 3), {false, 0, 0, ""}, std::string_view("\xee""\x80""\x80""", 3)},
    {std::string_view("\xef""\xbf""\xbf""", 3), {false, 0, 0, ""}, std::string_view("\xef""\xbf""\xbf""", 3)},
    {std::string_view("\xf0""\x8f""\xbf""\xbf""", 4), {true, 0, 1, "invalid continuation byte"}, std::string_view("\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 12)},
    {std::string_view("\xf0""\x90""\x80""\x80""", 4), {false, 0, 0, ""}, std::string_view("\xf0""\x90""\x80""\x80""", 4)},
    {std::string_view("\xf0""\x90""\x80""", 3), {true, 0, 3, "unexpected end of data"}, std::string_view("\xef""\xbf""\xbd""", 3)},
    {std::string_view("\xf0""\x90""", 2), {true, 0, 2, "unexpected end of data"}, std::string_view("\xef""\xbf""\xbd""", 3)},
    {std::string_view("\xf0""", 1), {true, 0, 1, "unexpected end of data"}, std::string_view("\xef""\xbf""\xbd""", 3)},
    {std::string_view("\xf0""\x90""\x80""A", 4), {true, 0, 3, "invalid continuation byte"}, std::string_view("\xef""\xbf""\xbd""A", 4)},
    {std::string_view("\xf4""\x8f""\xbf""\xbf""", 4), {false, 0, 0, ""}, std::string_view("\xf4""\x8f""\xbf""\xbf""", 4)},
    {std::string_view("\xf4""\x90""\x80""\x80""", 4), {true, 0, 1, "invalid continuation byte"}, std::string_view("\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 12)},
    {std::string_view("\xf5""\x80""\x80""\x80""", 4), {true, 0, 1, "invalid start byte"}, std::string_view("\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 12)},
    {std::string_view("\xf8""\x88""\x80""\x80""\x80""", 5), {true, 0, 1, "invalid start byte"}, std::string_view("\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 15)},
    {std::string_view("\xff""\xfe""", 2), {true, 0, 1, "invalid start byte"}, std::string_view("\xef""\xbf""\xbd""\xef""\xbf""\xbd""", 6)},
    {std::string_view("ab\xe2""\x82""", 4), {true, 2, 4, "unexpected end of data"}, std::string_view("ab\xef""\xbf""\xbd""", 5)},
    {std::string_view("\xe2""\x82""\xac""\xe2""", 4), {true, 3, 4, "unexpected end of data"}, std::string_view("\xe2""\x82""\xac""\xef""\xbf""\xbd""", 6)},
    {std::string_view("a\x00""b", 3), {false, 0, 0, ""}, std::string_view("a\x00""b", 3)},
    {std::string_view("\xc2""\xc2""\xa9""", 3), {true, 0, 1, "invalid continuation byte"}, std::string_view("\xef""\xbf""\xbd""\xc2""\xa9""", 5)},
    {std::string_view("\xe1""\x80""\xe1""\x80""\x80""", 5), {true, 0, 2, "invalid continuation byte"}, std::string_view("\xef""\xbf""\xbd""\xe1""\x80""\x80""", 6)},
    {std::string_view("0123456789abcdef\xe9""", 17), {true, 16, 17, "unexpected end of data"}, std::string_view("0123456789abcdef\xef""\xbf""\xbd""", 19)},
    {std::string_view("01234567\xf0""\x9f""\x98""\x80""", 12), {false, 0, 0, ""}, std::string_view("01234567\xf0""\x9f""\x98""\x80""", 12)},
};

TEST(Utf8, StrictDecodeFailsLikeTheHost) {
  // Only the first error is checked, since the strict decoder throws there. An exception of
  // another type is not caught and fails the test as well.
  for (const auto& c : kDecode) {
    SCOPED_TRACE(show(c.in));
    if (!c.strict.fails) {
      EXPECT_NO_THROW(validate_utf8(c.in));
      continue;
    }
    try {
      validate_utf8(c.in);
      ADD_FAILURE() << "no error";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.start, c.strict.start);
      EXPECT_EQ(e.end, c.strict.end);
      EXPECT_EQ(e.reason, c.strict.reason);
    }
  }
}

TEST(Utf8, ReplacementDecodeReplacesMaximalSubparts) {
  for (const auto& c : kDecode) {
    SCOPED_TRACE(show(c.in));
    // Both sides go through show, so a mismatch prints readable bytes.
    EXPECT_EQ(show(decode_replace(c.in)), show(c.replaced));
  }
}

// Every code point below 0x110000 outside the range 0xD800..0xDFFF is encoded by hand in its
// shortest form, one to four bytes. The whole run must pass strict decoding and come back
// unchanged from the replacing decoder.
TEST(Utf8, EveryScalarValueRoundTrips) {
  std::string all;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    if (cp < 0x80) {
      all += static_cast<char>(cp);
    } else if (cp < 0x800) {
      all += static_cast<char>(0xC0 | (cp >> 6));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      all += static_cast<char>(0xE0 | (cp >> 12));
      all += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      all += static_cast<char>(0xF0 | (cp >> 18));
      all += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      all += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  EXPECT_NO_THROW(validate_utf8(all));
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing the whole several-megabyte
  // string.
  EXPECT_TRUE(decode_replace(all) == all);
}

TEST(Space, ExactlyTheHostSet) {
  // The list must stay sorted: the walk over all code points moves one index through it, so each
  // code point is compared only with the next expected space, and an entry out of order would
  // fail.
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                                        0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                        0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                        0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t next = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    const bool want = next < spaces.size() && spaces[next] == cp;
    if (want) ++next;
    // ASSERT stops at the first mismatch instead of reporting many of the 1114112 code points.
    ASSERT_EQ(is_space(cp), want) << std::hex << static_cast<unsigned>(cp);
  }
}

// An input with its expected strip result (both ends) and rstrip result (end only).
struct StripCase {
  std::string_view in, both, right;
};

// The rows with bytes left at an edge (the fourth and sixth) show that code points outside the
// space set are kept. An input made only of spaces strips to empty from either call.
const StripCase kStrip[] = {
    {std::string_view(" a ", 3), std::string_view("a", 1), std::string_view(" a", 2)},
    {std::string_view("\x09""\x0a""\x0b""\x0c""\x0d""\x1c""\x1d""\x1e""\x1f""a\x1f""", 11), std::string_view("a", 1), std::string_view("\x09""\x0a""\x0b""\x0c""\x0d""\x1c""\x1d""\x1e""\x1f""a", 10)},
    {std::string_view("\xc2""\x85""\xc2""\xa0""a b\xe3""\x80""\x80""", 10), std::string_view("a b", 3), std::string_view("\xc2""\x85""\xc2""\xa0""a b", 7)},
    {std::string_view("\xe2""\x80""\x80""\xe2""\x80""\x8a""\xe2""\x80""\x8b""x\xe2""\x80""\x8b""", 13), std::string_view("\xe2""\x80""\x8b""x\xe2""\x80""\x8b""", 7), std::string_view("\xe2""\x80""\x80""\xe2""\x80""\x8a""\xe2""\x80""\x8b""x\xe2""\x80""\x8b""", 13)},
    {std::string_view("\xe1""\x9a""\x80""\xe2""\x80""\xa8""\xe2""\x80""\xa9""\xe2""\x80""\xaf""\xe2""\x81""\x9f""x", 16), std::string_view("x", 1), std::string_view("\xe1""\x9a""\x80""\xe2""\x80""\xa8""\xe2""\x80""\xa9""\xe2""\x80""\xaf""\xe2""\x81""\x9f""x", 16)},
    {std::string_view("\xe1""\xa0""\x8e""x", 4), std::string_view("\xe1""\xa0""\x8e""x", 4), std::string_view("\xe1""\xa0""\x8e""x", 4)},
    {std::string_view("", 0), std::string_view("", 0), std::string_view("", 0)},
    {std::string_view("   ", 3), std::string_view("", 0), std::string_view("", 0)},
    {std::string_view("\xc3""\xa9"" ", 3), std::string_view("\xc3""\xa9""", 2), std::string_view("\xc3""\xa9""", 2)},
};

TEST(Space, StripAndRstrip) {
  for (const auto& c : kStrip) {
    SCOPED_TRACE(show(c.in));
    EXPECT_EQ(strip(c.in), c.both);
    EXPECT_EQ(rstrip(c.in), c.right);
  }
}

// An input with the lines splitlines is expected to return, breaks removed.
struct LinesCase {
  std::string_view in;
  std::vector<std::string_view> lines;
};

// Breaks follow the host's line splitting. CR LF counts as one break, but CR CR and LF CR count as
// two, and a break at the end adds no empty line. Beyond CR and LF, other controls and some
// multi-byte separators also split, while the last control in its row and some multi-byte
// sequences do not.
const LinesCase kSplit[] = {
    {std::string_view("", 0), {}},
    {std::string_view("a", 1), {std::string_view("a", 1)}},
    {std::string_view("a\x0a""", 2), {std::string_view("a", 1)}},
    {std::string_view("a\x0a""b", 3), {std::string_view("a", 1), std::string_view("b", 1)}},
    {std::string_view("a\x0d""\x0a""b", 4), {std::string_view("a", 1), std::string_view("b", 1)}},
    {std::string_view("a\x0d""\x0d""b", 4), {std::string_view("a", 1), std::string_view("", 0), std::string_view("b", 1)}},
    {std::string_view("a\x0a""\x0d""b", 4), {std::string_view("a", 1), std::string_view("", 0), std::string_view("b", 1)}},
    {std::string_view("\x0a""", 1), {std::string_view("", 0)}},
    {std::string_view("x\x0b""y\x0c""z", 5), {std::string_view("x", 1), std::string_view("y", 1), std::string_view("z", 1)}},
    {std::string_view("\x1c""\x1d""\x1e""\x1f""", 4), {std::string_view("", 0), std::string_view("", 0), std::string_view("", 0), std::string_view("\x1f""", 1)}},
    {std::string_view("a\xc2""\x85""b", 4), {std::string_view("a", 1), std::string_view("b", 1)}},
    {std::string_view("a\xe2""\x80""\xa8""b\xe2""\x80""\xa9""c", 9), {std::string_view("a", 1), std::string_view("b", 1), std::string_view("c", 1)}},
    {std::string_view("a\xc2""\xa0""b", 4), {std::string_view("a\xc2""\xa0""b", 4)}},
    {std::string_view("line\x0d""", 5), {std::string_view("line", 4)}},
};

TEST(Lines, SplitlinesBoundaries) {
  for (const auto& c : kSplit) {
    SCOPED_TRACE(show(c.in));
    // The returned views are compared with the expected ones by content.
    EXPECT_EQ(splitlines(c.in), c.lines);
  }
}

// The bytes of a list file and the entries expected from it.
struct ListCase {
  std::string_view in;
  std::vector<std::string_view> entries;
};

// A leading mark is dropped once, so the third row keeps a second one. Blank lines vanish, and
// entries are trimmed with the full space set. Only CR and LF split entries, so the other breaks
// of kSplit stay inside an entry. Comment-like and quoted lines are kept as written.
const ListCase kList[] = {
    {std::string_view("\xef""\xbb""\xbf""a.wav\x0d""\x0a""\x0d""\x0a""  b.wav\x09""\x0a""", 21), {std::string_view("a.wav", 5), std::string_view("b.wav", 5)}},
    {std::string_view("a\x0d""b\x0d""\x0a""c\x0a""\x0d""d", 9), {std::string_view("a", 1), std::string_view("b", 1), std::string_view("c", 1), std::string_view("d", 1)}},
    {std::string_view("\xef""\xbb""\xbf""\xef""\xbb""\xbf""x", 7), {std::string_view("\xef""\xbb""\xbf""x", 4)}},
    {std::string_view(" \xc2""\xa0""x y \xe3""\x80""\x80""\x0a""", 11), {std::string_view("x y", 3)}},
    {std::string_view("a\x0b""b\x0c""\x0a""", 5), {std::string_view("a\x0b""b", 3)}},
    {std::string_view("a\xc2""\x85""b\xe2""\x80""\xa8""c", 8), {std::string_view("a\xc2""\x85""b\xe2""\x80""\xa8""c", 8)}},
    {std::string_view("#c\x0a""\"q\"\x0a""", 7), {std::string_view("#c", 2), std::string_view("\"q\"", 3)}},
    {std::string_view("", 0), {}},
    {std::string_view("\x0a""\x0d""\x0a""  \x0d""", 6), {}},
};

TEST(FileList, EntriesTrimmedInOrder) {
  for (const auto& c : kList) {
    SCOPED_TRACE(show(c.in));
    const std::vector<std::string> got = file_list_entries(c.in);
    EXPECT_EQ(std::vector<std::string>(c.entries.begin(), c.entries.end()), got);
  }
}

// Offsets count from the input's first byte, mark included. In the first row, the mark's 3 bytes
// and "ok\n" put the bad byte at 6..7; in the third, the mark and "a" put the cut sequence at
// 4..6. A mark cut after two bytes is itself an unexpected end at 0..2.
TEST(FileList, InvalidBytesFailWholeReadWithOffsetsCountingTheMark) {
  struct {
    std::string_view in;
    std::size_t start, end;
    const char* reason;
  } const cases[] = {
      {"\xef\xbb\xbf" "ok\n\xff"sv, 6, 7, "invalid start byte"},
      {"a.wav\n\xed\xa0\x80.wav"sv, 6, 7, "invalid continuation byte"},
      {"\xef\xbb\xbf" "a\xe2\x82"sv, 4, 6, "unexpected end of data"},
      {"\xef\xbb"sv, 0, 2, "unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.in));
    try {
      file_list_entries(c.in);
      ADD_FAILURE() << "no error";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.start, c.start);
      EXPECT_EQ(e.end, c.end);
      EXPECT_EQ(e.reason, c.reason);
    }
  }
}

}  // namespace
}  // namespace tarnvale::text

namespace tarnvale::text {
namespace {

using namespace std::string_literals;

TEST(FileList, Utf16WithItsMarkReadAsText) {
  // "a.wav" CR LF "é 𝄞.wav" LF, as Notepad saves "Unicode" (LE) and BE.
  const std::string le = "\xff\xfe" "a\0.\0w\0a\0v\0\r\0\n\0\xe9\0 \0\x34\xd8\x1e\xdd.\0w\0a\0v\0\n\0"s;
  // The big-endian form swaps each pair of bytes after the two-byte mark.
  std::string be = "\xfe\xff"s;
  for (std::size_t i = 2; i + 1 < le.size(); i += 2) be += std::string{le[i + 1], le[i]};
  for (const std::string& in : {le, be}) {
    SCOPED_TRACE(show(in));
    // decode_file_list gives UTF-8 text with the line ends kept, while file_list_entries splits
    // the text and drops them.
    EXPECT_EQ(decode_file_list(in), "a.wav\r\n\xc3\xa9 \xf0\x9d\x84\x9e.wav\n");
    EXPECT_EQ(file_list_entries(in), (std::vector<std::string>{"a.wav", "\xc3\xa9 \xf0\x9d\x84\x9e.wav"}));
  }
  // A mark with nothing after it decodes to empty text.
  EXPECT_EQ(decode_file_list("\xff\xfe"sv), "");
}

TEST(FileList, UndecodableListNamesItsFirstBadLine) {
  struct {
    std::string in;
    const char* codec;
    std::size_t line, start, end;
    const char* reason;
  } const cases[] = {
      // cp1252 "é" on the third line; CR LF and a lone CR each end one line.
      {"a.wav\r\nb.wav\rcaf\xe9.wav\nok.wav", "utf-8", 3, 16, 17, "invalid continuation byte"},
      {"\xef\xbb\xbf\xe9", "utf-8", 1, 3, 4, "unexpected end of data"},
      {"\xff\xfe" "a\0\n\0\n\0\x00\xdc"s, "utf-16-le", 3, 8, 10, "illegal encoding"},
      {"\xfe\xff\0a\0\r\0\n\xd8\x34\0b"s, "utf-16-be", 2, 8, 10, "illegal UTF-16 surrogate"},
      {"\xfe\xff\0a\xd8\x34"s, "utf-16-be", 1, 4, 6, "unexpected end of data"},
      {"\xff\xfe" "a\0\n\0b"s, "utf-16-le", 2, 6, 7, "truncated data"},
  };
  // In the first row the third line begins at byte 16: "a.wav\r\n" is 7 bytes, "b.wav\r" is 6
  // more, then "caf". In UTF-16 rows the offsets count bytes including the two-byte mark, so the
  // third row's bad unit sits at 8..10, after the mark and three two-byte units.
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.in));
    try {
      file_list_entries(c.in);
      ADD_FAILURE() << "no error";
    } catch (const ListDecodeError& e) {
      EXPECT_EQ(e.codec, c.codec);
      EXPECT_EQ(e.line, c.line);
      EXPECT_EQ(e.start, c.start);
      EXPECT_EQ(e.end, c.end);
      EXPECT_EQ(e.reason, c.reason);
      // encoding_name folds both UTF-16 byte orders into "UTF-16".
      EXPECT_EQ(e.encoding_name(), std::string(c.codec) == "utf-8" ? "UTF-8" : "UTF-16");
    }
  }
}

// nul_line gives the line of the first NUL byte, or nullopt when there is none. Text with a UTF-16
// mark counts as having none.
TEST(FileList, LineOfTheFirstNulByte) {
  struct {
    std::string in;
    std::optional<std::size_t> line;
  } const cases[] = {
      {"a.wav\nb.wav\n", std::nullopt},
      {"\xff\xfe" "a\0\n\0"s, std::nullopt},  // UTF-16 with its mark is text
      {"\xfe\xff\0a\0\n"s, std::nullopt},
      // UTF-16 without its mark: the NUL of the first line's end at the
      // latest. U+010D (LE bytes 0D 01) and U+9CE5 (E5 9C) end no line, and
      // the bytes 0A 00 of a line end are the first line's own.
      {"\x0d\x01\n\0b\0"s, 1},
      {"\xe5\x9c\n\0b\0"s, 1},
      {"\x9c\xe5\0\n\0b"s, 1},
      {"a\0\r\0\n\0b\0"s, 1},
      // Text of one byte a character with a stray NUL: counted in bytes.
      {"a.wav\r\nb.wav\rc\0.wav\n"s, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.in));
    EXPECT_EQ(nul_line(c.in), c.line);
  }
}

TEST(FileList, OnePairOfQuotesAroundAnEntry) {
  // unquoted gives the inner text only when the whole entry is one pair of quotes around a
  // non-empty text that holds no quote itself. An empty result means the entry is not wrapped.
  EXPECT_EQ(unquoted("\"C:\\rec\\a b.wav\""), "C:\\rec\\a b.wav");
  EXPECT_EQ(unquoted("\"x\""), "x");
  for (std::string_view not_wrapped : {"a.wav"sv, "\"a.wav"sv, "a.wav\""sv, "\"\""sv, "\""sv, ""sv,
                                       "\"a\" \"b\""sv, "\"\"a.wav\"\""sv})
    EXPECT_EQ(unquoted(not_wrapped), "") << not_wrapped;
}

TEST(FileList, PathsAnEntryMayName) {
  using V = std::vector<std::string_view>;
  // Where a name may hold quotes, the entry as written is tried first.
  EXPECT_EQ(entry_candidates("\"/rec/a b.wav\"", true), (V{"\"/rec/a b.wav\"", "/rec/a b.wav"}));
  // Where names cannot hold quotes, a wrapped entry yields only its unwrapped form.
  EXPECT_EQ(entry_candidates("\"C:\\rec\\a b.wav\"", false), (V{"C:\\rec\\a b.wav"}));
  // An entry that unquoted leaves alone yields itself alone in both modes, including an empty pair
  // of quotes.
  for (bool quotes : {true, false}) {
    EXPECT_EQ(entry_candidates("/rec/a.wav", quotes), (V{"/rec/a.wav"}));
    EXPECT_EQ(entry_candidates("\"a\" \"b\"", quotes), (V{"\"a\" \"b\""}));
    EXPECT_EQ(entry_candidates("\"\"", quotes), (V{"\"\""}));
  }
}

}  // namespace
}  // namespace tarnvale::text
