// Drives the built launcher as a real process: pipes on its output, signals,
// process groups, and deadlines on everything it waits for.
#ifndef LAUNCHER_TESTS_HARNESS_H_
#define LAUNCHER_TESTS_HARNESS_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace harness {

// Paths baked in by the build.
std::string launcher_path();
std::string probe_path();
std::string fixtures_dir();
// The probe linked statically ("" in a sanitized build), and whether the
// launcher was built static (-DLAUNCHER_STATIC=ON).
std::string probe_static_path();
bool launcher_is_static();

// Five "sup!"/"ya va!" pairs, as the handshake writes them.
std::string handshake_text();
// text, n times over.
std::string repeat(const std::string& text, size_t n);

struct Line {
  std::string text;  // without the newline
  double at;         // seconds after spawn
};

struct Options {
  std::vector<std::string> argv;   // argv[0] first; empty means argc 0
  std::string file;                // what to exec; launcher_path() if empty
  bool new_group = true;           // own process group, as a job shell does
  bool capture_stdout = true;      // else stdout is closed
  std::function<void()> in_child;  // runs after the split, before exec
};

// Kills and reaps whatever is still running when it goes out of scope.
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
};

// Time as the manual gives it, and the one allowance the tests add to it.
//
// The manual's "once a second", and the five heartbeats of the handshake.
constexpr double kBeat = 1.0;
constexpr int kHandshakeBeats = 5;
// How late a test may see what the launcher does at an instant the manual
// sets: a heartbeat on its second, the answer to a tick, a process ended or
// started at once. It covers a wait for a processor in the launcher, then
// one in the test that reads the line or sees the process end, and the
// start of a process of the sanitized build. Measured on two CPUs
// (taskset -c 13,14) of a shared machine: sixteen handshakes at once, as
// ctest -j 16 runs them (launcher_bench --overload 16), had heartbeats up
// to 178 ms after their second and answers up to 92 ms after their
// heartbeat; the stress test, eight runs at a time, drew at most 64 ms in
// 1181 runs, and 215 ms in 160 runs of the sanitized build. The allowance
// is the worst of these and 40% more.
constexpr double kLate = 0.3;

// Monotonic clock in seconds.
double now();
// A millisecond's sleep between two polls.
void pause_briefly();

// The time left until heartbeat n of p's handshake is due, and kLate: how
// long to wait for what that heartbeat brings in a run nothing delays.
double until_beat(const Process& p, int n);
// The same for a run started at the monotonic instant `start`.
double until_beat(double start, int n);

Process spawn(const Options& options);
// Convenience: the launcher with these arguments after its own name.
Process spawn_launcher(const std::vector<std::string>& args);

// Reads output until the nth (1-based) stdout line equal to text arrives.
// Returns false at the deadline (seconds from now) or at end of output.
bool wait_line(Process& p, const std::string& text, int nth, double deadline);
// Reads all output and reaps the process; false at the deadline.
bool wait_exit(Process& p, double deadline);
// wait_exit for a launcher run that nothing delays: over by the end of its
// handshake and kLate, and `extra` more (the command's own time, or what
// strace adds to the start).
bool wait_run(Process& p, double extra = 0);
// Reads whatever output arrives for this long; reaps if the process ends.
void pump_for(Process& p, double seconds);
// Kills the whole group and reaps, for a test that failed half-way.
void kill_all(Process& p);

// Exit code when exited normally, else -1.
int exit_code(const Process& p);
// Terminating signal when killed, else 0.
int term_signal(const Process& p);

// Direct children of pid, found through /proc.
std::vector<pid_t> children_of(pid_t pid);
// Every process of the session, zombies included, found through /proc.
std::vector<pid_t> session_members(pid_t session);
// Whether pid exists (a zombie counts as gone).
bool alive(pid_t pid);
// A child of the caller's at the chosen id (clone3 with set_tid), every
// signal blocked so that whatever reaches it stays pending where /proc shows
// it, killed when the caller dies; -1 with errno set when the id cannot be
// had. The caller kills and reaps it.
pid_t impostor_at(pid_t pid);

// Polls done() every millisecond until it holds; false once seconds have
// passed. Calls done() no more after it held, so that it may reap.
template <typename Done>
bool within(double seconds, Done done) {
  const double end = now() + seconds;
  while (!done()) {
    if (now() >= end) return false;
    pause_briefly();
  }
  return true;
}

// A signal set of /proc/pid/status ("SigCgt:", "ShdPnd:"...); 0 if gone.
std::uint64_t signal_set(pid_t pid, const char* field);
constexpr std::uint64_t sig_bit(int sig) {
  return std::uint64_t{1} << (sig - 1);
}
// Waits until pid has a handler for sig; false at the deadline.
bool wait_caught(pid_t pid, int sig, double deadline);
// Waits until pid is in (or stopped at the entry of) system call number nr;
// false at the deadline.
bool wait_in_syscall(pid_t pid, long nr, double deadline);
// Waits until the launcher pid is blocked waiting for its child, that is,
// it has taken the launch notice; false at the deadline. A SIGINT sent
// before then could merge with the notice still pending.
bool wait_waiting(pid_t pid, double deadline);

// Times of stdout lines equal to text, in order.
std::vector<double> times_of(const std::vector<Line>& lines,
                             const std::string& text);
std::vector<double> times_of(const Process& p, const std::string& text);

// Fills the pipe behind fd with filler lines ("#"), whole, until it takes
// no more, and leaves fd's flags as they were; false if a write failed for
// another reason than a full pipe.
bool fill_pipe(int fd);
// The output's lines without the filler lines, each with its newline.
std::string without_filler(const Process& p);

// A fresh empty directory, removed with everything in it at destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// strace, for tests that watch or refuse system calls.
bool have_strace();
// How much later than the spawn the launcher starts its clock under
// strace: strace's own start, then its exec of the launcher, traced.
// Measured at 30 to 50 ms on an idle machine.
constexpr double kStraceStart = 0.25;
// Options that run the launcher with these arguments under strace -f with
// these options of its own (the launcher's status is strace's).
Options under_strace(const std::vector<std::string>& strace_args,
                     const std::vector<std::string>& args);
// Attaches strace to pid with one action on one call, e.g. call "write",
// action "delay_enter=400000:when=1"; waits until it is attached. The
// returned tracer ends with it; its pid is -1 when it did not attach.
Process hold_call(pid_t pid, const std::string& call, const std::string& action,
                  double deadline);

// For an in_child hook: a sanitized build's leak check at exit works neither
// under ptrace nor without a process of its own to spare, so turn it off.
void without_leak_check();

// For an in_child hook: ends the process with a reason for skipping the
// test, which skip_reason then gives; "" when the process did not skip.
[[noreturn]] void skip_from_child(const char* why);
std::string skip_reason(const Process& p);

// Writes a file with the given mode.
void write_file(const std::string& path, const std::string& text, int mode);
bool file_exists(const std::string& path);

}  // namespace harness

#endif  // LAUNCHER_TESTS_HARNESS_H_
