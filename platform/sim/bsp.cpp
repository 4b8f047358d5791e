/*
 * Answers the control codes sent to the simulated BSP. IoControl records the code, applies the
 * configured failures and looks up a handler in kCodes; the handler checks the request, works on
 * the data area, physical memory or registry kernel, and leaves its byte count or error in the
 * Request for IoControl to pass on. A kernel callback goes one step further: its words can name a
 * kernel routine modelled here or a function of the process, which then runs in kernel mode. The
 * log of issued codes and the list of failing kernel functions share issued_mutex_.
 */
#include "sim/bsp.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ce/kernel_api.h"
#include "sim/board.h"
#include "sim/cpu.h"
#include "sim/guest_error_log.h"
#include "sim/imx7_nand_kernel.h"
#include "sim/medium.h"
#include "sim/physical_memory.h"
#include "src/common/kernel_codes.h"
#include "src/common/lib_cmn_fn.h"

namespace nimbrel::sim {

namespace {

// Callback words are pointer-sized and may be 64 bits on the host, while DWORD arguments are 32;
// words above this limit are refused because the cast would drop their upper half.
constexpr uintptr_t kWordLimit = std::numeric_limits<uint32_t>::max();

// The kernel function table hands out the addresses of these words: distinct,
// never null and never the address of a function of the process, so a call
// block's routine word tells a kernel routine from a process one.
const uint32_t kKernelRoutineMarks[KERNEL_FUNCTION_COUNT] = {};

// Only the address matters: it serves as a token that KernelRoutineIndex turns back into the
// index, and it must not be called.
uintptr_t KernelRoutineAddress(DWORD index) { return reinterpret_cast<uintptr_t>(&kKernelRoutineMarks[index]); }

// The table index of a routine word, or KERNEL_FUNCTION_COUNT for a process routine.
DWORD KernelRoutineIndex(uintptr_t routine) {
  for (DWORD index = 0; index < KERNEL_FUNCTION_COUNT; ++index) {
    if (routine == KernelRoutineAddress(index)) return index;
  }
  return KERNEL_FUNCTION_COUNT;
}

void PutLe32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool Fail(DWORD* error, DWORD code) {
  *error = code;
  return false;
}

// The output buffer must hold `bytes`.
bool CheckOutput(void* out, DWORD outSize, DWORD bytes, DWORD* error) {
  // The null test comes first, so a null buffer of size 0 is an invalid parameter and not a short
  // buffer.
  if (out == nullptr && bytes != 0) return Fail(error, ERROR_INVALID_PARAMETER);
  if (outSize < bytes) return Fail(error, ERROR_INSUFFICIENT_BUFFER);
  return true;
}

}  // namespace

const Bsp::CodeRow Bsp::kCodes[] = {
    {IOCTL_HAL_REBOOT, &Bsp::Reboot},
    {IOCTL_BSP_GET_VERSION, &Bsp::GetVersion},
    {IOCTL_BSP_GET_SOC_CODE, &Bsp::GetSocCode},
    {IOCTL_BSP_READ_DATA_AREA, &Bsp::ReadDataArea},
    {IOCTL_BSP_READ_DATA_AREA_RECORD, &Bsp::ReadDataAreaRecord},
    {IOCTL_BSP_WRITE_DATA_AREA_RECORD, &Bsp::WriteDataAreaRecord},
    {IOCTL_BSP_PREPARE_LAYOUT_RECORD, &Bsp::PrepareLayoutRecord},
    // The kernel's registry blocks: modelled on the NAND boards (elsewhere
    // the codes are refused as not supported).
    {IOCTL_BSP_READ_REGISTRY, &Bsp::ReadRegistry},
    {IOCTL_BSP_WRITE_REGISTRY, &Bsp::WriteRegistry},
    {IOCTL_BSP_KERNEL_CALLBACK, &Bsp::KernelCallback},
};

Bsp::Bsp(const ModuleConfig& config, Medium& dataArea, PhysicalMemory& memory, Cpu& cpu, RebootHook reboot)
    : config_(config), data_area_(dataArea), memory_(memory), cpu_(cpu), reboot_(std::move(reboot)) {
  if (const std::optional<uint32_t> phys = BoardOf(config_).boot_info_phys) WriteBootInfo(*phys);
}

void Bsp::WriteBootInfo(uint32_t phys) {
  uint8_t block[kBootInfoBytes] = {};
  PutLe32(block, config_.boot_info_product_id);
  PutLe32(block + kBootInfoFlagsOffset, config_.boot_info_flags);
  // Rounds down to the page, which needs kPageBytes to be a power of two. The page is reserved
  // before the block is written, and a failed reservation skips the write; either failure is only
  // logged, so construction still completes.
  const uint32_t page = phys & ~(PhysicalMemory::kPageBytes - 1);
  if (!memory_.ReserveFirmwareRange(page, PhysicalMemory::kPageBytes) || !memory_.WritePhys(phys, block, sizeof block)) {
    DefaultGuestErrorLog().Reportf("bsp", "no free RAM for the boot-information block at 0x%08X", phys);
  }
}

BOOL Bsp::IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned, DWORD* error) {
  {
    // The lock ends with this block because a kernel callback takes the same mutex again in
    // RunKernelRoutine. Recording comes before any check, so refused codes show up in Issued too.
    std::lock_guard lock(issued_mutex_);
    issued_.push_back(IssuedCode{code, inSize, outSize});
  }
  *returned = 0;
  const auto& failing = config_.failing_kernel_codes;
  // Checked ahead of the table, so a configured failure leaves no side effect of the handler
  // behind.
  if (std::find(failing.begin(), failing.end(), code) != failing.end()) return Fail(error, ERROR_GEN_FAILURE);
  for (const CodeRow& row : kCodes) {
    if (row.code != code) continue;
    Request request{in, inSize, out, outSize, 0, ERROR_SUCCESS};
    // A handler that returns false must have set request.error, or the caller sees a failure with
    // ERROR_SUCCESS. Its byte count is dropped, so *returned stays 0.
    if (!(this->*row.handler)(request)) return Fail(error, request.error);
    *returned = request.returned;
    return TRUE;
  }
  return Fail(error, ERROR_NOT_SUPPORTED);
}

std::vector<Bsp::IssuedCode> Bsp::Issued() const {
  std::lock_guard lock(issued_mutex_);
  return issued_;
}

void Bsp::ClearIssued() {
  std::lock_guard lock(issued_mutex_);
  issued_.clear();
}

bool Bsp::Reboot(Request& request) {
  if (reboot_) reboot_();
  // A reboot that comes back to the caller counts as failed, also when no hook is set.
  return Fail(&request.error, ERROR_GEN_FAILURE);
}

bool Bsp::GetVersion(Request& request) {
  const DWORD known = std::min(config_.version_reply_bytes, BSP_VERSION_REPLY_BYTES);
  if (known == 0) return Fail(&request.error, ERROR_NOT_SUPPORTED);
  // The buffer picks the reply form: the full one when it holds it, else the
  // older three words. A BSP that has only the older form refuses the full
  // one, which is how callers tell the two apart.
  const DWORD bytes =
      request.out_size >= BSP_VERSION_REPLY_BYTES ? BSP_VERSION_REPLY_BYTES : BSP_VERSION_REPLY_OLD_BYTES;
  if (!CheckOutput(request.out, request.out_size, bytes, &request.error)) return false;
  // With only the older form known, a full-sized buffer ends here with ERROR_INVALID_PARAMETER,
  // and a second call with room for just three words succeeds. A buffer between the two sizes gets
  // the older form.
  if (bytes > known) return Fail(&request.error, ERROR_INVALID_PARAMETER);
  uint8_t reply[BSP_VERSION_REPLY_BYTES] = {};
  for (int i = 0; i < 5; ++i) PutLe32(reply + 4 * i, config_.version_words[i]);
  std::memcpy(request.out, reply, bytes);
  request.returned = bytes;
  return true;
}

bool Bsp::GetSocCode(Request& request) {
  if (!config_.soc_code) return Fail(&request.error, ERROR_NOT_SUPPORTED);
  if (!CheckOutput(request.out, request.out_size, 4, &request.error)) return false;
  PutLe32(static_cast<uint8_t*>(request.out), *config_.soc_code);
  request.returned = 4;
  return true;
}

uint32_t Bsp::AreaBytes() const {
  return static_cast<uint32_t>(std::min<uint64_t>(data_area_.size(), std::numeric_limits<uint32_t>::max()));
}

bool Bsp::ReadArea(Request& request, DWORD offset, void* buffer, DWORD length) {
  if (offset >= AreaBytes()) return Fail(&request.error, ERROR_INVALID_PARAMETER);
  // A read across the end is shortened, not refused: in an area of 100 bytes, offset 90 with
  // length 64 returns 10 bytes. The test above keeps the subtraction from wrapping.
  length = std::min(length, AreaBytes() - offset);
  if (buffer == nullptr && length != 0) return Fail(&request.error, ERROR_INVALID_PARAMETER);
  if (length != 0 && !data_area_.Read(offset, buffer, length)) return Fail(&request.error, ERROR_READ_FAULT);
  request.returned = length;
  return true;
}

bool Bsp::ReadDataArea(Request& request) {
  DWORD offset = 0;
  if (request.in == nullptr || request.in_size < sizeof offset) return Fail(&request.error, ERROR_INVALID_PARAMETER);
  std::memcpy(&offset, request.in, sizeof offset);
  // The NAND kernel is told before the bytes are read, so that anything it does to the data area
  // shows in this very read. Only a read that starts exactly at the record triggers it.
  if (nand_kernel_ != nullptr && offset == BSP_DATA_AREA_LAYOUT_RECORD) nand_kernel_->BeforeLayoutRead();
  return ReadArea(request, offset, request.out, request.out_size);
}

bool Bsp::ReadDataAreaRecord(Request& request) {
  BspDataAreaRequest record{};
  if (request.in == nullptr || request.in_size < sizeof record) return Fail(&request.error, ERROR_INVALID_PARAMETER);
  std::memcpy(&record, request.in, sizeof record);
  // The smaller of the two sizes wins, so a short output buffer gets a partial record and no
  // error; the returned count tells the length.
  return ReadArea(request, record.offset, request.out, std::min(record.size, request.out_size));
}

bool Bsp::WriteDataAreaRecord(Request& request) {
  BspDataAreaRequest record{};
  if (request.in == nullptr || request.in_size < sizeof record) return Fail(&request.error, ERROR_INVALID_PARAMETER);
  std::memcpy(&record, request.in, sizeof record);
  const uint32_t area = AreaBytes();
  // Comparing the size with the room left avoids a sum that could wrap: offset 0xFFFFFFF0 plus
  // size 0x20 would come out as 0x10. Unlike a read, a write that crosses the end is refused
  // whole.
  if (record.offset > area || record.size > area - record.offset || (record.buffer == nullptr && record.size != 0)) {
    return Fail(&request.error, ERROR_INVALID_PARAMETER);
  }
  if (record.size != 0 && !data_area_.Write(record.offset, record.buffer, record.size)) {
    return Fail(&request.error, ERROR_WRITE_FAULT);
  }
  return true;
}

// The record lives in the data area already: nothing to gather.
bool Bsp::PrepareLayoutRecord(Request&) { return true; }


// The registry image goes into the caller's buffer, which comes as the
// input; the returned size is its length.
bool Bsp::ReadRegistry(Request& request) {
  if (registry_kernel_ == nullptr) return Fail(&request.error, ERROR_NOT_SUPPORTED);
  if (request.in == nullptr) return Fail(&request.error, ERROR_INVALID_PARAMETER);
  const std::optional<std::string> image = registry_kernel_->LoadRegistryImage();
  if (!image) return Fail(&request.error, ERROR_FILE_NOT_FOUND);
  // Here in_size is the capacity of the buffer; a larger image is refused before any byte is
  // copied.
  if (image->size() > request.in_size) return Fail(&request.error, ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(request.in, image->data(), image->size());
  request.returned = static_cast<DWORD>(image->size());
  return true;
}

bool Bsp::WriteRegistry(Request& request) {
  if (registry_kernel_ == nullptr) return Fail(&request.error, ERROR_NOT_SUPPORTED);
  if (request.in == nullptr && request.in_size != 0) return Fail(&request.error, ERROR_INVALID_PARAMETER);
  const std::string image(static_cast<const char*>(request.in), request.in_size);
  return registry_kernel_->StoreRegistryImage(image) || Fail(&request.error, ERROR_WRITE_FAULT);
}

bool Bsp::KernelCallback(Request& request) {
  if (request.in == nullptr || request.in_size % sizeof(uintptr_t) != 0) {
    return Fail(&request.error, ERROR_INVALID_PARAMETER);
  }
  const DWORD count = request.in_size / sizeof(uintptr_t);
  if (count == 0 || count > KCB_MAX_WORDS) return Fail(&request.error, ERROR_INVALID_PARAMETER);
  // Zero-filled, so words the caller did not send read as 0, and CallRoutine can look at words[1]
  // before it checks the count. The bound on count above keeps the copy inside the array.
  uintptr_t words[KCB_MAX_WORDS] = {};
  std::memcpy(words, request.in, request.in_size);

  switch (words[0]) {
    case KCB_COMMAND_CALL:
      return CallRoutine(request, words, count);
    case KCB_COMMAND_VIRTUAL_COPY: {
      if (count != KCB_VIRTUAL_COPY_WORDS || words[3] > kWordLimit || words[4] > kWordLimit) {
        return Fail(&request.error, ERROR_INVALID_PARAMETER);
      }
      // Checked before the mapping is made, so that a request with a bad output buffer changes
      // nothing.
      if (!CheckOutput(request.out, request.out_size, 4, &request.error)) return false;
      const BOOL copied = memory_.VirtualCopy(reinterpret_cast<void*>(words[1]), words[2], static_cast<DWORD>(words[3]),
                                              static_cast<DWORD>(words[4]), &request.error);
      if (!copied) return false;
      PutLe32(static_cast<uint8_t*>(request.out), TRUE);
      request.returned = 4;
      return true;
    }
    case KCB_COMMAND_GET_FUNCTION_TABLE: {
      KernelFunctionTable table{};
      if (count != 1) return Fail(&request.error, ERROR_INVALID_PARAMETER);
      if (!CheckOutput(request.out, request.out_size, sizeof table, &request.error)) return false;
      for (DWORD index = 0; index < KERNEL_FUNCTION_COUNT; ++index) table.entries[index] = KernelRoutineAddress(index);
      std::memcpy(request.out, &table, sizeof table);
      request.returned = sizeof table;
      return true;
    }
    default:
      return Fail(&request.error, ERROR_INVALID_PARAMETER);
  }
}

bool Bsp::CallRoutine(Request& request, const uintptr_t* words, DWORD count) {
  const uintptr_t routine = words[1];
  if (count < KCB_MIN_CALL_WORDS || routine == 0) return Fail(&request.error, ERROR_INVALID_PARAMETER);
  if (!CheckOutput(request.out, request.out_size, 4, &request.error)) return false;
  const uintptr_t args[5] = {words[2], words[3], words[4], words[5], words[6]};
  uintptr_t result = 0;
  const DWORD index = KernelRoutineIndex(routine);
  if (index < KERNEL_FUNCTION_COUNT) {
    result = RunKernelRoutine(index, args);
  } else {
    // Only a routine of the process needs this scope, as it runs as real code; the modelled ones
    // are plain calls into this class. It ends with the branch, before the result is stored.
    Cpu::KernelModeScope kernel_mode(cpu_);
    result = reinterpret_cast<KernelRoutine>(routine)(args[0], args[1], args[2], args[3], args[4]);
  }
  // The target's registers are 32 bits wide.
  PutLe32(static_cast<uint8_t*>(request.out), static_cast<uint32_t>(result));
  request.returned = 4;
  return true;
}

// From then on the routine returns 0 without running, while the control code itself still succeeds
// with that 0 as its result.
void Bsp::FailKernelFunction(DWORD index) {
  std::lock_guard lock(issued_mutex_);
  failing_functions_.push_back(index);
}

uintptr_t Bsp::RunKernelRoutine(DWORD index, const uintptr_t (&args)[5]) {
  {
    std::lock_guard lock(issued_mutex_);
    if (std::find(failing_functions_.begin(), failing_functions_.end(), index) != failing_functions_.end()) return 0;
  }
  switch (index) {
    case KERNEL_FUNCTION_ALLOC_PHYS_MEM: {
      // The first four arguments are narrowed to DWORD below, and the fifth is the address that
      // receives the physical address, so it may not be 0.
      if (args[0] > kWordLimit || args[1] > kWordLimit || args[2] > kWordLimit || args[3] > kWordLimit ||
          args[4] == 0) {
        DefaultGuestErrorLog().Report("bsp", "bad arguments to the physical-memory allocator");
        return 0;
      }
      uint32_t phys = 0;
      DWORD error = ERROR_SUCCESS;
      void* kernel_address =
          memory_.AllocPhysMem(static_cast<DWORD>(args[0]), static_cast<DWORD>(args[1]), static_cast<DWORD>(args[2]),
                               static_cast<DWORD>(args[3]), &phys, &error);
      if (kernel_address == nullptr) return 0;
      // Copied only on success: a failed allocation returns 0 and leaves the variable at args[4]
      // untouched.
      const ULONG phys_out = phys;
      std::memcpy(reinterpret_cast<void*>(args[4]), &phys_out, sizeof phys_out);
      return reinterpret_cast<uintptr_t>(kernel_address);
    }
    case KERNEL_FUNCTION_HAND_OVER_PHYS_MEM:
      return memory_.HandOverToMappings(args[0]) ? 1 : 0;
    default:
      DefaultGuestErrorLog().Reportf("bsp", "kernel routine %u is not modelled", index);
      return 0;
  }
}

}  // namespace nimbrel::sim
