// The parent's side of the handshake: heartbeat, ticks, and the wait.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "launcher.h"

namespace {

constexpr char kHeartbeat[] = "sup!\n";

// Shared between the loop and catcher_parent; set before the handler exists.
pid_t child_pid_parent = 0;
// Once set, child_pid_parent may name another process: no more ticks.
volatile sig_atomic_t reaped_parent = 0;
// Set when the launch notice is taken; touched by catcher_parent alone.
volatile sig_atomic_t launched_parent = 0;

// Sleeps until the beat due at *due and sets the next one. Beats keep to
// whole seconds from the start, so that delays do not add up from beat to
// beat. A SIGINT that cuts the sleep short drops the rest of the second, and
// after a stop the beats start afresh rather than catch up.
void sleep_parent(timespec* due) {
  const bool cut =
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, due, nullptr) != 0;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  due->tv_sec += 1;
  const bool missed = due->tv_sec < now.tv_sec || (due->tv_sec == now.tv_sec &&
                                                   due->tv_nsec <= now.tv_nsec);
  if (cut || missed) {
    *due = now;
    due->tv_sec += 1;
  }
}

// Runs with SIGINT blocked, so it never nests; it either ends the process or
// returns with the child reaped. perror is no async-signal-safe call, but
// safe here: the main flow never touches stdio. We leave with _exit.
void catcher_parent(int /*sig*/, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  // Only the child's own kill is the launch notice, and only the first one:
  // a terminal interrupt, anyone else's SIGINT, or one the command sends
  // later from the same id is an interrupt, whatever the timing.
  const bool from_child =
      info->si_code == SI_USER && info->si_pid == child_pid_parent;
  if (!reaped_parent) {
    if (from_child) {
      launched_parent = 1;
    } else {
      // Interrupted before the launch: the child is still counting ticks
      // that will no longer come, so cancel it rather than stand still.
      kill(child_pid_parent, SIGKILL);
    }
  } else if (from_child && !launched_parent) {
    return;  // a notice sent just before a cancel: nothing left to start
  }

  int status = 0;
  if (waitpid(child_pid_parent, &status, 0) < 0) {
    std::perror("waitpid");
    _exit(1);
  }
  reaped_parent = 1;
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  // Ended by a signal: back to the heartbeat.
  errno = saved_errno;
}

}  // namespace

void run_parent(pid_t child_pid) {
  child_pid_parent = child_pid;

  struct sigaction interrupt {};
  interrupt.sa_sigaction = catcher_parent;
  sigemptyset(&interrupt.sa_mask);
  sigaddset(&interrupt.sa_mask, SIGINT);
  interrupt.sa_flags = SA_SIGINFO | SA_RESTART;
  sigaction(SIGINT, &interrupt, nullptr);

  // An inherited block on SIGINT would keep the launch notice out forever.
  sigset_t sigint;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  sigprocmask(SIG_UNBLOCK, &sigint, nullptr);

  timespec due{};
  clock_gettime(CLOCK_MONOTONIC, &due);
  due.tv_sec += 1;
  for (;;) {
    sleep_parent(&due);
    (void)!write(STDOUT_FILENO, kHeartbeat, sizeof kHeartbeat - 1);
    // Held off so that no reap can fall between the check and the tick.
    sigprocmask(SIG_BLOCK, &sigint, nullptr);
    if (!reaped_parent) kill(child_pid_parent, SIGURG);
    sigprocmask(SIG_UNBLOCK, &sigint, nullptr);
  }
}
