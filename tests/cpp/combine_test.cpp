// Reading result tables back and combining many into one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tables/combine.hpp"
#include "core/tables/csv.hpp"
#include "core/os/platform.hpp"
#include "test_dir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tarnvale::combine {
namespace {

using tarnvale::testing::TempDir;

// The seven-column header that every result table starts with; each constant ends in CRLF, as the
// writer ends its records.
const std::string kHead = "Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n";
const std::string kRow1 = "0.0,3.0,Parus major,Great Tit,0.9000,a.wav,birdnet_v3.0\r\n";
// kRow2 quotes a common name that holds a comma and doubled quotes, and a file name that holds a
// comma, so combining must carry quoted fields through unchanged.
const std::string kRow2 = "3.0,6.0,Turdus merula,\"Blackbird, \"\"Common\"\"\",0.5000,\"a,b.wav\",birdnet_v3.0\r\n";

// Drops the final two bytes, the CRLF, so extra columns can be appended to a record; the argument
// must end in CRLF.
std::string strip_end(const std::string& record) { return record.substr(0, record.size() - 2); }

// For a record, end is the byte offset just past its CRLF, and fields is its field count: a,b,c
// plus CRLF plus rest ends at 7, which leaves rest for the next scan.
TEST(CsvScan, RecordsAsTheWriterGivesThem) {
  struct {
    std::string in;
    csv::Scan want;
    std::size_t end;
    std::size_t fields;
  } const cases[] = {
      {"a,b,c\r\nrest", csv::Scan::kRecord, 7, 3},
      {"\r\n", csv::Scan::kRecord, 2, 1},
      {",,\r\n", csv::Scan::kRecord, 4, 3},
      {"\"\"\r\n", csv::Scan::kRecord, 4, 1},
      {"\"a,b\",\"say \"\"hi\"\"\",\"two\r\nlines\"\r\n", csv::Scan::kRecord, 33, 3},
      {"\"plain\",x\r\n", csv::Scan::kRecord, 11, 2},
      {"caf\xc3\xa9,\xe3\x81\x8a\r\n", csv::Scan::kRecord, 11, 2},
      {"", csv::Scan::kNeedMore, 0, 0},
      {"a,b", csv::Scan::kNeedMore, 0, 0},
      {"a,b\r", csv::Scan::kNeedMore, 0, 0},
      {"\"open,field", csv::Scan::kNeedMore, 0, 0},
      {"\"ends in quote\"", csv::Scan::kNeedMore, 0, 0},
      {"\"x\"\"", csv::Scan::kNeedMore, 0, 0},
      {"a\"b,c\r\n", csv::Scan::kBad, 0, 0},
      {"\"a\"b,c\r\n", csv::Scan::kBad, 0, 0},
      {"a,b\nc\r\n", csv::Scan::kBad, 0, 0},
      {"a,b\rc\r\n", csv::Scan::kBad, 0, 0},
      {"a\r\r\n", csv::Scan::kBad, 0, 0},
      {"caf\xe9,b\r\n", csv::Scan::kBad, 0, 0},
      {"\"\xc3\",b\r\n", csv::Scan::kBad, 0, 0},
  };
  // Input that stops before a CRLF outside quotes needs more, even after a lone CR or inside an
  // open quote; a quote in an unquoted field, text after a closing quote, a bare LF or CR outside
  // quotes, or invalid UTF-8 makes the record bad.
  for (const auto& c : cases) {
    csv::Record rec;
    const csv::Scan got = csv::scan_record(c.in, rec);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want)) << c.in;
    // end and fields are compared only when a record was both wanted and found.
    if (got == csv::Scan::kRecord && c.want == csv::Scan::kRecord) {
      EXPECT_EQ(rec.end, c.end) << c.in;
      EXPECT_EQ(rec.fields, c.fields) << c.in;
    }
  }
}

// Every record the writer makes reads back whole, with its field count.
TEST(CsvScan, ReadsBackWhatTheWriterWrites) {
  // Fields holding CRLF, a lone CR, a lone LF or a comma force quoting, and the scanner must still
  // count each as one field.
  const std::vector<std::vector<std::string_view>> records = {
      {"0.0", "3.0", "Parus major", "Tit, Great", "0.5000", "a \"b\".wav", "birdnet_v3.0"},
      {"x"},
      {""},
      {"", ""},
      {"multi\r\nline", "\r", "\n", ","},
  };
  for (const auto& fields : records) {
    std::string out;
    csv::append_record(out, std::span<const std::string_view>(fields.data(), fields.size()));
    csv::Record rec;
    // The appended text checks that the scan stops at the record's own CRLF, so end must equal the
    // written length.
    ASSERT_EQ(csv::scan_record(out + "next", rec), csv::Scan::kRecord) << out;
    EXPECT_EQ(rec.end, out.size());
    EXPECT_EQ(rec.fields, fields.size());
  }
}

TEST(Combine, RowsInOrderEachWithItsRecordingsPath) {
  TempDir d;
  TempDir::write(d / "a.BirdNET.results.csv", kHead + kRow1 + kRow2);
  TempDir::write(d / "empty.BirdNET.results.csv", kHead);
  TempDir::write(d / "b.BirdNET.results.csv", kHead + kRow2);
  const std::string target = d / "season.csv";
  // Adds only gather rows; nothing exists at the target until commit, as the check after the adds
  // shows.
  Combiner c(target);
  EXPECT_EQ(c.add("Kraków/nacht 1/a.wav", d / "a.BirdNET.results.csv"), Added::kCombined);
  EXPECT_EQ(c.add("x/empty.flac", d / "empty.BirdNET.results.csv"), Added::kCombined);
  EXPECT_EQ(c.add("y,\"z\"/b.wav", d / "b.BirdNET.results.csv"), Added::kCombined);
  EXPECT_FALSE(std::filesystem::exists(target));
  c.commit();
  // The header-only table counts as combined but adds no row: 2 rows from a plus 1 from b make 3.
  EXPECT_EQ(c.tables(), 3u);
  EXPECT_EQ(c.rows(), 3u);
  // The combined header appends Path, Begin date-time and Time source; with no start time given
  // the last two stay empty, and the recording path is quoted with its quotes doubled, like any
  // other field.
  EXPECT_EQ(TempDir::read(target), strip_end(kHead) + ",Path,Begin date-time,Time source\r\n" +                   //
                                       strip_end(kRow1) + ",Kraków/nacht 1/a.wav,,\r\n" +  //
                                       strip_end(kRow2) + ",Kraków/nacht 1/a.wav,,\r\n" +  //
                                       strip_end(kRow2) + ",\"y,\"\"z\"\"/b.wav\",,\r\n");
}

// Each row's window in calendar time: the recording's start plus the row's
// Start (s), with the start's offset where it has one, and its source.
TEST(Combine, RowsInCalendarTimeFromTheRecordingsStart) {
  TempDir d;
  TempDir::write(d / "a.csv", kHead + "0.0,3.0,A a,A,0.9000,a.wav,birdnet_v3.0\r\n" +
                                  "61.5,64.5,A a,A,0.9000,a.wav,birdnet_v3.0\r\n");
  Combiner c(d / "season.csv");
  // Each start carries its time and its source; the AudioMoth one also carries a UTC offset, and
  // the file-name one has none.
  const auto moth = start_time::from_audiomoth("Recorded at 23:59:30 31/12/2023 (UTC-5:30) by AudioMoth");
  const auto name = start_time::from_file_name("20240501_053000.wav");
  ASSERT_TRUE(moth && name);
  EXPECT_EQ(c.add("a.wav", d / "a.csv", *moth), Added::kCombined);
  EXPECT_EQ(c.add("20240501_053000.wav", d / "a.csv", *name), Added::kCombined);
  EXPECT_EQ(c.add("b.wav", d / "a.csv"), Added::kCombined);
  c.commit();
  // Begin date-time is the start plus Start (s), with the fraction dropped: 23:59:30 plus 61.5 s
  // gives 00:00:31 of the next day and year, and 05:30:00 plus 61.5 s gives 05:31:01; an offset is
  // written only where the start has one.
  EXPECT_EQ(TempDir::read(d / "season.csv"),
            strip_end(kHead) + ",Path,Begin date-time,Time source\r\n" +
                "0.0,3.0,A a,A,0.9000,a.wav,birdnet_v3.0,a.wav,2023-12-31T23:59:30-05:30,AudioMoth\r\n" +
                "61.5,64.5,A a,A,0.9000,a.wav,birdnet_v3.0,a.wav,2024-01-01T00:00:31-05:30,AudioMoth\r\n" +
                "0.0,3.0,A a,A,0.9000,a.wav,birdnet_v3.0,20240501_053000.wav,2024-05-01T05:30:00,file name\r\n" +
                "61.5,64.5,A a,A,0.9000,a.wav,birdnet_v3.0,20240501_053000.wav,2024-05-01T05:31:01,file name\r\n" +
                "0.0,3.0,A a,A,0.9000,a.wav,birdnet_v3.0,b.wav,,\r\n" +
                "61.5,64.5,A a,A,0.9000,a.wav,birdnet_v3.0,b.wav,,\r\n");
}

// A table that is not exactly a complete result table gives no row at all,
// and the tables after it are combined as usual.
TEST(Combine, IncompleteTablesAreLeftOutWhole) {
  // Each case breaks one rule: no header or another header, a last record without CRLF, a field
  // count other than seven, a blank line, a quote in an unquoted field, an LF-only header, a
  // byte-order mark, or a byte that is not UTF-8.
  const std::string cases[] = {
      "",
      strip_end(kHead),
      kHead + strip_end(kRow1),                                        // last record not ended
      kHead + kRow1 + "0.0,3.0,Parus",                                 // cut short
      kHead + kRow1 + "0.0,3.0,\"Parus ma",                            // cut inside quotes
      "\xef\xbb\xbf" + kHead + kRow1,                                  // byte-order mark
      "Start (s),End (s)\r\n" + kRow1,                                 // another header
      kHead + "0.0,3.0,Parus major,Great Tit,0.9000,a.wav\r\n",        // six fields
      kHead + kRow1 + "0.0,3.0,Parus major,Great Tit,0.9,a.wav,m,x\r\n",  // eight
      kHead + kRow1 + "\r\n",                                          // blank line
      kHead + "0.0,3.0,Parus \"major\",Great Tit,0.9000,a.wav,birdnet_v3.0\r\n",
      "Start (s),End (s),Scientific name,Common name,Confidence,File,model\n" + kRow1,
      kHead + "0.0,3.0,Parus major,Great Tit,0.9000,caf\xe9.wav,birdnet_v3.0\r\n",
  };
  TempDir d;
  TempDir::write(d / "good.csv", kHead + kRow1);
  Combiner c(d / "season.csv");
  int n = 0;
  for (const std::string& bytes : cases) {
    const std::string table = d / ("bad" + std::to_string(n++) + ".csv");
    TempDir::write(table, bytes);
    // Each refusal is followed by a good add, and the expected output shows that a refused table
    // leaves none of its rows among the good ones.
    EXPECT_EQ(c.add("bad.wav", table), Added::kIncomplete) << bytes;
    EXPECT_EQ(c.add("good.wav", d / "good.csv"), Added::kCombined);
  }
  c.commit();
  std::string want = strip_end(kHead) + ",Path,Begin date-time,Time source\r\n";
  for (int i = 0; i < n; ++i) want += strip_end(kRow1) + ",good.wav,,\r\n";
  EXPECT_EQ(TempDir::read(d / "season.csv"), want);
  // tables() and rows() count only the combined tables: n good ones of one row each.
  EXPECT_EQ(c.tables(), static_cast<std::size_t>(n));
  EXPECT_EQ(c.rows(), static_cast<std::size_t>(n));
}

TEST(Combine, MissingOrUnreadableTables) {
  TempDir d;
  std::filesystem::create_directories(d / "folder.csv");
  Combiner c(d / "season.csv");
  // A missing file is kMissing, even under folders that don't exist; a folder that has a table's
  // name is kUnreadable.
  EXPECT_EQ(c.add("a.wav", d / "missing.csv"), Added::kMissing);
  EXPECT_EQ(c.add("b.wav", d / "folder.csv"), Added::kUnreadable);
  EXPECT_EQ(c.add("c.wav", d / "no/such/folder/c.csv"), Added::kMissing);
#ifndef _WIN32
  // A FIFO under a table's name is refused at once, never waited for.
  ASSERT_EQ(::mkfifo((d / "fifo.csv").c_str(), 0600), 0);
  EXPECT_EQ(c.add("d.wav", d / "fifo.csv"), Added::kUnreadable);
#endif
  c.commit();
  // Commit with no table combined still writes a combined table with only the header.
  EXPECT_EQ(TempDir::read(d / "season.csv"), strip_end(kHead) + ",Path,Begin date-time,Time source\r\n");
  EXPECT_EQ(c.tables(), 0u);
}

// Tables larger than what is read at once are checked in a first pass and
// copied in a second; a bad record at the very end still keeps every row out.
TEST(Combine, LargeTablesStreamed) {
  TempDir d;
  std::string big = kHead;
  std::size_t rows = 0;
  // The table grows past 3 MiB plus 12345 bytes, with kRow2 on every third row, so it is larger
  // than one read.
  while (big.size() < (3u << 20) + 12345) {
    big += (rows % 3 == 0) ? kRow2 : kRow1;
    ++rows;
  }
  TempDir::write(d / "big.csv", big);
  // bad.csv differs from big.csv only by a short last record, and cut.csv lacks the final LF, so
  // its last record ends in a lone CR; both must be refused whole although every earlier record is
  // valid.
  TempDir::write(d / "bad.csv", big + "0.0,3.0,x\r\n");
  TempDir::write(d / "cut.csv", big.substr(0, big.size() - 1));
  Combiner c(d / "season.csv");
  EXPECT_EQ(c.add("bad.wav", d / "bad.csv"), Added::kIncomplete);
  EXPECT_EQ(c.add("cut.wav", d / "cut.csv"), Added::kIncomplete);
  EXPECT_EQ(c.add("big.wav", d / "big.csv"), Added::kCombined);
  c.commit();
  EXPECT_EQ(c.rows(), rows);
  std::string want = strip_end(kHead) + ",Path,Begin date-time,Time source\r\n";
  for (std::size_t i = 0; i < rows; ++i) want += strip_end(i % 3 == 0 ? kRow2 : kRow1) + ",big.wav,,\r\n";
  const std::string got = TempDir::read(d / "season.csv");
  // The size check gives a short message on a mismatch; the full comparison goes through
  // EXPECT_TRUE, whose failure does not print the multi-megabyte strings.
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(Combine, ListedRecordingsChosenAndRefusalsReported) {
  TempDir d;
  const std::vector<std::string> listed = {"r0.wav", "r1.wav", "r2.wav", "r3.wav", "r4.wav"};
  TempDir::write(d / "r0.csv", kHead + kRow1);
  TempDir::write(d / "r1.csv", kHead + kRow2);  // not chosen
  TempDir::write(d / "r2.csv", kHead + "x\r\n");
  TempDir::write(d / "r4.csv", kHead + kRow2 + kRow1);
  std::vector<std::string> refused;
  const Totals t = combine_tables(
      d / "season.csv", listed.size(),
      [&](std::size_t i, std::string& recording, std::string& table) {
        recording = listed[i];
        table = d / ("r" + std::to_string(i) + ".csv");
        return i != 1;
      },
      [&](const std::string& table, Added why) {
        refused.push_back(std::filesystem::path(table).filename().string() +
                          (why == Added::kIncomplete ? " incomplete" : " other"));
      });
  // r3 has no table: it contributes nothing, and that is no refusal.
  EXPECT_EQ(refused, (std::vector<std::string>{"r2.csv incomplete"}));
  // Combined are r0 and r4, with 1 plus 2 rows; r2's single one-field record makes it incomplete.
  EXPECT_EQ(t.tables, 2u);
  EXPECT_EQ(t.rows, 3u);
  EXPECT_EQ(TempDir::read(d / "season.csv"), strip_end(kHead) + ",Path,Begin date-time,Time source\r\n" + strip_end(kRow1) + ",r0.wav,,\r\n" +
                                                     strip_end(kRow2) + ",r4.wav,,\r\n" + strip_end(kRow1) +
                                                     ",r4.wav,,\r\n");
}

// Stopped midway (the poll throws), the target keeps its old content and no
// temporary file stays behind.
TEST(Combine, StoppedMidwayLeavesTheTargetAlone) {
  TempDir d;
  TempDir::write(d / "season.csv", "old");
  TempDir::write(d / "t.csv", kHead + kRow1);
  int polls = 0;
  // The fifth argument is polled while combining; its third call throws, and combine_tables lets
  // the exception through.
  EXPECT_THROW(combine_tables(
                   d / "season.csv", 1000,
                   [&](std::size_t, std::string& recording, std::string& table) {
                     recording = "t.wav";
                     table = d / "t.csv";
                     return true;
                   },
                   [](const std::string&, Added) {},
                   [&] {
                     if (++polls == 3) throw std::runtime_error("stop");
                   }),
               std::runtime_error);
  EXPECT_EQ(TempDir::read(d / "season.csv"), "old");
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::list_dir(d.str(), entries));
  // Only season.csv and t.csv remain, so the temporary written before the throw was removed.
  EXPECT_EQ(entries.size(), 2u);
}

// The combined table's place, checked before a run: what is there, and a
// probe write that leaves nothing behind and creates no folder.
TEST(CheckTarget, RefusesFoldersOtherFilesAndPlacesThatCannotBeWritten) {
  TempDir d;
  std::filesystem::create_directories(d / "folder");
  TempDir::write(d / "rec.wav", "RIFF....WAVE");
  // old.csv is a combined table with Path but without the time columns, and it is accepted as a
  // target to replace.
  TempDir::write(d / "old.csv", header_record() + "1,2,a,b,0.5,x.wav,m,x.wav\r\n");
  TempDir::write(d / "lf.csv", "Start (s),End (s),Scientific name,Common name,Confidence,File,model,Path\n");
  // A combined table of the form before the two time columns.
  TempDir::write(d / "older.csv", old_header_record() + "1,2,a,b,0.5,x.wav,m,x.wav\r\n");
  TempDir::write(d / "table.csv", csv::header_record());
  TempDir::write(d / "empty.csv", "");
  // kFolder is for a directory, and kNotCombined for a file whose first line is not a combined
  // header, a seven-column result table included; kNone is for an empty, missing or older combined
  // table, and for a path under folders not yet there.
  EXPECT_EQ(check_target(d / "folder").why, Unfit::kFolder);
  EXPECT_EQ(check_target(d / "rec.wav").why, Unfit::kNotCombined);
  EXPECT_EQ(check_target(d / "table.csv").why, Unfit::kNotCombined);  // a result table: seven columns
  EXPECT_EQ(check_target(d / "empty.csv").why, Unfit::kNone);  // no table yet
  EXPECT_EQ(check_target(d / "old.csv").why, Unfit::kNone);
  EXPECT_EQ(check_target(d / "lf.csv").why, Unfit::kNone);
  EXPECT_EQ(check_target(d / "older.csv").why, Unfit::kNone);
  EXPECT_EQ(check_target(d / "new.csv").why, Unfit::kNone);
  EXPECT_EQ(check_target(d / "a/b/new.csv").why, Unfit::kNone);
  EXPECT_FALSE(std::filesystem::exists(d / "a")) << "the check created a folder";
  // A path under a regular file cannot be created: kUnwritable, with the system's nonzero error
  // code.
  const Fitness under_file = check_target(d / "rec.wav/x/new.csv");
  EXPECT_EQ(under_file.why, Unfit::kUnwritable);
  EXPECT_NE(under_file.code, 0);
  // Nothing of the probes is left, and what was there is unchanged.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d.str())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The listing equals the entries made at the start, so no probe file and no folder a were left
  // behind.
  EXPECT_EQ(names, (std::vector<std::string>{"empty.csv", "folder", "lf.csv", "old.csv", "older.csv", "rec.wav", "table.csv"}));
  EXPECT_EQ(TempDir::read(d / "rec.wav"), "RIFF....WAVE");
}

// same_entry resolves relative paths against the given folder: existing files match by identity, a
// missing file by the same name in the same existing folder, and a path in a missing folder by its
// normalised text.
TEST(SameEntry, TheSameFileOrTheSameNameInTheSameFolder) {
  TempDir d;
  TempDir::write(d / "rec/b.wav", "x");
  std::filesystem::create_directories(d / "out");
  const std::string cwd = d.str();
  EXPECT_TRUE(same_entry("rec/b.wav", d / "rec/b.wav", cwd));
  EXPECT_TRUE(same_entry("rec/../rec/./b.wav", "rec/b.wav", cwd));
  EXPECT_FALSE(same_entry("rec/c.wav", "rec/b.wav", cwd));
  EXPECT_FALSE(same_entry("out/b.wav", "rec/b.wav", cwd));
  // Not there yet: the same name in the same existing folder.
  EXPECT_TRUE(same_entry("out/../out/b.csv", d / "out/b.csv", cwd));
  // In a folder not there yet: the same path text.
  EXPECT_TRUE(same_entry("new/x/../b.csv", d / "new/b.csv", cwd));
  EXPECT_FALSE(same_entry("new/b.csv", d / "other/b.csv", cwd));
#ifndef _WIN32
  std::filesystem::create_directory_symlink(d / "rec", d / "link");
  // The symlink is followed, so link and rec name one folder, both for an existing file and for a
  // missing one.
  EXPECT_TRUE(same_entry("link/b.wav", "rec/b.wav", cwd));
  EXPECT_TRUE(same_entry("link/new.csv", "rec/new.csv", cwd));
  // On POSIX a name that differs only in case is a different entry.
  EXPECT_FALSE(same_entry("rec/B.wav", "rec/b.wav", cwd));  // names of their own here
#endif
}

}  // namespace
}  // namespace tarnvale::combine
