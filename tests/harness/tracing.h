// Tracing and faults: strace holding calls, a sandbox's refusals, strangers
// at chosen ids, and hooks for the child before its exec.
#ifndef LAUNCHER_TESTS_HARNESS_TRACING_H_
#define LAUNCHER_TESTS_HARNESS_TRACING_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "harness/process.h"

namespace harness {

// strace, for tests that watch or refuse system calls (SKIP_WITHOUT_TOOL
// without it).
bool have_strace();
// How much later than the spawn the launcher starts its clock under
// strace: strace's own start, then its exec of the launcher, traced.
// Measured at 30 to 50 ms on an idle machine.
constexpr double kStraceStart = 0.25;
// Options that run the launcher (or program) with these arguments under
// strace -f with these options of its own (its status is strace's).
Options under_strace(const std::vector<std::string>& strace_args,
                     const std::vector<std::string>& args,
                     const std::string& program = "");
// strace's action that holds the nth (the first by default) of the calls
// it traces for this long, at its entry or at its return:
// "delay_enter=400000:when=1".
std::string delay_enter(double seconds, int nth = 1);
std::string delay_exit(double seconds, int nth = 1);
// Attaches strace to pid with one action on one call, e.g. call "write",
// action delay_enter(0.4); waits until it is attached. The returned tracer
// ends with it; its pid is -1 when it did not attach by the deadline.
Process hold_call(pid_t pid, const std::string& call, const std::string& action,
                  double deadline);

// gdb, for tests that hold a process at a function's entry (SKIP_WITHOUT_TOOL
// without it).
bool have_gdb();

// Skips the test, saying so, where its tracer (strace, gdb) attached only
// after the window in which its hold means anything had closed, at the
// instant `closes` on the clock of now(): a slow start of the tool on a
// loaded machine leaves nothing to test, and is no fault of the launcher's.
// A tracer that never attaches fails the test at its own wait.
#define SKIP_IF_ATTACHED_LATE(tool, closes, window)                  \
  do {                                                               \
    const double late_by = harness::now() - (closes);                \
    if (late_by > 0) {                                               \
      GTEST_SKIP() << harness::attached_late(tool, late_by, window); \
    }                                                                \
  } while (0)
// The reason SKIP_IF_ATTACHED_LATE gives: "strace attached 0.412 s after
// its window (before the first beat) had closed...".
std::string attached_late(const std::string& tool, double late_by,
                          const std::string& window);

// For an in_child hook: refuses system call nr with err, as a sandbox's
// seccomp filter does, for this process and all it starts; false if the
// filter could not be installed.
bool refuse_syscall(long nr, int err);
// For an in_child hook: adds an option ("name=value") to those of a
// sanitized build, which an unsanitized one ignores.
void add_asan_option(const char* option);
// For an in_child hook: a sanitized build's leak check at exit works neither
// under ptrace nor without a process of its own to spare, so turn it off.
void without_leak_check();
// For an in_child hook: ends the process with a reason for skipping the
// test, which skip_reason then gives; "" when the process did not skip.
[[noreturn]] void skip_from_child(const char* why);
std::string skip_reason(const Process& p);

// A child of the caller's at the chosen id (clone3 with set_tid), every
// signal blocked so that whatever reaches it stays pending where /proc shows
// it, killed when the caller dies; -1 with errno set when the id cannot be
// had. The caller kills and reaps it.
pid_t impostor_at(pid_t pid);
// An impostor_at the chosen id that is killed and reaped when it goes out of
// scope. pid is -1, and error says why, when the id could not be had.
struct Impostor {
  explicit Impostor(pid_t at);
  ~Impostor();
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;
  // No id can be chosen here at all (no clone3 with set_tid, or no
  // privilege for it): a reason to skip, not a failure.
  bool unchoosable() const;
  pid_t pid = -1;
  int error = 0;
};

}  // namespace harness

#endif  // LAUNCHER_TESTS_HARNESS_TRACING_H_
