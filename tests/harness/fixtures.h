// Fixtures: the test's own surroundings (a subreaper, a directory, files)
// and what the launcher's C library says.
#ifndef LAUNCHER_TESTS_HARNESS_FIXTURES_H_
#define LAUNCHER_TESTS_HARNESS_FIXTURES_H_

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace harness {

// A signal that reached the test's own process.
struct Received {
  int sig;
  pid_t from;  // its sender's id (si_pid); 0 from the kernel
  int code;    // si_code: SI_USER from kill, SI_QUEUE, SI_TKILL...
  double at;   // on the clock of now(), when the handler ran
};

// Makes the calling process the adopter of orphans among its descendants,
// and records each of the signals `recorded` that reaches it, up to
// kMaxReceived of them, instead of their default action; restores both when
// it goes out of scope. One at a time.
struct Subreaper {
  explicit Subreaper(const std::vector<int>& recorded = {});
  ~Subreaper();
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
  // What was recorded so far, in order; those of one signal.
  std::vector<Received> received() const;
  std::vector<Received> received(int sig) const;
  static constexpr int kMaxReceived = 32;
  bool ok = false;  // whether it took
  std::vector<std::pair<int, struct sigaction>> saved;
};

// A fresh empty directory, removed with everything in it at destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// Writes a file with the given mode.
void write_file(const std::string& path, const std::string& text, int mode);
bool file_exists(const std::string& path);

// What the C library of the launcher built here says and does, from a
// fixture built against the same library (libc_facts). The launcher calls
// the library's execvp and perror, so their texts and ways are the
// library's: glibc says "No child processes" for ECHILD, musl "No child
// process".
std::string libc_error_text(int errnum);
// The child's report of a command that did not start for errnum, and the
// report of an interrupt that finds no child, each with its newline.
std::string exec_report(int errnum);
std::string no_child_report();
// Signals the library unblocks in a mask it saves and restores (its own:
// 32 and 33 in glibc, 32 to 34 in musl), so the command gets them unblocked.
std::vector<int> libc_reserved_signals();

}  // namespace harness

#endif  // LAUNCHER_TESTS_HARNESS_FIXTURES_H_
