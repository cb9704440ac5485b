// Windows path texts as pure functions: the UTF-8 / UTF-16 conversion of
// Windows names (lone surrogates kept) and the full and extended-length
// forms of paths. Values of the conversion were taken from the host
// (str.encode with "utf-8"/"utf-16-le" and "surrogatepass").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/paths/winpath.hpp"

namespace tarnvale::winpath {
namespace {

struct ConvCase {
  std::string wtf8;
  std::u16string utf16;
};

const ConvCase kConv[] = {
    {"", u""},
    {"dawn.wav", u"dawn.wav"},
    {"caf\xc3\xa9", u"caf\u00e9"},
    {"\xe2\x82\xac\xef\xbf\xbf", u"\u20ac\uffff"},
    {"\xf0\x9f\x90\xa6.wav", std::u16string{0xD83D, 0xDC26, u'.', u'w', u'a', u'v'}},  // outside the BMP
    {"\xed\xa0\x80", std::u16string{0xD800}},                                          // lone high surrogate
    {"\xed\xb0\x80", std::u16string{0xDC00}},                                          // lone low surrogate
    {"a\xed\xa0\xbd", std::u16string{u'a', 0xD83D}},                                   // high at the end
    {"\xed\xb0\xa6\xed\xa0\xbd", std::u16string{0xDC26, 0xD83D}},                      // reversed: no pair
    {"\xed\xa0\xbdx\xed\xb0\xa6", std::u16string{0xD83D, u'x', 0xDC26}},
};

TEST(WideText, LoneSurrogatesSurviveBothWays) {
  for (const auto& c : kConv) {
    const auto u = to_utf16(c.wtf8);
    ASSERT_TRUE(u.has_value()) << c.wtf8;
    EXPECT_EQ(*u, c.utf16) << c.wtf8;
    EXPECT_EQ(to_wtf8(c.utf16), c.wtf8) << c.wtf8;
    EXPECT_EQ(utf16_length(c.wtf8), c.utf16.size()) << c.wtf8;
  }
  // A pair spelt as two three-byte sequences is the pair, read back as one
  // four-byte sequence (as the host reads such a name back).
  EXPECT_EQ(to_utf16("\xed\xa0\xbd\xed\xb0\xa6"), (std::u16string{0xD83D, 0xDC26}));
  EXPECT_EQ(to_wtf8(std::u16string{0xD83D, 0xDC26}), "\xf0\x9f\x90\xa6");
}

TEST(WideText, EveryUnitAndPairRoundTrips) {
  for (char32_t u = 0; u <= 0xFFFF; ++u) {
    const std::u16string one{static_cast<char16_t>(u), u'z'};
    const std::string narrow = to_wtf8(one);
    ASSERT_EQ(to_utf16(narrow), one) << static_cast<unsigned>(u);
    ASSERT_EQ(utf16_length(narrow), 2u) << static_cast<unsigned>(u);
  }
  for (char16_t hi = 0xD800; hi < 0xDC00; hi += 0x3F)
    for (char16_t lo = 0xDC00; lo < 0xE000; lo += 0x3F) {
      const std::u16string pair{hi, lo};
      const std::string narrow = to_wtf8(pair);
      ASSERT_EQ(narrow.size(), 4u);
      ASSERT_EQ(to_utf16(narrow), pair);
    }
}

TEST(WideText, BytesThatAreNoCodePointAreRejected) {
  const char* bad[] = {
      "\x80",              // continuation byte without a lead
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong
      "\xe0\x80\x80",      // overlong three-byte form
      "\xf0\x8f\xbf\xbf",  // overlong four-byte form
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // invalid lead
      "\xff",
      "\xe2\x82",   // truncated
      "ok\xc3",     // truncated at the end
      "\xc3(",      // lead without continuation
      "\xed\xa0",   // truncated surrogate
  };
  for (const char* b : bad) EXPECT_FALSE(to_utf16(b).has_value()) << b;
}

// The process's current folder is C:\work\season; drive D: has its own.
const CwdFn kCwd = [] { return std::string("C:\\work\\season"); };
const DriveCwdFn kDrives = [](char d) { return d == 'D' ? std::string("D:\\field\\day1") : std::string(); };

struct FullCase {
  const char* in;
  const char* want;
};

TEST(FullPath, ResolvedAsTheSystemDoes) {
  const FullCase cases[] = {
      {"a.wav", "C:\\work\\season\\a.wav"},
      {"sub/x.wav", "C:\\work\\season\\sub\\x.wav"},
      {"..\\other\\x.wav", "C:\\work\\other\\x.wav"},
      {"..\\..\\..\\..\\x.wav", "C:\\x.wav"},  // never above the drive
      {".\\a\\.\\b\\..\\c", "C:\\work\\season\\a\\c"},
      {"\\top\\x.wav", "C:\\top\\x.wav"},         // rooted: the current drive
      {"C:x.wav", "C:\\work\\season\\x.wav"},     // drive-relative, current drive
      {"c:..\\x.wav", "C:\\work\\x.wav"},         // the drive letter in any case
      {"D:x.wav", "D:\\field\\day1\\x.wav"},      // another drive's own folder
      {"e:x.wav", "E:\\x.wav"},                   // a drive without one: its root
      {"D:\\x\\..\\y", "D:\\y"},
      {"C:/a//b/", "C:\\a\\b\\"},
      {"C:\\a.\\b", "C:\\a\\b"},                  // one dot dropped from a folder name
      {"C:\\a\\name. . ", "C:\\a\\name"},         // trailing dots and spaces of the last name
      {"C:\\a \\b", "C:\\a \\b"},                 // a folder name may end in a space
      {"\\\\srv\\share\\a\\..\\..\\b", "\\\\srv\\share\\b"},  // never above the share
      {"//srv/share/x.wav", "\\\\srv\\share\\x.wav"},
      {"\\\\srv", "\\\\srv"},                     // no share: as it is
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},  // extended-length: literal
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},          // device
  };
  for (const auto& c : cases) EXPECT_EQ(full_path(c.in, kCwd, kDrives), c.want) << c.in;
}

TEST(FullPath, CurrentFolderOnAShareOrInExtendedForm) {
  const CwdFn unc = [] { return std::string("\\\\srv\\share\\dir"); };
  EXPECT_EQ(full_path("x.wav", unc, kDrives), "\\\\srv\\share\\dir\\x.wav");
  EXPECT_EQ(full_path("\\x.wav", unc, kDrives), "\\\\srv\\share\\x.wav");
  EXPECT_EQ(full_path("..\\..\\x.wav", unc, kDrives), "\\\\srv\\share\\x.wav");
  const CwdFn ext = [] { return std::string("\\\\?\\C:\\long"); };
  EXPECT_EQ(full_path("x.wav", ext, kDrives), "C:\\long\\x.wav");
  const CwdFn ext_unc = [] { return std::string("\\\\?\\UNC\\srv\\share\\d"); };
  EXPECT_EQ(full_path("x.wav", ext_unc, kDrives), "\\\\srv\\share\\d\\x.wav");
  EXPECT_EQ(root_length("C:\\x"), 3u);
  EXPECT_EQ(root_length("\\\\srv\\share\\x"), 12u);
  EXPECT_EQ(root_length("\\\\srv\\share"), 11u);
  EXPECT_EQ(root_length("x"), 0u);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SystemPath, PlainWhileShortExtendedBeyondTheLimit) {
  const std::string deep = repeat("season folder 2026\\", 15);  // 285 characters
  struct {
    std::string in;
    std::string want;
  } const cases[] = {
      // Short paths go to the system as they are, whatever their form.
      {"C:/a/../b.wav", "C:/a/../b.wav"},
      {"a.wav", "a.wav"},
      {"D:x.wav", "D:x.wav"},
      {"\\\\srv\\share\\x.wav", "\\\\srv\\share\\x.wav"},
      // Device and extended-length paths are never touched.
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"\\\\?\\C:\\" + deep + "..\\x.wav", "\\\\?\\C:\\" + deep + "..\\x.wav"},
      // Long: the full path, resolved first, in extended-length form.
      {"C:\\" + deep + "x.wav", "\\\\?\\C:\\" + deep + "x.wav"},
      {"C:/" + deep + "../x.wav.", "\\\\?\\C:\\" + repeat("season folder 2026\\", 14) + "x.wav"},
      {deep + "x.wav", "\\\\?\\C:\\work\\season\\" + deep + "x.wav"},
      {"D:" + deep + "x.wav", "\\\\?\\D:\\field\\day1\\" + deep + "x.wav"},
      {"\\" + deep + "x.wav", "\\\\?\\C:\\" + deep + "x.wav"},
      {"\\\\srv\\share\\" + deep + "x.wav", "\\\\?\\UNC\\srv\\share\\" + deep + "x.wav"},
      {"//srv/share/" + deep + "x.wav", "\\\\?\\UNC\\srv\\share\\" + deep + "x.wav"},
      // A long text whose full path is short still goes in full form.
      {repeat("x\\..\\", 60) + "a.wav", "\\\\?\\C:\\work\\season\\a.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_path(c.in, kCwd, kDrives), c.want) << c.in;
}

TEST(SystemPath, LimitCountsUtf16UnitsOfTheFullPath) {
  const std::string at_limit = "C:\\" + std::string(kPlainLimit - 3, 'a');
  EXPECT_EQ(system_path(at_limit, kCwd, kDrives), at_limit);
  EXPECT_EQ(system_path(at_limit + "b", kCwd, kDrives), "\\\\?\\" + at_limit + "b");
  // Two bytes per character but one unit: still plain.
  const std::string accented = "C:\\" + repeat("\xc3\xa9", kPlainLimit - 3);
  EXPECT_EQ(system_path(accented, kCwd, kDrives), accented);
  // A character outside the BMP is two units.
  const std::string astral = "C:\\" + std::string(kPlainLimit - 4, 'a') + "\xf0\x9f\x90\xa6";
  EXPECT_EQ(system_path(astral, kCwd, kDrives), "\\\\?\\" + astral);
  // A short relative path under a long current folder.
  const std::string long_cwd = "C:\\" + std::string(236, 'c');  // 239 characters
  const CwdFn deep_cwd = [&] { return long_cwd; };
  EXPECT_EQ(system_path("xyz\\y.wav", deep_cwd, kDrives), "\\\\?\\" + long_cwd + "\\xyz\\y.wav");
  EXPECT_EQ(system_path("y.wav", deep_cwd, kDrives), "y.wav");
  // Without a current folder a long relative path has no full form.
  const std::string rel = std::string(300, 'r');
  EXPECT_EQ(system_path(rel, CwdFn(), kDrives), rel);
}

}  // namespace
}  // namespace tarnvale::winpath
