// Signals during the handshake (SIGNALS: During the handshake; CAVEATS):
// an interrupt, from the group, the terminal or to the parent alone, cancels
// the launch, at any instant of the parent's; ticks from outside count like
// the parent's own.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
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

// ---------------------------------------------------------------------------
// An interrupt cancels the launch.

TEST(Handshake, GroupInterruptDuringHandshakeCancelsLaunch) {
  harness::TempDir tmp;
  const std::string started = tmp.file("started");
  Process p =
      harness::spawn_launcher({harness::probe_path(), "touch", started});
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 2, harness::until_beat(p, 2)));
  const pid_t child = harness::only_child(p.pid, kLate);
  ASSERT_GT(child, 0);
  const double interrupted_at = harness::elapsed(p);
  ASSERT_EQ(killpg(p.pid, SIGINT), 0);

  ASSERT_NO_FATAL_FAILURE(harness::expect_resumed(p, 3, interrupted_at, child));

  const double ended_by = harness::elapsed(p);
  ASSERT_EQ(killpg(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::exit_at_once(p, ended_by));
  const size_t beats = harness::count_lines(p, "sup!");
  ASSERT_GE(beats, 5U);
  EXPECT_EQ(p.out, repeat("sup!\nya va!\n", 2) + repeat("sup!\n", beats - 2));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
  EXPECT_FALSE(harness::file_exists(started)) << "the command ran";
}

// An interrupt to the parent alone in the instant after the split, while
// the parent still sets up: strace holds its rt_sigprocmask that unblocks
// SIGINT, which comes after the handler is in place. The handler
// must already know its child, so that the cancel kills the child and
// nothing else: neither the launcher nor its group.
TEST(Handshake, InterruptWhileTheParentSetsUpCancelsTheChildOnly) {
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user makes rt_sigprocmask calls of its own, before and around "
        "the launcher's, so strace would hold one of the emulator's");
  }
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
  // Room to see the hold and send the interrupt. Under glibc the unblock is
  // the parent's first rt_sigprocmask; musl's fork blocks and restores all
  // signals around the split in four calls, and its first handler install
  // unmasks signals of its own, so there the unblock is the sixth.
  const bool musl = harness::libc_error_text(ECHILD) == "No child process";
  Process tracer = harness::hold_call(p.pid, "rt_sigprocmask",
                                      harness::delay_enter(0.5, musl ? 6 : 1),
                                      harness::kHang);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach";
  ASSERT_EQ(kill(p.pid, SIGCONT), 0);
  ASSERT_TRUE(
      harness::wait_in_syscall(p.pid, SYS_rt_sigprocmask, harness::kHang))
      << "the parent's set-up was not held";
  const pid_t child = harness::only_child(p.pid, 1);
  ASSERT_GT(child, 0) << "no child after the split";
  ASSERT_EQ(kill(p.pid, SIGINT), 0);

  EXPECT_TRUE(harness::within(harness::kHang, [&] {
    return harness::children_of(p.pid).empty();
  })) << "the child was not cancelled and reaped";
  EXPECT_FALSE(harness::alive(child));
  ASSERT_TRUE(harness::wait_line(p, "sup!", 3, 3 * kBeat + harness::kHang));
  const std::vector<double> beats = harness::times_of(p, "sup!");
  for (size_t n = 1; n < beats.size(); ++n) {
    EXPECT_NEAR(beats[n] - beats[n - 1], kBeat, kLate) << "heartbeat " << n + 1;
  }
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, 5));
  EXPECT_EQ(p.out, repeat("sup!\n", harness::count_lines(p, "sup!")));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
  EXPECT_FALSE(harness::file_exists(started)) << "the command ran";
}

struct EarlyInterrupt {
  const char* name;
  harness::InterruptTo to;
  std::vector<int> ignored;  // at start, besides what the test sets itself
};

void PrintTo(const EarlyInterrupt& how, std::ostream* os) { *os << how.name; }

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
  const pid_t child = harness::only_child(p.pid, kLate);
  ASSERT_GT(child, 0);
  const auto interrupt = [&] {
    return harness::send_interrupt(how.to, p.pid, child);
  };
  const double interrupted_at = harness::elapsed(p);
  ASSERT_EQ(interrupt(), 0);
  // Ended and reaped at once: no zombie left under the parent.
  double reaped_at = -1;
  EXPECT_TRUE(harness::within(harness::kHang, [&] {
    reaped_at = harness::elapsed(p);
    return harness::children_of(p.pid).empty();
  })) << "the child still counts ticks, or was left unreaped";
  EXPECT_LE(reaped_at - interrupted_at, kLate) << "reaped at once";
  EXPECT_FALSE(harness::alive(child));

  // The heartbeat keeps its pace; nobody answers any more. The third beat
  // comes at once, or a second after if the interrupt came before the sleep.
  ASSERT_TRUE(harness::wait_line(
      p, "sup!", 5, harness::until_beat(p, harness::kHandshakeBeats)))
      << p.out;
  const std::vector<double> beats = harness::times_of(p, "sup!");
  EXPECT_NEAR(beats[4] - beats[3], kBeat, kLate);
  const double ended_by = harness::elapsed(p);
  ASSERT_EQ(interrupt(), 0);
  ASSERT_TRUE(harness::exit_at_once(p, ended_by));
  EXPECT_EQ(harness::exit_code(p), 1);
  EXPECT_EQ(p.err, harness::no_child_report());

  std::string expected = "sup!\nya va!\nsup!\nya va!\n";
  for (size_t i = 2; i < harness::count_lines(p, "sup!"); ++i) {
    expected += "sup!\n";
  }
  EXPECT_EQ(p.out, expected);
  EXPECT_FALSE(harness::file_exists(marker));
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, InterruptBeforeLaunch,
    testing::Values(
        EarlyInterrupt{"ToTheParentAlone", harness::InterruptTo::kParent, {}},
        // The child inherits SIGTERM ignored: only SIGKILL cancels it.
        EarlyInterrupt{"ToTheParentAloneWithSigtermIgnored",
                       harness::InterruptTo::kParent,
                       {SIGTERM}},
        EarlyInterrupt{"QueuedInTheChildsName",
                       harness::InterruptTo::kParentInChildsName,
                       {}}),
    [](const testing::TestParamInfo<EarlyInterrupt>& info) {
      return std::string(info.param.name);
    });

TEST(Handshake, CtrlCDuringTheHandshakeCancelsItUnderATerminal) {
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  harness::PtyRun run;
  ASSERT_TRUE(
      harness::start_on_pty(run, {harness::probe_path(), "touch", marker}));
  ASSERT_TRUE(harness::wait_screen_line(run, "ya va!", 2,
                                        harness::until_beat(run.start, 2)))
      << run.raw;
  ASSERT_GT(harness::only_child(run.pid, kLate), 0);

  // The child ends at once and is reaped.
  const double keyed = harness::now();
  ASSERT_TRUE(harness::interrupt_key(run));
  const double end = keyed + harness::kHang;
  while (!harness::children_of(run.pid).empty() && harness::now() < end) {
    harness::read_pty(run, 0.01);
  }
  EXPECT_TRUE(harness::children_of(run.pid).empty())
      << "the child outlived the interrupt, or was left unreaped";
  EXPECT_LE(harness::now() - keyed, kLate) << "reaped at once";

  // The third beat at once, or a second after if the key came before the
  // sleep; the fourth a second after it.
  ASSERT_TRUE(harness::wait_screen_line(run, "sup!", 4,
                                        harness::until_beat(run.start, 4)))
      << run.raw;
  const double ended_by = harness::now();
  ASSERT_TRUE(harness::interrupt_key(run));
  ASSERT_TRUE(harness::wait_pty_exit(run, harness::kHang));
  EXPECT_LE(harness::now() - ended_by, kLate) << "ended at once";
  EXPECT_EQ(harness::status_text(run.status), "exit 1");

  const std::vector<std::string> lines = harness::screen_lines(run.raw);
  ASSERT_GE(lines.size(), 7U) << run.raw;
  std::vector<std::string> expected = {"sup!", "ya va!", "sup!", "ya va!"};
  expected.insert(expected.end(), lines.size() - 5, "sup!");
  expected.push_back(harness::lines_of(harness::no_child_report()).at(0));
  EXPECT_EQ(lines, expected) << run.raw;
  EXPECT_FALSE(harness::file_exists(marker));
}

// An interrupt taken after the parent's sleep ran out but before the parent
// went on, as when the timer fires while a loaded machine has no processor
// for it: strace holds the first sleep's return, and the interrupt, sent to
// the parent alone meanwhile, is taken as the held call returns. The
// heartbeat then due is written as the handler returns, not a second later;
// the next follow one second apart.
TEST(Handshake, TakenAfterTheSleepRanOutTheDueBeatComesAsTheHandlerReturns) {
  constexpr double kHold = 0.4;  // how long strace holds the sleep's return
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the sleep's return");
  }
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Process p = harness::spawn_launcher({harness::probe_path(), "touch", marker});
  Process tracer = harness::hold_call(
      p.pid, "clock_nanosleep", harness::delay_exit(kHold), harness::kHang);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach";
  SKIP_IF_ATTACHED_LATE("strace", p.start + 0.8, "before the first beat");
  const pid_t child = harness::only_child(p.pid, 3);
  ASSERT_GT(child, 0);
  const double due = harness::sleeping_until(p.pid, 0.5) - p.start;
  ASSERT_GT(due, 0) << "the parent is not in its first sleep";

  // Half-way through the hold.
  while (harness::elapsed(p) < due + kHold / 2) harness::pause_briefly();
  ASSERT_EQ(harness::state_of(p.pid), 't') << "the sleep's return is not held";
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  harness::pump_for(p, 0.01);
  ASSERT_EQ(harness::state_of(p.pid), 't') << "the hold ended too soon";
  ASSERT_TRUE(p.out_lines.empty()) << "a heartbeat came before the interrupt";
  ASSERT_TRUE(harness::alive(child)) << "the interrupt was taken too soon";

  // The handler ends in reaping the cancelled child.
  double reaped_at = -1;
  ASSERT_TRUE(harness::within(kHold + harness::kHang, [&] {
    harness::pump_for(p, 0.001);
    if (!harness::children_of(p.pid).empty()) return false;
    reaped_at = harness::elapsed(p);
    return true;
  })) << "the cancelled child was not reaped";
  ASSERT_TRUE(harness::wait_line(p, "sup!", 3, 2 * kBeat + harness::kHang));
  const std::vector<double> beats = harness::times_of(p, "sup!");
  EXPECT_NEAR(beats[0], reaped_at, harness::kLate)
      << "the due heartbeat, at once";
  for (size_t n = 1; n < 3; ++n) {
    EXPECT_NEAR(beats[n] - beats[n - 1], 1, harness::kLate)
        << "heartbeat " << n + 1;
  }

  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, 5));
  EXPECT_EQ(p.out, repeat("sup!\n", harness::count_lines(p, "sup!")));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
  EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
}

// The launch notice comes while the parent handles an interrupt that
// cancels: strace holds the cancel's kill while ticks from outside complete
// the count, so the child notifies and starts the command, and the notice
// waits, pending, behind the handler. Once the cancel has killed the
// command, that notice is stale: ignored, with the heartbeat going on, and
// one more interrupt is needed to end the launcher, as after any cancel.
TEST(Handshake, NoticePendingWhileACancelIsHandledIsIgnored) {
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
  const double attach_by = harness::now() + 0.8;
  Process tracer = harness::hold_call(
      p.pid, "kill", harness::delay_enter(kHold), harness::kHang);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach";
  SKIP_IF_ATTACHED_LATE("strace", attach_by, "before the next tick");
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  const std::vector<unsigned long> cancel = {
      SYS_kill, static_cast<unsigned long>(child), SIGKILL};
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    const std::vector<unsigned long> call = harness::syscall_of(p.pid);
    return call.size() > 2 &&
           std::equal(cancel.begin(), cancel.end(), call.begin());
  })) << "the cancel's kill was not held";
  // The hold began no later than this.
  const double released_by = harness::now() + kHold;
  for (int n = 3; n <= 5; ++n) {
    const double ticked = harness::elapsed(p);
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(harness::line_at_once(p, "ya va!", n, ticked))
        << "answer " << n;
  }
  ASSERT_TRUE(harness::wait_line(p, "probe ready", 1, harness::kHang));
  ASSERT_NE(harness::pending_signals(p.pid) & harness::sig_bit(SIGINT), 0U)
      << "the notice is not pending behind the cancel";

  // Once the kill is let go: the heartbeat at once, as the cut sleep is
  // dropped, and another a second later.
  ASSERT_TRUE(harness::wait_line(
      p, "sup!", 4, released_by + kBeat + harness::kHang - harness::now()));
  const std::vector<double> after = harness::times_of(p, "sup!");
  EXPECT_LE(after[2], released_by - p.start + kLate)
      << "the heartbeat did not come at once";
  EXPECT_NEAR(after[3] - after[2], kBeat, kLate);
  EXPECT_FALSE(harness::alive(child)) << "the command outlived the cancel";
  EXPECT_TRUE(harness::children_of(p.pid).empty()) << "reaped";
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, 5));
  const size_t beats = harness::count_lines(p, "sup!");
  ASSERT_GE(beats, 4U);
  EXPECT_EQ(p.out, repeat("sup!\nya va!\n", 2) + repeat("ya va!\n", 3) +
                       "probe ready\n" + repeat("sup!\n", beats - 2));
  EXPECT_EQ(p.err, harness::no_child_report());
  EXPECT_EQ(harness::exit_code(p), 1);
}

// After a cancel the child's id is free, and a process that takes it is a
// stranger like any other: its SIGINT is the second interrupt, which ends
// the launcher. Made to happen in a PID namespace of its own, where the
// next id can be chosen (ns_last_pid): a shell there starts the launcher,
// cancels the launch, waits for the reap, and starts a stranger at the
// child's id, which interrupts the launcher; should that be ignored,
// SIGTERM ends the launcher at five seconds instead. The timer is forked
// before the cancel, so that none of its processes can take the id.
TEST(Handshake, StrangerAtTheCancelledChildsIdInterrupts) {
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "the script counts on the launcher's child being its only child");
  }
  if (access("/usr/bin/unshare", X_OK) != 0) {
    SKIP_WITHOUT_TOOL("needs unshare (util-linux) for a PID namespace");
  }
  // A namespace of our own, unprivileged: a kernel or a sandbox may refuse it.
  {
    harness::Options probe;
    probe.file = "/usr/bin/unshare";
    probe.argv = {"unshare", "-Urpf", "--mount-proc", "/bin/true"};
    Process tried = harness::spawn(probe);
    ASSERT_TRUE(harness::wait_exit(tried, 5));
    if (harness::exit_code(tried) != 0) {
      GTEST_SKIP() << "no user and PID namespace of our own here: "
                   << tried.err;
    }
  }
  harness::TempDir dir;
  const std::string marks = dir.file("marks");
  // Builtins only between the reap and the stranger, so that nothing else
  // takes the id; env gives the launcher SIGINT at its default, which a
  // shell's background job would have ignored.
  constexpr char kScript[] = R"(exec 3>"$MARKS"
env --default-signal=INT "$LAUNCHER" "$PROBE" wait-signal &
l=$!
until { read c rest </proc/$l/task/$l/children; [ -n "$c" ]; }; do :; done
echo "child $c" >&3
(sleep 5; kill -TERM $l) &
sleep 1.5
kill -INT $l
while [ -e /proc/$c ]; do :; done
echo $((c - 1)) >/proc/sys/kernel/ns_last_pid || echo 'no ns_last_pid' >&3
sh -c 'echo "stranger $$" >&3; kill -INT '$l
wait $l
echo "status $?" >&3
)";
  harness::Options options;
  options.file = "/usr/bin/unshare";
  options.argv = {"unshare", "-Urpf", "--mount-proc", "/bin/sh", "-c", kScript};
  const std::string launcher = harness::launcher_path();
  const std::string probe = harness::probe_path();
  options.in_child = [&marks, &launcher, &probe] {
    setenv("MARKS", marks.c_str(), 1);
    setenv("LAUNCHER", launcher.c_str(), 1);
    setenv("PROBE", probe.c_str(), 1);
  };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_exit(p, 5 + 2 * kLate + 5));
  std::ifstream in(marks);
  std::string child;
  std::string stranger;
  std::string status;
  for (std::string word; in >> word;) {
    if (word == "no") {
      GTEST_SKIP() << "the namespace's next id cannot be chosen here";
    }
    in >> (word == "child" ? child : word == "stranger" ? stranger : status);
  }
  ASSERT_NE(child, "") << harness::describe(p);
  ASSERT_EQ(stranger, child) << "the stranger did not get the child's id";
  EXPECT_EQ(status, "1") << "the stranger's interrupt did not end it (143: "
                            "SIGTERM did, at five seconds)";
  EXPECT_EQ(p.err, harness::no_child_report());
  for (const harness::Line& line : p.out_lines) {
    EXPECT_TRUE(line.text == "sup!" || line.text == "ya va!") << line.text;
  }
  EXPECT_EQ(harness::exit_code(p), 0);
}

// ---------------------------------------------------------------------------
// Ticks from outside.

std::string probe_line(const std::string& mode) {
  return std::to_string(harness::probe_path().size()) + ":" +
         harness::probe_path() + "\n" + std::to_string(mode.size()) + ":" +
         mode + "\n";
}

// Two ticks from outside after the parent's first: the parent's third
// completes the count, and each tick has its one answer.
TEST(Handshake, OutsideTicksCountLikeTheParents) {
  Process p = harness::spawn_launcher({harness::probe_path(), "args"});
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 1, harness::until_beat(p, 1)));
  const pid_t child = harness::only_child(p.pid, kLate);
  ASSERT_GT(child, 0);
  for (int n = 2; n <= 3; ++n) {
    const double ticked = harness::elapsed(p);
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(harness::line_at_once(p, "ya va!", n, ticked))
        << "answer " << n;
  }
  // The command starts, as slowly as the launcher did.
  ASSERT_TRUE(harness::wait_exit(
      p, harness::until_beat(p, 3) + harness::sanitized_start()));
  EXPECT_EQ(p.out, "sup!\nya va!\nya va!\nya va!\n" +
                       repeat("sup!\nya va!\n", 2) + probe_line("args"));
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
  // The bytes show no fourth heartbeat; the command also came at once after
  // the third, its own start included.
  const std::vector<double> started = harness::times_of(p, "4:args");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_LE(started[0], harness::time_of(p, "sup!", 3) + kLate);
}

// Ticks from outside count: the child may rightly notify after one tick of
// the parent's, and that notice must not be taken for an interrupt.
TEST(Handshake, FourOutsideTicksThenOneFromTheParentLaunch) {
  Process p = harness::spawn_launcher({harness::probe_path(), "say-exit", "7"});
  pid_t child = -1;
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    child = harness::only_child(p.pid, 0);
    return child > 0 && (harness::signal_set(child, "SigCgt:") &
                         harness::sig_bit(SIGURG)) != 0;
  })) << "no child ready for ticks";

  // Hold the parent's first tick back until ours are all counted.
  ASSERT_EQ(kill(p.pid, SIGSTOP), 0);
  for (int i = 1; i <= 4; ++i) {
    const double ticked = harness::elapsed(p);
    kill(child, SIGURG);
    ASSERT_TRUE(harness::line_at_once(p, "ya va!", i, ticked)) << "tick " << i;
  }
  ASSERT_EQ(harness::count_lines(p, "sup!"), 0U)
      << "the parent ticked before it stopped";
  ASSERT_EQ(kill(p.pid, SIGCONT), 0);

  // The parent's first heartbeat, on its second, brings the fifth tick.
  // The command starts, as slowly as the launcher did.
  ASSERT_TRUE(harness::wait_exit(
      p, harness::until_beat(p, 1) + harness::sanitized_start()));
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

// A tick that comes while the child writes its fifth answer waits behind
// the answer (the handler holds SIGURG back) and is taken before the loop
// looks at the count again, which then stands past five. strace holds that
// write while the tick is sent: it is answered like any other, and the
// launch goes ahead.
TEST(Handshake, TickWhileTheFifthAnswerIsWrittenStillLaunches) {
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
  const double attach_by = harness::now() + 0.8;
  Process tracer = harness::hold_call(child, "write", harness::delay_enter(0.3),
                                      harness::kHang);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach";
  SKIP_IF_ATTACHED_LATE("strace", attach_by, "before the fifth tick");
  ASSERT_TRUE(harness::wait_in_syscall(child, SYS_write, harness::kHang));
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

// A tick from outside after the notice, while the child puts back the
// signal state it was started with, before the exec: the handshake is over,
// so it must not be answered. The disposition goes back before the mask;
// strace holds the mask's restore while the tick is sent, the launcher
// stopped after its fourth heartbeat so that the test gives the fifth tick.
TEST(Handshake, TickWhileTheChildPutsBackItsSignalStateIsNotAnswered) {
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the child's restore of its mask");
  }
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user makes rt_sigprocmask calls of its own, so strace would "
        "hold one of the emulator's");
  }
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "7"};
  // The command runs traced.
  options.in_child = harness::without_leak_check;
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 4, harness::until_beat(p, 4)));
  ASSERT_EQ(kill(p.pid, SIGSTOP), 0);
  const pid_t child = harness::only_child(p.pid, 1);
  ASSERT_GT(child, 0);
  // The child's first rt_sigprocmask since its set-up is that restore.
  Process tracer = harness::hold_call(
      child, "rt_sigprocmask", harness::delay_enter(0.3), harness::kHang);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach";
  ASSERT_EQ(kill(child, SIGURG), 0);
  ASSERT_TRUE(harness::wait_in_syscall(child, SYS_rt_sigprocmask, 1))
      << "the child never put its mask back";
  const std::vector<unsigned long> call = harness::syscall_of(child);
  ASSERT_TRUE(call.size() > 1 && call[1] == SIG_SETMASK)
      << "the held call is not the restore of the mask";
  ASSERT_EQ(kill(child, SIGURG), 0);
  ASSERT_EQ(kill(p.pid, SIGCONT), 0);

  ASSERT_TRUE(harness::wait_exit(p, 2 + harness::sanitized_start()));
  EXPECT_EQ(p.out, repeat("sup!\nya va!\n", 4) + "ya va!\nprobe exit 7\n");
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
  ASSERT_TRUE(harness::wait_in_syscall(p.pid, SYS_clock_nanosleep,
                                       harness::until_beat(p, 0)));
  ASSERT_EQ(kill(p.pid, SIGSTOP), 0);
  const pid_t child = harness::only_child(p.pid, 3);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(harness::wait_caught(child, SIGURG, harness::kHang));
  harness::pump_for(p, 0.01);
  ASSERT_EQ(p.out, "") << "the machine is too slow for this test";
  for (int n = 1; n <= 5; ++n) {
    const double ticked = harness::elapsed(p);
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(harness::line_at_once(p, "ya va!", n, ticked))
        << "answer " << n;
  }
  // The command follows the fifth answer at once, its own start included.
  ASSERT_TRUE(harness::line_at_once(
      p, "4:args", 1,
      harness::time_of(p, "ya va!", 5) + harness::sanitized_start()));
  const double continued = harness::elapsed(p);
  ASSERT_EQ(kill(p.pid, SIGCONT), 0);
  ASSERT_TRUE(harness::exit_at_once(p, continued));
  EXPECT_EQ(p.out, repeat("ya va!\n", 5) + probe_line("args"));
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
}

INSTANTIATE_TEST_SUITE_P(Handshake, OutsideTicksAlone, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "SigintBlocked"
                                             : "NothingInherited";
                         });

}  // namespace
