// The board support package of the simulated module: the kernel control
// codes a process reaches with KernelIoControl, the BSP data area behind
// them, the kernel-callback service, reboot, and the boot-information block
// the firmware of some boards leaves in RAM (board.h; its layout is the
// system's, src/common/lib_cmn_fn.h).
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "ce/types.h"
#include "sim/module_config.h"

namespace nimbrel::sim {

class Cpu;
class Medium;
class PhysicalMemory;

class Imx7NandKernel;
class RegistryStore;

class Bsp {
 public:
  // Called for IOCTL_HAL_REBOOT. In the product it saves the module and ends
  // the process; when it returns, the reboot control code fails.
  using RebootHook = std::function<void()>;

  // One control code as issued, whatever its outcome.
  struct IssuedCode {
    DWORD code;
    DWORD in_size;
    DWORD out_size;
    bool operator==(const IssuedCode&) const = default;
  };

  // On a board with boot information, writes the block into RAM (product id
  // LE32 at 0, flags LE32 at 12, zeros between) and keeps its page from the
  // allocator (a guest error when RAM does not hold it). The other
  // objects must outlive the Bsp.
  Bsp(const ModuleConfig& config, Medium& dataArea, PhysicalMemory& memory, Cpu& cpu, RebootHook reboot);

  // Handles one control code, with the contract of Device::IoControl: TRUE
  // with *returned (never null) set to the output bytes delivered, or FALSE
  // with *error set (ERROR_NOT_SUPPORTED for an unknown code, ERROR_GEN_FAILURE
  // for a code the config makes fail). May be called from any thread; a
  // routine run for a kernel callback may issue codes itself.
  BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned, DWORD* error);

  // Every code issued so far, oldest first.
  std::vector<IssuedCode> Issued() const;
  void ClearIssued();

  // What the kernel does about the raw NAND of an i.MX7 NAND module
  // (imx7_nand_kernel.h); the Bsp asks it before it hands out the layout
  // record. Null (the default) on every other board.
  void SetNandKernel(Imx7NandKernel* kernel) { nand_kernel_ = kernel; }
  // The kernel that keeps the registry image in blocks of the raw NAND
  // (imx7_nand_kernel.h, vybrid/kernel.h), which the registry read and
  // write codes reach. Null (the default): the codes are refused as not
  // supported.
  void SetRegistryKernel(RegistryStore* kernel) { registry_kernel_ = kernel; }

  // Fault knob for tests: the kernel routine of table entry `index` returns
  // 0 (fails) from now on, without doing anything.
  void FailKernelFunction(DWORD index);

 private:
  std::vector<DWORD> failing_functions_;
  struct Request {
    void* in;
    DWORD in_size;
    void* out;
    DWORD out_size;
    DWORD returned;
    DWORD error;
  };
  using Handler = bool (Bsp::*)(Request&);
  struct CodeRow {
    DWORD code;
    Handler handler;
  };
  static const CodeRow kCodes[];

  bool Reboot(Request& request);
  bool GetVersion(Request& request);
  bool GetSocCode(Request& request);
  bool ReadDataArea(Request& request);
  bool ReadDataAreaRecord(Request& request);
  bool WriteDataAreaRecord(Request& request);
  bool PrepareLayoutRecord(Request& request);
  bool ReadRegistry(Request& request);
  bool WriteRegistry(Request& request);
  bool KernelCallback(Request& request);

  // Copies `length` bytes of the data area from `offset`; false (with the
  // error set) when the range leaves the area or the medium fails.
  bool ReadArea(Request& request, DWORD offset, void* buffer, DWORD length);
  uint32_t AreaBytes() const;
  bool CallRoutine(Request& request, const uintptr_t* words, DWORD count);
  // A routine of the kernel function table, given its index.
  uintptr_t RunKernelRoutine(DWORD index, const uintptr_t (&args)[5]);
  void WriteBootInfo(uint32_t phys);

  const ModuleConfig config_;
  Medium& data_area_;
  PhysicalMemory& memory_;
  Cpu& cpu_;
  RebootHook reboot_;
  Imx7NandKernel* nand_kernel_ = nullptr;
  RegistryStore* registry_kernel_ = nullptr;

  mutable std::mutex issued_mutex_;  // also guards failing_functions_
  std::vector<IssuedCode> issued_;
};

}  // namespace nimbrel::sim
