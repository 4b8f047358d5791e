// Identification of the running module: SoC, processor, module family,
// versions, and raw reads of the BSP's configuration data. Answers that
// cannot change while the process runs are cached.
#pragma once

#include "ce/types.h"

// SoC ids. 1 and 2 are recognised processors without a back end.
constexpr INT kSocIdXScale = 1;
constexpr INT kSocIdCortexA9 = 2;
constexpr INT kSocIdVybrid = 3;
constexpr INT kSocIdImx6 = 4;
constexpr INT kSocIdImx7 = 5;
constexpr INT kSocIdUnknown = -1;

// Bit n of a SoC mask stands for SoC id n. An id outside 0..31 (the
// unrecognised -1 above all) has no bit in any mask.
constexpr DWORD SocBit(INT socId) { return (socId >= 0 && socId < 32) ? (DWORD{1} << socId) : 0; }

constexpr DWORD kModuleFamilyKestrin = 0;
constexpr DWORD kModuleFamilyLumeth = 1;

// The BSP's version reply: five little-endian words; an older BSP answers
// only the first three.
struct BspVersionReply {
  DWORD word[5];
};
static_assert(sizeof(BspVersionReply) == 20);
constexpr DWORD kBspVersionReplyShortBytes = 12;

// The i.MX6 boot-information block in RAM.
constexpr DWORD kBootInfoPhysicalAddress = 0x10001000;
constexpr DWORD kBootInfoBytes = 16;
constexpr DWORD kBootInfoFlagsOffset = 12;
constexpr DWORD kBootInfoFlagBootPartition = 0x2;

// The SoC id of the running module (see the ids above). Cached after the
// first recognised answer; an unrecognised module is asked again each time.
INT GetSocId();
// The processor id the SoC id is derived from. Cached after the first
// answer other than 0xFFFFFFFF.
DWORD GetProcessorId();
// The CPU's main ID register, read in kernel mode. Cached once non-zero.
DWORD ReadMainIdRegister();
// kModuleFamilyKestrin or kModuleFamilyLumeth. Cached after the first call.
DWORD GetModuleFamily();
// Bit 1 of the boot-information flags word. Only meaningful on i.MX6, after
// GetProcessorId has mapped the block; FALSE when it is not mapped.
BOOL IsBootInfoFlagSet();
// Reads `size` bytes at `offset` of the BSP's configuration data into
// `buffer`. Returns the byte count delivered, 0 on failure. At offset 0 the
// MAC address comes out as bytes 0 to 5.
DWORD ReadConfigBlock(DWORD offset, void* buffer, DWORD size);

// Forgets every cached answer, as a new process on another module would
// start. The host calls it when it opens a session.
void ResetIdentificationCaches();
