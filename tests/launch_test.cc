// The ordinary course (DESCRIPTION, EXIT STATUS): the handshake and its
// timing, the usage text, the command's own status, and a split that fails.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using harness::kBeat;
using harness::kLate;
using harness::Process;

namespace {

TEST(Launch, TypicalRunIsByteExactWithHeartbeatEverySecond) {
  Process p = harness::spawn_launcher({harness::probe_path(), "args", "hola"});
  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_EQ(p.out, harness::handshake_text() +
                       std::to_string(harness::probe_path().size()) + ":" +
                       harness::probe_path() + "\n4:args\n4:hola\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
  // Beat i on second i of the launcher's own clock, which starts after the
  // spawn, later by an emulator's or a sanitizer's own start: never early,
  // late by no more than the allowances.
  const std::vector<double> beats = harness::times_of(p, "sup!");
  ASSERT_EQ(beats.size(), 5U);
  for (size_t i = 0; i < beats.size(); ++i) {
    const double due = static_cast<double>(i + 1) * kBeat;
    EXPECT_GE(beats[i], due) << "beat " << i;
    EXPECT_LE(beats[i], due + harness::start_allowance() + kLate)
        << "beat " << i;
  }
  // Each tick is answered at once, and the command follows the fifth answer
  // at once, its own start included.
  const std::vector<double> answers = harness::times_of(p, "ya va!");
  ASSERT_EQ(answers.size(), 5U);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_GE(answers[i], beats[i]) << "answer " << i;
    EXPECT_LE(answers[i], beats[i] + kLate) << "answer " << i;
  }
  const std::vector<double> started = harness::times_of(p, "4:args");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_GE(started[0], answers[4]);
  EXPECT_LE(started[0], answers[4] + kLate);
  // The launcher ends as its command does, at once, the command's own end
  // included.
  EXPECT_LE(p.ended_at, started[0] + kLate + harness::sanitized_start());
}

// argv[0] as the launcher is started, and how to start it so.
struct UsageCase {
  const char* name;
  std::string argv0;
  bool from_own_directory;  // exec "./launcher" after a chdir to its directory
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, NoCommandGivesUsageWithNameAsInvoked) {
  const UsageCase& c = GetParam();
  harness::Options options;
  options.argv = {c.argv0};
  const std::string path = harness::launcher_path();
  const std::string dir = path.substr(0, path.rfind('/'));
  if (c.from_own_directory) {
    options.launcher = "./" + path.substr(path.rfind('/') + 1);
    options.in_child = [dir] {
      if (chdir(dir.c_str()) != 0) _exit(120);
    };
  }
  Process p = harness::spawn(options);
  // No handshake: over at once.
  ASSERT_TRUE(harness::exit_at_once(p, harness::start_allowance()));
  EXPECT_EQ(p.err, "Uso: " + c.argv0 + " commando [argumentos ...]\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(harness::exit_code(p), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Launch, Usage,
    testing::Values(UsageCase{"Absolute", harness::launcher_path(), false},
                    UsageCase{"RelativeFromOwnDirectory", "./launcher", true},
                    UsageCase{"BareName", "launcher", false},
                    UsageCase{"Arbitrary", "otro nombre/ñandú", false},
                    // Printed as data, never read as a format.
                    UsageCase{"FormatDirectives", "100%s %d %n%%", false}),
    [](const testing::TestParamInfo<UsageCase>& info) {
      return std::string(info.param.name);
    });

// exec with an empty vector: this kernel hands the program argc 1 with an
// empty argv[0], older ones argc 0. Either way the text is fully known.
TEST(Launch, EmptyArgumentVectorGivesUsage) {
  harness::Options probe;
  probe.file = harness::probe_path();
  Process q = harness::spawn(probe);
  ASSERT_TRUE(harness::wait_exit(q, harness::kHang));
  ASSERT_TRUE(q.out == "argc=1\n" || q.out == "argc=0\n") << q.out;
  const std::string name = q.out == "argc=1\n" ? "" : "launcher";
  if (harness::emulated() && !name.empty()) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user cannot start the launcher with argc 0, as this kernel "
        "would");
  }

  harness::Options options;  // no argv at all
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::exit_at_once(p, harness::start_allowance()));
  EXPECT_EQ(p.err, "Uso: " + name + " commando [argumentos ...]\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(harness::exit_code(p), 1);
}

class ExitStatus : public testing::TestWithParam<int> {};

TEST_P(ExitStatus, LauncherEndsWithTheCommandsOwnStatus) {
  Process p = harness::spawn_launcher(
      {harness::probe_path(), "exit", std::to_string(GetParam())});
  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_EQ(p.out, harness::handshake_text());
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), GetParam());
}

// Named by the status, so that another status renames no case.
INSTANTIATE_TEST_SUITE_P(Launch, ExitStatus, testing::Values(0, 3, 255),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Exit" + std::to_string(info.param);
                         });

TEST(Launch, FailedSplitIsReportedWithNothingOnStdout) {
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user starts a thread of its own before the launcher runs, "
        "which the process limit of 0 refuses");
  }
  // A copy that the unprivileged user can reach wherever the build is (a
  // clone under /root, mode 0700, is out of its reach).
  harness::TempDir dir;
  const std::string launcher = dir.file("launcher");
  std::filesystem::copy_file(harness::launcher_path(), launcher);
  chmod(launcher.c_str(), 0755);
  harness::Options options;
  options.file = launcher;
  options.argv = {launcher, harness::probe_path(), "say-exit", "3"};
  options.in_child = [launcher] {
    // Root is exempt from the process limit, so become nobody first; the
    // limit comes last, so that exec itself is still allowed.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                           setuid(65534) != 0)) {
      harness::skip_from_child("cannot become the unprivileged user 65534");
    }
    if (access(launcher.c_str(), X_OK) != 0) {
      harness::skip_from_child(
          "the launcher's copy is not executable by this user");
    }
    harness::without_leak_check();  // it would need a process to spare
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) {
      harness::skip_from_child("cannot set a process limit of 0");
    }
    const pid_t trial = fork();
    if (trial == 0) _exit(0);
    if (trial > 0) {
      waitpid(trial, nullptr, 0);
      harness::skip_from_child("the process limit does not bind this user");
    }
  };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::exit_at_once(p, harness::start_allowance()));
  const std::string skip = harness::skip_reason(p);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(p.err, "ERROR fork: " + harness::libc_error_text(EAGAIN) + "\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(harness::exit_code(p), 1);
}

}  // namespace
