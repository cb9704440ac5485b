// An existing combined table recognised by its header fields, however a
// spreadsheet saved them (combined_header.hpp).
#include "core/tables/combined_header.hpp"

#include <cstdint>

#include "core/tables/combine.hpp"

namespace tarnvale::combine {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The header fields of a header record (its line end dropped).
HeaderFields fields_of(std::string_view rest) {
  HeaderFields out;
  rest.remove_suffix(2);  // CR LF
  for (;;) {
    const std::size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// One field from `p`; false when the line is malformed there. Leaves `p`
// on the comma or line end after the field.
bool take_field(std::string_view line, std::size_t& p, std::string& field) {
  field.clear();
  if (p < line.size() && line[p] == '"') {
    for (++p;; ++p) {
      if (p >= line.size()) return false;
      if (line[p] != '"') {
        field += line[p];
        continue;
      }
      if (p + 1 < line.size() && line[p + 1] == '"') {
        field += '"';
        ++p;
        continue;
      }
      ++p;
      return p == line.size() || line[p] == ',';
    }
  }
  while (p < line.size() && line[p] != ',') {
    if (line[p] == '"') return false;
    field += line[p++];
  }
  return true;
}

}  // namespace

const std::vector<HeaderFields>& known_headers() {
  // Today's header, and the one before the two calendar columns came.
  static const std::vector<HeaderFields> known{fields_of(header_record()), fields_of(old_header_record())};
  return known;
}

std::optional<HeaderFields> header_fields(std::string_view head, bool whole) {
  if (head.substr(0, kBom.size()) == kBom) head.remove_prefix(kBom.size());
  // The line ends at the first LF outside quotes.
  std::size_t end = 0;
  bool quoted = false;
  while (end < head.size() && (quoted || head[end] != '\n')) {
    if (head[end] == '"') quoted = !quoted;
    ++end;
  }
  if (end == head.size() && !whole) return std::nullopt;
  std::string_view line = head.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  HeaderFields out;
  std::string field;
  for (std::size_t p = 0;; ++p) {
    if (!take_field(line, p, field)) return std::nullopt;
    out.push_back(field);
    if (p >= line.size()) break;
  }
  return out;
}

Existing recognise(std::string_view head, std::uint64_t size) {
  if (size == 0) return Existing::kNoTableYet;
  const std::optional<HeaderFields> fields = header_fields(head, size <= head.size());
  if (!fields) return Existing::kOther;
  for (const HeaderFields& known : known_headers())
    if (*fields == known) return Existing::kCombined;
  return Existing::kOther;
}

}  // namespace tarnvale::combine
