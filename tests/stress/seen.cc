// What a stress run did and saw, and the readings of it that the run and
// its judgement share.
#include "stress/seen.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace stress {

// Boils the raw record of a run down to answers: whether the plan may have kept the command from
// starting, when a process was stopped, and at which heartbeat the launch is due. stops_of and
// launch_due read their records from front to back, so these must be in order of time. launch_due
// takes the stretches in the form stops_of returns them.
const char* target_name(Target to) {
  switch (to) {
    case Target::kParent:
      return "the parent";
    case Target::kChild:
      return "the child";
    case Target::kGroup:
      return "the group";
  }
  return "";
}

const std::string& report_no_child() {
  static const std::string report = harness::no_child_report();
  return report;
}
const std::string& report_not_found() {
  static const std::string report = harness::exec_report(ENOENT);
  return report;
}

bool is_command_line(const std::string& line) {
  return line.rfind("probe ", 0) == 0;
}

bool launch_prevented(const Plan& plan, const Seen& seen) {
  return std::any_of(seen.sent.begin(), seen.sent.end(), [&](const Sent& s) {
    return s.ok && !s.final &&
           (s.sig == SIGKILL || (s.sig == SIGINT && !plan.sigint_ignored));
  });
}

Stops stops_of(const Seen& seen, Target to) {
  Stops stops;
  double stopped_at = -1;
  for (const Sent& s : seen.sent) {
    if (s.to != to || !s.ok) continue;
    // A stop sent to a process already stopped opens no new stretch: stops at 1.0 and 1.5 with a
    // continue at 2.0 give the single stretch 1.0 to 2.0.
    if (s.sig == SIGSTOP && stopped_at < 0) stopped_at = s.at;
    if ((s.sig == SIGCONT || s.sig == SIGKILL) && stopped_at >= 0) {
      stops.emplace_back(stopped_at, s.sig == SIGCONT ? s.at : kNever);
      stopped_at = -1;
    }
  }
  if (stopped_at >= 0) stops.emplace_back(stopped_at, kNever);
  return stops;
}

double launch_due(const std::vector<harness::Line>& lines,
                  const Stops& child_stops) {
  double since = 0;
  // A stretch that ends at kNever makes since infinite, so no line can pass the test below and the
  // result is kNever.
  for (const auto& [stop, cont] : child_stops) since = std::max(since, cont);
  int beats = 0;
  for (const harness::Line& line : lines) {
    if (line.text == "sup!" && line.at > since + harness::kLate &&
        ++beats == harness::kHandshakeBeats) {
      return line.at;
    }
  }
  return kNever;
}

}  // namespace stress
