// Runs a program to its end and collects its output, for tests that drive
// the built binaries.
#pragma once

#include <fcntl.h>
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

}  // namespace nimbrel::testing
