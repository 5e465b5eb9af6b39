// The child's side of the handshake: count ticks, notify, become the command.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "launcher.h"

// Called by number: their C library wrappers are younger than the kernel's
// calls. The numbers are those of the two architectures this builds for:
// x86-64's table and the generic one, which arm64 uses, agree on them (not
// every architecture does: alpha, MIPS and ARM's old ABI number apart).
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace {

constexpr char kAnswer[] = "ya va!\n";
constexpr char kOutsideNamespace[] =
    "ERROR child: the parent is outside this PID namespace, so the command "
    "will not start (use unshare --fork, with an init that starts the "
    "launcher)\n";
constexpr int kTicksToLaunch = 5;

volatile sig_atomic_t count_child = 0;

void catcher_child(int /*sig*/) {
  const int saved_errno = errno;  // the main flow may be about to read it
  count_child = count_child + 1;
  write_line(kAnswer, sizeof kAnswer - 1);
  errno = saved_errno;
}

int open_pidfd_child(pid_t parent_pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, parent_pid, 0U));
}

// 0 once sent; -1 with errno set otherwise.
int send_by_pidfd_child(int parent_fd, int sig) {
  return static_cast<int>(
      syscall(SYS_pidfd_send_signal, parent_fd, sig, nullptr, 0U));
}

// Sends the launch notice to parent_pid, or ends the child when it has been
// orphaned: an adopting init or subreaper must never get our SIGINT, and an
// orphan must not start the command.
void send_notice_child(pid_t parent_pid, int parent_fd) {
  if (getppid() != parent_pid) _exit(1);
  // The pidfd names the parent itself, so a parent that dies after the check
  // above cannot have its id reused under the notice. ESRCH means it is
  // gone; any other refusal (an old kernel, a sandbox's filter) leaves the
  // plain kill, whose id the check above holds for as long as the parent
  // is not reaped.
  int sent = -1;
  if (parent_fd >= 0) sent = send_by_pidfd_child(parent_fd, SIGINT);
  if (parent_fd < 0 || (sent != 0 && errno != ESRCH)) {
    sent = kill(parent_pid, SIGINT);
  }
  // A parent that died meanwhile, reaped or not, never takes the notice.
  if (sent != 0 || getppid() != parent_pid) _exit(1);
}

}  // namespace

void run_child(char* argv[], pid_t parent_pid, int death_signal) {
  // An orphan must end at once, also where no check of ours can run: in the
  // handler, waiting on a full output, or stopped. Set first, before the
  // orphan checks below, so that a parent dying in between is seen by one
  // or the other. Where a sandbox refuses it, the checks are all we have.
  prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(SIGKILL));

  // Alone in a PID namespace of our own (unshare --pid without --fork), we
  // cannot see the parent: no notice could reach it. Say so, once. With
  // --fork alone the launcher would be that namespace's process 1, which
  // drops the signals it does not catch: hence the init.
  if (getppid() == 0) {
    (void)!write(STDERR_FILENO, kOutsideNamespace,
                 sizeof kOutsideNamespace - 1);
    _exit(1);
  }
  if (getppid() != parent_pid) _exit(1);

  struct sigaction tick = {};
  tick.sa_handler = catcher_child;
  sigemptyset(&tick.sa_mask);
  sigaddset(&tick.sa_mask, SIGURG);
  tick.sa_flags = SA_RESTART;
  struct sigaction inherited_urg = {};
  sigaction(SIGURG, &tick, &inherited_urg);

  // A tick that an inherited mask holds back would never be counted.
  sigset_t urg;
  sigset_t inherited_mask;
  sigemptyset(&urg);
  sigaddset(&urg, SIGURG);
  sigprocmask(SIG_UNBLOCK, &urg, &inherited_mask);

  // Close-on-exec by default, so the command never sees it.
  const int parent_fd = open_pidfd_child(parent_pid);

  // Busy poll by design: the answer comes from the handler, and the wait
  // must notice at once when the parent is gone.
  while (count_child < kTicksToLaunch) {
    if (getppid() != parent_pid) _exit(1);
  }
  send_notice_child(parent_pid, parent_fd);

  // The command inherits the signal state we were started with, the
  // disposition first: a tick in between would be answered after the
  // notice. A caller that ties our life to its own (bwrap
  // --die-with-parent, say) means the command's too, now tied to the
  // launcher; else the command outlives a launcher that dies. The kernel
  // keeps it only so far: a set-user-ID, set-group-ID or file-capability
  // command loses it at its exec, a filter that refuses prctl loses it
  // silently, and the command's own children never have it.
  sigaction(SIGURG, &inherited_urg, nullptr);
  sigprocmask(SIG_SETMASK, &inherited_mask, nullptr);
  prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(death_signal));
  execvp(argv[1], &argv[1]);
  perror("ERROR child exec(...)");
  _exit(1);
}
