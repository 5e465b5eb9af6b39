// Random signals at random instants, many runs at once: whatever happens to
// the launcher's processes, the lines it writes, how it ends and what it
// leaves behind stay within what the manual promises. Every run is drawn
// from a seed and can be replayed alone.
//
//   LAUNCHER_STRESS_SEED=N     replay the one run of seed N, and show it
//   LAUNCHER_STRESS_SECONDS=S  keep starting runs for S seconds
//   LAUNCHER_STRESS_RUNS=N     start at most N runs (default 8, one wave,
//                              unless LAUNCHER_STRESS_SECONDS is set)
//   LAUNCHER_STRESS_JOBS=N     runs at once (default 8)
//
// Each run has a worker process of its own, which leads a session of its
// own, is the launcher's parent and a subreaper, so that it adopts whatever
// the launcher leaves, sends every signal of the run itself, and notes every
// SIGINT or SIGURG that reaches it. The worker judges its run and reports
// to the test, which prints the seed, the plan and what was seen for every
// run that failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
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
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// The reports, in the words of the launcher's C library; asked once.
const std::string& report_no_child() {
  static const std::string report = harness::no_child_report();
  return report;
}
const std::string& report_not_found() {
  static const std::string report = harness::exec_report(ENOENT);
  return report;
}
constexpr char kMissingCommand[] = "/nonexistent/launcher-stress-command";
constexpr double kNever = std::numeric_limits<double>::infinity();

// An instant or a stretch, to the millisecond.
std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// The judgement's one allowance of time, for load: how long after the
// instant the manual sets for something the launcher does the worker may
// see it done (harness.h says how it was measured). Each pass prints how
// much of it its runs drew.
using harness::kBeat;
using harness::kLate;

// ---------------------------------------------------------------------------
// The plan of a run, drawn from its seed alone.

// splitmix64: the same plan from the same seed on every build and library.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform(double low, double high) {
    return low + (high - low) * static_cast<double>(next() >> 11) * 0x1.0p-53;
  }
  int below(int n) {
    return static_cast<int>(next() % static_cast<unsigned>(n));
  }
  bool chance(double p) { return uniform(0, 1) < p; }
};

enum class Action : std::uint8_t {
  kInterruptParent,
  kInterruptGroup,
  kTicks,
  kStop,
  kCont,
  kKill
};
enum Who : std::uint8_t { kParent = 1, kChild = 2, kBoth = 3 };

struct Event {
  double at;  // seconds after the spawn
  Action action;
  int who;     // of Who, for stops, continues and kills
  int count;   // SIGURGs in a burst
  double gap;  // seconds between them
};

enum class Command : std::uint8_t {
  kSayExit,
  kTrapInt,
  kIgnoreInt,
  kIntParent,
  kIntGroup,
  kMissing
};

struct Plan {
  std::uint64_t seed = 0;
  bool sigint_ignored = false;  // at the launcher's start, as a shell's
                                // background job has it
  Command command = Command::kSayExit;
  int code = 0;     // the command's exit status, 2..99 (1 is the launcher's)
  double life = 0;  // how long a timed command lives
  std::vector<Event> events;
};

const char* mode_of(Command command) {
  switch (command) {
    case Command::kSayExit:
      return "say-exit";
    case Command::kTrapInt:
      return "trap-int";
    case Command::kIgnoreInt:
      return "ignore-int";
    case Command::kIntParent:
      return "int-parent";
    case Command::kIntGroup:
      return "int-group";
    case Command::kMissing:
      break;
  }
  return "";
}

std::vector<std::string> command_argv(const Plan& plan) {
  if (plan.command == Command::kMissing) return {kMissingCommand};
  std::vector<std::string> argv = {harness::probe_path(), mode_of(plan.command),
                                   std::to_string(plan.code)};
  if (plan.command != Command::kSayExit) {
    argv.push_back(seconds(plan.life));
  }
  return argv;
}

// The races are at the beats, the fifth above all (the launch notice): most
// instants fall within a few milliseconds of one.
double draw_instant(Random& rng) {
  if (rng.chance(0.35)) return rng.uniform(0.1, 7.5);
  const int beat = rng.chance(0.3) ? 5 : 1 + rng.below(6);
  const double spread = rng.chance(0.4) ? 0.005 : 0.06;
  return beat + rng.uniform(-spread, spread);
}

Plan make_plan(std::uint64_t seed) {
  Random rng{seed};
  Plan plan;
  plan.seed = seed;
  plan.sigint_ignored = rng.chance(0.2);
  const int command = rng.below(100);
  plan.command = command < 25   ? Command::kSayExit
                 : command < 45 ? Command::kTrapInt
                 : command < 60 ? Command::kIgnoreInt
                 : command < 75 ? Command::kIntParent
                 : command < 90 ? Command::kIntGroup
                                : Command::kMissing;
  plan.code = 2 + rng.below(98);
  plan.life = rng.uniform(0.3, 2.0);
  // Stops are capped so that the handshake still ends within a run.
  double stopped = 0;
  const int n = 1 + rng.below(7);
  for (int i = 0; i < n; ++i) {
    Event event{draw_instant(rng), Action::kTicks, 0, 0, 0};
    const int kind = rng.below(100);
    if (kind < 18) {
      event.action = Action::kInterruptParent;
    } else if (kind < 32) {
      event.action = Action::kInterruptGroup;
    } else if (kind < 56) {
      event.count = 1 + rng.below(4);
      event.gap = rng.chance(0.5) ? 0 : rng.uniform(0, 0.003);
    } else if (kind < 84) {
      event.action = Action::kStop;
      event.who = 1 + rng.below(3);
      const double length = std::min(rng.uniform(0.02, 1.6), 3.0 - stopped);
      if (length <= 0.01) continue;
      stopped += length;
      plan.events.push_back(event);
      event = Event{event.at + length, Action::kCont, event.who, 0, 0};
    } else {
      event.action = Action::kKill;
      event.who = kind < 92 ? kChild : kParent;
    }
    plan.events.push_back(event);
  }
  std::stable_sort(plan.events.begin(), plan.events.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  return plan;
}

// qemu-user hands a command it execs SIGINT at its default even where the
// launcher was started with it ignored; such a command, unless it sets
// SIGINT's disposition itself, dies of an interrupt that it would survive.
bool needs_ignore_inherited(const Plan& plan) {
  return plan.sigint_ignored && (plan.command == Command::kSayExit ||
                                 plan.command == Command::kIntParent ||
                                 plan.command == Command::kIntGroup);
}

const char* who_name(int who) {
  return who == kParent ? "the parent" : who == kChild ? "the child" : "both";
}

std::string describe(const Plan& plan) {
  std::ostringstream text;
  text << "seed " << plan.seed << " (replay: LAUNCHER_STRESS_SEED=" << plan.seed
       << "): SIGINT " << (plan.sigint_ignored ? "ignored" : "default")
       << " at start; command:";
  for (const std::string& arg : command_argv(plan)) text << " " << arg;
  text << "\n  plan:";
  for (const Event& event : plan.events) {
    text << "\n    " << seconds(event.at) << " ";
    switch (event.action) {
      case Action::kInterruptParent:
        text << "SIGINT to the parent";
        break;
      case Action::kInterruptGroup:
        text << "SIGINT to the group";
        break;
      case Action::kTicks:
        text << event.count << " SIGURG to the child, " << event.gap * 1000
             << " ms apart";
        break;
      case Action::kStop:
        text << "SIGSTOP to " << who_name(event.who);
        break;
      case Action::kCont:
        text << "SIGCONT to " << who_name(event.who);
        break;
      case Action::kKill:
        text << "SIGKILL to " << who_name(event.who);
        break;
    }
  }
  return text.str();
}

// ---------------------------------------------------------------------------
// What a run did and saw.

// A signal the worker sent; `to` is 'P' (the parent, by its pidfd), 'C' (the
// child or the command, by its pidfd) or 'G' (the launcher's group).
struct Sent {
  double at;
  int sig;
  char to;
  bool ok;     // the kernel took it
  bool final;  // sent to end the run, not by the plan
};

// At seconds after the spawn, once run_plan has made it the run's.
using Received = harness::Received;

struct Seen {
  pid_t parent = -1;
  pid_t child = -1;
  std::vector<Sent> sent;
  std::vector<harness::Line> lines;
  std::string out;
  std::string err;
  bool exited = false;
  double ended = kNever;        // when the worker reaped it
  double child_ended = kNever;  // when the worker saw the child end
  int child_status = -1;        // if the worker adopted and reaped it
  int status = 0;
  bool standstill = false;  // it outlived every means the run had to end it
  std::vector<Received> received;
  pid_t impostor = -1;  // put at the child's id once the parent reaped it
  bool impostor_alive = false;
  std::uint64_t impostor_pending = 0;
  std::vector<std::string> orphans;    // what the worker adopted and reaped
  std::vector<std::string> leftovers;  // what outlived the cleanup
  bool output_open = false;            // a writer outlived the cleanup
};

bool is_command_line(const std::string& line) {
  return line.rfind("probe ", 0) == 0;
}

// Whether the plan itself did something that may rightly keep the command
// from starting: a kill, or an interrupt where SIGINT was not ignored.
bool launch_prevented(const Plan& plan, const Seen& seen) {
  return std::any_of(seen.sent.begin(), seen.sent.end(), [&](const Sent& s) {
    return s.ok && !s.final &&
           (s.sig == SIGKILL || (s.sig == SIGINT && !plan.sigint_ignored));
  });
}

// Stretches from SIGSTOP to SIGCONT (or SIGKILL, or kNever) that the worker
// sent a process ('P' or 'C').
using Stops = std::vector<std::pair<double, double>>;

Stops stops_of(const Seen& seen, char to) {
  Stops stops;
  double stopped_at = -1;
  for (const Sent& s : seen.sent) {
    if (s.to != to || !s.ok) continue;
    if (s.sig == SIGSTOP && stopped_at < 0) stopped_at = s.at;
    if ((s.sig == SIGCONT || s.sig == SIGKILL) && stopped_at >= 0) {
      stops.emplace_back(stopped_at, s.sig == SIGCONT ? s.at : kNever);
      stopped_at = -1;
    }
  }
  if (stopped_at >= 0) stops.emplace_back(stopped_at, kNever);
  return stops;
}

// The launch comes by the fifth heartbeat written after the child last ran
// unstopped: from then on each of the parent's ticks reaches a running
// child on its own and counts (ticks that reach a stopped child merge into
// one, and ours at most merge with the parent's). kNever while fewer have
// come.
double launch_due(const std::vector<harness::Line>& lines,
                  const Stops& child_stops) {
  double since = 0;
  for (const auto& [stop, cont] : child_stops) since = std::max(since, cont);
  int beats = 0;
  for (const harness::Line& line : lines) {
    if (line.text == "sup!" && line.at > since + kLate &&
        ++beats == harness::kHandshakeBeats) {
      return line.at;
    }
  }
  return kNever;
}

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
    parent_fd = harness::pidfd_of(p.pid);  // ours until we reap it
    seen.child = harness::only_child(p.pid, 2);
    if (seen.child <= 0) return;
    child_fd = harness::pidfd_of(seen.child);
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
  void send(char to, int sig, bool final) {
    const double at = elapsed();
    bool ok = false;
    if (to == 'C') ok = harness::signal_by_pidfd(child_fd, sig);
    if (to == 'P' && !p.exited) ok = harness::signal_by_pidfd(parent_fd, sig);
    if (to == 'G' && !p.exited) ok = killpg(p.pid, sig) == 0;
    seen.sent.push_back({at, sig, to, ok, final});
  }
  void send_to(int who, int sig, bool final) {
    if ((who & kParent) != 0) send('P', sig, final);
    if ((who & kChild) != 0) send('C', sig, final);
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
          send('P', SIGINT, false);
          break;
        case Action::kInterruptGroup:
          send('G', SIGINT, false);
          break;
        case Action::kTicks:
          for (int i = 0; i < event.count; ++i) {
            if (i > 0 && event.gap > 0) {
              timespec gap{0, static_cast<long>(event.gap * 1e9)};
              nanosleep(&gap, nullptr);
            }
            send('C', SIGURG, false);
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
        const double due = launch_due(p.out_lines, stops_of(seen, 'C'));
        return p.exited || started() ||
               elapsed() > std::min(due, quiet + kBeat) + kLate;
      });
    }
    for (int i = 0; i < 4 && !plan.sigint_ignored && !p.exited; ++i) {
      send('G', SIGINT, true);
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
      send('P', SIGTERM, true);
      pump_until(kBeat, exited);
    }
    if (!p.exited) {
      seen.standstill = true;
      send('P', SIGKILL, true);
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
      adopted[pid] = harness::exe_of(pid);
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
      seen.leftovers.push_back(std::to_string(pid) + " (" +
                               harness::exe_of(pid) +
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
// The judgement of a run.

struct Facts {
  double fifth = kNever;          // when the fifth answer was read
  bool started = false;           // the command wrote, or its exec failed
  double parent_killed = kNever;  // by the plan
  double parent_ended = kNever;   // killed by anything, or reaped
  // When the worker sent SIGSTOP .. SIGCONT (or SIGKILL), to each process.
  Stops parent_stops;
  Stops child_stops;
};

Facts facts_of(const Seen& seen) {
  Facts facts;
  int answers = 0;
  for (const harness::Line& line : seen.lines) {
    if (line.text == "ya va!" && ++answers == 5) facts.fifth = line.at;
    if (is_command_line(line.text)) facts.started = true;
  }
  if (seen.err.find(report_not_found()) != std::string::npos)
    facts.started = true;
  facts.parent_stops = stops_of(seen, 'P');
  facts.child_stops = stops_of(seen, 'C');
  for (const Sent& s : seen.sent) {
    if (s.to != 'P' || !s.ok) continue;
    if (s.sig == SIGKILL && !s.final) {
      facts.parent_killed = std::min(facts.parent_killed, s.at);
    }
    if (s.sig == SIGKILL || s.sig == SIGTERM) {
      facts.parent_ended = std::min(facts.parent_ended, s.at);
    }
  }
  facts.parent_ended = std::min(facts.parent_ended, seen.ended);
  return facts;
}

// When the parent could first take a signal that reached it at `at`: then,
// or when it was continued if it was stopped.
double taken(const Facts& facts, double at) {
  for (const auto& [stop, cont] : facts.parent_stops) {
    if (stop <= at && at < cont) return cont;
  }
  return at;
}

// Signals of one kind do not queue: an interrupt and the launch notice
// pending at the parent at the same time merge into one, and the manual lets
// that one decide (CAVEATS): the notice lost, or a command already started
// cancelled; where SIGINT was ignored at start, the launch missed. The child
// sends the notice as soon as it has written its fifth answer, so the notice
// is pending from about the instant that answer was read (we read it at
// most kLate late) until the parent can take it (at once, or when it is
// continued); an interrupt is pending from its sending until the parent can
// take it, give or take kLate of scheduling. An interrupt whose stretch
// meets the notice's may have merged with it; any other was taken well
// before the notice (a cancel) or after it.
bool may_merge(const Facts& facts, double at) {
  if (facts.fifth == kNever) return false;
  const double notice_taken = taken(facts, facts.fifth);
  return at <= notice_taken + kLate &&
         taken(facts, at) + kLate >= facts.fifth - kLate;
}

// An interrupt the parent certainly took before the launch notice: a cancel.
bool cancelled_by(const Facts& facts, const Sent& s) {
  return s.ok && s.sig == SIGINT && (s.to == 'P' || s.to == 'G') &&
         taken(facts, s.at) < facts.parent_killed &&
         taken(facts, s.at) + kLate < facts.fifth - kLate;
}

// An interrupt of the plan's that may have merged with the notice.
bool merge_window(const Facts& facts, const Seen& seen) {
  return std::any_of(seen.sent.begin(), seen.sent.end(), [&](const Sent& s) {
    return s.ok && s.sig == SIGINT && s.to != 'C' && may_merge(facts, s.at);
  });
}

// The first interrupt that cancelled the launch, if any did.
const Sent* first_cancel(const Plan& plan, const Facts& facts,
                         const Seen& seen) {
  if (plan.sigint_ignored) return nullptr;
  const auto cancel =
      std::find_if(seen.sent.begin(), seen.sent.end(),
                   [&facts](const Sent& s) { return cancelled_by(facts, s); });
  return cancel == seen.sent.end() ? nullptr : &*cancel;
}

bool sent_ok(const Seen& seen, int sig, char to, bool final) {
  return std::any_of(seen.sent.begin(), seen.sent.end(), [=](const Sent& s) {
    return s.ok && s.sig == sig && s.to == to && s.final == final;
  });
}

using Problems = std::vector<std::string>;

// Whole lines, each the handshake's or the command's own; no more answers
// than ticks; the command after five answers, and no answer after it.
void judge_lines(const Plan& plan, const Seen& seen, Problems& problems) {
  if (!seen.out.empty() && seen.out.back() != '\n') {
    problems.emplace_back("standard output ends in a partial line");
  }
  const std::string exit_line = "probe exit " + std::to_string(plan.code);
  const std::string timed_out_line =
      "probe exit " + std::to_string(plan.code + 100);
  int answers = 0;
  int beats = 0;
  bool command_wrote = false;
  for (const harness::Line& line : seen.lines) {
    const std::string& text = line.text;
    if (text == "sup!") {
      ++beats;
    } else if (text == "ya va!") {
      ++answers;
      if (command_wrote) {
        problems.emplace_back("an answer after the command's first line");
      }
      // The parent's ticks follow its heartbeats; ours were sent before the
      // line was read.
      const auto ours = std::count_if(
          seen.sent.begin(), seen.sent.end(), [&line](const Sent& s) {
            return s.ok && s.sig == SIGURG && s.at < line.at;
          });
      if (answers > beats + ours) {
        problems.push_back("answer " + std::to_string(answers) + " with only " +
                           std::to_string(beats) + " heartbeats and " +
                           std::to_string(ours) + " ticks of ours before it");
      }
    } else {
      const bool own =
          plan.command != Command::kMissing &&
          (text == "probe ready" || text == exit_line ||
           (plan.command == Command::kTrapInt && text == timed_out_line));
      if (!own) problems.push_back("a line that is nobody's: \"" + text + "\"");
      if (!command_wrote && answers < 5) {
        problems.push_back("the command wrote after only " +
                           std::to_string(answers) + " answers");
      }
      command_wrote = true;
    }
  }
  if (seen.err.find(report_not_found()) != std::string::npos && answers < 5) {
    problems.push_back("the command was started after only " +
                       std::to_string(answers) + " answers");
  }
}

// ---------------------------------------------------------------------------
// The heartbeat, as the manual times it.
//
// The parent's beats keep to whole seconds from its start: the beat due at
// d is written then, or once the parent is continued if it was stopped; a
// pass held past the next beat's due starts the beats afresh a second after
// it. From the instant the parent takes the launch notice, or the interrupt
// that cancels, until it has reaped the child, it writes none. If the child
// ended by a signal the beats resume: the first at once, or a second after
// the reap when the signal was taken in the pass between a beat's write and
// the sleep after it; then a second apart again.

// The instants the worker knows of a run, each as the earliest and the
// latest it can have been but for the allowance.
struct Span {
  double lo = kNever;
  double hi = kNever;
};

// When a process due to act at t has acted, but for load: at t, or once
// continued if a stop held it then or caught it before it could act.
double acts_by(const Stops& stops, double t) {
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& [stop, cont] : stops) {
      if (stop <= t + kLate && t < cont) {
        t = cont;
        moved = true;
      }
    }
  }
  return t;
}

// One reading of the beats: which of them came before the parent began to
// wait for its child, and how the beats resumed.
struct Reading {
  Problems problems;
  double late = 0;  // the most the allowance was drawn on
};

// Checks beats [from, to) against the grid whose first beat is due within
// [lo, hi], for a parent that beats until `until` at the earliest; `mark`
// is the last instant the heartbeat was known to be on time.
void judge_grid(const Facts& facts, const std::vector<double>& beats,
                size_t from, size_t to, Span due, double mark, double until,
                Reading& reading) {
  const auto problem = [&reading](const std::string& what) {
    reading.problems.push_back(what);
  };
  for (size_t k = from; k < to; ++k) {
    const double b = beats[k];
    const double latest = acts_by(facts.parent_stops, due.hi);
    if (b < due.lo) {
      problem("a heartbeat at " + seconds(b) + " s, before its due " +
              seconds(due.lo) + " s");
    } else if (b > latest + kLate) {
      problem("no heartbeat from " + seconds(mark) + " s to " +
              seconds(latest + kLate) + " s (the next at " + seconds(b) +
              " s)");
    }
    reading.late = std::max(reading.late, b - latest);
    // The next is due a second after this one was, unless this pass ran
    // past that instant: then a second after the pass.
    const bool held_maybe = b + kLate >= due.lo + 1;
    const bool held_surely = b - kLate >= due.hi + 1;
    const double next_lo =
        held_surely ? std::max(due.lo + 1, b - kLate + 1) : due.lo + 1;
    const double next_hi =
        held_maybe ? std::max(due.hi + 1, acts_by(facts.parent_stops, b) + 1)
                   : due.hi + 1;
    due = {next_lo, next_hi};
    mark = b;
  }
  const double latest = acts_by(facts.parent_stops, due.hi) + kLate;
  if (latest < until) {
    problem("no heartbeat from " + seconds(mark) + " s to " + seconds(until) +
            " s (one was due by " + seconds(latest) + " s)");
  }
}

// When the parent stopped beating for good at the earliest: killed, or
// seen ended (the worker sees an end at most kLate late).
double beating_until(const Seen& seen) {
  double until = seen.ended - kLate;
  for (const Sent& s : seen.sent) {
    if (s.ok && s.to == 'P' && (s.sig == SIGKILL || s.sig == SIGTERM)) {
      until = std::min(until, s.at);
    }
  }
  return until;
}

// Tries every reading the worker's instants leave open and keeps the one
// with the fewest problems that draws least on the allowance.
Reading read_beats(const Plan& plan, const Facts& facts, const Seen& seen,
                   bool with_notice) {
  const std::vector<double> beats = harness::times_of(seen.lines, "sup!");
  // The parent beats until `end` at the earliest, and until it was reaped
  // at the latest.
  const double end = beating_until(seen);
  // The first signal the parent takes that makes it wait: the launch
  // notice, sent as the fifth answer is written, or an interrupt.
  Span notice;
  if (with_notice && facts.fifth != kNever) {
    notice.lo = taken(facts, facts.fifth - kLate);
    notice.hi = acts_by(facts.parent_stops,
                        acts_by(facts.child_stops, facts.fifth) + kLate);
  }
  const Sent* interrupt = nullptr;
  for (const Sent& s : seen.sent) {
    if (!plan.sigint_ignored && s.ok && s.sig == SIGINT && s.to != 'C') {
      interrupt = &s;
      break;
    }
  }
  Span wait = notice;
  if (interrupt != nullptr) {
    wait.lo = std::min(wait.lo, taken(facts, interrupt->at));
    wait.hi = std::min(wait.hi, acts_by(facts.parent_stops, interrupt->at));
  }
  Reading whole;
  if (wait.lo == kNever || wait.lo >= seen.ended) {
    judge_grid(facts, beats, 0, beats.size(), {1, 1}, 0, end, whole);
    return whole;
  }
  // The reap: once the child is dead and the parent takes the signal.
  Span reap;
  if (seen.child_ended != kNever) {
    reap.lo = std::max(wait.lo, seen.child_ended - kLate);
    reap.hi = acts_by(facts.parent_stops, std::max(wait.hi, seen.child_ended));
  }
  // After the reap, the next interrupt ends the launcher; one sent while
  // it waited ends it at the reap.
  double resumed_until = end;
  for (const Sent& s : seen.sent) {
    // The first interrupt, unless the notice may have come before it.
    const bool ender = &s != interrupt ||
                       (notice.lo != kNever &&
                        notice.lo <= acts_by(facts.parent_stops, s.at) + kLate);
    if (!plan.sigint_ignored && s.ok && s.sig == SIGINT && s.to != 'C' &&
        ender) {
      resumed_until = std::min(resumed_until, std::max(s.at, reap.lo));
    }
  }
  const auto before = [&beats](double t) {
    return static_cast<size_t>(std::lower_bound(beats.begin(), beats.end(), t) -
                               beats.begin());
  };
  const size_t first = before(wait.lo);
  const size_t last = before(wait.hi + 2 * kLate + 1e-9);
  std::vector<Reading> readings;
  for (size_t split = first; split <= last; ++split) {
    const double mark = split == 0 ? 0 : beats[split - 1];
    // Taken in the pass after that beat's write, before the sleep?
    const bool in_pass = wait.lo <= acts_by(facts.parent_stops, mark) + kLate &&
                         wait.hi + kLate >= mark - kLate;
    for (const bool second_after : {false, true}) {
      if (second_after && !in_pass) continue;
      Reading reading;
      judge_grid(facts, beats, 0, split, {1, 1}, 0, wait.lo, reading);
      if (reap.lo == kNever || reap.lo >= seen.ended) {
        if (split < beats.size()) {
          reading.problems.push_back(
              "a heartbeat at " + seconds(beats[split]) +
              " s while the parent waited for its child, from " +
              seconds(wait.lo) + " s");
        }
      } else {
        const double after = second_after ? 1 : 0;
        judge_grid(facts, beats, split, beats.size(),
                   {reap.lo + after, reap.hi + after}, reap.lo, resumed_until,
                   reading);
        if (split < beats.size() && !second_after) {
          reading.late =
              std::max(reading.late, seen.child_ended - beats[split]);
        }
      }
      readings.push_back(reading);
    }
  }
  return *std::min_element(readings.begin(), readings.end(),
                           [](const Reading& a, const Reading& b) {
                             return a.problems.size() != b.problems.size()
                                        ? a.problems.size() < b.problems.size()
                                        : a.late < b.late;
                           });
}

// The heartbeat as the manual times it. Where SIGINT was ignored at start,
// an interrupt that merged with the launch notice swallowed it, and where
// we killed the child as it answered the fifth tick it may have sent none:
// then the parent never waited, and the beats went on.
void judge_heartbeat(const Plan& plan, const Facts& facts, const Seen& seen,
                     Problems& problems, double& late) {
  Reading reading = read_beats(plan, facts, seen, true);
  const bool child_killed_at_fifth =
      std::any_of(seen.sent.begin(), seen.sent.end(), [&](const Sent& s) {
        return s.ok && s.to == 'C' && s.sig == SIGKILL &&
               s.at + kLate >= facts.fifth - kLate;
      });
  if (!reading.problems.empty() &&
      ((plan.sigint_ignored && merge_window(facts, seen)) ||
       child_killed_at_fifth)) {
    const Reading without = read_beats(plan, facts, seen, false);
    if (without.problems.size() < reading.problems.size()) reading = without;
  }
  problems.insert(problems.end(), reading.problems.begin(),
                  reading.problems.end());
  late = std::max(late, reading.late);
}

// When the command started: its first line, or where its exec failed, the
// end of the child that reported it.
double started_at(const Seen& seen) {
  for (const harness::Line& line : seen.lines) {
    if (is_command_line(line.text)) return line.at;
  }
  if (seen.err.find(report_not_found()) != std::string::npos) {
    return seen.child_ended;
  }
  return kNever;
}

// A cancel ends the child at once and the command never starts; the same
// when the parent dies before the launch, and the orphan ends with 1. A run
// that nothing prevented from launching launches with the fifth tick that
// counts.
void judge_launch(const Plan& plan, const Facts& facts, const Seen& seen,
                  Problems& problems, double& late) {
  // The process that has to act may have been stopped: the parent, to kill
  // the child; the child, to see that it is orphaned.
  const auto ends_at_once = [&](double from, const Stops& stops,
                                const std::string& what) {
    const double by = acts_by(stops, from);
    if (seen.child_ended > by + kLate) {
      problems.push_back("the child outlived " + what + " by " +
                         seconds(seen.child_ended - from) + " s");
    }
    late = std::max(late, seen.child_ended - by);
  };
  if (const Sent* cancel = first_cancel(plan, facts, seen)) {
    const std::string what = "the interrupt at " + seconds(cancel->at) + " s";
    ends_at_once(taken(facts, cancel->at), facts.parent_stops, what);
    if (facts.started) {
      problems.push_back("the command started although " + what +
                         " cancelled the launch");
    }
  }
  if (facts.parent_killed + kLate < facts.fifth - kLate) {
    const std::string what =
        "its parent, killed at " + seconds(facts.parent_killed) + " s";
    ends_at_once(facts.parent_killed, facts.child_stops, what + ",");
    if (facts.started) {
      problems.push_back("the command started although " + what);
    }
    const bool ours =
        std::any_of(seen.sent.begin(), seen.sent.end(), [&](const Sent& s) {
          return s.ok && !s.final &&
                 ((s.sig == SIGKILL && s.to == 'C') ||
                  (s.sig == SIGINT && !plan.sigint_ignored));
        });
    if (seen.child_status != -1 && !ours &&
        (!WIFEXITED(seen.child_status) ||
         WEXITSTATUS(seen.child_status) != 1)) {
      problems.push_back("the orphaned child ended with " +
                         harness::status_text(seen.child_status) + ", not 1");
    }
  }
  if (launch_prevented(plan, seen)) return;
  const double due = launch_due(seen.lines, facts.child_stops);
  const double at = started_at(seen);
  if (!facts.started) {
    problems.push_back(
        "nothing of the plan prevented the launch, and none came" +
        (due == kNever ? std::string()
                       : ", due with the heartbeat at " + seconds(due) + " s"));
  } else if (due != kNever) {
    if (at > due + kLate) {
      problems.push_back("the command started at " + seconds(at) +
                         " s, due with the heartbeat at " + seconds(due) +
                         " s");
    }
    late = std::max(late, at - due);
  }
}

// The launcher's status and standard error, among the manual's outcomes.
void judge_end(const Plan& plan, const Facts& facts, const Seen& seen,
               Problems& problems) {
  const bool ignored = plan.sigint_ignored;
  const bool missing = plan.command == Command::kMissing;
  const bool merge = merge_window(facts, seen);
  const bool interrupted =
      std::any_of(seen.sent.begin(), seen.sent.end(),
                  [](const Sent& s) { return s.ok && s.sig == SIGINT; }) ||
      (facts.started && (plan.command == Command::kIntParent ||
                         plan.command == Command::kIntGroup));
  const std::string status = harness::status_text(seen.status);
  const auto problem = [&](const std::string& what) {
    problems.push_back(status + what);
  };
  if (seen.standstill) {
    problems.emplace_back(
        "still running after every means the run had to end it");
  } else if (!seen.exited) {
    problems.emplace_back("never reaped");
  } else if (WIFEXITED(seen.status) && WEXITSTATUS(seen.status) > 1) {
    const std::string line =
        "probe exit " + std::to_string(WEXITSTATUS(seen.status));
    if (std::none_of(
            seen.lines.begin(), seen.lines.end(),
            [&line](const harness::Line& l) { return l.text == line; })) {
      problem(" without the command's \"" + line + "\"");
    }
    if (!seen.err.empty())
      problem(" with \"" + seen.err + "\" on standard error");
  } else if (WIFEXITED(seen.status) && WEXITSTATUS(seen.status) == 1) {
    const bool no_child =
        seen.err == report_no_child() && !ignored && interrupted;
    const bool not_found =
        missing && (seen.err == report_not_found() ||
                    (seen.err == report_not_found() + report_no_child() &&
                     !ignored && interrupted));
    if (!no_child && !not_found) {
      problem(" with \"" + seen.err + "\" on standard error");
    }
  } else if (WIFSIGNALED(seen.status) && WTERMSIG(seen.status) == SIGKILL) {
    if (!sent_ok(seen, SIGKILL, 'P', false)) problem(", not by us");
  } else if (WIFSIGNALED(seen.status) && WTERMSIG(seen.status) == SIGTERM) {
    // The manual's standstill: SIGINT ignored at start, and the child gone
    // by a signal (ours) or the launch missed by a merge.
    if (!(sent_ok(seen, SIGTERM, 'P', true) && ignored &&
          (sent_ok(seen, SIGKILL, 'C', false) || merge))) {
      problem(", where an interrupt should have ended it");
    }
  } else {
    problem(" is none of the manual's outcomes");
  }
  // Our kill may land between the report of an interrupt that ended the
  // launcher and its exit (under an emulator, whose exit takes a while, more
  // often than not).
  const bool reported_then_killed =
      WIFSIGNALED(seen.status) && WTERMSIG(seen.status) == SIGKILL &&
      seen.err == report_no_child() && !ignored &&
      std::any_of(seen.sent.begin(), seen.sent.end(), [&](const Sent& kill) {
        return kill.ok && !kill.final && kill.sig == SIGKILL &&
               kill.to == 'P' &&
               std::any_of(seen.sent.begin(), seen.sent.end(),
                           [&](const Sent& interrupt) {
                             return interrupt.ok && interrupt.sig == SIGINT &&
                                    interrupt.at <= kill.at &&
                                    kill.at - interrupt.at <= kLate;
                           });
      });
  if (WIFSIGNALED(seen.status) && !seen.err.empty() &&
      !(missing && seen.err == report_not_found()) && !reported_then_killed) {
    problem(" with \"" + seen.err + "\" on standard error");
  }
}

// The command keeps the child's id, and its signals are its own: told to
// interrupt its parent (int-parent), it interrupts whoever that is when it
// asks, which is the worker once the launcher is gone. So one SIGINT from
// the child's id, taken after the launcher was killed and with the
// command's line to show that it ran, is the command's. The launcher's
// processes send the worker nothing else: a notice from the child before
// its exec reaches the worker only if the child took its adopter for its
// parent.
bool the_commands(const Plan& plan, const Facts& facts, const Seen& seen,
                  const Received& r) {
  return plan.command == Command::kIntParent && r.sig == SIGINT &&
         r.from == seen.child && r.at >= facts.parent_ended &&
         std::any_of(
             seen.lines.begin(), seen.lines.end(),
             [](const harness::Line& l) { return l.text == "probe ready"; });
}

// Nothing signalled that is not the launcher's own; nothing left behind.
void judge_strangers(const Plan& plan, const Facts& facts, const Seen& seen,
                     Problems& problems) {
  // The command sends after its exec, so after any notice of the child's.
  const auto commands = std::find_if(
      seen.received.rbegin(), seen.received.rend(),
      [&](const Received& r) { return the_commands(plan, facts, seen, r); });
  for (auto r = seen.received.begin(); r != seen.received.end(); ++r) {
    if (commands != seen.received.rend() && &*r == &*commands) continue;
    const char* from = r->from == seen.child    ? " (the launcher's child)"
                       : r->from == seen.parent ? " (the launcher)"
                                                : "";
    problems.push_back(std::string("the launcher's caller got SIG") +
                       sigabbrev_np(r->sig) + " from " +
                       std::to_string(r->from) + from + " at " +
                       seconds(r->at) + " s");
  }
  if (seen.impostor > 0 && !seen.impostor_alive) {
    problems.emplace_back(
        "the process put at the reaped child's id was killed");
  }
  if (seen.impostor > 0 && seen.impostor_pending != 0) {
    char bits[32];
    std::snprintf(bits, sizeof bits, "%llx",
                  static_cast<unsigned long long>(seen.impostor_pending));
    problems.push_back(
        std::string("signals reached the process put at the reaped child's "
                    "id, pending set ") +
        bits);
  }
  problems.insert(problems.end(), seen.leftovers.begin(), seen.leftovers.end());
  if (seen.output_open) {
    problems.emplace_back("standard output still open after the cleanup");
  }
}

struct Verdict {
  Problems problems;
  double late = 0;  // the most the allowance for load was drawn on
};

Verdict judge(const Plan& plan, const Seen& seen) {
  Verdict verdict;
  Problems& problems = verdict.problems;
  if (seen.child <= 0)
    problems.emplace_back("the launcher's child was never seen");
  const Facts facts = facts_of(seen);
  judge_lines(plan, seen, problems);
  judge_heartbeat(plan, facts, seen, problems, verdict.late);
  judge_launch(plan, facts, seen, problems, verdict.late);
  judge_end(plan, facts, seen, problems);
  judge_strangers(plan, facts, seen, problems);
  return verdict;
}

// A few words on how the run went, for the pass's tally.
std::string outcome_of(const Plan& plan, const Seen& seen) {
  std::string outcome;
  if (WIFEXITED(seen.status) && WEXITSTATUS(seen.status) > 1) {
    outcome = "the command's status";
  } else if (WIFEXITED(seen.status)) {
    outcome = "exit " + std::to_string(WEXITSTATUS(seen.status)) +
              (seen.err == report_no_child() ? " (waitpid)" : " (other)");
  } else {
    outcome = harness::status_text(seen.status);
  }
  const Facts facts = facts_of(seen);
  outcome += facts.started ? ", launched" : ", not launched";
  if (first_cancel(plan, facts, seen) != nullptr) outcome += ", cancelled";
  if (merge_window(facts, seen)) outcome += ", merge window";
  if (plan.sigint_ignored) outcome += ", SIGINT ignored";
  if (seen.impostor > 0) outcome += ", impostor";
  if (!seen.orphans.empty()) outcome += ", orphans";
  return outcome;
}

constexpr char kDrawn[] = "  allowance for load drawn: ";

std::string report_of(const Plan& plan, const Seen& seen,
                      const Verdict& verdict) {
  std::ostringstream text;
  text << (verdict.problems.empty() ? "ok " : "FAIL ") << outcome_of(plan, seen)
       << "\n";
  for (const std::string& problem : verdict.problems) {
    text << "  PROBLEM: " << problem << "\n";
  }
  text << kDrawn << seconds(verdict.late) << " s of " << seconds(kLate)
       << " s\n";
  text << describe(plan) << "\n  parent " << seen.parent << ", child "
       << seen.child << "\n  sent:";
  for (const Sent& s : seen.sent) {
    text << "\n    " << seconds(s.at) << " SIG" << sigabbrev_np(s.sig) << " to "
         << s.to << (s.ok ? "" : " (refused)")
         << (s.final ? " (end of run)" : "");
  }
  text << "\n  stdout:";
  for (const harness::Line& line : seen.lines) {
    text << "\n    " << seconds(line.at) << " " << line.text;
  }
  text << "\n  stderr: \"" << seen.err
       << "\"\n  ended: " << harness::status_text(seen.status)
       << (seen.standstill ? " (standstill)" : "") << ", reaped at "
       << seconds(seen.ended) << " s; the child seen ended at "
       << seconds(seen.child_ended) << " s";
  for (const Received& r : seen.received) {
    text << "\n  got " << seconds(r.at) << " SIG" << sigabbrev_np(r.sig)
         << " from " << r.from;
  }
  if (seen.impostor > 0) text << "\n  impostor at " << seen.impostor;
  for (const std::string& orphan : seen.orphans) {
    text << "\n  adopted " << orphan;
  }
  text << "\n";
  return text.str();
}

// ---------------------------------------------------------------------------
// The pass: workers side by side.

struct Settings {
  bool replay = false;
  std::uint64_t seed = 0;
  long runs = 8;
  double seconds = kNever;
  long jobs = 8;
};

Settings settings_from_environment() {
  Settings settings;
  const char* seed = std::getenv("LAUNCHER_STRESS_SEED");
  const char* runs = std::getenv("LAUNCHER_STRESS_RUNS");
  const char* for_seconds = std::getenv("LAUNCHER_STRESS_SECONDS");
  const char* jobs = std::getenv("LAUNCHER_STRESS_JOBS");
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

struct Worker {
  Plan plan;
  pid_t pid = -1;
  int fd = -1;
  double started = 0;
  std::string report;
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
    const std::string text = report_of(plan, seen, judge(plan, seen));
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
          worker.report.append(buf, static_cast<size_t>(n));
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
      const bool ok = !late && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                      worker.report.rfind("ok ", 0) == 0;
      const std::string first_line =
          worker.report.substr(0, worker.report.find('\n'));
      ++outcomes[first_line.substr(first_line.find(' ') + 1)];
      const size_t drawn_at = worker.report.find(kDrawn);
      if (ok && drawn_at != std::string::npos) {
        drawn.emplace_back(
            std::strtod(worker.report.c_str() + drawn_at + sizeof kDrawn - 1,
                        nullptr),
            worker.plan.seed);
      }
      // A replay shows its run whatever the verdict.
      if (ok && settings.replay) std::cout << worker.report;
      if (!ok) {
        if (failed++ == 0) {
          first_failure = " (the first after " + std::to_string(started) +
                          " runs started, " +
                          std::to_string(harness::now() - begin) + " s)";
        }
        ADD_FAILURE() << (late ? "the run outlived its deadline\n" : "")
                      << (worker.report.empty() ? describe(worker.plan) + "\n"
                                                : worker.report);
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
