// Text decoding and line handling with the host's exact rules: strict UTF-8
// for file lists, replacement decoding for logs, the host's white-space set
// for trimming and its line boundaries for splitting.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::text {

// A strict UTF-8 decode failure, with the same start/end/reason the host's
// codec reports ("invalid start byte", "invalid continuation byte",
// "unexpected end of data"). Offsets count bytes of the whole input.
struct DecodeError : std::runtime_error {
  DecodeError(std::size_t start, std::size_t end, std::string reason);
  std::size_t start;
  std::size_t end;
  std::string reason;
};

// Throws DecodeError at the first invalid sequence.
void validate_utf8(std::string_view bytes);
// True when `bytes` is valid UTF-8 (validate_utf8 without the error).
bool is_utf8(std::string_view bytes);

// bytes.decode("utf-8", "replace"): every maximal invalid subpart becomes
// one U+FFFD, exactly as the host does.
std::string decode_replace(std::string_view bytes);

// True for the code points str.isspace() accepts (str.strip's set).
bool is_space(char32_t cp);

// Appends the UTF-8 form of a code point (surrogates included, as WTF-8).
void append_utf8(std::string& out, char32_t cp);
// str.strip() / str.rstrip() on valid UTF-8.
std::string_view strip(std::string_view s);
std::string_view rstrip(std::string_view s);

// A file list that is not text in the encoding it was read as: `codec` is
// the host's name of it ("utf-8", "utf-16-le", "utf-16-be"), start/end the
// bad bytes of the whole list (byte-order mark included), `line` the number
// (from 1) of the line that holds them.
struct ListDecodeError : DecodeError {
  ListDecodeError(std::string codec, std::size_t start, std::size_t end, std::string reason, std::size_t line);
  std::string codec;
  std::size_t line;
  // "UTF-8" or "UTF-16", as a user knows the encoding.
  std::string encoding_name() const { return codec == "utf-8" ? "UTF-8" : "UTF-16"; }
};

// The text of a file list as UTF-8: UTF-16 LE or BE when the list starts
// with that byte-order mark (as Windows tools save "Unicode" text), UTF-8
// otherwise, one UTF-8 byte-order mark dropped. Strict: throws
// ListDecodeError at the first invalid sequence (an unpaired surrogate, a
// last odd byte).
std::string decode_file_list(std::string_view bytes);

// The number (from 1) of the line that holds a list's first NUL byte; none
// when the list holds none or starts with a UTF-16 byte-order mark. No path
// or name holds a NUL: a list with one is text of another kind, most often
// UTF-16 saved without its mark, whose lines are counted in its own 16-bit
// units (a character such as U+010D, bytes 0D 01, ends no line there).
std::optional<std::size_t> nul_line(std::string_view bytes);

// File-list entries: the text of decode_file_list (throws ListDecodeError),
// lines ended by LF, CR LF or a lone CR, each line stripped, blank lines
// dropped. Order and duplicates kept.
std::vector<std::string> file_list_entries(std::string_view bytes);

// The path inside one pair of double quotes around an entry ("C:\a b.wav",
// as Windows' "Copy as path" writes it); empty when the entry is not
// wrapped so or holds nothing else.
std::string_view unquoted(std::string_view entry);

// The paths a file-list entry may name, in the order to try them (the
// first that names an existing file is the recording): the entry as
// written, and the path inside its double quotes when it is wrapped so.
// Where a path cannot hold a double quote (quotes_in_names false: Windows)
// a wrapped entry names its inner path only.
std::vector<std::string_view> entry_candidates(std::string_view entry, bool quotes_in_names);

// Line splitting as str.splitlines() does it (LF, CR, CR LF, VT, FF, FS, GS,
// RS, NEL, LS, PS), on valid UTF-8; line ends not kept.
std::vector<std::string_view> splitlines(std::string_view s);

}  // namespace tarnvale::text
