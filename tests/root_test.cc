// The static launcher where nothing else is: a root directory that holds
// only the launcher and a static command, as a FROM scratch image does. No
// loader, no libc, no /proc, no locale files.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using harness::Process;

namespace {

// Makes root the root directory: by chroot as root, else inside a user
// namespace of our own, where chroot is ours to call. 0 or an errno.
int enter_root(const std::string& root) {
  if (geteuid() != 0 && unshare(CLONE_NEWUSER) != 0) return errno;
  if (chroot(root.c_str()) != 0 || chdir("/") != 0) return errno;
  return 0;
}

void copy_executable(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  ASSERT_FALSE(bytes.str().empty()) << from;
  harness::write_file(to, bytes.str(), 0755);
}

struct RootCase {
  const char* name;
  std::vector<std::string> args;  // after the launcher's name
  bool handshake;
  std::string out_after;  // what follows the handshake on stdout
  std::string err;
  int exec_error;  // the command did not start for this errno; 0 if it did
  int status;
};

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class EmptyRoot : public testing::TestWithParam<RootCase> {};

TEST_P(EmptyRoot, HoldingOnlyTheStaticLauncherAndTheCommand) {
  const RootCase& c = GetParam();
  if (!harness::launcher_is_static()) {
    GTEST_SKIP()
        << "the launcher under test is linked dynamically: "
           "configure with -DLAUNCHER_STATIC=ON or -DLAUNCHER_LIBC=musl";
  }
  if (harness::emulated()) {
    GTEST_SKIP() << "the launcher runs under the emulator of "
                    "LAUNCHER_EMULATOR, which needs files of its own that an "
                    "empty root does not hold";
  }
  const harness::TempDir root;
  copy_executable(harness::launcher_path(), root.file("launcher"));
  copy_executable(harness::probe_static_path(), root.file("probe"));

  // Whether this machine lets us change the root at all.
  const pid_t trial = fork();
  ASSERT_GE(trial, 0);
  if (trial == 0) _exit(enter_root(root.path));
  int trial_status = 0;
  ASSERT_EQ(waitpid(trial, &trial_status, 0), trial);
  ASSERT_TRUE(WIFEXITED(trial_status));
  if (WEXITSTATUS(trial_status) != 0) {
    GTEST_SKIP() << "cannot change the root directory here (neither root nor "
                    "a user namespace): "
                 << std::strerror(WEXITSTATUS(trial_status));
  }

  harness::Options options;
  options.launcher = "/launcher";
  options.argv = {"/launcher"};
  options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
  const std::string path = root.path;
  options.in_child = [path] {
    // The command is found along PATH inside the new root.
    setenv("PATH", "/", 1);
    if (enter_root(path) != 0) _exit(121);
  };
  Process p = harness::spawn(options);
  ASSERT_TRUE(c.handshake ? harness::wait_run(p)
                          : harness::wait_exit(p, harness::kLate));
  EXPECT_EQ(p.out,
            (c.handshake ? harness::handshake_text() : "") + c.out_after);
  EXPECT_EQ(
      p.err,
      c.err + (c.exec_error != 0 ? harness::exec_report(c.exec_error) : ""));
  EXPECT_EQ(harness::exit_code(p), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyRoot,
    testing::Values(RootCase{"CommandAlongPathEndsWithItsStatus",
                             {"probe", "say-exit", "7"},
                             true,
                             "probe exit 7\n",
                             "",
                             0,
                             7},
                    RootCase{"MissingCommandIsReportedAfterTheHandshake",
                             {"nowhere"},
                             true,
                             "",
                             "",
                             ENOENT,
                             1},
                    RootCase{"NoCommandGivesUsage",
                             {},
                             false,
                             "",
                             "Uso: /launcher commando [argumentos ...]\n",
                             0,
                             1}),
    [](const testing::TestParamInfo<RootCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
