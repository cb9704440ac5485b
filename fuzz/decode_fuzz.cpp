// The strict and the replacing UTF-8 decoders against a reference built on
// maximal subparts, plus the trimming and line splitting of valid text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text/text.hpp"
#include "fuzz_util.hpp"

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Strict: the first invalid subpart, with the host's offsets and reason.
  std::size_t bad = size;
  fuzzref::Sub sub{};
  for (std::size_t i = 0; i < size;) {
    sub = fuzzref::subpart(in, i);
    if (!sub.ok) {
      bad = i;
      break;
    }
    i += sub.len;
  }
  bool threw = false;
  try {
    text::validate_utf8(in);
  } catch (const text::DecodeError& e) {
    threw = true;
    FUZZ_CHECK(bad < size);
    FUZZ_CHECK(e.start == bad);
    FUZZ_CHECK(e.end == (sub.truncated ? size : bad + sub.len));
    const char* reason = sub.bad_start   ? "invalid start byte"
                         : sub.truncated ? "unexpected end of data"
                                         : "invalid continuation byte";
    FUZZ_CHECK(e.reason == reason);
  }
  FUZZ_CHECK(threw == (bad < size));

  // Replacing: valid output, the reference's text, the input itself when
  // the input is valid.
  const std::string rep = text::decode_replace(in);
  FUZZ_CHECK(fuzzref::valid_utf8(rep));
  FUZZ_CHECK(rep == fuzzref::replace_decode(in));
  if (!threw) FUZZ_CHECK(rep == in);

  // Trimming and splitting of the decoded text.
  FUZZ_CHECK(text::strip(rep) == fuzzref::strip(rep));
  FUZZ_CHECK(text::rstrip(rep) == fuzzref::strip(rep, false));
  const auto lines = text::splitlines(rep);
  const auto ref_lines = fuzzref::splitlines(rep);
  FUZZ_CHECK(lines.size() == ref_lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) FUZZ_CHECK(lines[i] == ref_lines[i]);
  return 0;
}
