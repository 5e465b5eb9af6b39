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
//
// This file reads the command line; ordinary.cc and overload.cc hold the
// modes, common.cc what they share.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"

namespace {

using bench::Build;
using bench::Options;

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
      if (b.flag != nullptr && flag == b.flag) build = &b;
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
      bench::die(build.path);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char* argv[]) {
  const Options options = parse_options(argc, argv);
  if (options.overload > 0) return bench::run_overload(options);
  return bench::run_ordinary(options);
}
