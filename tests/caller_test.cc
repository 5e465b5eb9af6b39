// Callers other than a person at a terminal: sandboxes that refuse system
// calls, PID namespaces, non-blocking outputs, and a heartbeat whose notice
// lands outside its sleep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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
  if (!harness::have_strace()) GTEST_SKIP() << "needs strace";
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
// A standard output handed over non-blocking, on a pipe that is full.

TEST(Caller, FullNonBlockingPipeLosesNoLine) {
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
  Process p = harness::spawn(options);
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

// ---------------------------------------------------------------------------
// The launch notice lands outside the parent's sleep: strace holds the
// first heartbeat's write back while five outside ticks complete the count,
// and the parent takes the notice as that write returns, with the next beat
// of the old grid due at 2 s. Once the command has been killed, the beats
// keep a second apart from its death, before or after that old beat.

struct Death {
  const char* name;
  double at;  // seconds after the spawn
};

void PrintTo(const Death& d, std::ostream* os) { *os << d.name; }

class NoticeOutsideTheSleep : public testing::TestWithParam<Death> {};

TEST_P(NoticeOutsideTheSleep, HeartbeatKeepsASecondFromTheDeath) {
  const Death death = GetParam();
  if (!harness::have_strace()) GTEST_SKIP() << "needs strace";
  Process p = harness::spawn_launcher({harness::probe_path(), "wait-signal"});
  constexpr double kHold = 0.4;  // the first heartbeat's write, held
  Process tracer = harness::hold_call(
      p.pid, "write",
      "delay_enter=" + std::to_string(static_cast<int>(kHold * 1e6)) +
          ":when=1",
      kBeat - (harness::now() - p.start));
  ASSERT_GT(tracer.pid, 0) << "strace did not attach before the first beat";
  ASSERT_TRUE(
      harness::wait_in_syscall(p.pid, SYS_write, harness::until_beat(p, 1)))
      << "the first heartbeat was not held";
  pid_t child = -1;
  ASSERT_TRUE(harness::within(kLate, [&] {
    const std::vector<pid_t> kids = harness::children_of(p.pid);
    child = kids.size() == 1 ? kids[0] : -1;
    return child > 0;
  }));
  for (int n = 1; n <= 5; ++n) {
    ASSERT_EQ(kill(child, SIGURG), 0);
    ASSERT_TRUE(harness::wait_line(p, "ya va!", n, kLate)) << "answer " << n;
  }
  ASSERT_TRUE(
      harness::wait_line(p, "sup!", 1, harness::until_beat(p, 1) + kHold));
  ASSERT_TRUE(harness::wait_waiting(p.pid, kLate))
      << "the notice was not taken";
  ASSERT_LT(harness::now() - p.start, death.at) << "too late to force it";
  while (harness::now() - p.start < death.at) harness::pause_briefly();
  const double killed_at = harness::now() - p.start;
  ASSERT_EQ(kill(child, SIGTERM), 0);

  ASSERT_TRUE(harness::wait_line(p, "sup!", 3, 2 * kBeat + kLate)) << p.out;
  const std::vector<double> beats = harness::times_of(p, "sup!");
  EXPECT_GE(beats[1], killed_at + kBeat);
  EXPECT_LE(beats[1], killed_at + kBeat + kLate);
  EXPECT_NEAR(beats[2] - beats[1], kBeat, kLate);
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::wait_exit(p, kLate));
  EXPECT_EQ(p.out, harness::repeat("ya va!\n", 5) + "probe ready\n" +
                       harness::repeat("sup!\n", beats.size()));
  EXPECT_EQ(p.err, "waitpid: No child processes\n");
  EXPECT_EQ(harness::exit_code(p), 1);
}

INSTANTIATE_TEST_SUITE_P(Caller, NoticeOutsideTheSleep,
                         testing::Values(Death{"BeforeTheOldGridsBeat", 1.5},
                                         Death{"AfterTheOldGridsBeat", 2.5}),
                         [](const testing::TestParamInfo<Death>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
