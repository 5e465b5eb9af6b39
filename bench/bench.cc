// launcher_bench [N]: what the launcher costs next to the shell script a user
// would otherwise write (peer.sh). Runs each N times (default 5), interleaved,
// with the stamp command, and prints medians and maxima side by side.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr long long kSecond = 1000000000LL;
constexpr int kBeats = 5;
constexpr double kMs = 1e6;

// What one run of either contender showed, as seen from here and from the
// stamp command's own line.
struct Seen {
  long long spawn = 0;       // just before posix_spawn
  long long end = 0;         // when waitid reported the exit
  long long worst_beat = 0;  // worst |arrival of beat i - (spawn + i s)|
  int beats = 0;
  bool stamped = false;
  long long first = 0;  // the stamp command's first instant
  long long last = 0;   // ... and its last
  long long self_cpu = 0;
  long long children_cpu = 0;
  long parent_hwm = 0;   // the spawned process's VmHWM, read by the command
  long sampled_hwm = 0;  // ... and read here while it is not yet the command
  long long zombie_cpu = -1;  // CPU of the spawned process, whole life
  int status = -1;
};

// One run's figures, in ms and kB.
struct Figures {
  double start_ms;
  double reap_ms;
  double beat_ms;
  double rss_kb;
  double parent_cpu_ms;
  double child_cpu_ms;
};

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * kSecond + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

pid_t spawn(const std::vector<const char*>& argv, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = 0;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const char* arg : argv) args.push_back(const_cast<char*>(arg));
  args.push_back(nullptr);
  const int err =
      posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    errno = err;
    die(args[0]);
  }
  return pid;
}

// The stamp command's line: "stamp" and five decimal numbers.
void parse_stamp(const std::string& line, Seen& seen) {
  long long fields[5] = {};
  const char* at = line.c_str() + 5;
  for (long long& field : fields) {
    char* end = nullptr;
    errno = 0;
    field = std::strtoll(at, &end, 10);
    if (end == at || errno != 0) return;
    at = end;
  }
  if (*at != '\0') return;
  seen.first = fields[0];
  seen.last = fields[1];
  seen.self_cpu = fields[2];
  seen.children_cpu = fields[3];
  seen.parent_hwm = static_cast<long>(fields[4]);
  seen.stamped = true;
}

// VmHWM of pid in kB, or 0 once it has become the stamp command (exec starts
// a new count) or is gone.
long sample_hwm(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* status = std::fopen(path, "re");
  if (status == nullptr) return 0;
  char text[4096];
  const size_t len = std::fread(text, 1, sizeof text - 1, status);
  std::fclose(status);
  text[len] = '\0';
  if (std::strncmp(text, "Name:\tstamp\n", 12) == 0) return 0;
  const char* hwm = std::strstr(text, "VmHWM:");
  return hwm == nullptr ? 0 : std::strtol(hwm + 6, nullptr, 10);
}

void take_line(const std::string& line, long long arrival, pid_t pid,
               Seen& seen) {
  if (line == "ya va!") {
    seen.sampled_hwm = std::max(seen.sampled_hwm, sample_hwm(pid));
  } else if (line == "sup!") {
    ++seen.beats;
    if (seen.beats > kBeats) return;
    const long long due = seen.spawn + seen.beats * kSecond;
    seen.worst_beat = std::max(seen.worst_beat, std::llabs(arrival - due));
  } else if (line.rfind("stamp ", 0) == 0) {
    parse_stamp(line, seen);
  }
}

// Reads the run's output, stamping each read as it returns, until the stamp
// line (the command's last act) or the end of the output.
void read_output(int fd, pid_t pid, Seen& seen) {
  std::string pending;
  char buf[4096];
  while (!seen.stamped) {
    const ssize_t n = read(fd, buf, sizeof buf);
    const long long arrival = now_ns();
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t eol = 0;
    while ((eol = pending.find('\n')) != std::string::npos) {
      take_line(pending.substr(0, eol), arrival, pid, seen);
      pending.erase(0, eol + 1);
    }
  }
}

// Blocks in waitid as any caller would, then reads the CPU clock of the
// zombie (still there thanks to WNOWAIT) before reaping it.
void wait_end(pid_t pid, Seen& seen) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) die("waitid");
  }
  seen.end = now_ns();
  clockid_t clock{};
  timespec cpu{};
  if (clock_getcpuclockid(pid, &clock) == 0 &&
      clock_gettime(clock, &cpu) == 0) {
    seen.zombie_cpu = cpu.tv_sec * kSecond + cpu.tv_nsec;
  }
  if (waitpid(pid, &seen.status, 0) < 0) die("waitpid");
}

Seen run_once(const std::vector<const char*>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) die("pipe2");
  Seen seen;
  seen.spawn = now_ns();
  const pid_t pid = spawn(argv, out[1]);
  close(out[1]);
  read_output(out[0], pid, seen);
  wait_end(pid, seen);
  close(out[0]);
  return seen;
}

void check(const Seen& seen, const char* who) {
  if (seen.stamped && seen.beats == kBeats && seen.zombie_cpu >= 0 &&
      WIFEXITED(seen.status) && WEXITSTATUS(seen.status) == 0) {
    return;
  }
  std::fprintf(stderr,
               "launcher_bench: %s run went wrong (%d heartbeats, %s, CPU %s, "
               "status %#x)\n",
               who, seen.beats, seen.stamped ? "stamped" : "no stamp",
               seen.zombie_cpu >= 0 ? "read" : "unreadable",
               static_cast<unsigned>(seen.status));
  std::exit(1);
}

// The three timings, measured alike for both contenders.
Figures timings(const Seen& seen) {
  Figures f{};
  f.start_ms =
      static_cast<double>(seen.first - seen.spawn - kBeats * kSecond) / kMs;
  f.reap_ms = static_cast<double>(seen.end - seen.last) / kMs;
  f.beat_ms = static_cast<double>(seen.worst_beat) / kMs;
  return f;
}

// The launcher's parent is the process spawned here: its peak memory is read
// by the command (its child's child) while it waits, its CPU on its zombie.
// The child becomes the command, so its CPU at the command's first instant is
// all it spent on the handshake.
Figures launcher_figures(const Seen& seen) {
  Figures f = timings(seen);
  f.rss_kb = static_cast<double>(std::max(seen.parent_hwm, seen.sampled_hwm));
  f.parent_cpu_ms = static_cast<double>(seen.zombie_cpu) / kMs;
  f.child_cpu_ms = static_cast<double>(seen.self_cpu) / kMs;
  return f;
}

// The peer's parent is the shell, which becomes the command by exec. Exec
// drops the shell's VmHWM, so it is the largest sampled here before that
// (the process's maxrss would not do: posix_spawn's child shares our memory
// until its exec, and maxrss keeps our peak). CPU time carries on across
// exec, so the command reads the shell's at its first instant, and the times
// of the sleep processes the shell reaped.
Figures peer_figures(const Seen& seen) {
  Figures f = timings(seen);
  f.rss_kb = static_cast<double>(seen.sampled_hwm);
  f.parent_cpu_ms = static_cast<double>(seen.self_cpu) / kMs;
  f.child_cpu_ms = static_cast<double>(seen.children_cpu) / kMs;
  return f;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2;
}

double maximum(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

std::vector<double> column(const std::vector<Figures>& runs,
                           double Figures::*field) {
  std::vector<double> values;
  values.reserve(runs.size());
  for (const Figures& run : runs) values.push_back(run.*field);
  return values;
}

struct Metric {
  const char* name;
  double Figures::*field;
  int decimals;
};

constexpr Metric kMetrics[] = {
    {"start overhead (ms)", &Figures::start_ms, 3},
    {"reap latency (ms)", &Figures::reap_ms, 3},
    {"heartbeat deviation (ms)", &Figures::beat_ms, 3},
    {"parent peak RSS (kB)", &Figures::rss_kb, 0},
    {"parent CPU (ms)", &Figures::parent_cpu_ms, 3},
    {"child CPU, handshake (ms)", &Figures::child_cpu_ms, 3},
};

// The machine is shared: its load says how much to trust the figures.
std::string load_average() {
  FILE* file = std::fopen("/proc/loadavg", "re");
  char text[128] = "?";
  if (file != nullptr) {
    if (std::fgets(text, sizeof text, file) == nullptr) text[0] = '\0';
    std::fclose(file);
  }
  std::string load(text);
  while (!load.empty() && load.back() == '\n') load.pop_back();
  return load;
}

void print_header(int runs, const std::string& load_before) {
  std::printf(
      "launcher_bench: %d runs each of the launcher and of peer.sh, "
      "interleaved, with bench/stamp as the command\n"
      "load average before: %s; after: %s\n"
      "  start overhead: command's first instant - spawn - 5 s\n"
      "  reap latency: our waitid return - command's last instant\n"
      "  heartbeat deviation: worst |arrival of sup! i on our pipe - "
      "(spawn + i s)|, i = 1..5\n"
      "  parent: the process we spawn (the launcher's parent; the shell)\n"
      "  parent peak RSS: its VmHWM, sampled after each ya va! and, for the "
      "launcher,\n"
      "    read by the command while the launcher waits; the shell's stops "
      "at its exec\n"
      "  parent CPU: launcher, its whole life, read on its zombie; shell, "
      "from spawn\n"
      "    to the command's first instant (CPU time runs on across exec)\n"
      "  child CPU, handshake: launcher, the forked child up to the "
      "command's first\n"
      "    instant (it becomes the command); shell, its five sleep "
      "processes\n"
      "  ratio: launcher median / peer median\n"
      "  measured in ns on CLOCK_MONOTONIC and the kernel's per-process CPU "
      "clocks\n\n",
      runs, load_before.c_str(), load_average().c_str());
}

void print_cell(double value, int decimals) {
  std::printf(" %12.*f", decimals, value);
}

void print_table(const std::vector<Figures>& ours,
                 const std::vector<Figures>& peer) {
  std::printf("%-26s %12s %12s %12s %12s %8s\n", "metric", "launcher med",
              "launcher max", "peer med", "peer max", "ratio");
  for (const Metric& m : kMetrics) {
    const double our_med = median(column(ours, m.field));
    const double peer_med = median(column(peer, m.field));
    std::printf("%-26s", m.name);
    print_cell(our_med, m.decimals);
    print_cell(maximum(column(ours, m.field)), m.decimals);
    print_cell(peer_med, m.decimals);
    print_cell(maximum(column(peer, m.field)), m.decimals);
    if (peer_med > 0) {
      std::printf(" %8.3f\n", our_med / peer_med);
    } else {
      std::printf(" %8s\n", "n/a");
    }
  }
}

void print_target(const char* text, bool met, const char* note = "") {
  std::printf("  %-54s %s%s\n", text, met ? "met" : "NOT MET", note);
}

// /proc counts in kB of 1024 bytes; 1.2 MB is read strictly as 1.2e6 bytes,
// and the looser 1.2 MiB is noted where it would change the verdict.
constexpr double kRssTargetKb = 1.2e6 / 1024;
constexpr double kRssLooseKb = 1.2 * 1024;

void print_rss_target(double rss, double peer_rss) {
  const bool met = rss <= peer_rss && rss <= kRssTargetKb;
  const bool loose = rss <= peer_rss && rss <= kRssLooseKb;
  print_target("parent peak RSS <= peer's and <= 1.2 MB (1171.9 kB)", met,
               met == loose ? "" : " (met for 1.2 MiB, 1228.8 kB)");
}

void print_targets(const std::vector<Figures>& ours,
                   const std::vector<Figures>& peer) {
  auto med = [](const std::vector<Figures>& runs, double Figures::*field) {
    return median(column(runs, field));
  };
  const double start = med(ours, &Figures::start_ms);
  std::printf("\ntargets, on the launcher's medians:\n");
  print_target("start overhead <= peer's / 5 and <= 2.5 ms",
               start <= med(peer, &Figures::start_ms) / 5 && start <= 2.5);
  print_target(
      "heartbeat deviation <= peer's / 4",
      med(ours, &Figures::beat_ms) <= med(peer, &Figures::beat_ms) / 4);
  print_target("reap latency <= 1 ms", med(ours, &Figures::reap_ms) <= 1);
  print_rss_target(med(ours, &Figures::rss_kb), med(peer, &Figures::rss_kb));
  print_target("parent CPU <= 5 ms", med(ours, &Figures::parent_cpu_ms) <= 5);
}

int parse_runs(int argc, char* argv[]) {
  if (argc < 2) return 5;
  char* end = nullptr;
  const long runs = std::strtol(argv[1], &end, 10);
  if (argc > 2 || *end != '\0' || runs < 1 || runs > 1000) {
    std::fprintf(stderr, "usage: %s [RUNS, 1 to 1000, default 5]\n", argv[0]);
    std::exit(2);
  }
  return static_cast<int>(runs);
}

}  // namespace

int main(int argc, char* argv[]) {
  const int runs = parse_runs(argc, argv);
  const std::string load_before = load_average();
  const std::vector<const char*> launcher = {LAUNCHER_PATH, STAMP_PATH};
  const std::vector<const char*> peer = {"/bin/sh", PEER_PATH, STAMP_PATH};
  std::vector<Figures> ours;
  std::vector<Figures> theirs;
  for (int i = 0; i < runs; ++i) {
    const Seen a = run_once(launcher);
    check(a, "launcher");
    ours.push_back(launcher_figures(a));
    const Seen b = run_once(peer);
    check(b, "peer");
    theirs.push_back(peer_figures(b));
    std::fprintf(stderr, "launcher_bench: run %d of %d done\n", i + 1, runs);
  }
  print_header(runs, load_before);
  print_table(ours, theirs);
  print_targets(ours, theirs);
  return 0;
}
