// The parent's side of the handshake: heartbeat, ticks, and the wait.
#include <errno.h>
#include <poll.h>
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
// Set by a cancel that found a SIGINT pending once the child had died:
// the notice the child sent before our SIGKILL reached it, taken the
// instant the cancel returns. Read and cleared at every entry of
// catcher_parent, so that it excuses that one SIGINT and no later one.
volatile sig_atomic_t late_notice_parent = 0;
// Set by catcher_parent when it comes back to the heartbeat after the child
// ended by a signal, with the instants it took the signal and came back; the
// loop clears it. The instants are written once only, before the flag: the
// child is reaped once.
volatile sig_atomic_t resumed_parent = 0;
// Set by catcher_parent whenever it ignores an interrupt, cleared by the
// loop just before each sleep: a sleep cut while it is set may have been
// cut by the ignored one. catcher_parent copies it with the instants.
volatile sig_atomic_t ignored_since_parent = 0;
volatile sig_atomic_t ignored_first_parent = 0;
volatile time_t taken_sec_parent = 0;
volatile long taken_nsec_parent = 0;
volatile time_t resumed_sec_parent = 0;
volatile long resumed_nsec_parent = 0;

// A beat whose next one would follow it sooner than this starts the grid
// afresh, as one held past the next one's time does: two beats that close
// would send two ticks that merge in the child.
constexpr long kAfreshNsec = 250000000;  // a quarter of a second
constexpr long kNsecPerSec = 1000000000;
constexpr long kNsecPerMsec = 1000000;

bool reached(const timespec& due, const timespec& now) {
  return due.tv_sec < now.tv_sec ||
         (due.tv_sec == now.tv_sec && due.tv_nsec <= now.tv_nsec);
}

// Whether now is less than nsec (under a second) before due, or past it.
bool nearly_reached(const timespec& due, const timespec& now, long nsec) {
  timespec earlier = due;
  earlier.tv_nsec -= nsec;
  if (earlier.tv_nsec < 0) {
    earlier.tv_nsec += kNsecPerSec;
    earlier.tv_sec -= 1;
  }
  return reached(earlier, now);
}

// Sleeps until due; false when a handler cut the sleep. A clock_nanosleep
// refused outright (a sandbox's filter) would return at once on every
// pass and spin: poll with the time left, rounded up, sleeps instead. One
// refused as well leaves nothing to sleep with; the pass is then taken as
// cut and tried again.
bool sleep_until_parent(const timespec& due) {
  const int failed =
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
  if (failed == 0) return true;
  if (failed == EINTR) return false;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (reached(due, now)) return true;
  const long long left =
      static_cast<long long>(due.tv_sec - now.tv_sec) * kNsecPerSec +
      (due.tv_nsec - now.tv_nsec);
  const int ms = static_cast<int>((left + kNsecPerMsec - 1) / kNsecPerMsec);
  return poll(nullptr, 0, ms) >= 0;
}

// The heartbeat resumes after the child ended by a signal: at once, so
// that the beat then due is not lost, or a second after the child ended.
void resume_parent(timespec* due, bool at_once) {
  resumed_parent = 0;
  if (at_once) {
    clock_gettime(CLOCK_MONOTONIC, due);
  } else {
    due->tv_sec = resumed_sec_parent + 1;
    due->tv_nsec = resumed_nsec_parent;
  }
}

// Sleeps until the beat due at *due and sets the one after. Beats keep to
// whole seconds, so that delays do not add up from beat to beat. A pass
// held past the next beat (a full pipe, a stop), or so near it that the two
// would come less than kAfreshNsec apart, starts the grid afresh: two beats
// back to back would send two ticks that merge in the child. An ignored
// interrupt changes nothing: the sleep goes on to the same deadline. Where
// the heartbeat resumes after the child ended by a signal, the grid starts
// afresh too: at once when the signal cut the sleep, or was taken after the
// sleep had run out; else, taken before the sleep began (in the pass's
// write or tick, in the instant before the sleep, or after an ignored
// interrupt had cut it short), a second after the child ended.
void sleep_parent(timespec* due) {
  // Only the pass just written can be held near or past its next beat.
  for (bool written = true;; written = false) {
    if (resumed_parent != 0) resume_parent(due, false);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (written && nearly_reached(*due, now, kAfreshNsec)) {
      *due = now;
      due->tv_sec += 1;
    } else if (reached(*due, now)) {
      // A deadline found passed after a cut (an ignored interrupt taken as
      // a stop ends) is one the sleep would have run out on: its beat is
      // due now, on its grid. A signal taken since the top came after the
      // cut, before the sleep went on: the top takes it.
      if (resumed_parent != 0) continue;
      break;
    }
    ignored_since_parent = 0;
    if (!sleep_until_parent(*due)) {
      // Cut: by the signal itself, unless an interrupt was ignored first,
      // which cut it (or came in the instant before it began); the top
      // takes one that came after.
      if (resumed_parent != 0) {
        const bool own = ignored_first_parent == 0;
        resume_parent(due, own);
        if (own) break;
      }
    } else if (resumed_parent != 0) {
      // Run out, or begun with the signal taken: only the instant it was
      // taken tells which.
      const timespec taken{taken_sec_parent, taken_nsec_parent};
      const bool ran_out = reached(*due, taken);
      resume_parent(due, ran_out);
      if (ran_out) break;
    } else {
      break;
    }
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
  const bool late = late_notice_parent != 0;
  late_notice_parent = 0;
  // Only the child's own kill is the launch notice, and only the first one:
  // a terminal interrupt or anyone else's SIGINT is an interrupt, whatever
  // the timing. So is one the command sends later from the same id, and
  // anyone's once the child is reaped and its id free, except the one
  // SIGINT that was pending when a cancel killed the child: the notice that
  // came too late, or the command's own merged with it.
  const bool from_child =
      info->si_code == SI_USER && info->si_pid == forked_pid_parent;
  const bool cancel = !reaped_parent && !from_child;
  if (!reaped_parent && from_child) {
    // The launch notice: wait for the command.
  } else if (ignoring_parent || (late && from_child)) {
    // Ignored as the caller wished; or a notice sent just before a cancel:
    // nothing left to start.
    ignored_since_parent = 1;
    errno = saved_errno;
    return;
  } else if (cancel) {
    // Interrupted before the launch: the child is still counting ticks
    // that will no longer come, so cancel it rather than stand still.
    kill(forked_pid_parent, SIGKILL);
    // Read what is pending once it has died but before it is reaped: a
    // zombie keeps its id, so all that came from that id by then is its
    // own (the notice it sent before our SIGKILL reached it, which the
    // handler's return delivers). After the reap a stranger could take the
    // id and send one of its own. waitid is a plain system call, as safe
    // here as waitpid.
    siginfo_t died{};
    waitid(P_PID, static_cast<id_t>(forked_pid_parent), &died,
           WEXITED | WNOWAIT);
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1) {
      late_notice_parent = 1;
    }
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
  // that to the kernel, so that none can cut a sleep.
  if (ignoring_parent) {
    struct sigaction ignored = {};
    ignored.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignored, nullptr);
  }
  timespec back{};
  clock_gettime(CLOCK_MONOTONIC, &back);
  ignored_first_parent = ignored_since_parent;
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
