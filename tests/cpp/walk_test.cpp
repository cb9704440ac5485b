// Discovery of recordings in folder trees and their ordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "core/os/platform.hpp"
#include "core/walk/walk.hpp"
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

TEST_F(WalkTree, OnOneThreadPollRunsOncePerFolderAndCanStopTheWalk) {
  touch("a/x.wav");
  touch("a/b/y.wav");
  touch("c/z.wav");
  const Options one{1, {}};
  int calls = 0;
  EXPECT_EQ(collect_audio(d.str(), nullptr, [&] { ++calls; }, one).size(), 3u);
  EXPECT_EQ(calls, 4);  // the root, a, a/b, c
  struct Cancelled {};
  int before_stop = 0;
  EXPECT_THROW(collect(d.str(),
                       [&] {
                         if (++before_stop == 2) throw Cancelled{};
                       },
                       one),
               Cancelled);
  EXPECT_EQ(before_stop, 2);
}

// A listing that takes a while and counts the listings under way.
struct SlowListing {
  std::chrono::microseconds delay;
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  Options with(unsigned threads) {
    return {threads, [this](const std::string& path, std::vector<platform::DirEntry>& out) {
              ++started;
              ++running;
              std::this_thread::sleep_for(delay);
              const bool ok = platform::list_dir(path, out);
              --running;
              return ok;
            }};
  }
};

TEST_F(WalkTree, WithAPoolPollRunsOnTheCallingThreadAndStopsTheListing) {
  for (int i = 0; i < 200; ++i) touch("f" + std::to_string(i) + "/a.wav");
  const auto caller = std::this_thread::get_id();
  SlowListing slow{std::chrono::milliseconds(5)};
  struct Cancelled {};
  int polls = 0;
  bool elsewhere = false;
  EXPECT_THROW(collect_audio(d.str(), nullptr,
                             [&] {
                               elsewhere = elsewhere || std::this_thread::get_id() != caller;
                               ++polls;
                               if (slow.started >= 10) throw Cancelled{};
                             },
                             slow.with(8)),
               Cancelled);
  EXPECT_FALSE(elsewhere);
  EXPECT_GE(polls, 2);  // before the first folder, and while waiting
  // The walk ended with the exception: no listing still under way, and the
  // folders not yet handed out were never listed.
  EXPECT_EQ(slow.running.load(), 0);
  EXPECT_LT(slow.started.load(), 100);
  // Uncancelled, the same walk finds everything.
  EXPECT_EQ(collect_audio(d.str(), nullptr, {}, slow.with(8)).size(), 200u);
}

TEST_F(WalkTree, PathsHandedOnInOrderOnTheCallingThreadWhileTheWalkGoesOn) {
  for (int i = 0; i < 60; ++i) touch("f" + std::to_string(100 + i) + "/a.wav");
  const auto caller = std::this_thread::get_id();
  // The last folder in order takes long to list; the others are quick.
  std::atomic<bool> last_listed{false};
  const Options opt{4, [&](const std::string& path, std::vector<platform::DirEntry>& out) {
                      const bool last = path.find("f159") != std::string::npos;
                      std::this_thread::sleep_for(std::chrono::milliseconds(last ? 300 : 1));
                      const bool ok = platform::list_dir(path, out);
                      if (last) last_listed = true;
                      return ok;
                    }};
  std::vector<std::string> got;
  bool first_before_last_listed = false;
  collect_audio_to(d.str(), nullptr, {}, opt, [&](std::string&& p) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    if (got.empty()) first_before_last_listed = !last_listed;
    got.push_back(std::move(p));
  });
  EXPECT_EQ(got, collect_audio(d.str(), nullptr, {}, {1, {}}));
  EXPECT_TRUE(first_before_last_listed);
  // With stamps: the same paths, each with the stamp the file has.
  std::vector<std::string> stamped;
  collect_audio_stamped(d.str(), nullptr, {}, opt, [&](std::string&& p, const platform::FileStamp& s) {
    EXPECT_TRUE(s.known()) << p;
    EXPECT_EQ(s, platform::file_stamp(p)) << p;
    stamped.push_back(std::move(p));
  });
  EXPECT_EQ(stamped, got);
  // A sink that throws ends the walk like a poll that throws.
  SlowListing slow{std::chrono::milliseconds(2)};
  struct Full {};
  EXPECT_THROW(collect_audio_to(d.str(), nullptr, {}, slow.with(4), [](std::string&&) { throw Full{}; }), Full);
  EXPECT_EQ(slow.running.load(), 0);
}

TEST_F(WalkTree, ListingFailureInAPoolThreadReachesTheCaller) {
  for (int i = 0; i < 40; ++i) touch("f" + std::to_string(i) + "/g/a.wav");
  std::atomic<int> running{0};
  const Options failing{8, [&](const std::string& path, std::vector<platform::DirEntry>& out) {
                          ++running;
                          const bool ok = platform::list_dir(path, out);
                          --running;
                          if (path.find("f17" + kS + "g") != std::string::npos) throw std::runtime_error("device gone");
                          return ok;
                        }};
  EXPECT_THROW(collect_audio(d.str(), nullptr, {}, failing), std::runtime_error);
  EXPECT_EQ(running.load(), 0);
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


// The walk as one thread does it, folder by folder: a folder's recordings in
// listing order, then each sub-folder in listing order, never into an
// ancestor. With sort_paths, the rule the walk's result must match exactly.
void sequential_walk(const std::string& prefix, std::vector<platform::FileId>& ancestors, const Options& opt,
                     std::vector<std::string>& out) {
  std::vector<platform::DirEntry> entries;
  if (!opt.list(prefix, entries)) return;
  for (const auto& e : entries)
    if (!e.is_dir && paths::is_audio_name(e.name)) out.push_back(prefix + e.name);
  for (const auto& e : entries) {
    if (!e.is_dir) continue;
    const std::string sub = prefix + e.name;
    const auto id = platform::dir_identity(sub);
    if (id && std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end()) continue;
    if (id) ancestors.push_back(*id);
    sequential_walk(sub + kS, ancestors, opt, out);
    if (id) ancestors.pop_back();
  }
}

class BusyTree : public WalkTree {
 protected:
  // Folders named alike but for case (their contents interleave in the
  // order), a file and a folder of the same name, non-ASCII names that only
  // the host's lower-casing orders, links back to ancestors and sideways,
  // folders that cannot be listed, and a few hundred random folders.
  void SetUp() override {
    for (const char* f : {"Site/b.wav", "Site/d.WAV", "site/a.wav", "site/C.wav", "site/e/x.wav", "Site/E/y.wav",
                          "SITE/c.wav", "x.wav", "\xc3\x89t\xc3\xa9/b.wav", "\xc3\xa9t\xc3\xa9/a.wav",
                          "\xc3\x89.wav", "\xc3\xa9.wav", "\xce\xa3\xce\xa3.flac", "locked/in.wav",
                          "open/locked/deep.wav", "open/k.wav"})
      make(f);
    make("X.wav/inner.wav");  // a folder named like the file next to it
    link(".", "Site/up");
    link("open", "open/locked/back");
    link("site", "open/sideways");
    link("nowhere", "dangling.wav");
    std::mt19937 rnd(14);
    const char* names[] = {"a", "A", "b", "B", "ab", "Ab", "a-b", "a.b", "\xc3\xa9", "\xc3\x89", "z9"};
    std::vector<std::string> folders{""};
    for (int i = 0; i < 300; ++i) {
      const std::string& parent = folders[rnd() % folders.size()];
      if (std::count(parent.begin(), parent.end(), '/') >= 4) continue;
      const std::string dir = parent + names[rnd() % std::size(names)] + std::to_string(rnd() % 3) + "/";
      folders.push_back(dir);
      for (unsigned k = rnd() % 5; k-- > 0;)
        make(dir + names[rnd() % std::size(names)] + (rnd() % 4 ? ".wav" : ".txt"));
    }
  }
  void make(const std::string& rel) {
    std::error_code ec;
    fs::create_directories(fs::path(d / rel).parent_path(), ec);
    if (!ec && !fs::exists(d / rel)) TempDir::write(d / rel, "");
  }
  void link(const std::string& target, const std::string& rel) {
    std::error_code ec;
    fs::create_directory_symlink(d / target, d / rel, ec);
  }
};

TEST_F(BusyTree, PoolWalkGivesExactlyTheSequentialOrder) {
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  const LowerFn fold = [&](std::string_view s) {
    if (std::this_thread::get_id() != caller) elsewhere = true;
    std::string o(s);
    for (std::size_t i = 0; i + 1 < o.size(); ++i)
      if (o[i] == '\xc3' && o[i + 1] == '\x89') o[i + 1] = '\xa9';
      else if (o[i] == '\xce' && o[i + 1] == '\xa3') o[i + 1] = '\xc3';  // upper to lower sigma
    for (char& ch : o)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return o;
  };
  // Listings finish in a jumbled order: each waits a time drawn from its
  // path, and folders named "locked" cannot be listed.
  const auto list = [](const std::string& path, std::vector<platform::DirEntry>& out) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::hash<std::string>{}(path) % 300));
    if (path.size() > 7 && path.compare(path.size() - 7, 7, "locked" + kS) == 0) return false;
    return platform::list_dir(path, out);
  };
  const auto rule = [&](const Options& opt, std::vector<std::string>& walk_order, std::vector<std::string>& sorted) {
    std::vector<platform::FileId> ancestors{*platform::dir_identity(d.str())};
    sequential_walk(d.str() + kS, ancestors, opt, walk_order);
    sorted = walk_order;
    sort_paths(sorted, kNativeFlavor, fold);
  };
  std::vector<std::string> walk_order, sorted;
  rule({1, list}, walk_order, sorted);
  ASSERT_GT(sorted.size(), 150u);  // fewer where names that differ in case are one
  ASSERT_EQ(std::count_if(sorted.begin(), sorted.end(), [](const std::string& p) { return p.find("locked") != p.npos; }),
            0);
  for (unsigned threads : {1u, 2u, 8u, 16u}) {
    int polls = 0;
    const Options opt{threads, list};
    EXPECT_EQ(collect(d.str(), {}, opt), walk_order) << threads << " threads";
    EXPECT_EQ(collect_audio(d.str(), fold, [&] { polls += std::this_thread::get_id() == caller; }, opt), sorted)
        << threads << " threads";
    EXPECT_GT(polls, 0);
  }
  EXPECT_FALSE(elsewhere);
  // As the runner calls it (every folder listable).
  std::vector<std::string> all_walk_order, all_sorted;
  rule({1, platform::list_dir}, all_walk_order, all_sorted);
  EXPECT_EQ(collect_audio(d.str(), fold), all_sorted);
  EXPECT_EQ(all_sorted.size(), sorted.size() + 2);
}

}  // namespace
}  // namespace tarnvale::walk
