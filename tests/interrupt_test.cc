// Signals around the command: the silent wait while it runs, its end by a
// signal, interrupts to the whole group, and ticks from outside.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  if (!harness::wait_line(p, "probe ready", 1,
                          harness::until_beat(p, harness::kHandshakeBeats)) ||
      !harness::wait_waiting(p.pid, kLate)) {
    return -1;
  }
  return harness::only_child(p.pid, 3);
}

// The time of the nth (1-based) stdout line equal to text, or -1.
double time_of(const Process& p, const std::string& text, size_t nth) {
  const std::vector<double> times = harness::times_of(p, text);
  return times.size() >= nth ? times[nth - 1] : -1;
}

double elapsed(const Process& p) { return harness::now() - p.start; }

// Once the child is gone at `at`, heartbeat `first` comes at once (the cut
// sleep is dropped) and two more a second apart; the child is reaped.
void expect_resumed(Process& p, size_t first, double at, pid_t child) {
  ASSERT_TRUE(harness::wait_line(p, "sup!", static_cast<int>(first) + 2,
                                 2 * kBeat + kLate));
  EXPECT_GE(time_of(p, "sup!", first), at);
  EXPECT_LE(time_of(p, "sup!", first), at + kLate);
  for (size_t n = first + 1; n <= first + 2; ++n) {
    EXPECT_NEAR(time_of(p, "sup!", n) - time_of(p, "sup!", n - 1), kBeat, kLate)
        << "heartbeat " << n;
  }
  EXPECT_FALSE(harness::alive(child));
  EXPECT_TRUE(harness::children_of(p.pid).empty()) << "reaped";
}

std::string probe_line(const std::string& mode) {
  return std::to_string(harness::probe_path().size()) + ":" +
         harness::probe_path() + "\n" + std::to_string(mode.size()) + ":" +
         mode + "\n";
}

TEST(Interrupt, NoHeartbeatWhileCommandRuns) {
  // Long enough for two heartbeats to fall due.
  constexpr double kRuns = 2.5 * kBeat;
  Process p = harness::spawn_launcher(
      {harness::probe_path(), "sleep", std::to_string(kRuns)});
  ASSERT_TRUE(harness::wait_run(p, kRuns));
  EXPECT_EQ(p.out, harness::handshake_text() + "probe start\nprobe end\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
  EXPECT_GE(time_of(p, "probe end", 1) - time_of(p, "probe start", 1),
            2 * kBeat);
}

// The fifth tick comes from outside, half a second after a beat, so that
// the launch notice cuts the parent's sleep for sure: after the
// parent's own fifth tick it may as well land just before the sleep, and
// then the heartbeat rightly resumes a second after the death instead.
TEST(Interrupt, CommandEndedBySignalResumesHeartbeatWithoutTicks) {
  Process p = harness::spawn_launcher({harness::probe_path(), "wait-signal"});
  // Found first, so that nothing but the answer lies between the fourth
  // beat and the fifth tick.
  const pid_t child = harness::only_child(p.pid, harness::until_beat(p, 0));
  ASSERT_GT(child, 0);
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 4, harness::until_beat(p, 4)));
  const double fifth_at = time_of(p, "sup!", 4) + kBeat / 2;
  ASSERT_LT(elapsed(p), fifth_at) << "too late to place the fifth tick";
  while (elapsed(p) < fifth_at) harness::pause_briefly();
  ASSERT_EQ(kill(child, SIGURG), 0);
  const pid_t command = running_command(p);
  ASSERT_GT(command, 0) << "the command never ran with the launcher waiting";
  const double killed_at = elapsed(p);
  ASSERT_EQ(kill(command, SIGTERM), 0);

  ASSERT_NO_FATAL_FAILURE(expect_resumed(p, 5, killed_at, command));

  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, kLate));
  const size_t beats = harness::times_of(p, "sup!").size();
  ASSERT_GE(beats, 7U);
  EXPECT_EQ(p.out, repeat("sup!\nya va!\n", 4) + "ya va!\nprobe ready\n" +
                       repeat("sup!\n", beats - 4));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
}

// An interrupt taken after the parent's sleep ran out but before the parent
// went on, as when the timer fires while a loaded machine has no processor
// for it: strace holds the first sleep's return, and the interrupt, sent to
// the parent alone meanwhile, is taken as the held call returns. The
// heartbeat then due is written as the handler returns, not a second later;
// the next follow one second apart.
TEST(Interrupt, TakenAfterTheSleepRanOutTheDueBeatComesAsTheHandlerReturns) {
  constexpr double kHold = 0.4;  // how long strace holds the sleep's return
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the sleep's return");
  }
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Process p = harness::spawn_launcher({harness::probe_path(), "touch", marker});
  Process tracer = harness::hold_call(
      p.pid, "clock_nanosleep",
      "delay_exit=" + std::to_string(static_cast<int>(kHold * 1e6)) + ":when=1",
      0.8);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach before the first beat";
  const pid_t child = harness::only_child(p.pid, 3);
  ASSERT_GT(child, 0);
  const double due = harness::sleeping_until(p.pid, 0.5) - p.start;
  ASSERT_GT(due, 0) << "the parent is not in its first sleep";

  // Half-way through the hold.
  while (elapsed(p) < due + kHold / 2) harness::pause_briefly();
  ASSERT_EQ(harness::state_of(p.pid), 't') << "the sleep's return is not held";
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  harness::pump_for(p, 0.01);
  ASSERT_EQ(harness::state_of(p.pid), 't') << "the hold ended too soon";
  ASSERT_TRUE(p.out_lines.empty()) << "a heartbeat came before the interrupt";
  ASSERT_TRUE(harness::alive(child)) << "the interrupt was taken too soon";

  // The handler ends in reaping the cancelled child.
  double reaped_at = -1;
  ASSERT_TRUE(harness::within(kHold + 1, [&] {
    harness::pump_for(p, 0.001);
    if (!harness::children_of(p.pid).empty()) return false;
    reaped_at = elapsed(p);
    return true;
  })) << "the cancelled child was not reaped";
  ASSERT_TRUE(harness::wait_line(p, "sup!", 3, 4));
  const std::vector<double> beats = harness::times_of(p, "sup!");
  EXPECT_NEAR(beats[0], reaped_at, harness::kLate)
      << "the due heartbeat, at once";
  for (size_t n = 1; n < 3; ++n) {
    EXPECT_NEAR(beats[n] - beats[n - 1], 1, harness::kLate)
        << "heartbeat " << n + 1;
  }

  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, 5));
  EXPECT_EQ(p.out, repeat("sup!\n", harness::times_of(p, "sup!").size()));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
  EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
}

// Puts a process of the test's own at the reaped child's id (clone3 with
// set_tid, as checkpoint/restore does), with every signal blocked so that
// whatever the launcher sends to that id stays pending where the test can
// see it; a SIGKILL would end it.
TEST(Interrupt, NothingReachesReapedChildsIdOnceReused) {
  Process p = harness::spawn_launcher({harness::probe_path(), "wait-signal"});
  const pid_t command = running_command(p);
  ASSERT_GT(command, 0) << "the command never ran with the launcher waiting";
  ASSERT_EQ(kill(command, SIGTERM), 0);
  // At once, or a second after if the notice came before the sleep.
  ASSERT_TRUE(harness::wait_line(p, "sup!", 6, kBeat + kLate));

  const harness::Impostor impostor(command);
  if (impostor.unchoosable()) {
    GTEST_SKIP() << "cannot choose a process id here: "
                 << std::strerror(impostor.error);
  }
  ASSERT_EQ(impostor.pid, command)
      << "the id is still taken or lost: " << std::strerror(impostor.error);

  ASSERT_TRUE(harness::wait_line(p, "sup!", 9, 3 * kBeat + kLate));
  EXPECT_EQ(harness::pending_signals(impostor.pid), 0U)
      << "a signal went to the reaped child's id";
  // The check above could have seen one.
  ASSERT_EQ(kill(impostor.pid, SIGURG), 0);
  EXPECT_EQ(harness::pending_signals(impostor.pid), harness::sig_bit(SIGURG));

  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, kLate));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
  EXPECT_TRUE(harness::alive(impostor.pid)) << "the launcher killed it";
  EXPECT_EQ(harness::pending_signals(impostor.pid), harness::sig_bit(SIGURG))
      << "the launcher's end signalled the reaped child's id";
}

// The same without a chosen id, where clone3 cannot place one: strace lists
// every signal the launcher sends, and none may go to its child's id once
// the child has been reaped.
TEST(Interrupt, NothingIsSentToReapedChildsIdTraced) {
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to see the signals sent");
  }
  harness::TempDir dir;
  const std::string trace = dir.file("trace");
  const harness::Options options = harness::under_strace(
      {"--seccomp-bpf", "-e",
       "trace=kill,tkill,tgkill,pidfd_send_signal,rt_sigqueueinfo,"
       "rt_tgsigqueueinfo,wait4",
       "-e", "signal=none", "-o", trace},
      {harness::probe_path(), "wait-signal"});
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_line(
      p, "probe ready", 1,
      harness::until_beat(p, harness::kHandshakeBeats) + harness::kStraceStart))
      << p.out << p.err;
  const pid_t launcher = harness::only_child(p.pid, kLate);
  ASSERT_GT(launcher, 0);
  ASSERT_TRUE(harness::wait_waiting(launcher, kLate));
  const std::vector<pid_t> kids = harness::children_of(launcher);
  ASSERT_EQ(kids.size(), 1U);
  const pid_t command = kids[0];
  ASSERT_EQ(kill(command, SIGTERM), 0);
  ASSERT_TRUE(harness::wait_line(p, "sup!", 8, 3 * kBeat + kLate));
  ASSERT_EQ(kill(launcher, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, kLate));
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

TEST(Interrupt, GroupInterruptDuringHandshakeCancelsLaunch) {
  harness::TempDir tmp;
  const std::string started = tmp.file("started");
  Process p =
      harness::spawn_launcher({harness::probe_path(), "touch", started});
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 2, harness::until_beat(p, 2)));
  const pid_t child = harness::only_child(p.pid, kLate);
  ASSERT_GT(child, 0);
  const double interrupted_at = elapsed(p);
  ASSERT_EQ(killpg(p.pid, SIGINT), 0);

  ASSERT_NO_FATAL_FAILURE(expect_resumed(p, 3, interrupted_at, child));

  ASSERT_EQ(killpg(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, kLate));
  const size_t beats = harness::times_of(p, "sup!").size();
  ASSERT_GE(beats, 5U);
  EXPECT_EQ(p.out, repeat("sup!\nya va!\n", 2) + repeat("sup!\n", beats - 2));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
  EXPECT_FALSE(harness::file_exists(started)) << "the command ran";
}

// An interrupt to the parent alone in the instant after the split, while
// the parent still sets up: strace holds its first rt_sigprocmask, the
// unblock of SIGINT that comes after the handler is in place. The handler
// must already know its child, so that the cancel kills the child and
// nothing else: neither the launcher nor its group.
TEST(Interrupt, InterruptWhileTheParentSetsUpCancelsTheChildOnly) {
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the parent's set-up");
  }
  harness::TempDir tmp;
  const std::string started = tmp.file("started");
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "touch",
                  started};
  options.stop_before_exec = true;
  Process p = harness::spawn(options);
  // Room to see the hold and send the interrupt.
  Process tracer = harness::hold_call(p.pid, "rt_sigprocmask",
                                      "delay_enter=500000:when=1", 3);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach";
  ASSERT_EQ(kill(p.pid, SIGCONT), 0);
  ASSERT_TRUE(harness::wait_in_syscall(p.pid, SYS_rt_sigprocmask, 3))
      << "the parent's set-up was not held";
  const pid_t child = harness::only_child(p.pid, 1);
  ASSERT_GT(child, 0) << "no child after the split";
  ASSERT_EQ(kill(p.pid, SIGINT), 0);

  EXPECT_TRUE(harness::within(2, [&] {
    return harness::children_of(p.pid).empty();
  })) << "the child was not cancelled and reaped";
  EXPECT_FALSE(harness::alive(child));
  ASSERT_TRUE(harness::wait_line(p, "sup!", 3, 5));
  const std::vector<double> beats = harness::times_of(p, "sup!");
  for (size_t n = 1; n < beats.size(); ++n) {
    EXPECT_NEAR(beats[n] - beats[n - 1], 1, 0.35) << "heartbeat " << n + 1;
  }
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, 5));
  EXPECT_EQ(p.out, repeat("sup!\n", harness::times_of(p, "sup!").size()));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
  EXPECT_FALSE(harness::file_exists(started)) << "the command ran";
}

// The launch notice comes while the parent handles an interrupt that
// cancels: strace holds the cancel's kill while ticks from outside complete
// the count, so the child notifies and starts the command, and the notice
// waits, pending, behind the handler. Once the cancel has killed the
// command, that notice is stale: ignored, with the heartbeat going on, and
// one more interrupt is needed to end the launcher, as after any cancel.
TEST(Interrupt, NoticePendingWhileACancelIsHandledIsIgnored) {
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the cancel");
  }
  Process p = harness::spawn_launcher({harness::probe_path(), "wait-signal"});
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 2, 10));
  const pid_t child = harness::only_child(p.pid, 1);
  ASSERT_GT(child, 0);
  // Attached well before the next tick, so that the first kill it holds is
  // the cancel's; held long enough for three ticks and the command's start
  // on a loaded machine (a few milliseconds when idle).
  constexpr double kHold = 2.0;
  Process tracer = harness::hold_call(
      p.pid, "kill",
      "delay_enter=" + std::to_string(static_cast<int>(kHold * 1e6)) +
          ":when=1",
      0.8);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach before the next tick";
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  const std::vector<unsigned long> cancel = {
      SYS_kill, static_cast<unsigned long>(child), SIGKILL};
  ASSERT_TRUE(harness::within(kLate, [&] {
    const std::vector<unsigned long> call = harness::syscall_of(p.pid);
    return call.size() > 2 &&
           std::equal(cancel.begin(), cancel.end(), call.begin());
  })) << "the cancel's kill was not held";
  // The hold began no later than this.
  const double released_by = harness::now() + kHold;
  for (int n = 3; n <= 5; ++n) {
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(harness::wait_line(p, "ya va!", n, 0.3)) << "answer " << n;
  }
  ASSERT_TRUE(harness::wait_line(p, "probe ready", 1, 1));
  ASSERT_NE(harness::pending_signals(p.pid) & harness::sig_bit(SIGINT), 0U)
      << "the notice is not pending behind the cancel";

  // Once the kill is let go: the heartbeat at once, as the cut sleep is
  // dropped, and another a second later.
  ASSERT_TRUE(harness::wait_line(p, "sup!", 4,
                                 released_by + kBeat + kLate - harness::now()));
  const std::vector<double> after = harness::times_of(p, "sup!");
  EXPECT_LE(after[2], released_by - p.start + kLate)
      << "the heartbeat did not come at once";
  EXPECT_NEAR(after[3] - after[2], kBeat, kLate);
  EXPECT_FALSE(harness::alive(child)) << "the command outlived the cancel";
  EXPECT_TRUE(harness::children_of(p.pid).empty()) << "reaped";
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, 5));
  const size_t beats = harness::times_of(p, "sup!").size();
  ASSERT_GE(beats, 4U);
  EXPECT_EQ(p.out, repeat("sup!\nya va!\n", 2) + repeat("ya va!\n", 3) +
                       "probe ready\n" + repeat("sup!\n", beats - 2));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
}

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
  ASSERT_EQ(killpg(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, kLate));
  EXPECT_EQ(p.out, harness::handshake_text() + "probe ready\n");
  EXPECT_EQ(p.err, c.no_child ? harness::no_child_report() : "");
  EXPECT_EQ(harness::exit_code(p), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupInterruptWhileRunning,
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
    Cases, CommandInterruptsLauncher,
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

// Two ticks from outside after the parent's first: the parent's third
// completes the count, and each tick has its one answer.
TEST(Interrupt, OutsideTicksCountLikeTheParents) {
  Process p = harness::spawn_launcher({harness::probe_path(), "args"});
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 1, harness::until_beat(p, 1)));
  const pid_t child = harness::only_child(p.pid, kLate);
  ASSERT_GT(child, 0);
  for (int n = 2; n <= 3; ++n) {
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(harness::wait_line(p, "ya va!", n, kLate)) << "answer " << n;
  }
  ASSERT_TRUE(harness::wait_exit(p, harness::until_beat(p, 3)));
  EXPECT_EQ(p.out, "sup!\nya va!\nya va!\nya va!\n" +
                       repeat("sup!\nya va!\n", 2) + probe_line("args"));
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
  // The bytes show no fourth heartbeat; the command also came at once after
  // the third, its own start included.
  const std::vector<double> started = harness::times_of(p, "4:args");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_LE(started[0], time_of(p, "sup!", 3) + kLate);
}

// A tick that comes while the child writes its fifth answer waits behind
// the answer (the handler holds SIGURG back) and is taken before the loop
// looks at the count again, which then stands past five. strace holds that
// write while the tick is sent: it is answered like any other, and the
// launch goes ahead.
TEST(Interrupt, TickWhileTheFifthAnswerIsWrittenStillLaunches) {
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the fifth answer");
  }
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "7"};
  // The command runs traced.
  options.in_child = harness::without_leak_check;
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 4, 10));
  const pid_t child = harness::only_child(p.pid, 1);
  ASSERT_GT(child, 0);
  // Room to send the tick, and over well before the sixth beat would be due.
  Process tracer =
      harness::hold_call(child, "write", "delay_enter=300000:when=1", 0.8);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach before the fifth tick";
  ASSERT_TRUE(harness::wait_in_syscall(child, SYS_write, 2));
  const std::vector<unsigned long> call = harness::syscall_of(child);
  ASSERT_TRUE(call.size() > 3 && call[1] == 1 && call[3] == 7)
      << "the held write is not the fifth answer";
  ASSERT_EQ(kill(child, SIGURG), 0);
  EXPECT_NE(harness::pending_signals(child) & harness::sig_bit(SIGURG), 0U)
      << "the tick did not wait behind the answer";

  ASSERT_TRUE(harness::wait_exit(p, 5));
  EXPECT_EQ(p.out, harness::handshake_text() + "ya va!\nprobe exit 7\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 7);
}

// All five from outside, before the parent's first heartbeat is due. A
// launcher started with SIGINT blocked must take the notice as soon: the
// block it inherits is lifted before the first sleep, not after a tick.
class OutsideTicksAlone : public testing::TestWithParam<bool> {};

TEST_P(OutsideTicksAlone, StartCommandBeforeAnyHeartbeat) {
  const bool sigint_blocked = GetParam();
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "args"};
  options.in_child = [sigint_blocked] {
    sigset_t mask;
    sigemptyset(&mask);
    if (sigint_blocked) sigaddset(&mask, SIGINT);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
  };
  Process p = harness::spawn(options);
  // Held in its first sleep, so that no heartbeat can come before ours,
  // however slow the child is to get ready.
  ASSERT_TRUE(harness::wait_in_syscall(p.pid, SYS_clock_nanosleep, kLate));
  ASSERT_EQ(kill(p.pid, SIGSTOP), 0);
  const pid_t child = harness::only_child(p.pid, 3);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(harness::wait_caught(child, SIGURG, kLate));
  harness::pump_for(p, 0.01);
  ASSERT_EQ(p.out, "") << "the machine is too slow for this test";
  for (int n = 1; n <= 5; ++n) {
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(harness::wait_line(p, "ya va!", n, kLate)) << "answer " << n;
  }
  ASSERT_TRUE(harness::wait_line(p, "4:args", 1, kLate));
  ASSERT_EQ(kill(p.pid, SIGCONT), 0);
  ASSERT_TRUE(harness::wait_exit(p, kLate));
  EXPECT_EQ(p.out, repeat("ya va!\n", 5) + probe_line("args"));
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
}

INSTANTIATE_TEST_SUITE_P(Interrupt, OutsideTicksAlone, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "SigintBlocked"
                                             : "NothingInherited";
                         });

}  // namespace
