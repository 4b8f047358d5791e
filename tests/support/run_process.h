// Runs a program to its end and collects its output, for tests that drive
// the built binaries.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Spawns a program with its three standard streams tied to temporary files, waits for it to end,
// and returns its exit code with the text it wrote. Because files take the place of pipes, a child
// with much output cannot stall on a full pipe while the parent sits in waitpid.
extern char** environ;

namespace nimbrel::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on stdin and `env` added to the environment.
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                                const std::vector<std::string>& env = {}) {
  ProcessResult result;
  char in_path[] = "/tmp/nimbrel-in-XXXXXX";
  char out_path[] = "/tmp/nimbrel-out-XXXXXX";
  char err_path[] = "/tmp/nimbrel-err-XXXXXX";
  int in_fd = mkstemp(in_path), out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) return result;
  if (write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return result;
  // The child inherits this descriptor together with its offset, so without the rewind it would
  // start at the end of the input and read nothing.
  lseek(in_fd, 0, SEEK_SET);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const std::string& e : env) env_strings.push_back(e);
  std::vector<char*> envp;
  // The pointers are taken once env_strings is complete, since a later push_back could move the
  // strings and leave them dangling.
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // args[0] is used as a path, without a PATH search. If the spawn fails, exit_code stays -1 and
  // both texts come back empty.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  auto slurp = [](int fd) {
    std::string text;
    // The child's writes moved the shared offset to the end, so reading starts with a rewind.
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
  };
  result.out = slurp(out_fd);
  result.err = slurp(err_fd);
  close(in_fd);
  unlink(in_path);
  unlink(out_path);
  unlink(err_path);
  return result;
}

// The lines of the tool's own ("nimbrel: ...") in a run's stderr, apart
// from the debug output and the progress lines.
inline std::vector<std::string> ToolLines(const std::string& err) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    if (err.compare(at, 9, "nimbrel: ") == 0) lines.push_back(err.substr(at, end - at));
  }
  return lines;
}

// A program running beside the test, its stderr read through a pipe, for
// tests that act on it while it runs (signals). stdin is /dev/null, stdout
// is dropped. The program starts with every signal at its default action
// and none blocked, whatever the test's own settings.
class StartedProcess {
 public:
  explicit StartedProcess(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    err_fd_ = pipe_fds[0];
  }
  ~StartedProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
  }
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  // Reads stderr until it holds `text`; false when the program closed its
  // stderr (ended) first.
  bool WaitForOutput(const std::string& text) {
    while (err_.find(text) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  void Signal(int signal_number) {
    if (pid_ > 0) kill(pid_, signal_number);
  }
  // Waits for the end: exit_code -1 unless the program exited normally;
  // err holds all it wrote to stderr.
  ProcessResult Wait() {
    ProcessResult result;
    while (ReadSome()) {
    }
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    pid_ = -1;
    result.err = err_;
    return result;
  }

 private:
  bool ReadSome() {
    char buffer[4096];
    const ssize_t n = err_fd_ < 0 ? -1 : read(err_fd_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    err_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string err_;
};

}  // namespace nimbrel::testing
