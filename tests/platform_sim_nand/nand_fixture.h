// The i.MX7 NAND hardware on a sparse image in a temporary directory, over
// 1 MiB of RAM, with its guest errors captured; and a builder that lays the
// driver's descriptor chains (command words, buffers, PIO words) into RAM
// from a test, so chains are written here apart from any driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/file_medium.h"
#include "sim/guest_error_log.h"
#include "sim/nand/nand_hardware.h"
#include "sim/physical_memory.h"
#include "test_files.h"

namespace nimbrel::sim {

constexpr uint32_t kRamBase = 0x80000000;
constexpr uint32_t kRamBytes = 0x100000;
// Where the tests keep chains, parameter bytes and page buffers.
constexpr uint32_t kChainPhys = kRamBase + 0x1000;
constexpr uint32_t kParamPhys = kRamBase + 0x2000;  // command + address bytes, confirm, status
constexpr uint32_t kDataPhys = kRamBase + 0x4000;   // 2048-byte data area
constexpr uint32_t kAuxPhys = kDataPhys + 2048;     // auxiliary area
constexpr uint32_t kPageBytes = NandChip::kPageBytes;

// One descriptor. A sense descriptor's `branch` names the descriptor (by
// index) it continues with when the wait timed out.
struct Descriptor {
  uint32_t command;
  uint32_t buffer = 0;
  std::vector<uint32_t> pio = {};
  bool last = false;
  int branch = -1;
};

// The chain tail of every driver chain: S (success, buffer 1) then F
// (failure, buffer 0), both raising the completion flag and ending.
inline void AddTerminators(std::vector<Descriptor>& chain) {
  chain.push_back({0x48, 1, {}, true});
  chain.push_back({0x48, 0, {}, true});
}

class NandHardwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    medium_ = FileMedium::Create(dir_ / "nand.img", NandChip::kMediumBytes, &error);
    ASSERT_NE(medium_, nullptr) << error;
    memory_ = PhysicalMemory::Create(kRamBase, kRamBytes);
    ASSERT_NE(memory_, nullptr);
    hw_ = std::make_unique<NandHardware>(*medium_, *memory_, NandFaults{}, log_);
  }

  uint32_t Apbh(uint32_t offset) { return hw_->ReadRegister(NandHardware::kApbhBase + offset); }
  void Apbh(uint32_t offset, uint32_t value) { hw_->WriteRegister(NandHardware::kApbhBase + offset, value); }
  uint32_t Gpmi(uint32_t offset) { return hw_->ReadRegister(NandHardware::kGpmiBase + offset); }
  void Gpmi(uint32_t offset, uint32_t value) { hw_->WriteRegister(NandHardware::kGpmiBase + offset, value); }
  uint32_t Bch(uint32_t offset) { return hw_->ReadRegister(NandHardware::kBchBase + offset); }
  void Bch(uint32_t offset, uint32_t value) { hw_->WriteRegister(NandHardware::kBchBase + offset, value); }

  // Brings the blocks out of reset as a driver does and programs the layout
  // of the 2048 + 112-byte page.
  void BringUp() {
    Apbh(0x008, 0x80000000);
    Apbh(0x008, 0x40000000);
    Apbh(0x004, 0x80000000);
    ASSERT_EQ(Apbh(0x000) & 0x40000000, 0x40000000u);
    Apbh(0x008, 0x80000000);
    Apbh(0x008, 0x40000000);
    Apbh(0x008, 0x1);  // channel 0 clock on
    Gpmi(0x008, 0xC0000000);
    Gpmi(0x004, 0x80000000);
    ASSERT_EQ(Gpmi(0x000) & 0x40000000, 0x40000000u);
    Gpmi(0x008, 0xC0000000);
    Bch(0x008, 0xC0000000);
    Bch(0x080, 0x030A2080);
    Bch(0x090, 0x08702080);
    Bch(0x070, 0);
  }

  // Lays the chain out from kChainPhys, each descriptor linking to the one
  // after it unless it is last. Returns each descriptor's address.
  std::vector<uint32_t> Place(const std::vector<Descriptor>& chain, uint32_t base = kChainPhys) {
    std::vector<uint32_t> addresses;
    uint32_t at = base;
    for (const Descriptor& d : chain) {
      addresses.push_back(at);
      at += 4 * (3 + static_cast<uint32_t>(d.pio.size()));
    }
    for (size_t i = 0; i < chain.size(); ++i) {
      const Descriptor& d = chain[i];
      std::vector<uint32_t> words = {d.last || i + 1 == chain.size() ? 0 : addresses[i + 1], d.command,
                                     d.branch >= 0 ? addresses[d.branch] : d.buffer};
      words.insert(words.end(), d.pio.begin(), d.pio.end());
      EXPECT_TRUE(memory_->WritePhys(addresses[i], words.data(), 4 * words.size()));
    }
    return addresses;
  }

  // Starts channel 0 at `first` as the driver does and says whether the
  // completion flag came.
  bool Run(uint32_t first = kChainPhys) {
    Apbh(0x030, (Apbh(0x030) & 0xFFFF) | 1u << 16);
    Apbh(0x018, 1);
    Apbh(0x100 + 0x10, first);
    Apbh(0x100 + 0x40, 1);
    return (Apbh(0x010) & 1) != 0;
  }

  void Params(const std::vector<uint8_t>& bytes, uint32_t at = kParamPhys) {
    ASSERT_TRUE(memory_->WritePhys(at, bytes.data(), bytes.size()));
  }
  std::vector<uint8_t> Fetch(uint32_t phys, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    EXPECT_TRUE(memory_->ReadPhys(phys, out.data(), bytes));
    return out;
  }

  // The driver's chains, for chip select 0. Parameter bytes at kParamPhys:
  // command + address bytes at +0, confirm at +8, status command at +9,
  // status result at +10.
  static std::vector<Descriptor> ReadChain(bool ecc) {
    std::vector<Descriptor> chain = {
        {6 << 16 | 0x3196, kParamPhys, {0x08830000 | 6, 0, 0}},
        {0x11196, kParamPhys + 8, {0x08820001}},
        {0x10A4, 0, {0x03800000}},
        {0x0007, 0, {}, false, 7},
        ecc ? Descriptor{0x6194, 0, {0x01800000 | kPageBytes, 0, 0x11FF, kPageBytes, kDataPhys, kAuxPhys}}
            : Descriptor{kPageBytes << 16 | 0x1185, kDataPhys, {0x01800000 | kPageBytes}},
        {0x30B4, 0, {0x03800000, 0, 0}},
    };
    AddTerminators(chain);
    return chain;
  }
  static std::vector<Descriptor> ProgramChain(bool ecc) {
    std::vector<Descriptor> chain = {
        {6 << 16 | 0x3196, kParamPhys, {0x08830000 | 6, 0, 0}},
        ecc ? Descriptor{0x6194, kDataPhys, {0x08800000, 0, 0x31FF, kPageBytes, kDataPhys, kAuxPhys}}
            : Descriptor{kPageBytes << 16 | 0x4196, kDataPhys, {0x08800000 | kPageBytes, 0, 0, 0}},
        {0x13196, kParamPhys + 8, {0x08820001, 0, 0}},
        {0x10A4, 0, {0x03800000}},
        {0x0007, 0, {}, false, 9},
        {0x13196, kParamPhys + 9, {0x08820001, 0, 0}},
        {0x11185, kParamPhys + 10, {0x01800001}},
        {0x0007, 0, {}, false, 9},
    };
    AddTerminators(chain);
    return chain;
  }
  static std::vector<Descriptor> EraseChain() {
    std::vector<Descriptor> chain = {
        {4 << 16 | 0x3196, kParamPhys, {0x08830000 | 4, 0, 0}},
        {0x11196, kParamPhys + 8, {0x08820001}},
        {0x10A4, 0, {0x03800000}},
        {0x0007, 0, {}, false, 8},
        {0x11196, kParamPhys + 9, {0x08820001}},
        {0x11185, kParamPhys + 10, {0x01800001}},
        {0x0007, 0, {}, false, 8},
    };
    AddTerminators(chain);
    return chain;
  }
  static std::vector<Descriptor> ReadIdChain() {
    std::vector<Descriptor> chain = {
        {0x10A4, 0, {0x03800000}},
        {0x0007, 0, {}, false, 5},
        {2 << 16 | 0x3196, kParamPhys, {0x08830002, 0, 0}},
        {6 << 16 | 0x1185, kParamPhys + 16, {0x01800006}},
    };
    AddTerminators(chain);
    return chain;
  }

  // Whole operations through the chains above; each says whether the chain
  // ended in S (rather than F or nowhere).
  // Command, column 0, the page as three row bytes; confirm at +8 and the
  // status command at +9.
  void PageParams(uint8_t command, uint32_t page, uint8_t confirm) {
    Params({command, 0, 0, static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8),
            static_cast<uint8_t>(page >> 16), 0, 0, confirm, 0x70, 0xEE});
  }
  bool ReadPage(uint32_t page, bool ecc) {
    PageParams(0x00, page, 0x30);
    return EndsInSuccess(ReadChain(ecc));
  }
  bool ProgramPage(uint32_t page, bool ecc) {
    PageParams(0x80, page, 0x10);
    return EndsInSuccess(ProgramChain(ecc));
  }
  bool EraseBlock(uint32_t block) {
    const uint32_t row = block * NandChip::kPagesPerBlock;
    Params({0x60, static_cast<uint8_t>(row), static_cast<uint8_t>(row >> 8), static_cast<uint8_t>(row >> 16), 0, 0, 0,
            0, 0xD0, 0x70, 0xEE});
    return EndsInSuccess(EraseChain());
  }
  uint8_t StatusByte() { return Fetch(kParamPhys + 10, 1)[0]; }
  bool EndsInSuccess(const std::vector<Descriptor>& chain) {
    const std::vector<uint32_t> at = Place(chain);
    if (!Run()) return false;
    return Apbh(0x100) == at[chain.size() - 2];  // CURCMDAR: S, not F
  }

  std::vector<std::string> lines_;
  GuestErrorLog log_{[this](std::string_view line) { lines_.emplace_back(line); }};
  testing::TempDir dir_;
  std::unique_ptr<FileMedium> medium_;
  std::unique_ptr<PhysicalMemory> memory_;
  std::unique_ptr<NandHardware> hw_;
};

}  // namespace nimbrel::sim
