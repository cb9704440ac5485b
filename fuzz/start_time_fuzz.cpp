// A recording's start time from any bytes: as a file name, a GUANO text, an
// AudioMoth comment, a bext body and a whole WAV file walked chunk by chunk.
// Every start found is a real date and time: its text reads back as the
// same instant, its week is one of the 48, and the walk reads only inside
// the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/header.hpp"
#include "core/time/start_time.hpp"
#include "fuzz_util.hpp"

using namespace tarnvale;
using start_time::Start;

namespace {

void check(const std::optional<Start>& s) {
  if (!s) return;
  FUZZ_CHECK(s->known());
  const std::string text = start_time::begin_text(*s, 0.0);
  FUZZ_CHECK(text.size() == 19 || text.size() == 25);
  const std::optional<Start> back = start_time::parse_iso(text);
  FUZZ_CHECK(back && back->clock == s->clock && back->offset_minutes == s->offset_minutes);
  const int week = start_time::week_of(*s);
  FUZZ_CHECK(week >= 1 && week <= 48);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  check(start_time::from_file_name(bytes));
  check(start_time::from_guano(bytes));
  check(start_time::from_audiomoth(bytes));
  check(start_time::from_bext(bytes));
  check(start_time::parse_iso(bytes));
  const start_time::ReadAt read = [&bytes](std::uint64_t at, char* buf, std::size_t n) -> std::size_t {
    FUZZ_CHECK(at < bytes.size() && n <= bytes.size() - at);
    std::memcpy(buf, bytes.data() + at, n);
    return n;
  };
  const start_time::HeaderTexts texts = start_time::read_header_texts(read, bytes.size());
  const Start s = start_time::start_of(texts, "x.wav");
  if (s.known()) check(s);
  return 0;
}
