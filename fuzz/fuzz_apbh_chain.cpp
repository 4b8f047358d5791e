// Random descriptor chains into the APBH DMA model, driving the GPMI, the BCH
// engine and a small NAND chip. The input is a list of descriptor records
// laid into fixed slots of RAM, so links and buffers mostly land in RAM and
// the walk gets past the first descriptor:
//
//   byte 0       fault bits: 1 never ready, 2 BCH no-complete, 4 raw mode
//   then records of 31 bytes:
//     u8   next slot (>= kSlots: a link out of RAM)
//     u32  command word
//     u16  buffer offset in RAM (for a sense descriptor: its target slot)
//     6 x u32 PIO words (payload and auxiliary addresses folded into RAM)
//
// In raw mode the bytes after byte 0 are copied into RAM as they are and
// the chain starts at their first byte.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/guest_error_log.h"
#include "sim/memory_medium.h"
#include "sim/nand/nand_hardware.h"
#include "sim/physical_memory.h"

namespace {

using nimbrel::sim::Apbh;
using nimbrel::sim::NandChip;
using nimbrel::sim::NandHardware;

constexpr uint32_t kRamBase = 0x80000000;
constexpr uint32_t kRamBytes = 0x40000;
constexpr uint32_t kChainBase = kRamBase + 0x1000;
constexpr uint32_t kSlotBytes = 36;  // 3 words + 6 PIO words
constexpr uint32_t kSlots = 64;
constexpr size_t kRecordBytes = 1 + 4 + 2 + 6 * 4;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

struct Rig {
  nimbrel::sim::GuestErrorLog log{[](std::string_view) {}};
  nimbrel::sim::MemoryMedium nand{uint64_t{4} * NandChip::kPagesPerBlock * NandChip::kPageBytes};
  std::unique_ptr<nimbrel::sim::PhysicalMemory> memory = nimbrel::sim::PhysicalMemory::Create(kRamBase, kRamBytes);
  std::unique_ptr<NandHardware> hw = std::make_unique<NandHardware>(nand, *memory, nimbrel::sim::NandFaults{}, log);

  void Write(uint32_t base, uint32_t offset, uint32_t value) { hw->WriteRegister(base + offset, value); }
  void BringUp() {
    hw->Reset();
    Write(NandHardware::kApbhBase, 0x008, 0xC0000001);
    Write(NandHardware::kGpmiBase, 0x008, 0xC0000000);
    Write(NandHardware::kBchBase, 0x008, 0xC0000000);
    Write(NandHardware::kBchBase, 0x080, 0x030A2080);
    Write(NandHardware::kBchBase, 0x090, 0x08702080);
  }
};

Rig* g_rig = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_rig = new Rig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Rig& rig = *g_rig;
  rig.hw->faults() = {};
  rig.hw->faults().never_ready = (data[0] & 1) != 0;
  rig.hw->faults().bch_no_complete = (data[0] & 2) != 0;
  rig.BringUp();
  std::vector<uint8_t> ram(kRamBytes - (kChainBase - kRamBase), 0);
  if (data[0] & 4) {
    std::memcpy(ram.data(), data + 1, std::min(size - 1, ram.size()));
  } else {
    const uint8_t* record = data + 1;
    for (uint32_t slot = 0; slot < kSlots && record + kRecordBytes <= data + size; ++slot, record += kRecordBytes) {
      uint32_t words[9];
      const uint32_t next_slot = record[0];
      words[0] = next_slot < kSlots ? kChainBase + next_slot * kSlotBytes : Le32(record + 1) | 3;
      words[1] = Le32(record + 1);
      const uint32_t buffer = record[5] | record[6] << 8;
      words[2] = (words[1] & Apbh::kCommandOpMask) == Apbh::kOpSense ? kChainBase + (buffer % kSlots) * kSlotBytes
                                                                      : kRamBase + buffer;
      for (int i = 0; i < 6; ++i) words[3 + i] = Le32(record + 7 + 4 * i);
      words[7] = kRamBase + words[7] % kRamBytes;
      words[8] = kRamBase + words[8] % kRamBytes;
      std::memcpy(ram.data() + slot * kSlotBytes, words, sizeof words);
    }
  }
  rig.memory->WritePhys(kChainBase, ram.data(), ram.size());
  rig.Write(NandHardware::kApbhBase, Apbh::ChannelRegister(0, Apbh::kNxtCmdAr), kChainBase);
  rig.Write(NandHardware::kApbhBase, Apbh::ChannelRegister(0, Apbh::kSema), 1);
  return 0;
}
