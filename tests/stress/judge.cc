// The judgement of a stress run: what the worker saw, held to the manual's
// promises and instants, with the one allowance for load.
#include "stress/judge.h"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "harness.h"

namespace stress {

namespace {

// The judgement's one allowance of time, for load: how long after the
// instant the manual sets for something the launcher does the worker may
// see it done (harness.h says how it was measured). Each pass prints how
// much of it its runs drew.
using harness::kLate;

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
  facts.parent_stops = stops_of(seen, Target::kParent);
  facts.child_stops = stops_of(seen, Target::kChild);
  for (const Sent& s : seen.sent) {
    if (s.to != Target::kParent || !s.ok) continue;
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
  return s.ok && s.sig == SIGINT &&
         (s.to == Target::kParent || s.to == Target::kGroup) &&
         taken(facts, s.at) < facts.parent_killed &&
         taken(facts, s.at) + kLate < facts.fifth - kLate;
}

// An interrupt of the plan's that may have merged with the notice.
bool merge_window(const Facts& facts, const Seen& seen) {
  return std::any_of(seen.sent.begin(), seen.sent.end(), [&](const Sent& s) {
    return s.ok && s.sig == SIGINT && s.to != Target::kChild &&
           may_merge(facts, s.at);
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

bool sent_ok(const Seen& seen, int sig, Target to, bool final) {
  return std::any_of(seen.sent.begin(), seen.sent.end(), [=](const Sent& s) {
    return s.ok && s.sig == sig && s.to == to && s.final == final;
  });
}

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
// pass held past the next beat's due, or to less than kAfresh before it,
// starts the beats afresh a second after it. From the instant the parent
// takes the launch notice, or the interrupt that cancels, until it has
// reaped the child, it writes none. If the child ended by a signal the
// beats resume: the first at once, or a second after the reap when the
// signal was taken before the sleep began (in the pass between a beat's
// write and the sleep after it) or, SIGINT ignored at start, just after an
// ignored interrupt had cut the sleep short; then a second apart again.

// The manual's quarter of a second: a beat whose next one would follow it
// sooner starts the beats afresh.
constexpr double kAfresh = 0.25;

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
    // past that instant, or to less than kAfresh before it: then a second
    // after the pass.
    const bool held_maybe = b + kLate >= due.lo + 1 - kAfresh;
    const bool held_surely = b - kLate >= due.hi + 1 - kAfresh;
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
    if (s.ok && s.to == Target::kParent &&
        (s.sig == SIGKILL || s.sig == SIGTERM)) {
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
    if (!plan.sigint_ignored && s.ok && s.sig == SIGINT &&
        s.to != Target::kChild) {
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
    if (!plan.sigint_ignored && s.ok && s.sig == SIGINT &&
        s.to != Target::kChild && ender) {
      resumed_until = std::min(resumed_until, std::max(s.at, reap.lo));
    }
  }
  const auto before = [&beats](double t) {
    return static_cast<size_t>(std::lower_bound(beats.begin(), beats.end(), t) -
                               beats.begin());
  };
  const size_t first = before(wait.lo);
  const size_t last = before(wait.hi + 2 * kLate + 1e-9);
  // Taken just after an ignored interrupt cut the sleep short, before it
  // went on?
  const bool after_ignored_cut =
      plan.sigint_ignored &&
      std::any_of(seen.sent.begin(), seen.sent.end(), [&](const Sent& s) {
        return s.ok && s.sig == SIGINT && s.to != Target::kChild &&
               taken(facts, s.at) <= wait.hi + kLate &&
               taken(facts, s.at) + kLate >= wait.lo;
      });
  std::vector<Reading> readings;
  for (size_t split = first; split <= last; ++split) {
    const double mark = split == 0 ? 0 : beats[split - 1];
    // Taken in the pass after that beat's write, before the sleep?
    const bool in_pass = wait.lo <= acts_by(facts.parent_stops, mark) + kLate &&
                         wait.hi + kLate >= mark - kLate;
    for (const bool second_after : {false, true}) {
      if (second_after && !in_pass && !after_ignored_cut) continue;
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
        return s.ok && s.to == Target::kChild && s.sig == SIGKILL &&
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
// when the parent dies before the launch, and the orphan is killed by its
// parent-death signal, SIGKILL, or ends with 1 where it saw its parent gone
// first. A run that nothing prevented from launching launches with the
// fifth tick that counts.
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
                 ((s.sig == SIGKILL && s.to == Target::kChild) ||
                  (s.sig == SIGINT && !plan.sigint_ignored));
        });
    const bool killed_by_its_death_signal =
        WIFSIGNALED(seen.child_status) &&
        WTERMSIG(seen.child_status) == SIGKILL;
    const bool saw_it_first =
        WIFEXITED(seen.child_status) && WEXITSTATUS(seen.child_status) == 1;
    if (seen.child_status != -1 && !ours && !killed_by_its_death_signal &&
        !saw_it_first) {
      problems.push_back("the orphaned child ended with " +
                         harness::status_text(seen.child_status) +
                         ", not by SIGKILL or with 1");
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
//
// These rules count on how the worker ends a run (Run::end, in
// stress_test.cc): after continuing both processes it sends the group
// SIGINT, up to four times, unless SIGINT was ignored at start; where it
// was, SIGTERM to the parent instead, once a command still running has had
// its time; and SIGKILL to the parent only when all of that failed, which
// it marks a standstill. So an exit 1 with the
// waitpid report may follow any SIGINT of ours, the run's own among them;
// an end by SIGTERM is right only where SIGINT was ignored and the manual
// says that only another signal ends the launcher; and an end by SIGKILL is
// right only by the plan's own kill, the last resort's being a standstill.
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
    if (!sent_ok(seen, SIGKILL, Target::kParent, false)) problem(", not by us");
  } else if (WIFSIGNALED(seen.status) && WTERMSIG(seen.status) == SIGTERM) {
    // The manual's standstill: SIGINT ignored at start, and the child gone
    // by a signal (ours) or the launch missed by a merge.
    if (!(sent_ok(seen, SIGTERM, Target::kParent, true) && ignored &&
          (sent_ok(seen, SIGKILL, Target::kChild, false) || merge))) {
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
               kill.to == Target::kParent &&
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

}  // namespace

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

std::string report_of(const Plan& plan, const Seen& seen,
                      const Verdict& verdict) {
  std::ostringstream text;
  text << (verdict.problems.empty() ? "ok " : "FAIL ") << outcome_of(plan, seen)
       << "\n";
  for (const std::string& problem : verdict.problems) {
    text << "  PROBLEM: " << problem << "\n";
  }
  text << "  allowance for load drawn: " << seconds(verdict.late) << " s of "
       << seconds(kLate) << " s\n";
  text << describe(plan) << "\n  parent " << seen.parent << ", child "
       << seen.child << "\n  sent:";
  for (const Sent& s : seen.sent) {
    text << "\n    " << seconds(s.at) << " SIG" << sigabbrev_np(s.sig) << " to "
         << target_name(s.to) << (s.ok ? "" : " (refused)")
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

}  // namespace stress
