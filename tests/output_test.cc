// The launcher's output (DESCRIPTION; SIGNALS, Signal state): each line one
// write of its bytes, and a standard output that is closed, full, slow,
// handed over non-blocking, whose reader has gone, or a file that fills up
// mid-line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using harness::kBeat;
using harness::kLate;
using harness::Process;

namespace {

// Each line must be one write of exactly its bytes, or lines from the two
// processes could interleave inside a pipe; strace sees the calls.
TEST(Output, EachLineIsOneWriteOfExactlyItsBytes) {
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to see the write calls");
  }
  harness::TempDir dir;
  const std::string trace = dir.file("trace");
  const harness::Options options = harness::under_strace(
      {"--seccomp-bpf", "-e", "trace=write", "-e", "signal=none", "-o", trace},
      {harness::probe_path(), "exit", "0"});
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_run(p, harness::kStraceStart));
  ASSERT_EQ(harness::exit_code(p), 0) << p.err;
  EXPECT_EQ(p.out, harness::handshake_text());

  // "PID write(1, \"sup!\\n\", 5) = 5", with the padding squeezed out.
  std::ifstream in(trace);
  std::vector<std::string> pids;
  std::vector<std::string> calls;
  std::string pid;
  std::string rest;
  while (in >> pid && std::getline(in, rest)) {
    std::string call;
    for (char c : rest) {
      if (c != ' ' || (!call.empty() && call.back() != ' ')) call += c;
    }
    pids.push_back(pid);
    calls.push_back(call);
  }
  ASSERT_EQ(calls.size(), 10U);
  for (size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i], "write(1, \"sup!\\n\", 5) = 5") << i;
    EXPECT_EQ(calls[i + 1], "write(1, \"ya va!\\n\", 7) = 7") << i + 1;
    EXPECT_EQ(pids[i], pids[0]) << "every heartbeat from the parent";
    EXPECT_EQ(pids[i + 1], pids[1]) << "every answer from the child";
  }
  EXPECT_NE(pids[0], pids[1]);
}

TEST(Output, ClosedStdoutStillRunsTheCommandAndReturnsItsStatus) {
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "fd-err",
                  "1", "6"};
  options.capture_stdout = false;
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_run(p));
  // Closed as it was given: nothing of the launcher's own sits in its place.
  EXPECT_EQ(p.err, "fd 1 closed\n");
  EXPECT_EQ(harness::exit_code(p), 6);
}

// ---------------------------------------------------------------------------
// The reader of standard output gone.

// The reader of standard output goes away after the first heartbeat.
TEST(Output, HeartbeatToAGoneReaderEndsTheLauncherBySigpipe) {
  harness::TempDir dir;
  const std::string marker = dir.file("ran");
  Process p = harness::spawn_launcher({harness::probe_path(), "touch", marker});
  ASSERT_TRUE(harness::wait_line(p, "sup!", 1, harness::until_beat(p, 1)));
  const pid_t child = harness::only_child(p.pid, kLate);
  ASSERT_GT(child, 0);
  close(p.out_fd);
  p.out_fd = -1;

  // The next heartbeat finds no reader.
  ASSERT_TRUE(harness::wait_exit(p, harness::until_beat(p, 2)));
  EXPECT_EQ(harness::term_signal(p), SIGPIPE);
  EXPECT_EQ(p.err, "");
  // Its child must not linger as a busy orphan, nor start the command.
  const bool child_gone =
      harness::within(harness::kHang, [&] { return !harness::alive(child); });
  EXPECT_TRUE(child_gone) << "the orphaned child still runs";
  EXPECT_LE(harness::elapsed(p) - p.ended_at, kLate)
      << "the orphaned child lingered";
  if (!child_gone) kill(child, SIGKILL);
  harness::pump_for(p, kLate);
  EXPECT_FALSE(harness::file_exists(marker));
}

TEST(Output, WithSigpipeIgnoredLostLinesDoNotStopTheCommand) {
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(harness::kIgnoredLostByEmulator);
  }
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "9"};
  options.in_child = [] { std::signal(SIGPIPE, SIG_IGN); };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_line(p, "sup!", 1, harness::until_beat(p, 1)));
  close(p.out_fd);
  p.out_fd = -1;

  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_EQ(harness::exit_code(p), 9);
  EXPECT_EQ(p.err, "");
}

// ---------------------------------------------------------------------------
// A file that takes only part of a line: a file size limit (RLIMIT_FSIZE)
// three bytes past what the file holds, as a file system that fills up
// mid-line leaves room for. The part that fits is written; the write past
// the limit raises SIGXFSZ, which ends the launcher at its default.

struct SizeLimit {
  const char* name;
  bool sigxfsz_ignored;
};

void PrintTo(const SizeLimit& c, std::ostream* os) { *os << c.name; }

class FileFullMidLine : public testing::TestWithParam<SizeLimit> {};

TEST_P(FileFullMidLine, LeavesTheLineCut) {
  const SizeLimit c = GetParam();
  harness::TempDir dir;
  const std::string out = dir.file("out");
  const std::string marker = dir.file("ran");
  const std::string before = "earlier\n";
  harness::write_file(out, before, 0644);
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "touch",
                  marker};
  options.in_child = [&out, &before, c] {
    const int fd = open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
      harness::skip_from_child("cannot open the output file");
    }
    const rlimit size{before.size() + 3, before.size() + 3};
    const rlimit no_core{0, 0};
    if (setrlimit(RLIMIT_FSIZE, &size) != 0 ||
        setrlimit(RLIMIT_CORE, &no_core) != 0) {
      harness::skip_from_child("cannot set the limits");
    }
    if (c.sigxfsz_ignored) std::signal(SIGXFSZ, SIG_IGN);
  };
  Process p = harness::spawn(options);
  if (c.sigxfsz_ignored) {
    ASSERT_TRUE(harness::wait_run(p));
    EXPECT_EQ(harness::skip_reason(p), "");
    EXPECT_EQ(harness::exit_code(p), 0);
    EXPECT_TRUE(harness::file_exists(marker)) << "the command never ran";
  } else {
    ASSERT_TRUE(harness::wait_exit(p, harness::until_beat(p, 1)));
    EXPECT_EQ(harness::term_signal(p), SIGXFSZ)
        << harness::status_text(p.status);
    harness::pause_for(kLate);
    EXPECT_FALSE(harness::file_exists(marker)) << "the command ran";
  }
  std::ifstream file(out, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  EXPECT_EQ(written, before + "sup");
  EXPECT_EQ(p.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Output, FileFullMidLine,
    testing::Values(SizeLimit{"SigxfszEndsTheLauncher", false},
                    SizeLimit{"SigxfszIgnoredTheCommandRuns", true}),
    [](const testing::TestParamInfo<SizeLimit>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// A slow reader: the heartbeat's write blocks on a full pipe.

struct FullPipe {
  const char* name;
  bool non_blocking;  // the descriptor handed over with O_NONBLOCK set
  // The system calls the heartbeat may then wait in: poll is ppoll on
  // architectures without a poll call of their own, such as arm64.
  std::vector<long> blocked_in;
};

void PrintTo(const FullPipe& pipe, std::ostream* os) { *os << pipe.name; }

class HeartbeatOnAFullPipe : public testing::TestWithParam<FullPipe> {};

// Started with SIGINT ignored, the parent's handler returns at once from
// the interrupt that cuts the waiting write: the beat must neither be lost
// nor written twice.
TEST_P(HeartbeatOnAFullPipe, KeepsItsBeatThroughAnInterrupt) {
  const FullPipe full = GetParam();
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "6"};
  options.in_child = [full] {
    std::signal(SIGINT, SIG_IGN);
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096);  // the least: less to fill
    harness::fill_pipe(STDOUT_FILENO);
    if (full.non_blocking) fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
  };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_in_syscall(p.pid, full.blocked_in,
                                       harness::until_beat(p, 1)))
      << "the first heartbeat never waited on the full pipe";
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  ASSERT_TRUE(harness::within(harness::kHang, [&] {
    return (harness::signal_set(p.pid, "ShdPnd:") & harness::sig_bit(SIGINT)) ==
           0;
  })) << "the interrupt was never taken";

  // The pipe drains as soon as it is read: the held beat at once, the rest
  // on their seconds.
  ASSERT_TRUE(harness::wait_run(p)) << "still running; output so far:\n"
                                    << harness::without_filler(p);
  ASSERT_FALSE(p.out_lines.empty());
  EXPECT_EQ(p.out_lines[0].text, "#") << "the pipe was full before the beat";
  EXPECT_EQ(harness::without_filler(p),
            harness::handshake_text() + "probe exit 6\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 6);
}

INSTANTIATE_TEST_SUITE_P(
    Output, HeartbeatOnAFullPipe,
    testing::Values(FullPipe{"Blocking", false, {SYS_write}},
                    FullPipe{"NonBlocking", true, {SYS_poll, SYS_ppoll}}),
    [](const testing::TestParamInfo<FullPipe>& info) {
      return std::string(info.param.name);
    });

// Each heartbeat waits a while for the reader: the beats still keep to
// whole seconds from the first, the delays do not add up.
TEST(Output, SlowReaderDoesNotMakeTheHeartbeatDrift) {
  constexpr double kReaderDelay = 0.4;
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "say-exit",
                  "3"};
  options.in_child = [] {
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096);
    harness::fill_pipe(STDOUT_FILENO);
  };
  Process p = harness::spawn(options);
  int refill = -1;
  std::vector<double> beats;
  for (int beat = 1; beat <= 5; ++beat) {
    ASSERT_TRUE(harness::wait_in_syscall(p.pid, SYS_write,
                                         harness::until_beat(p, beat)))
        << "heartbeat " << beat << " never waited for the reader";
    beats.push_back(harness::now() - p.start);
    // The reader's own slowness, not a wait for the launcher.
    harness::pause_for(kReaderDelay);
    ASSERT_TRUE(harness::wait_line(p, "ya va!", beat, harness::kHang))
        << "answer " << beat;
    if (beat == 5) break;
    if (refill < 0) {
      // A writer of our own on the same pipe, to fill it again.
      const std::string out = "/proc/" + std::to_string(p.pid) + "/fd/1";
      refill = open(out.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(refill, 0) << out << ": " << std::strerror(errno);
    }
    harness::fill_pipe(refill);
  }
  close(refill);
  ASSERT_TRUE(harness::wait_exit(p, harness::kHang));
  EXPECT_EQ(harness::without_filler(p),
            harness::handshake_text() + "probe exit 3\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 3);
  // On the grid, the fifth four seconds after the first; drifting, it would
  // come 4 x kReaderDelay later.
  EXPECT_NEAR(beats[4] - beats[0], 4 * harness::kBeat, harness::kLate);
}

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

TEST(Output, FullNonBlockingPipeLosesNoLine) {
  Process p = harness::spawn(on_a_full_non_blocking_pipe());
  // Nobody reads for three and a half seconds: the first beat waits, past
  // the two after it.
  constexpr double kUnread = 3.5;
  harness::pause_for(kUnread);
  // The held beat once there is room, then the four others a beat apart.
  ASSERT_TRUE(harness::wait_exit(p, (harness::kHandshakeBeats - 1) * kBeat +
                                        harness::sanitized_start() +
                                        harness::kHang))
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
TEST(Output, FullNonBlockingPipeIsWaitedOnWithoutBurningCpu) {
  constexpr double kHeld = 2.0;  // how long nobody reads
  // The parent's own work over that time is a few system calls, some
  // microseconds; the kernel counts CPU time in clock ticks (10 ms), and a
  // tick may fall on the parent just as it runs. A retrying write spends
  // the whole of kHeld, or its share of a busy machine's processors.
  constexpr double kCpuAllowance = 0.05;
  Process p = harness::spawn(on_a_full_non_blocking_pipe());
  const double due = harness::sleeping_until(p.pid, harness::until_beat(p, 1));
  ASSERT_GT(due, 0) << "the parent never slept before its first heartbeat";
  // From a little after the first heartbeat was due, it waits on the pipe.
  while (harness::now() < due + harness::kLate) {
    harness::pause_briefly();
  }
  const double cpu_before = harness::cpu_seconds(p.pid);
  const double from = harness::now();
  harness::pause_for(kHeld);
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

}  // namespace
