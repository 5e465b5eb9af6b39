// The process and its output: starting it, what it wrote, how it ended, and
// the signals a test sends it.
#ifndef LAUNCHER_TESTS_HARNESS_PROCESS_H_
#define LAUNCHER_TESTS_HARNESS_PROCESS_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace harness {

struct Line {
  std::string text;  // without the newline
  double at;         // seconds after spawn
};

struct Options {
  std::vector<std::string> argv;  // argv[0] first; empty means argc 0
  // What to exec: another program, else the launcher under test, at
  // launcher_path() or by another path (a copy, or a relative one).
  std::string file;
  std::string launcher;
  bool new_group = true;           // own process group, as a job shell does
  bool capture_stdout = true;      // else stdout is closed
  std::function<void()> in_child;  // runs after the split, before exec
  // Stops (SIGSTOP) just before the exec, after in_child, and spawn returns
  // once it has: a tracer can then be attached before the program's first
  // instruction. SIGCONT lets it go on.
  bool stop_before_exec = false;
};

// Kills and reaps whatever is still running when it goes out of scope; if
// the test has failed by then, first prints describe() of it, unless a
// failed wait has.
struct Process {
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) = delete;
  Process(const Process&) = delete;
  ~Process();

  pid_t pid = -1;
  bool new_group = true;
  int out_fd = -1;
  int err_fd = -1;
  double start = 0;  // monotonic seconds
  std::string out;
  std::string err;
  std::vector<Line> out_lines;
  bool exited = false;
  int status = 0;  // raw wait status once exited
  // When a wait of the harness reaped it, in seconds after spawn; -1 before,
  // and for a process the test reaped itself.
  double ended_at = -1;
  std::string name;        // for describe(); argv[0] by default
  bool described = false;  // a failed wait has printed describe() already
};

Process spawn(const Options& options);
// Convenience: the launcher with these arguments after its own name.
Process spawn_launcher(const std::vector<std::string>& args);

// Exit code when exited normally, else -1.
int exit_code(const Process& p);
// Terminating signal when killed, else 0.
int term_signal(const Process& p);
// "exit 3", "killed by SIGINT", "stopped by SIGSTOP": a raw wait status.
std::string status_text(int status);
// What a run showed so far, to fit a screen: its status (or that it still
// runs), its stdout lines with their arrival to the millisecond, a run of
// equal lines as one line with its count, any partial last line, what the
// pipe still holds unread, and its stderr.
std::string describe(const Process& p);

// Five "sup!"/"ya va!" pairs, as the handshake writes them.
std::string handshake_text();
// text, n times over.
std::string repeat(const std::string& text, size_t n);
// The whole lines of text, without their newlines; a last line without one
// is left out.
std::vector<std::string> lines_of(const std::string& text);
// How many of the lines are equal to line.
size_t count_lines(const std::vector<std::string>& lines,
                   const std::string& line);
size_t count_lines(const Process& p, const std::string& line);
// Times of stdout lines equal to text, in order.
std::vector<double> times_of(const std::vector<Line>& lines,
                             const std::string& text);
std::vector<double> times_of(const Process& p, const std::string& text);
// The time of the nth (1-based) stdout line equal to text, or -1.
double time_of(const Process& p, const std::string& text, size_t nth);
// Seconds since p's spawn.
double elapsed(const Process& p);

// Fills the pipe behind fd with filler lines ("#"), whole, until it takes
// no more, and leaves fd's flags as they were; false if a write failed for
// another reason than a full pipe.
bool fill_pipe(int fd);
// The output's lines without the filler lines, each with its newline.
std::string without_filler(const Process& p);

// Where an interrupt goes: to the launcher's process, to its group, or to
// its process queued in its child's name (a forged sender: the kernel lets
// anyone claim any id with rt_sigqueueinfo, so only a plain kill's id
// proves the child sent it).
enum class InterruptTo { kParent, kGroup, kParentInChildsName };
// Sends SIGINT so to the launcher (and its child, child); 0 or -1 as kill.
int send_interrupt(InterruptTo to, pid_t launcher, pid_t child);

}  // namespace harness

#endif  // LAUNCHER_TESTS_HARNESS_PROCESS_H_
