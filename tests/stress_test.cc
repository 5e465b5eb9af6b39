// Random signals at random instants, many runs at once: whatever happens to
// the launcher's processes, the lines it writes, how it ends and what it
// leaves behind stay within what the manual promises. Every run is drawn
// from a seed and can be replayed alone.
//
//   LAUNCHER_STRESS_SEED=N     replay the one run of seed N, and show it
//   LAUNCHER_STRESS_SECONDS=S  keep starting runs for S seconds
//   LAUNCHER_STRESS_RUNS=N     start at most N runs (default 8, one wave,
//                              unless LAUNCHER_STRESS_SECONDS is set)
//   LAUNCHER_STRESS_JOBS=N     runs at once (default: the processors this
//                              process may run on, each run's child
//                              keeping one busy)
//
// Each run has a worker process of its own, which leads a session of its
// own, is the launcher's parent and a subreaper, so that it adopts whatever
// the launcher leaves, sends every signal of the run itself, and notes every
// SIGINT or SIGURG that reaches it. The worker judges its run and reports
// to the test, which prints the seed, the plan and what was seen for every
// run that failed.
//
// Here are the processes that carry a run out and the pass; the plan of a
// run is in stress/plan.*, what it saw in stress/seen.*, and its judgement
// in stress/judge.*.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "stress/judge.h"
#include "stress/plan.h"
#include "stress/seen.h"

namespace stress {
namespace {

using harness::kBeat;
using harness::kLate;

// A process descriptor of pid (-1 with errno set), and a signal sent
// through one: it reaches the process it was opened on or none, never one
// that took the id since.
int pidfd_of(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
}

bool signal_by_pidfd(int pidfd, int sig) {
  return pidfd >= 0 &&
         syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U) == 0;
}

// The program pid runs, from /proc/pid/exe; "?" when it cannot be read.
std::string exe_of(pid_t pid) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// A run, carried out by its worker.

harness::Options options_for(const Plan& plan) {
  harness::Options options;
  options.argv = {harness::launcher_path()};
  for (const std::string& arg : command_argv(plan)) options.argv.push_back(arg);
  const bool ignored = plan.sigint_ignored;
  options.in_child = [ignored] {
    if (ignored) std::signal(SIGINT, SIG_IGN);
  };
  return options;
}

// One run, in the worker that is the launcher's parent.
struct Run {
  explicit Run(const Plan& run_plan)
      : plan(run_plan), p(harness::spawn(options_for(run_plan))) {
    seen.parent = p.pid;
    parent_fd = pidfd_of(p.pid);  // ours until we reap it
    seen.child = harness::only_child(p.pid, 2);
    if (seen.child <= 0) return;
    child_fd = pidfd_of(seen.child);
    // Still the parent's child once the pidfd is taken: the pidfd names it.
    const std::vector<pid_t> kids = harness::children_of(p.pid);
    if (std::find(kids.begin(), kids.end(), seen.child) == kids.end()) {
      close(child_fd);
      child_fd = -1;
    }
  }
  ~Run() {
    if (parent_fd >= 0) close(parent_fd);
    if (child_fd >= 0) close(child_fd);
    for (const pid_t pid : impostors) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  double elapsed() const { return harness::now() - p.start; }

  // Signals go by pidfd, or to the group while the launcher is unreaped
  // and the group's id still its own: never to a process that took an id.
  // The instant is the one before the call: whatever the signal sets off
  // comes after it.
  void send(Target to, int sig, bool final) {
    const double at = elapsed();
    bool ok = false;
    switch (to) {
      case Target::kChild:
        ok = signal_by_pidfd(child_fd, sig);
        break;
      case Target::kParent:
        ok = !p.exited && signal_by_pidfd(parent_fd, sig);
        break;
      case Target::kGroup:
        ok = !p.exited && killpg(p.pid, sig) == 0;
        break;
    }
    seen.sent.push_back({at, sig, to, ok, final});
  }
  void send_to(int who, int sig, bool final) {
    if ((who & kParent) != 0) send(Target::kParent, sig, final);
    if ((who & kChild) != 0) send(Target::kChild, sig, final);
  }

  // Notes when the child ends. Once the parent has reaped it, a process of
  // ours takes its id: nothing the parent does after may reach it.
  void watch() {
    if (p.exited && seen.ended == kNever) seen.ended = elapsed();
    if (child_fd < 0) return;
    pollfd gone{child_fd, POLLIN, 0};
    if (poll(&gone, 1, 0) != 1) return;
    if (seen.child_ended == kNever) seen.child_ended = elapsed();
    if (seen.impostor > 0 || p.exited) return;
    const std::string entry = "/proc/" + std::to_string(seen.child);
    if (access(entry.c_str(), F_OK) == 0) return;
    seen.impostor = harness::impostor_at(seen.child);
    if (seen.impostor > 0) impostors.push_back(seen.impostor);
  }

  template <typename Done>
  void pump_until(double seconds, Done done) {
    const double until = harness::now() + seconds;
    while (!done() && harness::now() < until) {
      harness::pump_for(p, std::min(0.005, until - harness::now()));
      watch();
    }
  }

  bool started() const {
    return std::any_of(p.out_lines.begin(), p.out_lines.end(),
                       [](const harness::Line& l) {
                         return is_command_line(l.text);
                       }) ||
           p.err.find(report_not_found()) != std::string::npos;
  }

  void play() {
    for (const Event& event : plan.events) {
      pump_until(event.at - elapsed(), [] { return false; });
      switch (event.action) {
        case Action::kInterruptParent:
          send(Target::kParent, SIGINT, false);
          break;
        case Action::kInterruptGroup:
          send(Target::kGroup, SIGINT, false);
          break;
        case Action::kTicks:
          for (int i = 0; i < event.count; ++i) {
            if (i > 0 && event.gap > 0) {
              timespec gap{0, static_cast<long>(event.gap * 1e9)};
              nanosleep(&gap, nullptr);
            }
            send(Target::kChild, SIGURG, false);
          }
          break;
        case Action::kStop:
          send_to(event.who, SIGSTOP, false);
          break;
        case Action::kCont:
          send_to(event.who, SIGCONT, false);
          break;
        case Action::kKill:
          send_to(event.who, SIGKILL, false);
          break;
      }
    }
  }

  // Nothing stays stopped. A run that nothing prevented from launching
  // waits for the launch until it is overdue, or until a heartbeat is (the
  // judgement says which); one the plan may have stopped from launching
  // gives a race a beat to launch all the same. Then interrupts end the
  // launcher as at a terminal, a beat apart as a person would press Ctrl-C,
  // or SIGTERM where SIGINT was ignored at start and the manual says that
  // only another signal can, once a command still running has had its time.
  // These waits set the run's pace; what the launcher did in them is judged
  // later, to the manual's instants.
  //
  // judge_end (stress/judge.cc) counts on this policy for the outcomes it
  // accepts: our SIGINTs only where SIGINT was not ignored at start, SIGTERM
  // only where it was, and our SIGKILL only as the standstill's last resort.
  // A change to how a run ends changes the judgement there too.
  void end() {
    const auto exited = [this] { return p.exited; };
    send_to(kBoth, SIGCONT, true);
    const double continued = elapsed();
    if (launch_prevented(plan, seen)) {
      pump_until(kBeat, [this] { return p.exited || started(); });
    } else {
      pump_until(kNever, [this, continued] {
        const std::vector<double> beats = harness::times_of(p, "sup!");
        const double quiet =
            std::max(continued, beats.empty() ? 0.0 : beats.back());
        const double due =
            launch_due(p.out_lines, stops_of(seen, Target::kChild));
        return p.exited || started() ||
               elapsed() > std::min(due, quiet + kBeat) + kLate;
      });
    }
    for (int i = 0; i < 4 && !plan.sigint_ignored && !p.exited; ++i) {
      send(Target::kGroup, SIGINT, true);
      pump_until(kBeat, exited);
    }
    // A timed command lives plan.life from its first line.
    const auto first = std::find_if(
        p.out_lines.begin(), p.out_lines.end(),
        [](const harness::Line& l) { return is_command_line(l.text); });
    const double command_ends =
        first == p.out_lines.end() ? 0 : first->at + plan.life + kLate;
    pump_until(std::max(kBeat, command_ends - elapsed()), exited);
    if (!p.exited && plan.sigint_ignored) {
      send(Target::kParent, SIGTERM, true);
      pump_until(kBeat, exited);
    }
    if (!p.exited) {
      seen.standstill = true;
      send(Target::kParent, SIGKILL, true);
      harness::wait_exit(p, kBeat);
    }
    harness::wait_exit(p, kBeat);
    watch();
    // A child that has still to end gets its chance before the cleanup: an
    // orphan at once, a command left running by a killed launcher within
    // its life.
    pump_until(std::max(kLate, command_ends - elapsed()),
               [this] { return seen.child_ended != kNever; });
  }

  bool impostor(pid_t pid) const {
    return std::find(impostors.begin(), impostors.end(), pid) !=
           impostors.end();
  }

  // What the worker adopted is continued; commands that a killed launcher
  // left running are ended; an orphaned handshake child must end by itself.
  // Then nothing may be left in the session, and the output must close.
  void clean_up() {
    const bool launcher_killed = p.exited && WIFSIGNALED(p.status);
    std::map<pid_t, std::string> adopted;
    for (const pid_t pid : harness::children_of(getpid())) {
      if (impostor(pid)) continue;
      adopted[pid] = exe_of(pid);
      kill(pid, SIGCONT);
      if (launcher_killed && adopted[pid] == harness::probe_path()) {
        kill(pid, SIGKILL);
      }
    }
    for (const auto& [pid, exe] : adopted) {
      int status = 0;
      const pid_t orphan = pid;
      const bool reaped = harness::within(
          2, [&] { return waitpid(orphan, &status, WNOHANG) == orphan; });
      const std::string what = std::to_string(pid) + " (" + exe + ")";
      if (reaped) {
        seen.orphans.push_back(what + ": " + harness::status_text(status));
        if (pid == seen.child) seen.child_status = status;
      } else {
        seen.leftovers.push_back(what + " still ran 2 s after the cleanup");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    for (const pid_t pid : harness::session_members(getsid(0))) {
      if (pid == getpid() || impostor(pid)) continue;
      seen.leftovers.push_back(std::to_string(pid) + " (" + exe_of(pid) +
                               ") left in the run's session");
      kill(pid, SIGKILL);
    }
    const double until = harness::now() + 2;
    while ((p.out_fd >= 0 || p.err_fd >= 0) && harness::now() < until) {
      harness::pump_for(p, 0.02);
    }
    seen.output_open = p.out_fd >= 0 || p.err_fd >= 0;
    if (seen.impostor > 0) {
      seen.impostor_alive = harness::alive(seen.impostor);
      seen.impostor_pending = harness::pending_signals(seen.impostor);
    }
    seen.lines = p.out_lines;
    seen.out = p.out;
    seen.err = p.err;
    seen.exited = p.exited;
    seen.status = p.status;
  }

  const Plan& plan;
  harness::Process p;
  int parent_fd = -1;
  int child_fd = -1;
  std::vector<pid_t> impostors;
  Seen seen;
};

// Runs the plan with this process, a worker of its own, as the launcher's
// parent: it leads a session of its own and adopts orphans.
Seen run_plan(const Plan& plan) {
  setsid();
  const harness::Subreaper adopter({SIGINT, SIGURG});
  Seen seen;
  double start = 0;
  {
    Run run(plan);
    run.play();
    run.end();
    run.clean_up();
    seen = run.seen;
    start = run.p.start;
  }
  for (Received r : adopter.received()) {
    r.at -= start;
    seen.received.push_back(r);
  }
  return seen;
}

// ---------------------------------------------------------------------------
// The pass: workers side by side.

struct Settings {
  bool replay = false;
  std::uint64_t seed = 0;
  long runs = 8;
  double seconds = kNever;
  long jobs = 1;
};

// The processors this process may run on (taskset, a container's cpuset),
// which may be fewer than the machine's.
long processors_to_run_on() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

Settings settings_from_environment() {
  Settings settings;
  const char* seed = std::getenv("LAUNCHER_STRESS_SEED");
  const char* runs = std::getenv("LAUNCHER_STRESS_RUNS");
  const char* for_seconds = std::getenv("LAUNCHER_STRESS_SECONDS");
  const char* jobs = std::getenv("LAUNCHER_STRESS_JOBS");
  settings.jobs = processors_to_run_on();
  if (for_seconds != nullptr) {
    settings.seconds = std::strtod(for_seconds, nullptr);
    settings.runs = std::numeric_limits<long>::max();
  }
  if (runs != nullptr) settings.runs = std::strtol(runs, nullptr, 10);
  if (jobs != nullptr) {
    settings.jobs = std::max(1L, std::strtol(jobs, nullptr, 10));
  }
  if (seed != nullptr) {
    settings.replay = true;
    settings.seed = std::strtoull(seed, nullptr, 0);
    settings.runs = 1;
  } else {
    std::random_device device;
    settings.seed = (std::uint64_t{device()} << 32) | device();
  }
  return settings;
}

// What a worker hands the test: a first line of data, "verdict PROBLEMS
// LATE OUTCOME" (how many problems the judgement found, the allowance for
// load it drew in seconds, and the outcome for the pass's tally), then the
// report for a person. The test goes by that line alone, never by the
// report's words.
constexpr char kVerdict[] = "verdict";

std::string handoff_of(const Plan& plan, const Seen& seen) {
  const Verdict verdict = judge(plan, seen);
  char head[64];
  std::snprintf(head, sizeof head, "%s %zu %.6f ", kVerdict,
                verdict.problems.size(), verdict.late);
  return head + outcome_of(plan, seen) + "\n" + report_of(plan, seen, verdict);
}

struct Handoff {
  bool judged = false;  // the worker's first line was there, whole
  unsigned long problems = 0;
  double late = 0;
  std::string outcome;
  std::string report;
};

Handoff read_handoff(const std::string& text) {
  Handoff handoff;
  handoff.report = text;
  const size_t end = text.find('\n');
  const std::string tag = std::string(kVerdict) + " ";
  if (end == std::string::npos || text.compare(0, tag.size(), tag) != 0) {
    return handoff;
  }
  const char* at = text.c_str() + tag.size();
  char* rest = nullptr;
  handoff.problems = std::strtoul(at, &rest, 10);
  if (rest == at || *rest != ' ') return handoff;
  at = rest + 1;
  handoff.late = std::strtod(at, &rest);
  if (rest == at || *rest != ' ') return handoff;
  const size_t outcome = static_cast<size_t>(rest + 1 - text.c_str());
  if (outcome >= end) return handoff;
  handoff.judged = true;
  handoff.outcome = text.substr(outcome, end - outcome);
  handoff.report = text.substr(end + 1);
  return handoff;
}

struct Worker {
  Plan plan;
  pid_t pid = -1;
  int fd = -1;
  double started = 0;
  std::string text;  // what it handed over so far
};

Worker start_worker(const Plan& plan) {
  Worker worker;
  worker.plan = plan;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return worker;
  worker.started = harness::now();
  worker.pid = fork();
  if (worker.pid == 0) {
    close(report[0]);
    const Seen seen = run_plan(plan);
    const std::string text = handoff_of(plan, seen);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n =
          write(report[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(report[1]);
  worker.fd = report[0];
  return worker;
}

// Ends whatever is left of a worker that ran out of time: its session.
void end_worker(const Worker& worker) {
  for (const pid_t pid : harness::session_members(worker.pid))
    kill(pid, SIGKILL);
  kill(worker.pid, SIGKILL);
  waitpid(worker.pid, nullptr, 0);
}

TEST(Stress, RandomSignalsKeepTheManualsPromises) {
  const Settings settings = settings_from_environment();
  constexpr double kWorkerDeadline = 60;
  Random seeds{settings.seed};
  std::vector<Worker> running;
  std::map<std::string, int> outcomes;
  std::vector<std::pair<double, std::uint64_t>> drawn;  // and the run's seed
  long started = 0;
  long failed = 0;
  long left_out = 0;  // plans the emulator cannot run as drawn
  std::string first_failure;
  const double begin = harness::now();
  const auto may_start = [&] {
    return started < settings.runs &&
           (started == 0 || harness::now() - begin < settings.seconds);
  };
  while (!running.empty() || may_start()) {
    while (static_cast<long>(running.size()) < settings.jobs && may_start()) {
      const std::uint64_t seed = settings.replay ? settings.seed : seeds.next();
      const Plan plan = make_plan(seed);
      if (harness::emulated() && needs_ignore_inherited(plan)) {
        if (settings.replay) {
          GTEST_SKIP() << harness::under_emulator(
              "this run needs the command to inherit SIGINT ignored, which "
              "qemu-user resets to its default");
        }
        ++left_out;
        continue;
      }
      Worker worker = start_worker(plan);
      ASSERT_GT(worker.pid, 0) << "cannot start a worker";
      running.push_back(std::move(worker));
      ++started;
    }
    std::vector<pollfd> fds;
    fds.reserve(running.size());
    for (const Worker& worker : running) fds.push_back({worker.fd, POLLIN, 0});
    poll(fds.data(), fds.size(), 100);
    for (size_t i = running.size(); i-- > 0;) {
      Worker& worker = running[i];
      bool done = false;
      if ((fds[i].revents & (POLLIN | POLLHUP)) != 0) {
        char buf[4096];
        const ssize_t n = read(worker.fd, buf, sizeof buf);
        if (n > 0) {
          worker.text.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          done = true;
        }
      }
      const bool late = harness::now() - worker.started > kWorkerDeadline;
      if (!done && !late) continue;
      int status = 0;
      if (late) {
        end_worker(worker);
      } else {
        waitpid(worker.pid, &status, 0);
      }
      close(worker.fd);
      const Handoff handoff = read_handoff(worker.text);
      const bool ok = !late && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                      handoff.judged && handoff.problems == 0;
      ++outcomes[handoff.judged ? handoff.outcome : "no verdict"];
      if (ok) drawn.emplace_back(handoff.late, worker.plan.seed);
      // A replay shows its run whatever the verdict.
      if (ok && settings.replay) std::cout << handoff.report;
      if (!ok) {
        if (failed++ == 0) {
          first_failure = " (the first after " + std::to_string(started) +
                          " runs started, " +
                          std::to_string(harness::now() - begin) + " s)";
        }
        ADD_FAILURE() << (late ? "the run outlived its deadline\n" : "")
                      << (handoff.report.empty() ? describe(worker.plan) + "\n"
                                                 : handoff.report);
      }
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  std::cout << "stress: " << started << " runs (seed " << settings.seed << "), "
            << failed << " failed" << first_failure << ", in "
            << harness::now() - begin << " s, " << settings.jobs
            << " at a time\n";
  if (left_out > 0) {
    std::cout << "  " << left_out << " plans left out, "
              << harness::under_emulator(
                     "their command would need SIGINT ignored as the "
                     "launcher got it, which qemu-user resets to its default")
              << "\n";
  }
  for (const auto& [outcome, count] : outcomes) {
    std::cout << "  " << count << " " << outcome << "\n";
  }
  // What the runs that passed show of the machine's load, to hold kLate
  // against.
  if (!drawn.empty()) {
    std::sort(drawn.begin(), drawn.end());
    const auto at = [&drawn](double q) {
      return drawn[static_cast<size_t>(q *
                                       static_cast<double>(drawn.size() - 1))]
          .first;
    };
    std::cout << "  allowance for load drawn: median " << seconds(at(0.5))
              << " s, 99th percentile " << seconds(at(0.99)) << " s, most "
              << seconds(drawn.back().first) << " s (seed "
              << drawn.back().second << "), of " << seconds(kLate) << " s\n";
  }
}

}  // namespace
}  // namespace stress
