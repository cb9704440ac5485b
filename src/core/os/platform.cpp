// What both operating-system branches share: the error type and its text,
// freeing the heap's unused pages, and the seed material of the run's tokens. The calls themselves live in each
// branch's own files: platform_posix.cpp; platform_win.cpp and
// platform_win_files.cpp.
#include "core/os/platform.hpp"

#include <cerrno>
#include <chrono>
#include <random>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnvale::platform {

namespace {

std::string describe(int code, const std::string& path, const std::string& path2) {
  std::string msg = "[Errno " + std::to_string(code) + "] ";
#ifdef _WIN32
  msg += std::system_category().message(code);
#else
  msg += std::strerror(code);
#endif
  msg += ": '" + path + "'";
  if (!path2.empty()) msg += " -> '" + path2 + "'";
  return msg;
}

}  // namespace

std::string reason_text(int code) {
#ifdef _WIN32
  std::string text = std::system_category().message(code);
#else
  std::string text = std::strerror(code);
#endif
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

OsError::OsError(int c, std::string p, std::string p2)
    : std::runtime_error(describe(c, p, p2)), code(c), path(std::move(p)), path2(std::move(p2)) {}


// Only glibc keeps freed heap pages mapped until asked; elsewhere a no-op.
void release_free_memory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void map_large_blocks(std::size_t bytes) noexcept {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

std::array<std::uint64_t, 4> seed_material() noexcept {
  std::array<std::uint64_t, 4> out{};
  try {
    std::random_device rd;
    out[0] = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {  // no entropy source: the clocks and the process number alone
  }
  out[1] = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  out[2] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#ifdef _WIN32
  out[3] = static_cast<std::uint64_t>(GetCurrentProcessId());
#else
  out[3] = static_cast<std::uint64_t>(::getpid());
#endif
  return out;
}

}  // namespace tarnvale::platform
