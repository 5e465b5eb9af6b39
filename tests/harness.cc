#include "harness.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>

namespace harness {

// ---------------------------------------------------------------------------
// Build paths: what the build made, the launcher under test and how it is
// started, and the tools a test may lack.

// Made absolute: tests change the directory before they start it.
std::string launcher_path() {
  // An empty variable counts as unset. A path that realpath cannot resolve is returned as given,
  // so the error appears where the file is used.
  const char* given = std::getenv("LAUNCHER_UNDER_TEST");
  if (given == nullptr || *given == '\0') return LAUNCHER_PATH;
  char real[PATH_MAX];
  return realpath(given, real) != nullptr ? real : given;
}
std::string probe_path() { return PROBE_PATH; }
std::string fixtures_dir() { return FIXTURES_DIR; }
std::string probe_static_path() { return PROBE_STATIC_PATH; }
std::string clock_step_path() { return CLOCK_STEP_PATH; }
std::string libc_facts_path() { return LIBC_FACTS_PATH; }

// Static means an ELF file that names no program interpreter, whichever
// build it came from.
bool launcher_is_static() {
  std::ifstream file(launcher_path(), std::ios::binary);
  Elf64_Ehdr header{};
  // A file that cannot be read, is shorter than a header or is not 64-bit ELF answers false, just
  // as a dynamically linked one does.
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    // Seeks to each entry by its index times e_phentsize, the size the file itself states, instead
    // of assuming that entries lie sizeof(Elf64_Phdr) apart.
    file.seekg(static_cast<std::streamoff>(
        header.e_phoff + std::uint64_t{i} * header.e_phentsize));
    if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment) ||
        segment.p_type == PT_INTERP) {
      return false;
    }
  }
  return true;
}

namespace {

// name as execvp would find it along PATH, or "" where it is not.
std::string along_path(const std::string& name) {
  // A name with a slash is not searched for and comes back without a check that it can be run.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty element of PATH means the current directory: "/a::/b" tries /a/name, ./name and
    // /b/name, in that order.
    std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (access(file.c_str(), X_OK) == 0) return file;
  }
  return "";
}

// Splits the setting at white space without regard to quotes, so no word can contain a space. An
// unset or blank setting gives an empty list, which means the launcher runs natively.
std::vector<std::string> emulator_from_environment() {
  std::vector<std::string> words;
  const char* setting = std::getenv("LAUNCHER_EMULATOR");
  std::istringstream text(setting != nullptr ? setting : "");
  std::string word;
  while (text >> word) words.push_back(word);
  if (words.empty()) return words;
  // Found now: a test may give the launcher a PATH of its own.
  const std::string program = along_path(words[0]);
  if (program.empty()) {
    // Stops the whole run: going on with an empty list would test the launcher natively although
    // an emulator was asked for.
    std::fprintf(stderr, "LAUNCHER_EMULATOR: %s not found along PATH\n",
                 words[0].c_str());
    std::abort();
  }
  words[0] = program;
  return words;
}

}  // namespace

const std::vector<std::string>& emulator() {
  // The environment is read at the first call only. A later change to PATH or LAUNCHER_EMULATOR
  // has no effect on the words.
  static const std::vector<std::string> words = emulator_from_environment();
  return words;
}

bool emulated() { return !emulator().empty(); }

// Measured from the spawn to the usage's exit, 20 to 30 runs, with CI's
// run of the suite on the same two CPUs (taskset -c 13,14) of a loaded
// machine: qemu-aarch64 on the arm64 launcher 23 ms alone and up to 0.20 s
// there; the sanitized launcher 12 ms alone, up to 0.14 s there, and past
// 0.3 s with the sixteen tests of the sanitized suite on those CPUs. Each
// allowance is that last figure, beside kLate.
double start_allowance() {
  constexpr double kEmulatorStart = 0.3;
  // The two allowances add up: an emulated and sanitized launcher gets 0.3 + 0.3 = 0.6 s, a plain
  // native one gets 0.
  return (emulated() ? kEmulatorStart : 0) + sanitized_start();
}

// Kept apart from start_allowance because wait_run adds it once more, for the command that the
// launcher starts.
double sanitized_start() {
  constexpr double kSanitizedStart = 0.3;
  return LAUNCHER_SANITIZED != 0 ? kSanitizedStart : 0;
}

std::string under_emulator(const std::string& why) {
  std::string text = "under the emulator";
  for (const std::string& word : emulator()) text += " " + word;
  return text + " (LAUNCHER_EMULATOR): " + why;
}

// Builds what is really executed. With the emulator words {/usr/bin/qemu-aarch64, -L, /r}, path
// /b/run and argv {run, x}, the result is the file /usr/bin/qemu-aarch64 with the arguments
// /usr/bin/qemu-aarch64 -L /r -0 run /b/run x. An empty argv passes an empty string after -0, so
// path keeps its place.
Command launcher_command(const std::string& path,
                         const std::vector<std::string>& argv) {
  if (!emulated()) return {path, argv};
  // qemu-user's -0 sets the guest's argv[0]; its own would name the file.
  Command command{emulator()[0], emulator()};
  command.argv.insert(command.argv.end(),
                      {"-0", argv.empty() ? "" : argv[0], path});
  if (!argv.empty()) {
    command.argv.insert(command.argv.end(), argv.begin() + 1, argv.end());
  }
  return command;
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string value = ci;
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

// ---------------------------------------------------------------------------
// The process and its output: starting it, what it wrote, how it ended.

void reset_signal_state() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals and the mask both survive execve, so without this a program would inherit the
  // test runner's. The calls for SIGKILL and SIGSTOP fail, which does no harm: their action cannot
  // be changed.
  for (int sig = 1; sig < NSIG; ++sig) std::signal(sig, SIG_DFL);
}

Process::Process(Process&& other) noexcept
    : pid(other.pid),
      new_group(other.new_group),
      out_fd(other.out_fd),
      err_fd(other.err_fd),
      start(other.start),
      out(std::move(other.out)),
      err(std::move(other.err)),
      out_lines(std::move(other.out_lines)),
      exited(other.exited),
      status(other.status),
      name(std::move(other.name)),
      described(other.described) {
  // The moved-from object must own nothing, or its destructor would kill the process and close the
  // pipes that now belong to the new one. kill_all returns at once for a pid of -1.
  other.pid = -1;
  other.out_fd = -1;
  other.err_fd = -1;
}

Process::~Process() {
  // Printed before kill_all, which would turn "not reaped" into "killed by SIGKILL". A wait that
  // failed has already put the description in its message and set described.
  if (pid > 0 && !described && testing::Test::HasFailure()) {
    std::fprintf(stderr, "%s\n", describe(*this).c_str());
  }
  kill_all(*this);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
}

Process spawn(const Options& options) {
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipe ends themselves out of executed programs. The copies that dup2
  // makes on descriptors 1 and 2 do not carry the flag and so stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
  const Command command =
      !options.file.empty()
          ? Command{options.file, options.argv}
          : launcher_command(
                options.launcher.empty() ? launcher_path() : options.launcher,
                options.argv);
  const std::string& file = command.file;
  std::vector<char*> argv;
  // The pointers lead into the strings of command, which must stay unchanged until the exec.
  // execve does not write through them, so the const_cast is only for its signature.
  std::transform(
      command.argv.begin(), command.argv.end(), std::back_inserter(argv),
      [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
  argv.push_back(nullptr);

  Process p;
  p.name = options.argv.empty() ? file : options.argv[0];
  p.new_group = options.new_group;
  // Taken before the fork, so the time of each line includes the start of the launcher and, where
  // there is one, of the emulator.
  p.start = now();
  p.pid = fork();
  if (p.pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (p.pid == 0) {
    if (options.new_group) setpgid(0, 0);
    if (options.capture_stdout) {
      dup2(out[1], STDOUT_FILENO);
    } else {
      // The program then runs with descriptor 1 closed, not redirected. The stdout pipe has no
      // writer left and reads as ended at once.
      close(STDOUT_FILENO);
    }
    dup2(err[1], STDERR_FILENO);
    // Start from a clean signal state; a test's in_child sets its own.
    reset_signal_state();
    // Only what the test hands over: not whatever the test runner left open.
    close_range(3, ~0U, 0);
    // Runs after the signal reset and close_range, so what it sets or opens reaches the program.
    // Its own stderr is already the pipe, which is how skip_from_child gets its reason to the
    // test.
    if (options.in_child) options.in_child();
    // kill, not raise: raise's own mask calls would come after the stop,
    // where a tracer would count them as the program's.
    if (options.stop_before_exec) kill(getpid(), SIGSTOP);
    execve(file.c_str(), argv.data(), environ);
    std::perror("execve");
    _exit(127);
  }
  // Set it from both sides so that a signal to the group cannot miss.
  if (options.new_group) setpgid(p.pid, p.pid);
  // While the parent holds a write end, the pipe cannot reach end of file, and pump_once would
  // never report both outputs closed.
  close(out[1]);
  close(err[1]);
  p.out_fd = out[0];
  p.err_fd = err[0];
  if (options.stop_before_exec) {
    // Waits until the stop shows in /proc, so the caller can attach to the child or look at it
    // ahead of execve. It goes on once the caller sends SIGCONT.
    within(5, [&p] { return state_of(p.pid) == 'T'; });
  }
  return p;
}

Process spawn_launcher(const std::vector<std::string>& args) {
  Options options;
  options.argv.push_back(launcher_path());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return spawn(options);
}

void kill_all(Process& p) {
  if (p.pid <= 0) return;
  // Direct children go first: once the launcher is dead they have another parent, and children_of
  // could not find them. Deeper descendants are reached only through the group, when the launcher
  // was given one of its own.
  if (!p.exited) {
    // Unreaped, the launcher's id is still ours, and so is its group's.
    for (pid_t child : children_of(p.pid)) kill(child, SIGKILL);
    if (p.new_group) killpg(p.pid, SIGKILL);
    kill(p.pid, SIGKILL);
    int status = 0;
    // Blocks until the kill has taken effect. Recording the status here keeps a second kill_all,
    // such as the destructor's, from signalling an id that may by then belong to another process.
    if (waitpid(p.pid, &status, 0) == p.pid) {
      p.exited = true;
      p.status = status;
    }
  } else if (p.new_group && !group_members(p.pid).empty()) {
    // Reaped: the group id stays reserved only while the group has members,
    // such as a command left running after the launcher.
    killpg(p.pid, SIGKILL);
  }
}

// Returns -1 both for a process not yet reaped and for one ended by a signal. A real exit code
// lies between 0 and 255, so it cannot be confused with that.
int exit_code(const Process& p) {
  return p.exited && WIFEXITED(p.status) ? WEXITSTATUS(p.status) : -1;
}

int term_signal(const Process& p) {
  return p.exited && WIFSIGNALED(p.status) ? WTERMSIG(p.status) : 0;
}

std::string status_text(int status) {
  std::ostringstream text;
  if (WIFEXITED(status)) {
    text << "exit " << WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    text << "killed by SIG" << sigabbrev_np(WTERMSIG(status));
  } else if (WIFSTOPPED(status)) {
    text << "stopped by SIG" << sigabbrev_np(WSTOPSIG(status));
  } else {
    text << "raw status " << status;
  }
  return text.str();
}

namespace {

// Runs longer than this fold even where their lines came one by one: a
// heartbeat's run is shorter, and keeps each arrival.
constexpr size_t kLongRun = 8;

// The lines, a run of equal ones as one line with its count where they came
// in one read (a pipe's filler) or the run is long.
void describe_lines(std::ostringstream& text, const std::vector<Line>& lines) {
  for (size_t i = 0; i < lines.size();) {
    size_t end = i + 1;
    while (end < lines.size() && lines[end].text == lines[i].text) ++end;
    const size_t run = end - i;
    const bool at_once = lines[end - 1].at == lines[i].at;
    if (run == 1 || (!at_once && run <= kLongRun)) {
      text << "  " << std::setw(7) << lines[i].at << "  " << lines[i].text
           << "\n";
      ++i;
      continue;
    }
    text << "  " << std::setw(7) << lines[i].at << "  " << lines[i].text
         << "  (" << run << " lines";
    if (at_once) {
      text << " at once)\n";
    } else {
      text << ", the last at " << lines[end - 1].at << " s)\n";
    }
    i = end;
  }
}

// Bytes written to the pipe behind fd and not read yet; 0 once it is closed.
int unread(int fd) {
  int pending = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &pending) != 0) return 0;
  return pending;
}

// "stdout, 5 lines" once the pipe is at its end; "stdout read so far" while
// the launcher may have written more than the harness read.
std::string heading(const char* stream, int fd) {
  if (fd < 0) return stream;
  std::string text = std::string(stream) + " read so far";
  const int pending = unread(fd);
  if (pending > 0) {
    text += " (" + std::to_string(pending) + " bytes more wait unread)";
  }
  return text;
}

}  // namespace

std::string describe(const Process& p) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3);
  text << "--- " << p.name << " (pid " << p.pid << "), "
       << (p.exited ? status_text(p.status) : std::string("not reaped"))
       << ", after " << now() - p.start << " s\n";
  text << heading("stdout", p.out_fd) << ", " << p.out_lines.size()
       << " lines:\n";
  describe_lines(text, p.out_lines);
  const size_t partial = p.out.rfind('\n');
  const size_t tail = partial == std::string::npos ? 0 : partial + 1;
  if (tail < p.out.size()) {
    text << "  (no newline)  " << p.out.substr(tail) << "\n";
  }
  text << heading("stderr", p.err_fd) << ":"
       << (p.err.empty() ? " (empty)\n" : "\n") << p.err;
  if (!p.err.empty() && p.err.back() != '\n') text << "\n";
  text << "---";
  return text.str();
}

std::string repeat(const std::string& text, size_t n) {
  std::string all;
  for (size_t i = 0; i < n; ++i) all += text;
  return all;
}

std::string handshake_text() { return repeat("sup!\nya va!\n", 5); }

// Only text ended by a newline counts as a line: "a\n\nb" gives "a" and "", and "b" is dropped.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos;
       nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

size_t count_lines(const std::vector<std::string>& lines,
                   const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

size_t count_lines(const Process& p, const std::string& line) {
  return static_cast<size_t>(
      std::count_if(p.out_lines.begin(), p.out_lines.end(),
                    [&line](const Line& l) { return l.text == line; }));
}

std::vector<double> times_of(const std::vector<Line>& lines,
                             const std::string& text) {
  std::vector<double> times;
  for (const Line& line : lines) {
    if (line.text == text) times.push_back(line.at);
  }
  return times;
}

std::vector<double> times_of(const Process& p, const std::string& text) {
  return times_of(p.out_lines, text);
}

// nth counts from 1 and must not be 0. Times are seconds since the start, so -1 cannot be a real
// one and means that the line has not come that often.
double time_of(const Process& p, const std::string& text, size_t nth) {
  const std::vector<double> times = times_of(p, text);
  return times.size() >= nth ? times[nth - 1] : -1;
}

double elapsed(const Process& p) { return now() - p.start; }

bool fill_pipe(int fd) {
  constexpr char kFiller[] = "#\n";
  const int flags = fcntl(fd, F_GETFL);
  // Without O_NONBLOCK the write that finds the pipe full would block for good. The flag belongs
  // to the open file, which other processes may share, so the old flags are put back afterwards.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Writes the two characters without the terminating NUL. A write this small goes into a pipe
  // whole or not at all, so no filler line is cut short.
  while (write(fd, kFiller, sizeof kFiller - 1) > 0) {
  }
  // Read before the next fcntl, which may change errno. EAGAIN means that the pipe is full;
  // another error means that the writing failed.
  const bool full = errno == EAGAIN;
  fcntl(fd, F_SETFL, flags);
  return full;
}

// Because each filler ends in a newline, the program's own output starts on a fresh line and can
// be told from it. A program line that is exactly "#" is dropped too, as is an unfinished last
// line.
std::string without_filler(const Process& p) {
  std::string text;
  for (const Line& line : p.out_lines) {
    if (line.text != "#") text += line.text + "\n";
  }
  return text;
}

// A pidfd goes on naming the same process after its id is reused. On failure this is -1, which
// signal_by_pidfd turns into false. The caller closes the descriptor.
int pidfd_of(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
}

bool signal_by_pidfd(int pidfd, int sig) {
  return pidfd >= 0 &&
         syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U) == 0;
}

int send_interrupt(InterruptTo to, pid_t launcher, pid_t child) {
  switch (to) {
    case InterruptTo::kParent:
      return kill(launcher, SIGINT);
    case InterruptTo::kGroup:
      return killpg(launcher, SIGINT);
    case InterruptTo::kParentInChildsName:
      break;
  }
  // The signal comes from the test, but its siginfo names the child as sender. The kernel lets a
  // process fill in siginfo for another only with codes such as SI_QUEUE, not with those of kill
  // or of the kernel itself.
  siginfo_t info{};
  info.si_signo = SIGINT;
  info.si_code = SI_QUEUE;
  info.si_pid = child;
  info.si_uid = getuid();
  return static_cast<int>(
      syscall(SYS_rt_sigqueueinfo, launcher, SIGINT, &info));
}

PtyRun::~PtyRun() {
  if (pid > 0 && !exited) {
    // The child becomes a group leader at its setsid. The plain kill after this one covers a child
    // that has not got that far.
    killpg(pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (master >= 0) close(master);
}

bool start_on_pty(PtyRun& run, const std::vector<std::string>& command) {
  run.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (run.master < 0 || grantpt(run.master) != 0 || unlockpt(run.master) != 0) {
    return false;
  }
  const char* name = ptsname(run.master);
  if (name == nullptr) return false;
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return false;
  // A user's ordinary terminal: signals from keys, echo, newline mapping.
  termios tio{};
  tcgetattr(slave, &tio);
  tio.c_lflag |= ISIG | ICANON | ECHO | ECHOCTL;
  tio.c_lflag &= ~static_cast<tcflag_t>(NOFLSH);
  tio.c_oflag |= OPOST | ONLCR;
  // This must be the byte that interrupt_key writes. With ECHOCTL the terminal echoes it as "^C",
  // which screen_lines takes out again.
  tio.c_cc[VINTR] = 0x03;
  tcsetattr(slave, TCSANOW, &tio);

  std::vector<std::string> args = {launcher_path()};
  args.insert(args.end(), command.begin(), command.end());
  Command launcher = launcher_command(launcher_path(), args);
  std::vector<char*> argv;
  std::transform(
      launcher.argv.begin(), launcher.argv.end(), std::back_inserter(argv),
      [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
  argv.push_back(nullptr);

  run.start = now();
  run.pid = fork();
  if (run.pid < 0) {
    close(slave);
    return false;
  }
  if (run.pid == 0) {
    // Only a session leader can take a controlling terminal, so setsid comes first. Status 126
    // tells a failure here from a failed exec, which gives 127.
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
    for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
    // Only the terminal: not whatever the test runner left open.
    close_range(3, ~0U, 0);
    reset_signal_state();
    execv(launcher.file.c_str(), argv.data());
    _exit(127);
  }
  // As long as the parent has the slave open, reading the master does not fail when the launcher
  // and its children are gone, and read_pty could not see the end.
  close(slave);
  return true;
}

std::vector<std::string> screen_lines(const std::string& raw) {
  std::string text;
  // Undoes what the terminal adds: ONLCR sends "\n" as "\r\n", and the key is echoed as "^C". So
  // "^Csup!\r\n" becomes the line "sup!". A "^C" that the program prints itself disappears as
  // well.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') continue;
    if (raw.compare(i, 2, "^C") == 0) {
      ++i;
      continue;
    }
    text += raw[i];
  }
  return lines_of(text);
}

// False means that the terminal has ended. A timeout or a failed poll gives true, so callers need
// a deadline of their own.
bool read_pty(PtyRun& run, double timeout) {
  pollfd fd{run.master, POLLIN, 0};
  const int ready = poll(&fd, 1, static_cast<int>(timeout * 1000));
  if (ready <= 0) return true;
  char buf[4096];
  const ssize_t n = read(run.master, buf, sizeof buf);
  if (n > 0) {
    run.raw.append(buf, static_cast<size_t>(n));
    return true;
  }
  // On Linux, reading the master fails with EIO once no process has the slave open. That is the
  // normal end here, and only an interrupted read is worth another try.
  return n < 0 && errno == EINTR;
}

bool interrupt_key(const PtyRun& run) {
  return write(run.master, "\x03", 1) == 1;
}

// ---------------------------------------------------------------------------
// Waiting: time as the manual gives it, the one allowance the tests add to
// it, and the waits on output and ends.

double now() {
  // The monotonic clock does not follow changes to the time of day. record_received calls this
  // inside a signal handler, so it must keep to calls that are allowed there, as clock_gettime is.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void at_phase(double fraction) {
  const double t = now();
  // The phase is counted within each second of now(). For fraction 0.25 at 12.75 the difference is
  // -0.5, so the wait becomes 0.5 and ends at 13.25.
  double wait = fraction - (t - std::floor(t));
  if (wait < 0) wait += 1;
  pause_for(wait);
}

void pause_briefly() {
  timespec pause{0, 1000000};
  nanosleep(&pause, nullptr);
}

void pause_for(double seconds) {
  // nanosleep writes the unslept time back into left, so a signal does not shorten the pause. A
  // negative duration is refused with EINVAL, which ends the loop at once.
  const auto ns = static_cast<long long>(seconds * 1e9);
  timespec left{static_cast<time_t>(ns / 1000000000),
                static_cast<long>(ns % 1000000000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

double until_beat(double start, int n) {
  // The beat may be kLate late, and what it brings kLate after it.
  const double left =
      n * kBeat + 2 * kLate + start_allowance() - (now() - start);
  return left > 0 ? left : 0;
}

double until_beat(const Process& p, int n) { return until_beat(p.start, n); }

double until_command(const Process& p) {
  // The command starts as slowly as the launcher did.
  return until_beat(p, kHandshakeBeats) + kLate + sanitized_start();
}

double launcher_began(const Process& p, double deadline) {
  // A native launcher counts as begun at p.start, without a wait. Under the emulator its first
  // child is the sign that it runs, and -1 means that none appeared in time.
  if (!emulated()) return 0;
  if (!within(deadline, [&] { return !children_of(p.pid).empty(); })) {
    return -1;
  }
  return now() - p.start;
}

namespace {

// Seconds to the millisecond, as every instant of describe().
std::string in_seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

// Splits new stdout bytes into lines stamped with their arrival.
void take_out(Process& p, const char* data, size_t size, double at) {
  // A line may arrive in pieces. With "su" already in out and "p!\nya" arriving, begin is 2, the
  // search goes back to 0 and "sup!" is filed under the later piece's time. "ya" waits in out for
  // its newline.
  size_t begin = p.out.size();
  p.out.append(data, size);
  size_t line_start = begin;
  while (line_start > 0 && p.out[line_start - 1] != '\n') --line_start;
  for (size_t i = begin; i < p.out.size(); ++i) {
    if (p.out[i] == '\n') {
      p.out_lines.push_back({p.out.substr(line_start, i - line_start), at});
      line_start = i + 1;
    }
  }
}

void try_reap(Process& p) {
  // Once reaped, the id may be given to another process, so it must not be waited for a second
  // time.
  if (p.exited || p.pid <= 0) return;
  int status = 0;
  if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
    p.exited = true;
    p.status = status;
  }
}

// Waits up to timeout seconds for output and reads what came. Returns false
// once both pipes are at end of file.
bool pump_once(Process& p, double timeout) {
  // A pipe already closed has descriptor -1, which poll skips, leaving its revents at 0.
  pollfd fds[2] = {{p.out_fd, POLLIN, 0}, {p.err_fd, POLLIN, 0}};
  if (p.out_fd < 0 && p.err_fd < 0) return false;
  const int ms = static_cast<int>(timeout * 1000);
  // A negative timeout would make poll wait without limit, so it is raised to 0.
  const int ready = poll(fds, 2, ms < 0 ? 0 : ms);
  // An interrupted poll falls through: revents are still 0, nothing is read, and the result says
  // that the pipes are open.
  if (ready < 0 && errno != EINTR) return false;
  const double at = now() - p.start;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    const ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      if (i == 0) {
        take_out(p, buf, static_cast<size_t>(n), at);
      } else {
        p.err.append(buf, static_cast<size_t>(n));
      }
    } else if (n == 0 || errno != EINTR) {
      // At end of file, or on an error other than an interruption, the descriptor is closed and
      // set to -1. The destructor, poll and the waits all take that as the mark of a finished
      // pipe.
      close(fds[i].fd);
      (i == 0 ? p.out_fd : p.err_fd) = -1;
    }
  }
  return p.out_fd >= 0 || p.err_fd >= 0;
}

}  // namespace

testing::AssertionResult wait_line(Process& p, const std::string& text, int nth,
                                   double deadline) {
  const double end = now() + deadline;
  while (count_lines(p, text) < static_cast<size_t>(nth)) {
    const double left = end - now();
    if (left <= 0 || !pump_once(p, left < 0.05 ? left : 0.05)) break;
  }
  const size_t seen = count_lines(p, text);
  if (seen >= static_cast<size_t>(nth)) return testing::AssertionSuccess();
  // At the end of its output it has most likely ended: say how.
  if (p.out_fd < 0 && p.err_fd < 0) {
    within(0.5, [&p] {
      try_reap(p);
      return p.exited;
    });
  }
  p.described = true;
  return testing::AssertionFailure()
         << "line \"" << text << "\" #" << nth << " did not come within "
         << in_seconds(deadline) << " (" << seen << " came)\n"
         << describe(p);
}

testing::AssertionResult wait_exit(Process& p, double deadline) {
  const double end = now() + deadline;
  double exited_at = 0;
  for (;;) {
    try_reap(p);
    if (p.exited && exited_at == 0) exited_at = now();
    // Output held open by a stray descendant gets a short grace only.
    if (p.exited && now() - exited_at > 0.5) break;
    const double left = end - now();
    if (left <= 0) break;
    if (!pump_once(p, left < 0.02 ? left : 0.02)) {
      if (p.exited) break;
      // Both pipes closed: only the exit is left to wait for.
      pause_briefly();
    }
  }
  if (p.exited) return testing::AssertionSuccess();
  p.described = true;
  return testing::AssertionFailure()
         << "no exit within " << in_seconds(deadline) << "\n"
         << describe(p);
}

testing::AssertionResult wait_run(Process& p, double extra) {
  return wait_exit(p, until_command(p) + kLate + extra);
}

// Lasts the full time even when the process ends early. Reading on gives lines their proper times
// and keeps the program from blocking on a full pipe; the short pause stops the loop from spinning
// once both pipes are closed.
void pump_for(Process& p, double seconds) {
  const double end = now() + seconds;
  while (now() < end) {
    const double left = end - now();
    try_reap(p);
    if (!pump_once(p, left < 0.02 ? left : 0.02)) {
      pause_briefly();
    }
  }
  try_reap(p);
}

// first is the number of the first heartbeat after the resume, counted from 1, and at is in
// seconds since p.start. With first = 4 it waits for the sixth "sup!", wants the fourth between at
// and at + kLate, and checks the gaps from 4 to 5 and from 5 to 6. A failed ASSERT_TRUE leaves
// only this function, not the calling test.
void expect_resumed(Process& p, size_t first, double at, pid_t child) {
  ASSERT_TRUE(
      wait_line(p, "sup!", static_cast<int>(first) + 2, 2 * kBeat + kLate));
  EXPECT_GE(time_of(p, "sup!", first), at);
  EXPECT_LE(time_of(p, "sup!", first), at + kLate);
  for (size_t n = first + 1; n <= first + 2; ++n) {
    EXPECT_NEAR(time_of(p, "sup!", n) - time_of(p, "sup!", n - 1), kBeat, kLate)
        << "heartbeat " << n;
  }
  EXPECT_FALSE(alive(child));
  EXPECT_TRUE(children_of(p.pid).empty()) << "reaped";
}

// pid must be a child of the test process, either its own or one it has adopted as a subreaper.
// For another process waitpid fails each time and the wait runs out.
bool reap_within(pid_t pid, double seconds, int* status) {
  return within(seconds, [&] { return waitpid(pid, status, WNOHANG) == pid; });
}

bool wait_screen_line(PtyRun& run, const std::string& text, int nth,
                      double deadline) {
  // Works from the whole raw text each time, because a read may end in the middle of a line or
  // between "^" and "C".
  const auto seen = [&] {
    return count_lines(screen_lines(run.raw), text) >= static_cast<size_t>(nth);
  };
  const double end = now() + deadline;
  while (!seen()) {
    if (now() >= end || !read_pty(run, 0.05)) return seen();
  }
  return true;
}

// Waits for the exit and for the end of the terminal, so that raw holds the last output too. At
// the deadline the exit alone is enough for true.
bool wait_pty_exit(PtyRun& run, double deadline) {
  const double end = now() + deadline;
  bool open = true;
  while (now() < end) {
    if (!run.exited && waitpid(run.pid, &run.status, WNOHANG) == run.pid) {
      run.exited = true;
    }
    if (run.exited && !open) return true;
    if (open) {
      open = read_pty(run, 0.02);
    } else {
      pause_briefly();
    }
  }
  return run.exited;
}

// ---------------------------------------------------------------------------
// /proc: the processes, their states, signals and system calls.

namespace {

// The whole of a small /proc file, or "" when the process is gone. Plain
// reads: a process may end while its entry is read, and that is no error.
std::string read_proc(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // A read that fails halfway gives "" and not the part already read, so callers get the whole
  // file or nothing.
  return n < 0 ? std::string() : text;
}

struct Stat {
  char state = 0;  // 0 when the process is not there
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long cpu_ticks = 0;  // user and system time
};

// Fields of /proc/pid/stat after the command name: state, ppid, pgrp,
// session, and utime and stime seven fields on.
Stat read_stat(pid_t pid) {
  const std::string text = read_proc(pid, "stat");
  Stat stat;
  // The command name stands in parentheses and may itself hold spaces or a ")". In "42 (a) b) S 1"
  // only the last ")" ends the name.
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return stat;
  std::istringstream rest(text.substr(close_paren + 1));
  std::string skip;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (!(rest >> stat.state >> stat.ppid >> stat.pgrp >> stat.session >> skip >>
        skip >> skip >> skip >> skip >> skip >> skip >> utime >> stime)) {
    // A line cut short is treated like a process that is gone, so half-read fields are not used.
    stat.state = 0;
  }
  stat.cpu_ticks = utime + stime;
  return stat;
}

}  // namespace

namespace {

// Every process whose /proc entry satisfies take(stat).
template <typename Take>
std::vector<pid_t> processes_where(Take take) {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return found;
  // cppcheck-suppress readdirCalled ; the tests are single-threaded
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    // Leaves out names that are not plain numbers, such as "self", where strtol stops at the first
    // letter.
    if (*end != '\0' || id <= 0) continue;
    const Stat stat = read_stat(static_cast<pid_t>(id));
    // A process that ends between the listing and the reading has state 0 and is left out. A
    // zombie still has its entry and is passed to take.
    if (stat.state != 0 && take(stat)) found.push_back(static_cast<pid_t>(id));
  }
  closedir(dir);
  return found;
}

}  // namespace

// Counts children that have ended but are not reaped yet, so an empty result also shows that the
// parent has collected them.
std::vector<pid_t> children_of(pid_t pid) {
  return processes_where([pid](const Stat& stat) { return stat.ppid == pid; });
}

// Looks again until there is exactly one child. Two or more count as not settled, and -1 is the
// answer when the deadline passes.
pid_t only_child(pid_t pid, double deadline) {
  pid_t child = -1;
  within(deadline, [&] {
    const std::vector<pid_t> children = children_of(pid);
    child = children.size() == 1 ? children[0] : -1;
    return child > 0;
  });
  return child;
}

std::vector<pid_t> session_members(pid_t session) {
  return processes_where(
      [session](const Stat& stat) { return stat.session == session; });
}

std::vector<pid_t> group_members(pid_t group) {
  return processes_where(
      [group](const Stat& stat) { return stat.pgrp == group; });
}

// A zombie still has a /proc entry but runs no more code, so it does not count as alive.
bool alive(pid_t pid) {
  const char state = read_stat(pid).state;
  return state != 0 && state != 'Z' && state != 'X';
}

char state_of(pid_t pid) { return read_stat(pid).state; }

double cpu_seconds(pid_t pid) {
  const Stat stat = read_stat(pid);
  if (stat.state == 0) return -1;
  // Turns clock ticks into seconds: at 100 ticks a second, 25 ticks are 0.25 s.
  return static_cast<double>(stat.cpu_ticks) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string exe_of(pid_t pid) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  // readlink writes no terminating NUL, so the length has to come from n.
  return n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
}

namespace {

// The moment at which pid's present sleep ends, on the same clock as now(). It is -1 unless pid is
// inside clock_nanosleep with an absolute time on CLOCK_MONOTONIC.
double sleep_due(pid_t pid) {
  // "nr clockid flags request ..." in hex, while pid is in a system call.
  std::istringstream call(read_proc(pid, "syscall"));
  long nr = -1;
  std::string clock_id;
  std::string flags;
  std::string request;
  // The call number is decimal and the arguments are hexadecimal. "running" fails at the number,
  // and "-1 SP PC" has too few fields, so both end in -1.
  if (!(call >> nr >> clock_id >> flags >> request) ||
      nr != SYS_clock_nanosleep ||
      std::stoul(clock_id, nullptr, 16) != CLOCK_MONOTONIC ||
      std::stoul(flags, nullptr, 16) != TIMER_ABSTIME) {
    return -1;
  }
  // The request is read where it lies in pid's memory.
  const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  timespec due{};
  const ssize_t got =
      pread(fd, &due, sizeof due,
            static_cast<off_t>(std::stoull(request, nullptr, 16)));
  close(fd);
  if (got != static_cast<ssize_t>(sizeof due)) return -1;
  return static_cast<double>(due.tv_sec) +
         static_cast<double>(due.tv_nsec) / 1e9;
}

}  // namespace

double sleeping_until(pid_t pid, double deadline) {
  double due = -1;
  within(deadline, [&] {
    due = sleep_due(pid);
    return due > 0;
  });
  return due;
}

// field must include the colon, as in "SigPnd:". In these masks bit n - 1 stands for signal n, so
// a value of 2 means SIGINT. A process that is gone and an absent field both give 0.
std::uint64_t signal_set(pid_t pid, const char* field) {
  std::istringstream status(read_proc(pid, "status"));
  std::string line;
  const std::string label = field;
  while (std::getline(status, line)) {
    if (line.compare(0, label.size(), label) == 0) {
      return std::stoull(line.substr(label.size()), nullptr, 16);
    }
  }
  return 0;
}

std::uint64_t pending_signals(pid_t pid) {
  // Signals sent to the whole process and signals sent to its main thread are listed apart, so
  // both sets are needed.
  return signal_set(pid, "ShdPnd:") | signal_set(pid, "SigPnd:");
}

// Waits until pid has a handler for sig. A signal sent earlier would meet whatever action was set
// before.
bool wait_caught(pid_t pid, int sig, double deadline) {
  return within(deadline, [&] {
    return (signal_set(pid, "SigCgt:") & sig_bit(sig)) != 0;
  });
}

std::vector<unsigned long> syscall_of(pid_t pid) {
  // "NR ARG1 ... ARG6 SP PC", the arguments in hex; "running" or "-1 SP PC"
  // outside a call.
  std::istringstream fields(read_proc(pid, "syscall"));
  std::vector<unsigned long> call;
  std::string field;
  // Takes the call number and its six arguments, and leaves SP and PC unread. Base 0 reads the
  // decimal number and the 0x arguments alike.
  while (call.size() < 7 && fields >> field) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(field.c_str(), &end, 0);
    // The sign is checked separately because strtoul accepts "-1" and turns it into a huge value.
    if (*end != '\0' || field[0] == '-') break;
    call.push_back(value);
  }
  if (call.size() < 7) call.clear();
  return call;
}

bool wait_in_syscall(pid_t pid, long nr, double deadline) {
  return wait_in_syscall(pid, std::vector<long>{nr}, deadline);
}

bool wait_in_syscall(pid_t pid, const std::vector<long>& nrs, double deadline) {
  return within(deadline, [&] {
    const std::vector<unsigned long> call = syscall_of(pid);
    return !call.empty() && std::find(nrs.begin(), nrs.end(),
                                      static_cast<long>(call[0])) != nrs.end();
  });
}

// The C library's waitpid enters the kernel as wait4, so that is the number to look for.
bool wait_waiting(pid_t pid, double deadline) {
  return wait_in_syscall(pid, SYS_wait4, deadline);
}

// ---------------------------------------------------------------------------
// Tracing and faults: strace and gdb holding calls, a sandbox's refusals,
// strangers at chosen ids, and hooks for the child before its exec.

namespace {
constexpr char kStrace[] = "/usr/bin/strace";
}  // namespace

bool have_strace() { return access(kStrace, X_OK) == 0; }

Options under_strace(const std::vector<std::string>& strace_args,
                     const std::vector<std::string>& args,
                     const std::string& program) {
  // Setting options.file makes spawn run strace directly, so the emulator's words are put in front
  // of the launcher here. The pid in the resulting Process is strace's, and the traced program is
  // its child.
  Options options;
  options.file = kStrace;
  options.argv = {kStrace, "-f", "-qq"};
  options.argv.insert(options.argv.end(), strace_args.begin(),
                      strace_args.end());
  // Another program than the launcher runs natively.
  std::vector<std::string> launcher = {program.empty() ? launcher_path()
                                                       : program};
  launcher.insert(launcher.end(), args.begin(), args.end());
  const Command command = program.empty()
                              ? launcher_command(launcher_path(), launcher)
                              : Command{program, launcher};
  options.argv.insert(options.argv.end(), command.argv.begin(),
                      command.argv.end());
  // The leak check at exit cannot work under ptrace.
  options.in_child = without_leak_check;
  return options;
}

Process hold_call(pid_t pid, const std::string& call, const std::string& action,
                  double deadline) {
  Options hold;
  hold.file = kStrace;
  hold.argv = {kStrace, "-qq",
               "-o",    "/dev/null",
               "-p",    std::to_string(pid),
               "-e",    "trace=" + call,
               "-e",    "inject=" + call + ":" + action};
  Process tracer = spawn(hold);
  // The attach is complete once pid has a tracer. signal_set reads the decimal id as hexadecimal,
  // so "123" comes out as 0x123, but only zero or not zero matters here.
  if (!within(deadline, [&] { return signal_set(pid, "TracerPid:") != 0; })) {
    kill_all(tracer);
    // Tells the caller that the attach failed, and leaves the destructor with nothing to kill.
    tracer.pid = -1;
  }
  return tracer;
}

namespace {
constexpr char kGdb[] = "/usr/bin/gdb";
}  // namespace

bool have_gdb() { return access(kGdb, X_OK) == 0; }

Process hold_at_entry(pid_t pid, const std::string& function,
                      const std::string& release) {
  // gdb carries out the commands in order. "ignore 1 1" passes the first hit of breakpoint 1,
  // "continue" returns at the second, and "held" on stdout is the line to wait for. pid then stays
  // stopped until the file release exists. That path goes into a shell command in single quotes,
  // so it must not contain one.
  Options hold;
  hold.file = kGdb;
  // SIGINT is gdb's own unless told otherwise: pass it on, silently. The
  // first entry is let go: the attach itself stops pid for a while, and
  // the call that follows it may come late. The detach puts the breakpoint's
  // instruction back and leaves pid at the function's entry, where a pending
  // signal is then taken.
  hold.argv = {
      kGdb,  "-q",
      "-nx", "-batch",
      "-p",  std::to_string(pid),
      "-ex", "handle SIGINT nostop noprint pass",
      "-ex", "break " + function,
      "-ex", "ignore 1 1",
      "-ex", "continue",
      "-ex", "echo held\\n",
      "-ex", "shell while [ ! -e '" + release + "' ]; do sleep 0.01; done",
      "-ex", "detach"};
  return spawn(hold);
}

bool refuse_syscall(long nr, int err) {
  // Jumps count from the next instruction. On x86-64 the first jump skips the early ALLOW and
  // loads the call number. If that equals nr, the next instruction returns err; if not, it is
  // skipped and the final ALLOW applies. Calls made under another architecture are let through.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(err) &
                                                     SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)),
                           filter};
  // Without privileges a filter is accepted only after PR_SET_NO_NEW_PRIVS. Neither setting can be
  // taken back, and both pass through fork and execve, so this belongs in a child and not in the
  // test process.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

void add_asan_option(const char* option) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appends, so the options already set are kept. With the variable unset the result merely starts
  // with a colon.
  const std::string options =
      std::string(asan != nullptr ? asan : "") + ":" + option;
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

void without_leak_check() { add_asan_option("detect_leaks=0"); }

namespace {
// The status and the prefix work as a pair: skip_reason wants both, so a program that exits with
// 125 for its own reasons is not taken for a skip.
constexpr int kSkipStatus = 125;
constexpr char kSkipPrefix[] = "SKIP: ";
}  // namespace

void skip_from_child(const char* why) {
  const std::string text = kSkipPrefix + std::string(why) + "\n";
  (void)!write(STDERR_FILENO, text.data(), text.size());
  // _exit leaves out the exit handlers and stdio buffers that the child copied from the test
  // runner, whose output would otherwise appear twice.
  _exit(kSkipStatus);
}

std::string skip_reason(const Process& p) {
  const std::string prefix = kSkipPrefix;
  // The process must have been reaped, or exit_code gives -1. The prefix has to be the very start
  // of stderr, so nothing may be printed there before it.
  if (exit_code(p) != kSkipStatus || p.err.rfind(prefix, 0) != 0) return "";
  return p.err.substr(prefix.size());
}

pid_t impostor_at(pid_t pid) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // Blocked across the clone so that no handler of the test runs in the new process. The parent
  // restores its mask below; the child keeps everything blocked and ends by SIGKILL.
  sigprocmask(SIG_BLOCK, &all, &old);
  pid_t wanted = pid;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
  args.set_tid_size = 1;
  const auto got = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
  if (got == 0) {
    // Otherwise the child would hold copies of the test's pipes and keep them from reaching end of
    // file.
    close_range(0, ~0U, 0);
    // Ends the child with its parent, so it does not go on occupying the id if the test process
    // dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  // sigprocmask may change errno, and the Impostor constructor reads it after this returns.
  const int clone_errno = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = clone_errno;
  return got;
}

// Members are initialised in the order of their declaration, so pid must be declared before error.
// error means something only when pid is negative.
Impostor::Impostor(pid_t at) : pid(impostor_at(at)), error(errno) {}

Impostor::~Impostor() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

bool Impostor::unchoosable() const {
  // These errors mean that the system will not let the test choose an id: no privilege, no clone3,
  // or a clone3 that does not know set_tid. An id already in use gives EEXIST, which is not among
  // them.
  return pid < 0 && (error == EPERM || error == ENOSYS || error == E2BIG);
}

// ---------------------------------------------------------------------------
// Fixtures: the test's own surroundings (a subreaper, a directory, files)
// and what the launcher's C library says.

namespace {

// What the one Subreaper alive records, written by its handler alone.
Received received_log[Subreaper::kMaxReceived];
volatile sig_atomic_t received_count = 0;

// The other recorded signals are blocked meanwhile (the sigaction's mask),
// so that no record is written over.
// cppcheck-suppress constParameterCallback ; the signature is sigaction's
void record_received(int sig, siginfo_t* info, void* /*context*/) {
  const int n = received_count;
  // Once the log is full, further signals are dropped. The count goes up only after the entry is
  // written, so code that the handler interrupts does not count a half-written record.
  if (n < Subreaper::kMaxReceived) {
    received_log[n] = {sig, info->si_pid, info->si_code, now()};
    received_count = n + 1;
  }
}

}  // namespace

// While this lives, orphaned descendants become children of the test process, which can then find
// and reap them. The count is cleared before any handler is installed, so records start from zero.
Subreaper::Subreaper(const std::vector<int>& recorded)
    : ok(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
  received_count = 0;
  struct sigaction record = {};
  record.sa_sigaction = record_received;
  sigemptyset(&record.sa_mask);
  for (const int sig : recorded) sigaddset(&record.sa_mask, sig);
  // SA_RESTART resumes interrupted reads and waits, but poll and nanosleep still end with EINTR.
  // That is why pump_once and pause_for deal with it.
  record.sa_flags = SA_SIGINFO | SA_RESTART;
  for (const int sig : recorded) {
    struct sigaction old = {};
    if (sigaction(sig, &record, &old) == 0) {
      // Only handlers really replaced are saved, so the destructor restores nothing that was not
      // changed.
      saved.emplace_back(sig, old);
    } else {
      ok = false;
    }
  }
}

Subreaper::~Subreaper() {
  for (const auto& [sig, old] : saved) sigaction(sig, &old, nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

std::vector<Received> Subreaper::received() const {
  return std::vector<Received>(received_log, received_log + received_count);
}

std::vector<Received> Subreaper::received(int sig) const {
  const std::vector<Received> all = received();
  std::vector<Received> of_sig;
  std::copy_if(all.begin(), all.end(), std::back_inserter(of_sig),
               [sig](const Received& r) { return r.sig == sig; });
  return of_sig;
}

std::string describe(const std::vector<Received>& received, double since) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3);
  for (const Received& r : received) {
    text << "SIG" << sigabbrev_np(r.sig) << " from " << r.from << " (code "
         << r.code << ") at " << r.at - since << " s\n";
  }
  return text.str();
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/launcher-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path = tmpl;
  // mkdtemp gives access to the owner alone. This lets processes with another user id enter and
  // read.
  chmod(tmpl, 0755);
}

namespace {

int remove_entry(const char* path, const struct stat* /*st*/, int /*type*/,
                 FTW* /*ftw*/) {
  return remove(path);
}

}  // namespace

TempDir::~TempDir() {
  // FTW_DEPTH visits the contents before their directory, which can be removed only when empty.
  // FTW_PHYS does not follow symbolic links, so a link goes and its target stays.
  if (nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    std::perror(path.c_str());
  }
}

void write_file(const std::string& path, const std::string& text, int mode) {
  {
    // The inner block closes the file before the mode is set and the function returns. A program
    // still open for writing cannot be executed: execve fails with ETXTBSY.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
  }
  // Sets the exact mode, which creating the file would have reduced by the umask.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool file_exists(const std::string& path) {
  struct stat st = {};
  // stat follows symbolic links, so a link whose target is gone counts as not existing.
  return stat(path.c_str(), &st) == 0;
}

std::string libc_fact(const std::vector<std::string>& args) {
  Options options;
  // With a file given, spawn runs this program directly and does not put the emulator in front of
  // it.
  options.file = libc_facts_path();
  options.argv = {options.file};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  Process p = spawn(options);
  if (!wait_exit(p, 5) || exit_code(p) != 0 || p.out.empty()) {
    std::fprintf(stderr, "libc_facts failed: %s", p.err.c_str());
    std::abort();
  }
  // Drops the final newline. The check for empty output above keeps size() - 1 from wrapping
  // around.
  return p.out.substr(0, p.out.size() - 1);
}

std::string libc_error_text(int errnum) {
  return libc_fact({"strerror", std::to_string(errnum)});
}

std::string exec_report(int errnum) {
  return "ERROR child exec(...): " + libc_error_text(errnum) + "\n";
}

std::string no_child_report() {
  return "waitpid: " + libc_error_text(ECHILD) + "\n";
}

std::vector<int> libc_reserved_signals() {
  std::istringstream text(libc_fact({"reserved"}));
  std::vector<int> sigs;
  // Reads numbers until none is left. An empty list must still come as a line of its own, since
  // libc_fact aborts when nothing is printed.
  for (int sig = 0; text >> sig;) sigs.push_back(sig);
  return sigs;
}

}  // namespace harness
