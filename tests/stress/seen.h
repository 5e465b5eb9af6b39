// What a stress run did and saw: the signals the worker sent, those it got,
// the launcher's lines and ending, and what it left behind; and the readings
// of them that both the run and its judgement go by.
#ifndef LAUNCHER_TESTS_STRESS_SEEN_H_
#define LAUNCHER_TESTS_STRESS_SEEN_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "stress/plan.h"

namespace stress {

// Whom the worker signals: the parent or the child (then the command) by
// its pidfd, or the launcher's process group.
enum class Target : std::uint8_t { kParent, kChild, kGroup };

const char* target_name(Target to);

// A signal the worker sent.
struct Sent {
  double at;
  int sig;
  Target to;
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

// The reports, in the words of the launcher's C library; asked once.
const std::string& report_no_child();
const std::string& report_not_found();

// A line of the command's (the probe's), not of the handshake.
bool is_command_line(const std::string& line);

// Whether the plan itself did something that may rightly keep the command
// from starting: a kill, or an interrupt where SIGINT was not ignored.
bool launch_prevented(const Plan& plan, const Seen& seen);

// Stretches from SIGSTOP to SIGCONT (or SIGKILL, or kNever) that the worker
// sent a process (the parent or the child).
using Stops = std::vector<std::pair<double, double>>;

Stops stops_of(const Seen& seen, Target to);

// The launch comes by the fifth heartbeat written after the child last ran
// unstopped: from then on each of the parent's ticks reaches a running
// child on its own and counts (ticks that reach a stopped child merge into
// one, and ours at most merge with the parent's). kNever while fewer have
// come.
double launch_due(const std::vector<harness::Line>& lines,
                  const Stops& child_stops);

}  // namespace stress

#endif  // LAUNCHER_TESTS_STRESS_SEEN_H_
