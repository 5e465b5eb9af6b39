// Started with SIGINT ignored (SIGNALS: Started with SIGINT ignored), as a
// shell starts a background job: interrupts leave the launch, the command
// and the heartbeat alone, before the launch, while the command runs and
// after it ended by a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using harness::kBeat;
using harness::kLate;
using harness::Process;

namespace {

// Started with SIGINT ignored, as a non-interactive shell starts a
// background job: interrupts are not meant for it, before the launch or
// after, and the heartbeat keeps its pace through them.
struct IgnoredCase {
  const char* name;
  harness::InterruptTo to;
};

void PrintTo(const IgnoredCase& how, std::ostream* os) { *os << how.name; }

class IgnoredInterrupt : public testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredInterrupt, LeavesTheLaunchAndTheCommandAlone) {
  const IgnoredCase how = GetParam();
  // Sent to the group, the interrupt reaches the command too.
  if (harness::emulated() && how.to == harness::InterruptTo::kGroup) {
    GTEST_SKIP() << harness::under_emulator(harness::kIgnoredLostByEmulator);
  }
  harness::Options options;
  options.argv = {harness::launcher_path(), "/bin/sh", "-c",
                  "echo ran; sleep 1; exit 6"};
  constexpr double kCommand = 1;  // the command's own sleep
  options.in_child = [] { std::signal(SIGINT, SIG_IGN); };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 1, harness::until_beat(p, 1)))
      << p.out;
  const pid_t child = harness::only_child(p.pid, kLate);
  ASSERT_GT(child, 0);
  const auto interrupt = [&] {
    return harness::send_interrupt(how.to, p.pid, child);
  };

  for (const int answer : {2, 4}) {
    ASSERT_TRUE(
        harness::wait_line(p, "ya va!", answer, harness::until_beat(p, answer)))
        << p.out;
    ASSERT_EQ(interrupt(), 0);
  }
  ASSERT_TRUE(harness::wait_line(p, "ran", 1, harness::until_command(p)))
      << p.out;
  ASSERT_TRUE(harness::wait_waiting(p.pid, harness::kHang));
  ASSERT_EQ(interrupt(), 0);

  ASSERT_TRUE(harness::wait_exit(p, kCommand + harness::kHang));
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
  const IgnoredCase how = GetParam();
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(),
                  "wait-signal"};
  options.in_child = [] { std::signal(SIGINT, SIG_IGN); };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_line(p, "probe ready", 1, 15));
  ASSERT_TRUE(harness::wait_waiting(p.pid, 3));
  const pid_t command = harness::only_child(p.pid, kLate);
  ASSERT_GT(command, 0);
  ASSERT_EQ(kill(command, SIGTERM), 0);
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    return harness::children_of(p.pid).empty();
  })) << "the command was not reaped";

  // Two interrupts, each followed by a heartbeat rather than an end.
  for (const int beat : {6, 7}) {
    ASSERT_TRUE(harness::wait_line(p, "sup!", beat, kBeat + harness::kHang));
    ASSERT_EQ(harness::send_interrupt(how.to, p.pid, command), 0);
  }
  ASSERT_TRUE(harness::wait_line(p, "sup!", 8, kBeat + harness::kHang));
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

INSTANTIATE_TEST_SUITE_P(
    SigintIgnored, IgnoredInterrupt,
    testing::Values(IgnoredCase{"ToTheParentAlone",
                                harness::InterruptTo::kParent},
                    IgnoredCase{"ToTheGroup", harness::InterruptTo::kGroup},
                    IgnoredCase{"QueuedInTheChildsName",
                                harness::InterruptTo::kParentInChildsName}),
    [](const testing::TestParamInfo<IgnoredCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
