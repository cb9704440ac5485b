// A fresh scratch folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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

namespace tarnvale::testing {

class TempDir {
 public:
  // The folder is <temp>/tarnvale_core_tests.<process id>/<suite>.<test>. Parameterised suites and
  // tests carry '/' in their names, and replacing it keeps the leaf a single folder.
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : leaf)
      if (c == '/') c = '_';
    // One folder per test process: test runs of several builds (native,
    // sanitizer, Windows under Wine) share the machine's temporary folder.
    path_ = std::filesystem::temp_directory_path() / ("tarnvale_core_tests." + std::to_string(process_id())) / leaf;
    // A tree left by an earlier run under the same process id is removed first, ignoring errors,
    // so each test starts empty.
    std::error_code ec;
    remove_tree(ec);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are added back first, so a test that took them away does not block the
    // removal. All errors go to ec and are dropped.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    remove_tree(ec);
    std::filesystem::remove(path_.parent_path(), ec);  // only when empty
  }
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

  static void write(const std::string& path, const std::string& bytes) {
    // Parent folders are made first, and an existing file at the path is replaced.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static unsigned long process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
  }

  void remove_tree(std::error_code& ec) const {
#ifdef _WIN32
    // The library's removal fails in deep trees: the system's own calls, in
    // extended-length form, where device names ("nul.wav") are plain files.
    ec.clear();
    remove_win(L"\\\\?\\" + path_.wstring());
#else
    std::filesystem::remove_all(path_, ec);
#endif
  }

#ifdef _WIN32
  static void remove_win(const std::wstring& p) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((p + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        const std::wstring c = p + L"\\" + n;
        const DWORD a = fd.dwFileAttributes;
        // Only real folders are entered. A folder that is a reparse point is removed as a link, so
        // the walk never follows it out of the tree.
        if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
          remove_win(c);
        } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveDirectoryW(c.c_str());
        } else {
          // The read-only attribute would make DeleteFileW fail, so it is cleared first.
          SetFileAttributesW(c.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(c.c_str());
        }
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryW(p.c_str());
  }
#endif

  std::filesystem::path path_;
};

}  // namespace tarnvale::testing
