// Whatever signal state the launcher starts in and whatever happens to its
// processes before the launch, it must neither hang nor signal a stranger.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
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
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "sigstate"};
  options.in_child = [state] {
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : state.blocked) sigaddset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    for (int sig : state.ignored) std::signal(sig, SIG_IGN);
  };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_run(p)) << "still running; output so far:\n"
                                    << p.out;
  EXPECT_EQ(p.out, harness::handshake_text() +
                       sigset_line("SigBlk:", state.blocked) +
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
                               {SIGURG, SIGINT, SIGCHLD, SIGHUP}}),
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
    struct sigaction record {};
    record.sa_sigaction = record_sigint;
    sigemptyset(&record.sa_mask);
    record.sa_flags = SA_SIGINFO | SA_RESTART;
    ok = sigaction(SIGINT, &record, &saved) == 0 &&
         prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
  ~Adopter() {
    if (orphan > 0 && !reaped) {
      kill(orphan, SIGKILL);
      waitpid(orphan, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    sigaction(SIGINT, &saved, nullptr);
  }
  Adopter(const Adopter&) = delete;
  Adopter& operator=(const Adopter&) = delete;

  bool ok = false;
  pid_t orphan = -1;
  bool reaped = false;
  struct sigaction saved {};
};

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
  adopter.reaped = harness::within(kBeat, [&] {
    return waitpid(adopter.orphan, &status, WNOHANG) == adopter.orphan;
  });
  const double gone_after = harness::now() - killed;
  if (!adopter.reaped) {
    // Still counting: see whether it takes the adopter for its parent.
    for (int i = 0; i < 5; ++i) {
      kill(adopter.orphan, SIGURG);
      timespec gap{0, 100000000};
      nanosleep(&gap, nullptr);
    }
  }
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
    GTEST_SKIP() << "needs strace to hold the launch notice back";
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
  adopter.reaped = harness::within(kHold + kLate, [&] {
    return waitpid(adopter.orphan, &status, WNOHANG) == adopter.orphan;
  });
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
  EXPECT_EQ(p.err, "waitpid: No child processes\n");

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
  Process p = harness::spawn_launcher({harness::probe_path(), "say-exit", "4"});
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 2, harness::until_beat(p, 2)))
      << p.out;
  ASSERT_EQ(kill(p.pid, SIGSTOP), 0);
  // Long enough for three beats to fall due; the child keeps counting.
  harness::pump_for(p, 3.5 * kBeat);
  ASSERT_EQ(count_of(p, "sup!"), 2) << "the parent beat while stopped";
  const double continued = harness::now() - p.start;
  ASSERT_EQ(kill(p.pid, SIGCONT), 0);

  // The missed beat at once, then two a beat apart.
  ASSERT_TRUE(harness::wait_exit(p, 2 * kBeat + kLate));
  EXPECT_EQ(p.out, harness::handshake_text() + "probe exit 4\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 4);
  const std::vector<double> beats = harness::times_of(p, "sup!");
  ASSERT_EQ(beats.size(), 5U);
  EXPECT_GE(beats[2], continued) << "the missed beat, at once";
  EXPECT_LE(beats[2], continued + kLate) << "the missed beat, at once";
  for (size_t i = 3; i < beats.size(); ++i) {
    EXPECT_NEAR(beats[i] - beats[i - 1], kBeat, kLate) << "heartbeat " << i + 1;
  }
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
