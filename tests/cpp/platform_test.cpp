// The operating-system layer on real files in a scratch folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifdef __linux__
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/os/platform.hpp"
#include "test_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace tarnvale::platform {
namespace {

namespace fs = std::filesystem;
using tarnvale::testing::TempDir;

// Makes a file or folder link and reports whether it worked, so a test can skip its link checks
// where links cannot be made.
bool try_symlink(const fs::path& target, const fs::path& link, bool dir) {
  std::error_code ec;
  // The dir flag picks std::filesystem's folder-link call, because some systems create a link to a
  // folder differently from a link to a file.
  if (dir)
    fs::create_directory_symlink(target, link, ec);
  else
    fs::create_symlink(target, link, ec);
  // Success is read from the error code alone; neither call throws here.
  return !ec;
}

// Each path is put to kind_of, kind_of_noexcept and exists, which must agree. A path running
// through a file, a missing path and a path with an embedded NUL byte all give kNone, not an
// error.
TEST(KindOf, FollowsLinksAndTreatsAbsenceAsNone) {
  TempDir d;
  TempDir::write(d / "f.wav", "x");
  fs::create_directories(d / "sub");
  // All links are made before the table so the plain cases run whether or not links work. The last
  // link points at itself, so it can never be resolved.
  const bool links = try_symlink(d / "f.wav", d / "lf", false) && try_symlink(d / "sub", d / "ld", true) &&
                     try_symlink(d / "nowhere", d / "broken", false) && try_symlink(d / "loop", d / "loop", false);
  struct {
    std::string path;
    Kind want;
  } cases[] = {
      {d / "f.wav", Kind::kFile},
      {d / "sub", Kind::kDir},
      {d / "missing", Kind::kNone},
      {d / "f.wav/inside", Kind::kNone},  // through a non-folder
      {d / "f.wav" + std::string("\0x", 2), Kind::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(c.path), c.want) << c.path;
    EXPECT_EQ(kind_of_noexcept(c.path), c.want) << c.path;
    // exists must be exactly "kind is not kNone" for every case.
    EXPECT_EQ(exists(c.path), c.want != Kind::kNone) << c.path;
  }
  if (!links) GTEST_SKIP() << "links not available";
  EXPECT_EQ(kind_of(d / "lf"), Kind::kFile);
  EXPECT_EQ(kind_of(d / "ld"), Kind::kDir);
  // A dangling link and a self-loop both read as absent, because kind_of follows links to their
  // end.
  EXPECT_EQ(kind_of(d / "broken"), Kind::kNone);
  EXPECT_EQ(kind_of(d / "loop"), Kind::kNone);
}

TEST(KindOf, MalformedNamesAreAbsent) {
  TempDir d;
  // A name or a path longer than the system takes is malformed: not there.
  for (const std::string& p : {d / (std::string(300, 'n') + ".wav"), d / std::string(5000, 'n'),
                               d / (std::string(300, 'n') + "/x.wav")}) {
    // A name the system refuses as too long is treated as absence, not as a failure, by both kind
    // calls alike.
    EXPECT_EQ(kind_of(p), Kind::kNone) << p.size();
    EXPECT_EQ(kind_of_noexcept(p), Kind::kNone);
    EXPECT_FALSE(exists(p));
  }
}

#ifndef _WIN32
TEST(KindOf, AccessDeniedThrows) {
  TempDir d;
  // Access denied is a real failure (not testable with root's rights).
  fs::create_directories(d / "locked");
  TempDir::write(d / "locked/f.wav", "x");
  // With no rights on the folder, looking up the file inside fails with a denial rather than with
  // absence.
  fs::permissions(d / "locked", fs::perms::none);
  std::error_code ec;
  // std::filesystem is asked first whether the denial really happens, because a process with
  // root's rights passes the check and the test must then skip.
  const bool denied = !fs::exists(fs::path(d / "locked/f.wav"), ec) && ec;
  if (denied) {
    // A denial is a failure, so kind_of throws while the noexcept form maps it to kNone.
    EXPECT_THROW(kind_of(d / "locked/f.wav"), OsError);
    EXPECT_EQ(kind_of_noexcept(d / "locked/f.wav"), Kind::kNone);
  }
  // Rights are restored before any skip; otherwise the locked folder's contents could not be
  // removed afterwards.
  fs::permissions(d / "locked", fs::perms::owner_all);
  if (!denied) GTEST_SKIP() << "access checks do not apply (root)";
}
#endif

// dir_identity yields an optional, comparable identity. Two distinct folders differ, a "."
// spelling and a link reach the same identity, and a missing folder yields nothing.
TEST(DirIdentity, SameFolderThroughLinkDifferentOtherwise) {
  TempDir d;
  fs::create_directories(d / "a");
  fs::create_directories(d / "b");
  const auto a = dir_identity(d / "a");
  const auto b = dir_identity(d / "b");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a == *b);
  EXPECT_EQ(dir_identity(d / "a/."), a);
  EXPECT_FALSE(dir_identity(d / "missing"));
  if (!try_symlink(d / "a", d / "la", true)) GTEST_SKIP() << "links not available";
  EXPECT_EQ(dir_identity(d / "la"), a);
}

// list_dir fills a vector and returns false for a missing path or a file. is_dir follows links, so
// a link to a folder counts as a folder and a broken link does not.
TEST(ListDir, NamesAndFolderFlagFollowingLinks) {
  TempDir d;
  TempDir::write(d / "f.wav", "x");
  fs::create_directories(d / "sub");
  const bool links = try_symlink(d / "sub", d / "ld", true) && try_symlink(d / "gone", d / "broken", false);
  std::vector<DirEntry> got;
  ASSERT_TRUE(list_dir(d.str(), got));
  // Sorting by name keeps the comparison independent of the order the system lists entries in.
  std::sort(got.begin(), got.end(), [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
  std::vector<std::pair<std::string, bool>> flat;
  for (const auto& e : got) flat.emplace_back(e.name, e.is_dir);
  std::vector<std::pair<std::string, bool>> want{{"f.wav", false}, {"sub", true}};
  // A broken link is still listed, flagged as not a folder.
  if (links) want = {{"broken", false}, {"f.wav", false}, {"ld", true}, {"sub", true}};
  EXPECT_EQ(flat, want);
  std::vector<DirEntry> none;
  EXPECT_FALSE(list_dir(d / "missing", none));
  EXPECT_FALSE(list_dir(d / "f.wav", none));
  // Both failing calls leave the output vector empty.
  EXPECT_TRUE(none.empty());
}

TEST(Files, ReadReplaceAndMakeDirs) {
  TempDir d;
  const std::string nested = d / "x/y/z";
  // make_dirs creates every missing level and accepts a folder that already exists, but it throws
  // when a level is a file.
  make_dirs(nested);
  make_dirs(nested);  // existing folder is fine
  EXPECT_EQ(kind_of(nested), Kind::kDir);
  TempDir::write(d / "file", "f");
  EXPECT_THROW(make_dirs(d / "file/below"), OsError);

  // Each byte takes the low eight bits of i times 7 (i = 37 gives 259, stored as 3), so the data
  // holds zero bytes every 256 bytes. A write that stopped at a zero byte, or that wrote only part
  // of this large buffer, would show.
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  {
    OutFile out(d / "a");
    EXPECT_TRUE(out.is_open());
    out.write(big);
    // close ends the file explicitly; the next block relies on leaving scope to finish it instead.
    out.close();
    EXPECT_FALSE(out.is_open());
  }
  EXPECT_EQ(read_file(d / "a"), big);
  {
    // Opening an existing file empties it first, so none of the 200000 bytes remain.
    OutFile out(d / "a");  // truncates
    out.write("short");
  }
  EXPECT_EQ(read_file(d / "a"), "short");

  TempDir::write(d / "b", "old");
  // replace_file moves the first path over the second: b takes a's content and a is gone.
  replace_file(d / "a", d / "b");
  EXPECT_EQ(read_file(d / "b"), "short");
  EXPECT_FALSE(exists(d / "a"));

  // A failure raises OsError carrying the error code, the path involved and a message that names
  // that path.
  try {
    read_file(d / "missing");
    ADD_FAILURE() << "read";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, static_cast<int>(std::errc::no_such_file_or_directory));
    EXPECT_EQ(e.path, d / "missing");
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
  }
  // Reading a folder as a file fails too.
  EXPECT_THROW(read_file(d.str()), OsError);
  try {
    replace_file(d / "missing", d / "b");
    ADD_FAILURE() << "renamed";
  } catch (const OsError& e) {
    EXPECT_EQ(e.path, d / "missing");
    // A failed move records the destination as a second path.
    EXPECT_EQ(e.path2, d / "b");
  }
  // OutFile does not create missing parent folders; it throws.
  EXPECT_THROW(OutFile(d / "no/such/dir/f"), OsError);
}

TEST(Paths, WorkingFolderAndConversions) {
  EXPECT_EQ(fs::path(cwd()), fs::current_path());
  const std::string s = "dir/caf\xc3\xa9.wav";
  // A UTF-8 name with non-ASCII bytes survives the round trip through the filesystem path type
  // unchanged.
  EXPECT_EQ(from_fs(to_fs(s)), s);
}

}  // namespace
}  // namespace tarnvale::platform

namespace tarnvale::platform {
namespace {

// file_stamp gives a file's size and modification time, following links. kind_and_stamp returns
// the same stamp alongside the kind.
TEST(FileStamps, SizeAndModificationTimeOfAFileFollowingLinks) {
  TempDir d;
  const std::string f = d / "a.wav";
  TempDir::write(f, "12345");
  const FileStamp first = file_stamp(f);
  ASSERT_TRUE(first.known());
  EXPECT_EQ(first.size, 5);
  FileStamp both;
  EXPECT_EQ(kind_and_stamp(f, both), Kind::kFile);
  EXPECT_EQ(both, first);
  if (try_symlink("a.wav", d / "link.wav", false)) EXPECT_EQ(file_stamp(d / "link.wav"), first);
  // Written again at the same size, a second later: the time tells.
  fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(1));
  // Moving the time exactly one second ahead with the size unchanged proves the time is part of
  // the comparison.
  EXPECT_NE(file_stamp(f), first);
  EXPECT_EQ(file_stamp(f).size, 5);
  TempDir::write(f, "1234567");
  EXPECT_EQ(file_stamp(f).size, 7);
  // Nothing to tell for a folder or a missing file.
  for (const std::string& p : {d.str(), d / "missing.wav"}) {
    // `both` still holds the file's stamp from earlier, so this check proves kind_and_stamp resets
    // it for a folder or a missing file.
    EXPECT_FALSE(file_stamp(p).known()) << p;
    EXPECT_NE(kind_and_stamp(p, both), Kind::kFile);
    EXPECT_FALSE(both.known());
  }
}

#ifndef _WIN32
// A file system may report a modification time far past what nanoseconds
// since 1970 hold in 64 bits: its stamp still tells a change, without overflow.
TEST(FileStamps, AFarFutureTimeStillTellsAChange) {
  TempDir d;
  const std::string f = d / "a.wav";
  TempDir::write(f, "12345");
  // Sets the access and modification times with utimensat. When the file system refuses the time,
  // it returns an empty stamp, which makes the test skip.
  const auto stamp_at = [&](std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, f.c_str(), times, 0) != 0) return FileStamp{};
    return file_stamp(f);
  };
  // 10^10 seconds is 10^19 nanoseconds, above the signed 64-bit maximum of about 9.22 × 10^18.
  const FileStamp late = stamp_at(10000000000);  // the year 2286
  if (!late.known()) GTEST_SKIP() << "this file system keeps no such time";
  // One second later must still compare different, so the stamp can neither saturate nor wrap onto
  // the same value.
  EXPECT_NE(stamp_at(10000000001), late);
}
#endif

TEST(FileIdentity, OneFileByEveryPathAndNoneForAMissingOne) {
  TempDir d;
  const std::string f = d / "a.wav";
  TempDir::write(f, "12345");
  TempDir::write(d / "b.wav", "12345");
  FileStamp stamp;
  std::optional<FileId> id, other;
  // Given a FileId pointer, kind_and_stamp also fills in the file's identity.
  ASSERT_EQ(kind_and_stamp(f, stamp, &id), Kind::kFile);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(stamp, file_stamp(f));
  // The same file spelled otherwise, through a link and as a second hard
  // link: one identity. A copy of the same content is another file.
  const std::string spelled = d.str() + "/./a.wav";
  EXPECT_EQ(kind_and_stamp(spelled, stamp, &other), Kind::kFile);
  EXPECT_EQ(other, id);
  if (try_symlink("a.wav", d / "link.wav", false)) {
    EXPECT_EQ(kind_and_stamp(d / "link.wav", stamp, &other), Kind::kFile);
    EXPECT_EQ(other, id);
  }
  std::error_code ec;
  fs::create_hard_link(to_fs(f), to_fs(d / "hard.wav"), ec);
  if (!ec) {
    EXPECT_EQ(kind_and_stamp(d / "hard.wav", stamp, &other), Kind::kFile);
    EXPECT_EQ(other, id);
  }
  EXPECT_EQ(kind_and_stamp(d / "b.wav", stamp, &other), Kind::kFile);
  // b.wav has the same bytes and size but is a separate file, so its identity differs.
  EXPECT_NE(other, id);
  // other is preset to a real identity, so this check proves a missing file clears it instead of
  // leaving the old value.
  other = id;
  EXPECT_EQ(kind_and_stamp(d / "missing.wav", stamp, &other), Kind::kNone);
  EXPECT_FALSE(other.has_value());
}

// name_refused holds only for error codes about the name's form (invalid or too long), never for
// space, permission, read-only or sharing errors.
TEST(NameRefused, OnlyErrorsAboutTheNameItself) {
#ifdef _WIN32
  EXPECT_TRUE(name_refused(ERROR_INVALID_NAME));
  EXPECT_TRUE(name_refused(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_FALSE(name_refused(ERROR_DISK_FULL));
  EXPECT_FALSE(name_refused(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(name_refused(ERROR_SHARING_VIOLATION));
#else
  EXPECT_TRUE(name_refused(ENAMETOOLONG));
  EXPECT_TRUE(name_refused(EINVAL));
  EXPECT_FALSE(name_refused(ENOSPC));
  EXPECT_FALSE(name_refused(EPERM));
  EXPECT_FALSE(name_refused(EROFS));
  // Off Windows the reason text is compared word for word; on both systems it must at least be
  // non-empty.
  EXPECT_EQ(reason_text(ENOSPC), "No space left on device");
#endif
  EXPECT_FALSE(reason_text(
#ifdef _WIN32
                   ERROR_DISK_FULL
#else
                   ENOSPC
#endif
                   ).empty());
}

#ifdef __linux__
TEST(AffinityCpus, CountsTheCpusTheProcessMayRunOn) {
  // affinity_cpus counts the CPUs in the process's affinity mask, which may be fewer than the
  // machine has.
  const std::optional<long long> all = affinity_cpus();
  ASSERT_TRUE(all);
  EXPECT_GE(*all, 1);
  // A child bound to one CPU (as `taskset -c 0` binds a command) tells 1.
  const pid_t child = ::fork();
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
    // _exit ends the child without running exit handlers, so it leaves the copied test state
    // alone.
    _exit(affinity_cpus() == std::optional<long long>(1) ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

#ifndef _WIN32
// Standard output put on `fd` for the length of one query.
std::optional<Terminal> terminal_with_stdout_on(int fd) {
  // Buffered output is flushed first; otherwise text pending for the real output would land on the
  // borrowed descriptor.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  // stdout_terminal queries descriptor 1, so pointing it at fd makes the query describe fd.
  std::optional<Terminal> t = stdout_terminal();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return t;
}

TEST(StdoutTerminal, APseudoTerminalWithItsWidthButNoPipe) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct winsize ws {};
  ws.ws_col = 37;
  ws.ws_row = 12;
  // An unusual 37 by 12 size is set on the slave side, so a match proves the width is read from
  // the device itself.
  ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &ws), 0);
  const std::optional<Terminal> t = terminal_with_stdout_on(slave);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->columns, 37u);
  EXPECT_TRUE(t->vt);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe and a regular file both yield no Terminal.
  EXPECT_FALSE(terminal_with_stdout_on(pipe_fds[1]));
  TempDir dir;
  const int file = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(terminal_with_stdout_on(file));
  // Every descriptor opened above is closed here, the master last.
  for (int fd : {file, pipe_fds[0], pipe_fds[1], slave, master}) ::close(fd);
}
#endif

}  // namespace
}  // namespace tarnvale::platform
