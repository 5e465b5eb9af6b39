// Waiting: time as the manual gives it, the one allowance the tests add to
// it, and the waits on output and ends.
#ifndef LAUNCHER_TESTS_HARNESS_WAITING_H_
#define LAUNCHER_TESTS_HARNESS_WAITING_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "harness/process.h"

namespace harness {

// The manual's "once a second", and the five heartbeats of the handshake.
constexpr double kBeat = 1.0;
constexpr int kHandshakeBeats = 5;
// How late a test may see what the launcher does at an instant the manual
// sets: a heartbeat on its second, the answer to a tick, a process ended or
// started at once. It covers a wait for a processor in the launcher, then
// one in the test that reads the line or sees the process end, and the
// start of a process of the sanitized build. Measured on two CPUs
// (taskset -c 13,14) of a shared machine: sixteen handshakes at once, as
// ctest -j 16 runs them (launcher_bench --overload 16), had heartbeats up
// to 178 ms after their second and answers up to 92 ms after their
// heartbeat; the stress test, eight runs at a time, drew at most 64 ms in
// 1181 runs, and 215 ms in 160 runs of the sanitized build. The allowance
// is the worst of these and 40% more.
// What follows an instant by more than one such step may be kLate late for
// each: each step may wait for a processor of its own.
constexpr double kLate = 0.3;
// How much longer than the manual's instant a wait goes on: it only catches
// a hang, and a run that is merely late fails on its recorded instants,
// held to the manual's instant and kLate, saying how late it came.
constexpr double kHang = 10;

// Monotonic clock in seconds.
double now();
// A millisecond's sleep between two polls.
void pause_briefly();
// Sleeps this long: for a test that plays a slow reader or keeps its hands
// off for a while, never to wait for what the launcher does.
void pause_for(double seconds);

// How much later than its spawn the launcher may start, beyond kLate (0
// for a native, unsanitized build): an emulator's own start and its load of
// the launcher, a sanitizer runtime's start before main. The one allowance
// for a late start, in the waits below and in a test's bounds alike.
double start_allowance();
// The sanitizer runtime's part of it, which the command (the probe, built
// the same way) pays too.
double sanitized_start();
// The time left until heartbeat n of p's handshake is due, and
// start_allowance() and kHang: how long to wait for what that heartbeat
// brings. Heartbeat 0 is the launcher's start: what it does at once.
double until_beat(const Process& p, int n);
// The same for a run started at the monotonic instant `start`.
double until_beat(double start, int n);
// How long to wait for the command's first line: until the fifth heartbeat,
// then the command's own start.
double until_command(const Process& p);

// Polls done() every millisecond until it holds; false once seconds have
// passed. Calls done() no more after it held, so that it may reap.
template <typename Done>
bool within(double seconds, Done done) {
  const double end = now() + seconds;
  while (!done()) {
    if (now() >= end) return false;
    pause_briefly();
  }
  return true;
}

// Reads output until the nth (1-based) stdout line equal to text arrives.
// Fails, with describe(p), at the deadline (seconds from now) or at end of
// output.
testing::AssertionResult wait_line(Process& p, const std::string& text, int nth,
                                   double deadline);
// Reads all output and reaps the process, noting when (ended_at); fails,
// with describe(p), at the deadline.
testing::AssertionResult wait_exit(Process& p, double deadline);
// wait_exit for a whole launcher run: the command started (until_command),
// and `extra` (the command's own time, or what strace adds to the start).
testing::AssertionResult wait_run(Process& p, double extra = 0);
// What the manual says comes at once after an instant `since` (seconds
// after p's spawn), such as the answer to a tick or the end an interrupt
// brings: waits for the nth stdout line equal to text, or for p's end, with
// a deadline that only catches a hang, and holds its recorded instant to
// kLate after `since`, saying how late it came.
testing::AssertionResult line_at_once(Process& p, const std::string& text,
                                      int nth, double since);
testing::AssertionResult exit_at_once(Process& p, double since);
// Reads whatever output arrives for this long; reaps if the process ends.
void pump_for(Process& p, double seconds);
// Once the launcher's child is gone at `at` (seconds after the spawn),
// heartbeat `first` comes at once (the cut sleep is dropped) and two more a
// second apart; the child is reaped. For ASSERT_NO_FATAL_FAILURE.
void expect_resumed(Process& p, size_t first, double at, pid_t child);
// Reaps pid, a child of the caller's (adopted or not), into *status;
// false if it has not ended within seconds.
bool reap_within(pid_t pid, double seconds, int* status);

}  // namespace harness

#endif  // LAUNCHER_TESTS_HARNESS_WAITING_H_
