// The os.path rules of both flavours, checked against values taken from the
// host's posixpath and ntpath modules.
#include <gtest/gtest.h>

#include <string>

#include "core/paths/ospath.hpp"

namespace tarnvale::paths {
namespace {

const char* flavor_name(Flavor f) { return f == Flavor::Windows ? "win" : "posix"; }

struct OneCase {
  Flavor f;
  const char* in;
  const char* want;
};

const OneCase kNorm[] = {
  {Flavor::Posix, "", "."},
  {Flavor::Posix, ".", "."},
  {Flavor::Posix, "/", "/"},
  {Flavor::Posix, "//", "//"},
  {Flavor::Posix, "///", "/"},
  {Flavor::Posix, "//a//b", "//a/b"},
  {Flavor::Posix, "a/./b/../../..", ".."},
  {Flavor::Posix, "/../a", "/a"},
  {Flavor::Posix, "../a/..", ".."},
  {Flavor::Posix, "a//b/", "a/b"},
  {Flavor::Posix, "./", "."},
  {Flavor::Windows, "", "."},
  {Flavor::Windows, "C:/rec//a/./b.wav", "C:\\rec\\a\\b.wav"},
  {Flavor::Windows, "C:..\\a", "C:..\\a"},
  {Flavor::Windows, "C:\\..\\a", "C:\\a"},
  {Flavor::Windows, "\\\\srv\\sh\\..\\x", "\\\\srv\\sh\\x"},
  {Flavor::Windows, "a\\..\\..\\b", "..\\b"},
  {Flavor::Windows, "\\\\.\\dev\\x\\..", "\\\\.\\dev\\"},
  {Flavor::Windows, "/a/b/", "\\a\\b"},
  {Flavor::Windows, "c:", "c:"},
  {Flavor::Windows, "\\\\srv", "\\\\srv"},
};

TEST(OsPath, Normpath) {
  for (const auto& c : kNorm) {
    SCOPED_TRACE(std::string(flavor_name(c.f)) + " [" + c.in + "]");
    EXPECT_EQ(normpath(c.in, c.f), c.want);
  }
}

const OneCase kBase[] = {
  {Flavor::Posix, "a/b.wav", "b.wav"},
  {Flavor::Posix, "a/", ""},
  {Flavor::Posix, "b", "b"},
  {Flavor::Posix, "/x\\y.wav", "x\\y.wav"},
  {Flavor::Windows, "C:\\x\\y.wav", "y.wav"},
  {Flavor::Windows, "D:a.wav", "a.wav"},
  {Flavor::Windows, "a/b\\c.flac", "c.flac"},
  {Flavor::Windows, "\\\\srv\\sh", ""},
  {Flavor::Windows, "C:", ""},
  {Flavor::Windows, "x\\", ""},
};

TEST(OsPath, Basename) {
  for (const auto& c : kBase) {
    SCOPED_TRACE(std::string(flavor_name(c.f)) + " [" + c.in + "]");
    EXPECT_EQ(basename(c.in, c.f), c.want);
  }
}

struct JoinCase {
  Flavor f;
  const char* dir;
  const char* child;
  const char* want;
};

const JoinCase kOsJoin[] = {
  {Flavor::Posix, "a", "b", "a/b"},
  {Flavor::Posix, "a/", "b", "a/b"},
  {Flavor::Posix, "", "b", "b"},
  {Flavor::Posix, "a", "/b", "/b"},
  {Flavor::Posix, "a", "", "a/"},
  {Flavor::Windows, "out", "a.csv", "out\\a.csv"},
  {Flavor::Windows, "C:", "a.csv", "C:a.csv"},
  {Flavor::Windows, "C:\\", "a.csv", "C:\\a.csv"},
  {Flavor::Windows, "", "a.csv", "a.csv"},
  {Flavor::Windows, "\\\\srv\\sh", "a", "\\\\srv\\sh\\a"},
  {Flavor::Windows, "C:\\x", "D:y", "D:y"},
  {Flavor::Windows, "C:\\x", "c:y", "c:\\x\\y"},
  {Flavor::Windows, "C:\\x", "\\y", "C:\\y"},
  {Flavor::Windows, "out/", "a", "out/a"},
};

TEST(OsPath, Join) {
  for (const auto& c : kOsJoin) {
    SCOPED_TRACE(std::string(flavor_name(c.f)) + " [" + c.dir + "] + [" + c.child + "]");
    EXPECT_EQ(os_join(c.dir, c.child, c.f), c.want);
  }
}

TEST(OsPath, NonAsciiFirstCharacterBeforeColonIsADrive) {
  // The host counts characters: "\u00e9:" is a two-character drive.
  EXPECT_EQ(basename("\xc3\xa9:x.wav", Flavor::Windows), "x.wav");
  EXPECT_EQ(os_join("\xc3\xa9:", "a", Flavor::Windows), "\xc3\xa9:a");
  EXPECT_EQ(normpath("\xc3\xa9:.\\\\", Flavor::Windows), "\xc3\xa9:");
  // A lead byte not followed by its continuation bytes is one character: no
  // drive here, and the "." stays (normpath is then a fixed point).
  EXPECT_EQ(normpath("\xe7\xf1" "D:.\\x", Flavor::Windows), "\xe7\xf1" "D:.\\x");
  EXPECT_EQ(normpath("\xe7" "D:.\\x", Flavor::Windows), "\xe7" "D:.\\x");
}

TEST(OsPath, FourByteFirstCharacterBeforeColonIsADrive) {
  // U+1F426 is one character of four bytes: with the ':' after it, the drive.
  EXPECT_EQ(normpath("\xf0\x9f\x90\xa6:x\\..\\y", Flavor::Windows), "\xf0\x9f\x90\xa6:y");
  EXPECT_EQ(basename("\xf0\x9f\x90\xa6:x.wav", Flavor::Windows), "x.wav");
  EXPECT_EQ(os_join("\xf0\x9f\x90\xa6:", "a", Flavor::Windows), "\xf0\x9f\x90\xa6:a");
  // Cut short of its fourth byte, each byte is a character: no drive.
  EXPECT_EQ(normpath("\xf0\x9f\x90:x\\..\\y", Flavor::Windows), "y");
}

}  // namespace
}  // namespace tarnvale::paths
