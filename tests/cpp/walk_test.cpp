// Discovery of recordings in folder trees and their ordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/platform.hpp"
#include "core/walk.hpp"
#include "test_dir.hpp"

namespace tarnvale::walk {
namespace {

namespace fs = std::filesystem;
using tarnvale::testing::TempDir;

const std::string kS(1, kNativeFlavor == Flavor::Windows ? '\\' : '/');

struct SortCase {
  Flavor f;
  std::vector<std::string> in;
  std::vector<std::string> want;
};

TEST(SortPaths, ComponentWiseCaseInsensitiveStable) {
  const SortCase cases[] = {
      // Case ignored.
      {Flavor::Posix, {"c.wav", "B.wav", "a.wav"}, {"a.wav", "B.wav", "c.wav"}},
      // A folder before a longer name that it prefixes ('/' is not compared).
      {Flavor::Posix, {"a-b/y.wav", "a/x.wav"}, {"a/x.wav", "a-b/y.wav"}},
      {Flavor::Posix, {"a.wav/z", "a/b.wav"}, {"a/b.wav", "a.wav/z"}},
      // Files and sub-folders merged by name.
      {Flavor::Posix, {"c.wav", "b/c.wav", "a.wav"}, {"a.wav", "b/c.wav", "c.wav"}},
      // Equal keys keep their order; "." and trailing separators do not count.
      {Flavor::Posix, {"A.wav", "x", "./a.wav", "a//"}, {"a//", "A.wav", "./a.wav", "x"}},
      // A root sorts by its own component; a list that is a prefix comes first.
      {Flavor::Posix, {"/b", "a", "/", "//a"}, {"/", "/b", "//a", "a"}},
      // Windows: drives and separators as components, case folded.
      {Flavor::Windows, {"d:\\a", "C:/b\\x.wav", "c:\\a.wav", "C:\\B\\a.wav"},
       {"c:\\a.wav", "C:\\B\\a.wav", "C:/b\\x.wav", "d:\\a"}},
      {Flavor::Windows, {"a-b\\y.wav", "a\\x.wav"}, {"a\\x.wav", "a-b\\y.wav"}},
      {Flavor::Posix, {"a\\x.wav", "a-b/y.wav"}, {"a-b/y.wav", "a\\x.wav"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> v = c.in;
    sort_paths(v, c.f, nullptr);
    EXPECT_EQ(v, c.want) << c.in.front();
  }
}

TEST(SortPaths, LargeListsMatchAPlainComponentComparison) {
  // Enough paths for the word-wise sort (small groups take another route),
  // sharing long prefixes, differing only in case, in length around
  // eight-byte boundaries, or in a component that prefixes another.
  const char* stems[] = {"", "a", "A", "ab", "abc", "abcdefg", "abcdefgh", "ABCDEFGHI", "abcdefg-", "x.wav", "X.WAV"};
  std::vector<std::string> in;
  for (int d = 0; d < 3; ++d)
    for (const char* s1 : stems)
      for (const char* s2 : stems) {
        std::string p = d == 0 ? "/long/shared/prefix/Folder" : d == 1 ? "/long/shared/prefix/folder" : "rel";
        if (*s1) p += std::string("/") + s1;
        if (*s2) p += std::string(d == 2 ? "//" : "/") + s2;
        in.push_back(p);
      }
  const auto key = [](const std::string& p) {
    std::vector<std::string> k = paths::parts(p, Flavor::Posix);
    for (auto& c : k)
      for (char& ch : c)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return k;
  };
  std::vector<std::string> want = in;
  std::stable_sort(want.begin(), want.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  std::vector<std::string> got = in;
  sort_paths(got, Flavor::Posix, nullptr);
  ASSERT_GT(got.size(), 16u);
  EXPECT_EQ(got, want);
}

TEST(SortPaths, NonAsciiComponentsLoweredThroughCallback) {
  // Upper-case E with acute (C3 89) sorts before its lower-case form (C3 A9)
  // unless lowered.
  const LowerFn fold = [](std::string_view s) {
    std::string o(s);
    for (std::size_t i = 0; i + 1 < o.size(); ++i)
      if (static_cast<unsigned char>(o[i]) == 0xC3 && static_cast<unsigned char>(o[i + 1]) == 0x89) o[i + 1] = '\xA9';
    for (char& ch : o)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return o;
  };
  std::vector<std::string> v{"\xc3\x89" "b.wav", "\xc3\xa9" "a.wav"};
  sort_paths(v, Flavor::Posix, fold);
  EXPECT_EQ(v, (std::vector<std::string>{"\xc3\xa9" "a.wav", "\xc3\x89" "b.wav"}));
  std::vector<std::string> w{"\xc3\x89" "b.wav", "\xc3\xa9" "a.wav"};
  sort_paths(w, Flavor::Posix, nullptr);
  EXPECT_EQ(w, (std::vector<std::string>{"\xc3\x89" "b.wav", "\xc3\xa9" "a.wav"}));
  // Code point order, not signed bytes: U+00E9 after 'z'.
  std::vector<std::string> x{"\xc3\xa9.wav", "z.wav"};
  sort_paths(x, Flavor::Posix, fold);
  EXPECT_EQ(x, (std::vector<std::string>{"z.wav", "\xc3\xa9.wav"}));
}

class WalkTree : public ::testing::Test {
 protected:
  TempDir d;
  void touch(const std::string& rel) { TempDir::write(d / rel, ""); }
  std::string p(const std::string& rel) const {
    std::string r = d.str() + kS + rel;
    for (char& ch : r)
      if (ch == '/') ch = kS[0];
    return r;
  }
  static bool link_dir(const std::string& target, const std::string& link) {
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    return !ec;
  }
};

TEST_F(WalkTree, NameFilterAndOrder) {
  for (const char* f : {"A.WAV", "b.mp3", "._c.wav", "d.txt", ".wav", "sub/f.Flac", "._hidden/g.ogg", "sub/x._y.opus",
                        ".dot/h.aiff", "z.wav/inner.wav"})
    touch(f);
  fs::create_directories(d / "empty/deeper");
  EXPECT_EQ(collect_audio(d.str(), nullptr),
            (std::vector<std::string>{p("._hidden/g.ogg"), p(".dot/h.aiff"), p("A.WAV"), p("b.mp3"), p("sub/f.Flac"),
                                      p("sub/x._y.opus"), p("z.wav/inner.wav")}));
}

TEST_F(WalkTree, RootTextIsNormalisedButNotResolved) {
  touch("r/a.wav");
  const std::string messy = d.str() + "//r/./";
  EXPECT_EQ(collect(messy), std::vector<std::string>{p("r/a.wav")});
}

TEST_F(WalkTree, SingleFileReturnedWhateverItsName) {
  touch("notes.txt");
  EXPECT_EQ(collect_audio(d / "notes.txt", nullptr), std::vector<std::string>{p("notes.txt")});
  EXPECT_EQ(collect_audio(d / "notes.txt" + kS, nullptr), std::vector<std::string>{p("notes.txt")});
}

TEST_F(WalkTree, MissingOrNonFolderRootGivesNothing) {
  touch("only/sub/readme.md");
  EXPECT_TRUE(collect_audio(d / "missing", nullptr).empty());
  EXPECT_TRUE(collect_audio(d / "only", nullptr).empty());
  EXPECT_TRUE(collect(d / "only/sub/readme.md").empty());
}

TEST_F(WalkTree, PollRunsOncePerFolderAndCanStopTheWalk) {
  touch("a/x.wav");
  touch("a/b/y.wav");
  touch("c/z.wav");
  int calls = 0;
  EXPECT_EQ(collect_audio(d.str(), nullptr, [&] { ++calls; }).size(), 3u);
  EXPECT_EQ(calls, 4);  // the root, a, a/b, c
  struct Cancelled {};
  int before_stop = 0;
  EXPECT_THROW(collect(d.str(), [&] {
                 if (++before_stop == 2) throw Cancelled{};
               }),
               Cancelled);
  EXPECT_EQ(before_stop, 2);
}

TEST_F(WalkTree, LinksFollowedCyclesCutSharedFoldersListedPerPath) {
  touch("top/a.wav");
  touch("shared/s.wav");
  if (!link_dir(d / "top", d / "top/loop") || !link_dir(d / "shared", d / "top/s1") ||
      !link_dir(d / "shared", d / "top/s2") || !link_dir(d / "top", d / "shared/back"))
    GTEST_SKIP() << "links not available";
  std::error_code ec;
  fs::create_symlink(d / "nowhere", d / "top/broken.wav", ec);
  // top/loop and shared/back lead to an ancestor and are not entered;
  // the shared folder is met under both of its names; the broken link is a
  // file candidate.
  EXPECT_EQ(collect_audio(d / "top", nullptr),
            (std::vector<std::string>{p("top/a.wav"), p("top/broken.wav"), p("top/s1/s.wav"), p("top/s2/s.wav")}));
}

TEST_F(WalkTree, UnlistableFolderSkippedSilently) {
  touch("t/ok.wav");
  touch("t/locked/in.wav");
  fs::permissions(d / "t/locked", fs::perms::none);
  std::error_code ec;
  fs::directory_iterator probe(d / "t/locked", ec);
  const bool enforced = static_cast<bool>(ec);
  if (!enforced) {
    fs::permissions(d / "t/locked", fs::perms::owner_all);
    GTEST_SKIP() << "permissions not enforced for this user";
  }
  EXPECT_EQ(collect_audio(d / "t", nullptr), std::vector<std::string>{p("t/ok.wav")});
  fs::permissions(d / "t/locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace tarnvale::walk
