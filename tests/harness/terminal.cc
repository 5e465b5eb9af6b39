#include "harness/terminal.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <string>

#include "harness/internal.h"
#include "harness/paths.h"
#include "harness/process.h"
#include "harness/waiting.h"

namespace harness {

PtyRun::~PtyRun() {
  if (pid > 0 && !exited) {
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
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
    for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
    // Only the terminal: not whatever the test runner left open.
    close_range(3, ~0U, 0);
    reset_signal_state();
    execv(launcher.file.c_str(), argv.data());
    _exit(127);
  }
  close(slave);
  return true;
}

std::vector<std::string> screen_lines(const std::string& raw) {
  std::string text;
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
  return n < 0 && errno == EINTR;
}

bool interrupt_key(const PtyRun& run) {
  return write(run.master, "\x03", 1) == 1;
}

bool wait_screen_line(PtyRun& run, const std::string& text, int nth,
                      double deadline) {
  const auto seen = [&] {
    return count_lines(screen_lines(run.raw), text) >= static_cast<size_t>(nth);
  };
  const double end = now() + deadline;
  while (!seen()) {
    if (now() >= end || !read_pty(run, 0.05)) return seen();
  }
  return true;
}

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

}  // namespace harness
