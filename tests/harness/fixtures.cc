#include "harness/fixtures.h"

#include <ftw.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "harness/paths.h"
#include "harness/process.h"
#include "harness/waiting.h"

namespace harness {

namespace {

// What the one Subreaper alive records, written by its handler alone.
Received received_log[Subreaper::kMaxReceived];
volatile sig_atomic_t received_count = 0;

// The other recorded signals are blocked meanwhile (the sigaction's mask),
// so that no record is written over.
// cppcheck-suppress constParameterCallback ; the signature is sigaction's
void record_received(int sig, siginfo_t* info, void* /*context*/) {
  const int n = received_count;
  if (n < Subreaper::kMaxReceived) {
    received_log[n] = {sig, info->si_pid, info->si_code, now()};
    received_count = n + 1;
  }
}

}  // namespace

Subreaper::Subreaper(const std::vector<int>& recorded)
    : ok(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
  received_count = 0;
  struct sigaction record = {};
  record.sa_sigaction = record_received;
  sigemptyset(&record.sa_mask);
  for (const int sig : recorded) sigaddset(&record.sa_mask, sig);
  record.sa_flags = SA_SIGINFO | SA_RESTART;
  for (const int sig : recorded) {
    struct sigaction old = {};
    if (sigaction(sig, &record, &old) == 0) {
      saved.emplace_back(sig, old);
    } else {
      ok = false;
    }
  }
}

Subreaper::~Subreaper() {
  for (const auto& [sig, old] : saved) sigaction(sig, &old, nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

std::vector<Received> Subreaper::received() const {
  return std::vector<Received>(received_log, received_log + received_count);
}

std::vector<Received> Subreaper::received(int sig) const {
  const std::vector<Received> all = received();
  std::vector<Received> of_sig;
  std::copy_if(all.begin(), all.end(), std::back_inserter(of_sig),
               [sig](const Received& r) { return r.sig == sig; });
  return of_sig;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/launcher-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path = tmpl;
  chmod(tmpl, 0755);
}

namespace {

int remove_entry(const char* path, const struct stat* /*st*/, int /*type*/,
                 FTW* /*ftw*/) {
  return remove(path);
}

}  // namespace

TempDir::~TempDir() {
  if (nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    std::perror(path.c_str());
  }
}

void write_file(const std::string& path, const std::string& text, int mode) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool file_exists(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0;
}

namespace {

// The output of libc_facts run with args, without its newline.
std::string libc_fact(const std::vector<std::string>& args) {
  Options options;
  options.file = libc_facts_path();
  options.argv = {options.file};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  Process p = spawn(options);
  if (!wait_exit(p, 5) || exit_code(p) != 0 || p.out.empty()) {
    std::fprintf(stderr, "libc_facts failed: %s", p.err.c_str());
    std::abort();
  }
  // A fact, not part of what a failing test saw.
  p.described = true;
  return p.out.substr(0, p.out.size() - 1);
}

}  // namespace

std::string libc_error_text(int errnum) {
  return libc_fact({"strerror", std::to_string(errnum)});
}

std::string exec_report(int errnum) {
  return "ERROR child exec(...): " + libc_error_text(errnum) + "\n";
}

std::string no_child_report() {
  return "waitpid: " + libc_error_text(ECHILD) + "\n";
}

std::vector<int> libc_reserved_signals() {
  std::istringstream text(libc_fact({"reserved"}));
  std::vector<int> sigs;
  for (int sig = 0; text >> sig;) sigs.push_back(sig);
  return sigs;
}

}  // namespace harness
