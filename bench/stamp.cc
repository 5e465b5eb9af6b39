// The command the benchmark starts: it stamps its first and last instant on
// CLOCK_MONOTONIC, with what it can still learn of the process it replaced
// and of its parent, and prints them as one line for the benchmark:
//   stamp FIRST LAST SELF_CPU CHILDREN_CPU PARENT_HWM
// Instants and CPU times in ns, memory in kB.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long long clock_ns(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long timeval_ns(const timeval& tv) {
  return tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL;
}

// VmHWM of process pid, in kB, or -1.
long hwm_kb(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  size_t len = 0;
  ssize_t n = 0;
  while (len < sizeof buf - 1 &&
         (n = read(fd, buf + len, sizeof buf - 1 - len)) > 0) {
    len += static_cast<size_t>(n);
  }
  close(fd);
  buf[len] = '\0';
  const char* line = std::strstr(buf, "VmHWM:");
  return line == nullptr ? -1 : std::strtol(line + 6, nullptr, 10);
}

}  // namespace

int main() {
  const long long first = clock_ns(CLOCK_MONOTONIC);
  // CPU time belongs to the process, not to the program: it runs on across
  // exec, so this is all that this process spent before becoming us.
  const long long self_cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  // So do the times of the children it reaped before.
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);

  // Under the launcher the parent is waiting for us, its work all but done.
  const long parent_hwm = hwm_kb(getppid());

  char line[256];
  const long long last = clock_ns(CLOCK_MONOTONIC);
  const int len = std::snprintf(
      line, sizeof line, "stamp %lld %lld %lld %lld %ld\n", first, last,
      self_cpu, timeval_ns(children.ru_utime) + timeval_ns(children.ru_stime),
      parent_hwm);
  (void)!write(STDOUT_FILENO, line, static_cast<size_t>(len));
  _exit(0);
}
