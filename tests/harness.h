// The one helper module of the tests. Drives the built launcher as a real
// process: pipes on its output, signals, process groups, and deadlines on
// everything it waits for.
#ifndef LAUNCHER_TESTS_HARNESS_H_
#define LAUNCHER_TESTS_HARNESS_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// ---------------------------------------------------------------------------
// Build paths: what the build made, the launcher under test and how it is
// started, and the tools a test may lack.

// Paths baked in by the build. The launcher under test is the one named by
// the environment variable LAUNCHER_UNDER_TEST when it is set (a build of
// another C library, say), else the one built here.
std::string launcher_path();
std::string probe_path();
std::string fixtures_dir();
// The probe linked statically ("" in a sanitized build), and whether the
// launcher under test is static (needs no loader).
std::string probe_static_path();
bool launcher_is_static();
// The preload library that steps the wall clock for the process it is loaded
// in (fixtures/clock_step.cc; "" in the static build, which loads nothing).
std::string clock_step_path();
// The fixture built against the launcher's C library (fixtures/libc_facts.cc).
std::string libc_facts_path();

// The command that runs the launcher under test for another architecture,
// from LAUNCHER_EMULATOR (such as "qemu-aarch64"), split at blanks, its
// program found along PATH; empty when the launcher runs natively.
const std::vector<std::string>& emulator();
bool emulated();
// A skip's reason for a test that cannot hold under the emulator: why,
// after the emulator's command.
std::string under_emulator(const std::string& why);
// What qemu-user 7.2 does with a signal ignored at start: it takes each one
// whose default ends a process for its own, ignored or not, and the command
// it execs then has it at its default.
constexpr char kIgnoredLostByEmulator[] =
    "qemu-user catches every signal whose default ends a process, even one "
    "ignored at start, so the command it execs has it at its default";

// A program to exec and its argument vector, argv[0] first.
struct Command {
  std::string file;
  std::vector<std::string> argv;
};
// Starts the launcher at path (launcher_path(), or the same by another path)
// with this argument vector: the launcher itself, or the emulator with the
// launcher's argv[0] as given. An empty vector reaches an emulated launcher
// as this kernel hands it over: argc 1 with an empty argv[0].
Command launcher_command(const std::string& path,
                         const std::vector<std::string>& argv);

// Whether the environment says this is a CI run (CI is 1, true, yes or on).
bool in_ci();
// Skips the test for want of a tool, saying why; in a CI run, where every
// tool is installed, a missing one fails the test instead.
#define SKIP_WITHOUT_TOOL(why)                                \
  do {                                                        \
    if (harness::in_ci()) FAIL() << "missing in CI: " << why; \
    GTEST_SKIP() << why;                                      \
  } while (0)

// ---------------------------------------------------------------------------
// The process and its output: starting it, what it wrote, how it ended.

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
  int status = 0;          // raw wait status once exited
  std::string name;        // for describe(); argv[0] by default
  bool described = false;  // a failed wait has printed describe() already
};

Process spawn(const Options& options);
// Convenience: the launcher with these arguments after its own name.
Process spawn_launcher(const std::vector<std::string>& args);
// For a freshly split child: no signal blocked, every one at its default,
// whatever the test runner had set.
void reset_signal_state();
// Kills the whole group and reaps, for a test that failed half-way.
void kill_all(Process& p);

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

// A process descriptor of pid (-1 with errno set), and a signal sent
// through one: it reaches the process it was opened on or none, never one
// that took the id since.
int pidfd_of(pid_t pid);
bool signal_by_pidfd(int pidfd, int sig);

// Where an interrupt goes: to the launcher's process, to its group, or to
// its process queued in its child's name (a forged sender: the kernel lets
// anyone claim any id with rt_sigqueueinfo, so only a plain kill's id
// proves the child sent it).
enum class InterruptTo { kParent, kGroup, kParentInChildsName };
// Sends SIGINT so to the launcher (and its child, child); 0 or -1 as kill.
int send_interrupt(InterruptTo to, pid_t launcher, pid_t child);

// The launcher under a pseudo-terminal, as a user runs it: it leads a
// session whose controlling terminal is the slave, its group in the
// foreground, the terminal's standard input, output and error its own.
// Kills and reaps whatever is left when it goes out of scope.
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

// ---------------------------------------------------------------------------
// Waiting: time as the manual gives it, the one allowance the tests add to
// it, and the waits on output and ends.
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
// A wait for what follows an instant by more than one such step allows
// kLate for each (until_beat, until_command, wait_run): each step may wait
// for a processor of its own.
constexpr double kLate = 0.3;

// Monotonic clock in seconds.
double now();
// Waits until now() is that fraction (0 to 1) into a whole second.
void at_phase(double fraction);
// A millisecond's sleep between two polls.
void pause_briefly();
// Sleeps this long: for a test that plays a slow reader or keeps its hands
// off for a while, never to wait for what the launcher does.
void pause_for(double seconds);

// How much later than its spawn the launcher may start, beyond kLate (0
// for a native, unsanitized build): an emulator's own start and its load of
// the launcher, a sanitizer runtime's start before main.
double start_allowance();
// The sanitizer runtime's part of it, which the command (the probe, built
// the same way) pays too.
double sanitized_start();
// The time left until heartbeat n of p's handshake is due, and kLate
// twice (the beat's own lateness, then that of what it brings: its answer,
// or an end at once) and start_allowance(): how long to wait for what that
// heartbeat brings in a run nothing delays. Heartbeat 0 is the launcher's
// start: what it does at once.
double until_beat(const Process& p, int n);
// The same for a run started at the monotonic instant `start`.
double until_beat(double start, int n);
// How long to wait for the command's first line: the fifth answer's wait,
// then the notice, the exec and the command's own start, kLate more.
double until_command(const Process& p);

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

// The instant the launcher under test began, in seconds after its spawn: the
// spawn itself natively; under an emulator, which loads and translates the
// launcher first (a good part of a second on a loaded machine), when its
// child shows, the launcher's first act. -1 if none showed by the deadline.
double launcher_began(const Process& p, double deadline);
// Reads output until the nth (1-based) stdout line equal to text arrives.
// Fails, with describe(p), at the deadline (seconds from now) or at end of
// output.
testing::AssertionResult wait_line(Process& p, const std::string& text, int nth,
                                   double deadline);
// Reads all output and reaps the process; fails, with describe(p), at the
// deadline.
testing::AssertionResult wait_exit(Process& p, double deadline);
// wait_exit for a launcher run that nothing delays: the command started
// (until_command), then its end and the launcher's, kLate more, and `extra`
// (the command's own time, or what strace adds to the start).
testing::AssertionResult wait_run(Process& p, double extra = 0);
// Reads whatever output arrives for this long; reaps if the process ends.
void pump_for(Process& p, double seconds);
// Once the launcher's child is gone at `at` (seconds after the spawn),
// heartbeat `first` comes at once (the cut sleep is dropped) and two more a
// second apart; the child is reaped. For ASSERT_NO_FATAL_FAILURE.
void expect_resumed(Process& p, size_t first, double at, pid_t child);
// Reaps pid, a child of the caller's (adopted or not), into *status;
// false if it has not ended within seconds.
bool reap_within(pid_t pid, double seconds, int* status);

// The same waits for a run on a pseudo-terminal: until the nth screen line
// equal to text, and until it has ended and the terminal is closed.
bool wait_screen_line(PtyRun& run, const std::string& text, int nth,
                      double deadline);
bool wait_pty_exit(PtyRun& run, double deadline);

// ---------------------------------------------------------------------------
// /proc: the processes, their states, signals and system calls.

// Direct children of pid, found through /proc.
std::vector<pid_t> children_of(pid_t pid);
// The one child of pid once it has exactly one; -1 at the deadline (0:
// looked at once).
pid_t only_child(pid_t pid, double deadline);
// Every process of the session, or of the process group, zombies included,
// found through /proc.
std::vector<pid_t> session_members(pid_t session);
std::vector<pid_t> group_members(pid_t group);
// Whether pid exists (a zombie counts as gone).
bool alive(pid_t pid);
// The state letter of /proc/pid/stat ('S' asleep, 't' stopped by its
// tracer, 'Z' a zombie...); 0 when there is no such process.
char state_of(pid_t pid);
// The program pid runs, from /proc/pid/exe; "?" when it cannot be read.
std::string exe_of(pid_t pid);
// User and system CPU time that pid has used, in seconds; -1 if gone.
double cpu_seconds(pid_t pid);
// Waits until pid sleeps in clock_nanosleep on CLOCK_MONOTONIC until an
// absolute instant, and returns that instant on the clock of now(); -1 at
// the deadline.
double sleeping_until(pid_t pid, double deadline);

// A signal set of /proc/pid/status ("SigCgt:", "ShdPnd:"...); 0 if gone.
std::uint64_t signal_set(pid_t pid, const char* field);
constexpr std::uint64_t sig_bit(int sig) {
  return std::uint64_t{1} << (sig - 1);
}
// Every signal waiting for pid, to the process or to its one thread.
std::uint64_t pending_signals(pid_t pid);
// Waits until pid has a handler for sig; false at the deadline.
bool wait_caught(pid_t pid, int sig, double deadline);
// The system call pid is in (or stopped at the entry of), from
// /proc/pid/syscall: its number, then its six arguments; empty when it runs
// outside one or is gone.
std::vector<unsigned long> syscall_of(pid_t pid);
// Waits until pid is in (or stopped at the entry of) system call number nr,
// or of any of nrs; false at the deadline.
bool wait_in_syscall(pid_t pid, long nr, double deadline);
bool wait_in_syscall(pid_t pid, const std::vector<long>& nrs, double deadline);
// Waits until the launcher pid is blocked waiting for its child, that is,
// it has taken the launch notice; false at the deadline. A SIGINT sent
// before then could merge with the notice still pending.
bool wait_waiting(pid_t pid, double deadline);

// ---------------------------------------------------------------------------
// Tracing and faults: strace and gdb holding calls, a sandbox's refusals,
// strangers at chosen ids, and hooks for the child before its exec.

// strace, for tests that watch or refuse system calls (SKIP_WITHOUT_TOOL
// without it).
bool have_strace();
// How much later than the spawn the launcher starts its clock under
// strace: strace's own start, then its exec of the launcher, traced.
// Measured at 30 to 50 ms on an idle machine.
constexpr double kStraceStart = 0.25;
// Options that run the launcher (or program) with these arguments under
// strace -f with these options of its own (its status is strace's).
Options under_strace(const std::vector<std::string>& strace_args,
                     const std::vector<std::string>& args,
                     const std::string& program = "");
// Attaches strace to pid with one action on one call, e.g. call "write",
// action "delay_enter=400000:when=1"; waits until it is attached. The
// returned tracer ends with it; its pid is -1 when it did not attach.
Process hold_call(pid_t pid, const std::string& call, const std::string& action,
                  double deadline);

// gdb, for tests that hold a process at the entry of a library function.
bool have_gdb();
// Attaches gdb to pid and holds it, stopped, at the second entry of function;
// the tracer writes "held" once it does, and lets pid go on, with whatever
// signal came meanwhile delivered right there, once the file release
// exists. Its pid is -1 when gdb could not be started.
Process hold_at_entry(pid_t pid, const std::string& function,
                      const std::string& release);

// For an in_child hook: refuses system call nr with err, as a sandbox's
// seccomp filter does, for this process and all it starts; false if the
// filter could not be installed.
bool refuse_syscall(long nr, int err);
// For an in_child hook: adds an option ("name=value") to those of a
// sanitized build, which an unsanitized one ignores.
void add_asan_option(const char* option);
// For an in_child hook: a sanitized build's leak check at exit works neither
// under ptrace nor without a process of its own to spare, so turn it off.
void without_leak_check();
// For an in_child hook: ends the process with a reason for skipping the
// test, which skip_reason then gives; "" when the process did not skip.
[[noreturn]] void skip_from_child(const char* why);
std::string skip_reason(const Process& p);

// A child of the caller's at the chosen id (clone3 with set_tid), every
// signal blocked so that whatever reaches it stays pending where /proc shows
// it, killed when the caller dies; -1 with errno set when the id cannot be
// had. The caller kills and reaps it.
pid_t impostor_at(pid_t pid);
// An impostor_at the chosen id that is killed and reaped when it goes out of
// scope. pid is -1, and error says why, when the id could not be had.
struct Impostor {
  explicit Impostor(pid_t at);
  ~Impostor();
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;
  // No id can be chosen here at all (no clone3 with set_tid, or no
  // privilege for it): a reason to skip, not a failure.
  bool unchoosable() const;
  pid_t pid = -1;
  int error = 0;
};

// ---------------------------------------------------------------------------
// Fixtures: the test's own surroundings (a subreaper, a directory, files)
// and what the launcher's C library says.

// A signal that reached the test's own process.
struct Received {
  int sig;
  pid_t from;  // its sender's id (si_pid); 0 from the kernel
  int code;    // si_code: SI_USER from kill, SI_QUEUE, SI_TKILL...
  double at;   // on the clock of now(), when the handler ran
};
// "SIGINT from 123 (code 0) at 4.567 s", one a line, the instants after
// `since`.
std::string describe(const std::vector<Received>& received, double since = 0);

// Makes the calling process the adopter of orphans among its descendants,
// and records each of the signals `recorded` that reaches it, up to
// kMaxReceived of them, instead of their default action; restores both when
// it goes out of scope. One at a time.
struct Subreaper {
  explicit Subreaper(const std::vector<int>& recorded = {});
  ~Subreaper();
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
  // What was recorded so far, in order; those of one signal.
  std::vector<Received> received() const;
  std::vector<Received> received(int sig) const;
  static constexpr int kMaxReceived = 32;
  bool ok = false;  // whether it took
  std::vector<std::pair<int, struct sigaction>> saved;
};

// A fresh empty directory, removed with everything in it at destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// Writes a file with the given mode.
void write_file(const std::string& path, const std::string& text, int mode);
bool file_exists(const std::string& path);

// What the C library of the launcher built here says and does, from a
// fixture built against the same library (libc_facts, run with args, its
// output without the newline). The launcher calls the library's execvp and
// perror, so their texts and ways are the library's: glibc says "No child
// processes" for ECHILD, musl "No child process".
std::string libc_fact(const std::vector<std::string>& args);
std::string libc_error_text(int errnum);
// The child's report of a command that did not start for errnum, and the
// report of an interrupt that finds no child, each with its newline.
std::string exec_report(int errnum);
std::string no_child_report();
// Signals the library unblocks in a mask it saves and restores (its own:
// 32 and 33 in glibc, 32 to 34 in musl), so the command gets them unblocked.
std::vector<int> libc_reserved_signals();

}  // namespace harness

#endif  // LAUNCHER_TESTS_HARNESS_H_
