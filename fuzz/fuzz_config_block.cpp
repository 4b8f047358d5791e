// The config-block file: any bytes a user could put in a "*.cfg" file. Each
// input is written to the module and given to the config-block writer of an
// i.MX6 module that boots from its boot partition (the flow with the size
// query and the partition switch). A file that is accepted must have put its
// block at the end of the boot partition.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ce/windows.h"
#include "fuzz_module.h"
#include "sim/module_config.h"
#include "src/update_imx6/imx6_context.h"

namespace {

constexpr size_t kMagicBytes = 16;
constexpr size_t kBlockBytes = 0xFC00;
constexpr uint32_t kBootSectors = 0x100;

std::unique_ptr<nimbrel::fuzzing::FuzzModule> g_module;
Imx6Context g_context = {};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nimbrel::sim::ModuleConfig config = nimbrel::sim::PresetConfig(nimbrel::sim::SocKind::kImx6);
  config.boot_info_flags = 2;
  config.emmc_boot_sectors = kBootSectors;
  g_module = std::make_unique<nimbrel::fuzzing::FuzzModule>(config);
  GetSocId();  // maps the boot information the writer asks
  g_context.platform = Platform_Open();
  g_context.format = kImx6FormatRaw;
  g_module->Checkpoint();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_module->Reset();
  g_module->WriteFile("USB HD/IMAGES/fuzz.cfg", data, size);
  HANDLE file = CreateFileW(u"\\USB HD\\IMAGES\\fuzz.cfg", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) std::abort();
  const DWORD result = Imx6WriteConfigBlock(&g_context, file);
  CloseHandle(file);
  const bool valid = size >= kMagicBytes + kBlockBytes && std::memcmp(data, "KVLIMXCFGBLK1.00", kMagicBytes) == 0;
  if ((result != 0) != valid) std::abort();
  if (result != 0) {
    std::vector<uint8_t> block(kBlockBytes);
    auto& boot = g_module->module().boot_partition();
    if (!boot.Read((kBootSectors - 0x7F) * 512, block.data(), block.size()) ||
        std::memcmp(block.data(), data + kMagicBytes, kBlockBytes) != 0) {
      std::abort();
    }
  }
  return 0;
}
