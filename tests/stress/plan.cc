// The plan of a stress run, drawn from its seed alone.
#include "stress/plan.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "harness.h"

namespace stress {

namespace {

// Turns a seed into a command line and a timetable of signals, and a finished plan back into text
// for a person. make_plan seeds one Random and takes each choice from it in turn, so the number
// and order of draws are part of what a seed means: a draw added, dropped or moved changes the
// plans that old seeds replay. command_argv derives the arguments from the finished Plan, and
// describe prints them ahead of the events, in their stored order.
constexpr char kMissingCommand[] = "/nonexistent/launcher-stress-command";

// These words are the probe's first argument. kMissing has none, as command_argv returns before it
// asks for one.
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

// The races are at the beats, the fifth above all (the launch notice): most
// instants fall within a few milliseconds of one.
double draw_instant(Random& rng) {
  if (rng.chance(0.35)) return rng.uniform(0.1, 7.5);
  // The fifth beat can come from either branch: 0.3 outright plus 0.7 / 6 from the even draw,
  // about 42% of the instants drawn near a beat.
  const int beat = rng.chance(0.3) ? 5 : 1 + rng.below(6);
  const double spread = rng.chance(0.4) ? 0.005 : 0.06;
  return beat + rng.uniform(-spread, spread);
}

const char* who_name(int who) {
  return who == kParent ? "the parent" : who == kChild ? "the child" : "both";
}

}  // namespace

// An infinite value such as kNever prints as "inf".
std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::uint64_t Random::next() {
  // The state moves on before it is mixed, so a seed of 0 works like any other.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
double Random::uniform(double low, double high) {
  // The top 53 bits fill a double's mantissa exactly, so the factor is at least 0 and below 1.
  return low + (high - low) * static_cast<double>(next() >> 11) * 0x1.0p-53;
}
int Random::below(int n) {
  // n must be above 0, since the remainder by 0 is undefined.
  return static_cast<int>(next() % static_cast<unsigned>(n));
}
bool Random::chance(double p) { return uniform(0, 1) < p; }

std::vector<std::string> command_argv(const Plan& plan) {
  if (plan.command == Command::kMissing) return {kMissingCommand};
  std::vector<std::string> argv = {harness::probe_path(), mode_of(plan.command),
                                   std::to_string(plan.code)};
  // kSayExit gets no lifetime; the other modes get it in seconds, so 1.23456 is passed as "1.235".
  if (plan.command != Command::kSayExit) {
    argv.push_back(seconds(plan.life));
  }
  return argv;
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
  // Drawn even for commands that don't use it, so the draws for the events start at the same place
  // whatever the command.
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
      // The three seconds are shared by all stops, whoever they hit: after stops of 1.5 and 1.4, a
      // draw of 0.5 is cut to the 0.1 left.
      const double length = std::min(rng.uniform(0.02, 1.6), 3.0 - stopped);
      // Once the allowance is all but spent, the event is dropped whole, so a plan can hold fewer
      // events than n.
      if (length <= 0.01) continue;
      stopped += length;
      plan.events.push_back(event);
      // The stop is already stored; event now becomes its continue, which the push below adds.
      // Each stop thus has a continue for the same target.
      event = Event{event.at + length, Action::kCont, event.who, 0, 0};
    } else {
      event.action = Action::kKill;
      event.who = kind < 92 ? kChild : kParent;
    }
    plan.events.push_back(event);
  }
  // Events are drawn in no order of time, and a continue may fall after later draws. Stability
  // keeps ties in draw order, which an unstable sort could settle differently from one library to
  // another.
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

}  // namespace stress
