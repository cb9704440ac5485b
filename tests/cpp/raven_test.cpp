// Raven selection tables: records, names, the band, the writer, and the
// species lists an analysis is filtered to.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/tables/csv.hpp"
#include "core/tables/raven.hpp"
#include "core/tables/species.hpp"
#include "core/text/text.hpp"
#include "test_dir.hpp"

namespace tarnvale {
namespace {

using testing::TempDir;

// Splits a record (without its CR LF) at its tabs.
std::vector<std::string> fields_of(std::string_view record) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    // Each tab starts a new field, so n tabs give n + 1 fields, and an empty record gives one
    // empty field.
    const std::size_t tab = record.find('\t', start);
    out.emplace_back(record.substr(start, tab == std::string_view::npos ? record.npos : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

std::vector<std::string> lines_of(const std::string& table) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < table.size()) {
    // Every record must end in CR LF; a trailing piece without it fails the test and is dropped.
    const std::size_t end = table.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "record without CR LF";
    if (end == std::string::npos) break;
    out.push_back(table.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

TEST(RavenHeader, OneRecordTheRequiredColumnsFirst) {
  const std::string& h = raven::header_record();
  ASSERT_TRUE(h.ends_with("\r\n"));
  // The only line feed is the last byte.
  EXPECT_EQ(h.find('\n'), h.size() - 1);  // a single line
  EXPECT_EQ(fields_of(h.substr(0, h.size() - 2)),
            (std::vector<std::string>{"Selection", "View", "Channel", "Begin Time (s)", "End Time (s)",
                                      "Low Freq (Hz)", "High Freq (Hz)", "Common Name", "Species Code", "Confidence",
                                      "Begin Path", "File Offset (s)"}));
}

TEST(RavenSelection, FieldsInHeaderOrder) {
  std::string out;
  raven::Selection s{7, 2.75, 5.75, "Rossignol philomèle", "Luscinia megarhynchos", "0.9615",
                     "/data/日本/朝.wav"};
  // The writer adds the view and channel fields and the band limits, prints times with three
  // decimals, and repeats the begin time as the file offset.
  raven::append_selection(out, s, raven::Band{150, 12000});
  EXPECT_EQ(out,
            "7\tSpectrogram 1\t1\t2.750\t5.750\t150\t12000\tRossignol philomèle\tLuscinia megarhynchos\t0.9615\t"
            "/data/日本/朝.wav\t2.750\r\n");
  EXPECT_EQ(fields_of(lines_of(out)[0]).size(), fields_of(lines_of(raven::header_record())[0]).size());
}

TEST(RavenSelection, BreaksInsideATextNeverSplitARecord) {
  // Raven has no quoting: a tab or line break in a name (possible in a POSIX
  // file name) and bytes that are not UTF-8 become U+FFFD; commas, quotes
  // and spaces stay as they are.
  struct {
    const char* in;
    const char* out;
  } const cases[] = {
      {"plain name", "plain name"},
      {"a,b \"c\"", "a,b \"c\""},
      {"tab\there", "tab\xef\xbf\xbdhere"},
      {"cr\rlf\n", "cr\xef\xbf\xbdlf\xef\xbf\xbd"},
      {"caf\xe9\t.wav", "caf\xef\xbf\xbd\xef\xbf\xbd.wav"},
      {"\xcf\x80\xce\xbf\xcf\x85\xce\xbb\xce\xaf", "\xcf\x80\xce\xbf\xcf\x85\xce\xbb\xce\xaf"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The same text goes into the common name and the path, so both fields, 7 and 10, are checked.
    raven::append_selection(out, raven::Selection{1, 0.0, 3.0, c.in, "S", "0.5000", c.in}, raven::Band{0, 15000});
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 1u) << c.in;
    const std::vector<std::string> f = fields_of(lines[0]);
    // Twelve fields prove that no tab survived inside a text.
    ASSERT_EQ(f.size(), 12u) << c.in;
    EXPECT_EQ(f[7], c.out);
    EXPECT_EQ(f[10], c.out);
    // validate_utf8 must accept the whole record, so every replaced byte left valid UTF-8 behind.
    EXPECT_NO_THROW(text::validate_utf8(out)) << c.in;
  }
}

TEST(RavenName, BesideTheResultTable) {
  // A trailing ".BirdNET.results.csv" becomes ".BirdNET.selection.table.txt"; any other name has
  // the whole suffix appended.
  EXPECT_EQ(raven::table_name("out/dawn.chorus.BirdNET.results.csv"), "out/dawn.chorus.BirdNET.selection.table.txt");
  EXPECT_EQ(raven::table_name("Kauz 01.BirdNET.results.csv"), "Kauz 01.BirdNET.selection.table.txt");
  EXPECT_EQ(raven::table_name("odd.csv"), "odd.csv.BirdNET.selection.table.txt");
}

TEST(RavenBand, RunLimitsInTheRecordingsFrequencies) {
  struct {
    long long fmin, fmax;
    double speed;
    long long low, high;
  } const cases[] = {
      {0, 15000, 1.0, 0, 15000},    {500, 12000, 1.0, 500, 12000}, {500, 12000, 2.0, 250, 6000},
      {1000, 15000, 0.5, 2000, 30000}, {100, 15000, 3.0, 33, 5000},  {0, 15000, 0.0, 0, 15000},
  };
  for (const auto& c : cases) {
    // Limits are divided by the speed: 500 / 2 = 250, 1000 / 0.5 = 2000, and 100 / 3 = 33.3 gives
    // 33. A speed of 0 leaves the limits as given.
    const raven::Band b = raven::band_of(c.fmin, c.fmax, c.speed);
    EXPECT_EQ(b.low_hz, c.low) << c.speed;
    EXPECT_EQ(b.high_hz, c.high) << c.speed;
  }
  // The top of a recording's band: what it holds, half its sample rate.
  struct {
    double rate;
    long long high;
  } const recordings[] = {{22050, 11025}, {32000, 15000}, {11025, 5512}, {8000, 4000}, {0, 15000}, {-1, 15000}};
  for (const auto& r : recordings) {
    // The top is capped at half the rate: 22050 gives 11025, and 11025 gives 5512, since 5512.5 is
    // rounded down. A rate of 32000 allows 16000, so 15000 stays. A rate of zero or below leaves
    // the band unchanged.
    const raven::Band b = raven::within_recording(raven::Band{200, 15000}, r.rate);
    EXPECT_EQ(b.low_hz, 200) << r.rate;
    EXPECT_EQ(b.high_hz, r.high) << r.rate;
  }
  // The 2.4 analyzer's figures: 32 kHz at speed 0.5, 192 kHz at speed 0.08.
  EXPECT_EQ(raven::within_recording(raven::band_of(0, 15000, 0.5), 32000).high_hz, 16000);
  // A slow speed first raises the top (15000 / 0.5 = 30000), and the recording then caps it at
  // half its rate.
  EXPECT_EQ(raven::within_recording(raven::band_of(0, 15000, 0.08), 192000).high_hz, 96000);
  // capped lowers the top to the given limit, here 12000 / 0.5 = 24000.
  EXPECT_EQ(raven::capped(raven::band_of(0, 15000, 0.5), raven::band_of(0, 12000, 0.5).high_hz).high_hz, 24000);
  const raven::Band nan = raven::band_of(200, 9000, std::nan(""));
  EXPECT_EQ(nan.low_hz, 200);
  EXPECT_EQ(nan.high_hz, 9000);
  // Limits and speeds no engine takes stay within the type.
  const raven::Band beyond = raven::band_of(std::numeric_limits<long long>::min(),
                                         std::numeric_limits<long long>::max(), 1e-300);
  // Dividing these limits by 1e-300 would leave the type's range, yet the results keep their
  // signs.
  EXPECT_LT(beyond.low_hz, 0);
  EXPECT_GT(beyond.high_hz, 0);
}

TEST(RavenTime, TheEnginesTimesWithoutTheNoiseOfItsArithmetic) {
  // Window starts as the library computes them: the window index times the
  // hop, in single precision for any recording shorter than a day, in
  // double for longer ones.
  struct {
    double hop;
    int index;
    const char* text;
  } const single[] = {
      {2.75, 1, "2.750"},   {2.75, 2, "5.500"},    {0.24, 3, "0.720"},   {0.24, 5, "1.200"},
      {0.24, 9, "2.160"},   {0.24, 4166, "999.840"}, {0.05, 9, "0.450"}, {0.05, 21, "1.050"},
      {0.05, 72000, "3600.000"}, {0.0625, 1, "0.0625"}, {0.03125, 3, "0.09375"}, {3.0, 0, "0.000"},
      {0.1, 7, "0.700"},    {2.97, 1211, "3596.670"},
  };
  for (const auto& c : single) {
    // 0.24f times 3 is not exactly 0.72, yet the written text must read "0.720".
    const float t = static_cast<float>(c.index) * static_cast<float>(c.hop);
    std::string out;
    raven::append_time(out, t);
    // At least three decimals are written, and more only when the value needs them: 0.0625 keeps
    // four and 0.09375 keeps five.
    EXPECT_EQ(out, c.text) << c.hop << " x " << c.index;
    // What is written reads back as the engine's value in its precision.
    EXPECT_LE(std::fabs(std::stod(out) - t), std::fabs(t) * 4e-7) << out;
  }
  struct {
    double t;
    const char* text;
  } const doubles[] = {
      {18 * (3 - 2.95), "0.900"},  // 0.8999999999999968
      {0.72, "0.720"},
      {86400.0 + 0.24 * 3, "86400.720"},
      {1.0 / 3.0, "0.33333333333333"},  // to 2^-44 of itself
      {0.1234567, "0.1234567"},
  };
  for (const auto& c : doubles) {
    std::string out;
    raven::append_time(out, c.t);
    // A double carries more digits when they matter: one third keeps fourteen, while the rounding
    // noise in 18 × (3 − 2.95) is dropped.
    EXPECT_EQ(out, c.text) << c.t;
  }
  std::string out;
  raven::append_time(out, std::nan(""));
  // NaN is written as "nan".
  EXPECT_EQ(out, "nan");
}

TEST(RavenTableWriter, NumbersSelectionsAndReplacesInOneStep) {
  TempDir d;
  const std::string target = d / "x.BirdNET.selection.table.txt";
  TempDir::write(target, "old table");
  raven::TableWriter w(target, raven::Band{0, 15000});
  w.add({0, 0.0, 3.0, "Eurasian Blackbird", "Turdus merula", "0.9615", "/r/x.wav"});
  w.add({0, 3.0, 6.0, "Eurasian Blackbird", "Turdus merula", "0.5000", "/r/x.wav"});
  // Nothing reaches the target before commit; the old content stays and does not count as a
  // complete table.
  EXPECT_EQ(TempDir::read(target), "old table");
  EXPECT_FALSE(raven::table_complete(target));
  w.commit();
  const std::vector<std::string> lines = lines_of(TempDir::read(target));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0] + "\r\n", raven::header_record());
  // Selections are numbered 1, 2, … in the order they were added; the 0 passed in is not used.
  EXPECT_EQ(fields_of(lines[1])[0], "1");
  EXPECT_EQ(fields_of(lines[2])[0], "2");
  EXPECT_EQ(fields_of(lines[2])[3], "3.000");
  EXPECT_TRUE(raven::table_complete(target));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d.str())) names.push_back(e.path().filename().string());
  // After commit the target is the only entry in the folder, so no temporary file is left behind.
  EXPECT_EQ(names, std::vector<std::string>{"x.BirdNET.selection.table.txt"});
}

TEST(RavenTableWriter, TemporaryTakesTheTableTailAndStaleOnesAreSwept) {
  TempDir d;
  raven::TableWriter fresh(d / "a.b.BirdNET.selection.table.txt", raven::Band{0, 15000});
  csv::AtomicWriter probe(d / "a.b.BirdNET.selection.table.txt");
  const std::string& t = probe.temp();
  // The temporary keeps the target's stem, inserts an eight-character part and ends in ".tmp"
  // instead of ".txt".
  EXPECT_TRUE(t.starts_with(d / "a.b.")) << t;
  EXPECT_TRUE(t.ends_with(".BirdNET.selection.table.tmp")) << t;
  EXPECT_EQ(t.size(), (d / "a.b.12345678.BirdNET.selection.table.tmp").size()) << t;

  TempDir::write(d / "old.k3j4x9q0.BirdNET.selection.table.tmp", "partial");
  std::filesystem::last_write_time(d / "old.k3j4x9q0.BirdNET.selection.table.tmp",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  // A temporary two hours old counts as stale; the call removes it and returns how many it
  // removed.
  EXPECT_EQ(csv::remove_stale_temporaries(d.str()), 1u);
  EXPECT_FALSE(std::filesystem::exists(d / "old.k3j4x9q0.BirdNET.selection.table.tmp"));
}

TEST(RavenTableComplete, HeaderAndWholeRecordsOnly) {
  TempDir d;
  const std::string p = d / "t.txt";
  // A table counts as complete only when it begins with the selection header and ends on a whole
  // record. A partial record, a result-table header, or zero bytes of the right length all fail.
  EXPECT_FALSE(raven::table_complete(p));  // missing
  TempDir::write(p, "");
  EXPECT_FALSE(raven::table_complete(p));
  TempDir::write(p, raven::header_record());
  EXPECT_TRUE(raven::table_complete(p));
  TempDir::write(p, raven::header_record() + "1\tSpectrogram 1\t1\t0.0");
  EXPECT_FALSE(raven::table_complete(p));
  TempDir::write(p, csv::header_record());  // a result table is not a selection table
  EXPECT_FALSE(raven::table_complete(p));
  TempDir::write(p, std::string(raven::header_record().size() + 10, '\0'));
  EXPECT_FALSE(raven::table_complete(p));
}

TEST(SpeciesList, NamesAsTheListToolWritesThem) {
  // Lines of either ending, stripped, blank lines and repeats dropped; a
  // byte-order mark (UTF-8 or UTF-16) is not part of the first name.
  EXPECT_EQ(species::list_names("Bubo bubo_Eurasian Eagle-Owl\r\n\r\n  Turdus merula_Eurasian Blackbird \n"
                                "Bubo bubo_Eurasian Eagle-Owl\nLuscinia megarhynchos_Rossignol philomèle"),
            (std::vector<std::string>{"Bubo bubo_Eurasian Eagle-Owl", "Turdus merula_Eurasian Blackbird",
                                      "Luscinia megarhynchos_Rossignol philomèle"}));
  EXPECT_EQ(species::list_names("\xef\xbb\xbf" "A b_C\n"), std::vector<std::string>{"A b_C"});
  // Ten bytes of UTF-16 with a byte-order mark decode to "A_B".
  EXPECT_EQ(species::list_names(std::string("\xff\xfe" "A\0_\0B\0\n\0", 10)), std::vector<std::string>{"A_B"});
  EXPECT_EQ(species::list_names(""), std::vector<std::string>{});
  EXPECT_EQ(species::list_names(" \n\t\r\n"), std::vector<std::string>{});
  // A byte that is not valid UTF-8 throws ListDecodeError rather than being replaced.
  EXPECT_THROW(species::list_names("A b_C\n\xff\n"), text::ListDecodeError);
}

TEST(SpeciesList, SplitByWhatTheModelKnows) {
  const std::unordered_set<std::string> model{"A a_Aa", "B b_Bb", "C c_Cc"};
  // Both halves keep the input order. Matching is exact, so "a a_aa" is unknown even though "A
  // a_Aa" is known.
  const species::Split s = species::split_known({"C c_Cc", "X x_Xx", "A a_Aa", "a a_aa"}, model);
  EXPECT_EQ(s.known, (std::vector<std::string>{"C c_Cc", "A a_Aa"}));
  EXPECT_EQ(s.unknown, (std::vector<std::string>{"X x_Xx", "a a_aa"}));
  // joined puts " | " between names and returns empty text for an empty list.
  EXPECT_EQ(species::joined(s.unknown), "X x_Xx | a a_aa");
  EXPECT_EQ(species::joined({}), "");
}

}  // namespace
}  // namespace tarnvale
