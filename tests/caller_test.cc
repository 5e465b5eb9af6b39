// Callers other than a person at a terminal (SIGNALS: Other signals,
// Signal state; CAVEATS): a parent-death signal handed over, a child the
// launcher's process already had, and many launchers at once.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using harness::kBeat;
using harness::kLate;
using harness::Process;

namespace {

// ---------------------------------------------------------------------------
// A caller that ties the launcher's life to its own with a parent-death
// signal, as setpriv --pdeathsig, bwrap --die-with-parent and supervisors
// do: the command is tied to the launcher in turn, with the same signal.
// The caller is a real process between the test and the launcher; the test
// adopts whatever it and the launcher leave behind, to see how it ends.

enum class Tie : std::uint8_t { kSetpriv, kPrctl, kNone };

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
  const pid_t launcher = harness::only_child(caller.pid, kLate);
  ASSERT_GT(launcher, 0);
  ASSERT_TRUE(harness::wait_waiting(launcher, harness::kHang));
  const pid_t command = harness::only_child(launcher, kLate);
  ASSERT_GT(command, 0);

  Adopted adopted{{launcher, command}};

  ASSERT_EQ(kill(c.caller_dies ? caller.pid : launcher, SIGKILL), 0);
  int status = 0;
  if (c.caller_dies) {
    ASSERT_TRUE(harness::wait_exit(caller, harness::kHang));
    if (c.launcher_death != 0) {
      ASSERT_TRUE(harness::reap_within(launcher, harness::kHang, &status))
          << "the launcher outlived its caller";
      EXPECT_EQ(harness::status_text(status), killed_by(c.launcher_death));
    }
  }
  if (c.command_death != 0) {
    ASSERT_TRUE(harness::reap_within(command, harness::kHang, &status))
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
    Caller, InheritedChild,
    testing::Values(StrayChild{"EndedBeforeTheStart", true},
                    StrayChild{"EndsWhileTheCommandRuns", false}),
    [](const testing::TestParamInfo<StrayChild>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Many launchers at once, as xargs -P or make -j start them.

TEST(Caller, ThirtyTwoLaunchersAtOnceEachGiveExactOutputAndStatus) {
  constexpr int kLaunchers = 32;
  // Each keeps a processor busy, so they delay each other (the manual's
  // CAVEATS): the wait only catches a hang. Measured: 32 at once on two
  // CPUs (launcher_bench --overload 32 --cpus 13,14) started their commands
  // up to 279 ms after their fifth second; the suite may run fifteen other
  // tests beside them, which about halves what each child gets again.
  std::vector<Process> runs;
  runs.reserve(kLaunchers);
  for (int i = 0; i < kLaunchers; ++i) {
    runs.push_back(harness::spawn_launcher(
        {harness::probe_path(), "say-exit", std::to_string(100 + i)}));
  }
  const double end = harness::now() +
                     harness::kHandshakeBeats * harness::kBeat + harness::kHang;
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
