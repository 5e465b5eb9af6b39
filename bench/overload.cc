// The overload mode: in each round, each contender in turn runs COUNT times
// at once on the pinned CPUs, as xargs -P or make -j start them; how late
// the heartbeats and answers come, and how many runs finish at all.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common.h"

namespace bench {
namespace {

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
      if (fds[i].revents != 0) read_member(*owners.at(i));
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
      crowd.start.push_back(start_overhead_ms(m.seen));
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

// Takes its copy as the other statistics do, which sort theirs.
// cppcheck-suppress passedByValue
double maximum_of(std::vector<double> values) {  // NOLINT(*-value-param)
  return maximum(values);
}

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

}  // namespace

int run_overload(const Options& options) {
  const std::string load_before = load_average();
  const std::string our_cpus = leave_pinned(options.cpus);
  std::vector<Crowd> crowds;
  for (const Build& build : options.builds) {
    if (build.path != nullptr) {
      crowds.push_back(contender(build.name, build_argv(build)));
    }
  }
  crowds.push_back(contender("peer", peer_argv()));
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

}  // namespace bench
