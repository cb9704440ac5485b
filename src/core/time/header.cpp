// The start time of a recording from its header chunks and its name (see
// header.hpp).
#include "core/time/header.hpp"

#include <optional>

#include "core/os/platform.hpp"

namespace tarnvale::start_time {

namespace {

constexpr std::size_t kMaxText = 64 * 1024;  // most of a metadata chunk that is read
constexpr std::size_t kBextRead = 338;       // up to OriginationTime
constexpr std::uint32_t kSizeInDs64 = 0xFFFFFFFFu;

std::uint32_t le32(const char* p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}

std::uint64_t le64(const char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// At most `most` bytes of a body of `size` bytes at `offset`, none past the
// file's end (`file_size`).
std::string read_body(const ReadAt& read, std::uint64_t offset, std::uint64_t size, std::size_t most,
                      std::uint64_t file_size) {
  if (offset >= file_size) return {};
  if (size > file_size - offset) size = file_size - offset;
  std::string out(static_cast<std::size_t>(size < most ? size : most), '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    const std::size_t got = read(offset + have, out.data() + have, out.size() - have);
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  return out;
}

// The ICMT field of a LIST chunk's body ("INFO" and its sub-chunks).
std::string info_comment(std::string_view body) {
  if (body.substr(0, 4) != "INFO") return {};
  std::size_t pos = 4;
  while (pos + 8 <= body.size()) {
    const std::uint32_t n = le32(body.data() + pos + 4);
    const std::string_view id = body.substr(pos, 4);
    pos += 8;
    if (n > body.size() - pos) return id == "ICMT" ? std::string(body.substr(pos)) : std::string();
    if (id == "ICMT") return std::string(body.substr(pos, n));
    pos += n + (n & 1);
  }
  return {};
}

}  // namespace

namespace {

// One chunk of a RIFF file: where its body starts and how long it is.
struct Chunk {
  std::string_view id;
  std::uint64_t body = 0;
  std::uint64_t size = 0;
};

// Reads what `out` keeps of chunk `c` (and an RF64 file's data size).
void take_chunk(const ReadAt& read, const Chunk& c, std::uint64_t file_size, HeaderTexts& out,
                std::optional<std::uint64_t>& ds64_data) {
  if (c.id == "ds64" && c.size >= 16) {
    const std::string d = read_body(read, c.body, 16, 16, file_size);
    if (d.size() == 16) ds64_data = le64(d.data() + 8);
  } else if (c.id == "guan" && out.guano.empty()) {
    out.guano = read_body(read, c.body, c.size, kMaxText, file_size);
  } else if (c.id == "LIST" && out.comment.empty()) {
    out.comment = info_comment(read_body(read, c.body, c.size, kMaxText, file_size));
  } else if (c.id == "bext" && out.bext.empty()) {
    out.bext = read_body(read, c.body, c.size, kBextRead, file_size);
  }
}

bool wave_file(const ReadAt& read, std::uint64_t size) {
  char head[12];
  if (size < 12 || read(0, head, 12) != 12) return false;
  const std::string_view riff(head, 4);
  return (riff == "RIFF" || riff == "RF64" || riff == "BW64") && std::string_view(head + 8, 4) == "WAVE";
}

}  // namespace

HeaderTexts read_header_texts(const ReadAt& read, std::uint64_t size) {
  HeaderTexts out;
  if (!wave_file(read, size)) return out;
  std::optional<std::uint64_t> ds64_data;  // the data chunk's size an RF64 file keeps in its ds64 chunk
  std::uint64_t pos = 12;
  for (std::size_t n = 0; n < kMaxChunks && pos + 8 <= size; ++n) {
    char ch[8];
    if (read(pos, ch, 8) != 8) break;
    Chunk c{std::string_view(ch, 4), pos + 8, le32(ch + 4)};
    if (c.size == kSizeInDs64 && c.id == "data" && ds64_data) c.size = *ds64_data;
    take_chunk(read, c, size, out, ds64_data);
    if (c.size > size - c.body) break;  // the last chunk (a file still being written, or cut)
    pos = c.body + c.size + (c.size & 1);
  }
  return out;
}

Start start_of(const HeaderTexts& texts, std::string_view name) {
  if (!texts.guano.empty())
    if (std::optional<Start> s = from_guano(texts.guano)) return *s;
  if (!texts.comment.empty())
    if (std::optional<Start> s = from_audiomoth(texts.comment)) return *s;
  if (!texts.bext.empty())
    if (std::optional<Start> s = from_bext(texts.bext)) return *s;
  return from_file_name(name).value_or(Start{});
}

Start recording_start(const std::string& path) noexcept {
  return recording_start(path, platform::kind_of_noexcept(path));
}

Start recording_start(const std::string& path, platform::Kind kind) noexcept {
  HeaderTexts texts;
  try {
    platform::InFile in;
    if (kind == platform::Kind::kFile && in.open(path)) {
      const ReadAt read = [&in](std::uint64_t offset, char* buf, std::size_t n) -> std::size_t {
        in.seek(offset);
        std::size_t have = 0;
        while (have < n) {
          const std::size_t got = in.read(buf + have, n - have);
          if (got == 0) break;
          have += got;
        }
        return have;
      };
      texts = read_header_texts(read, in.size());
    }
  } catch (...) {
    // An unreadable header leaves the name to tell the time.
  }
  try {
    return start_of(texts, path);
  } catch (...) {
    return Start{};
  }
}

}  // namespace tarnvale::start_time
