// Whole-process start to exit of a batch refused at parse: what every
// scripted call of the tool pays before it does any work, next to the
// cheapest process there is, /bin/true, in the same run.
#include <cstdio>
#include <string>

#include "bench_module.h"
#include "bench_timing.h"

int main() {
  const nimbrel::bench::BenchModule bench_module;
  const std::string module = bench_module.dir().string();
  constexpr int kRounds = 101;
  int tool_exit = -1;
  int true_exit = -1;
  const std::vector<double> medians = nimbrel::bench::InterleavedMedians(
      kRounds, {[&] { tool_exit = nimbrel::bench::RunQuiet({NIMBREL_BINARY, "--module", module, "--ui", "text", "/b"}); },
                [&] { true_exit = nimbrel::bench::RunQuiet({"/bin/true"}); }});
  std::printf("refused batch (nimbrel /b), start to exit: %.2f ms median of %d (exit code %d; aim: 2 ms or less)\n",
              medians[0] * 1000, kRounds, tool_exit);
  std::printf("/bin/true, start to exit:                   %.2f ms median of %d\n", medians[1] * 1000, kRounds);
  std::printf("ratio (/bin/true / nimbrel /b): %.2f\n", medians[1] / medians[0]);
  return tool_exit == 0 && true_exit == 0 ? 0 : 1;
}
