// The complete-table check, the reads it rests on, and durable folders.
#include <gtest/gtest.h>

#include <string>

#include "core/tables/csv.hpp"
#include "core/os/durable.hpp"
#include "core/os/platform.hpp"
#include "test_dir.hpp"

namespace tarnvale {
namespace {

using tarnvale::testing::TempDir;

// Each case pairs file bytes with the verdict table_complete must give. A file passes only with
// the exact header record first and a CRLF row end last. A partial row, a byte-order mark, an
// LF-only header and trailing zero bytes all fail.
TEST(TableComplete, OnlyAWholeTableCounts) {
  TempDir d;
  const std::string& h = csv::header_record();
  const std::string row = "0.0,3.0,Parus major,Great Tit,0.9100,dawn.wav,birdnet_v3.0\r\n";
  std::string big = h;
  while (big.size() <= platform::kWholeRead + 100) big += row;
  struct {
    const char* name;
    std::string bytes;
    bool complete;
  } const cases[] = {
      {"header_only", h, true},
      {"rows", h + row + row, true},
      {"big", big, true},
      {"empty", "", false},
      {"cut_mid_row", h + row.substr(0, 20), false},
      {"cut_in_header", h.substr(0, 30), false},
      {"cut_before_lf", h + row.substr(0, row.size() - 1), false},
      {"zeros", std::string(h.size() + row.size(), '\0'), false},
      {"zeros_at_end", h + std::string(row.size(), '\0'), false},
      {"big_zeros_at_end", big + std::string(100, '\0'), false},
      {"big_cut", big.substr(0, big.size() - 5), false},
      {"other_header", "Start,End\r\n", false},
      {"bom_first", "\xef\xbb\xbf" + h, false},
      {"lf_only", h.substr(0, h.size() - 2) + "\n", false},
  };
  for (const auto& c : cases) {
    // One file per case, named after it, so a failure's message names the case.
    const std::string p = d / (std::string(c.name) + ".BirdNET.results.csv");
    TempDir::write(p, c.bytes);
    EXPECT_EQ(csv::table_complete(p), c.complete) << c.name;
  }
  // A missing path and a folder both count as incomplete rather than throwing.
  EXPECT_FALSE(csv::table_complete(d / "missing.BirdNET.results.csv"));
  EXPECT_FALSE(csv::table_complete(d.str()));  // a folder
}

TEST(TableComplete, WriterOutputIsComplete) {
  TempDir d;
  const std::string p = d / "w.BirdNET.results.csv";
  csv::TableWriter w(p);
  // 3000 rows make the writer's output large, and one field holds a comma.
  for (int i = 0; i < 3000; ++i) w.row({"0.0", "3.0", "A b", "C, d", "0.5000", "x.wav", csv::kModelTag});
  // The check runs only after commit.
  w.commit();
  EXPECT_TRUE(csv::table_complete(p));
}

TEST(ReadEnds, SmallFileWholeLargeFileBothEnds) {
  TempDir d;
  const std::string small = d / "s";
  TempDir::write(small, "abcdef");
  // read_ends takes a head length and a tail length. On a 6-byte file, 4 and 2 split the content
  // exactly.
  auto e = platform::read_ends(small, 4, 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size, 6u);
  EXPECT_EQ(e->head, "abcd");
  EXPECT_EQ(e->tail, "ef");
  // Lengths above the size overlap: head and tail are each the whole file.
  e = platform::read_ends(small, 10, 10);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->head, "abcdef");
  EXPECT_EQ(e->tail, "abcdef");

  const std::string large = d / "l";
  std::string bytes(platform::kWholeRead + 7, 'x');
  // Distinct first and last bytes prove that head and tail come from opposite ends of a file
  // larger than kWholeRead.
  bytes.front() = 'A';
  bytes.back() = 'Z';
  TempDir::write(large, bytes);
  e = platform::read_ends(large, 3, 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size, bytes.size());
  EXPECT_EQ(e->head, "Axx");
  EXPECT_EQ(e->tail, "xZ");

  // A missing file gives an empty result.
  EXPECT_FALSE(platform::read_ends(d / "none", 3, 2));
}

// A root stays a root ("/x.csv" gives "/"). Doubled and trailing separators are dropped
// ("out//sub/" gives "out"). A bare name gives ".".
TEST(Durable, ParentOfKeepsRoots) {
#ifdef _WIN32
  EXPECT_EQ(durable::parent_of("C:\\out\\x.csv"), "C:\\out");
  EXPECT_EQ(durable::parent_of("C:\\x.csv"), "C:\\");
#else
  EXPECT_EQ(durable::parent_of("/out/x.csv"), "/out");
  EXPECT_EQ(durable::parent_of("/x.csv"), "/");
  EXPECT_EQ(durable::parent_of("out//sub/"), "out");
#endif
  EXPECT_EQ(durable::parent_of("x.csv"), ".");
}

TEST(Durable, MakeFoldersAndSyncEverything) {
  TempDir d;
  const std::string deep = d / "out/siteA/day 1";
  // Nested folders, one name with a space, are made in one call; the second call must be a no-op.
  durable::make_folders(deep);
  EXPECT_EQ(platform::kind_of(deep), platform::Kind::kDir);
  durable::make_folders(deep);  // already there
  csv::TableWriter w(deep + "/x.BirdNET.results.csv");
  w.commit();
  durable::folder_changed(d / "gone");  // a folder removed since: nothing to sync
  EXPECT_NO_THROW(durable::sync_all());
  EXPECT_NO_THROW(durable::sync_due());
  EXPECT_NO_THROW(platform::sync_folder(d.str()));
}

}  // namespace
}  // namespace tarnvale
