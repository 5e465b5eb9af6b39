// The parent's death before the launch (SIGNALS: Signal state; CAVEATS):
// the orphaned child ends at once with status 1, starts no command, and
// never notifies its adopter or a process that took the parent's id,
// whatever instant of the handshake the parent dies in.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using harness::kBeat;
using harness::kLate;
using harness::Process;

namespace {

// "SIGINT from 123 (code 0) at 4.567 s", one a line, the instants after
// `since`.
std::string describe(const std::vector<harness::Received>& received,
                     double since = 0) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3);
  for (const harness::Received& r : received) {
    text << "SIG" << sigabbrev_np(r.sig) << " from " << r.from << " (code "
         << r.code << ") at " << r.at - since << " s\n";
  }
  return text.str();
}

// Makes this process the adopter of orphans and records any SIGINT sent to
// it; undoes both, and ends a leftover orphan, on destruction.
struct Adopter {
  Adopter() = default;
  ~Adopter() {
    if (orphan > 0 && !reaped) {
      kill(orphan, SIGKILL);
      waitpid(orphan, nullptr, 0);
    }
  }
  Adopter(const Adopter&) = delete;
  Adopter& operator=(const Adopter&) = delete;

  const harness::Subreaper subreaper{{SIGINT}};

  // Every SIGINT that reached the adopter, with its sender: "" for none.
  std::string sigints() const { return describe(subreaper.received(SIGINT)); }

  // For an orphan still counting: five ticks, as a parent sends them, to see
  // whether it takes the adopter for its parent and notifies it.
  void tick_orphan() const {
    for (int i = 0; i < 5; ++i) {
      kill(orphan, SIGURG);
      timespec gap{0, 100000000};
      nanosleep(&gap, nullptr);
    }
  }

  const bool ok = subreaper.ok;
  pid_t orphan = -1;
  bool reaped = false;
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
    adopter.orphan = harness::only_child(p.pid, 0);
  }
  return p;
}

TEST(Orphan, OrphanedChildEndsAtOnceAndNeverNotifiesItsAdopter) {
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
  EXPECT_EQ(adopter.sigints(), "") << "a SIGINT reached the adopter";
  EXPECT_FALSE(harness::file_exists(marker));
  ASSERT_TRUE(adopter.reaped)
      << "the orphaned child still ran a beat after its parent died";
  EXPECT_EQ(harness::status_text(status), "exit 1");
  EXPECT_LE(gone_after, kLate);
  EXPECT_EQ(p.out, "sup!\nya va!\nsup!\nya va!\n");
  EXPECT_EQ(p.err, "");
}

// The parent dies while the child is in the very call that sends the notice:
// strace holds that call back, a real delay in the real binary. The parent
// is left a zombie meanwhile, so the send itself may still succeed.
TEST(Orphan, ParentDyingUnderTheNoticeStopsTheLaunch) {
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
  Process tracer =
      harness::hold_call(adopter.orphan, "pidfd_send_signal",
                         harness::delay_enter(kHold), harness::kHang);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach";
  SKIP_IF_ATTACHED_LATE("strace", p.start + harness::kHandshakeBeats * kBeat,
                        "before the notice");

  ASSERT_TRUE(harness::wait_line(
      p, "ya va!", 5, harness::until_beat(p, harness::kHandshakeBeats)));
  ASSERT_TRUE(harness::wait_in_syscall(adopter.orphan, SYS_pidfd_send_signal,
                                       harness::kHang))
      << "the child never tried to send the notice";
  // The hold began no later than this.
  const double held_from = harness::now();
  kill(p.pid, SIGKILL);  // not reaped until the child has decided

  int status = 0;
  adopter.reaped =
      harness::reap_within(adopter.orphan, kHold + harness::kHang, &status);
  const double gone_after = harness::now() - held_from;
  ASSERT_EQ(waitpid(p.pid, &p.status, 0), p.pid);
  p.exited = true;
  harness::pump_for(p, kLate);
  ASSERT_TRUE(adopter.reaped) << "the child outlived its parent";
  EXPECT_LE(gone_after, kHold + kLate) << "the child did not end at once";
  EXPECT_EQ(harness::status_text(status), "exit 1");
  EXPECT_EQ(adopter.sigints(), "") << "a SIGINT reached the adopter";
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
      adopter.orphan, c.held, harness::delay_enter(kHeld), harness::kHang);
  ASSERT_GT(tracer.pid, 0) << "strace did not attach";
  ASSERT_EQ(kill(adopter.orphan, SIGURG), 0);
  ASSERT_TRUE(harness::within(
      harness::kHang,
      [&] {
        const std::vector<unsigned long> call =
            harness::syscall_of(adopter.orphan);
        return !call.empty() &&
               std::find(c.held_nrs.begin(), c.held_nrs.end(),
                         static_cast<long>(call[0])) != c.held_nrs.end();
      }))
      << "the child was not held in " << c.held;
  // The hold began no later than this.
  const double held_from = harness::now();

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
      harness::reap_within(adopter.orphan, kHeld + harness::kHang, &status);
  const double gone_after = harness::now() - held_from;
  harness::pump_for(p, 0.2);
  EXPECT_EQ(harness::pending_signals(impostor.pid), 0U)
      << "a signal reached the process at the parent's id";
  EXPECT_EQ(adopter.sigints(), "") << "a SIGINT reached the adopter";
  EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
  ASSERT_TRUE(adopter.reaped) << "the orphaned child still runs";
  EXPECT_LE(gone_after, kHeld + kOrphanEnds)
      << "the orphan did not end at once";
  EXPECT_EQ(harness::status_text(status), "exit 1");
  EXPECT_EQ(p.out, harness::repeat("sup!\nya va!\n", 4) + "ya va!\n");
  EXPECT_EQ(p.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Orphan, ParentIdReused,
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
TEST(Orphan, ChildOrphanedAtTheSplitNeverTakesItsAdopterForItsParent) {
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
       "inject=getppid:" + harness::delay_enter(kHeld)},
      {harness::probe_path(), "touch", marker});
  Process p = harness::spawn(options);
  // strace starts probes of its own beside the launcher: the launcher is its
  // child with a child.
  pid_t launcher = -1;
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    for (const pid_t traced : harness::children_of(p.pid)) {
      const pid_t child = harness::only_child(traced, 0);
      if (child > 0) {
        launcher = traced;
        adopter.orphan = child;
      }
    }
    return launcher > 0;
  })) << "no child after the split";
  ASSERT_TRUE(
      harness::wait_in_syscall(adopter.orphan, SYS_getppid, harness::kHang))
      << "the child's first getppid was not held";
  // The hold began no later than this.
  const double held_from = harness::now();
  ASSERT_EQ(kill(launcher, SIGKILL), 0);
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    const std::vector<pid_t> kids = harness::children_of(getpid());
    return std::find(kids.begin(), kids.end(), adopter.orphan) != kids.end();
  })) << "the test did not adopt the child";

  int status = 0;
  adopter.reaped =
      harness::reap_within(adopter.orphan, kHeld + harness::kHang, &status);
  const double gone_after = harness::now() - held_from;
  if (!adopter.reaped) adopter.tick_orphan();
  harness::pump_for(p, 0.2);
  EXPECT_EQ(adopter.sigints(), "") << "a SIGINT reached the adopter";
  EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
  ASSERT_TRUE(adopter.reaped) << "the orphaned child still runs";
  EXPECT_LE(gone_after, kHeld + kOrphanEnds)
      << "the orphan did not end at once";
  EXPECT_EQ(harness::status_text(status), "exit 1");
  EXPECT_EQ(p.out, "");
}

}  // namespace
