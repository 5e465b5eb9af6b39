// The plan of a stress run, drawn from its seed alone: the launcher's
// command, and the signals the worker sends, when and to whom.
#ifndef LAUNCHER_TESTS_STRESS_PLAN_H_
#define LAUNCHER_TESTS_STRESS_PLAN_H_

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace stress {

constexpr double kNever = std::numeric_limits<double>::infinity();

// An instant or a stretch, to the millisecond.
std::string seconds(double value);

// splitmix64: the same plan from the same seed on every build and library.
struct Random {
  std::uint64_t state;
  std::uint64_t next();
  double uniform(double low, double high);
  int below(int n);
  bool chance(double p);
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

Plan make_plan(std::uint64_t seed);

// The command and its arguments, as the launcher gets them.
std::vector<std::string> command_argv(const Plan& plan);

// Whether the plan's command needs SIGINT ignored as the launcher got it,
// which qemu-user resets to its default in a command it execs.
bool needs_ignore_inherited(const Plan& plan);

// The seed, how to replay it, the command and the events, for a report.
std::string describe(const Plan& plan);

}  // namespace stress

#endif  // LAUNCHER_TESTS_STRESS_PLAN_H_
