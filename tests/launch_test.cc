// The ordinary course: usage, handshake, launch and the command's status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using harness::Process;

namespace {

using harness::kBeat;
using harness::kLate;

TEST(Launch, TypicalRunIsByteExactWithHeartbeatEverySecond) {
  Process p = harness::spawn_launcher({harness::probe_path(), "args", "hola"});
  // The beats count from the launcher's start, not an emulator's.
  const double started_at = harness::launcher_began(p, 5);
  ASSERT_GE(started_at, 0) << "the launcher never split";
  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_EQ(p.out, harness::handshake_text() +
                       std::to_string(harness::probe_path().size()) + ":" +
                       harness::probe_path() + "\n4:args\n4:hola\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
  // Beat i on second i of the launcher's own clock, which starts after the
  // spawn: never early, late by no more than the allowance.
  const std::vector<double> beats = harness::times_of(p, "sup!");
  ASSERT_EQ(beats.size(), 5U);
  for (size_t i = 0; i < beats.size(); ++i) {
    // Natively the spawn comes before the launcher's start; under an
    // emulator started_at comes after it, by as much as kLate.
    const double due = started_at + static_cast<double>(i + 1) * kBeat;
    EXPECT_GE(beats[i], due - (harness::emulated() ? kLate : 0))
        << "beat " << i;
    EXPECT_LE(beats[i], due + kLate) << "beat " << i;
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
  ASSERT_TRUE(harness::wait_exit(p, harness::until_beat(p, 0)));
  EXPECT_EQ(p.err, "Uso: " + c.argv0 + " commando [argumentos ...]\n");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(harness::exit_code(p), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Usage,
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
  ASSERT_TRUE(harness::wait_exit(q, kLate));
  ASSERT_TRUE(q.out == "argc=1\n" || q.out == "argc=0\n") << q.out;
  const std::string name = q.out == "argc=1\n" ? "" : "launcher";
  if (harness::emulated() && !name.empty()) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user cannot start the launcher with argc 0, as this kernel "
        "would");
  }

  harness::Options options;  // no argv at all
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_exit(p, harness::until_beat(p, 0)));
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

INSTANTIATE_TEST_SUITE_P(Statuses, ExitStatus, testing::Values(0, 3, 255));

// Each line must be one write of exactly its bytes, or lines from the two
// processes could interleave inside a pipe; strace sees the calls.
TEST(Launch, EachLineIsOneWriteOfExactlyItsBytes) {
  if (!harness::have_strace()) {
    SKIP_WITHOUT_TOOL("needs strace to see the write calls");
  }
  harness::TempDir dir;
  const std::string trace = dir.file("trace");
  const harness::Options options = harness::under_strace(
      {"--seccomp-bpf", "-e", "trace=write", "-e", "signal=none", "-o", trace},
      {harness::probe_path(), "exit", "0"});
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_run(p, harness::kStraceStart));
  ASSERT_EQ(harness::exit_code(p), 0) << p.err;
  EXPECT_EQ(p.out, harness::handshake_text());

  // "PID write(1, \"sup!\\n\", 5) = 5", with the padding squeezed out.
  std::ifstream in(trace);
  std::vector<std::string> pids;
  std::vector<std::string> calls;
  std::string pid;
  std::string rest;
  while (in >> pid && std::getline(in, rest)) {
    std::string call;
    for (char c : rest) {
      if (c != ' ' || (!call.empty() && call.back() != ' ')) call += c;
    }
    pids.push_back(pid);
    calls.push_back(call);
  }
  ASSERT_EQ(calls.size(), 10U);
  for (size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i], "write(1, \"sup!\\n\", 5) = 5") << i;
    EXPECT_EQ(calls[i + 1], "write(1, \"ya va!\\n\", 7) = 7") << i + 1;
    EXPECT_EQ(pids[i], pids[0]) << "every heartbeat from the parent";
    EXPECT_EQ(pids[i + 1], pids[1]) << "every answer from the child";
  }
  EXPECT_NE(pids[0], pids[1]);
}

}  // namespace
