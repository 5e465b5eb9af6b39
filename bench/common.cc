/*
 * Supplies what both modes build on: argument lists, the monotonic clock, stamp parsing and
 * statistics. A caller sets seen.spawn before the start and parse_stamp adds the command's
 * instants, so start_overhead_ms means something only once seen.stamped is set. The statistics
 * need at least one value.
 */
#include "common.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace bench {

std::vector<const char*> build_argv(const Build& build) {
  return {build.path, STAMP_PATH};
}

std::vector<const char*> peer_argv() {
  return {"/bin/sh", PEER_PATH, STAMP_PATH};
}

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * kSecond + ts.tv_nsec;
}

void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The pointers still refer to argv's strings, which must outlive the result.
std::vector<char*> arg_vector(const std::vector<const char*>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const char* arg : argv) args.push_back(const_cast<char*>(arg));
  args.push_back(nullptr);
  return args;
}

void parse_stamp(const std::string& line, Seen& seen) {
  long long fields[5] = {};
  // Skips the word "stamp", which callers have already matched; strtoll passes over the space
  // before each number.
  const char* at = line.c_str() + 5;
  for (long long& field : fields) {
    char* end = nullptr;
    errno = 0;
    field = std::strtoll(at, &end, 10);
    if (end == at || errno != 0) return;
    at = end;
  }
  // Nothing is stored until here, so a malformed line leaves seen untouched.
  if (*at != '\0') return;
  seen.first = fields[0];
  seen.last = fields[1];
  seen.self_cpu = fields[2];
  seen.children_cpu = fields[3];
  seen.parent_hwm = static_cast<long>(fields[4]);
  seen.stamped = true;
}

double start_overhead_ms(const Seen& seen) {
  return static_cast<double>(seen.first - seen.spawn - kBeats * kSecond) / kMs;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2;
}

double percentile90(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Rounds nine tenths of the count up: 11 values give 108 / 10 = 10, the tenth smallest.
  const size_t rank = (values.size() * 9 + 9) / 10;
  return values[rank - 1];
}

double maximum(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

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

}  // namespace bench
