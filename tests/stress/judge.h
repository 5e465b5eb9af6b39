// The judgement of a stress run: the problems with what the worker saw, by
// the manual, and how much of the allowance for load the run drew.
#ifndef LAUNCHER_TESTS_STRESS_JUDGE_H_
#define LAUNCHER_TESTS_STRESS_JUDGE_H_

#include <string>
#include <vector>

#include "stress/plan.h"
#include "stress/seen.h"

namespace stress {

using Problems = std::vector<std::string>;

struct Verdict {
  Problems problems;
  double late = 0;  // the most the allowance for load was drawn on
};

Verdict judge(const Plan& plan, const Seen& seen);

// A few words on how the run went, for the pass's tally.
std::string outcome_of(const Plan& plan, const Seen& seen);

// The verdict, the plan and all that was seen, for a person to read.
std::string report_of(const Plan& plan, const Seen& seen,
                      const Verdict& verdict);

}  // namespace stress

#endif  // LAUNCHER_TESTS_STRESS_JUDGE_H_
