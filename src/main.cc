// launcher: start a command after a five-tick handshake between two processes.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "launcher.h"

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "Uso: %s commando [argumentos ...]\n",
                 argc > 0 ? argv[0] : "launcher");
    std::exit(1);
  }

  // With SIGCHLD ignored the kernel would reap the child behind our back and
  // its id could be reused before the next tick; the parent needs it default
  // from the first instant, the child gives the command what we inherited.
  struct sigaction inherited_chld {};
  sigaction(SIGCHLD, nullptr, &inherited_chld);
  std::signal(SIGCHLD, SIG_DFL);

  // Taken before the split: once the parent is gone the child cannot learn it.
  const pid_t parent_pid = getpid();
  const pid_t pid = fork();
  if (pid == -1) {
    std::perror("ERROR fork");
    return 1;
  }
  if (pid == 0) {
    sigaction(SIGCHLD, &inherited_chld, nullptr);
    run_child(argv, parent_pid);
  }
  run_parent(pid);
}
