#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace harness {

std::string launcher_path() { return LAUNCHER_PATH; }
std::string probe_path() { return PROBE_PATH; }
std::string fixtures_dir() { return FIXTURES_DIR; }
std::string probe_static_path() { return PROBE_STATIC_PATH; }
bool launcher_is_static() { return LAUNCHER_STATIC != 0; }

std::string repeat(const std::string& text, size_t n) {
  std::string all;
  for (size_t i = 0; i < n; ++i) all += text;
  return all;
}

std::string handshake_text() { return repeat("sup!\nya va!\n", 5); }

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void pause_briefly() {
  timespec pause{0, 1000000};
  nanosleep(&pause, nullptr);
}

double until_beat(double start, int n) {
  const double left = n * kBeat + kLate - (now() - start);
  return left > 0 ? left : 0;
}

double until_beat(const Process& p, int n) { return until_beat(p.start, n); }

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
      status(other.status) {
  other.pid = -1;
  other.out_fd = -1;
  other.err_fd = -1;
}

Process::~Process() {
  kill_all(*this);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
}

Process spawn(const Options& options) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
  const std::string file =
      options.file.empty() ? launcher_path() : options.file;
  std::vector<char*> argv;
  std::transform(
      options.argv.begin(), options.argv.end(), std::back_inserter(argv),
      [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
  argv.push_back(nullptr);

  Process p;
  p.new_group = options.new_group;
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
      close(STDOUT_FILENO);
    }
    dup2(err[1], STDERR_FILENO);
    // Start from a clean signal state; a test's in_child sets its own.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) std::signal(sig, SIG_DFL);
    // Only what the test hands over: not whatever the test runner left open.
    close_range(3, ~0U, 0);
    if (options.in_child) options.in_child();
    execve(file.c_str(), argv.data(), environ);
    std::perror("execve");
    _exit(127);
  }
  // Set it from both sides so that a signal to the group cannot miss.
  if (options.new_group) setpgid(p.pid, p.pid);
  close(out[1]);
  close(err[1]);
  p.out_fd = out[0];
  p.err_fd = err[0];
  return p;
}

Process spawn_launcher(const std::vector<std::string>& args) {
  Options options;
  options.argv.push_back(launcher_path());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return spawn(options);
}

namespace {

// Splits new stdout bytes into lines stamped with their arrival.
void take_out(Process& p, const char* data, size_t size, double at) {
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
  pollfd fds[2] = {{p.out_fd, POLLIN, 0}, {p.err_fd, POLLIN, 0}};
  if (p.out_fd < 0 && p.err_fd < 0) return false;
  const int ms = static_cast<int>(timeout * 1000);
  const int ready = poll(fds, 2, ms < 0 ? 0 : ms);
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
      close(fds[i].fd);
      (i == 0 ? p.out_fd : p.err_fd) = -1;
    }
  }
  return p.out_fd >= 0 || p.err_fd >= 0;
}

int count_lines(const Process& p, const std::string& text) {
  return static_cast<int>(
      std::count_if(p.out_lines.begin(), p.out_lines.end(),
                    [&text](const Line& line) { return line.text == text; }));
}

}  // namespace

bool wait_line(Process& p, const std::string& text, int nth, double deadline) {
  const double end = now() + deadline;
  while (count_lines(p, text) < nth) {
    const double left = end - now();
    if (left <= 0) return false;
    if (!pump_once(p, left < 0.05 ? left : 0.05)) {
      return count_lines(p, text) >= nth;
    }
  }
  return true;
}

bool wait_exit(Process& p, double deadline) {
  const double end = now() + deadline;
  double exited_at = 0;
  for (;;) {
    try_reap(p);
    if (p.exited && exited_at == 0) exited_at = now();
    // Output held open by a stray descendant gets a short grace only.
    if (p.exited && now() - exited_at > 0.5) return true;
    const double left = end - now();
    if (left <= 0) return p.exited;
    if (!pump_once(p, left < 0.02 ? left : 0.02)) {
      if (p.exited) return true;
      // Both pipes closed: only the exit is left to wait for.
      pause_briefly();
    }
  }
}

bool wait_run(Process& p, double extra) {
  return wait_exit(p, until_beat(p, kHandshakeBeats) + extra);
}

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

int exit_code(const Process& p) {
  return p.exited && WIFEXITED(p.status) ? WEXITSTATUS(p.status) : -1;
}

int term_signal(const Process& p) {
  return p.exited && WIFSIGNALED(p.status) ? WTERMSIG(p.status) : 0;
}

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
  return n < 0 ? std::string() : text;
}

struct Stat {
  char state = 0;  // 0 when the process is not there
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
};

// Fields of /proc/pid/stat after the command name: state, ppid, pgrp,
// session.
Stat read_stat(pid_t pid) {
  const std::string text = read_proc(pid, "stat");
  Stat stat;
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return stat;
  std::istringstream rest(text.substr(close_paren + 1));
  if (!(rest >> stat.state >> stat.ppid >> stat.pgrp >> stat.session)) {
    stat.state = 0;
  }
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
    if (*end != '\0' || id <= 0) continue;
    const Stat stat = read_stat(static_cast<pid_t>(id));
    if (stat.state != 0 && take(stat)) found.push_back(static_cast<pid_t>(id));
  }
  closedir(dir);
  return found;
}

}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
  return processes_where([pid](const Stat& stat) { return stat.ppid == pid; });
}

std::vector<pid_t> session_members(pid_t session) {
  return processes_where(
      [session](const Stat& stat) { return stat.session == session; });
}

void kill_all(Process& p) {
  if (p.pid <= 0) return;
  if (!p.exited) {
    // Unreaped, the launcher's id is still ours, and so is its group's.
    for (pid_t child : children_of(p.pid)) kill(child, SIGKILL);
    if (p.new_group) killpg(p.pid, SIGKILL);
    kill(p.pid, SIGKILL);
    int status = 0;
    if (waitpid(p.pid, &status, 0) == p.pid) {
      p.exited = true;
      p.status = status;
    }
  } else if (p.new_group && !processes_where([&p](const Stat& stat) {
                               return stat.pgrp == p.pid;
                             }).empty()) {
    // Reaped: the group id stays reserved only while the group has members,
    // such as a command left running after the launcher.
    killpg(p.pid, SIGKILL);
  }
}

bool alive(pid_t pid) {
  const char state = read_stat(pid).state;
  return state != 0 && state != 'Z' && state != 'X';
}

pid_t impostor_at(pid_t pid) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  pid_t wanted = pid;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
  args.set_tid_size = 1;
  const auto got = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
  if (got == 0) {
    close_range(0, ~0U, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  const int clone_errno = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = clone_errno;
  return got;
}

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

bool wait_caught(pid_t pid, int sig, double deadline) {
  return within(deadline, [&] {
    return (signal_set(pid, "SigCgt:") & sig_bit(sig)) != 0;
  });
}

bool wait_in_syscall(pid_t pid, long nr, double deadline) {
  const std::string prefix = std::to_string(nr) + " ";
  return within(deadline, [&] {
    return read_proc(pid, "syscall").compare(0, prefix.size(), prefix) == 0;
  });
}

bool wait_waiting(pid_t pid, double deadline) {
  return wait_in_syscall(pid, SYS_wait4, deadline);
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

bool fill_pipe(int fd) {
  constexpr char kFiller[] = "#\n";
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (write(fd, kFiller, sizeof kFiller - 1) > 0) {
  }
  const bool full = errno == EAGAIN;
  fcntl(fd, F_SETFL, flags);
  return full;
}

std::string without_filler(const Process& p) {
  std::string text;
  for (const Line& line : p.out_lines) {
    if (line.text != "#") text += line.text + "\n";
  }
  return text;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/launcher-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path = tmpl;
  chmod(tmpl, 0755);
}

namespace {

int remove_entry(const char* path, const struct stat* /*st*/, int /*type*/,
                 FTW* /*ftw*/) {
  return remove(path);
}

}  // namespace

TempDir::~TempDir() {
  if (nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    std::perror(path.c_str());
  }
}

namespace {
constexpr char kStrace[] = "/usr/bin/strace";
}  // namespace

bool have_strace() { return access(kStrace, X_OK) == 0; }

Options under_strace(const std::vector<std::string>& strace_args,
                     const std::vector<std::string>& args) {
  Options options;
  options.file = kStrace;
  options.argv = {kStrace, "-f", "-qq"};
  options.argv.insert(options.argv.end(), strace_args.begin(),
                      strace_args.end());
  options.argv.push_back(launcher_path());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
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
  if (!within(deadline, [&] { return signal_set(pid, "TracerPid:") != 0; })) {
    kill_all(tracer);
    tracer.pid = -1;
  }
  return tracer;
}

void without_leak_check() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options =
      std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

namespace {
constexpr int kSkipStatus = 125;
constexpr char kSkipPrefix[] = "SKIP: ";
}  // namespace

void skip_from_child(const char* why) {
  const std::string text = kSkipPrefix + std::string(why) + "\n";
  (void)!write(STDERR_FILENO, text.data(), text.size());
  _exit(kSkipStatus);
}

std::string skip_reason(const Process& p) {
  const std::string prefix = kSkipPrefix;
  if (exit_code(p) != kSkipStatus || p.err.rfind(prefix, 0) != 0) return "";
  return p.err.substr(prefix.size());
}

void write_file(const std::string& path, const std::string& text, int mode) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace harness
