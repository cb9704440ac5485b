// Behaviour only the Windows branch has: path forms of file-list entries and
// the errors that count as absence, the one-step replace refused by a
// holder of the target, lone surrogates in names, the system's own path
// resolution and the extended-length form in every call.
#ifdef _WIN32

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tables/csv.hpp"
#include "core/os/platform.hpp"
#include "core/walk/walk.hpp"
#include "core/paths/winpath.hpp"
#include "test_dir.hpp"

namespace tarnvale::platform {
namespace {

namespace fs = std::filesystem;
using tarnvale::testing::TempDir;

// Runs the test in a scratch folder as the current folder.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) : before_(fs::current_path()) { fs::current_path(to_fs(dir)); }
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

void put(const std::string& path, const std::string& bytes) {
  OutFile f(path);
  f.write(bytes);
  f.close();
}

// The code the system itself gives when asked for the attributes.
DWORD system_error(const std::string& path) {
  const auto u = winpath::to_utf16(path);
  if (!u) return ERROR_INVALID_NAME;
  const std::wstring w(u->begin(), u->end());
  if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
  return GetLastError();
}

char unused_drive() {
  const DWORD used = GetLogicalDrives();
  for (char c = 'Q'; c <= 'Y'; ++c)
    if (!(used & (1u << (c - 'A')))) return c;
  return 0;
}

TEST(WindowsFileList, EntryFormsAndEntriesThatCountAsAbsent) {
  TempDir d;
  put(d / "f.wav", "x");
  fs::create_directories(to_fs(d / "sub"));
  put(d / "sub\\g.wav", "x");
  InFolder here(d.str());
  const std::string drive = d.str().substr(0, 2);  // "C:"
  const std::string other = std::string(1, unused_drive()) + ":";
  ASSERT_NE(other[0], '\0');
  struct {
    std::string entry;
    Kind want;
  } const cases[] = {
      {"f.wav", Kind::kFile},
      {drive + "f.wav", Kind::kFile},  // drive-relative: the current folder of that drive
      {drive + "sub\\g.wav", Kind::kFile},
      {drive + "sub/../f.wav", Kind::kFile},
      {"\\\\?\\" + d / "f.wav", Kind::kFile},  // extended-length
      {"\\\\.\\" + d / "f.wav", Kind::kFile},  // device form of a drive path
      {"sub", Kind::kDir},
      {"NUL", Kind::kOther},  // a device, not a file
      // Absent in all its forms: missing file or folder, a path through a
      // file, a name the system rejects, no such drive or server, an
      // extended-length path taken literally (with its '/'), a name too
      // long for any file system.
      {"missing.wav", Kind::kNone},
      {"missing\\x.wav", Kind::kNone},
      {"f.wav\\inside.wav", Kind::kNone},
      {"a<b.wav", Kind::kNone},
      {"a|b.wav", Kind::kNone},
      {"x*.wav", Kind::kNone},
      {other + "\\x.wav", Kind::kNone},
      {other + "x.wav", Kind::kNone},
      {"\\\\nosuchserver\\share\\x.wav", Kind::kNone},
      {"\\\\?\\UNC\\nosuchserver\\share\\x.wav", Kind::kNone},
      {"\\\\?\\" + d.str() + "/f.wav", Kind::kNone},
      {"\\\\.\\pipe\\nosuchpipe", Kind::kNone},
      {std::string(5000, 'n'), Kind::kNone},
      {"\xed\xa0\x80.wav", Kind::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.substr(0, 80) + " (system error " + std::to_string(system_error(c.entry)) + ")");
    Kind k = Kind::kNone;
    EXPECT_NO_THROW(k = kind_of(c.entry));
    EXPECT_EQ(k, c.want);
    EXPECT_EQ(kind_of_noexcept(c.entry), c.want);
  }
}

TEST(WindowsFolders, CreationFailsOnAMissingDriveOrShare) {
  const std::string other = std::string(1, unused_drive()) + ":";
  ASSERT_NE(other[0], '\0');
  for (const std::string& p : {other + "\\", other + "\\results\\2026", std::string("\\\\nosuchserver\\share"),
                               std::string("\\\\nosuchserver\\share\\results")}) {
    try {
      make_dirs(p);
      ADD_FAILURE() << "created " << p;
    } catch (const OsError& e) {
      EXPECT_EQ(e.path, p);
      EXPECT_NE(e.code, 0);
    }
  }
}

TEST(WindowsWriter, ReplaceRefusedWhileTargetIsHeldWithoutDeleteSharing) {
  TempDir d;
  const std::string target = d / "dawn.BirdNET.results.csv";
  put(target, "old table");
  HANDLE holder = CreateFileW(to_fs(target).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const std::string content = csv::header_record() + std::string(300000, 'r');
  std::string temp;
  {
    csv::AtomicWriter w(target);
    temp = w.temp();
    w.write(content);
    try {
      w.commit();
      ADD_FAILURE() << "replaced a held file";
    } catch (const OsError& e) {
      EXPECT_TRUE(e.code == ERROR_ACCESS_DENIED || e.code == ERROR_SHARING_VIOLATION) << e.what();
      EXPECT_EQ(e.path, target);
      EXPECT_EQ(e.path2, "");
    }
  }
  CloseHandle(holder);
  EXPECT_EQ(read_file(target), "old table");
  EXPECT_EQ(read_file(temp), content);  // the complete new table is kept beside it
  csv::AtomicWriter again(target);
  again.write("new table");
  again.commit();
  EXPECT_EQ(read_file(target), "new table");
}

TEST(WindowsNames, LoneSurrogatesKeptByEveryConversion) {
  const std::string name = "dawn \xed\xa0\x80.wav";  // U+D800 alone
  EXPECT_EQ(to_fs(name).native(), std::wstring(L"dawn ") + static_cast<wchar_t>(0xD800) + L".wav");
  EXPECT_EQ(from_fs(to_fs(name)), name);
  EXPECT_THROW(to_fs("bad \xff"), OsError);
  TempDir d;
  try {
    put(d.str() + "\\" + name, "recording");
  } catch (const OsError& e) {
    GTEST_SKIP() << "this file system refuses lone surrogates (error " << e.code << ")";
  }
  std::vector<DirEntry> entries;
  ASSERT_TRUE(list_dir(d.str(), entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, name);
  EXPECT_EQ(walk::collect_audio(d.str(), nullptr), std::vector<std::string>{d.str() + "\\" + name});
  EXPECT_EQ(read_file(d.str() + "\\" + name), "recording");
}

TEST(WindowsPaths, FullPathAgreesWithTheSystem) {
  TempDir d;
  InFolder here(d.str());
  const std::string drive = d.str().substr(0, 2);
  const std::string inputs[] = {
      "a.wav", "sub/x.wav", "..\\x.wav", ".\\a\\.\\b\\..\\c", "\\top\\x.wav", drive + "x.wav", drive + "..\\x",
      "a.\\b", "x\\name. . ", "a..\\b", drive + "/a//b/", "\\\\srv\\share\\a\\..\\..\\b", "//srv/share/",
      std::string(150, 'a') + "\\" + std::string(150, 'b') + "\\..\\c.wav",
  };
  for (const std::string& in : inputs) {
    std::vector<wchar_t> buf(40000);
    const DWORD n = GetFullPathNameW(to_fs(in).c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    ASSERT_GT(n, 0u) << in;
    const std::string system = from_fs(fs::path(std::wstring(buf.data(), n)));
    EXPECT_EQ(winpath::full_path(in, cwd, [](char) { return std::string(); }), system) << in;
  }
}

// Wine takes long paths in plain form too, so length alone cannot show that
// the extended-length form reaches the system. A device name can: in plain
// form "...\nul.wav" is the NUL device, in extended-length form an ordinary
// file. Each operation below fails if its path went to the system plain.
TEST(WindowsPaths, LongPathsReachTheSystemInExtendedForm) {
  TempDir d;
  std::string deep = d.str();
  for (int i = 0; i < 12; ++i) deep += "\\season folder 2026 part " + std::to_string(i);
  const std::string con = deep + "\\con";
  make_dirs(con);
  EXPECT_EQ(kind_of(con), Kind::kDir);
  ASSERT_TRUE(dir_identity(con));
  EXPECT_NE(dir_identity(con), dir_identity(deep));

  put(con + "\\nul.wav", "recording");
  EXPECT_EQ(kind_of(con + "\\nul.wav"), Kind::kFile);
  EXPECT_EQ(kind_of(con + "\\nul.wav. "), Kind::kFile);  // trailing dots and spaces dropped as in plain form
  EXPECT_EQ(read_file(con + "\\nul.wav"), "recording");

  csv::AtomicWriter w(con + "\\aux.csv");
  w.write("table");
  w.commit();
  EXPECT_EQ(read_file(con + "\\aux.csv"), "table");
  {  // a writer given up removes its temporary
    csv::AtomicWriter dropped(con + "\\nul.csv");
    dropped.write("partial");
  }
  put(con + "\\aux.1234.BirdNET.results.tmp", "left by a killed run");
  EXPECT_EQ(csv::remove_stale_temporaries(con, -1.0), 1u);  // by its age

  std::vector<DirEntry> entries;
  ASSERT_TRUE(list_dir(con, entries));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"aux.csv", "nul.wav"}));
  EXPECT_EQ(walk::collect_audio(d.str(), nullptr), std::vector<std::string>{con + "\\nul.wav"});
}

}  // namespace
}  // namespace tarnvale::platform

#endif  // _WIN32
