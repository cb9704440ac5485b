// Where a writer's bytes go: a link's target replaced with the link kept, a
// FIFO written into, a folder refused; the case-folding probe.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/os/place.hpp"
#include "core/tables/csv.hpp"
#include "core/tables/species.hpp"
#include "test_dir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tarnvale {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(WriterPlace, ALinkKeepsBeingALinkAndItsTargetTakesTheContent) {
  TempDir d;
  TempDir::write(d / "shared/season.csv", "old");
  std::error_code ec;
  fs::create_symlink("shared/season.csv", d / "link.csv", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here";
  csv::AtomicWriter w(d / "link.csv");
  w.write("new");
  w.commit();
  EXPECT_TRUE(fs::is_symlink(d / "link.csv"));
  EXPECT_EQ(TempDir::read(d / "shared/season.csv"), "new");
  // A link to nothing yet: the file is made where it points.
  fs::create_symlink("shared/later.csv", d / "later.csv", ec);
  csv::AtomicWriter later(d / "later.csv");
  later.write("first");
  later.commit();
  EXPECT_TRUE(fs::is_symlink(d / "later.csv"));
  EXPECT_EQ(TempDir::read(d / "shared/later.csv"), "first");
}

TEST(WriterPlace, AFolderIsRefused) {
  TempDir d;
  fs::create_directories(d / "dir.csv");
  EXPECT_EQ(platform::out_place(d / "dir.csv").kind, platform::Place::kFolder);
  EXPECT_THROW(csv::AtomicWriter{d / "dir.csv"}, platform::OsError);
}

#ifndef _WIN32
TEST(WriterPlace, AFifoIsWrittenIntoNeverReplaced) {
  TempDir d;
  const std::string fifo = d / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = TempDir::read(fifo); });
  {
    csv::AtomicWriter w(fifo);
    w.write("through the pipe\n");
    w.commit();
  }
  reader.join();
  EXPECT_EQ(got, "through the pipe\n");
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.str()), fs::directory_iterator{}), 1);
}
#endif

TEST(WriterPlace, CaseFoldingIsAskedOfTheFolder) {
  TempDir d;
  // An ordinary test folder here is case-sensitive on Linux and folds case
  // on Windows: either way the answer matches what the names do.
  TempDir::write(d / "Dawn.csv", "x");
  const bool swapped_found = fs::exists(d / "dAWN.CSV");
  EXPECT_EQ(platform::folds_case(d.str()), swapped_found);
  // An empty folder is asked through a probe file that does not stay.
  fs::create_directories(d / "empty");
  EXPECT_EQ(platform::folds_case(d / "empty"), swapped_found);
  EXPECT_TRUE(fs::is_empty(d / "empty"));
}

TEST(WriterPlace, RecordingsAreToldByTheirFirstBytes) {
  using std::string_literals::operator""s;
  for (const std::string& head :
       {"RIFF\x24\0\0\0WAVEfmt "s, "FORM\0\0\0\x10" "AIFFCOMM"s, "fLaC\0\0\0\x22"s, "OggS\0\x02"s, "ID3\x04\0"s,
        "\xFF\xFB\x90\x64"s, "\0\0\0\x20" "ftypM4A "s, "\x1A\x45\xDF\xA3"s})
    EXPECT_TRUE(species::looks_like_audio(head)) << head;
  for (const std::string& head : {"Parus major\n"s, ""s, "RIFF\x24\0\0\0AVI LIST"s, "\xEF\xBB\xBFParus"s, "FORM"s})
    EXPECT_FALSE(species::looks_like_audio(head)) << head;
}

}  // namespace
}  // namespace tarnvale
