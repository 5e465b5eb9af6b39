// The two roles of the launcher after the split. Neither returns.
#ifndef LAUNCHER_LAUNCHER_H_
#define LAUNCHER_LAUNCHER_H_

#include <stddef.h>
#include <sys/types.h>

// Counts five handshake ticks, sends the launch notice to parent_pid and
// becomes the command named by argv[1]. Until then SIGKILL is its
// parent-death signal; the command gets the caller's (death_signal, 0 for
// none), tied to parent_pid in its place.
[[noreturn]] void run_child(char* argv[], pid_t parent_pid, int death_signal);

// Writes the heartbeat, ticks child_pid and waits for it once notified.
[[noreturn]] void run_parent(pid_t child_pid);

// Writes a handshake line whole to standard output, waiting while a
// non-blocking descriptor is full; other errors are ignored. Safe in a
// signal handler; it may change errno.
void write_line(const char* line, size_t size);

#endif  // LAUNCHER_LAUNCHER_H_
