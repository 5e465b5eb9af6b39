#include "harness/waiting.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "harness/paths.h"
#include "harness/proc.h"

namespace harness {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void pause_briefly() {
  timespec pause{0, 1000000};
  nanosleep(&pause, nullptr);
}

void pause_for(double seconds) {
  const auto ns = static_cast<long long>(seconds * 1e9);
  timespec left{static_cast<time_t>(ns / 1000000000),
                static_cast<long>(ns % 1000000000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Measured from the spawn to the usage's exit, 20 to 30 runs, with CI's
// run of the suite on the same two CPUs (taskset -c 13,14) of a loaded
// machine: qemu-aarch64 on the arm64 launcher 23 ms alone and up to 0.20 s
// there; the sanitized launcher 12 ms alone, up to 0.14 s there, and past
// 0.3 s with the sixteen tests of the sanitized suite on those CPUs. Each
// allowance is that last figure, beside kLate.
double start_allowance() {
  constexpr double kEmulatorStart = 0.3;
  return (emulated() ? kEmulatorStart : 0) + sanitized_start();
}

double sanitized_start() {
  constexpr double kSanitizedStart = 0.3;
  return LAUNCHER_SANITIZED != 0 ? kSanitizedStart : 0;
}

double until_beat(double start, int n) {
  const double left = n * kBeat + start_allowance() + kHang - (now() - start);
  return left > 0 ? left : 0;
}

double until_beat(const Process& p, int n) { return until_beat(p.start, n); }

double until_command(const Process& p) {
  // The command starts as slowly as the launcher did.
  return until_beat(p, kHandshakeBeats) + sanitized_start();
}

namespace {

// Seconds to the millisecond, as every instant of describe().
std::string in_seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

// Splits new stdout bytes into lines stamped with their arrival.
void take_out(Process& p, const char* data, size_t size, double at) {
  size_t begin = p.out.size();
  p.out.append(data, size);
  size_t line_start = begin;
  while (line_start > 0 && p.out[line_start - 1] != '\n') --line_start;
  for (size_t i = begin; i < p.out.size(); ++i) {
    if (p.out[i] == '\n') {
      p.out_lines.push_back({p.out.substr(line_start, i - line_start), at});
      line_start = i + 1;
    }
  }
}

void try_reap(Process& p) {
  if (p.exited || p.pid <= 0) return;
  int status = 0;
  if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
    p.exited = true;
    p.status = status;
    p.ended_at = now() - p.start;
  }
}

// Waits up to timeout seconds for output and reads what came. Returns false
// once both pipes are at end of file.
bool pump_once(Process& p, double timeout) {
  pollfd fds[2] = {{p.out_fd, POLLIN, 0}, {p.err_fd, POLLIN, 0}};
  if (p.out_fd < 0 && p.err_fd < 0) return false;
  const int ms = static_cast<int>(timeout * 1000);
  const int ready = poll(fds, 2, ms < 0 ? 0 : ms);
  if (ready < 0 && errno != EINTR) return false;
  const double at = now() - p.start;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    const ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      if (i == 0) {
        take_out(p, buf, static_cast<size_t>(n), at);
      } else {
        p.err.append(buf, static_cast<size_t>(n));
      }
    } else if (n == 0 || errno != EINTR) {
      close(fds[i].fd);
      (i == 0 ? p.out_fd : p.err_fd) = -1;
    }
  }
  return p.out_fd >= 0 || p.err_fd >= 0;
}

}  // namespace

testing::AssertionResult wait_line(Process& p, const std::string& text, int nth,
                                   double deadline) {
  const double end = now() + deadline;
  while (count_lines(p, text) < static_cast<size_t>(nth)) {
    const double left = end - now();
    if (left <= 0 || !pump_once(p, left < 0.05 ? left : 0.05)) break;
  }
  const size_t seen = count_lines(p, text);
  if (seen >= static_cast<size_t>(nth)) return testing::AssertionSuccess();
  // At the end of its output it has most likely ended: say how.
  if (p.out_fd < 0 && p.err_fd < 0) {
    within(0.5, [&p] {
      try_reap(p);
      return p.exited;
    });
  }
  p.described = true;
  return testing::AssertionFailure()
         << "line \"" << text << "\" #" << nth << " did not come within "
         << in_seconds(deadline) << " (" << seen << " came)\n"
         << describe(p);
}

testing::AssertionResult wait_exit(Process& p, double deadline) {
  const double end = now() + deadline;
  double exited_at = 0;
  for (;;) {
    try_reap(p);
    if (p.exited && exited_at == 0) exited_at = now();
    // Output held open by a stray descendant gets a short grace only.
    if (p.exited && now() - exited_at > 0.5) break;
    const double left = end - now();
    if (left <= 0) break;
    if (!pump_once(p, left < 0.02 ? left : 0.02)) {
      if (p.exited) break;
      // Both pipes closed: only the exit is left to wait for.
      pause_briefly();
    }
  }
  if (p.exited) return testing::AssertionSuccess();
  p.described = true;
  return testing::AssertionFailure()
         << "no exit within " << in_seconds(deadline) << "\n"
         << describe(p);
}

testing::AssertionResult wait_run(Process& p, double extra) {
  return wait_exit(p, until_command(p) + extra);
}

namespace {

testing::AssertionResult at_once(Process& p, const std::string& what, double at,
                                 double since) {
  if (at - since <= kLate) return testing::AssertionSuccess();
  p.described = true;
  return testing::AssertionFailure()
         << what << " came at " << in_seconds(at) << ", "
         << in_seconds(at - since) << " after " << in_seconds(since)
         << ": later than at once (kLate, " << in_seconds(kLate) << ")\n"
         << describe(p);
}

}  // namespace

testing::AssertionResult line_at_once(Process& p, const std::string& text,
                                      int nth, double since) {
  const testing::AssertionResult came =
      wait_line(p, text, nth, since + kHang - elapsed(p));
  if (!came) return came;
  return at_once(p, "line \"" + text + "\" #" + std::to_string(nth),
                 time_of(p, text, static_cast<size_t>(nth)), since);
}

testing::AssertionResult exit_at_once(Process& p, double since) {
  const testing::AssertionResult ended =
      wait_exit(p, since + kHang - elapsed(p));
  if (!ended) return ended;
  return at_once(p, "the end", p.ended_at, since);
}

void pump_for(Process& p, double seconds) {
  const double end = now() + seconds;
  while (now() < end) {
    const double left = end - now();
    try_reap(p);
    if (!pump_once(p, left < 0.02 ? left : 0.02)) {
      pause_briefly();
    }
  }
  try_reap(p);
}

void expect_resumed(Process& p, size_t first, double at, pid_t child) {
  ASSERT_TRUE(
      wait_line(p, "sup!", static_cast<int>(first) + 2, 2 * kBeat + kHang));
  EXPECT_GE(time_of(p, "sup!", first), at);
  EXPECT_LE(time_of(p, "sup!", first), at + kLate);
  for (size_t n = first + 1; n <= first + 2; ++n) {
    EXPECT_NEAR(time_of(p, "sup!", n) - time_of(p, "sup!", n - 1), kBeat, kLate)
        << "heartbeat " << n;
  }
  EXPECT_FALSE(alive(child));
  EXPECT_TRUE(children_of(p.pid).empty()) << "reaped";
}

bool reap_within(pid_t pid, double seconds, int* status) {
  return within(seconds, [&] { return waitpid(pid, status, WNOHANG) == pid; });
}

}  // namespace harness
