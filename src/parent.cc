// The parent's side of the handshake: heartbeat, ticks, and the wait.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "launcher.h"

namespace {

constexpr char kHeartbeat[] = "sup!\n";

// Shared between the loop and catcher_parent; set before the handler exists.
pid_t child_pid_parent = 0;
// Once set, child_pid_parent may name another process: no more ticks.
volatile sig_atomic_t reaped_parent = 0;

}  // namespace

// Runs with SIGINT blocked, so it never nests; it either ends the process or
// returns with the child reaped.
static void catcher_parent(int /*sig*/, siginfo_t* info, void* /*context*/) {
  // Only the child's own kill is the launch notice; a terminal interrupt or
  // anyone else's SIGINT is not, whatever the timing.
  const bool notice =
      info->si_code == SI_USER && info->si_pid == child_pid_parent;
  if (!reaped_parent) {
    if (!notice) {
      // Interrupted before the launch: the child is still counting ticks
      // that will no longer come, so cancel it rather than stand still.
      kill(child_pid_parent, SIGKILL);
    }
  } else if (notice) {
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
}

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

  for (;;) {
    sleep(1);  // a SIGINT cuts it short; the rest of the second is dropped
    (void)!write(STDOUT_FILENO, kHeartbeat, sizeof kHeartbeat - 1);
    // Held off so that no reap can fall between the check and the tick.
    sigprocmask(SIG_BLOCK, &sigint, nullptr);
    if (!reaped_parent) kill(child_pid_parent, SIGURG);
    sigprocmask(SIG_UNBLOCK, &sigint, nullptr);
  }
}
