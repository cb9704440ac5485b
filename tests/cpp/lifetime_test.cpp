// The tie of started processes to the runner's life, over real processes:
// POSIX with the guard helper (a killed runner's former descendants end and
// their shared-memory files go; a normal end, older processes and
// strangers are left alone), Windows with the kill-on-close job, the console
// close handler and the keep-awake request.
#include "core/os/lifetime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#endif

namespace tarnvale::lifetime {
namespace {

using namespace std::chrono_literals;

TEST(JobMemoryLimit, TheLeastOfTheLimitsInForce) {
  constexpr unsigned long kPerProcess = 0x100;  // JOB_OBJECT_LIMIT_PROCESS_MEMORY
  constexpr unsigned long kWholeJob = 0x200;    // JOB_OBJECT_LIMIT_JOB_MEMORY
  EXPECT_EQ(least_memory_limit(0, 100, 200), std::nullopt);
  EXPECT_EQ(least_memory_limit(0x2000, 100, 200), std::nullopt);  // kill-on-close alone
  EXPECT_EQ(least_memory_limit(kPerProcess, 300, 200), std::optional<std::uint64_t>(300));
  EXPECT_EQ(least_memory_limit(kWholeJob, 300, 200), std::optional<std::uint64_t>(200));
  EXPECT_EQ(least_memory_limit(kPerProcess | kWholeJob, 300, 200), std::optional<std::uint64_t>(200));
  EXPECT_EQ(least_memory_limit(kPerProcess | kWholeJob, 100, 200), std::optional<std::uint64_t>(100));
#ifndef _WIN32
  EXPECT_EQ(job_memory_limit(), std::nullopt);  // no jobs here
#endif
}

#if defined(__linux__)

// True while `pid` runs (a zombie or a missing entry counts as ended).
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !running(pid);
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

// A shared-memory file of the test's own, mapped by the calling process.
std::string map_segment(const std::string& name) {
  const std::string path = "/dev/shm/" + name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) _exit(3);
  if (::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED) _exit(3);
  ::close(fd);
  return path;
}

struct Tree {
  pid_t runner = -1;
  pid_t older = -1;  // started before the tie: not the guard's
  pid_t child = -1;
  pid_t grandchild = -1;
};

// Forks a runner that starts a process before the tie, ties, starts a child
// with a grandchild (which maps `segment`), reports the pids and then either
// waits to be killed or, with `end_normally`, drops the tie and exits.
Tree start_runner(const std::string& segment, bool end_normally) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t runner = ::fork();
  if (runner == 0) {
    // A process group of its own: the guards of tests running side by side
    // (same session) must not take each other's processes for orphans.
    ::setpgid(0, 0);
    ::close(p[0]);
    Tree t;
    t.runner = ::getpid();
    t.older = ::fork();
    if (t.older == 0) {
      ::close(p[1]);  // a runner that fails must not leave the test waiting
      sleep_forever();
    }
    // Start times are told in clock ticks (10 ms): one apart at least.
    std::this_thread::sleep_for(50ms);
    auto tie = std::make_unique<ProcessTie>(TARNVALE_GUARD_PATH, std::vector<std::string>{"tvguardtest_"});
    if (!tie->tied()) _exit(4);
    int q[2];
    if (::pipe(q) != 0) _exit(3);
    t.child = ::fork();
    if (t.child == 0) {
      if (::fork() == 0) {
        // One write, once the segment is mapped: the grandchild's pid.
        map_segment(segment);
        const pid_t g = ::getpid();
        (void)!::write(q[1], &g, sizeof g);
      }
      sleep_forever();
    }
    if (::read(q[0], &t.grandchild, sizeof t.grandchild) != sizeof t.grandchild) _exit(3);
    (void)!::write(p[1], &t, sizeof t);
    if (end_normally) {
      tie.reset();
      _exit(0);
    }
    sleep_forever();
  }
  ::close(p[1]);
  Tree t;
  EXPECT_EQ(::read(p[0], &t, sizeof t), static_cast<ssize_t>(sizeof t));
  ::close(p[0]);
  return t;
}

void end_all(const Tree& t) {
  for (pid_t pid : {t.runner, t.older, t.child, t.grandchild})
    if (pid > 0) ::kill(pid, SIGKILL);
  ::waitpid(t.runner, nullptr, 0);
}

TEST(Guard, AKilledRunnersDescendantsAndSegmentsEndWithIt) {
  const std::string segment = "tvguardtest_" + std::to_string(::getpid()) + "_a";
  Tree t = start_runner(segment, false);
  ASSERT_GT(t.grandchild, 0);
  // A process of the same session started after the guard but not below the
  // runner: a stranger the guard must leave alone.
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::setpgid(0, t.runner);
    sleep_forever();
  }
  ASSERT_TRUE(running(t.child) && running(t.grandchild));
  EXPECT_EQ(::access(("/dev/shm/" + segment).c_str(), F_OK), 0);

  ::kill(t.runner, SIGKILL);
  ::waitpid(t.runner, nullptr, 0);
  EXPECT_TRUE(ends_within(t.child, 5s));
  EXPECT_TRUE(ends_within(t.grandchild, 5s));
  // The segment goes with its last process, before the guard ends.
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(::access(("/dev/shm/" + segment).c_str(), F_OK), 0);
  EXPECT_TRUE(running(t.older)) << "a process started before the tie was ended";
  EXPECT_TRUE(running(stranger)) << "a process outside the runner's tree was ended";

  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  end_all(t);
  ::unlink(("/dev/shm/" + segment).c_str());
}

TEST(Guard, AnOrphanOfAnotherProcessInTheGroupIsLeftAlone) {
  const std::string segment = "tvguardtest_" + std::to_string(::getpid()) + "_c";
  Tree t = start_runner(segment, false);
  ASSERT_GT(t.grandchild, 0);
  // Another program in the runner's group and session leaves an orphan
  // (started after the guard, like the runner's own processes).
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    ::setpgid(0, t.runner);
    const pid_t orphan = ::fork();
    if (orphan == 0) sleep_forever();
    (void)!::write(p[1], &orphan, sizeof orphan);
    _exit(0);
  }
  ::close(p[1]);
  pid_t orphan = -1;
  ASSERT_EQ(::read(p[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(p[0]);
  ::waitpid(other, nullptr, 0);
  std::this_thread::sleep_for(1500ms);  // the guard has noted the runner's family since

  ::kill(t.runner, SIGKILL);
  ::waitpid(t.runner, nullptr, 0);
  EXPECT_TRUE(ends_within(t.child, 5s));
  EXPECT_TRUE(ends_within(t.grandchild, 5s));
  EXPECT_TRUE(running(orphan)) << "another program's orphan was taken for the runner's";
  ::kill(orphan, SIGKILL);
  end_all(t);
  ::unlink(("/dev/shm/" + segment).c_str());
}

// The parent of the runner is a child subreaper (as a batch script or a
// container's first process can be): the runner's orphans are handed to it,
// and so are its own other children. Only the runner's are ended: one
// started before the kill, one right after it and a descendant of the
// runner whose own parent had ended before (it stayed below the runner).
TEST(Guard, ASubreaperParentsOtherChildrenAreLeftAlone) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string segment = "tvguardtest_" + std::to_string(::getpid()) + "_d";
  Tree t = start_runner(segment, false);
  ASSERT_GT(t.grandchild, 0);
  const pid_t before = ::fork();
  if (before == 0) {
    ::setpgid(0, t.runner);
    sleep_forever();
  }
  // The runner's child ends, leaving the grandchild without a parent.
  ::kill(t.child, SIGKILL);
  for (int i = 0; i < 200 && running(t.child); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1500ms);  // a whole note of the tree since
  ::kill(t.runner, SIGKILL);
  const pid_t after = ::fork();
  if (after == 0) {
    ::setpgid(0, t.runner);
    sleep_forever();
  }
  ::waitpid(t.runner, nullptr, 0);
  EXPECT_TRUE(ends_within(t.grandchild, 5s)) << "an orphan of the runner's tree outlived it";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(running(before)) << "the parent's child started before the kill was ended";
  EXPECT_TRUE(running(after)) << "the parent's child started after the kill was ended";
  EXPECT_TRUE(running(t.older));
  for (pid_t pid : {before, after}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  end_all(t);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ::unlink(("/dev/shm/" + segment).c_str());
}

// A runner that dies at once, before its guard has looked at it: the guard
// is handed on to the runner's parent (here a subreaper, as a batch script
// or a container's first process can be), whose other children are not the
// run's. Only the runner's own child, which carries the run's marks, ends.
TEST(Guard, ARunnerGoneBeforeItsGuardLooksLeavesItsParentsChildrenAlone) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t runner = ::fork();
  if (runner == 0) {
    ::setpgid(0, 0);
    ProcessTie tie(TARNVALE_GUARD_PATH, {});
    if (!tie.tied()) _exit(4);
    const pid_t kid = ::fork();
    if (kid == 0) sleep_forever();
    (void)!::write(p[1], &kid, sizeof kid);
    std::_Exit(0);  // no word to the guard: a kill
  }
  ::close(p[1]);
  pid_t kid = -1;
  ASSERT_EQ(::read(p[0], &kid, sizeof kid), static_cast<ssize_t>(sizeof kid));
  ::close(p[0]);
  ::waitpid(runner, nullptr, 0);
  const pid_t bystander = ::fork();
  if (bystander == 0) sleep_forever();
  EXPECT_TRUE(ends_within(kid, 5s)) << "the runner's child outlived it";
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(running(bystander)) << "the parent's other child was taken for the runner's";
  for (pid_t pid : {kid, bystander}) ::kill(pid, SIGKILL);
  for (int i = 0; i < 20 && ::waitpid(-1, nullptr, WNOHANG) >= 0; ++i) std::this_thread::sleep_for(50ms);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Children the runner starts just before it is killed, faster than any
// note: one forked, one forked and executed with its files closed (it keeps
// only the environment); a grandchild whose parent ended at once. All end.
TEST(Guard, ProcessesStartedJustBeforeTheKillEndToo) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t runner = ::fork();
  if (runner == 0) {
    ::setpgid(0, 0);
    ProcessTie tie(TARNVALE_GUARD_PATH, {});
    if (!tie.tied()) _exit(4);
    std::this_thread::sleep_for(300ms);  // the guard has taken its first notes
    pid_t pids[3] = {-1, -1, -1};
    if ((pids[0] = ::fork()) == 0) sleep_forever();
    if ((pids[1] = ::fork()) == 0) {
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(5);
    }
    int q[2];
    if (::pipe(q) != 0) _exit(3);
    if (::fork() == 0) {
      const pid_t g = ::fork();
      if (g == 0) sleep_forever();
      (void)!::write(q[1], &g, sizeof g);
      _exit(0);
    }
    if (::read(q[0], &pids[2], sizeof pids[2]) != sizeof pids[2]) _exit(3);
    (void)!::write(p[1], pids, sizeof pids);
    sleep_forever();
  }
  ::close(p[1]);
  pid_t pids[3] = {-1, -1, -1};
  ASSERT_EQ(::read(p[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  ::close(p[0]);
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  for (pid_t pid : pids) {
    EXPECT_TRUE(ends_within(pid, 5s)) << "process " << pid << " outlived the runner";
    ::kill(pid, SIGKILL);
  }
}

TEST(Guard, ACleanerIsLetGoOnToFinishItsWork) {
  // A process that removes a file of its own a moment after the others
  // have ended (as the host's resource tracker removes what was registered).
  const std::string mark = "/tmp/tvcleaner_" + std::to_string(::getpid());
  std::ofstream(mark) << "x";
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t runner = ::fork();
  if (runner == 0) {
    ::setpgid(0, 0);
    ProcessTie tie(TARNVALE_GUARD_PATH, {}, {"tvcleaner"});
    if (!tie.tied()) _exit(4);
    const pid_t cleaner = ::fork();
    if (cleaner == 0) {
      const std::string script = "trap '' TERM INT HUP; sleep 0.5; rm -f " + mark + "; exec sleep 60";
      ::execl("/bin/sh", "sh", "-c", script.c_str(), "tvcleaner", static_cast<char*>(nullptr));
      _exit(5);
    }
    (void)!::write(p[1], &cleaner, sizeof cleaner);
    sleep_forever();
  }
  ::close(p[1]);
  pid_t cleaner = -1;
  ASSERT_EQ(::read(p[0], &cleaner, sizeof cleaner), static_cast<ssize_t>(sizeof cleaner));
  ::close(p[0]);
  std::this_thread::sleep_for(100ms);  // the shell is running its script
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  EXPECT_TRUE(ends_within(cleaner, 5s));
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "the cleaner was ended before its work was done";
  ::kill(cleaner, SIGKILL);
  ::unlink(mark.c_str());
}

TEST(Guard, ANormalEndLeavesEverythingAlone) {
  const std::string segment = "tvguardtest_" + std::to_string(::getpid()) + "_b";
  Tree t = start_runner(segment, true);
  ::waitpid(t.runner, nullptr, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(running(t.child));
  EXPECT_TRUE(running(t.grandchild));
  EXPECT_EQ(::access(("/dev/shm/" + segment).c_str(), F_OK), 0);
  end_all(t);
  ::unlink(("/dev/shm/" + segment).c_str());
}

TEST(Segments, MappedFilesWithThePrefixOnly) {
  const std::string base = "tvsegtest_" + std::to_string(::getpid());
  const std::string kept = map_segment(base + "_kept");
  const std::string gone = map_segment(base + "_gone");
  ::unlink(gone.c_str());  // a removed file shows as deleted: not listed
  const int fd = ::open(("/dev/shm/" + base + "_open").c_str(), O_RDWR | O_CREAT, 0600);  // open, not mapped
  EXPECT_EQ(mapped_segments(::getpid(), {"nothing_", base}), std::vector<std::string>{kept});
  EXPECT_TRUE(mapped_segments(::getpid(), {"other_"}).empty());
  EXPECT_TRUE(mapped_segments(::getpid(), {""}).empty());
  remove_segments({kept, "/dev/shm/" + base + "_open", "/dev/shm/" + base + "_missing"});
  EXPECT_NE(::access(kept.c_str(), F_OK), 0);
  ::close(fd);
}

TEST(Segments, AFileMappedUnderItsPassingNameIsFoundByItsOwn) {
  // As a named semaphore is made: a passing name, mapped, linked to its own
  // name, the passing name removed.
  const std::string base = "tvsemtest_" + std::to_string(::getpid());
  const std::string passing = map_segment("tvpassing_" + std::to_string(::getpid()));
  const std::string own = "/dev/shm/" + base;
  ASSERT_EQ(::link(passing.c_str(), own.c_str()), 0);
  ::unlink(passing.c_str());
  EXPECT_EQ(mapped_segments(::getpid(), {base}), std::vector<std::string>{own});
  remove_segments({own});
  EXPECT_NE(::access(own.c_str(), F_OK), 0);
}

TEST(Guard, NoHelperNoTie) {
  ProcessTie tie("/nonexistent/bn3_guard", {});
  EXPECT_FALSE(tie.tied());
}

std::atomic<int> g_interrupts{0};
extern "C" void count_interrupt(int) { ++g_interrupts; }

// In a process of its own: while the tie holds, a process started keeps
// SIGINT blocked and a SIGINT to the whole process runs the handler the
// process had; after it, SIGINT is open and handled as before. The exit
// status holds a bit per failure.
int interrupt_relay_check() {
  struct sigaction count {};
  count.sa_handler = &count_interrupt;
  ::sigaction(SIGINT, &count, nullptr);
  int failures = 0;
  {
    ProcessTie tie("/nonexistent/bn3_guard", {});
    const pid_t kid = ::fork();
    if (kid == 0) {
      sigset_t mask;
      ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      _exit(sigismember(&mask, SIGINT) == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(kid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failures |= 1;
    ::kill(::getpid(), SIGINT);  // to the whole process, as a terminal sends it
    for (int i = 0; i < 200 && g_interrupts == 0; ++i) std::this_thread::sleep_for(10ms);
    if (g_interrupts != 1) failures |= 2;
  }
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  if (sigismember(&mask, SIGINT) == 1) failures |= 4;
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  if (now.sa_handler != &count_interrupt) failures |= 8;
  ::raise(SIGINT);
  if (g_interrupts != 2) failures |= 16;
  return failures;
}

TEST(InterruptRelay, ProcessesStartedUnderTheTieLeaveSigintAloneTheRunnersHandlerTakesIt) {
  const pid_t tester = ::fork();
  if (tester == 0) _exit(interrupt_relay_check());
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failure bits (see interrupt_relay_check)";
}

#endif  // __linux__

#ifdef _WIN32
}  // namespace
}  // namespace tarnvale::lifetime

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>

namespace tarnvale::lifetime {
namespace {

std::wstring self_path() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return std::wstring(buf, n);
}

// Starts this test program running only WindowsJobHelper.Member, in the
// given role; suspended when asked.
PROCESS_INFORMATION start_member(const wchar_t* role, bool suspended) {
  ::SetEnvironmentVariableW(L"TARNVALE_JOB_TEST_ROLE", role);
  std::wstring cmd = L"\"" + self_path() + L"\" --gtest_filter=WindowsJobHelper.Member";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE,
                                   suspended ? CREATE_SUSPENDED : 0, nullptr, nullptr, &si, &pi);
  ::SetEnvironmentVariableW(L"TARNVALE_JOB_TEST_ROLE", nullptr);
  if (!ok) pi.hProcess = nullptr;
  return pi;
}

// Not a test of its own: the body of the processes the job test starts.
// "tree" starts a "leaf" and both wait a minute.
TEST(WindowsJobHelper, Member) {
  wchar_t role[16] = {};
  if (!::GetEnvironmentVariableW(L"TARNVALE_JOB_TEST_ROLE", role, 16)) GTEST_SKIP() << "started by the job test only";
  if (std::wstring(role) == L"tree") start_member(L"leaf", false);
  ::Sleep(60000);
}

std::vector<DWORD> job_members(HANDLE job) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[15];
  } ids{};
  ids.list.NumberOfAssignedProcesses = 16;
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) return {};
  std::vector<DWORD> out;
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i)
    out.push_back(static_cast<DWORD>(ids.list.ProcessIdList[i]));
  return out;
}

TEST(WindowsJob, AProcessTreeInTheJobEndsWhenItsLastHandleCloses) {
  HANDLE job = static_cast<HANDLE>(new_kill_on_close_job());
  ASSERT_NE(job, nullptr);
  PROCESS_INFORMATION pi = start_member(L"tree", true);
  ASSERT_NE(pi.hProcess, nullptr);
  ASSERT_TRUE(::AssignProcessToJobObject(job, pi.hProcess));
  ::ResumeThread(pi.hThread);
  // The child starts its own child, which inherits the job.
  std::vector<DWORD> ids;
  for (int i = 0; i < 600 && ids.size() < 2; ++i) {
    ::Sleep(50);
    ids = job_members(job);
  }
  ASSERT_EQ(ids.size(), 2u) << "the grandchild did not start inside the job";
  std::vector<HANDLE> members;
  for (DWORD id : ids) members.push_back(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id));
  for (HANDLE h : members) ASSERT_NE(h, nullptr);
  EXPECT_EQ(::WaitForSingleObject(members[0], 200), static_cast<DWORD>(WAIT_TIMEOUT)) << "ended before the close";

  ::CloseHandle(job);
  for (HANDLE h : members) {
    EXPECT_EQ(::WaitForSingleObject(h, 5000), WAIT_OBJECT_0) << "a process outlived the job's last handle";
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

// A job object's memory limit is the process's, also once the tie has put
// the process in a job of its own (which has none) below it. (Wine keeps no
// job limits and tells none; Windows tells the 2 GiB.)
TEST(WindowsJob, TheMemoryLimitOfTheProcesssJobOutlivesTheTie) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  HANDLE limited = ::CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(limited, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_JOB_MEMORY;
  info.ProcessMemoryLimit = 3072 * kMiB;
  info.JobMemoryLimit = 2048 * kMiB;
  ASSERT_TRUE(::SetInformationJobObject(limited, JobObjectExtendedLimitInformation, &info, sizeof info));
  ASSERT_TRUE(::AssignProcessToJobObject(limited, ::GetCurrentProcess()));
  const std::optional<std::uint64_t> before = job_memory_limit();
  if (before) EXPECT_EQ(*before, 2048 * kMiB);
  ProcessTie tie("", {});
  EXPECT_EQ(job_memory_limit(), before);
}

TEST(WindowsJob, NoJobNoLimit) {
  // A job without memory limits (the process may already be in one of the
  // system's): none.
  HANDLE plain = ::CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(::AssignProcessToJobObject(plain, ::GetCurrentProcess()));
  EXPECT_FALSE(job_memory_limit());
}

int g_closed = 0;
void count_close() { ++g_closed; }

TEST(WindowsConsole, CloseLogOffAndShutDownCancelCtrlCStaysWithTheHost) {
  EXPECT_TRUE(is_close_event(CTRL_CLOSE_EVENT));
  EXPECT_TRUE(is_close_event(CTRL_LOGOFF_EVENT));
  EXPECT_TRUE(is_close_event(CTRL_SHUTDOWN_EVENT));
  EXPECT_FALSE(is_close_event(CTRL_C_EVENT));
  EXPECT_FALSE(is_close_event(CTRL_BREAK_EVENT));
  on_console_close(&count_close);
  EXPECT_EQ(console_routine(CTRL_C_EVENT), FALSE);
  EXPECT_EQ(console_routine(CTRL_BREAK_EVENT), FALSE);
  EXPECT_EQ(g_closed, 0);
  EXPECT_EQ(console_routine(CTRL_CLOSE_EVENT), TRUE);
  EXPECT_EQ(console_routine(CTRL_LOGOFF_EVENT), TRUE);
  EXPECT_EQ(g_closed, 2);
}

TEST(WindowsTie, JoinsAKillOnCloseJobAndKeepsTheMachineAwakeUntilTheEnd) {
  {
    ProcessTie tie("", {});
    EXPECT_TRUE(tie.tied());
    BOOL in_job = FALSE;
    ASSERT_TRUE(::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job));
    EXPECT_TRUE(in_job);
    // The state in force is the one the tie set (asking sets it again).
    const EXECUTION_STATE during = ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    EXPECT_EQ(during & (ES_CONTINUOUS | ES_SYSTEM_REQUIRED), static_cast<EXECUTION_STATE>(ES_CONTINUOUS | ES_SYSTEM_REQUIRED));
  }
  const EXECUTION_STATE after = ::SetThreadExecutionState(ES_CONTINUOUS);
  EXPECT_EQ(after & ES_SYSTEM_REQUIRED, 0u) << "the keep-awake request outlived the run";
}

#endif  // _WIN32

}  // namespace
}  // namespace tarnvale::lifetime
