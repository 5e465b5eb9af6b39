// The command: how it is found, how a failed start shows, and what of the
// launcher's own process state it receives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using harness::Process;

namespace {

constexpr char kNotFound[] =
    "ERROR child exec(...): No such file or directory\n";
constexpr char kNoPermission[] = "ERROR child exec(...): Permission denied\n";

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
  std::string err;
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

TEST_P(CommandStart, FoundAlongPathOrReportedAfterHandshake) {
  const StartCase& c = GetParam();
  harness::TempDir tmp;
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
  options.argv = {harness::launcher_path()};
  options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
  options.in_child = [&path_value, &cwd] {
    if (setenv("PATH", path_value.c_str(), 1) != 0) _exit(120);
    if (chdir(cwd.c_str()) != 0) _exit(121);
  };
  Process p = harness::spawn(options);
  ASSERT_TRUE(harness::wait_run(p));
  EXPECT_EQ(p.out, harness::handshake_text() +
                       replace_all(c.out, "@F", harness::fixtures_dir()));
  EXPECT_EQ(p.err, c.err);
  EXPECT_EQ(harness::exit_code(p), c.status);
}

// One case to a few lines reads better as a table.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandStart,
    testing::Values(
        // The current directory is searched only through an empty element.
        StartCase{"NotFound", {tool("work/tool", "work")}, {"bin"}, "work",
                  {"tool"}, "", kNotFound, 1},
        StartCase{"EmptyName", {tool("work/tool", "work")}, {"bin", ""},
                  "work", {""}, "", kNotFound, 1},
        // A leading dash is a command's name like any other, no option.
        StartCase{"DashNameNotFound", {}, {"bin"}, "work", {"-h"}, "",
                  kNotFound, 1},
        StartCase{"DashNameFound", {tool("bin/-x", "dash")}, {"bin"}, "work",
                  {"-x", "-y"}, "dash\n-y\n", "", 0},
        StartCase{"NotExecutable", {plain("bin/tool")}, {"bin"}, "work",
                  {"tool"}, "", kNoPermission, 1},
        // The refusal is remembered over a later directory that lacks it.
        StartCase{"NotExecutableThenLacking", {plain("a/tool")}, {"a", "b"},
                  "work", {"tool"}, "", kNoPermission, 1},
        StartCase{"NotExecutableThenFound",
                  {plain("a/tool"), tool("b/tool", "b")}, {"a", "b"}, "work",
                  {"tool", "x y"}, "b\nx y\n", "", 0},
        StartCase{"LackingThenFound", {tool("b/tool", "b")}, {"a", "b"},
                  "work", {"tool"}, "b\n", "", 0},
        // A name with a slash is a path, never looked up along PATH.
        StartCase{"SlashNotLookedUp", {tool("bin/sub/tool", "bin")}, {"bin"},
                  "work", {"sub/tool"}, "", kNotFound, 1},
        StartCase{"SlashFromWorkingDirectory",
                  {tool("bin/sub/tool", "bin"), tool("work/sub/tool", "work")},
                  {"bin"}, "work", {"sub/tool"}, "work\n", "", 0},
        StartCase{"EmptyElementLast", {tool("work/tool", "work")},
                  {"bin", ""}, "work", {"tool"}, "work\n", "", 0},
        // Searched in its place: before a later directory that has it too.
        StartCase{"EmptyElementFirst",
                  {tool("bin/tool", "bin"), tool("work/tool", "work")},
                  {"", "bin"}, "work", {"tool"}, "work\n", "", 0},
        // Its own exit status shows that the shell ran it to the end.
        StartCase{"ScriptWithoutInterpreterLine", {}, {"bin", "@F"}, "work",
                  {"no-shebang", "a b", ""},
                  "script @F/no-shebang\narg a b\narg \n", "", 4}),
    [](const testing::TestParamInfo<StartCase>& info) {
      return std::string(info.param.name);
    });
// clang-format on

// Expected probe args output for these arguments.
std::string as_listed(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    text += std::to_string(arg.size()) + ":" + arg + "\n";
  }
  return text;
}

TEST(CommandState, ArgumentsReachCommandUnchanged) {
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
TEST(CommandState, EnvironmentReachesCommandUnchanged) {
  const std::vector<std::string> entries = {
      "PLAIN=value",    "EMPTY=",           "SPACES= a  b ", "NEWLINE=one\ntwo",
      "UTF8=ñandú €",   "EQUALS=a=b=c",     "DUP=first",     "DUP=second",
      "NO_EQUALS_SIGN", "PATH=/nonexistent"};
  std::vector<char*> env;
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

TEST(CommandState, WorkingDirectoryReachesCommandUnchanged) {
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
TEST(CommandState, StandardInputReachesCommandUnchanged) {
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
TEST(CommandState, OpenDescriptorsReachCommandUnchanged) {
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
  struct stat out_st {};
  struct stat err_st {};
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

}  // namespace
