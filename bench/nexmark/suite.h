#pragma once

// What the Nexmark test and benchmark share: the generator, run as the
// program it is, and the suite's SQL files with their data directory filled in.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace rivul::nexmark {

// The checkout the suite's files are read from: RIVUL_SOURCE_DIR of the
// environment, else `configured`, the one the build was configured in.
inline std::string source_dir(const char* configured) {
  const char* env = std::getenv("RIVUL_SOURCE_DIR");
  return env != nullptr && *env ? env : configured;
}

// The collect table of query n; its files are queries/qNN.sql and duckdb/qNN.sql.
inline std::string table_name(int n) { return "q" + std::to_string(n); }
inline std::string file_name(int n) { return (n < 10 ? "q0" : "q") + std::to_string(n) + ".sql"; }

// The text with every ${NEXMARK_DATA} replaced by `data`.
inline std::string with_data_dir(std::string text, const std::string& data) {
  static const std::string kKey = "${NEXMARK_DATA}";
  for (std::size_t at; (at = text.find(kKey)) != std::string::npos;) text.replace(at, kKey.size(), data);
  return text;
}

// bench/nexmark/<relative> of the checkout at `source_dir`, with every
// ${NEXMARK_DATA} replaced by `data`; empty when there is no such file.
inline std::string suite_file(const std::string& source_dir, const std::string& relative, const std::string& data) {
  const std::string path = source_dir + "/bench/nexmark/" + relative;
  if (!std::filesystem::exists(path)) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return with_data_dir(buffer.str(), data);
}

// Runs a program to its end: its exit status, or -1 when it did not start or
// did not exit; its standard output in *out when out is not null.
inline int run_program(std::vector<std::string> args, std::string* out = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_ends[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out != nullptr) {
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  }
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) {
    ::close(pipe_ends[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
      if (n > 0) out->append(buffer, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    }
    ::close(pipe_ends[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the generator program for `events` events and `seed` into `dir`.
inline int generate(const std::string& generator, const std::string& dir, std::int64_t events, std::int64_t seed) {
  return run_program({generator, "--events", std::to_string(events), "--seed", std::to_string(seed), "--out", dir});
}

}  // namespace rivul::nexmark
