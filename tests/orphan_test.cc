// The parent's death before the launch (SIGNALS: Signal state; CAVEATS):
// the orphaned child ends at once, killed by its parent-death signal, starts
// no command, and never notifies its adopter or a process that took the
// parent's id, whatever instant of the handshake the parent dies in. Where a
// sandbox refuses it that signal, its own checks end it with status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <functional>
#include <iomanip>
#include <iterator>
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

// What a sandbox's seccomp filter refuses the launcher: the child's
// parent-death signal, which leaves the child its own checks alone to see
// that its parent is gone; the notice by pidfd, which leaves it kill.
struct Refused {
  bool death_signal = false;
  bool pidfd = false;
};

void PrintTo(const Refused& refused, std::ostream* os) {
  *os << (refused.death_signal ? "death signal refused" : "death signal")
      << (refused.pidfd ? ", pidfd refused" : "");
}

// For an in_child hook: refuses prctl's PR_SET_PDEATHSIG with EPERM, as a
// filter that refuses prctl does, and leaves prctl's other options alone (a
// sanitizer's runtime calls some); false if the filter could not be
// installed or does not refuse.
bool refuse_death_signal() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
      // The option's low half, which is all of it.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_PDEATHSIG, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)),
                           filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         prctl(PR_SET_PDEATHSIG, 0) != 0 && errno == EPERM;
}

// For an in_child hook: the refusals asked for, or a skip (skip_reason).
void refuse(const Refused& refused) {
  if (refused.death_signal && !refuse_death_signal()) {
    harness::skip_from_child("cannot refuse prctl with a seccomp filter");
  }
  if (refused.pidfd &&
      !harness::refuse_syscall(SYS_pidfd_send_signal, ENOSYS)) {
    harness::skip_from_child("cannot install a seccomp filter");
  }
}

// How the orphan ends: killed by the parent-death signal it holds through
// the handshake, or, refused that, with status 1 once a check of its own
// sees its parent gone.
std::string orphan_status(const Refused& refused) {
  return refused.death_signal ? "exit 1" : "killed by SIGKILL";
}

// The launcher on a command that leaves a marker, with these refusals, and
// anything else in_child does.
harness::Options watched(const std::string& marker, const Refused& refused,
                         const std::function<void()>& in_child = {}) {
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "touch",
                  marker};
  options.in_child = [refused, in_child] {
    refuse(refused);
    if (in_child) in_child();
  };
  return options;
}

// Waits for that many answers of p and takes its child for the one the
// adopter watches.
testing::AssertionResult watch(Process& p, Adopter& adopter, int answers) {
  const testing::AssertionResult answered =
      harness::wait_line(p, "ya va!", answers, harness::until_beat(p, answers));
  if (!answered) return answered;
  adopter.orphan = harness::only_child(p.pid, 0);
  if (adopter.orphan <= 0) {
    return testing::AssertionFailure()
           << "no single child after " << answers << " answers";
  }
  return testing::AssertionSuccess();
}

// Whether p has ended, skipping (harness::skip_reason) for want of what a
// refusal needs.
bool skipped(Process& p) {
  return harness::wait_exit(p, 1) && !harness::skip_reason(p).empty();
}

// The launcher, stopped after its fourth heartbeat so that it sends no more
// ticks, and its child held by strace in the first of calls (each in nrs),
// for seconds, after the fifth tick, which the test sends. The tracer ends
// with it; *why says what failed, if anything did.
Process hold_after_fifth_tick(const Process& p, const Adopter& adopter,
                              const std::string& calls,
                              const std::vector<long>& nrs, double seconds,
                              std::string* why) {
  if (kill(p.pid, SIGSTOP) != 0) *why = "cannot stop the launcher";
  Process tracer = harness::hold_call(
      adopter.orphan, calls, harness::delay_enter(seconds), harness::kHang);
  if (tracer.pid <= 0) {
    *why = "strace did not attach";
  } else if (kill(adopter.orphan, SIGURG) != 0 ||
             !harness::wait_in_syscall(adopter.orphan, nrs, 0.5)) {
    *why = "the child was not held in " + calls;
  }
  return tracer;
}

class OrphanedChild : public testing::TestWithParam<Refused> {};

TEST_P(OrphanedChild, EndsAtOnceAndNeverNotifiesItsAdopter) {
  const Refused refused = GetParam();
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Adopter adopter;
  ASSERT_TRUE(adopter.ok) << "cannot become a subreaper";
  Process p = harness::spawn(watched(marker, refused));
  const testing::AssertionResult watching = watch(p, adopter, 2);
  if (!watching && skipped(p)) GTEST_SKIP() << harness::skip_reason(p);
  ASSERT_TRUE(watching);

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
  EXPECT_EQ(harness::status_text(status), orphan_status(refused));
  EXPECT_LE(gone_after, kLate);
  EXPECT_EQ(p.out, "sup!\nya va!\nsup!\nya va!\n");
  EXPECT_EQ(p.err, "");
}

INSTANTIATE_TEST_SUITE_P(Orphan, OrphanedChild,
                         testing::Values(Refused{}, Refused{true, false}),
                         [](const testing::TestParamInfo<Refused>& info) {
                           return info.param.death_signal
                                      ? "DeathSignalRefused"
                                      : "WithItsDeathSignal";
                         });

// Sizes the pipe behind fd to a page, the least, and fills it with filler
// lines ("#") but for room bytes; false where it cannot.
bool fill_all_but(int fd, int room) {
  const int size = fcntl(fd, F_SETPIPE_SZ, 4096);
  if (size < room || (size - room) % 2 != 0) return false;
  const std::string filler =
      harness::repeat("#\n", static_cast<size_t>(size - room) / 2);
  return write(fd, filler.data(), filler.size()) ==
         static_cast<ssize_t>(filler.size());
}

// The answer waits on a full output, in the handler, where none of the
// child's checks can run: the parent's death must end the child all the
// same, and its answer must never come after the parent is gone. The pipe
// has room for the first heartbeat and not for its answer.
struct FullOutput {
  const char* name;
  bool non_blocking;  // the descriptor handed over with O_NONBLOCK set
  // Where the answer waits: poll is ppoll on arm64, which has no poll.
  std::vector<long> waits_in;
};

void PrintTo(const FullOutput& c, std::ostream* os) { *os << c.name; }

class AnswerOnAFullOutput : public testing::TestWithParam<FullOutput> {};

TEST_P(AnswerOnAFullOutput, OrphanEndsAtOnceAndNeverAnswers) {
  const FullOutput c = GetParam();
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Adopter adopter;
  ASSERT_TRUE(adopter.ok) << "cannot become a subreaper";
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "touch",
                  marker};
  options.in_child = [c] {
    constexpr int kRoom = sizeof "sup!\n";  // one byte short of the answer
    if (!fill_all_but(STDOUT_FILENO, kRoom)) {
      harness::skip_from_child("cannot size the pipe to a page and fill it");
    }
    if (c.non_blocking) {
      fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    }
  };
  Process p = harness::spawn(options);
  adopter.orphan = harness::only_child(p.pid, harness::until_beat(p, 0));
  if (adopter.orphan <= 0 && harness::wait_exit(p, 1)) {
    const std::string skip = harness::skip_reason(p);
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
  ASSERT_GT(adopter.orphan, 0) << "the launcher never split";
  ASSERT_TRUE(harness::wait_in_syscall(adopter.orphan, c.waits_in,
                                       harness::until_beat(p, 1)))
      << "the first answer never waited on the full pipe";

  ASSERT_EQ(kill(p.pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(p.pid, &p.status, 0), p.pid);
  p.exited = true;
  int status = 0;
  const double killed = harness::now();
  adopter.reaped = harness::reap_within(adopter.orphan, kOrphanEnds, &status);
  const double gone_after = harness::now() - killed;
  // Read at last, the pipe takes at once an answer still waiting for it.
  harness::pump_for(p, kLate);
  EXPECT_EQ(harness::without_filler(p), "sup!\n")
      << "the child answered after its parent died";
  EXPECT_EQ(adopter.sigints(), "") << "a SIGINT reached the adopter";
  EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
  ASSERT_TRUE(adopter.reaped)
      << "the orphan still waited on the output after its parent died";
  EXPECT_EQ(harness::status_text(status), orphan_status(Refused{}));
  EXPECT_LE(gone_after, kLate);
  EXPECT_EQ(p.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Orphan, AnswerOnAFullOutput,
    testing::Values(FullOutput{"Blocking", false, {SYS_write}},
                    FullOutput{"NonBlocking", true, {SYS_poll, SYS_ppoll}}),
    [](const testing::TestParamInfo<FullOutput>& info) {
      return std::string(info.param.name);
    });

// A child stopped by a SIGSTOP of its own runs no check either: it must end
// at once all the same when its parent dies, not once it is continued.
TEST(Orphan, StoppedOrphanEndsAtOnce) {
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Adopter adopter;
  ASSERT_TRUE(adopter.ok) << "cannot become a subreaper";
  Process p = harness::spawn(watched(marker, Refused{}));
  ASSERT_TRUE(watch(p, adopter, 1));
  ASSERT_EQ(kill(adopter.orphan, SIGSTOP), 0);
  ASSERT_TRUE(harness::within(kLate, [&] {
    return harness::state_of(adopter.orphan) == 'T';
  })) << "the child did not stop";

  ASSERT_EQ(kill(p.pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(p.pid, &p.status, 0), p.pid);
  p.exited = true;
  int status = 0;
  adopter.reaped = harness::reap_within(adopter.orphan, kOrphanEnds, &status);
  if (!adopter.reaped) kill(adopter.orphan, SIGCONT);
  harness::pump_for(p, kLate);
  EXPECT_EQ(adopter.sigints(), "") << "a SIGINT reached the adopter";
  EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
  ASSERT_TRUE(adopter.reaped)
      << "the stopped orphan outlived its parent until continued";
  EXPECT_EQ(harness::status_text(status), orphan_status(Refused{}));
  EXPECT_EQ(harness::count_lines(p, "ya va!"), 1U);
  EXPECT_EQ(p.err, "");
}

// The parent dies while the child is in the very call that sends the notice:
// strace holds that call back, a real delay in the real binary. The parent
// is left a zombie meanwhile, so the send itself may still succeed; where
// the pidfd is refused, the kill that follows reaches the zombie, and the
// check after it must look at the child's own parent, not at its adopter.
struct DyingParent {
  const char* name;
  Refused refused;
};

void PrintTo(const DyingParent& c, std::ostream* os) { *os << c.name; }

class ParentDyingUnderTheNotice : public testing::TestWithParam<DyingParent> {};

TEST_P(ParentDyingUnderTheNotice, StopsTheLaunch) {
  const DyingParent c = GetParam();
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the launch notice back");
  }
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Adopter adopter;
  ASSERT_TRUE(adopter.ok) << "cannot become a subreaper";
  Process p = harness::spawn(watched(marker, c.refused));
  const testing::AssertionResult watching = watch(p, adopter, 4);
  if (!watching && skipped(p)) GTEST_SKIP() << harness::skip_reason(p);
  ASSERT_TRUE(watching);

  constexpr double kHold = 1.0;  // the notice, held in its call
  std::string why;
  const Process tracer = hold_after_fifth_tick(
      p, adopter, "pidfd_send_signal", {SYS_pidfd_send_signal}, kHold, &why);
  ASSERT_EQ(why, "");
  kill(p.pid, SIGKILL);  // not reaped until the child has decided

  int status = 0;
  adopter.reaped = harness::reap_within(adopter.orphan, kHold + kLate, &status);
  ASSERT_EQ(waitpid(p.pid, &p.status, 0), p.pid);
  p.exited = true;
  harness::pump_for(p, kLate);
  ASSERT_TRUE(adopter.reaped) << "the child outlived its parent";
  EXPECT_EQ(harness::status_text(status), orphan_status(c.refused));
  EXPECT_EQ(adopter.sigints(), "") << "a SIGINT reached the adopter";
  EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
  EXPECT_EQ(p.out, harness::repeat("sup!\nya va!\n", 4) + "ya va!\n");
  EXPECT_EQ(p.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Orphan, ParentDyingUnderTheNotice,
    testing::Values(DyingParent{"WithItsDeathSignal", {}},
                    DyingParent{"DeathSignalRefused", {true, false}},
                    DyingParent{"DeathSignalAndPidfdRefused", {true, true}}),
    [](const testing::TestParamInfo<DyingParent>& info) {
      return std::string(info.param.name);
    });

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
  Refused refused;
  // Standard input closed: the child's pidfd is descriptor 0.
  bool stdin_closed;
  // The held call is the fifth answer's write, lost with a child that its
  // parent-death signal kills there.
  bool answer_lost;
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
  harness::Options options = watched(marker, c.refused, [c] {
    if (c.stdin_closed) close(STDIN_FILENO);
  });
  options.new_group = false;
  Process p = harness::spawn(options);
  const testing::AssertionResult watching = watch(p, adopter, 4);
  if (!watching && skipped(p)) GTEST_SKIP() << harness::skip_reason(p);
  ASSERT_TRUE(watching);
  if (c.stdin_closed) {
    char target[64] = {};
    const std::string fd0 = "/proc/" + std::to_string(adopter.orphan) + "/fd/0";
    ASSERT_GT(readlink(fd0.c_str(), target, sizeof target - 1), 0) << fd0;
    ASSERT_NE(std::strstr(target, "pidfd"), nullptr)
        << "descriptor 0 of the child is " << target << ", not its pidfd";
  }
  // Room to kill and reap the launcher and to take its id.
  constexpr double kHeld = 1.0;
  std::string why;
  const Process tracer =
      hold_after_fifth_tick(p, adopter, c.held, c.held_nrs, kHeld, &why);
  ASSERT_EQ(why, "");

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
      harness::reap_within(adopter.orphan, kHeld + kOrphanEnds, &status);
  harness::pump_for(p, 0.2);
  EXPECT_EQ(harness::pending_signals(impostor.pid), 0U)
      << "a signal reached the process at the parent's id";
  EXPECT_EQ(adopter.sigints(), "") << "a SIGINT reached the adopter";
  EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
  ASSERT_TRUE(adopter.reaped) << "the orphaned child still runs";
  EXPECT_EQ(harness::status_text(status), orphan_status(c.refused));
  EXPECT_EQ(p.out, harness::repeat("sup!\nya va!\n", 4) +
                       (c.answer_lost ? "" : "ya va!\n"));
  EXPECT_EQ(p.err, "");
}

// Whichever of the notice's calls it makes first.
constexpr char kNoticeCalls[] = "pidfd_open,pidfd_send_signal,kill";

INSTANTIATE_TEST_SUITE_P(
    Orphan, ParentIdReused,
    testing::Values(
        ReusedParentId{"InTheNotice",
                       kNoticeCalls,
                       {SYS_pidfd_open, SYS_pidfd_send_signal, SYS_kill},
                       {},
                       false,
                       false},
        ReusedParentId{"InTheNoticeDeathSignalRefused",
                       kNoticeCalls,
                       {SYS_pidfd_open, SYS_pidfd_send_signal, SYS_kill},
                       {true, false},
                       false,
                       false},
        // A pidfd of 0 is one all the same.
        ReusedParentId{"InTheNoticeByDescriptorZeroDeathSignalRefused",
                       kNoticeCalls,
                       {SYS_pidfd_open, SYS_pidfd_send_signal, SYS_kill},
                       {true, false},
                       true,
                       false},
        // The kill fallback has only the parent check before it to go by;
        // the parent dies while the fifth answer is written.
        ReusedParentId{"DuringTheFifthAnswerWithPidfdRefused",
                       "write",
                       {SYS_write},
                       {false, true},
                       false,
                       true},
        ReusedParentId{"DuringTheFifthAnswerDeathSignalAndPidfdRefused",
                       "write",
                       {SYS_write},
                       {true, true},
                       false,
                       false}),
    [](const testing::TestParamInfo<ReusedParentId>& info) {
      return std::string(info.param.name);
    });

// A tick whose answer fails comes in the instant after the notice by pidfd
// was refused with ESRCH, before the child reads why: the handler must
// leave errno as it found it, or the child takes the refusal for a
// sandbox's and sends the notice by kill, to a process that took its dead
// parent's id. The death signal is refused, so that the child outlives its
// parent. gdb holds the child at the call that sends the notice while the
// test kills and reaps the launcher (stopped after its fourth heartbeat)
// and puts an impostor at its id, then lets the call return, errno set,
// and holds the child there while the tick comes; the test has closed its
// end of the output, and SIGPIPE is ignored, so the answer fails (EPIPE).
TEST(Orphan, FailedAnswerAfterTheNoticeFoundNoParentSendsNoKill) {
  if (!harness::have_gdb()) {
    SKIP_WITHOUT_TOOL("needs gdb (Debian package gdb) to hold the child");
  }
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "gdb would hold the emulator's own calls, not the launcher's");
  }
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Adopter adopter;
  ASSERT_TRUE(adopter.ok) << "cannot become a subreaper";
  harness::Options options = watched(marker, Refused{true, false}, [] {
    std::signal(SIGPIPE, SIG_IGN);
    harness::without_leak_check();
  });
  options.new_group = false;
  Process p = harness::spawn(options);
  const testing::AssertionResult watching = watch(p, adopter, 4);
  if (!watching && skipped(p)) GTEST_SKIP() << harness::skip_reason(p);
  ASSERT_TRUE(watching);
  ASSERT_EQ(kill(p.pid, SIGSTOP), 0);

  // The notice's call is the child's first call of syscall(3) from here on.
  const std::string go = dir.file("go");
  const std::string release = dir.file("release");
  const auto wait_for = [](const std::string& file) {
    return "shell while [ ! -e '" + file + "' ]; do sleep 0.01; done";
  };
  harness::Options hold;
  hold.file = "/usr/bin/gdb";
  hold.argv = {hold.file, "-q",
               "-nx",     "-batch",
               "-p",      std::to_string(adopter.orphan),
               "-ex",     "handle SIGURG nostop noprint pass",
               "-ex",     "break syscall",
               "-ex",     "echo armed\\n",
               "-ex",     "continue",
               "-ex",     "echo at the call\\n",
               "-ex",     wait_for(go),
               "-ex",     "finish",
               "-ex",     "echo returned\\n",
               "-ex",     wait_for(release),
               "-ex",     "detach"};
  Process gdb = harness::spawn(hold);
  gdb.name = "gdb";
  ASSERT_TRUE(harness::wait_line(gdb, "armed", 1, 15)) << "gdb never attached";
  ASSERT_EQ(kill(adopter.orphan, SIGURG), 0);  // the fifth tick
  ASSERT_TRUE(harness::wait_line(p, "ya va!", 5, 2));
  ASSERT_TRUE(harness::wait_line(gdb, "at the call", 1, 2))
      << "the child never sent the notice";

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
  harness::pump_for(p, 0.05);
  close(p.out_fd);
  p.out_fd = -1;
  harness::write_file(go, "", 0644);
  ASSERT_TRUE(harness::wait_line(gdb, "returned", 1, 2))
      << "the notice's call never returned";
  ASSERT_EQ(kill(adopter.orphan, SIGURG), 0);  // answered in vain
  harness::write_file(release, "", 0644);

  int status = 0;
  adopter.reaped = harness::reap_within(adopter.orphan, 2, &status);
  EXPECT_EQ(harness::pending_signals(impostor.pid), 0U)
      << "a signal reached the process at the parent's id";
  EXPECT_EQ(adopter.sigints(), "") << "a SIGINT reached the adopter";
  EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
  ASSERT_TRUE(adopter.reaped) << "the orphaned child still runs";
  EXPECT_EQ(harness::status_text(status), "exit 1");
  EXPECT_EQ(p.out, harness::repeat("sup!\nya va!\n", 4) + "ya va!\n");
  EXPECT_EQ(p.err, "");
}

// The parent dies in the instant after the split: strace holds one of the
// child's first calls while the test, a subreaper, kills the launcher and
// adopts the child. Held in its first getppid, the child already has its
// parent-death signal, which kills it; held in the prctl that sets that
// signal, it gets none, since its parent is gone by then, and the check
// that follows must end it. It must hold what it sees against the id taken
// before the split, or it would take its adopter for the launcher, count
// its ticks and notify it.
struct SplitHold {
  const char* name;
  const char* call;  // held at its first entry in each process
  long nr;
  const char* status;  // how the child ends
};

void PrintTo(const SplitHold& c, std::ostream* os) { *os << c.name; }

class ChildOrphanedAtTheSplit : public testing::TestWithParam<SplitHold> {};

TEST_P(ChildOrphanedAtTheSplit, NeverTakesItsAdopterForItsParent) {
  const SplitHold c = GetParam();
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to hold the child's first calls");
  }
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Adopter adopter;
  ASSERT_TRUE(adopter.ok) << "cannot become a subreaper";
  // Room to find both processes, kill the launcher and see the adoption.
  constexpr double kHeld = 1.0;
  const harness::Options options = harness::under_strace(
      {"--seccomp-bpf", "-o", "/dev/null", "-e", std::string("trace=") + c.call,
       "-e",
       std::string("inject=") + c.call + ":" + harness::delay_enter(kHeld)},
      {harness::probe_path(), "touch", marker});
  Process p = harness::spawn(options);
  // strace starts probes of its own beside the launcher: the launcher is its
  // child with a child.
  pid_t launcher = -1;
  ASSERT_TRUE(harness::within(2 + kHeld, [&] {
    for (const pid_t traced : harness::children_of(p.pid)) {
      const pid_t child = harness::only_child(traced, 0);
      if (child > 0) {
        launcher = traced;
        adopter.orphan = child;
      }
    }
    return launcher > 0;
  })) << "no child after the split";
  ASSERT_TRUE(harness::wait_in_syscall(adopter.orphan, c.nr, 1))
      << "the child's first " << c.call << " was not held";
  ASSERT_EQ(kill(launcher, SIGKILL), 0);
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    const std::vector<pid_t> kids = harness::children_of(getpid());
    return std::find(kids.begin(), kids.end(), adopter.orphan) != kids.end();
  })) << "the test did not adopt the child";

  int status = 0;
  adopter.reaped =
      harness::reap_within(adopter.orphan, kHeld + kOrphanEnds, &status);
  if (!adopter.reaped) adopter.tick_orphan();
  harness::pump_for(p, 0.2);
  EXPECT_EQ(adopter.sigints(), "") << "a SIGINT reached the adopter";
  EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
  ASSERT_TRUE(adopter.reaped) << "the orphaned child still runs";
  EXPECT_EQ(harness::status_text(status), c.status);
  EXPECT_EQ(p.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Orphan, ChildOrphanedAtTheSplit,
    testing::Values(SplitHold{"InItsFirstCheck", "getppid", SYS_getppid,
                              "killed by SIGKILL"},
                    SplitHold{"BeforeItsDeathSignal", "prctl", SYS_prctl,
                              "exit 1"}),
    [](const testing::TestParamInfo<SplitHold>& info) {
      return std::string(info.param.name);
    });

}  // namespace
