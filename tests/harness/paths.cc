#include "harness/paths.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace harness {

// Made absolute: tests change the directory before they start it.
std::string launcher_path() {
  const char* given = std::getenv("LAUNCHER_UNDER_TEST");
  if (given == nullptr || *given == '\0') return LAUNCHER_PATH;
  char real[PATH_MAX];
  return realpath(given, real) != nullptr ? real : given;
}
std::string probe_path() { return PROBE_PATH; }
std::string fixtures_dir() { return FIXTURES_DIR; }
std::string probe_static_path() { return PROBE_STATIC_PATH; }
std::string clock_step_path() { return CLOCK_STEP_PATH; }
std::string libc_facts_path() { return LIBC_FACTS_PATH; }

// Static means an ELF file that names no program interpreter, whichever
// build it came from.
bool launcher_is_static() {
  std::ifstream file(launcher_path(), std::ios::binary);
  Elf64_Ehdr header{};
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    file.seekg(static_cast<std::streamoff>(
        header.e_phoff + std::uint64_t{i} * header.e_phentsize));
    if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment) ||
        segment.p_type == PT_INTERP) {
      return false;
    }
  }
  return true;
}

namespace {

// name as execvp would find it along PATH, or "" where it is not.
std::string along_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (access(file.c_str(), X_OK) == 0) return file;
  }
  return "";
}

std::vector<std::string> emulator_from_environment() {
  std::vector<std::string> words;
  const char* setting = std::getenv("LAUNCHER_EMULATOR");
  std::istringstream text(setting != nullptr ? setting : "");
  std::string word;
  while (text >> word) words.push_back(word);
  if (words.empty()) return words;
  // Found now: a test may give the launcher a PATH of its own.
  const std::string program = along_path(words[0]);
  if (program.empty()) {
    std::fprintf(stderr, "LAUNCHER_EMULATOR: %s not found along PATH\n",
                 words[0].c_str());
    std::abort();
  }
  words[0] = program;
  return words;
}

// LAUNCHER_EMULATOR split at blanks, its program found along PATH; empty
// when the launcher runs natively.
const std::vector<std::string>& emulator() {
  static const std::vector<std::string> words = emulator_from_environment();
  return words;
}

}  // namespace

bool emulated() { return !emulator().empty(); }

std::string under_emulator(const std::string& why) {
  std::string text = "under the emulator";
  for (const std::string& word : emulator()) text += " " + word;
  return text + " (LAUNCHER_EMULATOR): " + why;
}

Command launcher_command(const std::string& path,
                         const std::vector<std::string>& argv) {
  if (!emulated()) return {path, argv};
  // qemu-user's -0 sets the guest's argv[0]; its own would name the file.
  Command command{emulator()[0], emulator()};
  command.argv.insert(command.argv.end(),
                      {"-0", argv.empty() ? "" : argv[0], path});
  if (!argv.empty()) {
    command.argv.insert(command.argv.end(), argv.begin() + 1, argv.end());
  }
  return command;
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string value = ci;
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

}  // namespace harness
