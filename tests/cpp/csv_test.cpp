// Result table text and the atomic writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tables/csv.hpp"
#include "core/paths/paths.hpp"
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

// Names (native texts) in a folder, other than `except`.
std::vector<std::string> names_in(const TempDir& d, const std::string& except = "") {
  std::vector<platform::DirEntry> entries;
  EXPECT_TRUE(platform::list_dir(d.str(), entries));
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.name != except) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

void age_file(const std::string& p, std::chrono::seconds by) {
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - by);
}

TEST(TableWriter, HeaderOnlyTable) {
  TempDir d;
  const std::string target = d / "dawn.BirdNET.results.csv";
  TableWriter w(target);
  w.commit();
  EXPECT_EQ(TempDir::read(target), header_record());
  EXPECT_EQ(names_in(d), std::vector<std::string>{"dawn.BirdNET.results.csv"});
}

TEST(TableWriter, RowsReplaceExistingTableAndLeaveYoungTemporariesAlone) {
  TempDir d;
  const std::string target = d / "x.BirdNET.results.csv";
  TempDir::write(target, "old table");
  // A recent temporary may be another writer's, still at work.
  TempDir::write(d / "x.BirdNET.results.tmp", std::string(200000, 'z'));
  TableWriter w(target);
  w.row({"0.0", "3.0", "A b", "C_d", "0.9000", "caf\xc3\xa9,1.wav", "birdnet_v3.0"});
  const std::vector<std::string_view> fields{"3.0", "6.0", "E", "E", "1.0000", "b.wav", "birdnet_v3.0"};
  w.row(std::span<const std::string_view>(fields));
  EXPECT_EQ(TempDir::read(target), "old table");  // untouched before commit
  w.commit();
  EXPECT_EQ(TempDir::read(target), header_record() +
                                       "0.0,3.0,A b,C_d,0.9000,\"caf\xc3\xa9,1.wav\",birdnet_v3.0\r\n"
                                       "3.0,6.0,E,E,1.0000,b.wav,birdnet_v3.0\r\n");
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"x.BirdNET.results.csv", "x.BirdNET.results.tmp"}));
  EXPECT_EQ(TempDir::read(d / "x.BirdNET.results.tmp"), std::string(200000, 'z'));
}

TEST(AtomicWriter, TemporaryNamesAreUniqueAndKeepTheirForm) {
  TempDir d;
  const std::string table = d / "dawn.chorus.BirdNET.results.csv";
  TableWriter a(table), b(table);
  AtomicWriter c(d / "t.csv");
  const std::string dir = d / "";
  for (const std::string* t : {&a.temp(), &b.temp()}) {
    ASSERT_EQ(t->size(), dir.size() + std::string("dawn.chorus.12345678.BirdNET.results.tmp").size()) << *t;
    EXPECT_EQ(t->substr(0, dir.size() + 12), dir + "dawn.chorus.");
    EXPECT_TRUE(t->ends_with(".BirdNET.results.tmp")) << *t;
  }
  EXPECT_NE(a.temp(), b.temp());
  EXPECT_EQ(c.temp().size(), (d / "t.12345678.tmp").size());
  EXPECT_TRUE(c.temp().starts_with(d / "t.") && c.temp().ends_with(".tmp")) << c.temp();
}

TEST(AtomicWriter, WithoutCommitTargetIsUntouchedAndTemporaryRemoved) {
  TempDir d;
  const std::string target = d / "t.csv";
  TempDir::write(target, "previous");
  {
    AtomicWriter w(target);
    w.write(std::string(300000, 'a'));  // forces chunks onto disk
    EXPECT_TRUE(std::filesystem::exists(w.temp()));
  }
  EXPECT_EQ(TempDir::read(target), "previous");
  EXPECT_EQ(names_in(d), std::vector<std::string>{"t.csv"});
}

TEST(AtomicWriter, WritersOfOneTargetNeverMix) {
  // Two writers of one table at once (two runners on a shared folder): each
  // writes its own temporary file, both commits succeed, and the table is
  // the whole of the last one committed.
  TempDir d;
  const std::string target = d / "r.BirdNET.results.csv";
  const std::string first(300000, 'a'), second(200000, 'b');
  AtomicWriter w1(target);
  w1.write(first.substr(0, 150000));
  {
    AtomicWriter w2(target);
    w2.write(second);
    w2.commit();
  }
  EXPECT_EQ(TempDir::read(target), second);
  w1.write(first.substr(150000));
  w1.commit();
  EXPECT_EQ(TempDir::read(target), first);
  EXPECT_EQ(names_in(d), std::vector<std::string>{"r.BirdNET.results.csv"});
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

TEST(AtomicWriter, LongTargetNameStillGetsATemporary) {
  // The token would push the temporary's name past the file system's limit
  // although the table's own name fits: the temporary takes a shorter name.
  TempDir d;
  // 230 bytes of CJK (POSIX limit 255 bytes), then 230 letters (Windows
  // limit 255 UTF-16 units); native texts, joined as such.
  std::string cjk;
  for (int i = 0; i < 76; ++i) cjk += "\xe6\xb9\x96";
  for (const std::string& stem : {cjk + "ab", std::string(230, 'n')}) {
    const std::string target = d.str() + "/" + stem + ".BirdNET.results.csv";
    TableWriter w(target);
    w.row({"0.0", "3.0", "A", "B", "0.5000", stem + ".wav", "birdnet_v3.0"});
    w.commit();
    EXPECT_EQ(platform::read_file(target),
              header_record() + "0.0,3.0,A,B,0.5000," + stem + ".wav,birdnet_v3.0\r\n");
  }
  std::vector<std::string> want{cjk + "ab.BirdNET.results.csv", std::string(230, 'n') + ".BirdNET.results.csv"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(d), want);
}

TEST(AtomicWriter, FailuresNameTheTargetAndOnlyAFailedMoveKeepsTheTemporary) {
  TempDir d;
  const std::string missing = d / "no/such/folder/a.csv";
  try {
    AtomicWriter w(missing);
    ADD_FAILURE() << "opened";
  } catch (const platform::OsError& e) {
    EXPECT_EQ(e.path, missing);
    EXPECT_NE(e.code, 0);
  }
  // A folder at the target is refused before anything is written.
  const std::string blocked = d / "dir.csv";
  TempDir::write(blocked + "/inside", "x");
  EXPECT_THROW(AtomicWriter{blocked}, platform::OsError);
  EXPECT_EQ(names_in(d), std::vector<std::string>{"dir.csv"});
  // The move fails when a non-empty folder took the target's name meanwhile:
  // the complete new content stays in the temporary file.
  std::filesystem::remove_all(blocked);
  std::string temp;
  {
    AtomicWriter w(blocked);
    TempDir::write(blocked + "/inside", "x");
    temp = w.temp();
    w.write(std::string(300000, 'd'));
    try {
      w.commit();
      ADD_FAILURE() << "committed";
    } catch (const platform::OsError& e) {
      EXPECT_EQ(e.path, blocked);
      EXPECT_EQ(e.path2, "");
    }
  }
  EXPECT_EQ(TempDir::read(temp), std::string(300000, 'd'));
  EXPECT_EQ(names_in(d, std::filesystem::path(temp).filename().string()), std::vector<std::string>{"dir.csv"});
  std::filesystem::remove(temp);
  // A writer that keeps nothing behind removes it.
  std::filesystem::remove_all(blocked);
  {
    AtomicWriter w(blocked, KeepOnFailedMove::kNo);
    TempDir::write(blocked + "/inside", "x");
    w.write("data");
    EXPECT_THROW(w.commit(), platform::OsError);
  }
  EXPECT_EQ(names_in(d), std::vector<std::string>{"dir.csv"});
}

TEST(AtomicWriter, ANameTheSystemRefusesLeavesNoTemporary) {
  // Too long for any file system (255 bytes on POSIX, 255 UTF-16 units on
  // Windows): the shortened temporary is written, its move onto the name
  // fails, and it is removed, since no later attempt could use it.
  TempDir d;
  const std::string stem(250, 'z');
  const std::string target = d / (stem + ".BirdNET.results.csv");
  try {
    TableWriter w(target);
    w.row({"0.0", "3.0", "A", "B", "0.5000", stem + ".wav", "birdnet_v3.0"});
    w.commit();
    ADD_FAILURE() << "committed";
  } catch (const platform::OsError& e) {
    EXPECT_EQ(e.path, target);
    EXPECT_TRUE(platform::name_refused(e.code)) << e.what();
  }
  EXPECT_EQ(names_in(d), std::vector<std::string>{});
}

TEST(AtomicWriter, FirstTableOfAFolderRemovesStaleTemporaries) {
  TempDir d;
  using std::chrono::hours;
  const std::vector<std::string> stale{"a.BirdNET.results.tmp", "b.k3j4x9q0.BirdNET.results.tmp"};
  const std::vector<std::string> kept{"c.k3j4x9q0.BirdNET.results.tmp", "notes.tmp", "old.csv"};
  for (const auto& n : stale) {
    TempDir::write(d / n, "partial");
    age_file(d / n, hours(2));
  }
  for (const auto& n : kept) TempDir::write(d / n, "x");
  age_file(d / "notes.tmp", hours(48));  // not a result table's: never ours to remove
  age_file(d / "old.csv", hours(48));
  age_file(d / kept[0], std::chrono::minutes(30));  // young: may be another writer's
  TableWriter w(d / "z.BirdNET.results.csv");
  EXPECT_EQ(names_in(d, w.temp().substr(d.str().size() + 1)),
            (std::vector<std::string>{"a.BirdNET.results.tmp", "b.k3j4x9q0.BirdNET.results.tmp",
                                      "c.k3j4x9q0.BirdNET.results.tmp", "notes.tmp", "old.csv"}));
  w.commit();
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"c.k3j4x9q0.BirdNET.results.tmp", "notes.tmp", "old.csv",
                                                   "z.BirdNET.results.csv"}));
  EXPECT_EQ(remove_stale_temporaries(d.str(), 60.0), 1u);
  EXPECT_EQ(remove_stale_temporaries(d / "missing"), 0u);
}

}  // namespace
}  // namespace tarnvale::csv
