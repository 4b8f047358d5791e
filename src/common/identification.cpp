/*
 * Tells which processor, SoC and module family the process runs on, and reads raw bytes of the BSP
 * data area. The main ID register leads to a processor id, which the BSP's SoC code or the i.MX6
 * product id may replace, and kProcessorTable turns the result into a SoC id. The answers and the
 * mapped boot-information block live in g_cache. IsBootInfoFlagSet relies on an earlier
 * GetProcessorId to map that block; ReadConfigBlock uses no cache.
 */
#include "ce/windows.h"
#include "src/KernelCallback/kernel_callback.h"
#include "src/common/byte_order.h"
#include "src/common/module_products.h"
#include "src/common/kernel_codes.h"
#include "src/common/lib_cmn_fn.h"

namespace {

// Also the cache's mark for not computed yet, so a failed computation is tried again on the next
// GetProcessorId.
constexpr DWORD kProcessorIdNone = 0xFFFFFFFF;
// Main ID register >> 4 of the cores the tool tells apart.
constexpr DWORD kCoreCortexA5 = 0x410FC05;
constexpr DWORD kCoreCortexA7 = 0x410FC07;
constexpr DWORD kCoreCortexA9r1 = 0x411FC09;
constexpr DWORD kCoreCortexA9r2 = 0x412FC09;
constexpr DWORD kImx6ProcessorIdBase = 0x200;

// The defaults mean not asked yet. The family needs its own flag because its default, 0, is also a
// real answer.
struct IdentificationCache {
  DWORD midr = 0;
  DWORD processorId = kProcessorIdNone;
  INT socId = kSocIdUnknown;
  bool familyKnown = false;
  DWORD family = kModuleFamilyKestrin;
  const volatile BYTE* bootInfo = nullptr;
};
IdentificationCache g_cache;

struct ProcessorRow {
  DWORD processorId;
  INT socId;
};
// A Cortex-A5 or A7 id has no row, so a module whose BSP refuses the SoC code stays kSocIdUnknown.
const ProcessorRow kProcessorTable[] = {
    {0x200, kSocIdImx6},     {0x201, kSocIdImx6},     {0x202, kSocIdImx6},          {0x203, kSocIdImx6},
    {0x11, kSocIdXScale},    {0x2, kSocIdXScale},     {0x8, kSocIdXScale},          {0x9, kSocIdXScale},
    {0x500000, kSocIdVybrid}, {0x610000, kSocIdVybrid}, {0x700000, kSocIdImx7},     {0x710000, kSocIdImx7},
    {kCoreCortexA9r1, kSocIdCortexA9}, {kCoreCortexA9r2, kSocIdCortexA9},
};

// The one-instruction routine the kernel runs for a user-mode caller.
uintptr_t ReadMidrRoutine(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return ReadCoprocessor15(0, 0, 0, 0);
}

bool AskSocCode(DWORD* code) {
  DWORD answer = 0;
  DWORD returned = 0;
  if (!KernelIoControl(IOCTL_BSP_GET_SOC_CODE, nullptr, 0, &answer, sizeof(answer), &returned)) return false;
  *code = answer;
  return true;
}

// The processor id of an i.MX6 module, from the product id of its
// boot-information block; kProcessorIdNone when the product is unknown or
// the block cannot be mapped.
DWORD Imx6ProcessorId() {
  if (g_cache.bootInfo == nullptr) {
    g_cache.bootInfo = static_cast<const volatile BYTE*>(MapPhysical(kBootInfoPhysicalAddress, kBootInfoBytes));
  }
  if (g_cache.bootInfo == nullptr) return kProcessorIdNone;
  DWORD moduleClass = Imx6ProductClass(LoadLe32(g_cache.bootInfo));
  // Class 0 is tested first because the sum would give 0x1FF, which looks like an id; classes 1 to
  // 4 give 0x200 to 0x203.
  return moduleClass == 0 ? kProcessorIdNone : kImx6ProcessorIdBase + moduleClass - 1;
}

DWORD ComputeProcessorId() {
  // The shift drops the revision digit, so 0x412FC09A and 0x412FC091 both become 0x412FC09.
  DWORD id = ReadMainIdRegister() >> 4;
  DWORD code = 0;
  switch (id) {
    case kCoreCortexA5:
    case kCoreCortexA7:
      return AskSocCode(&code) ? code : id;
    case kCoreCortexA9r2:
      // Only whether the BSP answers counts on i.MX6; the product id decides.
      return AskSocCode(&code) ? Imx6ProcessorId() : id;
    case kCoreCortexA9r1:
      return id;
    default:
      // An architecture digit of 5 keeps just the low six bits: register 0x69054117 gives id
      // 0x6905411, then 0x11, a kSocIdXScale row.
      return ((id >> 12) & 0xF) == 5 ? (id & 0x3F) : id;
  }
}

}  // namespace

DWORD ReadMainIdRegister() {
  if (g_cache.midr != 0) return g_cache.midr;
  if (IsPrivileged()) {
    g_cache.midr = ReadCoprocessor15(0, 0, 0, 0);
  } else {
    const uintptr_t block[] = {KCB_COMMAND_CALL, reinterpret_cast<uintptr_t>(&ReadMidrRoutine), 0};
    g_cache.midr = static_cast<DWORD>(Kcb_DoKernelCallBack(block, sizeof(block)));
  }
  return g_cache.midr;
}

DWORD GetProcessorId() {
  if (g_cache.processorId == kProcessorIdNone) g_cache.processorId = ComputeProcessorId();
  return g_cache.processorId;
}

INT GetSocId() {
  if (g_cache.socId != kSocIdUnknown) return g_cache.socId;
  DWORD processorId = GetProcessorId();
  for (const ProcessorRow& row : kProcessorTable) {
    if (row.processorId == processorId) {
      g_cache.socId = row.socId;
      break;
    }
  }
  return g_cache.socId;
}

DWORD GetModuleFamily() {
  if (!g_cache.familyKnown) {
    DWORD reply[3] = {};
    DWORD returned = 0;
    // The result is not needed: a refusal that writes nothing leaves the zeroed reply, which reads
    // as Kestrin and is cached.
    KernelIoControl(IOCTL_BSP_GET_VERSION, nullptr, 0, reply, sizeof(reply), &returned);
    g_cache.family = (reply[0] >> 16) == kModuleFamilyLumeth ? kModuleFamilyLumeth : kModuleFamilyKestrin;
    g_cache.familyKnown = true;
  }
  return g_cache.family;
}

BOOL IsBootInfoFlagSet() {
  if (g_cache.bootInfo == nullptr) return FALSE;
  return (LoadLe32(g_cache.bootInfo + kBootInfoFlagsOffset) & kBootInfoFlagBootPartition) != 0 ? TRUE : FALSE;
}

DWORD ReadConfigBlock(DWORD offset, void* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return 0;
  DWORD returned = 0;
  DWORD in = offset;
  if (KernelIoControl(IOCTL_BSP_READ_DATA_AREA, &in, sizeof(in), buffer, size, &returned) && returned != 0) {
    // This code leaves a gap byte inside the MAC address at offset 3.
    if (offset == 0 && size >= 7) {
      // Bytes a b c gap d e f become a b c d e f f. Byte 6 is read, hence the minimum size of 7;
      // the returned count still includes the gap.
      auto* bytes = static_cast<BYTE*>(buffer);
      bytes[3] = bytes[4];
      bytes[4] = bytes[5];
      bytes[5] = bytes[6];
    }
    return returned;
  }
  BspDataAreaRequest request = {offset, buffer, size};
  returned = 0;
  if (KernelIoControl(IOCTL_BSP_READ_DATA_AREA_RECORD, &request, sizeof(request), buffer, size, &returned)) {
    return returned;
  }
  return 0;
}

void ResetIdentificationCaches() { g_cache = IdentificationCache{}; }
