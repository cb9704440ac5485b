// The progress texts: durations, audio amounts and speeds, the status line
// fitted to narrow widths, the bytes that draw and erase it, the redraw
// rate, and the closing line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "core/text/progress.hpp"

namespace tarnvale::progress {
namespace {

// Values are rounded to whole seconds, and only the two largest units show, with the dropped
// remainder rounded into the smaller one. So 86399 s (23 h 59 min 59 s) carries up to 1 d.
// Negative and NaN inputs give "0 s", and a huge value is held to about 10^12 s (11574074 d 2 h).
TEST(Progress, DurationsAsAPersonReadsThem) {
  const std::pair<double, const char*> cases[] = {
      {-3, "0 s"},        {0, "0 s"},         {0.4, "0 s"},          {0.6, "1 s"},
      {45, "45 s"},       {59.4, "59 s"},     {59.6, "1 min"},       {60, "1 min"},
      {312, "5 min 12 s"}, {3599.4, "59 min 59 s"}, {3599.6, "1 h"}, {7500, "2 h 5 min"},
      {86399, "1 d"},     {86400 + 4 * 3600 + 10, "1 d 4 h"},      {1e30, "11574074 d 2 h"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(duration_text(s), text) << s;
  EXPECT_EQ(duration_text(std::nan("")), "0 s");
}

TEST(Progress, AudioAmountsShareTheUnitOfTheLarger) {
  EXPECT_EQ(audio_amount(42, audio_unit(42)), "42 s");
  EXPECT_EQ(audio_amount(99.4, audio_unit(99.4)), "99 s");
  EXPECT_EQ(audio_amount(750, audio_unit(750)), "12.5 min");
  EXPECT_EQ(audio_amount(6.9 * 3600, audio_unit(6.9 * 3600)), "6.9 h");
  EXPECT_EQ(audio_amount(5996, audio_unit(5996)), "99.9 min");
  EXPECT_EQ(audio_amount(5998, audio_unit(5998)), "1.7 h");  // not "100.0 min"
  // audio_pair shows both amounts in the unit of the larger one: 12 s of 1500 s becomes 0.2 of
  // 25.0 min.
  EXPECT_EQ(audio_pair(0.6 * 3600, 6.9 * 3600), "0.6/6.9 h");
  EXPECT_EQ(audio_pair(12, 1500), "0.2/25.0 min");
  EXPECT_EQ(audio_pair(0, 30), "0/30 s");
}

// Speed is audio seconds over elapsed seconds. 24840 / 312 = 79.6 shows as "80x", while smaller
// ratios keep more decimals. An elapsed time of zero or below gives empty text.
TEST(Progress, SpeedAsMultipleOfRealTime) {
  EXPECT_EQ(speed_text(6.9 * 3600, 312), "80x");
  EXPECT_EQ(speed_text(38, 10), "3.8x");
  EXPECT_EQ(speed_text(1, 20), "0.05x");
  EXPECT_EQ(speed_text(10, 0), "");
  EXPECT_EQ(speed_text(10, -1), "");
}

// The estimate uses the audio rate when audio amounts are set and otherwise time per finished
// recording. Nothing done gives no rate to work from, and everything done leaves nothing to
// estimate.
TEST(Progress, TimeLeftByAudioElseByRecordings) {
  Figures f{.done = 1, .total = 4, .audio_done = 60, .audio_total = 600, .elapsed = 10};
  ASSERT_TRUE(time_left(f));
  EXPECT_DOUBLE_EQ(*time_left(f), 90.0);  // 540 s of audio at 6x
  f.audio_done = f.audio_total = 0;
  EXPECT_DOUBLE_EQ(*time_left(f), 30.0);  // 3 recordings at 10 s each
  f.done = 0;
  EXPECT_FALSE(time_left(f));
  f.done = 4;
  EXPECT_FALSE(time_left(f));
}

TEST(Progress, StatusLineDropsWhatDoesNotFit) {
  // Time left is 283.5 s here: (24840 − 2160) / (2160 / 27 = 80x), rounded to 4 min 44 s.
  const Figures f{.done = 37, .total = 412, .audio_done = 0.6 * 3600, .audio_total = 6.9 * 3600, .elapsed = 27};
  const std::string full = "37/412 recordings | 0.6/6.9 h of audio | 80x real time | 4 min 44 s left";
  EXPECT_EQ(status_text(f, 200), full);
  EXPECT_EQ(status_text(f, full.size()), full);
  // As the width shrinks, parts are dropped in a fixed order: the speed first, then the audio
  // amounts, then the word "recordings", then the time left. Finally the count itself is cut to
  // the width.
  EXPECT_EQ(status_text(f, full.size() - 1), "37/412 recordings | 0.6/6.9 h of audio | 4 min 44 s left");
  EXPECT_EQ(status_text(f, 40), "37/412 recordings | 4 min 44 s left");
  EXPECT_EQ(status_text(f, 30), "37/412 | 4 min 44 s left");
  EXPECT_EQ(status_text(f, 10), "37/412");
  EXPECT_EQ(status_text(f, 4), "37/4");
  EXPECT_EQ(status_text(f, 0), "");
  // Every width from 0 to 99 must give text no wider than itself.
  for (std::size_t w = 0; w < 100; ++w) EXPECT_LE(columns_of(status_text(f, w)), w);
}

TEST(Progress, StatusLineBeforeAnythingIsDoneAndWithoutLengths) {
  // With nothing done there is no speed or time left, a total of one takes the singular
  // "recording", and zero audio totals leave out the audio part.
  EXPECT_EQ(status_text(Figures{.done = 0, .total = 1, .audio_total = 30}, 80), "0/1 recording | 0/30 s of audio");
  EXPECT_EQ(status_text(Figures{.done = 2, .total = 4, .elapsed = 8}, 80), "2/4 recordings | 8 s left");
  // When all recordings are done there is no time left, but the speed remains (40 / 8 = 5.0x).
  EXPECT_EQ(status_text(Figures{.done = 4, .total = 4, .audio_done = 40, .audio_total = 40, .elapsed = 8}, 80),
            "4/4 recordings | 40/40 s of audio | 5.0x real time");
}

TEST(Progress, CutsNeverInsideACharacter) {
  // Columns count characters, not bytes: six bytes here make three columns, and a cut to two keeps
  // the two-byte character whole.
  EXPECT_EQ(columns_of("a\xc3\xa9\xe2\x82\xac"), 3u);
  EXPECT_EQ(cut_to_width("a\xc3\xa9\xe2\x82\xac", 2), "a\xc3\xa9");
  EXPECT_EQ(cut_to_width("abc", 5), "abc");
  EXPECT_EQ(cut_to_width("abc", 0), "");
  EXPECT_EQ(lengths_text(1200, 50000, 80), "Reading the recordings' lengths: 1200/50000");
  // At a narrow width the label is dropped before any digits are.
  EXPECT_EQ(lengths_text(1200, 50000, 12), "1200/50000");
}

TEST(Progress, DrawingFollowsTheTerminal) {
  // A non-terminal or a "dumb" terminal draws nothing. Otherwise the second flag chooses escape
  // sequences or plain carriage returns, and an empty terminal name does not prevent escapes.
  EXPECT_EQ(drawing_for(false, true, "xterm"), Drawing::kNone);
  EXPECT_EQ(drawing_for(true, true, "dumb"), Drawing::kNone);
  EXPECT_EQ(drawing_for(true, true, "xterm-256color"), Drawing::kVt);
  EXPECT_EQ(drawing_for(true, true, ""), Drawing::kVt);
  EXPECT_EQ(drawing_for(true, false, ""), Drawing::kPlain);
  EXPECT_TRUE(styled(Drawing::kVt, ""));
  // A non-empty second argument turns styling off, and plain drawing is never styled.
  EXPECT_FALSE(styled(Drawing::kVt, "1"));
  EXPECT_FALSE(styled(Drawing::kPlain, ""));
}

TEST(Progress, EscapeSequencesKeepTheStatusBelowTheLines) {
  // before_line erases a showing status so an ordinary line can print, and after_line draws it
  // again beneath. clear erases only once, then returns nothing because nothing shows.
  StatusLine s(Drawing::kVt, false);
  EXPECT_FALSE(s.showing());
  EXPECT_EQ(s.before_line(), "");
  EXPECT_EQ(s.after_line(), "");
  EXPECT_EQ(s.show("1/3 recordings"), "\r1/3 recordings\x1b[K");
  EXPECT_EQ(s.before_line(), "\r\x1b[K");
  EXPECT_EQ(s.after_line(), "1/3 recordings");
  EXPECT_EQ(s.clear(), "\r\x1b[K");
  EXPECT_EQ(s.clear(), "");
  StatusLine dim(Drawing::kVt, true);
  EXPECT_EQ(dim.show("x"), "\r\x1b[2mx\x1b[0m\x1b[K");
  EXPECT_EQ(dim.after_line(), "\x1b[2mx\x1b[0m");
}

TEST(Progress, PlainCarriageReturnOverwritesWithSpaces) {
  StatusLine s(Drawing::kPlain, true);  // no escape sequences at all, even asked to style
  EXPECT_EQ(s.show("10/300 recordings"), "\r10/300 recordings");
  // Plain mode pads with spaces: the old text had 17 characters and the new one has 6, so 11
  // spaces follow it. Erasing blanks only the 6 columns currently shown.
  EXPECT_EQ(s.show("11/300"), "\r11/300           ");
  EXPECT_EQ(s.before_line(), "\r      \r");
  EXPECT_EQ(s.after_line(), "11/300");
  EXPECT_EQ(s.clear(), "\r      \r");
  EXPECT_FALSE(s.showing());
  StatusLine none(Drawing::kNone, false);
  EXPECT_EQ(none.show("x"), "");
  EXPECT_FALSE(none.showing());
}

TEST(Progress, ThrottleLetsAFewRedrawsASecondThrough) {
  // A redraw passes once 0.25 s have gone by since the last one that passed, and a forced call
  // always passes. The forced call at 100.1 resets the start, so 100.3 is refused and 100.35
  // passes. A clock going back also passes.
  Throttle t(0.25);
  EXPECT_TRUE(t.due(100.0));
  EXPECT_FALSE(t.due(100.1));
  EXPECT_TRUE(t.due(100.1, true));
  EXPECT_FALSE(t.due(100.3));
  EXPECT_TRUE(t.due(100.35));
  EXPECT_TRUE(t.due(50.0));  // the clock went back
}

TEST(Progress, ClosingLine) {
  // Only nonzero counts besides tables appear, one table takes the singular, zero audio leaves out
  // the audio part, and zero elapsed time leaves out the speed.
  EXPECT_EQ(closing_line(Tally{.tables = 412, .unreadable = 3, .not_written = 1}, 6.9 * 3600, 312),
            "Done: 412 tables, 3 unreadable, 1 not written; 6.9 h of audio in 5 min 12 s (80x real time)");
  EXPECT_EQ(closing_line(Tally{.tables = 1, .skipped = 2, .changed = 1, .not_analysed = 4}, 30, 10),
            "Done: 1 table, 2 skipped, 1 changed, 4 not analysed; 30 s of audio in 10 s (3.0x real time)");
  EXPECT_EQ(closing_line(Tally{}, 0, 2), "Done: 0 tables in 2 s");
  EXPECT_EQ(closing_line(Tally{.tables = 2}, 30, 0), "Done: 2 tables; 30 s of audio in 0 s");
}

TEST(Progress, BatchHintOverAnHourAtBatchOne) {
  // The hint is due at a batch size of one or less, and only when the elapsed time is strictly
  // over 3600 s.
  EXPECT_TRUE(batch_hint_due(1, 3601));
  EXPECT_TRUE(batch_hint_due(0, 3601));
  EXPECT_FALSE(batch_hint_due(1, 3600));
  EXPECT_FALSE(batch_hint_due(2, 1e6));
}

}  // namespace
}  // namespace tarnvale::progress
