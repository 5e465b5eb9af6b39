// The terminal: the launcher under a pseudo-terminal, as a user runs it, and
// the waits on what its screen shows.
#ifndef LAUNCHER_TESTS_HARNESS_TERMINAL_H_
#define LAUNCHER_TESTS_HARNESS_TERMINAL_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

// The launcher under a pseudo-terminal: it leads a session whose
// controlling terminal is the slave, its group in the foreground, the
// terminal's standard input, output and error its own. Kills and reaps
// whatever is left when it goes out of scope.
struct PtyRun {
  PtyRun() = default;
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;
  ~PtyRun();

  pid_t pid = -1;
  double start = 0;  // monotonic, at the spawn
  int master = -1;
  std::string raw;  // everything read from the master
  bool exited = false;
  int status = 0;
};
// Starts the launcher with these arguments after its name; false, for the
// calling test to fail, where no terminal could be had.
bool start_on_pty(PtyRun& run, const std::vector<std::string>& command);
// What a user reads on the screen, line by line: without the carriage
// returns the terminal adds and the "^C" it echoes; a line still being
// written is left out.
std::vector<std::string> screen_lines(const std::string& raw);
// Reads from the master for up to timeout seconds; false once the slave
// side is closed everywhere.
bool read_pty(PtyRun& run, double timeout);
// Types the interrupt key (^C).
bool interrupt_key(const PtyRun& run);

// The waits of waiting.h for a run on a pseudo-terminal: until the nth
// screen line equal to text, and until it has ended and the terminal is
// closed.
bool wait_screen_line(PtyRun& run, const std::string& text, int nth,
                      double deadline);
bool wait_pty_exit(PtyRun& run, double deadline);

}  // namespace harness

#endif  // LAUNCHER_TESTS_HARNESS_TERMINAL_H_
