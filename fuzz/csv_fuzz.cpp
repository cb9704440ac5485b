// Table records: every field list written by append_record reads back
// through a small strict CSV parser as the same fields (bytes that are not
// UTF-8 as U+FFFD, as the writer puts them), and fields are quoted exactly
// when they must be.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/tables/csv.hpp"
#include "core/text/text.hpp"
#include "fuzz_util.hpp"

using namespace tarnvale;

namespace {

// Parses one record ended by CR LF; returns false on anything malformed.
bool parse_record(std::string_view s, std::vector<std::string>& fields, std::size_t& used) {
  std::size_t i = 0;
  fields.clear();
  for (;;) {
    std::string f;
    if (i < s.size() && s[i] == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return false;
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            f += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        f += s[i++];
      }
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '\r' && s[i] != '\n') {
        if (s[i] == '"') return false;
        f += s[i++];
      }
    }
    fields.push_back(std::move(f));
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (s.substr(i, 2) != "\r\n") return false;
    used = i + 2;
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fields are separated by 0xFF in the input; two records per input.
  std::vector<std::string> a, b;
  std::vector<std::string>* cur = &a;
  cur->emplace_back();
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (data[i] == 0xFF) cur->emplace_back();
    else if (data[i] == 0xFE && cur == &a) (cur = &b)->emplace_back();
    else cur->back() += c;
  }
  std::string out;
  for (const auto* rec : {&a, &b}) {
    if (rec->empty()) continue;
    std::vector<std::string_view> views(rec->begin(), rec->end());
    csv::append_record(out, views);
  }
  // What each field reads back as.
  std::vector<std::string> ea, eb;
  for (const std::string& f : a) ea.push_back(text::decode_replace(f));
  for (const std::string& f : b) eb.push_back(text::decode_replace(f));
  for (const std::string& f : a) {
    std::string one;
    csv::append_field(one, f);
    const std::string text = text::decode_replace(f);
    const bool must = text.find_first_of(",\"\r\n") != std::string::npos;
    FUZZ_CHECK(must == (one != text));
  }
  std::string_view rest = out;
  std::vector<std::string> got;
  std::size_t used = 0;
  for (const auto* rec : {&ea, &eb}) {
    if (rec->empty()) continue;
    FUZZ_CHECK(parse_record(rest, got, used));
    FUZZ_CHECK(got == *rec);
    rest.remove_prefix(used);
  }
  FUZZ_CHECK(rest.empty());
  return 0;
}
