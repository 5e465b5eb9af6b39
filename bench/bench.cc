// launcher_bench [--static PATH] [--musl PATH] [N]: what the launcher costs
// next to the shell script a user would otherwise write (peer.sh). Runs each
// N times (default 5), interleaved, with the stamp command, and prints
// medians and maxima side by side. --static PATH and --musl PATH add other
// launcher binaries, the glibc static build and the musl build, to every
// round, and their sizes, stripped, to the figures.
//
// launcher_bench --overload COUNT [--cpus LIST] [--static PATH] [--musl PATH]
// [N]: N rounds (default 3) in which each contender in turn runs COUNT times
// at once, all pinned to the CPUs of LIST (default 0-1), as xargs -P or
// make -j start them.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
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
// Member pointer types go by name: clang-format 14 and 19 space a
// declarator after "::*" differently, an alias alike.
using FiguresField = double Figures::*;

// Another build of the launcher, measured as the launcher is.
struct Build {
  const char* flag;            // the option that names it
  const char* name;            // its rows' title
  const char* path = nullptr;  // none when not given
};

// The command line.
struct Options {
  int runs = 0;  // runs, or overload rounds
  Build builds[2] = {{"--static", "static build"}, {"--musl", "musl build"}};
  int overload = 0;  // runs at once; 0 for the ordinary mode
  const char* cpus_text = "0-1";
  cpu_set_t cpus{};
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

std::vector<char*> arg_vector(const std::vector<const char*>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const char* arg : argv) args.push_back(const_cast<char*>(arg));
  args.push_back(nullptr);
  return args;
}

pid_t spawn(const std::vector<const char*>& argv, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = 0;
  std::vector<char*> args = arg_vector(argv);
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

// Appends what one read gave to the partial line before it and hands each
// whole line to take.
template <typename Take>
void split_lines(std::string& pending, const char* buf, ssize_t n,
                 Take&& take) {
  pending.append(buf, static_cast<size_t>(n));
  size_t eol = 0;
  while ((eol = pending.find('\n')) != std::string::npos) {
    take(pending.substr(0, eol));
    pending.erase(0, eol + 1);
  }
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
    split_lines(pending, buf, n, [&](const std::string& line) {
      take_line(line, arrival, pid, seen);
    });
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

// Nearest rank: the smallest value that at least 90 % of them do not exceed.
double percentile90(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t rank = (values.size() * 9 + 9) / 10;
  return values[rank - 1];
}

double maximum(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

std::vector<double> column(const std::vector<Figures>& runs,
                           FiguresField field) {
  std::vector<double> values;
  values.reserve(runs.size());
  for (const Figures& run : runs) values.push_back(run.*field);
  return values;
}

struct Metric {
  const char* name;
  FiguresField field;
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

// Another build's runs, beside the launcher's.
struct Measured {
  const Build* build;
  std::vector<Figures> runs;
};

void print_header(int runs, const std::string& load_before,
                  const std::vector<Measured>& others) {
  std::printf("launcher_bench: %d runs each of the launcher", runs);
  for (const Measured& other : others) {
    std::printf(", of the %s %s", other.build->name, other.build->path);
  }
  std::printf(
      " and of peer.sh,\ninterleaved, with bench/stamp as the command\n");
  std::printf(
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
      "  ratio: launcher median / peer median\n",
      load_before.c_str(), load_average().c_str());
  if (!others.empty()) {
    std::printf(
        "  static build, musl build: other launcher binaries, measured as "
        "the launcher;\n"
        "    each ratio is also to the peer's median\n"
        "  size: of the file, and of a copy stripped by strip(1), as "
        "installed with\n"
        "    --strip or packaged\n");
  }
  std::printf(
      "  measured in ns on CLOCK_MONOTONIC and the kernel's per-process CPU "
      "clocks\n\n");
}

void print_cell(double value, int decimals) {
  std::printf(" %12.*f", decimals, value);
}

void print_ratio(double ours, double peer) {
  if (peer > 0) {
    std::printf(" %8.3f\n", ours / peer);
  } else {
    std::printf(" %8s\n", "n/a");
  }
}

// Each other build on a row of its own under each metric, in the
// launcher's columns.
void print_table(const std::vector<Figures>& ours,
                 const std::vector<Measured>& others,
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
    print_ratio(our_med, peer_med);
    for (const Measured& other : others) {
      const double other_med = median(column(other.runs, m.field));
      std::printf("  %-24s", other.build->name);
      print_cell(other_med, m.decimals);
      print_cell(maximum(column(other.runs, m.field)), m.decimals);
      std::printf(" %12s %12s", "", "");
      print_ratio(other_med, peer_med);
    }
  }
}

// The size of path once stripped: strip(1) on a copy; -1 if that fails.
long long stripped_size(const char* path) {
  char copy[] = "/tmp/launcher-bench-XXXXXX";
  const int fd = mkstemp(copy);
  if (fd < 0) die("mkstemp");
  close(fd);
  const pid_t pid = spawn({STRIP_PATH, "-o", copy, path}, STDOUT_FILENO);
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) die("waitpid");
  struct stat st = {};
  const bool stripped =
      WIFEXITED(status) && WEXITSTATUS(status) == 0 && stat(copy, &st) == 0;
  unlink(copy);
  return stripped ? static_cast<long long>(st.st_size) : -1;
}

long long file_size(const char* path) {
  struct stat st = {};
  if (stat(path, &st) != 0) die(path);
  return static_cast<long long>(st.st_size);
}

// Sizes in bytes; the stripped size of each build, for the targets.
std::vector<long long> print_sizes(const std::vector<Measured>& others) {
  std::printf("\n%-26s %12s %12s\n", "size (bytes)", "file", "stripped");
  std::vector<long long> stripped;
  std::printf("%-26s %12lld %12lld\n", "launcher", file_size(LAUNCHER_PATH),
              stripped_size(LAUNCHER_PATH));
  for (const Measured& other : others) {
    stripped.push_back(stripped_size(other.build->path));
    std::printf("  %-24s %12lld %12lld\n", other.build->name,
                file_size(other.build->path), stripped.back());
  }
  return stripped;
}

void print_target(const char* text, bool met, const char* note = "") {
  std::printf("  %-54s %s%s\n", text, met ? "met" : "NOT MET", note);
}

// /proc counts in kB of 1024 bytes; a bound in kB or MB is read strictly in
// units of 1000 bytes, and the looser reading in units of 1024 is noted
// where it would change the verdict.
void print_rss_target(const char* text, bool also, double rss, double strict_kb,
                      double loose_kb, const char* loose_note) {
  const bool met = also && rss <= strict_kb;
  const bool loose = also && rss <= loose_kb;
  print_target(text, met, met == loose ? "" : loose_note);
}

double med(const std::vector<Figures>& runs, FiguresField field) {
  return median(column(runs, field));
}

void print_targets(const std::vector<Figures>& ours,
                   const std::vector<Figures>& peer) {
  const double start = med(ours, &Figures::start_ms);
  std::printf("\ntargets, on the launcher's medians:\n");
  print_target("start overhead <= peer's / 5 and <= 2.5 ms",
               start <= med(peer, &Figures::start_ms) / 5 && start <= 2.5);
  print_target(
      "heartbeat deviation <= peer's / 4",
      med(ours, &Figures::beat_ms) <= med(peer, &Figures::beat_ms) / 4);
  print_target("reap latency <= 1 ms", med(ours, &Figures::reap_ms) <= 1);
  const double rss = med(ours, &Figures::rss_kb);
  print_rss_target("parent peak RSS <= peer's and <= 1.2 MB (1171.9 kB)",
                   rss <= med(peer, &Figures::rss_kb), rss, 1.2e6 / 1024,
                   1.2 * 1024, " (met for 1.2 MiB, 1228.8 kB)");
  print_target("parent CPU <= 5 ms", med(ours, &Figures::parent_cpu_ms) <= 5);
}

// Start overhead no worse than a build measured beside it in the same run.
void print_start_target(const std::vector<Figures>& runs,
                        const std::vector<Figures>& than, const char* whose) {
  char text[80];
  std::snprintf(text, sizeof text, "start overhead <= the %s's (%.3f ms)",
                whose, med(than, &Figures::start_ms));
  print_target(text,
               med(runs, &Figures::start_ms) <= med(than, &Figures::start_ms));
}

void print_static_targets(const std::vector<Figures>& ours,
                          const std::vector<Figures>& statics) {
  std::printf("\ntargets, on the static build's medians:\n");
  print_rss_target("parent peak RSS <= 700 kB (683.6 kB)", true,
                   med(statics, &Figures::rss_kb), 700e3 / 1024, 700,
                   " (met for 700 KiB)");
  print_start_target(statics, ours, "dynamic build");
}

// Its start is held to the glibc static build's, which only a run that has
// one can tell.
void print_musl_targets(const std::vector<Figures>& musl, long long stripped,
                        const std::vector<Figures>* statics) {
  std::printf("\ntargets, on the musl build's medians:\n");
  print_target(
      "stripped size <= 40 kB (40000 bytes)",
      stripped >= 0 && stripped <= 40000,
      stripped > 40000 && stripped <= 40960 ? " (met for 40 KiB)" : "");
  print_rss_target("parent peak RSS <= 100 kB (97.7 kB)", true,
                   med(musl, &Figures::rss_kb), 100e3 / 1024, 100,
                   " (met for 100 KiB)");
  if (statics != nullptr) {
    print_start_target(musl, *statics, "static build");
  } else {
    std::printf("  %-54s %s\n", "start overhead <= the static build's",
                "not measured: no --static");
  }
}

int run_ordinary(const Options& options) {
  const std::string load_before = load_average();
  const std::vector<const char*> launcher = {LAUNCHER_PATH, STAMP_PATH};
  const std::vector<const char*> peer = {"/bin/sh", PEER_PATH, STAMP_PATH};
  std::vector<Figures> ours;
  std::vector<Measured> others;
  for (const Build& build : options.builds) {
    if (build.path != nullptr) others.push_back({&build, {}});
  }
  std::vector<Figures> theirs;
  for (int i = 0; i < options.runs; ++i) {
    const Seen a = run_once(launcher);
    check(a, "launcher");
    ours.push_back(launcher_figures(a));
    for (Measured& other : others) {
      const Seen s = run_once({other.build->path, STAMP_PATH});
      check(s, other.build->name);
      other.runs.push_back(launcher_figures(s));
    }
    const Seen b = run_once(peer);
    check(b, "peer");
    theirs.push_back(peer_figures(b));
    std::fprintf(stderr, "launcher_bench: run %d of %d done\n", i + 1,
                 options.runs);
  }
  print_header(options.runs, load_before, others);
  print_table(ours, others, theirs);
  const std::vector<long long> stripped = print_sizes(others);
  print_targets(ours, theirs);
  const std::vector<Figures>* statics = nullptr;
  for (size_t i = 0; i < others.size(); ++i) {
    if (others[i].build == &options.builds[0]) {
      statics = &others[i].runs;
      print_static_targets(ours, others[i].runs);
    } else {
      print_musl_targets(others[i].runs, stripped[i], statics);
    }
  }
  return 0;
}

// The overload mode.

// A run not ended this long after its round began is killed, with its
// process group, and counted as unfinished: a handshake takes five seconds.
constexpr long long kRoundDeadline = 30 * kSecond;

// One run of an overload round, as seen from here.
struct Member {
  Seen seen;  // spawn instant and the stamp line
  pid_t pid = -1;
  int fd = -1;
  bool open = true;  // its output has not ended yet
  bool killed = false;
  std::string pending;
  std::vector<long long> beats;    // arrivals of sup!
  std::vector<long long> answers;  // arrivals of ya va!
};

// What the rounds of one contender showed, times in ms.
struct Crowd {
  const char* name;
  std::vector<const char*> argv;
  int runs = 0;
  int finished = 0;
  int beats = 0;    // heartbeats arrived, five at most a run
  int answers = 0;  // answers arrived, as many
  std::vector<double> lateness;
  std::vector<double> lag;
  std::vector<double> start;
  std::vector<std::string> unfinished;
};
using CrowdSeries = std::vector<double> Crowd::*;
using CrowdCount = int Crowd::*;

Crowd contender(const char* name, std::vector<const char*> argv) {
  Crowd crowd;
  crowd.name = name;
  crowd.argv = std::move(argv);
  return crowd;
}

// Forks rather than posix_spawn, so that the new process pins itself and we
// stay off the loaded CPUs; its own process group lets a deadline kill what
// it started.
pid_t spawn_pinned(const std::vector<const char*>& argv, int out_fd,
                   const cpu_set_t& cpus) {
  std::vector<char*> args = arg_vector(argv);
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    setpgid(0, 0);
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0 ||
        dup2(out_fd, STDOUT_FILENO) < 0) {
      _exit(126);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  // Here as well, so that the group exists before any kill of it.
  setpgid(pid, pid);
  return pid;
}

void read_member(Member& m) {
  char buf[4096];
  const ssize_t n = read(m.fd, buf, sizeof buf);
  const long long arrival = now_ns();
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    m.open = false;
    return;
  }
  split_lines(m.pending, buf, n, [&](const std::string& line) {
    if (line == "sup!") {
      m.beats.push_back(arrival);
    } else if (line == "ya va!") {
      m.answers.push_back(arrival);
    } else if (line.rfind("stamp ", 0) == 0) {
      parse_stamp(line, m.seen);
    }
  });
}

// Reads every run's output as it comes, until all have ended or the
// deadline has passed.
void watch_round(std::vector<Member>& members, long long deadline) {
  std::vector<pollfd> fds;
  std::vector<Member*> owners;
  for (;;) {
    fds.clear();
    owners.clear();
    for (Member& m : members) {
      if (!m.open) continue;
      fds.push_back(pollfd{m.fd, POLLIN, 0});
      owners.push_back(&m);
    }
    const long long left = deadline - now_ns();
    if (fds.empty() || left <= 0) return;
    const int ready = poll(fds.data(), fds.size(),
                           static_cast<int>((left + 999999) / 1000000));
    if (ready < 0 && errno != EINTR) die("poll");
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents != 0) read_member(*owners[i]);
    }
  }
}

// Kills the groups of the runs whose output is still open (their leaders
// not yet reaped, so the group ids are still theirs), then reaps all. A run
// whose output has ended has no process left holding it, its leader
// included, so waiting for it cannot hang.
void end_round(std::vector<Member>& members) {
  for (Member& m : members) {
    if (!m.open) continue;
    kill(-m.pid, SIGKILL);
    m.killed = true;
  }
  for (Member& m : members) {
    while (waitpid(m.pid, &m.seen.status, 0) < 0) {
      if (errno != EINTR) die("waitpid");
    }
    close(m.fd);
  }
}

bool member_finished(const Member& m) {
  return !m.killed && m.seen.stamped && m.beats.size() == kBeats &&
         m.answers.size() == kBeats && WIFEXITED(m.seen.status) &&
         WEXITSTATUS(m.seen.status) == 0;
}

std::string describe_unfinished(const Member& m, int round, int index) {
  char text[200];
  std::snprintf(
      text, sizeof text,
      "round %d, run %d: %zu of 5 heartbeats, %zu of 5 answers, %s, %s", round,
      index, m.beats.size(), m.answers.size(),
      m.seen.stamped ? "stamped" : "no stamp",
      m.killed ? "killed at the deadline" : "ended");
  std::string line(text);
  if (!m.killed) {
    std::snprintf(text, sizeof text, " with status %#x",
                  static_cast<unsigned>(m.seen.status));
    line += text;
  }
  return line;
}

void tally(const std::vector<Member>& members, int round, Crowd& crowd) {
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    ++crowd.runs;
    const size_t beats = std::min(m.beats.size(), size_t{kBeats});
    const size_t answers = std::min(m.answers.size(), size_t{kBeats});
    crowd.beats += static_cast<int>(beats);
    crowd.answers += static_cast<int>(answers);
    for (size_t b = 0; b < beats; ++b) {
      const long long due =
          m.seen.spawn + static_cast<long long>(b + 1) * kSecond;
      crowd.lateness.push_back(static_cast<double>(m.beats[b] - due) / kMs);
    }
    for (size_t b = 0; b < std::min(beats, answers); ++b) {
      crowd.lag.push_back(static_cast<double>(m.answers[b] - m.beats[b]) / kMs);
    }
    if (m.seen.stamped) {
      crowd.start.push_back(
          static_cast<double>(m.seen.first - m.seen.spawn - kBeats * kSecond) /
          kMs);
    }
    if (member_finished(m)) {
      ++crowd.finished;
    } else {
      crowd.unfinished.push_back(
          describe_unfinished(m, round, static_cast<int>(i) + 1));
    }
  }
}

void run_round(int count, const cpu_set_t& cpus, int round, Crowd& crowd) {
  std::vector<Member> members(static_cast<size_t>(count));
  const long long deadline = now_ns() + kRoundDeadline;
  for (Member& m : members) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) die("pipe2");
    m.seen.spawn = now_ns();
    m.pid = spawn_pinned(crowd.argv, out[1], cpus);
    close(out[1]);
    m.fd = out[0];
  }
  watch_round(members, deadline);
  end_round(members);
  tally(members, round, crowd);
}

// The taskset form: "0-1", "0,2,4-7".
bool parse_cpus(const char* text, cpu_set_t& cpus) {
  CPU_ZERO(&cpus);
  const char* at = text;
  for (;;) {
    char* end = nullptr;
    const long low = std::strtol(at, &end, 10);
    if (end == at || low < 0 || low >= CPU_SETSIZE) return false;
    long high = low;
    at = end;
    if (*at == '-') {
      high = std::strtol(at + 1, &end, 10);
      if (end == at + 1 || high < low || high >= CPU_SETSIZE) return false;
      at = end;
    }
    for (long cpu = low; cpu <= high; ++cpu) CPU_SET(cpu, &cpus);
    if (*at == '\0') return true;
    if (*at++ != ',') return false;
  }
}

std::string cpu_list(const cpu_set_t& cpus) {
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &cpus)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &cpus)) ++last;
    if (!text.empty()) text += ',';
    text += std::to_string(cpu);
    if (last > cpu) text += '-' + std::to_string(last);
    cpu = last;
  }
  return text;
}

// Moves us off the pinned CPUs where others are left to us, so that the
// arrival times are the runs' and not our own wait for a CPU. Returns
// where we run.
std::string leave_pinned(const cpu_set_t& pinned) {
  cpu_set_t allowed{};
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    die("sched_getaffinity");
  }
  cpu_set_t missing{};
  CPU_AND(&missing, &pinned, &allowed);
  if (!CPU_EQUAL(&missing, &pinned)) {
    std::fprintf(stderr, "launcher_bench: CPUs %s are not all ours (%s)\n",
                 cpu_list(pinned).c_str(), cpu_list(allowed).c_str());
    std::exit(2);
  }
  cpu_set_t rest{};
  CPU_XOR(&rest, &allowed, &pinned);
  if (CPU_COUNT(&rest) == 0) return cpu_list(allowed) + ", shared with them";
  if (sched_setaffinity(0, sizeof rest, &rest) != 0) die("sched_setaffinity");
  return cpu_list(rest);
}

void print_overload_row(const char* name, const std::vector<Crowd>& crowds,
                        CrowdSeries field,
                        double (*statistic)(std::vector<double>)) {
  std::printf("%-30s", name);
  for (const Crowd& crowd : crowds) {
    const std::vector<double>& values = crowd.*field;
    if (values.empty()) {
      std::printf(" %16s", "n/a");
    } else {
      std::printf(" %16.3f", statistic(values));
    }
  }
  std::printf("\n");
}

double maximum_of(std::vector<double> values) { return maximum(values); }

void print_count_row(const char* name, const std::vector<Crowd>& crowds,
                     CrowdCount field, int per_run) {
  std::printf("%-30s", name);
  for (const Crowd& crowd : crowds) {
    const std::string cell = std::to_string(crowd.*field) + " of " +
                             std::to_string(crowd.runs * per_run);
    std::printf(" %16s", cell.c_str());
  }
  std::printf("\n");
}

void print_overload(const Options& options, const std::vector<Crowd>& crowds,
                    const std::string& load_before,
                    const std::string& our_cpus) {
  std::printf(
      "launcher_bench --overload: %d round%s; in each, %d runs at once of "
      "each contender in turn,\n"
      "pinned to CPUs %s (the bench itself on CPUs %s), with bench/stamp as "
      "the command\n"
      "load average before: %s; after: %s\n"
      "  heartbeat lateness: arrival of sup! i on our pipe - (spawn + i s), "
      "i = 1..5,\n"
      "    every heartbeat of every run\n"
      "  answer lag: arrival of ya va! i - arrival of sup! i (0 when one read "
      "brings both)\n"
      "  start overhead: command's first instant - spawn - 5 s\n"
      "  p90: the nearest-rank 90th percentile\n"
      "  a run not ended %lld s after its round began is killed with its "
      "process group\n"
      "    and counted as unfinished\n"
      "  measured in ns on CLOCK_MONOTONIC\n\n",
      options.runs, options.runs == 1 ? "" : "s", options.overload,
      options.cpus_text, our_cpus.c_str(), load_before.c_str(),
      load_average().c_str(), kRoundDeadline / kSecond);
  std::printf("%-30s", "metric");
  for (const Crowd& crowd : crowds) std::printf(" %16s", crowd.name);
  std::printf("\n");
  print_count_row("runs finished", crowds, &Crowd::finished, 1);
  print_count_row("heartbeats arrived", crowds, &Crowd::beats, kBeats);
  print_count_row("answers arrived", crowds, &Crowd::answers, kBeats);
  struct Measure {
    const char* name;
    CrowdSeries field;
  };
  struct Statistic {
    const char* name;
    double (*of)(std::vector<double>);
  };
  constexpr Measure kMeasures[] = {{"heartbeat lateness", &Crowd::lateness},
                                   {"answer lag", &Crowd::lag},
                                   {"start overhead", &Crowd::start}};
  constexpr Statistic kStatistics[] = {
      {"med", median}, {"p90", percentile90}, {"max", maximum_of}};
  for (const Measure& measure : kMeasures) {
    for (const Statistic& statistic : kStatistics) {
      const std::string row =
          std::string(measure.name) + " " + statistic.name + " (ms)";
      print_overload_row(row.c_str(), crowds, measure.field, statistic.of);
    }
  }
  for (const Crowd& crowd : crowds) {
    for (const std::string& line : crowd.unfinished) {
      std::printf("unfinished: %s %s\n", crowd.name, line.c_str());
    }
  }
}

int run_overload(const Options& options) {
  const std::string load_before = load_average();
  const std::string our_cpus = leave_pinned(options.cpus);
  std::vector<Crowd> crowds;
  crowds.push_back(contender("launcher", {LAUNCHER_PATH, STAMP_PATH}));
  for (const Build& build : options.builds) {
    if (build.path != nullptr) {
      crowds.push_back(contender(build.name, {build.path, STAMP_PATH}));
    }
  }
  crowds.push_back(contender("peer", {"/bin/sh", PEER_PATH, STAMP_PATH}));
  for (int round = 1; round <= options.runs; ++round) {
    for (Crowd& crowd : crowds) {
      run_round(options.overload, options.cpus, round, crowd);
      std::fprintf(stderr, "launcher_bench: round %d of %d, %s done\n", round,
                   options.runs, crowd.name);
    }
  }
  print_overload(options, crowds, load_before, our_cpus);
  return 0;
}

[[noreturn]] void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--static PATH] [--musl PATH] [RUNS, 1 to 1000, "
               "default 5]\n"
               "       %s --overload COUNT [--cpus LIST] [--static PATH] "
               "[--musl PATH]\n"
               "         [ROUNDS, 1 to 1000, default 3]\n"
               "  COUNT: runs at once, 1 to 512; LIST: CPUs as taskset "
               "takes them, default 0-1\n",
               self, self);
  std::exit(2);
}

// A decimal in [low, high], or -1.
long parse_number(const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < low ||
      value > high) {
    return -1;
  }
  return value;
}

Options parse_options(int argc, char* argv[]) {
  Options options;
  bool cpus_given = false;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(argv[0]);
    const char* value = argv[++i];
    Build* build = nullptr;
    for (Build& b : options.builds) {
      if (flag == b.flag) build = &b;
    }
    if (build != nullptr) {
      build->path = value;
    } else if (flag == "--overload") {
      options.overload = static_cast<int>(parse_number(value, 1, 512));
      if (options.overload < 0) usage(argv[0]);
    } else if (flag == "--cpus") {
      options.cpus_text = value;
      cpus_given = true;
    } else {
      usage(argv[0]);
    }
  }
  if (argc - i > 1 || (cpus_given && options.overload == 0)) usage(argv[0]);
  options.runs = options.overload > 0 ? 3 : 5;
  if (i < argc) {
    options.runs = static_cast<int>(parse_number(argv[i], 1, 1000));
    if (options.runs < 0) usage(argv[0]);
  }
  if (options.overload > 0 && !parse_cpus(options.cpus_text, options.cpus)) {
    usage(argv[0]);
  }
  // Found out now, not as a failed spawn after minutes of runs.
  for (const Build& build : options.builds) {
    if (build.path != nullptr && access(build.path, X_OK) != 0) {
      die(build.path);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char* argv[]) {
  const Options options = parse_options(argc, argv);
  if (options.overload > 0) return run_overload(options);
  return run_ordinary(options);
}
