#pragma once

// Cluster processes as children of the test binary. The binary runs itself
// again under a role (a coordinator, a worker) that it registered with
// register_child_role; the child writes its output to a log file the parent
// reads, stops once its standard input closes, and is killed and reaped by
// the parent's destructor in any case. A program of its own (a host in C)
// runs the same way, with its arguments on its command line. Included as
// "common/child_process.h".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rivul::testing {

using ChildArgs = std::map<std::string, std::string>;
// A role's body: runs in the child, returns its exit status.
using ChildRole = std::function<int(const ChildArgs&)>;

namespace detail {

inline constexpr char kRoleVar[] = "RIVUL_TEST_CHILD_ROLE";
inline constexpr char kArgsVar[] = "RIVUL_TEST_CHILD_ARGS";

inline std::map<std::string, ChildRole>& child_roles() {
  static std::map<std::string, ChildRole> roles;
  return roles;
}

inline ChildArgs decode_args(const char* text) {
  ChildArgs args;
  std::string entry;
  std::istringstream in(text == nullptr ? "" : text);
  while (std::getline(in, entry, '\x1e')) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) args[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return args;
}

class ChildTest : public ::testing::Test {
 public:
  void TestBody() override {
    const char* role = std::getenv(kRoleVar);
    const auto it = child_roles().find(role == nullptr ? "" : role);
    int status = 2;
    if (it == child_roles().end()) {
      std::fprintf(stderr, "no child role '%s' in this binary\n", role == nullptr ? "" : role);
    } else {
      status = it->second(decode_args(std::getenv(kArgsVar)));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
};

}  // namespace detail

// Registers a role; returns true so that it can initialise a variable. In a
// child asked to play a role, the first registration also registers the test
// that plays it.
inline bool register_child_role(const std::string& name, ChildRole role) {
  static const bool test_registered = [] {
    if (std::getenv(detail::kRoleVar) == nullptr) return false;
    ::testing::RegisterTest("RivulChild", "Run", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new detail::ChildTest; });
    return true;
  }();
  (void)test_registered;
  detail::child_roles()[name] = std::move(role);
  return true;
}

// Blocks until the parent closes the child's standard input (or dies).
inline void wait_for_parent_to_close_stdin() {
  char buf[64];
  while (::read(0, buf, sizeof(buf)) > 0) {
  }
}

// Calls `command` with each line the parent sends, until the parent closes
// the child's standard input (or dies).
inline void serve_parent_commands(const std::function<void(const std::string&)>& command) {
  std::string pending;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof(buf));
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      command(pending.substr(0, eol));
      pending.erase(0, eol + 1);
    }
  }
}

// Prints one line for the parent and flushes it.
inline void tell_parent(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// A program other than this binary, run with `argv` (argv[0] included).
struct ChildProgram {
  std::string path;
  std::vector<std::string> argv;
};

class ChildProcess {
 public:
  ChildProcess(const std::string& role, const ChildArgs& args, const std::vector<std::string>& extra_env = {})
      : role_(role) {
    std::string arg_text;
    for (const auto& [k, v] : args) arg_text += k + "=" + v + '\x1e';
    std::vector<std::string> env = inherited_env_();
    env.push_back(std::string(detail::kRoleVar) + "=" + role);
    env.push_back(std::string(detail::kArgsVar) + "=" + arg_text);
    for (const auto& e : extra_env) env.push_back(e);
    spawn_("/proc/self/exe", {"/proc/self/exe", "--gtest_filter=RivulChild.Run"}, env);
  }

  explicit ChildProcess(const ChildProgram& program, const std::vector<std::string>& extra_env = {})
      : role_(program.path) {
    std::vector<std::string> env = inherited_env_();
    for (const auto& e : extra_env) env.push_back(e);
    spawn_(program.path, program.argv, env);
  }

  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap_(nullptr);
    }
    if (stdin_ >= 0) ::close(stdin_);
    // A failed test shows what its child said: on a CI machine that is all there is to go on.
    if (!log_path_.empty() && ::testing::Test::HasFailure()) {
      std::fprintf(stderr, "--- output of child '%s' ---\n", role_.c_str());
      for (const auto& line : lines()) std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (!log_path_.empty()) ::unlink(log_path_.c_str());
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The first output line containing `needle`, waiting up to `timeout`.
  std::optional<std::string> wait_for_line(const std::string& needle,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const auto& line : lines())
        if (line.find(needle) != std::string::npos) return line;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The value after "<key>=" on the first line that starts with it.
  std::optional<std::string> wait_for_value(const std::string& key,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto line = wait_for_line(key + "=", timeout);
    if (!line || line->rfind(key + "=", 0) != 0) return std::nullopt;
    return line->substr(key.size() + 1);
  }

  // One line to the child's standard input (see serve_parent_commands). A
  // child that died closed the pipe: that is a false here, not a SIGPIPE
  // ending the test process (whose disposition the tests leave alone).
  bool send_line(const std::string& line) const {
    if (stdin_ < 0) return false;
    const std::string text = line + "\n";
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    const ssize_t n = ::write(stdin_, text.data(), text.size());
    if (n < 0 && errno == EPIPE && !sigismember(&before, SIGPIPE)) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return n == static_cast<ssize_t>(text.size());
  }

  // How many output lines contain `needle`.
  std::size_t count_lines(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // SIGSTOP, returning once every thread of the child has stopped: the
  // signal stops them one at a time, and a thread still running answers
  // what it is sent meanwhile. The kernel reports the stop to the parent
  // only when the last thread has stopped. False when the child exited.
  bool suspend() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGSTOP);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (r == pid_ && WIFSTOPPED(status)) return true;
    if (r == pid_) pid_ = -1;
    return false;
  }

  // Closes the child's standard input, its cue to stop, and waits for it to
  // exit; killed when it does not within the timeout. The exit status, or
  // nullopt when it had to be killed.
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    return wait_exit(timeout);
  }

  // Waits for the child to exit by itself; nullopt (after a kill) on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(128 + WTERMSIG(status));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        reap_(nullptr);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  // This process's environment less the variables that name a child role.
  static std::vector<std::string> inherited_env_() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, detail::kRoleVar, std::strlen(detail::kRoleVar)) != 0 &&
          std::strncmp(*e, detail::kArgsVar, std::strlen(detail::kArgsVar)) != 0)
        env.emplace_back(*e);
    }
    return env;
  }

  // Starts `path` with its standard input a pipe of ours and its output in a
  // log file.
  void spawn_(const std::string& path, std::vector<std::string> argv, std::vector<std::string> env) {
    char log_template[] = "/tmp/rivul-child-XXXXXX";
    const int log_fd = ::mkstemp(log_template);
    EXPECT_GE(log_fd, 0) << "could not make the child's log file";
    log_path_ = log_template;
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    stdin_ = in[1];
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(log_fd);
    EXPECT_EQ(rc, 0) << "could not start the child " << path << ": " << std::strerror(rc);
    if (rc != 0) pid_ = -1;
  }

  void reap_(int* status) {
    int s = 0;
    while (::waitpid(pid_, &s, 0) < 0 && errno == EINTR) {
    }
    if (status != nullptr) *status = s;
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string role_;
  std::string log_path_;
};

}  // namespace rivul::testing
