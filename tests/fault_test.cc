// Real faults around the launcher: no process to split into, no standard
// output, a terminal's interrupt key, and many launchers at once.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using harness::Process;

namespace {

using harness::skip_from_child;

TEST(Fault, FailedSplitIsReportedWithNothingOnStdout) {
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user starts a thread of its own before the launcher runs, "
        "which the process limit of 0 refuses");
  }
  // A copy that the unprivileged user can reach wherever the build is (a
  // clone under /root, mode 0700, is out of its reach).
  harness::TempDir dir;
  const std::string launcher = dir.file("launcher");
  std::filesystem::copy_file(harness::launcher_path(), launcher);
  chmod(launcher.c_str(), 0755);
  harness::Options options;
  options.file = launcher;
  options.argv = {launcher, harness::probe_path(), "say-exit", "3"};
  options.in_child = [launcher] {
    // Root is exempt from the process limit, so become nobody first; the
    // limit comes last, so that exec itself is still allowed.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                           setuid(65534) != 0)) {
      skip_from_child("cannot become the unprivileged user 65534");
    }
    if (access(launcher.c_str(), X_OK) != 0) {
      skip_from_child("the launcher's copy is not executable by this user");
    }
    harness::without_leak_check();  // it would need a process to spare
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) {
      skip_from_child("cannot set a process limit of 0");
    }
    const pid_t trial = fork();
    if (trial == 0) _exit(0);
    if (trial > 0) {
      waitpid(trial, nullptr, 0);
      skip_from_child("the process limit does not bind this user");
    }
  };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_exit(p, harness::kLate));
  const std::string skip = harness::skip_reason(p);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(p.err, "ERROR fork: " + harness::libc_error_text(EAGAIN) + "\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(harness::exit_code(p), 1);
}

TEST(Fault, ClosedStdoutStillRunsTheCommandAndReturnsItsStatus) {
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "fd-err",
                  "1", "6"};
  options.capture_stdout = false;
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_run(p));
  // Closed as it was given: nothing of the launcher's own sits in its place.
  EXPECT_EQ(p.err, "fd 1 closed\n");
  EXPECT_EQ(harness::exit_code(p), 6);
}

// ---------------------------------------------------------------------------
// Under a pseudo-terminal: the launcher leads a session whose controlling
// terminal is the slave, and its group is in the foreground.

struct PtyRun {
  PtyRun() = default;
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;
  ~PtyRun() {
    if (pid > 0 && !exited) {
      killpg(pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
  }

  pid_t pid = -1;
  double start = 0;  // monotonic, at the spawn
  int master = -1;
  std::string raw;  // everything read from the master
  bool exited = false;
  int status = 0;
};

// Fails the calling test through the returned flag rather than aborting.
bool start_on_pty(PtyRun& run, const std::vector<std::string>& command) {
  run.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (run.master < 0 || grantpt(run.master) != 0 || unlockpt(run.master) != 0) {
    return false;
  }
  const char* name = ptsname(run.master);
  if (name == nullptr) return false;
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return false;
  // A user's ordinary terminal: signals from keys, echo, newline mapping.
  termios tio{};
  tcgetattr(slave, &tio);
  tio.c_lflag |= ISIG | ICANON | ECHO | ECHOCTL;
  tio.c_lflag &= ~static_cast<tcflag_t>(NOFLSH);
  tio.c_oflag |= OPOST | ONLCR;
  tio.c_cc[VINTR] = 0x03;
  tcsetattr(slave, TCSANOW, &tio);

  std::vector<std::string> args = {harness::launcher_path()};
  args.insert(args.end(), command.begin(), command.end());
  harness::Command launcher =
      harness::launcher_command(harness::launcher_path(), args);
  std::vector<char*> argv;
  for (std::string& arg : launcher.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);

  run.start = harness::now();
  run.pid = fork();
  if (run.pid < 0) {
    close(slave);
    return false;
  }
  if (run.pid == 0) {
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
    for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
    // Only the terminal: not whatever the test runner left open.
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) std::signal(sig, SIG_DFL);
    execv(launcher.file.c_str(), argv.data());
    _exit(127);
  }
  close(slave);
  return true;
}

// What a user reads on the screen, line by line: without the carriage
// returns the terminal adds and the "^C" it echoes; a line still being
// written is left out.
std::vector<std::string> screen_lines(const std::string& raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') continue;
    if (raw.compare(i, 2, "^C") == 0) {
      ++i;
      continue;
    }
    text += raw[i];
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos;
       nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

int count_screen(const PtyRun& run, const std::string& text) {
  int n = 0;
  for (const std::string& line : screen_lines(run.raw)) n += line == text;
  return n;
}

// Reads from the master for up to timeout seconds; false once the slave
// side is closed everywhere.
bool read_pty(PtyRun& run, double timeout) {
  pollfd fd{run.master, POLLIN, 0};
  const int ready = poll(&fd, 1, static_cast<int>(timeout * 1000));
  if (ready <= 0) return true;
  char buf[4096];
  const ssize_t n = read(run.master, buf, sizeof buf);
  if (n > 0) {
    run.raw.append(buf, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

bool wait_screen_line(PtyRun& run, const std::string& text, int nth,
                      double deadline) {
  const double end = harness::now() + deadline;
  while (count_screen(run, text) < nth) {
    if (harness::now() >= end || !read_pty(run, 0.05)) {
      return count_screen(run, text) >= nth;
    }
  }
  return true;
}

bool wait_pty_exit(PtyRun& run, double deadline) {
  const double end = harness::now() + deadline;
  bool open = true;
  while (harness::now() < end) {
    if (!run.exited && waitpid(run.pid, &run.status, WNOHANG) == run.pid) {
      run.exited = true;
    }
    if (run.exited && !open) return true;
    if (open) {
      open = read_pty(run, 0.02);
    } else {
      timespec pause{0, 2000000};
      nanosleep(&pause, nullptr);
    }
  }
  return run.exited;
}

bool interrupt_key(const PtyRun& run) {
  return write(run.master, "\x03", 1) == 1;
}

std::vector<std::string> handshake_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) {
    lines.push_back("sup!");
    lines.push_back("ya va!");
  }
  return lines;
}

// The report that no child was left, as a line of the screen.
std::string no_child_line() {
  const std::string report = harness::no_child_report();
  return report.substr(0, report.size() - 1);
}

TEST(Fault, CtrlCDuringTheHandshakeCancelsItUnderATerminal) {
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  PtyRun run;
  ASSERT_TRUE(start_on_pty(run, {harness::probe_path(), "touch", marker}));
  ASSERT_TRUE(
      wait_screen_line(run, "ya va!", 2, harness::until_beat(run.start, 2)))
      << run.raw;
  const std::vector<pid_t> kids = harness::children_of(run.pid);
  ASSERT_EQ(kids.size(), 1U);

  // The child ends at once and is reaped.
  ASSERT_TRUE(interrupt_key(run));
  const double end = harness::now() + harness::kLate;
  while (!harness::children_of(run.pid).empty() && harness::now() < end) {
    read_pty(run, 0.01);
  }
  EXPECT_TRUE(harness::children_of(run.pid).empty())
      << "the child outlived the interrupt, or was left unreaped";

  // The third beat at once, or a second after if the key came before the
  // sleep; the fourth a second after it.
  ASSERT_TRUE(
      wait_screen_line(run, "sup!", 4, harness::until_beat(run.start, 4)))
      << run.raw;
  ASSERT_TRUE(interrupt_key(run));
  ASSERT_TRUE(wait_pty_exit(run, harness::kLate));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
      << "raw wait status " << run.status;

  const std::vector<std::string> lines = screen_lines(run.raw);
  ASSERT_GE(lines.size(), 7U) << run.raw;
  std::vector<std::string> expected = {"sup!", "ya va!", "sup!", "ya va!"};
  expected.insert(expected.end(), lines.size() - 5, "sup!");
  expected.push_back(no_child_line());
  EXPECT_EQ(lines, expected) << run.raw;
  EXPECT_FALSE(harness::file_exists(marker));
}

struct KeyWhileRunning {
  const char* name;
  const char* mode;  // of the probe
  int status;        // of the launcher
  bool no_child;     // the report that no child was found after "probe ready"
};

void PrintTo(const KeyWhileRunning& key, std::ostream* os) { *os << key.name; }

class CtrlCWhileTheCommandRuns
    : public testing::TestWithParam<KeyWhileRunning> {};

TEST_P(CtrlCWhileTheCommandRuns, EndsAsTheCommandDoes) {
  const KeyWhileRunning key = GetParam();
  std::vector<std::string> command = {harness::probe_path(), key.mode};
  if (std::strcmp(key.mode, "on-int") == 0) {
    command.push_back(std::to_string(key.status));
  }
  PtyRun run;
  ASSERT_TRUE(start_on_pty(run, command));
  ASSERT_TRUE(wait_screen_line(
      run, "probe ready", 1,
      harness::until_beat(run.start, harness::kHandshakeBeats)))
      << run.raw;
  ASSERT_TRUE(harness::wait_waiting(run.pid, harness::kLate));
  ASSERT_TRUE(interrupt_key(run));
  ASSERT_TRUE(wait_pty_exit(run, harness::kLate)) << run.raw;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == key.status)
      << "raw wait status " << run.status;

  std::vector<std::string> expected = handshake_lines();
  expected.push_back("probe ready");
  if (key.no_child) expected.push_back(no_child_line());
  EXPECT_EQ(screen_lines(run.raw), expected) << run.raw;
}

INSTANTIATE_TEST_SUITE_P(
    Fault, CtrlCWhileTheCommandRuns,
    testing::Values(KeyWhileRunning{"CommandExitsOnIt", "on-int", 7, false},
                    KeyWhileRunning{"CommandKilledByIt", "wait-signal", 1,
                                    true}),
    [](const testing::TestParamInfo<KeyWhileRunning>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Under a sandbox's system call filter that refuses the pidfd calls, as
// container runtimes and old kernels do: the notice falls back to kill.

struct Refusal {
  const char* name;
  long nr;
  int err;
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class RefusedPidfd : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedPidfd, TheNoticeStillLaunchesTheCommand) {
  const Refusal refusal = GetParam();
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "7"};
  options.in_child = [refusal] {
    if (!harness::refuse_syscall(refusal.nr, refusal.err)) {
      skip_from_child("cannot install a seccomp filter");
    }
    // Bad arguments to both: refused by the filter, else EBADF or ESRCH.
    if (syscall(refusal.nr, -1, 0, nullptr, 0) != -1 || errno != refusal.err) {
      skip_from_child("the seccomp filter does not refuse the call");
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
    Fault, RefusedPidfd,
    testing::Values(Refusal{"OpenNotImplemented", SYS_pidfd_open, ENOSYS},
                    Refusal{"OpenNotPermitted", SYS_pidfd_open, EPERM},
                    Refusal{"SendNotImplemented", SYS_pidfd_send_signal,
                            ENOSYS},
                    Refusal{"SendNotPermitted", SYS_pidfd_send_signal, EPERM}),
    [](const testing::TestParamInfo<Refusal>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// A slow reader: the heartbeat's write blocks on a full pipe.

struct FullPipe {
  const char* name;
  bool non_blocking;  // the descriptor handed over with O_NONBLOCK set
  // The system calls the heartbeat may then wait in: poll is ppoll on
  // architectures without a poll call of their own, such as arm64.
  std::vector<long> blocked_in;
};

void PrintTo(const FullPipe& pipe, std::ostream* os) { *os << pipe.name; }

class HeartbeatOnAFullPipe : public testing::TestWithParam<FullPipe> {};

// Started with SIGINT ignored, the parent's handler returns at once from
// the interrupt that cuts the waiting write: the beat must neither be lost
// nor written twice.
TEST_P(HeartbeatOnAFullPipe, KeepsItsBeatThroughAnInterrupt) {
  const FullPipe full = GetParam();
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "6"};
  options.in_child = [full] {
    std::signal(SIGINT, SIG_IGN);
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096);  // the least: less to fill
    harness::fill_pipe(STDOUT_FILENO);
    if (full.non_blocking) fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
  };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_in_syscall(p.pid, full.blocked_in,
                                       harness::until_beat(p, 1)))
      << "the first heartbeat never waited on the full pipe";
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::within(harness::kLate, [&] {
    return (harness::signal_set(p.pid, "ShdPnd:") & harness::sig_bit(SIGINT)) ==
           0;
  })) << "the interrupt was never taken";

  // The pipe drains as soon as it is read: the held beat at once, the rest
  // on their seconds.
  ASSERT_TRUE(harness::wait_run(p)) << "still running; output so far:\n"
                                    << harness::without_filler(p);
  ASSERT_FALSE(p.out_lines.empty());
  EXPECT_EQ(p.out_lines[0].text, "#") << "the pipe was full before the beat";
  EXPECT_EQ(harness::without_filler(p),
            harness::handshake_text() + "probe exit 6\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 6);
}

INSTANTIATE_TEST_SUITE_P(
    Fault, HeartbeatOnAFullPipe,
    testing::Values(FullPipe{"Blocking", false, {SYS_write}},
                    FullPipe{"NonBlocking", true, {SYS_poll, SYS_ppoll}}),
    [](const testing::TestParamInfo<FullPipe>& info) {
      return std::string(info.param.name);
    });

// Each heartbeat waits a while for the reader: the beats still keep to
// whole seconds from the first, the delays do not add up.
TEST(Fault, SlowReaderDoesNotMakeTheHeartbeatDrift) {
  constexpr double kReaderDelay = 0.4;
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "3"};
  options.in_child = [] {
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096);
    harness::fill_pipe(STDOUT_FILENO);
  };
  Process p = harness::spawn(options);
  // The deadlines below count from the launcher's start, not an emulator's.
  ASSERT_GE(harness::launcher_began(p, 5), 0) << "the launcher never split";
  int refill = -1;
  std::vector<double> beats;
  for (int beat = 1; beat <= 5; ++beat) {
    ASSERT_TRUE(harness::wait_in_syscall(p.pid, SYS_write,
                                         harness::until_beat(p, beat)))
        << "heartbeat " << beat << " never waited for the reader";
    beats.push_back(harness::now() - p.start);
    // The reader's own slowness, not a wait for the launcher.
    usleep(static_cast<useconds_t>(kReaderDelay * 1e6));
    ASSERT_TRUE(harness::wait_line(p, "ya va!", beat, harness::kLate))
        << "answer " << beat;
    if (beat == 5) break;
    if (refill < 0) {
      // A writer of our own on the same pipe, to fill it again.
      const std::string out = "/proc/" + std::to_string(p.pid) + "/fd/1";
      refill = open(out.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(refill, 0) << out << ": " << std::strerror(errno);
    }
    harness::fill_pipe(refill);
  }
  close(refill);
  ASSERT_TRUE(harness::wait_exit(p, harness::kLate));
  EXPECT_EQ(harness::without_filler(p),
            harness::handshake_text() + "probe exit 3\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 3);
  // On the grid, the fifth four seconds after the first; drifting, it would
  // come 4 x kReaderDelay later.
  EXPECT_NEAR(beats[4] - beats[0], 4 * harness::kBeat, harness::kLate);
}

// A heartbeat's write held back for part of a second keeps the grid: the
// next beat comes when it was due. One held past the next beat's time
// starts the grid afresh, the next beat a second after the held one. The
// launcher tells the two apart by comparing instants of CLOCK_MONOTONIC in
// whole seconds and nanoseconds, so whether the held write ends in the same
// whole second as the next beat is due, or in a later one, depends on where
// in its second the launcher started: each case starts it at a chosen
// fraction of a second, and strace holds its first heartbeat's write.

struct HeldWrite {
  const char* name;
  double phase;  // where in a second of CLOCK_MONOTONIC the launcher starts
  double hold;   // how long the first heartbeat's write is held, in seconds
};

void PrintTo(const HeldWrite& held, std::ostream* os) { *os << held.name; }

class HeldHeartbeat : public testing::TestWithParam<HeldWrite> {};

TEST_P(HeldHeartbeat, KeepsTheGridOrStartsItAfreshPastTheNextBeat) {
  // How far into its second the launcher may come to read the clock after
  // the test started it: exec and the loader, slower under load and the
  // sanitizers. Each case's phase leaves its start this much room.
  constexpr double kStartAllowance = 0.25;
  const HeldWrite held = GetParam();
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user's own start, before the launcher reads its clock, varies "
        "by more than this test leaves it (kStartAllowance)");
  }
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the heartbeat's write");
  }
  harness::at_phase(held.phase);
  Process p = harness::spawn_launcher({harness::probe_path(), "say-exit", "3"});
  Process tracer = harness::hold_call(
      p.pid, "write",
      "delay_enter=" + std::to_string(static_cast<int>(held.hold * 1e6)) +
          ":when=1",
      0.8);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach before the first beat";
  // The first beat is due a whole second after the launcher started.
  const double due = harness::sleeping_until(p.pid, 0.5);
  ASSERT_GT(due, 0) << "the parent is not in its first sleep";
  const double phase = due - std::floor(due);
  ASSERT_GE(phase, held.phase) << "the launcher started too early to force it";
  ASSERT_LE(phase, held.phase + kStartAllowance)
      << "the launcher started too late to force it";

  ASSERT_TRUE(harness::wait_exit(p, 10 + held.hold));
  EXPECT_EQ(p.out, harness::handshake_text() + "probe exit 3\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 3);
  const std::vector<double> beats = harness::times_of(p, "sup!");
  ASSERT_EQ(beats.size(), 5U);
  const double first = due - p.start;
  EXPECT_NEAR(beats[0], first + held.hold, harness::kLate)
      << "the held heartbeat";
  const double second = held.hold < 1 ? first + 1 : beats[0] + 1;
  for (size_t i = 1; i < beats.size(); ++i) {
    EXPECT_NEAR(beats[i], second + static_cast<double>(i - 1), harness::kLate)
        << "heartbeat " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fault, HeldHeartbeat,
    testing::Values(
        // Released before the next beat, in the second it started in, or
        // in the next one.
        HeldWrite{"PartOfASecondEndingInItsSecond", 0.05, 0.6},
        HeldWrite{"PartOfASecondEndingInTheNext", 0.5, 0.6},
        // Released after the next beat's time, in the second that beat
        // was due in, or in a later one.
        HeldWrite{"PastTheNextBeatEndingInItsSecond", 0.05, 1.4},
        HeldWrite{"PastTheNextBeatEndingInTheNext", 0.65, 1.4}),
    [](const testing::TestParamInfo<HeldWrite>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// The wall clock stepped while the launcher runs, as an administrator or a
// time daemon steps it: the heartbeat keeps to a clock that no step moves.
// A preload library steps CLOCK_REALTIME for the launcher (and its command)
// alone, half-way between two heartbeats.

struct ClockStep {
  const char* name;
  double by;  // seconds the wall clock is stepped, negative back
};

void PrintTo(const ClockStep& step, std::ostream* os) { *os << step.name; }

class SteppedWallClock : public testing::TestWithParam<ClockStep> {};

TEST_P(SteppedWallClock, LeavesTheHeartbeatAlone) {
  constexpr double kStepAt = 2.5;  // seconds after the start
  const ClockStep step = GetParam();
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "the launcher's own loader, for arm64, cannot preload the "
        "clock-stepping library built for this machine, and says so");
  }
  if (harness::launcher_is_static()) {
    GTEST_SKIP() << "the static launcher loads no preload library, and so "
                    "no stepped clock";
  }
  const std::string library = harness::clock_step_path();
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "5"};
  const std::string at = std::to_string(harness::now() + kStepAt);
  const std::string by = std::to_string(step.by);
  options.in_child = [library, at, by] {
    setenv("LD_PRELOAD", library.c_str(), 1);
    setenv("CLOCK_STEP_AT", at.c_str(), 1);
    setenv("CLOCK_STEP_BY", by.c_str(), 1);
    // A sanitized launcher would refuse a library loaded before its runtime.
    harness::add_asan_option("verify_asan_link_order=0");
  };
  Process p = harness::spawn(options);
  const std::string maps = "/proc/" + std::to_string(p.pid) + "/maps";
  ASSERT_TRUE(harness::wait_line(p, "sup!", 1, 2));
  std::ifstream mapped(maps);
  const std::string map_text((std::istreambuf_iterator<char>(mapped)),
                             std::istreambuf_iterator<char>());
  ASSERT_NE(map_text.find(library), std::string::npos)
      << "the launcher did not load " << library;

  ASSERT_TRUE(harness::wait_exit(p, 10));
  EXPECT_EQ(p.out, harness::handshake_text() + "probe exit 5\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 5);
  const std::vector<double> beats = harness::times_of(p, "sup!");
  ASSERT_EQ(beats.size(), 5U);
  for (size_t i = 0; i < beats.size(); ++i) {
    EXPECT_NEAR(beats[i], static_cast<double>(i + 1), harness::kLate)
        << "heartbeat " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Fault, SteppedWallClock,
                         testing::Values(ClockStep{"BackAnHour", -3600},
                                         ClockStep{"ForwardAnHour", 3600}),
                         [](const testing::TestParamInfo<ClockStep>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------

TEST(Fault, ThirtyTwoLaunchersAtOnceEachGiveExactOutputAndStatus) {
  constexpr int kLaunchers = 32;
  // Each keeps a processor busy, so they delay each other (the manual's
  // CAVEATS). Measured: 32 at once on two CPUs (launcher_bench --overload
  // 32 --cpus 13,14) started their commands up to 279 ms after their fifth
  // second; the suite may run fifteen other tests beside them, which about
  // halves what each child gets again. Twice that, rounded up to a beat.
  constexpr double kCrowdLate = harness::kBeat;
  std::vector<Process> runs;
  runs.reserve(kLaunchers);
  for (int i = 0; i < kLaunchers; ++i) {
    runs.push_back(harness::spawn_launcher(
        {harness::probe_path(), "say-exit", std::to_string(100 + i)}));
  }
  const double end =
      harness::now() + harness::kHandshakeBeats * harness::kBeat + kCrowdLate;
  for (int i = 0; i < kLaunchers; ++i) {
    Process& p = runs[static_cast<size_t>(i)];
    ASSERT_TRUE(harness::wait_exit(p, end - harness::now()))
        << "launcher " << i << " still running; output so far:\n"
        << p.out;
    const std::string code = std::to_string(100 + i);
    EXPECT_EQ(p.out, harness::handshake_text() + "probe exit " + code + "\n")
        << "launcher " << i;
    EXPECT_EQ(p.err, "") << "launcher " << i;
    EXPECT_EQ(harness::exit_code(p), 100 + i) << "launcher " << i;
  }
}

}  // namespace
