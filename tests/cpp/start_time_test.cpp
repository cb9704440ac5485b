// A recording's start in calendar time: the calendar, each source and
// pattern, the rejects, the offsets, the hexadecimal names, the header walk
// over WAV files written here and the week of a date.
#include "core/time/header.hpp"
#include "core/time/start_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "test_dir.hpp"

using namespace tarnvale;
using start_time::Source;
using start_time::Start;

namespace {

// "YYYY-MM-DDTHH:MM:SS[+HH:MM]" of a start, or "-" for none.
std::string text(const std::optional<Start>& s) {
  // An empty optional and a start that is not known both print as "-", so a rejected parse and an
  // unknown result look alike to the cases below. Otherwise the start at offset 0 is followed by a
  // space and the source's name, so each case also checks which source was used.
  if (!s || !s->known()) return "-";
  return start_time::begin_text(*s, 0.0) + " " + std::string(start_time::source_name(s->source));
}

}  // namespace

// Three fixed points pin the count: 1970-01-01 is day 0, 2000-03-01 is day 11017 and the day
// before the epoch is day -1.
TEST(CalendarTest, DaysFromCivilRoundTripsOverCenturies) {
  EXPECT_EQ(start_time::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(start_time::days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(start_time::days_from_civil(1969, 12, 31), -1);
  // Steps of 97 days from -800000 to 3000000 land on many different days, months and years. Each
  // converted date must map back to the same day count and keep its day within its month's length.
  for (std::int64_t z = -800000; z <= 3000000; z += 97) {
    std::int64_t y;
    unsigned m, d;
    start_time::civil_from_days(z, y, m, d);
    ASSERT_EQ(start_time::days_from_civil(y, m, d), z);
    ASSERT_GE(d, 1u);
    ASSERT_LE(d, start_time::days_in_month(y, m));
  }
}

TEST(CalendarTest, RejectsWhatIsNoDateOrTime) {
  // Leap years follow the century rule, so 2024 and 2000 have a 29 February and 2023 and 1900 do
  // not. Hour 24, minute 60 and second 60 are rejected, and so are month 0 and day 0.
  EXPECT_TRUE(start_time::clock_seconds(2024, 2, 29, 23, 59, 59));
  EXPECT_FALSE(start_time::clock_seconds(2023, 2, 29, 0, 0, 0));
  EXPECT_FALSE(start_time::clock_seconds(1900, 2, 29, 0, 0, 0));
  EXPECT_TRUE(start_time::clock_seconds(2000, 2, 29, 0, 0, 0));
  EXPECT_FALSE(start_time::clock_seconds(2024, 2, 30, 0, 0, 0));
  EXPECT_FALSE(start_time::clock_seconds(2024, 13, 1, 0, 0, 0));
  EXPECT_FALSE(start_time::clock_seconds(2024, 4, 31, 0, 0, 0));
  EXPECT_FALSE(start_time::clock_seconds(2024, 1, 1, 25, 0, 0));
  EXPECT_FALSE(start_time::clock_seconds(2024, 1, 1, 24, 0, 0));
  EXPECT_FALSE(start_time::clock_seconds(2024, 1, 1, 12, 60, 0));
  EXPECT_FALSE(start_time::clock_seconds(2024, 1, 1, 12, 0, 60));
  EXPECT_FALSE(start_time::clock_seconds(2024, 0, 1, 12, 0, 0));
  EXPECT_FALSE(start_time::clock_seconds(2024, 1, 0, 12, 0, 0));
}

// One parameter row holds the name passed to from_file_name and the text() result expected for it,
// where "-" means no start is read.
struct NameCase {
  const char* name;
  const char* want;
};

class FileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNameTest, ReadsThePatternsAndRejectsLookAlikes) {
  // Streaming the name makes a failing row show which input it was.
  EXPECT_EQ(text(start_time::from_file_name(GetParam().name)), GetParam().want) << GetParam().name;
}

// Accepted rows show that the date may follow folders in either slash form or a prefix ending in
// an underscore, and that a trailing part may follow the time. An offset (+1000, -0330 or Z) is
// read only after the T form. Rejects include an extra digit before or after the date and time, a
// dash between them, an offset hour of 15, a year of 1899 and a name whose first date is invalid
// even though a valid one follows it.
INSTANTIATE_TEST_SUITE_P(
    Names, FileNameTest,
    ::testing::Values(
        NameCase{"20240501_053000.WAV", "2024-05-01T05:30:00 file name"},
        NameCase{"/data/site 1/20240501_053000.wav", "2024-05-01T05:30:00 file name"},
        NameCase{"C:\\data\\20240501_053000.flac", "2024-05-01T05:30:00 file name"},
        NameCase{"SMA01234_20240501_053000.wav", "2024-05-01T05:30:00 file name"},
        NameCase{"S4A_site_2_20240501_053000_001.wav", "2024-05-01T05:30:00 file name"},
        NameCase{"20240501T053000+1000_REC.flac", "2024-05-01T05:30:00+10:00 file name"},
        NameCase{"20240501T053000-0330_x.wav", "2024-05-01T05:30:00-03:30 file name"},
        NameCase{"20240501T053000Z.wav", "2024-05-01T05:30:00+00:00 file name"},
        NameCase{"2024-05-01 05-30-00.wav", "2024-05-01T05:30:00 file name"},
        NameCase{"rec_2024-05-01_05.30.00.mp3", "2024-05-01T05:30:00 file name"},
        NameCase{"2024-05-01T05:30:00.ogg", "2024-05-01T05:30:00 file name"},
        NameCase{"5E8A1C40.WAV", "2020-04-05T17:58:24+00:00 file name"},
        NameCase{"5e8a1c40.wav", "2020-04-05T17:58:24+00:00 file name"},
        // Rejects: no calendar date or time, eight digits that are no date,
        // hexadecimal names before 2015 or without a letter, look-alikes.
        NameCase{"20241301_053000.wav", "-"}, NameCase{"20240230_053000.wav", "-"},
        NameCase{"20240501_250000.wav", "-"}, NameCase{"20240501_056100.wav", "-"},
        NameCase{"12345678.wav", "-"}, NameCase{"99999999.wav", "-"}, NameCase{"20240501.wav", "-"},
        NameCase{"1A2B3C4D.wav", "-"}, NameCase{"5E8A1C40X.wav", "-"},
        NameCase{"X20240501_053000.wav", "-"}, NameCase{"120240501_053000.wav", "-"},
        NameCase{"20240501_0530001.wav", "-"}, NameCase{"20240501-053000.wav", "-"},
        NameCase{"20240501T053000+1500_x.wav", "-"}, NameCase{"20240501T053000+02:7.wav", "-"},
        NameCase{"2024-02-30 05-30-00.wav", "-"}, NameCase{"20241301_053000_20240501_053000.wav", "-"},
        NameCase{"dawn.wav", "-"}, NameCase{"", "-"}, NameCase{"18991231_235959.wav", "-"}));

// One row holds the comment or metadata text passed to a parser and the text() result expected for
// it.
struct TextCase {
  const char* text;
  const char* want;
};

class AudioMothTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(AudioMothTest, ReadsTheCommentWithItsOffset) {
  // The input text is streamed so that a failing row names itself.
  EXPECT_EQ(text(start_time::from_audiomoth(GetParam().text)), GetParam().want) << GetParam().text;
}

// The comment's date reads as day, month, year, so 31/04 and month 13 are rejected. The offset in
// parentheses may be bare UTC, whole hours or hours:minutes. +15, minutes of 75 and GMT are
// rejected, and a text that ends before the offset gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Comments, AudioMothTest,
    ::testing::Values(
        TextCase{"Recorded at 05:30:00 01/05/2024 (UTC) by AudioMoth 24F3190361DA5FE2 at medium gain",
                 "2024-05-01T05:30:00+00:00 AudioMoth"},
        TextCase{"Recorded at 05:30:00 01/05/2024 (UTC+2) by AudioMoth", "2024-05-01T05:30:00+02:00 AudioMoth"},
        TextCase{"Recorded at 05:30:00 01/05/2024 (UTC-5:30) by AudioMoth",
                 "2024-05-01T05:30:00-05:30 AudioMoth"},
        TextCase{"Recorded at 05:30:00 01/05/2024 (UTC+10) by", "2024-05-01T05:30:00+10:00 AudioMoth"},
        TextCase{"Recorded at 05:30:00 31/04/2024 (UTC) by", "-"},
        TextCase{"Recorded at 25:00:00 01/05/2024 (UTC) by", "-"},
        TextCase{"Recorded at 05:30:00 01/13/2024 (UTC) by", "-"},
        TextCase{"Recorded at 05:30:00 01/05/2024 (UTC+15) by", "-"},
        TextCase{"Recorded at 05:30:00 01/05/2024 (UTC+2:75) by", "-"},
        TextCase{"Recorded at 05:30:00 01/05/2024 (GMT) by", "-"},
        TextCase{"Recorded at 05:30:00 01/05/2024", "-"}, TextCase{"a comment", "-"}));

class GuanoTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(GuanoTest, ReadsTheTimestamp) {
  EXPECT_EQ(text(start_time::from_guano(GetParam().text)), GetParam().want) << GetParam().text;
}

// Lines may end in LF or CR LF, the key may lack a space after its colon, and fractional seconds
// are dropped. Z becomes +00:00, and the offset may be written +HH, ±HHMM or ±HH:MM. Trailing
// text, missing seconds, an impossible day, the lack of a Timestamp line and text without the
// GUANO| opening all give nothing.
INSTANTIATE_TEST_SUITE_P(
    Guano, GuanoTest,
    ::testing::Values(
        TextCase{"GUANO|Version: 1.0\nMake: X\nTimestamp: 2024-05-01T05:30:00+02:00\n",
                 "2024-05-01T05:30:00+02:00 GUANO"},
        TextCase{"GUANO|Version: 1.0\r\nTimestamp: 2024-05-01T05:30:00\r\n", "2024-05-01T05:30:00 GUANO"},
        TextCase{"GUANO|Version: 1.0\nTimestamp: 2024-05-01 05:30:00.125Z", "2024-05-01T05:30:00+00:00 GUANO"},
        TextCase{"GUANO|Version: 1.0\nTimestamp:2024-05-01T05:30:00-0430", "2024-05-01T05:30:00-04:30 GUANO"},
        TextCase{"GUANO|Version: 1.0\nTimestamp: 2024-05-01T05:30:00+02", "2024-05-01T05:30:00+02:00 GUANO"},
        TextCase{"GUANO|Version: 1.0\nTimestamp: 2024-02-30T05:30:00", "-"},
        TextCase{"GUANO|Version: 1.0\nTimestamp: 2024-05-01T05:30:00 nonsense", "-"},
        TextCase{"GUANO|Version: 1.0\nTimestamp: 2024-05-01T05:30", "-"},
        TextCase{"GUANO|Version: 1.0\nLoc Position: 1 2\n", "-"},
        TextCase{"Timestamp: 2024-05-01T05:30:00", "-"}));

namespace {

// A bext body with the given origination date and time texts.
std::string bext(const char* date, const char* time) {
  // The body is 602 zero bytes, with the date text copied to offsets 320..329 and the time text to
  // 330..337. Both copies take a fixed width, so the arguments must hold at least 10 and 8 bytes.
  std::string b(602, '\0');
  std::memcpy(b.data() + 320, date, 10);
  std::memcpy(b.data() + 330, time, 8);
  return b;
}

}  // namespace

TEST(BextTest, ReadsOriginationDateAndTimeWithoutOffset) {
  EXPECT_EQ(text(start_time::from_bext(bext("2024-05-01", "05:30:00"))), "2024-05-01T05:30:00 bext");
  // Colons in the date and dashes in the time are accepted as well. A bext start carries no
  // offset, so the text shows none.
  EXPECT_EQ(text(start_time::from_bext(bext("2024:05:01", "05-30-00"))), "2024-05-01T05:30:00 bext");
  EXPECT_EQ(text(start_time::from_bext(bext("2024-13-01", "05:30:00"))), "-");
  EXPECT_EQ(text(start_time::from_bext(bext("2024-05-01", "25:30:00"))), "-");
  EXPECT_EQ(text(start_time::from_bext(bext("\0\0\0\0\0\0\0\0\0\0", "\0\0\0\0\0\0\0\0"))), "-");
  // A body of 330 bytes ends exactly where the time field would begin, so a body this short gives
  // no start.
  EXPECT_EQ(text(start_time::from_bext(std::string(330, ' '))), "-");
}

// The start is 2023-12-31 23:59:00. An offset of 59.9 s stays in the same minute with the fraction
// dropped, and 60 s rolls into the next year. Sixty days and a minute reach 1 March, because
// January has 31 days and February 2024 has 29.
TEST(BeginTextTest, AddsTheWindowOffsetAcrossDaysAndYears) {
  const Start s = *start_time::from_file_name("20231231_235900.wav");
  EXPECT_EQ(start_time::begin_text(s, 59.9), "2023-12-31T23:59:59");
  EXPECT_EQ(start_time::begin_text(s, 60.0), "2024-01-01T00:00:00");
  EXPECT_EQ(start_time::begin_text(s, 86400.0 * 60 + 60), "2024-03-01T00:00:00");
  std::string out;
  // Here the offset is given as text: 23:59:00 plus 121.5 s is 00:01:01.5 on the next day, shown
  // without the half second.
  start_time::append_begin(out, s, "121.5");
  EXPECT_EQ(out, "2024-01-01T00:01:01");
  // Each bad offset text (empty, not a number, negative, exponent form, nan, two points) must
  // append nothing to out.
  for (const char* bad : {"", "x", "-3.0", "1e3", "nan", "3.0.0"}) {
    out.clear();
    start_time::append_begin(out, s, bad);
    EXPECT_EQ(out, "") << bad;
  }
  // A default Start is not known, so there is nothing to print.
  EXPECT_EQ(start_time::begin_text(Start{}, 3.0), "");
}

// Each month has four weeks, so a year has 48. In the 31 days of January 2024, the 8th is still
// week 1 and the 9th is week 2. In the 28 days of February 2023, the 7th and 8th fall on either
// side of the line between weeks 5 and 6. 1 May begins week 17, after four months of four weeks.
TEST(WeekTest, FourWeeksAMonthEachAQuarterOfItsDays) {
  EXPECT_EQ(start_time::week_of_date(2024, 1, 1), 1);
  EXPECT_EQ(start_time::week_of_date(2024, 1, 8), 1);
  EXPECT_EQ(start_time::week_of_date(2024, 1, 9), 2);
  EXPECT_EQ(start_time::week_of_date(2024, 1, 31), 4);
  EXPECT_EQ(start_time::week_of_date(2023, 2, 7), 5);
  EXPECT_EQ(start_time::week_of_date(2023, 2, 8), 6);
  EXPECT_EQ(start_time::week_of_date(2023, 2, 28), 8);
  EXPECT_EQ(start_time::week_of_date(2024, 2, 29), 8);
  EXPECT_EQ(start_time::week_of_date(2024, 5, 1), 17);
  EXPECT_EQ(start_time::week_of_date(2024, 12, 31), 48);
  // 15 June lies in the second week of June, so its week is 20 + 2 = 22; an unknown start gives
  // week 0.
  EXPECT_EQ(start_time::week_of(*start_time::from_file_name("20240615_120000.wav")), 22);
  EXPECT_EQ(start_time::week_of(Start{}), 0);
}

namespace {

// Appends v as four bytes, lowest first, which is how RIFF sizes are stored.
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

// Builds a RIFF chunk: a four-byte id, the little-endian size of the body alone, then the body.
// One zero pad byte follows an odd-length body, so the next chunk starts at an even offset.
std::string chunk(const std::string& id, const std::string& body) {
  std::string out = id;
  le32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  if (body.size() % 2) out += '\0';
  return out;
}

// Wraps the comment in an ICMT chunk inside a LIST chunk of type INFO.
std::string info_comment(const std::string& comment) { return chunk("LIST", "INFO" + chunk("ICMT", comment)); }

// A WAV file of the given chunks: a format chunk, `before`, a data chunk of
// `frames` samples, `after`.
std::string wav(const std::string& before, const std::string& after, std::size_t frames = 100) {
  // The fmt body's four words are format with channel count, sample rate, byte rate, and block
  // align with bits per sample; together they make each frame two bytes.
  std::string fmt;
  le32(fmt, 0x00010001);  // PCM, one channel
  le32(fmt, 48000);
  le32(fmt, 96000);
  le32(fmt, 0x00100002);
  // The data chunk holds frames * 2 bytes, so `after` lies beyond the audio and can be reached
  // only by stepping over it.
  const std::string body = "WAVE" + chunk("fmt ", fmt) + before + chunk("data", std::string(frames * 2, 'a')) + after;
  std::string out = "RIFF";
  // The RIFF size counts everything after the size field itself, starting with "WAVE".
  le32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

// Reads from memory, counting the bytes read.
start_time::ReadAt memory(const std::string& bytes, std::size_t& read_bytes) {
  // The reader captures both arguments by reference, so bytes and read_bytes must outlive it. A
  // read at or past the end returns 0, and a read near the end returns fewer than n bytes.
  return [&bytes, &read_bytes](std::uint64_t at, char* buf, std::size_t n) -> std::size_t {
    if (at >= bytes.size()) return 0;
    const std::size_t got = std::min<std::size_t>(n, bytes.size() - static_cast<std::size_t>(at));
    std::memcpy(buf, bytes.data() + at, got);
    read_bytes += got;
    return got;
  };
}

Start start_of_bytes(const std::string& bytes, const std::string& name, std::size_t* read_bytes = nullptr) {
  std::size_t n = 0;
  // n is local, and the reader that refers to it is used up inside this call before the function
  // returns. The count is copied out only when a pointer is given.
  const Start s = start_time::start_of(start_time::read_header_texts(memory(bytes, n), bytes.size()), name);
  if (read_bytes) *read_bytes = n;
  return s;
}

// The three sources carry different days (1, 2 and 3 June), and the names used below say 4 June,
// so the day in a result shows which source won.
const std::string kGuano = chunk("guan", "GUANO|Version: 1.0\nTimestamp: 2024-06-01T04:00:00+01:00\n");
const std::string kMoth = info_comment("Recorded at 05:00:00 02/06/2024 (UTC+2) by AudioMoth 1");
const std::string kBext = chunk("bext", bext("2024-06-03", "06:00:00"));

}  // namespace

TEST(HeaderTest, SourcesInOrderGuanoCommentBextName) {
  // With every source present, GUANO wins even though its chunk comes after the audio. The
  // AudioMoth comment comes next, then bext, then the name. A name without a date leaves the start
  // unknown.
  EXPECT_EQ(text(start_of_bytes(wav(kBext + kMoth, kGuano), "20240604_070000.wav")),
            "2024-06-01T04:00:00+01:00 GUANO");
  EXPECT_EQ(text(start_of_bytes(wav(kBext + kMoth, ""), "20240604_070000.wav")),
            "2024-06-02T05:00:00+02:00 AudioMoth");
  EXPECT_EQ(text(start_of_bytes(wav(kBext, ""), "20240604_070000.wav")), "2024-06-03T06:00:00 bext");
  EXPECT_EQ(text(start_of_bytes(wav("", ""), "20240604_070000.wav")), "2024-06-04T07:00:00 file name");
  EXPECT_EQ(text(start_of_bytes(wav("", ""), "dawn.wav")), "-");
  // A source that holds no time gives way to the next.
  const std::string bad_guano = chunk("guan", "GUANO|Version: 1.0\nTimestamp: 2024-02-30T04:00:00\n");
  EXPECT_EQ(text(start_of_bytes(wav(bad_guano, ""), "20240604_070000.wav")), "2024-06-04T07:00:00 file name");
  // Not a WAV file: the name alone.
  EXPECT_EQ(text(start_of_bytes("fLaC" + std::string(100, 'x'), "20240604_070000.flac")),
            "2024-06-04T07:00:00 file name");
}

TEST(HeaderTest, StepsOverTheAudioWithoutReadingIt) {
  std::size_t read_bytes = 0;
  // 500000 frames make a million bytes of audio before the GUANO chunk.
  const Start s = start_of_bytes(wav("", kGuano, 500000), "x.wav", &read_bytes);
  EXPECT_EQ(s.source, Source::kGuano);
  // Fewer than 1000 bytes read shows that the walk moves by chunk sizes and never reads the audio
  // itself.
  EXPECT_LT(read_bytes, 1000u);
}

TEST(HeaderTest, CutAndMalformedFilesGiveNoHeaderTime) {
  const std::string whole = wav(kMoth, kGuano);
  // Cutting the file every 7 bytes must never fail or invent a source. Because "x.wav" holds no
  // date, any start found has to come from one of the two chunks.
  for (std::size_t cut = 0; cut < whole.size(); cut += 7) {
    const Start s = start_of_bytes(whole.substr(0, cut), "x.wav");
    EXPECT_TRUE(!s.known() || s.source == Source::kAudioMoth || s.source == Source::kGuano);
  }
  std::string huge = wav("", "");
  // Offset 40 is the data chunk's size field: 12 bytes of RIFF header and "WAVE", 24 bytes of fmt
  // chunk (8 + 16), then the data id's 4 bytes.
  huge[40] = huge[41] = huge[42] = huge[43] = '\xff';  // the data chunk's size past the end
  // With that size running past the end, the GUANO chunk after the data cannot be reached, and
  // "x.wav" has no date, so the start stays unknown.
  EXPECT_FALSE(start_of_bytes(huge + kGuano, "x.wav").known());
}

TEST(HeaderTest, ReadsAFileThroughThePlatformLayer) {
  tarnvale::testing::TempDir dir;
  const std::string path = dir / "site_20240604_070000.wav";
  tarnvale::testing::TempDir::write(path, wav(kMoth, ""));
  const Start s = start_time::recording_start(path);
  EXPECT_EQ(text(s), "2024-06-02T05:00:00+02:00 AudioMoth");
  // This file is never written, yet its name alone still gives the start; a folder's path gives
  // none.
  EXPECT_EQ(text(start_time::recording_start(dir / "20240604_070000.wav")),
            "2024-06-04T07:00:00 file name");
  EXPECT_EQ(text(start_time::recording_start(dir.str())), "-");
}
