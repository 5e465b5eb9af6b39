// The ordinary mode: each contender runs alone, in turn, N times; the
// medians and maxima of each metric side by side, the sizes, and the
// targets.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace bench {
namespace {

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

// A target on one build's medians: at most a bound, at most a share of the
// peer's, no worse than another build's in the same run; each that it
// names. /proc counts in kB of 1024 bytes; a bound in kB or MB is read
// strictly in units of 1000 bytes (at_most), and the looser reading in
// units of 1024 (loosely) is noted where it would change the verdict.
struct Target {
  BuildIndex on;
  BuildIndex than = kBuilds;  // no worse than this build's; kBuilds for none
  const char* text;
  FiguresField field;      // none for the stripped size, in bytes
  double at_most = 1e300;  // the bound, read strictly; none by default
  double loosely = 0;      // the bound in units of 1024, where it differs
  const char* loose_note = "";
  double peer_share = 0;  // at most the peer's median / this; 0 for none
};

constexpr Target kTargets[] = {
    {.on = kDynamic,
     .text = "start overhead <= peer's / 5 and <= 2.5 ms",
     .field = &Figures::start_ms,
     .at_most = 2.5,
     .peer_share = 5},
    {.on = kDynamic,
     .text = "heartbeat deviation <= peer's / 4",
     .field = &Figures::beat_ms,
     .peer_share = 4},
    {.on = kDynamic,
     .text = "reap latency <= 1 ms",
     .field = &Figures::reap_ms,
     .at_most = 1},
    {.on = kDynamic,
     .text = "parent peak RSS <= peer's and <= 1.2 MB (1171.9 kB)",
     .field = &Figures::rss_kb,
     .at_most = 1.2e6 / 1024,
     .loosely = 1.2 * 1024,
     .loose_note = " (met for 1.2 MiB, 1228.8 kB)",
     .peer_share = 1},
    {.on = kDynamic,
     .text = "parent CPU <= 5 ms",
     .field = &Figures::parent_cpu_ms,
     .at_most = 5},
    {.on = kStatic,
     .text = "parent peak RSS <= 700 kB (683.6 kB)",
     .field = &Figures::rss_kb,
     .at_most = 700e3 / 1024,
     .loosely = 700,
     .loose_note = " (met for 700 KiB)"},
    {.on = kStatic,
     .than = kDynamic,
     .text = "start overhead <= the dynamic build's",
     .field = &Figures::start_ms},
    {.on = kMusl,
     .text = "stripped size <= 40 kB (40000 bytes)",
     .field = nullptr,
     .at_most = 40000,
     .loosely = 40960,
     .loose_note = " (met for 40 KiB)"},
    {.on = kMusl,
     .text = "parent peak RSS <= 100 kB (97.7 kB)",
     .field = &Figures::rss_kb,
     .at_most = 100e3 / 1024,
     .loosely = 100,
     .loose_note = " (met for 100 KiB)"},
    // Held to the glibc static build's, which only a run that has one can
    // tell.
    {.on = kMusl,
     .than = kStatic,
     .text = "start overhead <= the static build's",
     .field = &Figures::start_ms},
};

// What the runs showed: of each build given (none of one that is not) and
// of the peer, and each build's size, stripped.
struct Measured {
  std::vector<Figures> builds[kBuilds];
  long long stripped[kBuilds] = {-1, -1, -1};
  std::vector<Figures> peer;
};

bool given(const Options& options, int build) {
  return options.builds[build].path != nullptr;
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
  f.start_ms = start_overhead_ms(seen);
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

std::vector<double> column(const std::vector<Figures>& runs,
                           FiguresField field) {
  std::vector<double> values;
  values.reserve(runs.size());
  for (const Figures& run : runs) values.push_back(run.*field);
  return values;
}

double med(const std::vector<Figures>& runs, FiguresField field) {
  return median(column(runs, field));
}

void print_header(const Options& options, const std::string& load_before) {
  std::printf("launcher_bench: %d runs each of the launcher", options.runs);
  bool others = false;
  for (int b = kDynamic + 1; b < kBuilds; ++b) {
    if (!given(options, b)) continue;
    others = true;
    std::printf(", of the %s %s", options.builds[b].name,
                options.builds[b].path);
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
  if (others) {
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
void print_table(const Options& options, const Measured& measured) {
  std::printf("%-26s %12s %12s %12s %12s %8s\n", "metric", "launcher med",
              "launcher max", "peer med", "peer max", "ratio");
  const std::vector<Figures>& ours = measured.builds[kDynamic];
  for (const Metric& m : kMetrics) {
    const double our_med = med(ours, m.field);
    const double peer_med = med(measured.peer, m.field);
    std::printf("%-26s", m.name);
    print_cell(our_med, m.decimals);
    print_cell(maximum(column(ours, m.field)), m.decimals);
    print_cell(peer_med, m.decimals);
    print_cell(maximum(column(measured.peer, m.field)), m.decimals);
    print_ratio(our_med, peer_med);
    for (int b = kDynamic + 1; b < kBuilds; ++b) {
      if (!given(options, b)) continue;
      const std::vector<Figures>& runs = measured.builds[b];
      const double other_med = med(runs, m.field);
      std::printf("  %-24s", options.builds[b].name);
      print_cell(other_med, m.decimals);
      print_cell(maximum(column(runs, m.field)), m.decimals);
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

// Sizes in bytes; each build's stripped size kept for the targets.
void print_sizes(const Options& options, Measured& measured) {
  std::printf("\n%-26s %12s %12s\n", "size (bytes)", "file", "stripped");
  for (int b = kDynamic; b < kBuilds; ++b) {
    if (!given(options, b)) continue;
    const char* path = options.builds[b].path;
    measured.stripped[b] = stripped_size(path);
    const int indent = b == kDynamic ? 0 : 2;  // the other builds, as above
    std::printf("%*s%-*s %12lld %12lld\n", indent, "", 26 - indent,
                options.builds[b].name, file_size(path), measured.stripped[b]);
  }
}

// A target read strictly, and loosely.
struct Verdict {
  bool met;
  bool loose;
};

Verdict judge(const Target& t, const Measured& measured) {
  const std::vector<Figures>& runs = measured.builds[t.on];
  const double value = t.field != nullptr
                           ? med(runs, t.field)
                           : static_cast<double>(measured.stripped[t.on]);
  bool also = t.field != nullptr || measured.stripped[t.on] >= 0;
  if (t.peer_share > 0) {
    also = also && value <= med(measured.peer, t.field) / t.peer_share;
  }
  if (t.than != kBuilds) {
    also = also && value <= med(measured.builds[t.than], t.field);
  }
  return {also && value <= t.at_most,
          also && value <= std::max(t.at_most, t.loosely)};
}

void print_targets(const Options& options, const Measured& measured) {
  int heading = -1;
  for (const Target& t : kTargets) {
    if (!given(options, t.on)) continue;
    if (t.on != heading) {
      heading = t.on;
      std::printf("\ntargets, on the %s's medians:\n",
                  options.builds[t.on].name);
    }
    if (t.than != kBuilds && !given(options, t.than)) {
      const std::string why =
          std::string("not measured: no ") + options.builds[t.than].flag;
      std::printf("  %-54s %s\n", t.text, why.c_str());
      continue;
    }
    char text[80];
    std::snprintf(text, sizeof text, "%s", t.text);
    if (t.than != kBuilds) {
      std::snprintf(text, sizeof text, "%s (%.3f ms)", t.text,
                    med(measured.builds[t.than], t.field));
    }
    const Verdict v = judge(t, measured);
    std::printf("  %-54s %s%s\n", text, v.met ? "met" : "NOT MET",
                v.met == v.loose ? "" : t.loose_note);
  }
}

}  // namespace

int run_ordinary(const Options& options) {
  const std::string load_before = load_average();
  Measured measured;
  for (int i = 0; i < options.runs; ++i) {
    for (int b = kDynamic; b < kBuilds; ++b) {
      if (!given(options, b)) continue;
      const Seen seen = run_once(build_argv(options.builds[b]));
      check(seen, options.builds[b].name);
      measured.builds[b].push_back(launcher_figures(seen));
    }
    const Seen seen = run_once(peer_argv());
    check(seen, "peer");
    measured.peer.push_back(peer_figures(seen));
    std::fprintf(stderr, "launcher_bench: run %d of %d done\n", i + 1,
                 options.runs);
  }
  print_header(options, load_before);
  print_table(options, measured);
  print_sizes(options, measured);
  print_targets(options, measured);
  return 0;
}

}  // namespace bench
