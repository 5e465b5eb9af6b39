// The parent's side of the handshake: heartbeat, ticks, and the wait.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher.h"

namespace {

constexpr char kHeartbeat[] = "sup!\n";

// Shared between the loop and catcher_parent; set before the handler exists.
pid_t forked_pid_parent = 0;
// SIGINT was ignored when we started: the caller (a shell starting a
// background job, say) wants interrupts to leave us alone. Set before the
// handler exists.
bool ignoring_parent = false;
// Once set, forked_pid_parent may name another process: no more ticks.
volatile sig_atomic_t reaped_parent = 0;
// Set when the launch notice is taken; touched by catcher_parent alone.
volatile sig_atomic_t launched_parent = 0;
// Set by catcher_parent when it comes back to the heartbeat after the child
// ended by a signal, with the instants it took the signal and came back; the
// loop clears it. The instants are written once only, before the flag: the
// child is reaped once.
volatile sig_atomic_t resumed_parent = 0;
volatile time_t taken_sec_parent = 0;
volatile long taken_nsec_parent = 0;
volatile time_t resumed_sec_parent = 0;
volatile long resumed_nsec_parent = 0;

bool reached(const timespec& due, const timespec& now) {
  return due.tv_sec < now.tv_sec ||
         (due.tv_sec == now.tv_sec && due.tv_nsec <= now.tv_nsec);
}

// Sleeps until the beat due at *due and sets the one after. Beats keep to
// whole seconds, so that delays do not add up from beat to beat. A pass
// held past the next beat (a full pipe, a stop) starts the grid afresh: two
// beats back to back would send two ticks that merge in the child. Where
// the heartbeat resumes after the child ended by a signal, the grid starts
// afresh too: at once when the signal cut the sleep or came after it had
// run out, so that the beat then due is not lost; else a second after the
// child ended. An ignored interrupt changes nothing: the sleep goes on.
// Once the child has ended by a signal no ignored interrupt is taken
// (catcher_parent), so a cut then is the resuming signal's own.
void sleep_parent(timespec* due) {
  // Only the pass just written can be held past its beat. A deadline found
  // passed after a cut (an ignored interrupt taken as a stop ends) is one
  // the sleep would have run out on: its beat is due now, on its grid.
  for (bool written = true;; written = false) {
    if (resumed_parent != 0) {
      resumed_parent = 0;
      due->tv_sec = resumed_sec_parent + 1;
      due->tv_nsec = resumed_nsec_parent;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (reached(*due, now)) {
      if (!written) break;
      *due = now;
      due->tv_sec += 1;
    }
    const bool cut =
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, due, nullptr) != 0;
    if (resumed_parent != 0) {
      // A sleep that ran out while we waited for a processor is not cut:
      // only the instant the signal was taken tells it from one that came
      // before the sleep began.
      const timespec taken{taken_sec_parent, taken_nsec_parent};
      if (cut || reached(*due, taken)) {
        resumed_parent = 0;
        clock_gettime(CLOCK_MONOTONIC, due);
        break;
      }
      continue;  // came before the sleep began: the top moves the beat
    }
    if (!cut) break;
  }
  due->tv_sec += 1;
}

// Runs with SIGINT blocked, so it never nests; it ends the process, or
// returns with the child reaped, or ignores the interrupt. perror is no
// async-signal-safe call, but safe here: the main flow never touches stdio.
// We leave with _exit.
// cppcheck-suppress constParameterCallback ; the signature is sigaction's
void catcher_parent(int /*sig*/, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  timespec taken{};
  clock_gettime(CLOCK_MONOTONIC, &taken);
  // Only the child's own kill is the launch notice, and only the first one:
  // a terminal interrupt or anyone else's SIGINT is an interrupt, whatever
  // the timing. So is one the command sends later from the same id, except
  // after a cancel that came when the launch had gone ahead: it then merges
  // with the notice that came too late, or is taken for it, and is ignored.
  const bool from_child =
      info->si_code == SI_USER && info->si_pid == forked_pid_parent;
  if (!reaped_parent && from_child) {
    launched_parent = 1;
  } else if (ignoring_parent ||
             (reaped_parent && from_child && !launched_parent)) {
    // Ignored as the caller wished; or a notice sent just before a cancel:
    // nothing left to start.
    errno = saved_errno;
    return;
  } else if (!reaped_parent) {
    // Interrupted before the launch: the child is still counting ticks
    // that will no longer come, so cancel it rather than stand still.
    kill(forked_pid_parent, SIGKILL);
  }

  int status = 0;
  if (waitpid(forked_pid_parent, &status, 0) < 0) {
    perror("waitpid");
    _exit(1);
  }
  reaped_parent = 1;
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  // Ended by a signal: back to the heartbeat. Where SIGINT was ignored at
  // start, this handler would only ignore every SIGINT from here on; leave
  // that to the kernel, so that none can cut a sleep and pass for the
  // notice's cut when the notice came just before the sleep began.
  if (ignoring_parent) {
    struct sigaction ignored = {};
    ignored.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignored, nullptr);
  }
  timespec back{};
  clock_gettime(CLOCK_MONOTONIC, &back);
  taken_sec_parent = taken.tv_sec;
  taken_nsec_parent = taken.tv_nsec;
  resumed_sec_parent = back.tv_sec;
  resumed_nsec_parent = back.tv_nsec;
  resumed_parent = 1;
  errno = saved_errno;
}

}  // namespace

void run_parent(pid_t child_pid) {
  forked_pid_parent = child_pid;

  struct sigaction interrupt = {};
  interrupt.sa_sigaction = catcher_parent;
  sigemptyset(&interrupt.sa_mask);
  sigaddset(&interrupt.sa_mask, SIGINT);
  interrupt.sa_flags = SA_SIGINFO | SA_RESTART;
  // Read before the handler exists: it may run the instant it does.
  struct sigaction inherited = {};
  sigaction(SIGINT, nullptr, &inherited);
  ignoring_parent =
      (inherited.sa_flags & SA_SIGINFO) == 0 && inherited.sa_handler == SIG_IGN;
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
    write_line(kHeartbeat, sizeof kHeartbeat - 1);
    // Held off so that no reap can fall between the check and the tick.
    sigprocmask(SIG_BLOCK, &sigint, nullptr);
    if (!reaped_parent) kill(forked_pid_parent, SIGURG);
    sigprocmask(SIG_UNBLOCK, &sigint, nullptr);
  }
}
