#include "harness/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "harness/internal.h"
#include "harness/waiting.h"

namespace harness {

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
  unsigned long long cpu_ticks = 0;  // user and system time
};

// Fields of /proc/pid/stat after the command name: state, ppid, pgrp,
// session, and utime and stime seven fields on.
Stat read_stat(pid_t pid) {
  const std::string text = read_proc(pid, "stat");
  Stat stat;
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return stat;
  std::istringstream rest(text.substr(close_paren + 1));
  std::string skip;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (!(rest >> stat.state >> stat.ppid >> stat.pgrp >> stat.session >> skip >>
        skip >> skip >> skip >> skip >> skip >> skip >> utime >> stime)) {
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

bool alive(pid_t pid) {
  const char state = read_stat(pid).state;
  return state != 0 && state != 'Z' && state != 'X';
}

char state_of(pid_t pid) { return read_stat(pid).state; }

double cpu_seconds(pid_t pid) {
  const Stat stat = read_stat(pid);
  if (stat.state == 0) return -1;
  return static_cast<double>(stat.cpu_ticks) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

double sleep_due(pid_t pid) {
  // "nr clockid flags request ..." in hex, while pid is in a system call.
  std::istringstream call(read_proc(pid, "syscall"));
  long nr = -1;
  std::string clock_id;
  std::string flags;
  std::string request;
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
  return signal_set(pid, "ShdPnd:") | signal_set(pid, "SigPnd:");
}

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
  while (call.size() < 7 && fields >> field) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(field.c_str(), &end, 0);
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

bool wait_waiting(pid_t pid, double deadline) {
  return wait_in_syscall(pid, SYS_wait4, deadline);
}

}  // namespace harness
