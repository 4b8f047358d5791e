// Whole-process start to exit of a batch refused at parse: what every
// scripted call of the tool pays before it does any work.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "bench_timing.h"
#include "module_fixture.h"
#include "sim/module_config.h"

extern char** environ;

namespace {

int RunTool(const std::string& module) {
  std::string binary = NIMBREL_BINARY;
  const char* argv[] = {binary.c_str(), "--module", module.c_str(), "--ui", "text", "/b", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
  nimbrel::testing::TempDir temp;
  std::string module = (temp.path() / "module").string();
  std::string error;
  if (!nimbrel::sim::Module::Create(module, nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kImx6), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  constexpr int kRuns = 50;
  int exit_code = 0;
  double best = nimbrel::bench::BestSeconds(kRuns, [&] { exit_code = RunTool(module); });
  std::printf("refused batch, start to exit: %.2f ms (best of %d; exit code %d)\n", best * 1000, kRuns, exit_code);
  return exit_code == 0 ? 0 : 1;
}
