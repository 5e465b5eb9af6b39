// The child's side of the handshake: count ticks, notify, become the command.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "launcher.h"

// This glibc's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

constexpr char kAnswer[] = "ya va!\n";
constexpr int kTicksToLaunch = 5;

volatile sig_atomic_t count_child = 0;

void catcher_child(int /*sig*/) {
  const int saved_errno = errno;  // the main flow may be about to read it
  count_child = count_child + 1;
  (void)!write(STDOUT_FILENO, kAnswer, sizeof kAnswer - 1);
  errno = saved_errno;
}

// Sends the launch notice to parent_pid, or ends the child when it has been
// orphaned: an adopting init or subreaper must never get our SIGINT, and an
// orphan must not start the command.
void notify_child(pid_t parent_pid, int parent_fd) {
  if (getppid() != parent_pid) _exit(1);
  // The pidfd names the parent itself, so a parent that dies after the check
  // above cannot have its id reused under the notice.
  const int sent = parent_fd >= 0
                       ? pidfd_send_signal(parent_fd, SIGINT, nullptr, 0)
                       : kill(parent_pid, SIGINT);
  // A parent that died meanwhile, reaped or not, never takes the notice.
  if (sent != 0 || getppid() != parent_pid) _exit(1);
}

}  // namespace

void run_child(char* argv[], pid_t parent_pid) {
  struct sigaction tick {};
  tick.sa_handler = catcher_child;
  sigemptyset(&tick.sa_mask);
  sigaddset(&tick.sa_mask, SIGURG);
  tick.sa_flags = SA_RESTART;
  struct sigaction inherited_urg {};
  sigaction(SIGURG, &tick, &inherited_urg);

  // A tick that an inherited mask holds back would never be counted.
  sigset_t urg;
  sigset_t inherited_mask;
  sigemptyset(&urg);
  sigaddset(&urg, SIGURG);
  sigprocmask(SIG_UNBLOCK, &urg, &inherited_mask);

  // Close-on-exec by default, so the command never sees it.
  const int parent_fd = pidfd_open(parent_pid, 0);

  // Busy poll by design: the answer comes from the handler, and the wait
  // must notice at once when the parent is gone.
  while (count_child < kTicksToLaunch) {
    if (getppid() != parent_pid) _exit(1);
  }
  notify_child(parent_pid, parent_fd);

  // The command inherits the signal state we were started with.
  sigaction(SIGURG, &inherited_urg, nullptr);
  sigprocmask(SIG_SETMASK, &inherited_mask, nullptr);
  execvp(argv[1], &argv[1]);
  std::perror("ERROR child exec(...)");
  _exit(1);
}
