// Sandboxes and namespaces (SIGNALS: Signal state; EXIT STATUS; NOTES): a
// refused pidfd call, a PID namespace the parent is outside of, and an
// empty root that holds only the static launcher and its command.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using harness::kLate;
using harness::Process;

namespace {

// ---------------------------------------------------------------------------
// A sandbox refuses one of the calls that carry the launch notice, as
// container runtimes and kernels before 5.3 do: the notice falls back to
// kill. The same four refusals, two ways side by side.

std::string read_all(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// strace injects the refusal, and its log shows that it happened, once,
// in the child.
struct InjectedRefusal {
  const char* name;
  const char* call;
  const char* error;
};

void PrintTo(const InjectedRefusal& r, std::ostream* os) { *os << r.name; }

class RefusedNotice : public testing::TestWithParam<InjectedRefusal> {};

TEST_P(RefusedNotice, TheLaunchStillCompletesWithTheCommandsStatus) {
  const InjectedRefusal r = GetParam();
  if (!harness::have_strace()) SKIP_WITHOUT_TOOL("needs strace");
  harness::TempDir dir;
  const std::string log = dir.file("strace.log");
  const std::string call = r.call;
  const harness::Options options =
      harness::under_strace({"--seccomp-bpf", "-o", log, "-e", "trace=" + call,
                             "-e", "inject=" + call + ":error=" + r.error},
                            {harness::probe_path(), "say-exit", "7"});
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_run(p, harness::kStraceStart))
      << "still running; output so far:\n"
      << p.out;
  EXPECT_EQ(p.out, harness::handshake_text() + "probe exit 7\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 7);
  // The refusal really happened, once, in the child.
  const std::string trace = read_all(log);
  EXPECT_NE(trace.find(call + "("), std::string::npos) << trace;
  EXPECT_NE(trace.find(std::string("= -1 ") + r.error), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, RefusedNotice,
    testing::Values(
        // A kernel before 5.3, or a filter that allows pidfd_open only.
        InjectedRefusal{"SendUnimplemented", "pidfd_send_signal", "ENOSYS"},
        InjectedRefusal{"SendForbidden", "pidfd_send_signal", "EPERM"},
        InjectedRefusal{"OpenUnimplemented", "pidfd_open", "ENOSYS"},
        InjectedRefusal{"OpenForbidden", "pidfd_open", "EPERM"}),
    [](const testing::TestParamInfo<InjectedRefusal>& info) {
      return std::string(info.param.name);
    });

// A seccomp filter refuses the call, as a sandbox's does, for the
// launcher and all it starts.
struct FilterRefusal {
  const char* name;
  long nr;
  int err;
};

void PrintTo(const FilterRefusal& refusal, std::ostream* os) {
  *os << refusal.name;
}

class RefusedPidfd : public testing::TestWithParam<FilterRefusal> {};

TEST_P(RefusedPidfd, TheNoticeStillLaunchesTheCommand) {
  const FilterRefusal refusal = GetParam();
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "7"};
  options.in_child = [refusal] {
    if (!harness::refuse_syscall(refusal.nr, refusal.err)) {
      harness::skip_from_child("cannot install a seccomp filter");
    }
    // Bad arguments to both: refused by the filter, else EBADF or ESRCH.
    if (syscall(refusal.nr, -1, 0, nullptr, 0) != -1 || errno != refusal.err) {
      harness::skip_from_child("the seccomp filter does not refuse the call");
    }
  };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_run(p)) << "still running; output so far:\n"
                                    << p.out;
  const std::string skip = harness::skip_reason(p);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(p.out, harness::handshake_text() + "probe exit 7\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 7);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, RefusedPidfd,
    testing::Values(
        FilterRefusal{"OpenNotImplemented", SYS_pidfd_open, ENOSYS},
        FilterRefusal{"OpenNotPermitted", SYS_pidfd_open, EPERM},
        FilterRefusal{"SendNotImplemented", SYS_pidfd_send_signal, ENOSYS},
        FilterRefusal{"SendNotPermitted", SYS_pidfd_send_signal, EPERM}),
    [](const testing::TestParamInfo<FilterRefusal>& info) {
      return std::string(info.param.name);
    });

// A sandbox's filter refuses the parent's sleep (clock_nanosleep), with the
// error a filter gives: the parent must still sleep between heartbeats, not
// spin. Its processor time four seconds in says which: a spinning parent
// has used nearly all of it, a sleeping one a few milliseconds.
TEST(Sandbox, RefusedSleepStillSleeps) {
  // Far below a spin's four seconds, far above what a sleeping parent uses
  // on a loaded machine.
  constexpr double kMostCpu = 0.5;
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "7"};
  options.in_child = [] {
    if (!harness::refuse_syscall(SYS_clock_nanosleep, EPERM)) {
      harness::skip_from_child("cannot install a seccomp filter");
    }
    const timespec none{0, 0};
    if (syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &none, nullptr) !=
            -1 ||
        errno != EPERM) {
      harness::skip_from_child("the seccomp filter does not refuse the call");
    }
  };
  Process p = harness::spawn(options);
  if (!harness::wait_line(p, "ya va!", 4, harness::until_beat(p, 4))) {
    const std::string skip = harness::skip_reason(p);
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "no fourth answer";
  }
  const double cpu = harness::cpu_seconds(p.pid);
  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_GE(cpu, 0);
  EXPECT_LT(cpu, kMostCpu) << "the parent spun four seconds in";
  EXPECT_EQ(p.out, harness::handshake_text() + "probe exit 7\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 7);
  const std::vector<double> beats = harness::times_of(p, "sup!");
  ASSERT_EQ(beats.size(), 5U);
  for (size_t i = 1; i < beats.size(); ++i) {
    EXPECT_NEAR(beats[i] - beats[i - 1], harness::kBeat, harness::kLate)
        << "heartbeat " << i + 1;
  }
}

// ---------------------------------------------------------------------------
// unshare --pid without --fork: the child is alone in a new PID namespace
// and cannot see its parent.

TEST(Sandbox, ChildOutsideTheParentsPidNamespaceSaysWhyNothingStarts) {
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user starts a thread of its own, which the kernel refuses "
        "(EINVAL) to a process whose children go to a new PID namespace");
  }
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "touch",
                  marker};
  options.in_child = [] {
    if (unshare(CLONE_NEWPID) != 0) {
      harness::skip_from_child("cannot make a PID namespace here");
    }
  };
  Process p = harness::spawn(options);
  const std::string why =
      "ERROR child: the parent is outside this PID namespace, so the command "
      "will not start (use unshare --fork, with an init that starts the "
      "launcher)\n";
  // Said at once, not after a handshake that could never end.
  double said_at = -1;
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    harness::pump_for(p, 0.01);
    said_at = harness::elapsed(p);
    return !p.err.empty() || p.exited;
  }));
  EXPECT_LE(said_at, harness::start_allowance() + kLate) << "said at once";
  const std::string skip = harness::skip_reason(p);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(p.err, why);
  EXPECT_TRUE(harness::within(harness::kHang, [&] {
    const pid_t child = harness::only_child(p.pid, 0);
    return child > 0 && !harness::alive(child);
  })) << "the child did not end";

  // What the heartbeat does for a child that ended without a notice: it
  // goes on until an interrupt, which finds the child's own status.
  ASSERT_TRUE(harness::wait_line(p, "sup!", 2, harness::until_beat(p, 2)))
      << p.out;
  const double interrupted_at = harness::elapsed(p);
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::exit_at_once(p, interrupted_at));
  EXPECT_EQ(harness::exit_code(p), 1);
  EXPECT_EQ(p.err, why);
  const size_t beats = harness::count_lines(p, "sup!");
  EXPECT_EQ(p.out, harness::repeat("sup!\n", beats));
  EXPECT_FALSE(harness::file_exists(marker));
}

// ---------------------------------------------------------------------------
// The static launcher where nothing else is: a root directory that holds
// only the launcher and a static command, as a FROM scratch image does.
// No loader, no libc, no /proc, no locale files.

// Makes root the root directory: by chroot as root, else inside a user
// namespace of our own, where chroot is ours to call. 0 or an errno.
int enter_root(const std::string& root) {
  if (geteuid() != 0 && unshare(CLONE_NEWUSER) != 0) return errno;
  if (chroot(root.c_str()) != 0 || chdir("/") != 0) return errno;
  return 0;
}

void copy_executable(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  ASSERT_FALSE(bytes.str().empty()) << from;
  harness::write_file(to, bytes.str(), 0755);
}

struct RootCase {
  const char* name;
  std::vector<std::string> args;  // after the launcher's name
  bool handshake;
  std::string out_after;  // what follows the handshake on stdout
  std::string err;
  int exec_error;  // the command did not start for this errno; 0 if it did
  int status;
};

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class EmptyRoot : public testing::TestWithParam<RootCase> {};

TEST_P(EmptyRoot, HoldingOnlyTheStaticLauncherAndTheCommand) {
  const RootCase& c = GetParam();
  if (!harness::launcher_is_static()) {
    GTEST_SKIP()
        << "the launcher under test is linked dynamically: "
           "configure with -DLAUNCHER_STATIC=ON or -DLAUNCHER_LIBC=musl";
  }
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user needs files of its own, which an empty root does not "
        "hold");
  }
  const harness::TempDir root;
  copy_executable(harness::launcher_path(), root.file("launcher"));
  copy_executable(harness::probe_static_path(), root.file("probe"));

  // Whether this machine lets us change the root at all.
  const pid_t trial = fork();
  ASSERT_GE(trial, 0);
  if (trial == 0) _exit(enter_root(root.path));
  int trial_status = 0;
  ASSERT_EQ(waitpid(trial, &trial_status, 0), trial);
  ASSERT_TRUE(WIFEXITED(trial_status));
  if (WEXITSTATUS(trial_status) != 0) {
    GTEST_SKIP() << "cannot change the root directory here (neither root nor "
                    "a user namespace): "
                 << std::strerror(WEXITSTATUS(trial_status));
  }

  harness::Options options;
  options.launcher = "/launcher";
  options.argv = {"/launcher"};
  options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
  const std::string path = root.path;
  options.in_child = [path] {
    // The command is found along PATH inside the new root.
    setenv("PATH", "/", 1);
    if (enter_root(path) != 0) _exit(121);
  };
  Process p = harness::spawn(options);
  ASSERT_TRUE(c.handshake
                  ? harness::wait_run(p)
                  : harness::exit_at_once(p, harness::start_allowance()));
  EXPECT_EQ(p.out,
            (c.handshake ? harness::handshake_text() : "") + c.out_after);
  EXPECT_EQ(
      p.err,
      c.err + (c.exec_error != 0 ? harness::exec_report(c.exec_error) : ""));
  EXPECT_EQ(harness::exit_code(p), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, EmptyRoot,
    testing::Values(RootCase{"CommandAlongPathEndsWithItsStatus",
                             {"probe", "say-exit", "7"},
                             true,
                             "probe exit 7\n",
                             "",
                             0,
                             7},
                    RootCase{"MissingCommandIsReportedAfterTheHandshake",
                             {"nowhere"},
                             true,
                             "",
                             "",
                             ENOENT,
                             1},
                    RootCase{"NoCommandGivesUsage",
                             {},
                             false,
                             "",
                             "Uso: /launcher commando [argumentos ...]\n",
                             0,
                             1}),
    [](const testing::TestParamInfo<RootCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
