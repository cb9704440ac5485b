// Raven selection tables: header, records, names, the selections' band and
// the writer.
#include "core/tables/raven.hpp"

#include <algorithm>
#include <cmath>

#include "core/text/fmt.hpp"

#include "core/text/text.hpp"

namespace tarnvale::raven {

namespace {

constexpr std::string_view kView = "Spectrogram 1";
constexpr std::string_view kChannel = "1";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

void append_text(std::string& out, std::string_view field) {
  bool plain = true;
  for (char c : field)
    if (c == '\t' || c == '\r' || c == '\n' || (static_cast<unsigned char>(c) & 0x80)) plain = false;
  if (plain) {
    out += field;
    return;
  }
  const std::string fixed = text::is_utf8(field) ? std::string(field) : text::decode_replace(field);
  for (char c : fixed) {
    if (c == '\t' || c == '\r' || c == '\n')
      out += kReplacement;
    else
      out += c;
  }
}

}  // namespace

const std::string& header_record() {
  static const std::string h =
      "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\t"
      "Common Name\tSpecies Code\tConfidence\tBegin Path\tFile Offset (s)\r\n";
  return h;
}

std::string table_name(std::string_view result_table) {
  std::string out(result_table);
  if (result_table.ends_with(kResultSuffix)) out.resize(out.size() - kResultSuffix.size());
  out += kTableSuffix;
  return out;
}

namespace {

// A limit divided by the speed, rounded down, held within the range of the
// type (a limit or a speed that no engine takes can leave it).
long long scaled_hz(long long limit, double speed) {
  constexpr double kBound = 9.0e18;
  return static_cast<long long>(std::clamp(std::floor(static_cast<double>(limit) / speed), -kBound, kBound));
}

}  // namespace

Band band_of(long long fmin, long long fmax, double speed) {
  if (!(speed > 0.0) || std::isinf(speed)) return {fmin, fmax};
  return {scaled_hz(fmin, speed), scaled_hz(fmax, speed)};
}

Band capped(Band band, long long hz) {
  band.high_hz = std::min(band.high_hz, hz);
  return band;
}

Band within_recording(Band band, double sample_rate) {
  if (!(sample_rate > 0.0) || std::isinf(sample_rate)) return band;
  return capped(band, scaled_hz(static_cast<long long>(std::min(sample_rate, 9.0e18)), 2.0));
}

namespace {

constexpr int kMinDecimals = 3;
constexpr int kMaxDecimals = 17;
// How far the engine's arithmetic may have moved a time from the decimal
// it stands for, relative to the time: a few units in the last place of
// single precision (a product of a window index and a hop held in single
// precision), or of double precision where the value is not a single one.
constexpr double kSingleSlack = 0x1p-21;
constexpr double kDoubleSlack = 0x1p-44;

}  // namespace

void append_time(std::string& out, double t) {
  if (!std::isfinite(t)) {
    fmt::append_fixed(out, t, kMinDecimals);
    return;
  }
  const bool single = static_cast<double>(static_cast<float>(t)) == t;
  const double slack = std::fabs(t) * (single ? kSingleSlack : kDoubleSlack);
  double scale = 1000.0;
  for (int d = kMinDecimals; d < kMaxDecimals; ++d, scale *= 10.0) {
    if (std::fabs(std::nearbyint(t * scale) / scale - t) <= slack) {
      fmt::append_fixed(out, t, d);
      return;
    }
  }
  fmt::append_fixed(out, t, kMaxDecimals);
}

void append_selection(std::string& out, const Selection& s, const Band& band) {
  out += std::to_string(s.number);
  out += '\t';
  out += kView;
  out += '\t';
  out += kChannel;
  out += '\t';
  append_time(out, s.begin);
  out += '\t';
  append_time(out, s.end);
  out += '\t';
  out += std::to_string(band.low_hz);
  out += '\t';
  out += std::to_string(band.high_hz);
  out += '\t';
  append_text(out, s.common);
  out += '\t';
  append_text(out, s.scientific);
  out += '\t';
  append_text(out, s.confidence);
  out += '\t';
  append_text(out, s.path);
  out += '\t';
  append_time(out, s.begin);
  out += "\r\n";
}

TableWriter::TableWriter(std::string target, Band band) : out_(std::move(target)), band_(band) {
  out_.buffer() += header_record();
}

void TableWriter::add(Selection s) {
  s.number = ++count_;
  append_selection(out_.buffer(), s, band_);
  out_.maybe_flush();
}

bool table_complete(const std::string& path) noexcept { return csv::table_complete(path, header_record()); }

}  // namespace tarnvale::raven
