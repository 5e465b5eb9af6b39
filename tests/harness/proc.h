// /proc: the processes, their states, signals and system calls.
#ifndef LAUNCHER_TESTS_HARNESS_PROC_H_
#define LAUNCHER_TESTS_HARNESS_PROC_H_

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace harness {

// Direct children of pid, found through /proc.
std::vector<pid_t> children_of(pid_t pid);
// The one child of pid once it has exactly one; -1 at the deadline (0:
// looked at once).
pid_t only_child(pid_t pid, double deadline);
// Every process of the session, zombies included, found through /proc.
std::vector<pid_t> session_members(pid_t session);
// Whether pid exists (a zombie counts as gone).
bool alive(pid_t pid);
// The state letter of /proc/pid/stat ('S' asleep, 't' stopped by its
// tracer, 'Z' a zombie...); 0 when there is no such process.
char state_of(pid_t pid);
// User and system CPU time that pid has used, in seconds; -1 if gone.
double cpu_seconds(pid_t pid);
// Waits until pid sleeps in clock_nanosleep on CLOCK_MONOTONIC until an
// absolute instant, and returns that instant on the clock of now(); -1 at
// the deadline.
double sleeping_until(pid_t pid, double deadline);

// A signal set of /proc/pid/status ("SigCgt:", "ShdPnd:"...); 0 if gone.
std::uint64_t signal_set(pid_t pid, const char* field);
constexpr std::uint64_t sig_bit(int sig) {
  return std::uint64_t{1} << (sig - 1);
}
// Every signal waiting for pid, to the process or to its one thread.
std::uint64_t pending_signals(pid_t pid);
// Waits until pid has a handler for sig; false at the deadline.
bool wait_caught(pid_t pid, int sig, double deadline);
// The system call pid is in (or stopped at the entry of), from
// /proc/pid/syscall: its number, then its six arguments; empty when it runs
// outside one or is gone.
std::vector<unsigned long> syscall_of(pid_t pid);
// Waits until pid is in (or stopped at the entry of) system call number nr,
// or of any of nrs; false at the deadline.
bool wait_in_syscall(pid_t pid, long nr, double deadline);
bool wait_in_syscall(pid_t pid, const std::vector<long>& nrs, double deadline);
// Waits until the launcher pid is blocked waiting for its child, that is,
// it has taken the launch notice; false at the deadline. A SIGINT sent
// before then could merge with the notice still pending.
bool wait_waiting(pid_t pid, double deadline);

}  // namespace harness

#endif  // LAUNCHER_TESTS_HARNESS_PROC_H_
