// What the two modes of launcher_bench share: the command line, the
// contenders, one run as seen from here and the stamp command's line, and
// the statistics.
#ifndef LAUNCHER_BENCH_COMMON_H_
#define LAUNCHER_BENCH_COMMON_H_

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr long long kSecond = 1000000000LL;
constexpr int kBeats = 5;
constexpr double kMs = 1e6;

// The builds of the launcher that a run measures, in the order of their
// rows: the one built here, and those named on the command line.
enum BuildIndex : std::uint8_t { kDynamic, kStatic, kMusl, kBuilds };

// A build of the launcher, measured as every other is.
struct Build {
  const char* flag;  // the option that names it; none for the one built here
  const char* name;  // its rows' title
  const char* path;  // none when not given
};

// The command line.
struct Options {
  int runs = 0;  // runs, or overload rounds
  Build builds[kBuilds] = {{nullptr, "launcher", LAUNCHER_PATH},
                           {"--static", "static build", nullptr},
                           {"--musl", "musl build", nullptr}};
  int overload = 0;  // runs at once; 0 for the ordinary mode
  const char* cpus_text = "0-1";
  cpu_set_t cpus{};
};

// What one run of either contender showed, as seen from here and from the
// stamp command's own line.
struct Seen {
  long long spawn = 0;       // just before the launcher or the peer starts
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

// What runs: a build of the launcher, or the peer, with the stamp command.
std::vector<const char*> build_argv(const Build& build);
std::vector<const char*> peer_argv();

long long now_ns();
[[noreturn]] void die(const char* what);
// argv as exec takes it: writable pointers, ending in a null one.
std::vector<char*> arg_vector(const std::vector<const char*>& argv);

// The stamp command's line: "stamp" and five decimal numbers. Sets
// seen.stamped once it has read them all.
void parse_stamp(const std::string& line, Seen& seen);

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

// The command's first instant - spawn - the five seconds of the handshake,
// in ms: what either contender adds to the handshake's own time.
double start_overhead_ms(const Seen& seen);

double median(std::vector<double> values);
// Nearest rank: the smallest value that at least 90 % of them do not exceed.
double percentile90(std::vector<double> values);
double maximum(const std::vector<double>& values);

// The machine is shared: its load says how much to trust the figures.
std::string load_average();

// The modes, a file each.
int run_ordinary(const Options& options);
int run_overload(const Options& options);

}  // namespace bench

#endif  // LAUNCHER_BENCH_COMMON_H_
