// Signals while the command runs (SIGNALS: While the command runs;
// CAVEATS): no heartbeat meanwhile, an interrupt that the command decides,
// and after a command ended by a signal the heartbeat resumes, at once or a
// second after, and nothing reaches the id of the reaped child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using harness::kBeat;
using harness::kLate;
using harness::Process;
using harness::repeat;

namespace {

// Once the probe says it is ready and the launcher waits for it (so that a
// signal cannot merge with the launch notice), the command's id; else -1.
pid_t running_command(Process& p) {
  if (!harness::wait_line(p, "probe ready", 1, harness::until_command(p)) ||
      !harness::wait_waiting(p.pid, harness::kHang)) {
    return -1;
  }
  return harness::only_child(p.pid, 3);
}

TEST(Running, NoHeartbeatWhileCommandRuns) {
  // Long enough for two heartbeats to fall due.
  constexpr double kRuns = 2.5 * kBeat;
  Process p = harness::spawn_launcher(
      {harness::probe_path(), "sleep", std::to_string(kRuns)});
  ASSERT_TRUE(harness::wait_run(p, kRuns));
  EXPECT_EQ(p.out, harness::handshake_text() + "probe start\nprobe end\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
  EXPECT_GE(harness::time_of(p, "probe end", 1) -
                harness::time_of(p, "probe start", 1),
            2 * kBeat);
}

// ---------------------------------------------------------------------------
// An interrupt while the command runs.

struct RunningCase {
  const char* name;
  std::vector<std::string> command;  // after the probe's path
  bool no_child;                     // reports that it found no child
  int status;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RunningCase& c, std::ostream* os) { *os << c.name; }

class GroupInterruptWhileRunning : public testing::TestWithParam<RunningCase> {
};

TEST_P(GroupInterruptWhileRunning, CommandDecidesTheOutcome) {
  const RunningCase& c = GetParam();
  std::vector<std::string> args = {harness::probe_path()};
  args.insert(args.end(), c.command.begin(), c.command.end());
  Process p = harness::spawn_launcher(args);
  ASSERT_GT(running_command(p), 0)
      << "the command never ran with the launcher waiting";
  const double interrupted_at = harness::elapsed(p);
  ASSERT_EQ(killpg(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::exit_at_once(p, interrupted_at));
  EXPECT_EQ(p.out, harness::handshake_text() + "probe ready\n");
  EXPECT_EQ(p.err, c.no_child ? harness::no_child_report() : "");
  EXPECT_EQ(harness::exit_code(p), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Running, GroupInterruptWhileRunning,
    testing::Values(
        RunningCase{"ExitsOnIt", {"on-int", "7"}, false, 7},
        // The parent's own copy, held while it waited, finds no child.
        RunningCase{"EndedByIt", {"wait-signal"}, true, 1}),
    [](const testing::TestParamInfo<RunningCase>& info) {
      return std::string(info.param.name);
    });

struct SelfCase {
  const char* name;
  const char* script;  // run by /bin/sh as the command
  bool no_child;       // reports that it found no child
  int status;
};

void PrintTo(const SelfCase& c, std::ostream* os) { *os << c.name; }

class CommandInterruptsLauncher : public testing::TestWithParam<SelfCase> {};

// The command keeps the child's process id, so its SIGINT comes from the
// same sender as the launch notice did; it must count as an interrupt.
TEST_P(CommandInterruptsLauncher, LikeAnInterruptFromOutside) {
  const SelfCase& c = GetParam();
  // First wait, as a slow command would, until the launcher has taken the
  // notice: a SIGINT sent before then would merge with it.
  const std::string script =
      "until read nr rest </proc/$PPID/syscall && [ \"$nr\" = " +
      std::to_string(SYS_wait4) + " ]; do :; done; " + c.script;
  Process p = harness::spawn_launcher({"/bin/sh", "-c", script});
  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_EQ(p.out, harness::handshake_text());
  EXPECT_EQ(p.err, c.no_child ? harness::no_child_report() : "");
  EXPECT_EQ(harness::exit_code(p), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Running, CommandInterruptsLauncher,
    testing::Values(
        // The whole group, itself included: it dies of it.
        SelfCase{"GroupAndItself", "kill -INT 0; sleep 5", true, 1},
        // The launcher alone, then killed by another signal.
        SelfCase{"ParentThenDies", "kill -INT $PPID; kill -TERM $$; sleep 5",
                 true, 1},
        // The launcher alone, then an ordinary exit: its status stands.
        SelfCase{"ParentThenExits", "kill -INT $PPID; exit 5", false, 5}),
    [](const testing::TestParamInfo<SelfCase>& info) {
      return std::string(info.param.name);
    });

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
  harness::PtyRun run;
  ASSERT_TRUE(harness::start_on_pty(run, command));
  ASSERT_TRUE(harness::wait_screen_line(
      run, "probe ready", 1,
      harness::until_beat(run.start, harness::kHandshakeBeats)))
      << run.raw;
  ASSERT_TRUE(harness::wait_waiting(run.pid, harness::kHang));
  const double keyed = harness::now();
  ASSERT_TRUE(harness::interrupt_key(run));
  ASSERT_TRUE(harness::wait_pty_exit(run, harness::kHang)) << run.raw;
  EXPECT_LE(harness::now() - keyed, harness::kLate) << "ended at once";
  EXPECT_EQ(harness::status_text(run.status),
            "exit " + std::to_string(key.status));

  std::vector<std::string> expected =
      harness::lines_of(harness::handshake_text());
  expected.push_back("probe ready");
  if (key.no_child) {
    expected.push_back(harness::lines_of(harness::no_child_report()).at(0));
  }
  EXPECT_EQ(harness::screen_lines(run.raw), expected) << run.raw;
}

INSTANTIATE_TEST_SUITE_P(
    Running, CtrlCWhileTheCommandRuns,
    testing::Values(KeyWhileRunning{"CommandExitsOnIt", "on-int", 7, false},
                    KeyWhileRunning{"CommandKilledByIt", "wait-signal", 1,
                                    true}),
    [](const testing::TestParamInfo<KeyWhileRunning>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// A command ended by a signal.

// The fifth tick comes from outside, half a second after a beat, so that
// the launch notice cuts the parent's sleep for sure: after the
// parent's own fifth tick it may as well land just before the sleep, and
// then the heartbeat rightly resumes a second after the death instead.
TEST(Running, CommandEndedBySignalResumesHeartbeatWithoutTicks) {
  Process p = harness::spawn_launcher({harness::probe_path(), "wait-signal"});
  // Found first, so that nothing but the answer lies between the fourth
  // beat and the fifth tick.
  const pid_t child = harness::only_child(p.pid, harness::until_beat(p, 0));
  ASSERT_GT(child, 0);
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 4, harness::until_beat(p, 4)));
  const double fifth_at = harness::time_of(p, "sup!", 4) + kBeat / 2;
  // Our own lateness on a loaded machine, not the launcher's: the others
  // hold the answer's time.
  if (harness::elapsed(p) >= fifth_at) {
    GTEST_SKIP() << "this test saw the fourth answer too late to place the "
                    "fifth tick half a second after its beat";
  }
  while (harness::elapsed(p) < fifth_at) harness::pause_briefly();
  ASSERT_EQ(kill(child, SIGURG), 0);
  const pid_t command = running_command(p);
  ASSERT_GT(command, 0) << "the command never ran with the launcher waiting";
  const double killed_at = harness::elapsed(p);
  ASSERT_EQ(kill(command, SIGTERM), 0);

  ASSERT_NO_FATAL_FAILURE(harness::expect_resumed(p, 5, killed_at, command));

  const double interrupted_at = harness::elapsed(p);
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::exit_at_once(p, interrupted_at));
  const size_t beats = harness::count_lines(p, "sup!");
  ASSERT_GE(beats, 7U);
  EXPECT_EQ(p.out, repeat("sup!\nya va!\n", 4) + "ya va!\nprobe ready\n" +
                       repeat("sup!\n", beats - 4));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
}

// Puts a process of the test's own at the reaped child's id (clone3 with
// set_tid, as checkpoint/restore does), with every signal blocked so that
// whatever the launcher sends to that id stays pending where the test can
// see it; a SIGKILL would end it.
TEST(Running, NothingReachesReapedChildsIdOnceReused) {
  Process p = harness::spawn_launcher({harness::probe_path(), "wait-signal"});
  const pid_t command = running_command(p);
  ASSERT_GT(command, 0) << "the command never ran with the launcher waiting";
  ASSERT_EQ(kill(command, SIGTERM), 0);
  // At once, or a second after if the notice came before the sleep.
  ASSERT_TRUE(harness::wait_line(p, "sup!", 6, kBeat + harness::kHang));

  const harness::Impostor impostor(command);
  if (impostor.unchoosable()) {
    GTEST_SKIP() << "cannot choose a process id here: "
                 << std::strerror(impostor.error);
  }
  ASSERT_EQ(impostor.pid, command)
      << "the id is still taken or lost: " << std::strerror(impostor.error);

  ASSERT_TRUE(harness::wait_line(p, "sup!", 9, 3 * kBeat + harness::kHang));
  EXPECT_EQ(harness::pending_signals(impostor.pid), 0U)
      << "a signal went to the reaped child's id";
  // The check above could have seen one.
  ASSERT_EQ(kill(impostor.pid, SIGURG), 0);
  EXPECT_EQ(harness::pending_signals(impostor.pid), harness::sig_bit(SIGURG));

  const double interrupted_at = harness::elapsed(p);
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::exit_at_once(p, interrupted_at));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
  EXPECT_TRUE(harness::alive(impostor.pid)) << "the launcher killed it";
  EXPECT_EQ(harness::pending_signals(impostor.pid), harness::sig_bit(SIGURG))
      << "the launcher's end signalled the reaped child's id";
}

// The same without a chosen id, where clone3 cannot place one: strace lists
// every signal the launcher sends, and none may go to its child's id once
// the child has been reaped.
TEST(Running, NothingIsSentToReapedChildsIdTraced) {
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to see the signals sent");
  }
  harness::TempDir dir;
  const std::string trace = dir.file("trace");
  const std::string calls =
      "trace=kill,tkill,tgkill,pidfd_send_signal,rt_sigqueueinfo,"
      "rt_tgsigqueueinfo,wait4";
  const harness::Options options = harness::under_strace(
      {"--seccomp-bpf", "-e", calls, "-e", "signal=none", "-o", trace},
      {harness::probe_path(), "wait-signal"});
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_line(
      p, "probe ready", 1, harness::until_command(p) + harness::kStraceStart))
      << p.out << p.err;
  const pid_t launcher = harness::only_child(p.pid, kLate);
  ASSERT_GT(launcher, 0);
  ASSERT_TRUE(harness::wait_waiting(launcher, harness::kHang));
  const pid_t command = harness::only_child(launcher, 0);
  ASSERT_GT(command, 0);
  ASSERT_EQ(kill(command, SIGTERM), 0);
  ASSERT_TRUE(harness::wait_line(p, "sup!", 8, 3 * kBeat + harness::kHang));
  const double interrupted_at = harness::elapsed(p);
  ASSERT_EQ(kill(launcher, SIGINT), 0);
  ASSERT_TRUE(harness::exit_at_once(p, interrupted_at));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);

  // "PID kill(TARGET, SIG) = 0"; a wait4 that returns the child reaps it,
  // whole or as "<... wait4 resumed>".
  std::ifstream in(trace);
  const std::string id = std::to_string(command);
  const std::string own = std::to_string(launcher) + " ";
  const std::string reap = " = " + id;
  std::string line;
  int ticks = 0;
  bool reaped = false;
  std::string after;
  while (std::getline(in, line)) {
    if (line.compare(0, own.size(), own) != 0) continue;
    if (line.find("wait4") != std::string::npos) {
      reaped = reaped || (line.size() > reap.size() &&
                          line.compare(line.size() - reap.size(),
                                       std::string::npos, reap) == 0);
    } else if (line.find("(" + id + ",") == std::string::npos) {
      continue;
    } else if (reaped) {
      after += line + "\n";
    } else {
      ticks += line.find("SIGURG") != std::string::npos;
    }
  }
  EXPECT_EQ(ticks, 5) << "the trace shows the handshake's ticks";
  EXPECT_TRUE(reaped) << "the trace shows the reap";
  EXPECT_EQ(after, "") << "sent after the reap";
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
  // How long a later heartbeat's write is held, the one after the first
  // resumed beat; 0 for none.
  double later_hold = 0;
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
    if (!harness::within(harness::kHang, [] {
          return harness::signal_set(getpid(), "TracerPid:") != 0;
        })) {
      _exit(126);
    }
  };
  Process p = harness::spawn(options);
  // Held until strace is gone (at most ten seconds).
  Process tracer = harness::hold_call(p.pid, "write", harness::delay_enter(10),
                                      harness::kHang);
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
    return harness::within(harness::kHang, [&] {
      watch();
      return harness::wait_line(p, "ya va!", n, 0.001);
    });
  };
  ASSERT_TRUE(harness::wait_caught(child, SIGURG, 10));
  for (int n = 1; n <= 4; ++n) {
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(answered(n)) << "answer " << n;
  }
  ASSERT_TRUE(harness::within(harness::until_beat(p, 1), [&] {
    watch();
    return held_at != 0;
  })) << "the first heartbeat was not held";
  ASSERT_EQ(kill(child, SIGURG), 0);
  ASSERT_TRUE(answered(5)) << "answer 5";
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    return (harness::signal_set(p.pid, "ShdPnd:") & harness::sig_bit(SIGINT)) !=
           0;
  })) << "no launch notice pending";
  ASSERT_TRUE(harness::wait_in_syscall(p.pid, SYS_write, 0))
      << "the heartbeat's write is no longer held";
  while (harness::now() < held_at + kHold) harness::pause_briefly();
  ASSERT_EQ(kill(tracer.pid, SIGTERM), 0);
  ASSERT_TRUE(harness::wait_exit(tracer, harness::kHang))
      << "strace did not detach";
  ASSERT_TRUE(harness::wait_line(p, "sup!", 1, harness::kHang));
  ASSERT_TRUE(harness::wait_waiting(p.pid, harness::kHang))
      << "the notice was not taken";

  while (harness::now() < held_at + death.at) harness::pause_briefly();
  const double killed = harness::now();
  if (death.at < 1 && killed - held_at >= kLatestBefore) {
    GTEST_SKIP() << "too late to place the death before the old grid's beat: "
                    "strace let the write go too slowly on this machine";
  }
  ASSERT_EQ(kill(child, SIGTERM), 0);
  const double killed_at = killed - p.start;

  if (death.later_hold > 0) {
    // Attached before the beat after the first resumed one, or too late.
    ASSERT_TRUE(harness::wait_line(p, "sup!", 2, 4)) << p.out;
    Process later = harness::hold_call(
        p.pid, "write", harness::delay_enter(death.later_hold), harness::kHang);
    ASSERT_GT(later.pid, 0) << "strace did not attach";
    harness::pump_for(p, 0.01);
    if (harness::count_lines(p, "sup!") != 2) {
      GTEST_SKIP() << "strace attached too late to hold the beat after the "
                      "first resumed one";
    }
    ASSERT_TRUE(harness::wait_line(p, "sup!", 5, 5)) << p.out;
  }
  ASSERT_TRUE(harness::wait_line(p, "sup!", 3, 2 * kBeat + harness::kHang))
      << p.out;
  const std::vector<double> beats = harness::times_of(p, "sup!");
  EXPECT_NEAR(beats[1] - killed_at, 1.0, harness::kLate);
  // A beat held part of a second keeps the grid.
  EXPECT_NEAR(beats[2] - beats[1], 1.0 + death.later_hold, harness::kLate);
  if (death.later_hold > 0) {
    EXPECT_NEAR(beats[3] - beats[1], 2.0, harness::kLate) << "on the grid";
    EXPECT_NEAR(beats[4] - beats[1], 3.0, harness::kLate) << "on the grid";
  }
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

INSTANTIATE_TEST_SUITE_P(
    Running, NoticeOutsideTheSleep,
    testing::Values(Death{"BeforeTheOldGridsBeat", 0},
                    Death{"AfterTheOldGridsBeat", 1.5},
                    // The command lives on after the notice: the grid is
                    // the death's, not the notice's.
                    Death{"LivingOnAfterTheNotice", kHold + 0.65},
                    // A later beat held part of a second keeps the grid.
                    Death{"LaterBeatHeldPartOfASecond", 0, 0.65}),
    [](const testing::TestParamInfo<Death>& info) {
      return std::string(info.param.name);
    });

// The notice is taken while a heartbeat's write waits on a full pipe: strace
// holds the first heartbeat's write while five outside ticks complete the
// count, the test fills the pipe meanwhile, and the held write meets it
// with the notice pending. The command is killed, and the pipe drains half
// a second later: that heartbeat is finished then, and the next comes a
// second after the command's death, not a second after the drain.
TEST(Running, NoticeTakenInAWriteOnAFullPipeKeepsASecondFromTheDeath) {
  constexpr double kWriteHold = 1.0;  // long enough for the ticks and the fill
  constexpr double kDrainAt = 0.5;    // after the death, well under a second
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
      p.pid, "write", harness::delay_enter(kWriteHold), harness::kHang);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach";
  SKIP_IF_ATTACHED_LATE("strace", p.start + 0.8, "before the first beat");
  ASSERT_TRUE(
      harness::wait_in_syscall(p.pid, SYS_write, harness::until_beat(p, 1)))
      << "the first heartbeat was not held";
  const double held_at = harness::now();
  pid_t child = -1;  // the command once launched, the same process
  child = harness::only_child(p.pid, 1);
  ASSERT_GT(child, 0);
  for (int n = 1; n <= 5; ++n) {
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(harness::wait_line(p, "ya va!", n, harness::kHang))
        << "answer " << n;
  }
  ASSERT_TRUE(harness::wait_line(p, "probe ready", 1, harness::kHang));
  // A writer of the test's own fills the pipe behind the held write.
  const std::string out = "/proc/" + std::to_string(p.pid) + "/fd/1";
  const int filler = open(out.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(filler, 0) << out << ": " << std::strerror(errno);
  ASSERT_TRUE(harness::fill_pipe(filler));
  close(filler);
  if (harness::now() - held_at >= kWriteHold) {
    GTEST_SKIP() << "too late to force it: the ticks, the command's start "
                    "and the fill outlasted the held write on this machine";
  }
  ASSERT_NE(harness::signal_set(p.pid, "ShdPnd:") & harness::sig_bit(SIGINT),
            0U)
      << "the notice is not waiting for the held write";

  ASSERT_TRUE(harness::wait_waiting(p.pid, kWriteHold + 1))
      << "the notice was not taken";
  const double killed_at = harness::now() - p.start;
  ASSERT_EQ(kill(child, SIGTERM), 0);
  ASSERT_TRUE(harness::wait_in_syscall(p.pid, SYS_write, harness::kHang))
      << "the heartbeat's write did not go on waiting";
  while (harness::now() - p.start < killed_at + kDrainAt) {
    harness::pause_briefly();
  }
  const double drained_at = harness::now() - p.start;
  ASSERT_TRUE(harness::wait_line(p, "sup!", 3, 2 * kBeat + harness::kHang));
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

constexpr char kGdb[] = "/usr/bin/gdb";

// Attaches gdb to pid and holds it, stopped, at the second entry of function;
// the tracer writes "held" once it does, and lets pid go on, with whatever
// signal came meanwhile delivered right there, once the file release
// exists. Its pid is -1 when gdb could not be started.
Process hold_at_entry(pid_t pid, const std::string& function,
                      const std::string& release) {
  harness::Options hold;
  hold.file = kGdb;
  // SIGINT is gdb's own unless told otherwise: pass it on, silently. The
  // first entry is let go: the attach itself stops pid for a while, and
  // the call that follows it may come late. The detach puts the breakpoint's
  // instruction back and leaves pid at the function's entry, where a pending
  // signal is then taken.
  hold.argv = {
      kGdb,  "-q",
      "-nx", "-batch",
      "-p",  std::to_string(pid),
      "-ex", "handle SIGINT nostop noprint pass",
      "-ex", "break " + function,
      "-ex", "ignore 1 1",
      "-ex", "continue",
      "-ex", "echo held\\n",
      "-ex", "shell while [ ! -e '" + release + "' ]; do sleep 0.01; done",
      "-ex", "detach"};
  return harness::spawn(hold);
}

TEST(Running, IgnoredInterruptAfterANoticeBeforeTheSleepKeepsTheBeat) {
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user sleeps in calls of its own, where gdb would break instead "
        "of in the launcher's");
  }
  if (!harness::have_gdb()) {
    SKIP_WITHOUT_TOOL("needs gdb to hold the parent at its sleep");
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
  ASSERT_TRUE(harness::wait_caught(p.pid, SIGINT, harness::kHang));
  Process tracer = hold_at_entry(p.pid, "clock_nanosleep", release);
  ASSERT_GT(tracer.pid, 0) << "gdb did not start";
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    return harness::signal_set(p.pid, "TracerPid:") != 0;
  })) << "gdb did not attach";
  // Attached in the sleep before the third beat at the latest, it holds the
  // second sleep after, before the fifth tick. gdb has taken 3.4 s to hold
  // the sanitized parent on two busy CPUs, and 6.6 s on one.
  SKIP_IF_ATTACHED_LATE("gdb", p.start + 2.5 * kBeat,
                        "in the parent's sleep before its third beat");
  ASSERT_TRUE(harness::wait_line(tracer, "held", 1, 2 * kBeat + harness::kHang))
      << "gdb never held the parent at its sleep";
  // The held pass has written its beat and sent its tick; the next beat of
  // the grid is due a whole second after the spawn, or later.
  harness::pump_for(p, 0.05);
  const size_t held = harness::count_lines(p, "sup!");
  ASSERT_EQ(harness::count_lines(p, "ya va!"), held)
      << "the held pass's tick was not answered";
  ASSERT_LT(held, 5U) << "the parent's own ticks launched";
  const double old_beat = static_cast<double>(held) + 1;
  pid_t child = -1;
  child = harness::only_child(p.pid, 1);
  ASSERT_GT(child, 0);
  for (size_t n = held + 1; n <= 5; ++n) {
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(
        harness::wait_line(p, "ya va!", static_cast<int>(n), harness::kHang))
        << "answer " << n;
  }
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    return (harness::signal_set(p.pid, "ShdPnd:") & harness::sig_bit(SIGINT)) !=
           0;
  })) << "no notice pending at the held parent";
  harness::write_file(release, "", 0644);
  ASSERT_TRUE(harness::wait_waiting(p.pid, harness::kHang))
      << "the notice was not taken";
  ASSERT_TRUE(harness::wait_line(p, "probe ready", 1, harness::kHang)) << p.out;
  ASSERT_TRUE(harness::wait_exit(tracer, harness::kHang)) << tracer.out;
  const double killed_at = harness::now() - p.start;
  ASSERT_EQ(kill(child, SIGTERM), 0);
  ASSERT_TRUE(
      harness::wait_in_syscall(p.pid, SYS_clock_nanosleep, harness::kHang))
      << "the parent did not go back to its sleep";
  if (harness::now() - p.start >= old_beat - kTakenAllowance) {
    GTEST_SKIP() << "too late to force it: the old grid's beat is due, gdb "
                    "let the parent go too slowly on this machine";
  }
  ASSERT_EQ(kill(p.pid, SIGINT), 0);

  ASSERT_TRUE(harness::wait_line(p, "sup!", static_cast<int>(held) + 2,
                                 2 * kBeat + harness::kHang))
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

// The same hold at the entry of the sleep, with SIGINT at its default and
// the command killed half a second after the old grid's beat: the sleep
// the parent then begins has run out by the time the handler returns, yet
// the notice came before it began, and only the instant the notice was
// taken says so. The first beat comes a second after the death.
TEST(Running, NoticeBeforeTheSleepDeathAfterTheOldBeatKeepsASecond) {
  constexpr double kAfterTheOldBeat = 0.5;
  if (!harness::have_gdb()) {
    SKIP_WITHOUT_TOOL("needs gdb to hold the parent at its sleep");
  }
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "gdb would break in the emulator's own sleep, not the launcher's");
  }
  if (harness::sanitized_start() > 0) {
    GTEST_SKIP() << "gdb reads the sanitized build too slowly to place the "
                    "hold and the release within the second this test needs";
  }
  harness::TempDir dir;
  const std::string release = dir.file("release");
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(),
                  "wait-signal"};
  options.in_child = [] { harness::without_leak_check(); };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_caught(p.pid, SIGINT, 2));
  Process tracer = hold_at_entry(p.pid, "clock_nanosleep", release);
  ASSERT_GT(tracer.pid, 0) << "gdb did not start";
  ASSERT_TRUE(harness::wait_line(tracer, "held", 1, 10))
      << "gdb never held the parent at its sleep";
  harness::pump_for(p, 0.05);
  const size_t held = harness::count_lines(p, "sup!");
  ASSERT_EQ(harness::count_lines(p, "ya va!"), held)
      << "the held pass's tick was not answered";
  if (held >= 5) GTEST_SKIP() << "gdb held the parent too late: it launched";
  const double old_beat = harness::times_of(p, "sup!").back() + kBeat;
  pid_t child = -1;
  child = harness::only_child(p.pid, 1);
  ASSERT_GT(child, 0);
  for (size_t n = held + 1; n <= 5; ++n) {
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(
        harness::wait_line(p, "ya va!", static_cast<int>(n), harness::kHang))
        << "answer " << n;
  }
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    return (harness::signal_set(p.pid, "ShdPnd:") & harness::sig_bit(SIGINT)) !=
           0;
  })) << "no notice pending at the held parent";
  if (harness::now() - p.start > old_beat - kTakenAllowance) {
    GTEST_SKIP() << "the ticks took too long: the old grid's beat is due";
  }
  harness::write_file(release, "", 0644);
  ASSERT_TRUE(harness::wait_waiting(p.pid, harness::kHang))
      << "the notice was not taken";
  ASSERT_TRUE(harness::wait_line(p, "probe ready", 1, harness::kHang)) << p.out;
  ASSERT_TRUE(harness::wait_exit(tracer, 5)) << tracer.out;
  while (harness::now() - p.start < old_beat + kAfterTheOldBeat) {
    harness::pause_briefly();
  }
  const double killed_at = harness::now() - p.start;
  ASSERT_EQ(kill(child, SIGTERM), 0);

  ASSERT_TRUE(harness::wait_line(p, "sup!", static_cast<int>(held) + 2, 4))
      << p.out;
  const std::vector<double> beats = harness::times_of(p, "sup!");
  EXPECT_NEAR(beats[held] - killed_at, 1.0, harness::kLate);
  EXPECT_NEAR(beats[held + 1] - beats[held], 1.0, harness::kLate);
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, 5));
  EXPECT_EQ(p.out, harness::repeat("sup!\nya va!\n", held) +
                       harness::repeat("ya va!\n", 5 - held) + "probe ready\n" +
                       harness::repeat("sup!\n", beats.size() - held));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
}

// Started with SIGINT ignored, an ignored interrupt cuts the parent's sleep
// short, and the launch notice is taken after it, before the sleep goes on:
// gdb, attached in the sleep, lets it run until the sleep returns (finish),
// and holds the parent there, or further on at its next reading of the
// clock once the sleep's deadline has passed, while outside ticks complete
// the count. The cut was the ignored interrupt's, not the notice's: the
// notice came before the sleep went on, and the first beat comes a second
// after the death, as for a notice taken before the sleep began.
struct AfterACut {
  const char* name;
  std::vector<std::string> on;  // gdb's commands after the finish
  bool past_the_deadline;       // released once the old beat's time passed
};

void PrintTo(const AfterACut& c, std::ostream* os) { *os << c.name; }

class NoticeAfterAnIgnoredCut : public testing::TestWithParam<AfterACut> {};

TEST_P(NoticeAfterAnIgnoredCut, KeepsASecondFromTheDeath) {
  const AfterACut where = GetParam();
  if (!harness::have_gdb()) {
    SKIP_WITHOUT_TOOL("needs gdb to hold the parent after its sleep");
  }
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "gdb would hold the emulator's own sleep, not the launcher's");
  }
  if (harness::sanitized_start() > 0) {
    GTEST_SKIP() << "gdb reads the sanitized build too slowly to attach "
                    "within the second this test needs";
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
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 1, harness::until_beat(p, 1)))
      << p.out;
  const double old_beat = harness::times_of(p, "sup!").back() + kBeat;
  // SIGINT is gdb's own unless told otherwise: pass it on, silently.
  harness::Options hold;
  hold.file = "/usr/bin/gdb";
  hold.argv = {"gdb", "-q",
               "-nx", "-batch",
               "-p",  std::to_string(p.pid),
               "-ex", "handle SIGINT nostop noprint pass",
               "-ex", "echo attached\\n",
               "-ex", "finish"};
  for (const std::string& command : where.on) {
    hold.argv.insert(hold.argv.end(), {"-ex", command});
  }
  hold.argv.insert(hold.argv.end(), {"-ex", "echo held\\n", "-ex",
                                     "shell while [ ! -e '" + release +
                                         "' ]; do sleep 0.01; done",
                                     "-ex", "detach"});
  Process tracer = harness::spawn(hold);
  ASSERT_TRUE(harness::wait_line(tracer, "attached", 1, 5))
      << "gdb did not attach";
  if (harness::now() - p.start > old_beat - kTakenAllowance ||
      harness::count_lines(p, "sup!") != 1) {
    GTEST_SKIP() << "gdb attached too late to cut the first sleep";
  }
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_line(tracer, "held", 1, 2))
      << "gdb never held the parent after its sleep";
  // clock_nanosleep's value: EINTR, the cut; 0 had the sleep run out.
  const bool cut = tracer.out.find("Value returned is $1 = " +
                                   std::to_string(EINTR)) != std::string::npos;
  if (!cut) GTEST_SKIP() << "the sleep ran out before the interrupt came";
  ASSERT_EQ(harness::count_lines(p, "sup!"), 1U);
  const pid_t child = harness::only_child(p.pid, 1);
  ASSERT_GT(child, 0);
  for (int n = 2; n <= 5; ++n) {
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(harness::wait_line(p, "ya va!", n, harness::kHang))
        << "answer " << n;
  }
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    return (harness::signal_set(p.pid, "ShdPnd:") & harness::sig_bit(SIGINT)) !=
           0;
  })) << "no notice pending at the held parent";
  if (where.past_the_deadline) {
    while (harness::now() - p.start < old_beat + kTakenAllowance) {
      harness::pause_briefly();
    }
  }
  harness::write_file(release, "", 0644);
  ASSERT_TRUE(harness::wait_waiting(p.pid, harness::kHang))
      << "the notice was not taken";
  ASSERT_TRUE(harness::wait_line(p, "probe ready", 1, harness::kHang)) << p.out;
  ASSERT_TRUE(harness::wait_exit(tracer, 5)) << tracer.out;
  const double killed_at = harness::now() - p.start;
  ASSERT_EQ(kill(child, SIGTERM), 0);

  ASSERT_TRUE(harness::wait_line(p, "sup!", 3, 4)) << p.out;
  const std::vector<double> beats = harness::times_of(p, "sup!");
  EXPECT_NEAR(beats[1] - killed_at, 1.0, harness::kLate);
  EXPECT_NEAR(beats[2] - beats[1], 1.0, harness::kLate);
  ASSERT_EQ(kill(p.pid, SIGTERM), 0);
  ASSERT_TRUE(harness::wait_exit(p, 5));
  EXPECT_EQ(harness::term_signal(p), SIGTERM);
  EXPECT_EQ(p.out, "sup!\n" + harness::repeat("ya va!\n", 5) + "probe ready\n" +
                       harness::repeat("sup!\n", beats.size() - 1));
  EXPECT_EQ(p.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Running, NoticeAfterAnIgnoredCut,
    testing::Values(
        // Right where the cut sleep returns.
        AfterACut{"AsTheSleepReturns", {}, false},
        // At the clock's reading that follows, past the sleep's deadline.
        AfterACut{"AtTheClockPastTheDeadline",
                  {"break clock_gettime", "continue"},
                  true}),
    [](const testing::TestParamInfo<AfterACut>& info) {
      return std::string(info.param.name);
    });

// The notice lands while the parent is about to send a tick: gdb holds it
// at the entry of a tick's kill, past its check that the child is not
// reaped, while outside ticks complete the count. Since SIGINT is held off
// from that check to the kill, the tick goes to the live child (the
// command by then) and the notice is taken after it; taken at the kill's
// entry, it would have the handler reap the command before the kill, and
// the tick would go to the reaped id. strace, attached while the parent
// waits, lists what it sends once the command is killed.
TEST(Running, NoticeAtATicksKillSendsNothingToTheReapedId) {
  if (!harness::have_gdb()) {
    SKIP_WITHOUT_TOOL("needs gdb to hold the parent at a tick");
  }
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to see the signals sent");
  }
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "gdb would break in the emulator's own kill, not the launcher's");
  }
  harness::TempDir dir;
  const std::string release = dir.file("release");
  const std::string trace = dir.file("trace");
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(),
                  "wait-signal"};
  options.in_child = [] { harness::without_leak_check(); };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_caught(p.pid, SIGINT, 2));
  Process tracer = hold_at_entry(p.pid, "kill", release);
  ASSERT_GT(tracer.pid, 0) << "gdb did not start";
  ASSERT_TRUE(harness::wait_line(tracer, "held", 1, 10))
      << "gdb never held the parent at a tick";
  harness::pump_for(p, 0.05);
  // The held tick's beat is written, its answer not.
  const size_t held = harness::count_lines(p, "sup!");
  ASSERT_EQ(harness::count_lines(p, "ya va!") + 1, held);
  if (held >= 5) GTEST_SKIP() << "gdb held the parent too late: the fifth";
  const pid_t child = harness::only_child(p.pid, 1);
  ASSERT_GT(child, 0);
  for (size_t n = held; n <= 5; ++n) {
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(
        harness::wait_line(p, "ya va!", static_cast<int>(n), harness::kHang))
        << "answer " << n;
  }
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    return (harness::signal_set(p.pid, "ShdPnd:") & harness::sig_bit(SIGINT)) !=
           0;
  })) << "no notice pending at the held parent";
  harness::write_file(release, "", 0644);
  ASSERT_TRUE(harness::wait_waiting(p.pid, harness::kHang))
      << "the notice was not taken";
  ASSERT_TRUE(harness::wait_line(p, "probe ready", 1, harness::kHang)) << p.out;
  ASSERT_TRUE(harness::wait_exit(tracer, 5)) << tracer.out;

  harness::Options watch;
  watch.file = "/usr/bin/strace";
  watch.argv = {"strace",
                "-p",
                std::to_string(p.pid),
                "-e",
                "trace=kill,tkill,tgkill,pidfd_send_signal,wait4",
                "-e",
                "signal=none",
                "-o",
                trace};
  Process watcher = harness::spawn(watch);
  ASSERT_TRUE(harness::within(5, [&] {
    return harness::signal_set(p.pid, "TracerPid:") != 0;
  })) << "strace did not attach";
  ASSERT_EQ(kill(child, SIGTERM), 0);
  ASSERT_TRUE(harness::wait_line(p, "sup!", static_cast<int>(held) + 2,
                                 2 * kBeat + kLate))
      << p.out;
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, 5));
  ASSERT_TRUE(harness::wait_exit(watcher, 5));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);

  std::ifstream in(trace);
  const std::string reaped = " = " + std::to_string(child);
  const std::string to_child = "(" + std::to_string(child) + ",";
  std::string line;
  bool reap = false;
  std::string after;
  while (std::getline(in, line)) {
    if (line.find("wait4") != std::string::npos) {
      reap = reap || (line.size() > reaped.size() &&
                      line.compare(line.size() - reaped.size(),
                                   std::string::npos, reaped) == 0);
    } else if (reap && line.find(to_child) != std::string::npos) {
      after += line + "\n";
    }
  }
  EXPECT_TRUE(reap) << "the trace shows no reap";
  EXPECT_EQ(after, "") << "sent to the reaped child's id";
}

}  // namespace
