#include "harness/tracing.h"

#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "harness/internal.h"
#include "harness/paths.h"
#include "harness/proc.h"
#include "harness/waiting.h"

namespace harness {

namespace {
constexpr char kStrace[] = "/usr/bin/strace";

std::string delay(const char* at, double seconds, int nth) {
  return std::string(at) + "=" + std::to_string(std::lround(seconds * 1e6)) +
         ":when=" + std::to_string(nth);
}
}  // namespace

bool have_strace() { return access(kStrace, X_OK) == 0; }

bool have_gdb() { return access("/usr/bin/gdb", X_OK) == 0; }

Options under_strace(const std::vector<std::string>& strace_args,
                     const std::vector<std::string>& args,
                     const std::string& program) {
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

std::string delay_enter(double seconds, int nth) {
  return delay("delay_enter", seconds, nth);
}

std::string delay_exit(double seconds, int nth) {
  return delay("delay_exit", seconds, nth);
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

std::string attached_late(const std::string& tool, double late_by,
                          const std::string& window) {
  char late[32];
  std::snprintf(late, sizeof late, "%.3f s", late_by);
  return tool + " attached " + late + " after its window (" + window +
         ") had closed: the tool started too slowly on this machine for the "
         "hold to mean anything";
}

bool refuse_syscall(long nr, int err) {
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
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

void add_asan_option(const char* option) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options =
      std::string(asan != nullptr ? asan : "") + ":" + option;
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

void without_leak_check() { add_asan_option("detect_leaks=0"); }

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

Impostor::Impostor(pid_t at) : pid(impostor_at(at)), error(errno) {}

Impostor::~Impostor() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

bool Impostor::unchoosable() const {
  return pid < 0 && (error == EPERM || error == ENOSYS || error == E2BIG);
}

}  // namespace harness
