// A small simulated module for the BSP, CPU and physical-memory tests: RAM,
// a CPU, a BSP over an in-memory data area, wired into the CE services for
// the length of one test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ce/windows.h"
#include "host/services.h"
#include "sim/bsp.h"
#include "sim/cpu.h"
#include "sim/memory_medium.h"
#include "sim/module_config.h"
#include "sim/physical_memory.h"
#include "src/common/kernel_codes.h"

namespace nimbrel::sim::testing {

constexpr uint32_t kRamBase = 0x10000000;
constexpr uint32_t kRamBytes = 1u << 20;
constexpr uint32_t kDataAreaBytes = 8192;
constexpr uint32_t kPage = PhysicalMemory::kPageBytes;

// A user-mode i.MX6 module with a 20-byte version reply; tests adjust
// config_ and call Start() again when they need another module.
class SimModuleTest : public ::testing::Test {
 protected:
  SimModuleTest() {
    config_.soc = SocKind::kImx6;
    config_.midr = 0x412FC09A;
    config_.privileged = false;
    config_.soc_code = 0x700000;
    config_.version_reply_bytes = 20;
    for (uint32_t i = 0; i < 5; ++i) config_.version_words[i] = 0x11111111 * (i + 1);
    config_.boot_info_product_id = 0x0000ABCD;
    config_.boot_info_flags = 0x2;
    config_.ram_base = kRamBase;
    config_.ram_bytes = kRamBytes;
  }

  void SetUp() override { Start(); }

  void TearDown() override {
    host::Services& services = host::CurrentServices();
    services.bsp = nullptr;
    services.memory = nullptr;
    services.cpu = nullptr;
  }

  // Builds the module from config_ (dropping any earlier one) and installs it.
  void Start() {
    TearDown();
    bsp_.reset();
    memory_ = PhysicalMemory::Create(config_.ram_base, config_.ram_bytes);
    ASSERT_NE(memory_, nullptr);
    cpu_ = std::make_unique<Cpu>(config_.midr, config_.privileged);
    data_area_ = std::make_unique<MemoryMedium>(kDataAreaBytes);
    bsp_ = std::make_unique<Bsp>(config_, *data_area_, *memory_, *cpu_, [this] { ++reboots_; });
    host::Services& services = host::CurrentServices();
    services.bsp = bsp_.get();
    services.memory = memory_.get();
    services.cpu = cpu_.get();
  }

  // Issues a kernel-callback block of `words` words; returns the control
  // code's result and the 32-bit output word.
  BOOL Callback(std::initializer_list<uintptr_t> words, DWORD* result) {
    std::vector<uintptr_t> block(words);
    *result = 0;
    DWORD returned = 0;
    return KernelIoControl(IOCTL_BSP_KERNEL_CALLBACK, block.data(),
                           static_cast<DWORD>(block.size() * sizeof(uintptr_t)), result, sizeof *result, &returned);
  }

  KernelFunctionTable FunctionTable() {
    KernelFunctionTable table{};
    uintptr_t block[] = {KCB_COMMAND_GET_FUNCTION_TABLE};
    DWORD returned = 0;
    EXPECT_TRUE(KernelIoControl(IOCTL_BSP_KERNEL_CALLBACK, block, sizeof block, &table, sizeof table, &returned));
    return table;
  }

  // The data area as it stands.
  std::vector<uint8_t> DataArea() {
    std::vector<uint8_t> bytes(data_area_->size());
    EXPECT_TRUE(data_area_->Read(0, bytes.data(), bytes.size()));
    return bytes;
  }

  ModuleConfig config_;
  std::unique_ptr<PhysicalMemory> memory_;
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<MemoryMedium> data_area_;
  std::unique_ptr<Bsp> bsp_;
  int reboots_ = 0;
};

}  // namespace nimbrel::sim::testing
