// Deep folders (paths past the 260-character limit of plain Windows paths)
// and names outside the Basic Multilingual Plane, through every operation
// of the core that touches files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tables/csv.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"
#include "core/walk/walk.hpp"
#include "test_dir.hpp"

namespace tarnvale {
namespace {

using platform::Kind;
using tarnvale::testing::TempDir;

// The native separator as a one-character string, used to build both paths and expected names.
const std::string kS(1, kNativeFlavor == Flavor::Windows ? '\\' : '/');

// Writes through the platform layer's output file rather than standard streams, so long and
// non-ASCII paths go through the same route as the core.
void put(const std::string& path, const std::string& bytes) {
  platform::OutFile f(path);
  f.write(bytes);
  f.close();
}

// Lists a folder through the platform layer, marking folders with a trailing separator and sorting
// by bytes, so expectations are independent of listing order.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<platform::DirEntry> entries;
  EXPECT_TRUE(platform::list_dir(folder, entries)) << folder;
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.is_dir ? kS : ""));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DeepFolders, EveryOperationWorksPastThePlainPathLimit) {
  TempDir d;
  std::string deep = d.str();
  // Twelve levels of at least 25 characters each push the path past 300 characters.
  for (int i = 0; i < 12; ++i) deep += kS + "season folder 2026 part " + std::to_string(i);
  ASSERT_GT(deep.size(), 300u);
  // The deeper folder is made first, so the second call meets folders that already exist.
  platform::make_dirs(deep + kS + "late");
  platform::make_dirs(deep);
  EXPECT_EQ(platform::kind_of(deep), Kind::kDir);

  put(deep + kS + "dawn.WAV", "recording");
  put(deep + kS + "._dawn.wav", "side file");
  put(deep + kS + "late" + kS + "dusk.flac", "recording");
  // The walk finds ".WAV" in upper case, skips the "._" side file and descends into "late",
  // returning the two recordings in this order.
  EXPECT_EQ(walk::collect_audio(d.str(), nullptr),
            (std::vector<std::string>{deep + kS + "dawn.WAV", deep + kS + "late" + kS + "dusk.flac"}));
  EXPECT_EQ(platform::kind_of(deep + kS + "dawn.WAV"), Kind::kFile);
  EXPECT_EQ(platform::read_file(deep + kS + "dawn.WAV"), "recording");
  // ".." on a path this long must resolve to the same folder as the path without it.
  EXPECT_EQ(platform::dir_identity(deep + kS + "late" + kS + ".."), platform::dir_identity(deep));

  // A table replacing an older one; nothing else is left in the folder.
  const std::string table = paths::result_name(deep, "dawn.WAV", kNativeFlavor);
  put(table, "old table");
  csv::TableWriter w(table);
  w.row({"0.0", "3.0", "Turdus merula", "Eurasian Blackbird", "0.9000", "dawn.WAV", "birdnet_v3.0"});
  w.commit();
  EXPECT_EQ(platform::read_file(table),
            csv::header_record() + "0.0,3.0,Turdus merula,Eurasian Blackbird,0.9000,dawn.WAV,birdnet_v3.0\r\n");
  // After commit only these four entries remain, so no temporary file is left beside the table.
  EXPECT_EQ(names_in(deep), (std::vector<std::string>{"._dawn.wav", "dawn.BirdNET.results.csv", "dawn.WAV",
                                                      "late" + kS}));

  // The same files named relative to the current folder.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(d.str());
  // The + 1 skips the separator that follows the temporary folder's own path.
  const std::string rel = deep.substr(d.str().size() + 1);
  EXPECT_EQ(platform::kind_of(rel + kS + "late" + kS + "dusk.flac"), Kind::kFile);
  EXPECT_EQ(platform::read_file(rel + kS + "dawn.WAV"), "recording");
  std::filesystem::current_path(before);
}

TEST(AstralNames, FoundReadAndWrittenByteForByte) {
  TempDir d;
  const std::string bird = "\xf0\x9f\x90\xa6 Amsel";      // U+1F426, outside the BMP
  const std::string clef = "\xf0\x9d\x84\x9e song.WAV";   // U+1D11E
  const std::string side = "._\xf0\x9d\x84\x9e.wav";
  const std::string folder = d.str() + kS + bird;
  platform::make_dirs(folder);
  put(folder + kS + clef, "recording");
  put(folder + kS + side, "side file");
  put(folder + kS + "\xc3\x9c" "ber.flac", "recording");
  EXPECT_EQ(names_in(d.str()), std::vector<std::string>{bird + kS});
  // std::sort compares bytes, so "._" comes first and the two names with non-ASCII lead bytes
  // follow in the order of those bytes.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{side, "\xc3\x9c" "ber.flac", clef}));
  // The walk skips the "._" side file and returns the two recordings in the same byte order as the
  // listing.
  EXPECT_EQ(walk::collect_audio(d.str(), nullptr),
            (std::vector<std::string>{folder + kS + "\xc3\x9c" "ber.flac", folder + kS + clef}));
  EXPECT_EQ(platform::kind_of(folder + kS + clef), Kind::kFile);
  EXPECT_EQ(platform::read_file(folder + kS + clef), "recording");

  const std::string table = paths::result_name(folder, clef, kNativeFlavor);
  // The result name swaps the recording's suffix for ".BirdNET.results.csv" and keeps every byte
  // of the stem.
  EXPECT_EQ(table, folder + kS + "\xf0\x9d\x84\x9e song.BirdNET.results.csv");
  csv::TableWriter w(table);
  w.row({"0.0", "3.0", "A", "\xf0\x9f\x90\xa6", "0.5000", clef, "birdnet_v3.0"});
  w.commit();
  EXPECT_EQ(platform::read_file(table),
            csv::header_record() + "0.0,3.0,A,\xf0\x9f\x90\xa6,0.5000," + clef + ",birdnet_v3.0\r\n");
}

}  // namespace
}  // namespace tarnvale
