// Callers other than a person at a terminal: sandboxes that refuse system
// calls, PID namespaces, non-blocking outputs, and a heartbeat whose notice
// lands outside its sleep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using harness::kBeat;
using harness::kLate;
using harness::Process;

namespace {

std::string read_all(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// ---------------------------------------------------------------------------
// A sandbox refuses one of the calls that carry the launch notice.

struct Refusal {
  const char* name;
  const char* call;
  const char* error;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RefusedNotice : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedNotice, TheLaunchStillCompletesWithTheCommandsStatus) {
  const Refusal r = GetParam();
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
    Caller, RefusedNotice,
    testing::Values(
        // A kernel before 5.3, or a filter that allows pidfd_open only.
        Refusal{"SendUnimplemented", "pidfd_send_signal", "ENOSYS"},
        Refusal{"SendForbidden", "pidfd_send_signal", "EPERM"},
        Refusal{"OpenUnimplemented", "pidfd_open", "ENOSYS"},
        Refusal{"OpenForbidden", "pidfd_open", "EPERM"}),
    [](const testing::TestParamInfo<Refusal>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// unshare --pid without --fork: the child is alone in a new PID namespace
// and cannot see its parent.

TEST(Caller, ChildOutsideTheParentsPidNamespaceSaysWhyNothingStarts) {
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
      "will not start (use unshare --fork)\n";
  // Said at once, not after a handshake that could never end.
  ASSERT_TRUE(harness::within(kLate, [&] {
    harness::pump_for(p, 0.01);
    return !p.err.empty() || p.exited;
  }));
  const std::string skip = harness::skip_reason(p);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(p.err, why);
  EXPECT_TRUE(harness::within(kLate, [&] {
    const std::vector<pid_t> kids = harness::children_of(p.pid);
    return kids.size() == 1 && !harness::alive(kids[0]);
  })) << "the child did not end";

  // What the heartbeat does for a child that ended without a notice: it
  // goes on until an interrupt, which finds the child's own status.
  ASSERT_TRUE(harness::wait_line(p, "sup!", 2, harness::until_beat(p, 2)))
      << p.out;
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, kLate));
  EXPECT_EQ(harness::exit_code(p), 1);
  EXPECT_EQ(p.err, why);
  const size_t beats = harness::times_of(p, "sup!").size();
  EXPECT_EQ(p.out, harness::repeat("sup!\n", beats));
  EXPECT_FALSE(harness::file_exists(marker));
}

// ---------------------------------------------------------------------------
// A caller that ties the launcher's life to its own with a parent-death
// signal, as setpriv --pdeathsig, bwrap --die-with-parent and supervisors
// do: the command is tied to the launcher in turn, with the same signal.
// The caller is a real process between the test and the launcher; the test
// adopts whatever it and the launcher leave behind, to see how it ends.

enum class Tie { kSetpriv, kPrctl, kNone };

struct DeathCase {
  const char* name;
  Tie tie;
  int sig;             // the parent-death signal the caller sets
  bool caller_dies;    // else the caller kills the launcher by SIGKILL
  int launcher_death;  // the signal the launcher dies of; 0: it lives on
  int command_death;   // the signal the command dies of; 0: it lives on
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

constexpr char kSetpriv[] = "/usr/bin/setpriv";

std::string killed_by(int sig) {
  return std::string("killed by SIG") + sigabbrev_np(sig);
}

// Kills and reaps, in order, those of pids that are the test's own unreaped
// children by then (adopted ones too), and leaves the rest alone.
struct Adopted {
  std::vector<pid_t> pids;
  ~Adopted() {
    for (const pid_t pid : pids) {
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
};

class CallersDeathSignal : public testing::TestWithParam<DeathCase> {};

TEST_P(CallersDeathSignal, ReachesTheCommandWhenTheLauncherDies) {
  const DeathCase c = GetParam();
  if (c.tie == Tie::kSetpriv && access(kSetpriv, X_OK) != 0) {
    SKIP_WITHOUT_TOOL("needs setpriv (util-linux) as the caller");
  }
  const harness::Subreaper adopter;
  ASSERT_TRUE(adopter.ok) << "cannot become a subreaper";
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(),
                  "wait-signal"};
  if (c.tie == Tie::kSetpriv) {
    const harness::Command launcher =
        harness::launcher_command(harness::launcher_path(), options.argv);
    options.file = kSetpriv;
    options.argv = {kSetpriv, "--pdeathsig", sigabbrev_np(c.sig)};
    options.argv.insert(options.argv.end(), launcher.argv.begin(),
                        launcher.argv.end());
  }
  options.in_child = [c] {
    // The caller stays; its child becomes the launcher.
    if (fork() != 0) {
      for (;;) pause();
    }
    if (c.tie == Tie::kPrctl) {
      prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(c.sig));
    }
  };
  Process caller = harness::spawn(options);
  caller.name = "the caller";
  ASSERT_TRUE(harness::wait_line(caller, "probe ready", 1, 15));
  const std::vector<pid_t> launchers = harness::children_of(caller.pid);
  ASSERT_EQ(launchers.size(), 1U);
  const pid_t launcher = launchers[0];
  ASSERT_TRUE(harness::wait_waiting(launcher, 3));
  const std::vector<pid_t> commands = harness::children_of(launcher);
  ASSERT_EQ(commands.size(), 1U);
  const pid_t command = commands[0];

  Adopted adopted{{launcher, command}};

  ASSERT_EQ(kill(c.caller_dies ? caller.pid : launcher, SIGKILL), 0);
  int status = 0;
  if (c.caller_dies) {
    ASSERT_TRUE(harness::wait_exit(caller, 2));
    if (c.launcher_death != 0) {
      ASSERT_TRUE(harness::reap_within(launcher, 2, &status))
          << "the launcher outlived its caller";
      EXPECT_EQ(harness::status_text(status), killed_by(c.launcher_death));
    }
  }
  if (c.command_death != 0) {
    ASSERT_TRUE(harness::reap_within(command, 2, &status))
        << "the command outlived the launcher";
    EXPECT_EQ(harness::status_text(status), killed_by(c.command_death));
  } else {
    // A death signal comes as the parent dies, or never.
    EXPECT_FALSE(harness::within(2 * harness::kLate, [&] {
      return !harness::alive(command);
    })) << "the command died with the launcher";
  }
  if (c.caller_dies && c.launcher_death == 0) {
    EXPECT_TRUE(harness::alive(launcher))
        << "the launcher died with its caller";
  }
  harness::pump_for(caller, 0.05);
  EXPECT_EQ(caller.out, harness::handshake_text() + "probe ready\n");
  EXPECT_EQ(caller.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Caller, CallersDeathSignal,
    testing::Values(
        DeathCase{"SetprivKillsThemAllWithItself", Tie::kSetpriv, SIGKILL, true,
                  SIGKILL, SIGKILL},
        DeathCase{"TermSetByPrctlEndsThemAllWithTheCaller", Tie::kPrctl,
                  SIGTERM, true, SIGTERM, SIGTERM},
        DeathCase{"TermSetByPrctlEndsTheCommandOfAKilledLauncher", Tie::kPrctl,
                  SIGTERM, false, 0, SIGTERM},
        // Nothing set: the manual's command that outlives its launcher.
        DeathCase{"NoneSetTheCommandOutlivesAKilledLauncher", Tie::kNone, 0,
                  false, 0, 0},
        DeathCase{"NoneSetBothOutliveTheCaller", Tie::kNone, 0, true, 0, 0}),
    [](const testing::TestParamInfo<DeathCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// A standard output handed over non-blocking, on a pipe that is full.

// The launcher on a command that exits with 4, its output so handed over.
harness::Options on_a_full_non_blocking_pipe() {
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "4"};
  options.in_child = [] {
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    if (!harness::fill_pipe(STDOUT_FILENO)) {
      harness::skip_from_child("cannot fill the pipe");
    }
  };
  return options;
}

TEST(Caller, FullNonBlockingPipeLosesNoLine) {
  Process p = harness::spawn(on_a_full_non_blocking_pipe());
  // Nobody reads for three and a half seconds: the first beat waits, past
  // the two after it.
  constexpr double kUnread = 3.5;
  usleep(static_cast<useconds_t>(kUnread * 1e6));
  // The held beat once there is room, then the four others a beat apart.
  ASSERT_TRUE(
      harness::wait_exit(p, (harness::kHandshakeBeats - 1) * kBeat + kLate))
      << "still running";
  const std::string skip = harness::skip_reason(p);
  if (!skip.empty()) GTEST_SKIP() << skip;

  // Whole lines, in pairs.
  const size_t fill = p.out.rfind("#\n") + 2;
  EXPECT_EQ(p.out.substr(fill), harness::handshake_text() + "probe exit 4\n");
  // The held beat is written once it can be, and the beats start afresh a
  // second after it: none at once, none caught up.
  const std::vector<double> beats = harness::times_of(p, "sup!");
  ASSERT_EQ(beats.size(), 5U);
  EXPECT_LE(beats[0], kUnread + kLate);
  for (size_t i = 1; i < beats.size(); ++i) {
    EXPECT_NEAR(beats[i] - beats[i - 1], kBeat, kLate) << "heartbeat " << i + 1;
  }
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 4);
}

// The same wait costs no processor time: the launcher sleeps in it until
// the reader makes room, rather than trying the write again and again.
TEST(Caller, FullNonBlockingPipeIsWaitedOnWithoutBurningCpu) {
  constexpr double kHeld = 2.0;  // how long nobody reads
  // The parent's own work over that time is a few system calls, some
  // microseconds; the kernel counts CPU time in clock ticks (10 ms), and a
  // tick may fall on the parent just as it runs. A retrying write spends
  // the whole of kHeld, or its share of a busy machine's processors.
  constexpr double kCpuAllowance = 0.05;
  Process p = harness::spawn(on_a_full_non_blocking_pipe());
  // The deadline counts from the launcher's start, not an emulator's.
  ASSERT_GE(harness::launcher_began(p, 5), 0) << "the launcher never split";
  const double due = harness::sleeping_until(p.pid, 1);
  ASSERT_GT(due, 0) << "the parent never slept before its first heartbeat";
  // From a little after the first heartbeat was due, it waits on the pipe.
  while (harness::now() < due + harness::kLate) {
    harness::pause_briefly();
  }
  const double cpu_before = harness::cpu_seconds(p.pid);
  const double from = harness::now();
  usleep(static_cast<useconds_t>(kHeld * 1e6));
  const double cpu = harness::cpu_seconds(p.pid) - cpu_before;
  const double held = harness::now() - from;
  EXPECT_LT(cpu, kCpuAllowance)
      << "seconds of CPU over " << held << " s of a full pipe";

  ASSERT_TRUE(harness::wait_exit(p, 15));
  const std::string skip = harness::skip_reason(p);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(harness::without_filler(p),
            harness::handshake_text() + "probe exit 4\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 4);
}

// ---------------------------------------------------------------------------
// The launch notice lands outside the parent's sleep, before the next one
// began: strace holds the first heartbeat's write back while an outside
// tick completes the count, and the parent takes the notice as that write
// returns, before the next beat of the old grid is due. That is neither a
// cut sleep nor one that ran out before the notice was taken (the two that
// give a heartbeat at once): once the command has been killed, the first
// heartbeat comes a second after its death, and the next a second later,
// whether the death came before the old grid's beat or after it.

// The held write's start is where the old grid's second begins; its next
// beat is due a second later. The write is released, by detaching strace,
// once the notice is pending and this long after the hold began, so that a
// beat kept on the old grid would come this much earlier than a second
// after the death: more than the allowance below.
constexpr double kHold = 0.5;
// A death before the old beat must come this soon after the hold began,
// so that the handler is back before the old beat is due (left: 0.1 s for
// the kill, the reap and the return); else a beat kept on the old grid
// would come a second after the death too, and pass for right.
constexpr double kLatestBefore = 0.9;
// The allowance for load must stay below the kHold by which a beat on the
// old grid would differ, and the second by which one at once would.
static_assert(harness::kLate < kHold);

struct Death {
  const char* name;
  double at;  // seconds after the hold began, 0 for at once; old beat at 1
};

void PrintTo(const Death& d, std::ostream* os) { *os << d.name; }

class NoticeOutsideTheSleep : public testing::TestWithParam<Death> {};

TEST_P(NoticeOutsideTheSleep, HeartbeatKeepsASecondFromTheDeath) {
  const Death death = GetParam();
  if (!harness::have_strace()) SKIP_WITHOUT_TOOL("needs strace");
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(),
                  "wait-signal"};
  // Traced before the exec, so that strace holds the first heartbeat
  // however slowly it starts.
  options.in_child = [] {
    if (!harness::within(10, [] {
          return harness::signal_set(getpid(), "TracerPid:") != 0;
        })) {
      _exit(126);
    }
  };
  Process p = harness::spawn(options);
  // Held until strace is gone (at most ten seconds).
  Process tracer =
      harness::hold_call(p.pid, "write", "delay_enter=10000000:when=1", 10);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach";
  const pid_t child = harness::only_child(p.pid, 10);
  ASSERT_GT(child, 0) << "the launcher did not split";

  // Four ticks ahead, so that only the fifth's answer and the notice fall
  // in the hold; watched meanwhile, so that held_at is where it began.
  double held_at = 0;
  const auto watch = [&] {
    if (held_at == 0 && harness::wait_in_syscall(p.pid, SYS_write, 0)) {
      held_at = harness::now();
    }
  };
  const auto answered = [&](int n) {
    return harness::within(1, [&] {
      watch();
      return harness::wait_line(p, "ya va!", n, 0.001);
    });
  };
  ASSERT_TRUE(harness::wait_caught(child, SIGURG, 10));
  for (int n = 1; n <= 4; ++n) {
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(answered(n)) << "answer " << n;
  }
  ASSERT_TRUE(harness::within(2, [&] {
    watch();
    return held_at != 0;
  })) << "the first heartbeat was not held";
  ASSERT_EQ(kill(child, SIGURG), 0);
  ASSERT_TRUE(answered(5)) << "answer 5";
  ASSERT_TRUE(harness::within(2, [&] {
    return (harness::signal_set(p.pid, "ShdPnd:") & harness::sig_bit(SIGINT)) !=
           0;
  })) << "no launch notice pending";
  ASSERT_TRUE(harness::wait_in_syscall(p.pid, SYS_write, 0))
      << "the heartbeat's write is no longer held";
  while (harness::now() < held_at + kHold) harness::pause_briefly();
  ASSERT_EQ(kill(tracer.pid, SIGTERM), 0);
  ASSERT_TRUE(harness::wait_exit(tracer, 2)) << "strace did not detach";
  ASSERT_TRUE(harness::wait_line(p, "sup!", 1, 2));
  ASSERT_TRUE(harness::wait_waiting(p.pid, 2)) << "the notice was not taken";

  while (harness::now() < held_at + death.at) harness::pause_briefly();
  const double killed = harness::now();
  if (death.at < 1) {
    ASSERT_LT(killed - held_at, kLatestBefore)
        << "too late to place the death before the old grid's beat";
  }
  ASSERT_EQ(kill(child, SIGTERM), 0);
  const double killed_at = killed - p.start;

  ASSERT_TRUE(harness::wait_line(p, "sup!", 3, 4)) << p.out;
  const std::vector<double> beats = harness::times_of(p, "sup!");
  EXPECT_NEAR(beats[1] - killed_at, 1.0, harness::kLate);
  EXPECT_NEAR(beats[2] - beats[1], 1.0, harness::kLate);
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, 5));
  // The command's own line, if it started before its death, races with
  // the held heartbeat; nothing else does.
  std::string out = p.out;
  const std::string ready = "probe ready\n";
  const size_t at = out.find(ready);
  if (at != std::string::npos) out.erase(at, ready.size());
  EXPECT_EQ(out, harness::repeat("ya va!\n", 5) +
                     harness::repeat("sup!\n", beats.size()));
  EXPECT_TRUE(at == std::string::npos || at == out.find("sup!\n") ||
              at == out.find("sup!\n") + 5)
      << p.out;
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
}

INSTANTIATE_TEST_SUITE_P(Caller, NoticeOutsideTheSleep,
                         testing::Values(Death{"BeforeTheOldGridsBeat", 0},
                                         Death{"AfterTheOldGridsBeat", 1.5}),
                         [](const testing::TestParamInfo<Death>& info) {
                           return std::string(info.param.name);
                         });

// The notice is taken while a heartbeat's write waits on a full pipe: strace
// holds the first heartbeat's write while five outside ticks complete the
// count, the test fills the pipe meanwhile, and the held write meets it
// with the notice pending. The command is killed, and the pipe drains half
// a second later: that heartbeat is finished then, and the next comes a
// second after the command's death, not a second after the drain.
TEST(Caller, NoticeTakenInAWriteOnAFullPipeKeepsASecondFromTheDeath) {
  constexpr double kHold = 1.0;     // long enough for the ticks and the fill
  constexpr double kDrainAt = 0.5;  // after the death, well under a second
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the heartbeat's write");
  }
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(),
                  "wait-signal"};
  options.in_child = [] {
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096);  // the least: less to fill
  };
  Process p = harness::spawn(options);
  Process tracer = harness::hold_call(
      p.pid, "write",
      "delay_enter=" + std::to_string(static_cast<int>(kHold * 1e6)) +
          ":when=1",
      0.8);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach before the first beat";
  ASSERT_TRUE(
      harness::wait_in_syscall(p.pid, SYS_write, harness::until_beat(p, 1)))
      << "the first heartbeat was not held";
  const double held_at = harness::now();
  pid_t child = -1;  // the command once launched, the same process
  ASSERT_TRUE(harness::within(1, [&] {
    const std::vector<pid_t> kids = harness::children_of(p.pid);
    child = kids.size() == 1 ? kids[0] : -1;
    return child > 0;
  }));
  for (int n = 1; n <= 5; ++n) {
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(harness::wait_line(p, "ya va!", n, kLate)) << "answer " << n;
  }
  ASSERT_TRUE(harness::wait_line(p, "probe ready", 1, 0.5));
  // A writer of the test's own fills the pipe behind the held write.
  const std::string out = "/proc/" + std::to_string(p.pid) + "/fd/1";
  const int filler = open(out.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(filler, 0) << out << ": " << std::strerror(errno);
  ASSERT_TRUE(harness::fill_pipe(filler));
  close(filler);
  ASSERT_LT(harness::now() - held_at, kHold) << "too late to force it";
  ASSERT_NE(harness::signal_set(p.pid, "ShdPnd:") & harness::sig_bit(SIGINT),
            0U)
      << "the notice is not waiting for the held write";

  ASSERT_TRUE(harness::wait_waiting(p.pid, kHold + 1))
      << "the notice was not taken";
  const double killed_at = harness::now() - p.start;
  ASSERT_EQ(kill(child, SIGTERM), 0);
  ASSERT_TRUE(harness::wait_in_syscall(p.pid, SYS_write, 1))
      << "the heartbeat's write did not go on waiting";
  while (harness::now() - p.start < killed_at + kDrainAt) {
    harness::pause_briefly();
  }
  const double drained_at = harness::now() - p.start;
  ASSERT_TRUE(harness::wait_line(p, "sup!", 3, 3));
  const std::vector<double> beats = harness::times_of(p, "sup!");
  EXPECT_NEAR(beats[0], drained_at, harness::kLate)
      << "the held heartbeat, once the pipe drained";
  EXPECT_NEAR(beats[1] - killed_at, 1.0, harness::kLate)
      << "a second after the death";
  EXPECT_NEAR(beats[2] - beats[1], 1.0, harness::kLate);

  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, 5));
  EXPECT_EQ(harness::without_filler(p),
            harness::repeat("ya va!\n", 5) + "probe ready\n" +
                harness::repeat("sup!\n", beats.size()));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
}

// ---------------------------------------------------------------------------
// Started with SIGINT ignored, the launch notice lands in the instant before
// the parent's sleep began: gdb holds the parent at the entry of
// clock_nanosleep, past every test of the loop, while outside ticks complete
// the count, and the parent takes the notice right there. The command is
// killed before the old grid's beat, and an ignored interrupt comes during
// the sleep still due on that grid: it must not bring the heartbeat forward.
// The first beat comes a second after the death.

// Time for the interrupt to be taken, on a loaded machine, before the old
// grid's beat is due.
constexpr double kTakenAllowance = 0.1;

TEST(Caller, IgnoredInterruptAfterANoticeBeforeTheSleepKeepsTheBeat) {
  if (!harness::have_gdb()) {
    SKIP_WITHOUT_TOOL("needs gdb to hold the parent at its sleep");
  }
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "gdb would break in the emulator's own sleep, not the launcher's");
  }
  harness::TempDir dir;
  const std::string release = dir.file("release");
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(),
                  "wait-signal"};
  options.in_child = [] {
    harness::without_leak_check();
    std::signal(SIGINT, SIG_IGN);
  };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_caught(p.pid, SIGINT, 2));
  Process tracer = harness::hold_at_entry(p.pid, "clock_nanosleep", release);
  ASSERT_GT(tracer.pid, 0) << "gdb did not start";
  ASSERT_TRUE(harness::wait_line(tracer, "held", 1, 10))
      << "gdb never held the parent at its sleep";
  // The held pass has written its beat and sent its tick; the next beat of
  // the grid is due a whole second after the spawn, or later.
  harness::pump_for(p, 0.05);
  const size_t held = harness::times_of(p, "sup!").size();
  ASSERT_EQ(harness::times_of(p, "ya va!").size(), held)
      << "the held pass's tick was not answered";
  ASSERT_LT(held, 5U) << "the parent's own ticks launched";
  const double old_beat = static_cast<double>(held) + 1;
  pid_t child = -1;
  ASSERT_TRUE(harness::within(1, [&] {
    const std::vector<pid_t> kids = harness::children_of(p.pid);
    child = kids.size() == 1 ? kids[0] : -1;
    return child > 0;
  }));
  for (size_t n = held + 1; n <= 5; ++n) {
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(harness::wait_line(p, "ya va!", static_cast<int>(n), 0.5))
        << "answer " << n;
  }
  ASSERT_TRUE(harness::within(1, [&] {
    return (harness::signal_set(p.pid, "ShdPnd:") & harness::sig_bit(SIGINT)) !=
           0;
  })) << "no notice pending at the held parent";
  harness::write_file(release, "", 0644);
  ASSERT_TRUE(harness::wait_waiting(p.pid, 2)) << "the notice was not taken";
  ASSERT_TRUE(harness::wait_line(p, "probe ready", 1, 2)) << p.out;
  ASSERT_TRUE(harness::wait_exit(tracer, 5)) << tracer.out;
  const double killed_at = harness::now() - p.start;
  ASSERT_EQ(kill(child, SIGTERM), 0);
  ASSERT_TRUE(harness::wait_in_syscall(p.pid, SYS_clock_nanosleep, 1))
      << "the parent did not go back to its sleep";
  ASSERT_LT(harness::now() - p.start, old_beat - kTakenAllowance)
      << "too late to force it: the old grid's beat is due";
  ASSERT_EQ(kill(p.pid, SIGINT), 0);

  ASSERT_TRUE(harness::wait_line(p, "sup!", static_cast<int>(held) + 2, 4))
      << p.out;
  const std::vector<double> beats = harness::times_of(p, "sup!");
  EXPECT_NEAR(beats[held] - killed_at, 1.0, harness::kLate);
  EXPECT_NEAR(beats[held + 1] - beats[held], 1.0, harness::kLate);
  // Interrupts change nothing: only a signal that is not caught ends it.
  ASSERT_EQ(kill(p.pid, SIGTERM), 0);
  ASSERT_TRUE(harness::wait_exit(p, 5));
  EXPECT_EQ(harness::term_signal(p), SIGTERM);
  EXPECT_EQ(p.out, harness::repeat("sup!\nya va!\n", held) +
                       harness::repeat("ya va!\n", 5 - held) + "probe ready\n" +
                       harness::repeat("sup!\n", beats.size() - held));
  EXPECT_EQ(p.err, "");
}

}  // namespace
