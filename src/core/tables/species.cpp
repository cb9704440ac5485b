// Species list files and the names a model knows.
#include "core/tables/species.hpp"

#include "core/text/text.hpp"

namespace tarnvale::species {

// The set keeps its own copy of each name, so the vector can take the entry itself by move; a
// repeated name fails the insert and is dropped, and its first occurrence fixes its place.
std::vector<std::string> list_names(std::string_view bytes) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& name : text::file_list_entries(bytes))
    if (seen.insert(name).second) out.push_back(std::move(name));
  return out;
}

// Each name goes to exactly one of the two lists, so their order is the order of `names`;
// duplicates in `names` stay duplicated.
Split split_known(const std::vector<std::string>& names, const std::unordered_set<std::string>& known) {
  Split out;
  for (const std::string& name : names) (known.count(name) ? out.known : out.unknown).push_back(name);
  return out;
}

bool looks_like_audio(std::string_view h) {
  // The size check makes a head shorter than a signature's end simply not match, so a short or
  // empty head is never read past its end.
  auto at = [&h](std::size_t pos, std::string_view sig) { return h.size() >= pos + sig.size() && h.substr(pos, sig.size()) == sig; };
  if ((at(0, "RIFF") || at(0, "RF64")) && at(8, "WAVE")) return true;
  if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return true;
  for (std::string_view sig : {"fLaC", "OggS", "ID3", "caff", "wvpk", "MAC ", ".snd", "\x30\x26\xB2\x75", "\x1A\x45\xDF\xA3"})
    if (at(0, sig)) return true;
  // Only the box type is checked here; the four bytes before it (the box size) may be anything.
  if (at(4, "ftyp")) return true;
  // An MPEG audio or ADTS frame: eleven set sync bits.
  return h.size() >= 2 && static_cast<unsigned char>(h[0]) == 0xFF && (static_cast<unsigned char>(h[1]) & 0xE0) == 0xE0;
}

// The separator goes only between names: an empty list gives an empty text and one name gives that
// name alone.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

}  // namespace tarnvale::species
