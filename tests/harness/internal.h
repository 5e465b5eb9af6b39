// What the harness's modules share among themselves and no test needs.
#ifndef LAUNCHER_TESTS_HARNESS_INTERNAL_H_
#define LAUNCHER_TESTS_HARNESS_INTERNAL_H_

#include <sys/types.h>

#include <vector>

#include "harness/process.h"

namespace harness {

// For a freshly split child: no signal blocked, every one at its default,
// whatever the test runner had set.
void reset_signal_state();
// Kills the whole group and reaps.
void kill_all(Process& p);
// Every process of the group, zombies included, found through /proc.
std::vector<pid_t> group_members(pid_t group);

}  // namespace harness

#endif  // LAUNCHER_TESTS_HARNESS_INTERNAL_H_
