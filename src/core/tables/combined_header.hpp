// Recognising a combined table that already exists, as a person may have
// saved it from a spreadsheet: with or without a UTF-8 byte-order mark, its
// header ended by CR LF or LF, each field quoted or not. The header is
// compared field by field against the forms this runner knows, all in one
// list (known_headers), so an older form is accepted by adding it there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::combine {

using HeaderFields = std::vector<std::string>;

// The header forms a file is taken as a combined table by: the columns the
// runner writes today first.
const std::vector<HeaderFields>& known_headers();

// The fields of the first line of `head` (the first bytes of a file): a
// leading byte-order mark dropped, the line ended by LF or CR LF (or by the
// end of `head` when `whole` says it is the whole file), fields separated by
// commas, each plain or in double quotes with inner quotes doubled. No
// value when that is not such a line (or no line end is within `head`).
std::optional<HeaderFields> header_fields(std::string_view head, bool whole);

// How an existing file looks as a combined table.
enum class Existing {
  kNoTableYet,  // an empty file: as if there were none
  kCombined,    // its header is one of known_headers()
  kOther,       // anything else
};
// `head` is the file's first bytes, `size` its whole size.
Existing recognise(std::string_view head, std::uint64_t size);

// Bytes read from the start of a file to recognise it.
inline constexpr std::size_t kHeaderRead = 4096;

}  // namespace tarnvale::combine
