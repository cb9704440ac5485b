// The start time of a recording as its own file tells it: the header chunks
// of a WAV file (RIFF, RF64 or BW64) walked from chunk to chunk, reading
// only the bodies of "guan", "LIST"/"INFO" (its ICMT comment) and "bext" and
// stepping over every other chunk (the audio is never read), then the file
// name. The walk is pure over a reader the caller gives; recording_start
// reads a file through the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/os/platform.hpp"
#include "core/time/start_time.hpp"

namespace tarnvale::start_time {

// Reads up to n bytes at `offset` into buf; returns how many it read (0 at
// the end or on failure).
using ReadAt = std::function<std::size_t(std::uint64_t offset, char* buf, std::size_t n)>;

// The texts a WAV's header chunks hold (empty where a chunk is absent).
struct HeaderTexts {
  std::string guano;    // the "guan" chunk's body
  std::string comment;  // the ICMT field of a "LIST" "INFO" chunk
  std::string bext;     // the first bytes of a "bext" chunk's body
};
// Walks the chunks of a RIFF file of `size` bytes. Never throws on any
// bytes; at most kMaxChunks chunks are looked at.
inline constexpr std::size_t kMaxChunks = 256;
HeaderTexts read_header_texts(const ReadAt& read, std::uint64_t size);

// The start from the header texts, else from the file name: the first
// source that gives one, in the order GUANO, AudioMoth comment, bext, name.
Start start_of(const HeaderTexts& texts, std::string_view name);

// The start of the recording at `path` (native path text). Only a regular
// file is opened; one that cannot be read gives its name's time. Never
// throws. `kind`, where the caller has already asked, spares asking again.
Start recording_start(const std::string& path, platform::Kind kind) noexcept;
Start recording_start(const std::string& path) noexcept;

}  // namespace tarnvale::start_time
