// The command line: any UTF-16 text the module's shell could pass. Parses it
// on an i.MX6 module and splits every argument, as the batch runner would.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "fuzz_module.h"
#include "sim/module_config.h"

namespace {
std::unique_ptr<nimbrel::fuzzing::FuzzModule> g_module;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_module = std::make_unique<nimbrel::fuzzing::FuzzModule>(nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kImx6));
  g_module->Checkpoint();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char16_t> line(size / 2 + 1, 0);
  std::memcpy(line.data(), data, size / 2 * 2);
  g_module->Reset();
  ParseCommandLine(line.data());
  for (DWORD i = 0; i < g_CommandList.count; ++i) {
    if (g_CommandList.entries[i].command != CmdReboot) SplitCommandArgument(i);
  }
  return 0;
}
