// The one include of a test: the harness, which drives the built launcher
// as a real process (pipes on its output, signals, process groups, a
// pseudo-terminal) and watches it, with deadlines on everything it waits
// for. Its modules are in harness/, one a section:
//
//   paths.h     what the build made, the launcher under test and how it is
//               started (an emulator), the tools a test may lack
//   process.h   starting a process, what it wrote and how it ended, and the
//               interrupts a test sends it
//   terminal.h  the launcher under a pseudo-terminal, as a user runs it
//   waiting.h   the manual's instants, the one allowance kLate, and the
//               waits on output and ends
//   proc.h      /proc: processes, their states, signals and system calls
//   tracing.h   strace holding calls, a sandbox's refusals, strangers at
//               chosen ids, hooks for the child before its exec
//   fixtures.h  a subreaper, a scratch folder, files, and what the
//               launcher's C library says
//
// What one test file alone needs lives in that file.
#ifndef LAUNCHER_TESTS_HARNESS_H_
#define LAUNCHER_TESTS_HARNESS_H_

#include "harness/fixtures.h"  // IWYU pragma: export
#include "harness/paths.h"     // IWYU pragma: export
#include "harness/proc.h"      // IWYU pragma: export
#include "harness/process.h"   // IWYU pragma: export
#include "harness/terminal.h"  // IWYU pragma: export
#include "harness/tracing.h"   // IWYU pragma: export
#include "harness/waiting.h"   // IWYU pragma: export

#endif  // LAUNCHER_TESTS_HARNESS_H_
