// launcher: start a command after a five-tick handshake between two processes.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "launcher.h"

// Both roles write their lines through here. A descriptor handed over
// non-blocking (shared with programs that set it so) must not lose a line
// when the pipe behind it is full, and O_NONBLOCK is not ours to clear.
void write_line(const char* line, size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, line, size);
    if (n > 0) {
      line += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      int ready = 0;
      while ((ready = poll(&out, 1, -1)) < 0 && errno == EINTR) {
      }
      if (ready < 0) return;
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

int main(int argc, char* argv[]) {
  if (argc < 2) {
    fprintf(stderr, "Uso: %s commando [argumentos ...]\n",
            argc > 0 ? argv[0] : "launcher");
    exit(1);
  }

  // With SIGCHLD ignored the kernel would reap the child behind our back and
  // its id could be reused before the next tick; the parent needs it default
  // from the first instant, the child gives the command what we inherited.
  struct sigaction inherited_chld = {};
  sigaction(SIGCHLD, nullptr, &inherited_chld);
  signal(SIGCHLD, SIG_DFL);

  // Taken before the split: once the parent is gone the child cannot learn
  // it, and the split clears the parent-death signal in the child.
  const pid_t parent_pid = getpid();
  int death_signal = 0;
  prctl(PR_GET_PDEATHSIG, &death_signal);
  const pid_t pid = fork();
  if (pid == -1) {
    perror("ERROR fork");
    return 1;
  }
  if (pid == 0) {
    sigaction(SIGCHLD, &inherited_chld, nullptr);
    run_child(argv, parent_pid, death_signal);
  }
  run_parent(pid);
}
