// Species lists an analysis is filtered to: the names of a list file (one a
// line, as the species-list job writes them) and which of them a model knows;
// and the recordings the species tools never replace with a list.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnvale::species {

// The names in a list file's bytes, read as a file list is read
// (text::file_list_entries: UTF-8, or UTF-16 with its byte-order mark;
// lines stripped, blank lines dropped), each name once, in the order first
// seen. Throws text::ListDecodeError when the bytes are not such text.
std::vector<std::string> list_names(std::string_view bytes);

// `names` split into those `known` holds and the others, each in order.
struct Split {
  std::vector<std::string> known;
  std::vector<std::string> unknown;
};
Split split_known(const std::vector<std::string>& names, const std::unordered_set<std::string>& known);

// True when `head`, the first bytes of a file (16 suffice), starts as a
// recording does: RIFF/RF64 WAVE, FORM AIFF/AIFC, fLaC, OggS, ID3, an MPEG
// or ADTS frame, an MP4 file type box, CAF, WavPack, Monkey's Audio, Sun
// audio, ASF or Matroska/WebM. No text list starts so.
bool looks_like_audio(std::string_view head);

// The names joined into one console text: "a | b | c".
std::string joined(const std::vector<std::string>& names);

}  // namespace tarnvale::species
