// The command (DESCRIPTION; ENVIRONMENT; SIGNALS: Signal state): how it is
// found along PATH, how a failed start shows, and what of the launcher's
// own process state it receives: arguments, environment, directory,
// descriptors, signal mask and dispositions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using harness::Process;

namespace {

// A case whose outcome is the C library's own way (its status stands for
// all of it): what the library's execvp does when run the same way.
constexpr int kAsTheLibrary = -1;

struct FixtureFile {
  std::string path;  // under the case's temporary directory
  int mode;
  std::string text;
};

// A script that names itself by marker and echoes its arguments.
FixtureFile tool(const std::string& path, const std::string& marker) {
  return {path, 0755, "#!/bin/sh\nprintf '%s\\n' '" + marker + "' \"$@\"\n"};
}

// A file that PATH finds but that may not be run.
FixtureFile plain(const std::string& path) {
  return {path, 0644, "#!/bin/sh\necho should not run\n"};
}

// In PATH elements "" stays an empty element and "@F" is the fixtures
// directory; other elements, cwd and files are under a fresh directory.
// In out, "@F" stands for the fixtures directory.
struct StartCase {
  const char* name;
  std::vector<FixtureFile> files;
  std::vector<std::string> path;
  std::string cwd;
  std::vector<std::string> args;  // the command's name, then its arguments
  std::string out;                // after the handshake
  int error;  // the errno the child reports the start failed with, or 0
  int status;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

std::string replace_all(std::string text, const std::string& from,
                        const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void make_dirs(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos;
       at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

class CommandStart : public testing::TestWithParam<StartCase> {};

// Runs argv (the launcher, or the C library's fixture) in the case's files,
// PATH and working directory.
Process start_in(const StartCase& c, const harness::TempDir& tmp,
                 const std::vector<std::string>& argv) {
  for (const char* dir : {"bin", "a", "b", "work"}) make_dirs(tmp.file(dir));
  for (const FixtureFile& f : c.files) {
    const std::string path = tmp.file(f.path);
    make_dirs(path.substr(0, path.rfind('/')));
    harness::write_file(path, f.text, f.mode);
  }
  std::string path_value;
  for (size_t i = 0; i < c.path.size(); ++i) {
    if (i > 0) path_value += ":";
    if (c.path[i] == "@F") {
      path_value += harness::fixtures_dir();
    } else if (!c.path[i].empty()) {
      path_value += tmp.file(c.path[i]);
    }
  }
  const std::string cwd = tmp.file(c.cwd);

  harness::Options options;
  // The launcher (argv[0]) starts as the harness starts it, under an
  // emulator where there is one; another program starts natively.
  if (argv[0] != harness::launcher_path()) options.file = argv[0];
  options.argv = argv;
  options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
  options.in_child = [&path_value, &cwd] {
    if (setenv("PATH", path_value.c_str(), 1) != 0) _exit(120);
    if (chdir(cwd.c_str()) != 0) _exit(121);
  };
  return harness::spawn(options);
}

TEST_P(CommandStart, FoundAlongPathOrReportedAfterHandshake) {
  const StartCase& c = GetParam();
  harness::TempDir tmp;
  std::string out = replace_all(c.out, "@F", harness::fixtures_dir());
  std::string err = c.error != 0 ? harness::exec_report(c.error) : "";
  int status = c.status;
  if (c.status == kAsTheLibrary) {
    Process library = start_in(c, tmp, {harness::libc_facts_path(), "exec"});
    ASSERT_TRUE(harness::wait_exit(library, 5));
    out = library.out;
    err = library.err;
    status = harness::exit_code(library);
  }
  Process p = start_in(c, tmp, {harness::launcher_path()});
  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_EQ(p.out, harness::handshake_text() + out);
  EXPECT_EQ(p.err, err);
  EXPECT_EQ(harness::exit_code(p), status);
}

// One case to a few lines reads better as a table.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Command, CommandStart,
    testing::Values(
        // The current directory is searched only through an empty element.
        StartCase{"NotFound", {tool("work/tool", "work")}, {"bin"}, "work",
                  {"tool"}, "", ENOENT, 1},
        StartCase{"EmptyName", {tool("work/tool", "work")}, {"bin", ""},
                  "work", {""}, "", ENOENT, 1},
        // A leading dash is a command's name like any other, no option.
        StartCase{"DashNameNotFound", {}, {"bin"}, "work", {"-h"}, "",
                  ENOENT, 1},
        StartCase{"DashNameFound", {tool("bin/-x", "dash")}, {"bin"}, "work",
                  {"-x", "-y"}, "dash\n-y\n", 0, 0},
        StartCase{"NotExecutable", {plain("bin/tool")}, {"bin"}, "work",
                  {"tool"}, "", EACCES, 1},
        // The refusal is remembered over a later directory that lacks it.
        StartCase{"NotExecutableThenLacking", {plain("a/tool")}, {"a", "b"},
                  "work", {"tool"}, "", EACCES, 1},
        StartCase{"NotExecutableThenFound",
                  {plain("a/tool"), tool("b/tool", "b")}, {"a", "b"}, "work",
                  {"tool", "x y"}, "b\nx y\n", 0, 0},
        StartCase{"LackingThenFound", {tool("b/tool", "b")}, {"a", "b"},
                  "work", {"tool"}, "b\n", 0, 0},
        // A name with a slash is a path, never looked up along PATH.
        StartCase{"SlashNotLookedUp", {tool("bin/sub/tool", "bin")}, {"bin"},
                  "work", {"sub/tool"}, "", ENOENT, 1},
        StartCase{"SlashFromWorkingDirectory",
                  {tool("bin/sub/tool", "bin"), tool("work/sub/tool", "work")},
                  {"bin"}, "work", {"sub/tool"}, "work\n", 0, 0},
        StartCase{"EmptyElementLast", {tool("work/tool", "work")},
                  {"bin", ""}, "work", {"tool"}, "work\n", 0, 0},
        // Searched in its place: before a later directory that has it too.
        StartCase{"EmptyElementFirst",
                  {tool("bin/tool", "bin"), tool("work/tool", "work")},
                  {"", "bin"}, "work", {"tool"}, "work\n", 0, 0},
        // A file without "#!": glibc's execvp hands it to /bin/sh (the
        // script's own status, 4, shows the shell ran it to the end), musl's
        // reports ENOEXEC and searches no further.
        StartCase{"ScriptWithoutInterpreterLine", {}, {"bin", "@F"}, "work",
                  {"no-shebang", "a b", ""}, "", 0, kAsTheLibrary},
        StartCase{"NoInterpreterLineThenFound",
                  {{"a/tool", 0755, "echo a\n"}, tool("b/tool", "b")},
                  {"a", "b"}, "work", {"tool"}, "", 0, kAsTheLibrary}),
    [](const testing::TestParamInfo<StartCase>& info) {
      return std::string(info.param.name);
    });
// clang-format on

// The paths that the execve calls in an strace log tried for name, in order.
std::vector<std::string> tried_for(const std::string& log,
                                   const std::string& name) {
  std::ifstream in(log);
  std::vector<std::string> tried;
  const std::string call = "execve(\"";
  const std::string ending = "/" + name;
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(call);
    if (at == std::string::npos) continue;
    const size_t begin = at + call.size();
    const std::string path = line.substr(begin, line.find('"', begin) - begin);
    if (path.size() > ending.size() &&
        path.compare(path.size() - ending.size(), ending.size(), ending) == 0) {
      tried.push_back(path);
    }
  }
  return tried;
}

// Without PATH, execvp searches a list of the C library's own: glibc's is
// /bin:/usr/bin, musl's /usr/local/bin:/bin:/usr/bin. strace shows where the
// launcher's child looked, and where the library's execvp looks.
TEST(Command, WithoutPathTheLibrarysDefaultDirectoriesAreSearched) {
  if (!harness::have_strace()) {
    GTEST_SKIP() << "needs strace to see the directories searched";
  }
  const std::string name = "launcher-test-command-nowhere";
  harness::TempDir tmp;
  const auto traced = [&](const std::string& log,
                          const std::vector<std::string>& args,
                          const std::string& program) {
    harness::Options options = harness::under_strace(
        {"-e", "trace=execve", "-e", "signal=none", "-o", log}, args, program);
    options.in_child = [] {
      harness::without_leak_check();
      unsetenv("PATH");
    };
    return harness::spawn(options);
  };
  Process library =
      traced(tmp.file("library"), {"exec", name}, harness::libc_facts_path());
  ASSERT_TRUE(harness::wait_exit(library, 5));
  const std::vector<std::string> searched =
      tried_for(tmp.file("library"), name);
  ASSERT_FALSE(searched.empty()) << "the library's execvp tried nothing";

  Process p = traced(tmp.file("launcher"), {name}, "");
  ASSERT_TRUE(harness::wait_exit(p, 20));
  EXPECT_EQ(p.out, harness::handshake_text());
  EXPECT_EQ(p.err, harness::exec_report(ENOENT));
  EXPECT_EQ(harness::exit_code(p), 1);
  EXPECT_EQ(tried_for(tmp.file("launcher"), name), searched);
}

// Expected probe args output for these arguments.
std::string as_listed(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    text += std::to_string(arg.size()) + ":" + arg + "\n";
  }
  return text;
}

TEST(Command, ArgumentsReachCommandUnchanged) {
  const std::vector<std::string> args = {harness::probe_path(),
                                         "args",
                                         "",
                                         " ",
                                         "two  spaces ",
                                         "line\nbreak",
                                         "tab\there",
                                         "ñandú €",
                                         "-",
                                         "--",
                                         "*",
                                         "$HOME",
                                         "%s%n"};
  Process p = harness::spawn_launcher(args);
  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_EQ(p.out, harness::handshake_text() + as_listed(args));
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
}

// Set as a raw vector: order, duplicates and an entry without "=" included.
TEST(Command, EnvironmentReachesCommandUnchanged) {
  if (harness::emulated()) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user hands the launcher an environment of its own making, in "
        "reverse order, a name given twice once, entries without '=' left "
        "out");
  }
  const std::vector<std::string> entries = {
      "PLAIN=value",    "EMPTY=",           "SPACES= a  b ", "NEWLINE=one\ntwo",
      "UTF8=ñandú €",   "EQUALS=a=b=c",     "DUP=first",     "DUP=second",
      "NO_EQUALS_SIGN", "PATH=/nonexistent"};
  std::vector<char*> env;
  env.reserve(entries.size() + 1);
  for (const std::string& entry : entries) {
    env.push_back(const_cast<char*>(entry.c_str()));
  }
  env.push_back(nullptr);
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "environ"};
  options.in_child = [&env] { environ = env.data(); };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_EQ(p.out, harness::handshake_text() + as_listed(entries));
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
}

TEST(Command, WorkingDirectoryReachesCommandUnchanged) {
  harness::TempDir tmp;
  const std::string dir = tmp.file("dir with spaces ñ");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "cwd"};
  options.in_child = [&dir] {
    if (chdir(dir.c_str()) != 0) _exit(120);
  };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_EQ(p.out, harness::handshake_text() + real + "\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
}

// The same open file, read on from where the caller left it: the launcher
// neither reads from it nor replaces it.
TEST(Command, StandardInputReachesCommandUnchanged) {
  harness::TempDir tmp;
  const std::string text = "skip: first line\nsecond, ñ\n\tno newline at end";
  const std::string input = tmp.file("input");
  harness::write_file(input, text, 0644);
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "cat"};
  options.in_child = [&input] {
    const int fd = open(input.c_str(), O_RDONLY);
    if (fd < 0 || lseek(fd, 6, SEEK_SET) != 6) _exit(120);
    if (dup2(fd, STDIN_FILENO) != STDIN_FILENO) _exit(121);
    close(fd);
  };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_EQ(p.out, harness::handshake_text() + text.substr(6));
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
}

// Exactly the caller's descriptors: an extra one passes on, and none of the
// launcher's own leaks into the command.
TEST(Command, OpenDescriptorsReachCommandUnchanged) {
  harness::TempDir tmp;
  const std::string extra = tmp.file("extra");
  harness::write_file(extra, "", 0644);
  char real[PATH_MAX];
  ASSERT_NE(realpath(extra.c_str(), real), nullptr);
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "fds"};
  options.in_child = [&extra] {
    close_range(3, ~0U, 0);  // whatever the test runner left open
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) != STDIN_FILENO) _exit(120);
    const int fd = open(extra.c_str(), O_RDWR);
    if (fd < 0 || dup2(fd, 7) != 7) _exit(121);
    close(fd);
    if (null_fd != STDIN_FILENO) close(null_fd);
  };
  Process p = harness::spawn(options);
  struct stat out_st = {};
  struct stat err_st = {};
  ASSERT_EQ(fstat(p.out_fd, &out_st), 0);
  ASSERT_EQ(fstat(p.err_fd, &err_st), 0);
  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_EQ(p.out, harness::handshake_text() + "fd 0 /dev/null\n" +
                       "fd 1 pipe:[" + std::to_string(out_st.st_ino) +
                       "]\nfd 2 pipe:[" + std::to_string(err_st.st_ino) +
                       "]\nfd 7 " + real + "\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
}

// ---------------------------------------------------------------------------
// Inherited mask and dispositions.

// One line of /proc/PID/status as the kernel prints a signal set.
std::string sigset_line(const char* label, const std::vector<int>& sigs) {
  std::uint64_t bits = 0;
  for (int sig : sigs) bits |= std::uint64_t{1} << (sig - 1);
  char line[64];
  std::snprintf(line, sizeof line, "%s\t%016llx\n", label,
                static_cast<unsigned long long>(bits));
  return line;
}

bool ends_by_default(int sig) {
  switch (sig) {
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return false;
    default:
      return true;
  }
}

struct StartState {
  const char* name;
  std::vector<int> blocked;
  std::vector<int> ignored;
};

void PrintTo(const StartState& state, std::ostream* os) { *os << state.name; }

class InheritedState : public testing::TestWithParam<StartState> {};

TEST_P(InheritedState, HandshakeCompletesAndTheCommandGetsItUnchanged) {
  const StartState state = GetParam();
  if (harness::emulated() &&
      std::any_of(state.ignored.begin(), state.ignored.end(),
                  ends_by_default)) {
    GTEST_SKIP() << harness::under_emulator(harness::kIgnoredLostByEmulator);
  }
  if (harness::emulated() &&
      std::any_of(state.blocked.begin(), state.blocked.end(),
                  [](int sig) { return sig >= 32; })) {
    GTEST_SKIP() << harness::under_emulator(
        "qemu-user keeps real-time signals of the host for itself and "
        "unblocks them in what it execs");
  }
  harness::Options options;
  options.argv = {harness::launcher_path(), harness::probe_path(), "sigstate"};
  options.in_child = [state] {
    // Straight through the kernel: the C library's sigprocmask would leave
    // out the signals it keeps for itself.
    std::uint64_t mask = 0;
    for (int sig : state.blocked) mask |= harness::sig_bit(sig);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask);
    for (int sig : state.ignored) std::signal(sig, SIG_IGN);
  };
  // Those the launcher's C library keeps for itself it unblocks, as it
  // does in any program that saves and restores its mask.
  std::vector<int> kept;
  const std::vector<int> reserved = harness::libc_reserved_signals();
  for (int sig : state.blocked) {
    if (std::find(reserved.begin(), reserved.end(), sig) == reserved.end()) {
      kept.push_back(sig);
    }
  }
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_run(p)) << "still running; output so far:\n"
                                    << p.out;
  EXPECT_EQ(p.out, harness::handshake_text() + sigset_line("SigBlk:", kept) +
                       sigset_line("SigIgn:", state.ignored));
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(harness::exit_code(p), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Command, InheritedState,
    testing::Values(StartState{"NothingChanged", {}, {}},
                    StartState{"SigurgBlocked", {SIGURG}, {}},
                    StartState{"SigintBlocked", {SIGINT}, {}},
                    StartState{"SigintIgnored", {}, {SIGINT}},
                    StartState{"SigchldIgnored", {}, {SIGCHLD}},
                    StartState{"SigurgIgnored", {}, {SIGURG}},
                    StartState{"AllAtOnce",
                               {SIGURG, SIGINT, SIGUSR1},
                               {SIGURG, SIGINT, SIGCHLD, SIGHUP}},
                    // 32 to 34 are the C libraries' own (glibc's SIGRTMIN is
                    // 34, musl's 35); 35 and 64 are for programs in both.
                    StartState{"RealTimeBlocked", {32, 33, 34, 35, 64}, {}}),
    [](const testing::TestParamInfo<StartState>& info) {
      return std::string(info.param.name);
    });

}  // namespace
