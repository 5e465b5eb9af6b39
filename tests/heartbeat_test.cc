// The heartbeat's pace (DESCRIPTION; SIGNALS, While the command runs): once
// a second on a clock that no step of the wall clock moves, and afresh from
// a beat held back past the next one, by a tracer or a stop, never a burst.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using harness::kBeat;
using harness::kLate;
using harness::Process;

namespace {

// Waits until now() is that fraction (0 to 1) into a whole second.
void at_phase(double fraction) {
  const double t = harness::now();
  double wait = fraction - (t - std::floor(t));
  if (wait < 0) wait += 1;
  harness::pause_for(wait);
}

// The manual's quarter of a second: a held heartbeat whose next one would
// follow it sooner starts the heartbeats afresh.
constexpr double kAfresh = 0.25;

// A heartbeat's write held back for part of a second keeps the grid: the
// next beat comes when it was due. One held past the next beat's time, or
// to less than a quarter of a second before it, starts the grid afresh,
// the next beat a second after the held one. The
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
  constexpr double kPhaseWindow = 0.25;
  const HeldWrite held = GetParam();
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user's own start, before the launcher reads its clock, varies "
        "by more than this test leaves it (kPhaseWindow)");
  }
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the heartbeat's write");
  }
  // A loaded machine may start the launcher outside the case's window:
  // each try that misses it is ended and made again.
  constexpr int kTries = 5;
  std::optional<Process> launcher;
  std::optional<Process> tracer;
  double due = 0;
  double phase = -1;
  // strace must hold the first beat's write: attached later, it would hold
  // another, and the try is made again.
  constexpr double kAttachBy = 0.8;
  double late_by = 0;
  // The loop ends only through its breaks, after a launch: the launcher is
  // there past it, for the reader as for clang-tidy's check of optionals.
  for (int attempt = 1;; ++attempt) {
    tracer.reset();
    launcher.reset();
    at_phase(held.phase);
    launcher.emplace(
        harness::spawn_launcher({harness::probe_path(), "say-exit", "3"}));
    tracer.emplace(harness::hold_call(launcher->pid, "write",
                                      harness::delay_enter(held.hold),
                                      harness::kHang));
    ASSERT_GT(tracer->pid, 0) << "strace did not attach";
    late_by = harness::elapsed(*launcher) - kAttachBy;
    if (late_by > 0) {
      if (attempt == kTries) break;
      continue;
    }
    // The first beat is due a whole second after the launcher started.
    due = harness::sleeping_until(launcher->pid, 0.5);
    ASSERT_GT(due, 0) << "the parent is not in its first sleep";
    phase = due - std::floor(due);
    const bool in_window =
        phase >= held.phase && phase <= held.phase + kPhaseWindow;
    if (in_window || attempt == kTries) break;
  }
  Process& p = *launcher;
  if (late_by > 0) {
    GTEST_SKIP() << harness::attached_late("strace", late_by,
                                           "before the first beat")
                 << ", " << kTries << " times";
  }
  ASSERT_GE(phase, held.phase)
      << "the launcher started too early to force it, " << kTries << " times";
  ASSERT_LE(phase, held.phase + kPhaseWindow)
      << "the launcher started too late to force it, " << kTries << " times";

  ASSERT_TRUE(harness::wait_exit(p, 10 + held.hold));
  EXPECT_EQ(p.out, harness::handshake_text() + "probe exit 3\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 3);
  const std::vector<double> beats = harness::times_of(p, "sup!");
  ASSERT_EQ(beats.size(), 5U);
  const double first = due - p.start;
  EXPECT_NEAR(beats[0], first + held.hold, harness::kLate)
      << "the held heartbeat";
  const double second =
      held.hold < kBeat - kAfresh ? first + kBeat : beats[0] + kBeat;
  for (size_t i = 1; i < beats.size(); ++i) {
    EXPECT_NEAR(beats[i], second + static_cast<double>(i - 1), harness::kLate)
        << "heartbeat " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Heartbeat, HeldHeartbeat,
    testing::Values(
        // Released before the next beat, in the second it started in, or
        // in the next one.
        HeldWrite{"PartOfASecondEndingInItsSecond", 0.05, 0.6},
        HeldWrite{"PartOfASecondEndingInTheNext", 0.5, 0.6},
        // Released less than a quarter of a second before the next beat.
        HeldWrite{"PartOfASecondEndingJustBeforeTheNextBeat", 0.05, 0.85},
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
        "qemu-user runs the launcher's own loader, for arm64, which cannot "
        "preload the clock-stepping library built for this machine, and "
        "says so");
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
  ASSERT_TRUE(harness::wait_line(p, "sup!", 1, harness::until_beat(p, 1)));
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
  // A second apart from the first, which comes a second after the start.
  EXPECT_GE(beats[0], kBeat);
  EXPECT_LE(beats[0], kBeat + harness::kLate + harness::start_allowance());
  for (size_t i = 1; i < beats.size(); ++i) {
    EXPECT_NEAR(beats[i] - beats[0], static_cast<double>(i) * kBeat,
                harness::kLate)
        << "heartbeat " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Heartbeat, SteppedWallClock,
                         testing::Values(ClockStep{"BackAnHour", -3600},
                                         ClockStep{"ForwardAnHour", 3600}),
                         [](const testing::TestParamInfo<ClockStep>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// A stopped parent.

// A parent stopped across a beat writes the beat it missed at once on
// continuing, never a burst of the ones due meanwhile: held past the next
// beat, or to less than a quarter of a second before it, the heartbeat
// starts afresh from there; held less, the next beat keeps the grid. The same
// where SIGINT was ignored at start and an interrupt came during the stop:
// taken at the continue, it cuts the sleep whose deadline has passed, which
// must change neither.
struct Stop {
  const char* name;
  double held;       // seconds stopped, from kLead before a beat
  bool interrupted;  // SIGINT ignored at start, and one sent while stopped
};

void PrintTo(const Stop& stop, std::ostream* os) { *os << stop.name; }

class StoppedParent : public testing::TestWithParam<Stop> {};

TEST_P(StoppedParent, ResumesWithOneBeatNotABurst) {
  const Stop stop = GetParam();
  constexpr double kLead = 0.3;  // the stop begins this long before beat 3
  if (stop.interrupted && harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(harness::kIgnoredLostByEmulator);
  }
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "4"};
  if (stop.interrupted) options.in_child = [] { std::signal(SIGINT, SIG_IGN); };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 2, harness::until_beat(p, 2)))
      << p.out;
  const double grid = harness::times_of(p, "sup!")[1] + kBeat;  // beat 3
  // Our own lateness on a loaded machine, not the launcher's: the others
  // hold the answer's time.
  if (harness::now() - p.start >= grid - kLead) {
    GTEST_SKIP() << "this test saw beat 2's answer too late to stop the "
                    "launcher before beat 3";
  }
  while (harness::now() - p.start < grid - kLead) harness::pause_briefly();
  ASSERT_EQ(kill(p.pid, SIGSTOP), 0);
  // The child keeps counting meanwhile.
  harness::pump_for(p, stop.held);
  if (stop.interrupted) {
    ASSERT_EQ(kill(p.pid, SIGINT), 0);
  }
  ASSERT_EQ(harness::count_lines(p, "sup!"), 2U)
      << "the parent beat while stopped";
  const double continued = harness::now() - p.start;
  ASSERT_EQ(kill(p.pid, SIGCONT), 0);

  ASSERT_TRUE(harness::wait_exit(p, 2 * kBeat + harness::kHang));
  EXPECT_EQ(p.out, harness::handshake_text() + "probe exit 4\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 4);
  const std::vector<double> beats = harness::times_of(p, "sup!");
  ASSERT_EQ(beats.size(), 5U);
  EXPECT_GE(beats[2], continued) << "the missed beat, at once";
  EXPECT_LE(beats[2], continued + kLate) << "the missed beat, at once";
  // Held past the next beat's instant, or nearly: afresh from the missed
  // one.
  const double next =
      stop.held - kLead >= kBeat - kAfresh ? beats[2] + kBeat : grid + kBeat;
  // The grid is known as far as beat 2's reading tells: near, not after.
  EXPECT_NEAR(beats[3], next, kLate) << "heartbeat 4";
  EXPECT_NEAR(beats[4] - beats[3], kBeat, kLate) << "heartbeat 5";
}

INSTANTIATE_TEST_SUITE_P(
    Heartbeat, StoppedParent,
    testing::Values(Stop{"PastTheNextBeat", 3.5, false},
                    Stop{"PastTheNextBeatIgnoredInterrupt", 3.5, true},
                    Stop{"PartOfASecond", 0.8, false},
                    // Continued a tenth of a second before the next beat.
                    Stop{"UntilJustBeforeTheNextBeat", 1.2, false},
                    Stop{"PartOfASecondIgnoredInterrupt", 0.8, true}),
    [](const testing::TestParamInfo<Stop>& info) {
      return std::string(info.param.name);
    });

}  // namespace
