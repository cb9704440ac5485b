// Table names that keep sub-folders, shared table names of a list, and the
// entries of a list that name one file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/tables/table_names.hpp"

namespace tarnvale::table_names {
namespace {

using V = std::vector<std::string>;
constexpr Flavor P = Flavor::Posix;
constexpr Flavor W = Flavor::Windows;

TEST(KeptFolders, FolderInputAndFileListEntries) {
  struct {
    const char* root;
    const char* audio;
    const char* cwd;
    Flavor f;
    V folders;
  } const cases[] = {
      // A folder INPUT: relative to it.
      {"season", "season/siteA/x.wav", "/w", P, {"siteA"}},
      {"./season/", "season/siteA/d 1/x.wav", "/w", P, {"siteA", "d 1"}},
      {"season", "season/x.wav", "/w", P, {}},
      {"/data/one.wav", "/data/one.wav", "/w", P, {}},  // INPUT is the recording itself
      {"D:\\season", "D:\\season\\siteB\\x.WAV", "C:\\w", W, {"siteB"}},
      // A file list: the path as written.
      {"", "siteA/x.wav", "/w", P, {"siteA"}},
      {"", "x.wav", "/w", P, {}},
      {"", "a/../siteA/./x.wav", "/w", P, {"siteA"}},
      {"", "../other/siteA/x.wav", "/w/run", P, {"w", "other", "siteA"}},
      {"", "/data/season/siteA/x.wav", "/w", P, {"data", "season", "siteA"}},
      {"", "/../x.wav", "/w", P, {}},
      {"", "siteA\\x.wav", "C:\\w", W, {"siteA"}},
      {"", "D:\\rec\\siteA\\x.wav", "C:\\w", W, {"D", "rec", "siteA"}},
      {"", "D:/rec/x.wav", "C:\\w", W, {"D", "rec"}},
      {"", "\\\\srv\\share\\rec\\x.wav", "C:\\w", W, {"srv", "share", "rec"}},
      {"", "\\\\?\\D:\\rec\\x.wav", "C:\\w", W, {"D", "rec"}},
      {"", "\\\\?\\UNC\\srv\\share\\x.wav", "C:\\w", W, {"srv", "share"}},
      {"", "..\\x.wav", "C:\\w\\run", W, {"C", "w"}},
      {"", "\\rec\\x.wav", "C:\\w", W, {"C", "rec"}},  // rooted, on the working drive
  };
  for (const auto& c : cases)
    EXPECT_EQ(kept_folders(c.root, c.audio, c.cwd, c.f), c.folders) << c.root << " | " << c.audio;
}

TEST(KeptFolders, ResultNameStaysBelowTheOutputFolder) {
  EXPECT_EQ(kept_result_name("out", "season", "season/siteA/20240501_050000.WAV", "/w", P),
            "out/siteA/20240501_050000.BirdNET.results.csv");
  EXPECT_EQ(kept_result_name("out", "", "/data/siteB/dawn.chorus.flac", "/w", P),
            "out/data/siteB/dawn.chorus.BirdNET.results.csv");
  EXPECT_EQ(kept_result_name("out", "", "../../x.wav", "/", P), "out/x.BirdNET.results.csv");
  EXPECT_EQ(kept_result_name("E:\\out", "", "D:\\rec\\x.wav", "C:\\", W), "E:\\out\\D\\rec\\x.BirdNET.results.csv");
}

TEST(SharedGroups, EqualKeysOfDifferentRecordings) {
  const V keys = {"a", "b", "a", "c", "b", "a", "d", "d"};
  const V ids = {"1", "2", "3", "4", "5", "1", "7", "7"};
  auto groups = shared_groups(
      keys.size(), [&](std::size_t i) { return keys[i]; }, [&](std::size_t i) { return ids[i]; });
  // "a": 0, 2 (5 is recording 1 again); "b": 1, 4; "d" is one recording twice.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(groups[1], (std::vector<std::size_t>{1, 4}));
  EXPECT_TRUE(shared_groups(0, [](std::size_t) { return std::string(); }, [](std::size_t) { return std::string(); })
                  .empty());
}

TEST(FirstOfSameFile, ByIdentityWhereToldElseByText) {
  using platform::FileId;
  const std::vector<std::optional<FileId>> ids = {
      FileId{1, 10}, FileId{1, 11}, FileId{1, 10}, std::nullopt, FileId{2, 10}, std::nullopt, std::nullopt,
      FileId{1, 11}};
  // Texts stand for the fallback; entry 2 spells entry 0 otherwise, 6 is 3
  // again by text, 5 is a text of its own.
  const V texts = {"/w/a.wav", "/w/b.wav", "/data/w/a.wav", "/w/c.wav", "/w/a.wav", "/w/d.wav", "/w/c.wav", "x"};
  const std::vector<std::size_t> first =
      first_of_same_file(ids, [&](std::size_t i) { return texts[i]; });
  EXPECT_EQ(first, (std::vector<std::size_t>{0, 1, 0, 3, 4, 5, 3, 1}));
  EXPECT_TRUE(first_of_same_file({}, [](std::size_t) { return std::string(); }).empty());
}

}  // namespace
}  // namespace tarnvale::table_names
