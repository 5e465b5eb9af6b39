#include "harness/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>

#include "harness/internal.h"
#include "harness/paths.h"
#include "harness/proc.h"
#include "harness/waiting.h"

namespace harness {

void reset_signal_state() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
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
      ended_at(other.ended_at),
      name(std::move(other.name)),
      described(other.described) {
  other.pid = -1;
  other.out_fd = -1;
  other.err_fd = -1;
}

Process::~Process() {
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
  std::transform(
      command.argv.begin(), command.argv.end(), std::back_inserter(argv),
      [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
  argv.push_back(nullptr);

  Process p;
  p.name = options.argv.empty() ? file : options.argv[0];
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
    reset_signal_state();
    // Only what the test hands over: not whatever the test runner left open.
    close_range(3, ~0U, 0);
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
  close(out[1]);
  close(err[1]);
  p.out_fd = out[0];
  p.err_fd = err[0];
  if (options.stop_before_exec) {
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
  } else if (p.new_group && !group_members(p.pid).empty()) {
    // Reaped: the group id stays reserved only while the group has members,
    // such as a command left running after the launcher.
    killpg(p.pid, SIGKILL);
  }
}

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

double time_of(const Process& p, const std::string& text, size_t nth) {
  const std::vector<double> times = times_of(p, text);
  return times.size() >= nth ? times[nth - 1] : -1;
}

double elapsed(const Process& p) { return now() - p.start; }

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

int send_interrupt(InterruptTo to, pid_t launcher, pid_t child) {
  switch (to) {
    case InterruptTo::kParent:
      return kill(launcher, SIGINT);
    case InterruptTo::kGroup:
      return killpg(launcher, SIGINT);
    case InterruptTo::kParentInChildsName:
      break;
  }
  siginfo_t info{};
  info.si_signo = SIGINT;
  info.si_code = SI_QUEUE;
  info.si_pid = child;
  info.si_uid = getuid();
  return static_cast<int>(
      syscall(SYS_rt_sigqueueinfo, launcher, SIGINT, &info));
}

}  // namespace harness
