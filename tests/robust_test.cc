// Whatever signal state the launcher starts in and whatever happens to its
// processes before the launch, it must neither hang nor signal a stranger.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using harness::kBeat;
using harness::kLate;
using harness::Process;

namespace {

// One line of /proc/PID/status as the kernel prints a signal set.
std::string sigset_line(const char* label, const std::vector<int>& sigs) {
  std::uint64_t bits = 0;
  for (int sig : sigs) bits |= std::uint64_t{1} << (sig - 1);
  char line[64];
  std::snprintf(line, sizeof line, "%s\t%016llx\n", label,
                static_cast<unsigned long long>(bits));
  return line;
}

int count_of(const Process& p, const std::string& text) {
  return static_cast<int>(harness::times_of(p, text).size());
}

// A stop of the parent, from just after the second beat, and what the
// heartbeat does once it is continued: the missed beat at once, then the
// fourth on the old grid, fourth_due after the first beat, when the stop
// ended before that instant, or else (fourth_due 0) a second after the
// held one; the fifth a second later, and the launch.
struct Stop {
  const char* name;
  double length;
  double fourth_due;
};

// Runs `probe say-exit 4` from options through such a stop; interrupt, if
// given, is sent meanwhile to (launcher, child) and must change nothing.
void expect_stopped_run(harness::Options options, const Stop& stop,
                        const std::function<int(pid_t, pid_t)>& interrupt) {
  SCOPED_TRACE(stop.name);
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "4"};
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 2, harness::until_beat(p, 2)))
      << p.out;
  const std::vector<pid_t> kids = harness::children_of(p.pid);
  ASSERT_EQ(kids.size(), 1U);
  ASSERT_EQ(kill(p.pid, SIGSTOP), 0);
  // Stopped before the interrupt, or the interrupt would be taken first.
  ASSERT_TRUE(harness::within(kLate, [&] {
    return harness::state_of(p.pid) == 'T';
  })) << "the parent did not stop";
  // The child keeps counting meanwhile.
  harness::pump_for(p, stop.length);
  ASSERT_EQ(count_of(p, "sup!"), 2) << "the parent beat while stopped";
  if (interrupt) {
    ASSERT_EQ(interrupt(p.pid, kids[0]), 0);
  }
  const double continued = harness::now() - p.start;
  ASSERT_EQ(kill(p.pid, SIGCONT), 0);

  ASSERT_TRUE(harness::wait_line(p, "sup!", 3, kLate))
      << "the missed beat did not come at once";
  ASSERT_TRUE(harness::wait_exit(p, 2 * kBeat + kLate));
  EXPECT_EQ(p.out, harness::handshake_text() + "probe exit 4\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 4);
  const std::vector<double> beats = harness::times_of(p, "sup!");
  ASSERT_EQ(beats.size(), 5U);
  EXPECT_GE(beats[2], continued) << "the missed beat, at once";
  EXPECT_LE(beats[2], continued + kLate) << "the missed beat, at once";
  if (stop.fourth_due > 0) {
    EXPECT_NEAR(beats[3] - beats[0], stop.fourth_due, kLate)
        << "the fourth beat, on the grid";
  } else {
    EXPECT_NEAR(beats[3] - beats[2], kBeat, kLate)
        << "the fourth beat, a second after the held one";
  }
  EXPECT_NEAR(beats[4] - beats[3], kBeat, kLate) << "the fifth beat";
}

// What qemu-user 7.2 does with a signal ignored at start: it takes each one
// whose default ends a process for its own, ignored or not, and the command
// it execs then has it at its default.
constexpr char kIgnoredLostByEmulator[] =
    "qemu-user catches every signal whose default ends a process, even one "
    "ignored at start, so the command it execs has it at its default";

bool ends_by_default(int sig) {
  switch (sig) {
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return false;
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------
// Inherited mask and dispositions.

struct StartState {
  const char* name;
  std::vector<int> blocked;
  std::vector<int> ignored;
};

void PrintTo(const StartState& state, std::ostream* os) { *os << state.name; }

class InheritedState : public testing::TestWithParam<StartState> {};

TEST_P(InheritedState, HandshakeCompletesAndTheCommandGetsItUnchanged) {
  const StartState state = GetParam();
  if (harness::emulated() &&
      std::any_of(state.ignored.begin(), state.ignored.end(),
                  ends_by_default)) {
    GTEST_SKIP() << harness::under_emulator(kIgnoredLostByEmulator);
  }
  if (harness::emulated() &&
      std::any_of(state.blocked.begin(), state.blocked.end(),
                  [](int sig) { return sig >= 32; })) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user keeps real-time signals of the host for itself and "
        "unblocks them in what it execs");
  }
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "sigstate"};
  options.in_child = [state] {
    // Straight through the kernel: the C library's sigprocmask would leave
    // out the signals it keeps for itself.
    std::uint64_t mask = 0;
    for (int sig : state.blocked) mask |= harness::sig_bit(sig);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask);
    for (int sig : state.ignored) std::signal(sig, SIG_IGN);
  };
  // Those the launcher's C library keeps for itself it unblocks, as it
  // does in any program that saves and restores its mask.
  std::vector<int> kept;
  const std::vector<int> reserved = harness::libc_reserved_signals();
  for (int sig : state.blocked) {
    if (std::find(reserved.begin(), reserved.end(), sig) == reserved.end()) {
      kept.push_back(sig);
    }
  }
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_run(p)) << "still running; output so far:\n"
                                    << p.out;
  EXPECT_EQ(p.out, harness::handshake_text() + sigset_line("SigBlk:", kept) +
                       sigset_line("SigIgn:", state.ignored));
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Robust, InheritedState,
    testing::Values(StartState{"NothingChanged", {}, {}},
                    StartState{"SigurgBlocked", {SIGURG}, {}},
                    StartState{"SigintBlocked", {SIGINT}, {}},
                    StartState{"SigintIgnored", {}, {SIGINT}},
                    StartState{"SigchldIgnored", {}, {SIGCHLD}},
                    StartState{"SigurgIgnored", {}, {SIGURG}},
                    StartState{"AllAtOnce",
                               {SIGURG, SIGINT, SIGUSR1},
                               {SIGURG, SIGINT, SIGCHLD, SIGHUP}},
                    // 32 to 34 are the C libraries' own (glibc's SIGRTMIN is
                    // 34, musl's 35); 35 and 64 are for programs in both.
                    StartState{"RealTimeBlocked", {32, 33, 34, 35, 64}, {}}),
    [](const testing::TestParamInfo<StartState>& info) {
      return std::string(info.param.name);
    });

// The reader of standard output goes away after the first heartbeat.
TEST(Robust, HeartbeatToAGoneReaderEndsTheLauncherBySigpipe) {
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Process p = harness::spawn_launcher({harness::probe_path(), "touch", marker});
  ASSERT_TRUE(harness::wait_line(p, "sup!", 1, harness::until_beat(p, 1)));
  const std::vector<pid_t> kids = harness::children_of(p.pid);
  ASSERT_EQ(kids.size(), 1U);
  close(p.out_fd);
  p.out_fd = -1;

  // The next heartbeat finds no reader.
  ASSERT_TRUE(harness::wait_exit(p, harness::until_beat(p, 2)));
  EXPECT_EQ(harness::term_signal(p), SIGPIPE);
  EXPECT_EQ(p.err, "");
  // Its child must not linger as a busy orphan, nor start the command.
  const bool child_gone =
      harness::within(kLate, [&] { return !harness::alive(kids[0]); });
  EXPECT_TRUE(child_gone) << "the orphaned child still runs";
  if (!child_gone) kill(kids[0], SIGKILL);
  harness::pump_for(p, kLate);
  EXPECT_FALSE(harness::file_exists(marker));
}

TEST(Robust, WithSigpipeIgnoredLostLinesDoNotStopTheCommand) {
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(kIgnoredLostByEmulator);
  }
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "9"};
  options.in_child = [] { std::signal(SIGPIPE, SIG_IGN); };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_line(p, "sup!", 1, harness::until_beat(p, 1)));
  close(p.out_fd);
  p.out_fd = -1;

  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_EQ(harness::exit_code(p), 9);
  EXPECT_EQ(p.err, "");
}

// ---------------------------------------------------------------------------
// The parent gone before the launch notice.

volatile sig_atomic_t sigint_sender = 0;  // 0: no SIGINT came

void record_sigint(int /*sig*/, siginfo_t* info, void* /*context*/) {
  sigint_sender = info->si_pid != 0 ? info->si_pid : -1;
}

// Makes this process the adopter of orphans and records any SIGINT sent to
// it; undoes both, and ends a leftover orphan, on destruction.
struct Adopter {
  Adopter() {
    sigint_sender = 0;
    struct sigaction record = {};
    record.sa_sigaction = record_sigint;
    sigemptyset(&record.sa_mask);
    record.sa_flags = SA_SIGINFO | SA_RESTART;
    ok = sigaction(SIGINT, &record, &saved) == 0 && subreaper.ok;
  }
  ~Adopter() {
    if (orphan > 0 && !reaped) {
      kill(orphan, SIGKILL);
      waitpid(orphan, nullptr, 0);
    }
    sigaction(SIGINT, &saved, nullptr);
  }
  Adopter(const Adopter&) = delete;
  Adopter& operator=(const Adopter&) = delete;

  harness::Subreaper subreaper;

  // For an orphan still counting: five ticks, as a parent sends them, to see
  // whether it takes the adopter for its parent and notifies it.
  void tick_orphan() const {
    for (int i = 0; i < 5; ++i) {
      kill(orphan, SIGURG);
      timespec gap{0, 100000000};
      nanosleep(&gap, nullptr);
    }
  }

  bool ok = false;
  pid_t orphan = -1;
  bool reaped = false;
  struct sigaction saved = {};
};

// How soon an orphan that can see it is one must end: the manual's "at
// once", with room for strace to let a held call go and for a loaded
// machine to give the child a processor.
constexpr double kOrphanEnds = 0.5;

// Starts the launcher on a command that leaves a marker and, after that many
// answers, takes its child for the one the adopter watches.
Process start_watched(Adopter& adopter, const std::string& marker,
                      int answers) {
  Process p = harness::spawn_launcher({harness::probe_path(), "touch", marker});
  if (harness::wait_line(p, "ya va!", answers,
                         harness::until_beat(p, answers))) {
    const std::vector<pid_t> kids = harness::children_of(p.pid);
    if (kids.size() == 1) adopter.orphan = kids[0];
  }
  return p;
}

TEST(Robust, OrphanedChildEndsAtOnceAndNeverNotifiesItsAdopter) {
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Adopter adopter;
  ASSERT_TRUE(adopter.ok) << "cannot become a subreaper";
  Process p = start_watched(adopter, marker, 2);
  ASSERT_GT(adopter.orphan, 0) << "no single child after two answers";

  kill(p.pid, SIGKILL);
  ASSERT_EQ(waitpid(p.pid, &p.status, 0), p.pid);
  p.exited = true;
  ASSERT_EQ(harness::term_signal(p), SIGKILL);

  // The orphan is ours now. A beat is long enough to tell one that ends
  // late from one that goes on counting.
  int status = 0;
  const double killed = harness::now();
  adopter.reaped = harness::reap_within(adopter.orphan, kBeat, &status);
  const double gone_after = harness::now() - killed;
  if (!adopter.reaped) adopter.tick_orphan();
  // A notice, or the command, would come at once.
  harness::pump_for(p, kLate);
  EXPECT_EQ(sigint_sender, 0) << "a SIGINT reached the adopter";
  EXPECT_FALSE(harness::file_exists(marker));
  ASSERT_TRUE(adopter.reaped)
      << "the orphaned child still ran a beat after its parent died";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
      << "raw wait status " << status;
  EXPECT_LE(gone_after, kLate);
  EXPECT_EQ(p.out, "sup!\nya va!\nsup!\nya va!\n");
  EXPECT_EQ(p.err, "");
}

// The parent dies while the child is in the very call that sends the notice:
// strace holds that call back, a real delay in the real binary. The parent
// is left a zombie meanwhile, so the send itself may still succeed.
TEST(Robust, ParentDyingUnderTheNoticeStopsTheLaunch) {
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the launch notice back");
  }
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Adopter adopter;
  ASSERT_TRUE(adopter.ok) << "cannot become a subreaper";
  Process p = start_watched(adopter, marker, 3);
  ASSERT_GT(adopter.orphan, 0) << "no single child after three answers";

  constexpr double kHold = 1.5;  // the notice, held in its call
  Process tracer = harness::hold_call(
      adopter.orphan, "pidfd_send_signal",
      "delay_enter=" + std::to_string(static_cast<int>(kHold * 1e6)),
      harness::kHandshakeBeats * kBeat - (harness::now() - p.start));
  ASSERT_GT(tracer.pid, 0) << "strace did not attach before the notice";

  ASSERT_TRUE(harness::wait_line(
      p, "ya va!", 5, harness::until_beat(p, harness::kHandshakeBeats)));
  ASSERT_TRUE(
      harness::wait_in_syscall(adopter.orphan, SYS_pidfd_send_signal, kLate))
      << "the child never tried to send the notice";
  kill(p.pid, SIGKILL);  // not reaped until the child has decided

  int status = 0;
  adopter.reaped = harness::reap_within(adopter.orphan, kHold + kLate, &status);
  ASSERT_EQ(waitpid(p.pid, &p.status, 0), p.pid);
  p.exited = true;
  harness::pump_for(p, kLate);
  ASSERT_TRUE(adopter.reaped) << "the child outlived its parent";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
      << "raw wait status " << status;
  EXPECT_EQ(sigint_sender, 0) << "a SIGINT reached the adopter";
  EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
  EXPECT_EQ(p.out, harness::handshake_text());
  EXPECT_EQ(p.err, "");
}

// The parent dies and is reaped while the child is about to notify it, and
// a process of the test's own takes the parent's id. strace holds the child,
// the launcher stopped so that it sends no more ticks; the test gives the
// fifth tick, kills and reaps the launcher and puts the impostor in place.
// The launcher runs in the test's process group: as a group leader, its id
// would stay taken for as long as its child is in that group.
struct ReusedParentId {
  const char* name;
  const char* held;            // the calls strace holds in the child
  std::vector<long> held_nrs;  // one of them, where the child must be found
  bool pidfd_refused;          // the notice falls back to kill
};

void PrintTo(const ReusedParentId& c, std::ostream* os) { *os << c.name; }

class ParentIdReused : public testing::TestWithParam<ReusedParentId> {};

TEST_P(ParentIdReused, NoNoticeReachesTheProcessThere) {
  const ReusedParentId c = GetParam();
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the child");
  }
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Adopter adopter;
  ASSERT_TRUE(adopter.ok) << "cannot become a subreaper";
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "touch",
                  marker};
  options.new_group = false;
  if (c.pidfd_refused) {
    options.in_child = [] {
      if (!harness::refuse_syscall(SYS_pidfd_send_signal, ENOSYS)) {
        harness::skip_from_child("cannot install a seccomp filter");
      }
    };
  }
  Process p = harness::spawn(options);
  const testing::AssertionResult answered =
      harness::wait_line(p, "ya va!", 4, 8);
  if (!answered && harness::wait_exit(p, 1)) {
    const std::string skip = harness::skip_reason(p);
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
  ASSERT_TRUE(answered);
  ASSERT_EQ(kill(p.pid, SIGSTOP), 0);
  adopter.orphan = harness::only_child(p.pid, 1);
  ASSERT_GT(adopter.orphan, 0);
  // Room to kill and reap the launcher and to take its id.
  constexpr double kHeld = 1.0;
  Process tracer = harness::hold_call(
      adopter.orphan, c.held,
      "delay_enter=" + std::to_string(static_cast<int>(kHeld * 1e6)) +
          ":when=1",
      3);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach";
  ASSERT_EQ(kill(adopter.orphan, SIGURG), 0);
  ASSERT_TRUE(harness::within(
      0.5,
      [&] {
        const std::vector<unsigned long> call =
            harness::syscall_of(adopter.orphan);
        return !call.empty() &&
               std::find(c.held_nrs.begin(), c.held_nrs.end(),
                         static_cast<long>(call[0])) != c.held_nrs.end();
      }))
      << "the child was not held in " << c.held;

  ASSERT_EQ(kill(p.pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(p.pid, &p.status, 0), p.pid);
  p.exited = true;
  const harness::Impostor impostor(p.pid);
  if (impostor.unchoosable()) {
    GTEST_SKIP() << "cannot choose a process id here: "
                 << std::strerror(impostor.error);
  }
  ASSERT_EQ(impostor.pid, p.pid)
      << "the id is still taken or lost: " << std::strerror(impostor.error);

  int status = 0;
  adopter.reaped =
      harness::reap_within(adopter.orphan, kHeld + kOrphanEnds, &status);
  harness::pump_for(p, 0.2);
  EXPECT_EQ(harness::pending_signals(impostor.pid), 0U)
      << "a signal reached the process at the parent's id";
  EXPECT_EQ(sigint_sender, 0) << "a SIGINT reached the adopter";
  EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
  ASSERT_TRUE(adopter.reaped) << "the orphaned child still runs";
  EXPECT_EQ(harness::status_text(status), "exit 1");
  EXPECT_EQ(p.out, harness::repeat("sup!\nya va!\n", 4) + "ya va!\n");
  EXPECT_EQ(p.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Robust, ParentIdReused,
    testing::Values(
        // Whichever of the notice's calls it makes first.
        ReusedParentId{"InTheNotice",
                       "pidfd_open,pidfd_send_signal,kill",
                       {SYS_pidfd_open, SYS_pidfd_send_signal, SYS_kill},
                       false},
        // The kill fallback has only the parent check before it to go by;
        // the parent dies while the fifth answer is written.
        ReusedParentId{"DuringTheFifthAnswerWithPidfdRefused",
                       "write",
                       {SYS_write},
                       true}),
    [](const testing::TestParamInfo<ReusedParentId>& info) {
      return std::string(info.param.name);
    });

// The parent dies in the instant after the split, before the child has
// first looked at its parent: strace holds the child's first getppid while
// the test, a subreaper, kills the launcher and adopts the child. The child
// must hold what it sees against the id taken before the split, or it would
// take its adopter for the launcher, count its ticks and notify it.
TEST(Robust, ChildOrphanedAtTheSplitNeverTakesItsAdopterForItsParent) {
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the child's first look");
  }
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Adopter adopter;
  ASSERT_TRUE(adopter.ok) << "cannot become a subreaper";
  // Room to find both processes, kill the launcher and see the adoption.
  constexpr double kHeld = 1.0;
  const harness::Options options = harness::under_strace(
      {"--seccomp-bpf", "-o", "/dev/null", "-e", "trace=getppid", "-e",
       "inject=getppid:delay_enter=" +
           std::to_string(static_cast<int>(kHeld * 1e6)) + ":when=1"},
      {harness::probe_path(), "touch", marker});
  Process p = harness::spawn(options);
  // strace starts probes of its own beside the launcher: the launcher is its
  // child with a child.
  pid_t launcher = -1;
  ASSERT_TRUE(harness::within(2, [&] {
    for (const pid_t traced : harness::children_of(p.pid)) {
      const std::vector<pid_t> kids = harness::children_of(traced);
      if (kids.size() == 1) {
        launcher = traced;
        adopter.orphan = kids[0];
      }
    }
    return launcher > 0;
  })) << "no child after the split";
  ASSERT_TRUE(harness::wait_in_syscall(adopter.orphan, SYS_getppid, 1))
      << "the child's first getppid was not held";
  ASSERT_EQ(kill(launcher, SIGKILL), 0);
  ASSERT_TRUE(harness::within(0.5, [&] {
    const std::vector<pid_t> kids = harness::children_of(getpid());
    return std::find(kids.begin(), kids.end(), adopter.orphan) != kids.end();
  })) << "the test did not adopt the child";

  int status = 0;
  adopter.reaped =
      harness::reap_within(adopter.orphan, kHeld + kOrphanEnds, &status);
  if (!adopter.reaped) adopter.tick_orphan();
  harness::pump_for(p, 0.2);
  EXPECT_EQ(sigint_sender, 0) << "a SIGINT reached the adopter";
  EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
  ASSERT_TRUE(adopter.reaped) << "the orphaned child still runs";
  EXPECT_EQ(harness::status_text(status), "exit 1");
  EXPECT_EQ(p.out, "");
}

// ---------------------------------------------------------------------------
// An interrupt that reaches the parent before the launch notice.

enum class Sender {
  kParent,
  kGroup,
  // Queued with a forged sender: the kernel lets anyone claim any id with
  // rt_sigqueueinfo, so only a plain kill's id proves the child sent it.
  kParentInChildsName,
};

struct EarlyInterrupt {
  const char* name;
  Sender to;
  std::vector<int> ignored;  // at start, besides what the test sets itself
};

void PrintTo(const EarlyInterrupt& how, std::ostream* os) { *os << how.name; }

int send_interrupt(Sender to, pid_t launcher, pid_t child) {
  switch (to) {
    case Sender::kParent:
      return kill(launcher, SIGINT);
    case Sender::kGroup:
      return killpg(launcher, SIGINT);
    case Sender::kParentInChildsName:
      break;
  }
  siginfo_t info{};
  info.si_signo = SIGINT;
  info.si_code = SI_QUEUE;
  info.si_pid = child;
  info.si_uid = getuid();
  return static_cast<int>(
      syscall(SYS_rt_sigqueueinfo, launcher, SIGINT, &info));
}

class InterruptBeforeLaunch : public testing::TestWithParam<EarlyInterrupt> {};

TEST_P(InterruptBeforeLaunch, CancelsTheLaunchAndTheHeartbeatGoesOn) {
  const EarlyInterrupt how = GetParam();
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "touch",
                  marker};
  options.in_child = [how] {
    for (int sig : how.ignored) std::signal(sig, SIG_IGN);
  };
  Process p = harness::spawn(options);

  ASSERT_TRUE(harness::wait_line(p, "ya va!", 2, harness::until_beat(p, 2)));
  const std::vector<pid_t> kids = harness::children_of(p.pid);
  ASSERT_EQ(kids.size(), 1U);
  const auto interrupt = [&] { return send_interrupt(how.to, p.pid, kids[0]); };
  ASSERT_EQ(interrupt(), 0);
  // Ended and reaped at once: no zombie left under the parent.
  EXPECT_TRUE(harness::within(kLate, [&] {
    return harness::children_of(p.pid).empty();
  })) << "the child still counts ticks, or was left unreaped";
  EXPECT_FALSE(harness::alive(kids[0]));

  // The heartbeat keeps its pace; nobody answers any more. The third beat
  // comes at once, or a second after if the interrupt came before the sleep.
  ASSERT_TRUE(harness::wait_line(
      p, "sup!", 5, harness::until_beat(p, harness::kHandshakeBeats)))
      << p.out;
  const std::vector<double> beats = harness::times_of(p, "sup!");
  EXPECT_NEAR(beats[4] - beats[3], kBeat, kLate);
  ASSERT_EQ(interrupt(), 0);
  ASSERT_TRUE(harness::wait_exit(p, kLate));
  EXPECT_EQ(harness::exit_code(p), 1);
  EXPECT_EQ(p.err, harness::no_child_report());

  std::string expected = "sup!\nya va!\nsup!\nya va!\n";
  for (int i = 2; i < count_of(p, "sup!"); ++i) expected += "sup!\n";
  EXPECT_EQ(p.out, expected);
  EXPECT_FALSE(harness::file_exists(marker));
}

INSTANTIATE_TEST_SUITE_P(
    Robust, InterruptBeforeLaunch,
    testing::Values(
        EarlyInterrupt{"ToTheParentAlone", Sender::kParent, {}},
        // The child inherits SIGTERM ignored: only SIGKILL cancels it.
        EarlyInterrupt{
            "ToTheParentAloneWithSigtermIgnored", Sender::kParent, {SIGTERM}},
        EarlyInterrupt{
            "QueuedInTheChildsName", Sender::kParentInChildsName, {}}),
    [](const testing::TestParamInfo<EarlyInterrupt>& info) {
      return std::string(info.param.name);
    });

// Started with SIGINT ignored, as a non-interactive shell starts a
// background job: interrupts are not meant for it, before the launch or
// after, and the heartbeat keeps its pace through them.
class IgnoredInterrupt : public testing::TestWithParam<EarlyInterrupt> {};

TEST_P(IgnoredInterrupt, LeavesTheLaunchAndTheCommandAlone) {
  const EarlyInterrupt how = GetParam();
  // Sent to the group, the interrupt reaches the command too.
  if (harness::emulated() && how.to == Sender::kGroup) {
    GTEST_SKIP() << harness::under_emulator(kIgnoredLostByEmulator);
  }
  harness::Options options;
  options.argv = {harness::launcher_path(), "/bin/sh", "-c",
                  "echo ran; sleep 1; exit 6"};
  constexpr double kCommand = 1;  // the command's own sleep
  options.in_child = [] { std::signal(SIGINT, SIG_IGN); };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 1, harness::until_beat(p, 1)))
      << p.out;
  const std::vector<pid_t> kids = harness::children_of(p.pid);
  ASSERT_EQ(kids.size(), 1U);
  const auto interrupt = [&] { return send_interrupt(how.to, p.pid, kids[0]); };

  for (const int answer : {2, 4}) {
    ASSERT_TRUE(
        harness::wait_line(p, "ya va!", answer, harness::until_beat(p, answer)))
        << p.out;
    ASSERT_EQ(interrupt(), 0);
  }
  ASSERT_TRUE(harness::wait_line(
      p, "ran", 1, harness::until_beat(p, harness::kHandshakeBeats)))
      << p.out;
  ASSERT_TRUE(harness::wait_waiting(p.pid, kLate));
  ASSERT_EQ(interrupt(), 0);

  ASSERT_TRUE(harness::wait_exit(p, kCommand + kLate));
  EXPECT_EQ(p.out, harness::handshake_text() + "ran\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 6);
  const std::vector<double> beats = harness::times_of(p, "sup!");
  ASSERT_EQ(beats.size(), 5U);
  for (size_t i = 1; i < beats.size(); ++i) {
    EXPECT_NEAR(beats[i] - beats[i - 1], kBeat, kLate) << "heartbeat " << i + 1;
  }
}

// After a command ended by a signal the heartbeat resumes, and interrupts
// are still not meant for the launcher: only a signal it does not catch
// ends it.
TEST_P(IgnoredInterrupt, EndNothingAfterACommandEndedBySignal) {
  const EarlyInterrupt how = GetParam();
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(),
                  "wait-signal"};
  options.in_child = [] { std::signal(SIGINT, SIG_IGN); };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_line(p, "probe ready", 1, 15));
  ASSERT_TRUE(harness::wait_waiting(p.pid, 3));
  const std::vector<pid_t> kids = harness::children_of(p.pid);
  ASSERT_EQ(kids.size(), 1U);
  ASSERT_EQ(kill(kids[0], SIGTERM), 0);
  ASSERT_TRUE(harness::within(1, [&] {
    return harness::children_of(p.pid).empty();
  })) << "the command was not reaped";

  // Two interrupts, each followed by a heartbeat rather than an end.
  for (const int beat : {6, 7}) {
    ASSERT_TRUE(harness::wait_line(p, "sup!", beat, 2));
    ASSERT_EQ(send_interrupt(how.to, p.pid, kids[0]), 0);
  }
  ASSERT_TRUE(harness::wait_line(p, "sup!", 8, 2));
  EXPECT_FALSE(p.exited) << "an interrupt ended the launcher";
  ASSERT_EQ(kill(p.pid, SIGTERM), 0);
  ASSERT_TRUE(harness::wait_exit(p, 5));
  EXPECT_EQ(harness::term_signal(p), SIGTERM);
  const std::vector<double> beats = harness::times_of(p, "sup!");
  EXPECT_EQ(p.out, harness::handshake_text() + "probe ready\n" +
                       harness::repeat("sup!\n", beats.size() - 5));
  EXPECT_EQ(p.err, "");
  for (size_t i = 6; i < beats.size(); ++i) {
    EXPECT_NEAR(beats[i] - beats[i - 1], 1.0, harness::kLate)
        << "heartbeat " << i + 1;
  }
}

// A beat that fell due while the parent was stopped comes at once when it
// is continued, as without the interrupt, even though an ignored interrupt
// sent meanwhile waits there and cuts a sleep that had already run out. A
// beat held for less than a second keeps the grid, the next beat when it was
// due; one held past the next beat's time starts the grid afresh, the next
// beat a second after the held one. Neither may leave a second's silence
// after the continue.
TEST_P(IgnoredInterrupt, LeavesTheBeatMissedWhileStoppedAtOnce) {
  const EarlyInterrupt how = GetParam();
  harness::Options options;
  options.in_child = [] { std::signal(SIGINT, SIG_IGN); };
  for (const Stop& stop : {Stop{"past the third beat", 1.5 * kBeat, 3 * kBeat},
                           Stop{"past the fourth beat", 2.5 * kBeat, 0}}) {
    expect_stopped_run(options, stop, [&](pid_t launcher, pid_t child) {
      return send_interrupt(how.to, launcher, child);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(
    Robust, IgnoredInterrupt,
    testing::Values(EarlyInterrupt{"ToTheParentAlone", Sender::kParent, {}},
                    EarlyInterrupt{"ToTheGroup", Sender::kGroup, {}},
                    EarlyInterrupt{"QueuedInTheChildsName",
                                   Sender::kParentInChildsName,
                                   {}}),
    [](const testing::TestParamInfo<EarlyInterrupt>& info) {
      return std::string(info.param.name);
    });

// Ticks from outside count: the child may rightly notify after one tick of
// the parent's, and that notice must not be taken for an interrupt.
TEST(Robust, FourOutsideTicksThenOneFromTheParentLaunch) {
  Process p = harness::spawn_launcher({harness::probe_path(), "say-exit", "7"});
  pid_t child = -1;
  ASSERT_TRUE(harness::within(kLate, [&] {
    const std::vector<pid_t> kids = harness::children_of(p.pid);
    child = kids.size() == 1 ? kids[0] : -1;
    return child > 0 && (harness::signal_set(child, "SigCgt:") &
                         harness::sig_bit(SIGURG)) != 0;
  })) << "no child ready for ticks";

  // Hold the parent's first tick back until ours are all counted.
  ASSERT_EQ(kill(p.pid, SIGSTOP), 0);
  for (int i = 1; i <= 4; ++i) {
    kill(child, SIGURG);
    ASSERT_TRUE(harness::wait_line(p, "ya va!", i, kLate)) << "tick " << i;
  }
  ASSERT_EQ(count_of(p, "sup!"), 0) << "the parent ticked before it stopped";
  ASSERT_EQ(kill(p.pid, SIGCONT), 0);

  // The parent's first heartbeat, on its second, brings the fifth tick.
  ASSERT_TRUE(harness::wait_exit(p, harness::until_beat(p, 1)));
  EXPECT_EQ(p.out,
            "ya va!\nya va!\nya va!\nya va!\nsup!\nya va!\n"
            "probe exit 7\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 7);
  ASSERT_FALSE(p.out_lines.empty());
  const double launched = p.out_lines.back().at;
  EXPECT_GE(launched, kBeat);
  EXPECT_LE(launched, kBeat + kLate)
      << "the command waited for more parent ticks";
}

// A parent stopped across several beats starts the heartbeat afresh on
// continuing: the beat it missed comes at once, the next a second later,
// never a burst of the ones due meanwhile.
TEST(Robust, StoppedParentResumesWithOneBeatNotABurst) {
  // Long enough for three beats to fall due.
  expect_stopped_run({}, Stop{"past the fifth beat", 3.5 * kBeat, 0}, {});
}

// ---------------------------------------------------------------------------
// A child that the launcher's process had before its exec: a program that
// forks and then execs the launcher hands it over. The launcher must wait
// for its own child alone.

struct StrayChild {
  const char* name;
  bool before_start;  // else it ends while the launcher waits for the command
};

void PrintTo(const StrayChild& stray, std::ostream* os) { *os << stray.name; }

class InheritedChild : public testing::TestWithParam<StrayChild> {};

TEST_P(InheritedChild, IsNeitherWaitedForNorReported) {
  const StrayChild stray = GetParam();
  harness::Options options;
  options.argv = {harness::launcher_path(), "/bin/sh", "-c",
                  "echo ran; sleep 1; exit 5"};
  options.in_child = [stray] {
    if (fork() != 0) return;  // the launcher to be
    if (!stray.before_start) {
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
      harness::wait_waiting(getppid(),
                            harness::kHandshakeBeats * kBeat + kLate);
    }
    _exit(42);
  };
  Process p = harness::spawn(options);
  // The command sleeps its own second.
  ASSERT_TRUE(harness::wait_run(p, 1)) << "still running; output so far:\n"
                                       << p.out;
  EXPECT_EQ(p.out, harness::handshake_text() + "ran\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 5);
}

INSTANTIATE_TEST_SUITE_P(
    Robust, InheritedChild,
    testing::Values(StrayChild{"EndedBeforeTheStart", true},
                    StrayChild{"EndsWhileTheCommandRuns", false}),
    [](const testing::TestParamInfo<StrayChild>& info) {
      return std::string(info.param.name);
    });

}  // namespace
