// Result table text and the atomic writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/csv.hpp"
#include "core/paths.hpp"
#include "test_dir.hpp"

namespace tarnvale::csv {
namespace {

using tarnvale::testing::TempDir;

TEST(CsvField, MinimalQuoting) {
  struct {
    const char* in;
    const char* out;
  } const cases[] = {
      {"", ""},
      {"Great Tit", "Great Tit"},
      {" padded ", " padded "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\r", "\"cr\r\""},
      {"tab\there;semi", "tab\there;semi"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      // Bytes that are not UTF-8 (a POSIX file name) come out as U+FFFD.
      {"caf\xe9.wav", "caf\xef\xbf\xbd.wav"},
      {"bad\xff,\xc3", "\"bad\xef\xbf\xbd,\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out = "|";
    append_field(out, c.in);
    EXPECT_EQ(out, std::string("|") + c.out) << c.in;
  }
}

TEST(CsvRecord, CommaSeparatedEndedByCrLf) {
  std::string out;
  append_record(out, {"0.0", "3.0", "Parus major", "Tit, Great", "0.5000", "a.wav", "birdnet_v3.0"});
  append_record(out, {"x"});
  append_record(out, {""});
  append_record(out, {"", ""});
  append_record(out, std::initializer_list<std::string_view>{});
  EXPECT_EQ(out, "0.0,3.0,Parus major,\"Tit, Great\",0.5000,a.wav,birdnet_v3.0\r\nx\r\n\"\"\r\n,\r\n\r\n");
  EXPECT_EQ(header_record(), "Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n");
}

TEST(TableWriter, HeaderOnlyTable) {
  TempDir d;
  const std::string target = d / "dawn.BirdNET.results.csv";
  TableWriter w(target);
  w.commit();
  EXPECT_EQ(TempDir::read(target), header_record());
  EXPECT_FALSE(std::filesystem::exists(d / "dawn.BirdNET.results.tmp"));
}

TEST(TableWriter, RowsReplaceExistingTableAndReuseLeftoverTemporary) {
  TempDir d;
  const std::string target = d / "x.BirdNET.results.csv";
  TempDir::write(target, "old table");
  TempDir::write(d / "x.BirdNET.results.tmp", std::string(200000, 'z'));  // leftover, longer
  TableWriter w(target);
  w.row({"0.0", "3.0", "A b", "C_d", "0.9000", "caf\xc3\xa9,1.wav", "birdnet_v3.0"});
  const std::vector<std::string_view> fields{"3.0", "6.0", "E", "E", "1.0000", "b.wav", "birdnet_v3.0"};
  w.row(std::span<const std::string_view>(fields));
  EXPECT_EQ(TempDir::read(target), "old table");  // untouched before commit
  w.commit();
  EXPECT_EQ(TempDir::read(target), header_record() +
                                       "0.0,3.0,A b,C_d,0.9000,\"caf\xc3\xa9,1.wav\",birdnet_v3.0\r\n"
                                       "3.0,6.0,E,E,1.0000,b.wav,birdnet_v3.0\r\n");
  EXPECT_FALSE(std::filesystem::exists(d / "x.BirdNET.results.tmp"));
}

TEST(AtomicWriter, WithoutCommitTargetIsUntouched) {
  TempDir d;
  const std::string target = d / "t.csv";
  TempDir::write(target, "previous");
  {
    AtomicWriter w(target);
    EXPECT_EQ(w.temp(), d / "t.tmp");
    w.write(std::string(300000, 'a'));  // forces chunks onto disk
  }
  EXPECT_EQ(TempDir::read(target), "previous");
  EXPECT_TRUE(std::filesystem::exists(d / "t.tmp"));
}

TEST(AtomicWriter, BufferStaysBoundedAndContentComplete) {
  TempDir d;
  const std::string target = d / "big.csv";
  AtomicWriter w(target);
  std::string expect;
  std::size_t peak = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string row = "row " + std::to_string(i) + ",some text to fill the line\r\n";
    w.buffer() += row;
    expect += row;
    peak = std::max(peak, w.buffer().size());
    w.maybe_flush();
  }
  w.commit();
  EXPECT_LT(peak, 70u * 1024u);
  EXPECT_GT(expect.size(), 3u * peak);
  EXPECT_EQ(TempDir::read(target), expect);
}

TEST(AtomicWriter, FailuresNameTheFile) {
  TempDir d;
  const std::string missing = d / "no/such/folder/a.csv";
  try {
    AtomicWriter w(missing);
    ADD_FAILURE() << "opened";
  } catch (const platform::OsError& e) {
    // The temporary path in its native text form (Windows: '\\' only).
    EXPECT_EQ(e.path, paths::pure_text(d / "no/such/folder/a.tmp", kNativeFlavor));
    EXPECT_NE(e.code, 0);
  }
  // The rename fails when the target is a non-empty folder; the complete
  // temporary file stays behind.
  const std::string blocked = d / "dir.csv";
  TempDir::write(blocked + "/inside", "x");
  AtomicWriter w(blocked);
  w.write("data");
  try {
    w.commit();
    ADD_FAILURE() << "committed";
  } catch (const platform::OsError& e) {
    EXPECT_EQ(e.path, d / "dir.tmp");
    EXPECT_EQ(e.path2, blocked);
  }
  EXPECT_EQ(TempDir::read(d / "dir.tmp"), "data");
}

}  // namespace
}  // namespace tarnvale::csv
