// Build paths: what the build made, the launcher under test and how it is
// started, and the tools a test may lack.
#ifndef LAUNCHER_TESTS_HARNESS_PATHS_H_
#define LAUNCHER_TESTS_HARNESS_PATHS_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harness {

// Paths baked in by the build. The launcher under test is the one named by
// the environment variable LAUNCHER_UNDER_TEST when it is set (a build of
// another C library, say), else the one built here.
std::string launcher_path();
std::string probe_path();
std::string fixtures_dir();
// The probe linked statically ("" in a sanitized build), and whether the
// launcher under test is static (needs no loader).
std::string probe_static_path();
bool launcher_is_static();
// The preload library that steps the wall clock for the process it is loaded
// in (fixtures/clock_step.cc; "" in the static build, which loads nothing).
std::string clock_step_path();
// The fixture built against the launcher's C library (fixtures/libc_facts.cc).
std::string libc_facts_path();

// Whether the launcher under test runs under the command of
// LAUNCHER_EMULATOR (such as "qemu-aarch64"), for another architecture.
bool emulated();
// The one form of a skip's reason for a test that cannot hold under the
// emulator: the emulator's command, then why (what qemu-user does).
std::string under_emulator(const std::string& why);
// What qemu-user 7.2 does with a signal ignored at start: it takes each one
// whose default ends a process for its own, ignored or not, and the command
// it execs then has it at its default.
constexpr char kIgnoredLostByEmulator[] =
    "qemu-user catches every signal whose default ends a process, even one "
    "ignored at start, so the command it execs has it at its default";

// A program to exec and its argument vector, argv[0] first.
struct Command {
  std::string file;
  std::vector<std::string> argv;
};
// Starts the launcher at path (launcher_path(), or the same by another path)
// with this argument vector: the launcher itself, or the emulator with the
// launcher's argv[0] as given. An empty vector reaches an emulated launcher
// as this kernel hands it over: argc 1 with an empty argv[0].
Command launcher_command(const std::string& path,
                         const std::vector<std::string>& argv);

// Skips the test for want of a tool, saying why; in a CI run (CI is 1,
// true, yes or on), where every tool is installed, a missing one fails the
// test instead.
#define SKIP_WITHOUT_TOOL(why)                                \
  do {                                                        \
    if (harness::in_ci()) FAIL() << "missing in CI: " << why; \
    GTEST_SKIP() << why;                                      \
  } while (0)
// For SKIP_WITHOUT_TOOL, which expands in the test.
bool in_ci();

}  // namespace harness

#endif  // LAUNCHER_TESTS_HARNESS_PATHS_H_
