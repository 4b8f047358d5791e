#include "sim/nand/apbh.h"

#include <array>
#include <cstdio>
#include <string>

#include "sim/chain_walk.h"
#include "sim/nand/gpmi.h"
#include "sim/physical_memory.h"

namespace nimbrel::sim {
namespace {

constexpr const char* kModel = "apbh";
constexpr uint32_t kAll = 0xFFFFFFFF;
constexpr uint32_t kMaxPioWords = 6;  // CTRL0 .. AUXILIARY of the GPMI
// The next descriptor's address, the command and the buffer address; PIO words follow them
// directly in RAM.
constexpr uint32_t kDescriptorWords = 3;

// The sum is taken in 64 bits, so a buffer near the top of the address space cannot wrap round and
// pass.
bool InRam(const PhysicalMemory& memory, uint32_t phys, uint32_t bytes) {
  const uint64_t offset = uint64_t{phys} - memory.ram_base();
  return phys >= memory.ram_base() && offset + bytes <= memory.ram_bytes();
}

// The register table: four block registers, then seven per channel.
const std::vector<RegisterSpec>& ApbhRegisters() {
  static const std::vector<RegisterSpec> specs = [] {
    struct ChannelRegister {
      const char* name;
      uint32_t offset;
      uint32_t writable;
    };
    static constexpr ChannelRegister kPerChannel[] = {
        {"CURCMDAR", Apbh::kCurCmdAr, 0}, {"NXTCMDAR", Apbh::kNxtCmdAr, kAll}, {"CMD", Apbh::kCmd, 0},
        {"BAR", Apbh::kBar, 0},           {"SEMA", Apbh::kSema, 0},             {"DEBUG1", Apbh::kDebug1, 0},
        {"DEBUG2", Apbh::kDebug2, 0},
    };
    static std::array<std::array<std::string, std::size(kPerChannel)>, Apbh::kChannels> names;
    std::vector<RegisterSpec> table = {
        {"CTRL0", Apbh::kCtrl0, Apbh::kCtrl0SoftReset | Apbh::kCtrl0ClockGate, kAll, 0, true},
        {"CTRL1", Apbh::kCtrl1, 0, BF_APBH_CTRL1_CH_CMDCMPLT_IRQ_EN.Mask(), BF_APBH_CTRL1_CH_CMDCMPLT_IRQ.Mask(), true},
        {"CTRL2", Apbh::kCtrl2, 0, BF_APBH_CTRL2_CH_ERROR_STATUS.Mask(), BF_APBH_CTRL2_CH_ERROR_IRQ.Mask(), true},
        {"CHANNEL_CTRL", Apbh::kChannelCtrl, 0, kAll, 0, true},
    };
    for (uint32_t channel = 0; channel < Apbh::kChannels; ++channel) {
      for (size_t r = 0; r < std::size(kPerChannel); ++r) {
        names[channel][r] = "CH" + std::to_string(channel) + "_" + kPerChannel[r].name;
        table.push_back({names[channel][r].c_str(), Apbh::ChannelRegister(channel, kPerChannel[r].offset), 0,
                         kPerChannel[r].writable, 0});
      }
    }
    return table;
  }();
  return specs;
}

}  // namespace

Apbh::Apbh(PhysicalMemory& memory, Gpmi& gpmi, const NandFaults& faults, GuestErrorLog& log)
    : memory_(memory), gpmi_(gpmi), faults_(faults), log_(log), bank_(kModel, ApbhRegisters(), log) {}

void Apbh::Reset() { bank_.Reset(); }

void Apbh::SetSemaphore(uint32_t channel, uint32_t count) {
  bank_.Set(ChannelRegister(channel, kSema), BF_APBH_CHn_SEMA_PHORE.Put(count));
}

void Apbh::ResetChannel(uint32_t channel) {
  SetSemaphore(channel, 0);
  bank_.ClearBits(kChannelCtrl, BF_APBH_CHANNEL_CTRL_RESET_CHANNEL.Bit(channel));
}

void Apbh::Write(uint32_t offset, uint32_t value) {
  if (offset >= kChannelBase && (offset - kChannelBase) % kChannelStride == kSema &&
      (offset - kChannelBase) / kChannelStride < kChannels) {
    const uint32_t channel = (offset - kChannelBase) / kChannelStride;
    SetSemaphore(channel, Semaphore(channel) + BF_APBH_CHn_SEMA_INCREMENT_SEMA.Get(value));
    if (Semaphore(channel) > 0 && !running_) Run(channel);
    return;
  }
  const RegisterBank::WriteResult result = bank_.Write(offset, value);
  if (result.spec == nullptr) return;
  if (result.spec->offset == kCtrl0 && (result.Raised() & kCtrl0SoftReset)) {
    if (faults_.reset_stuck) return;
    Reset();
    bank_.Set(kCtrl0, kCtrl0SoftReset | kCtrl0ClockGate);
  }
  if (result.spec->offset == kChannelCtrl) {
    const uint32_t resets = BF_APBH_CHANNEL_CTRL_RESET_CHANNEL.Get(result.after);
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
      if (resets & (1u << channel)) ResetChannel(channel);
    }
  }
}

void Apbh::Run(uint32_t channel) {
  const uint32_t ctrl0 = bank_.Get(kCtrl0);
  if (ctrl0 & (kCtrl0SoftReset | kCtrl0ClockGate | BF_APBH_CTRL0_CLKGATE_CHANNEL.Bit(channel))) {
    log_.Reportf(kModel, "channel %u started while the block is in reset or the channel's clock is gated", channel);
    return;
  }
  if (faults_.dma_stall) return;
  running_ = true;
  const uint32_t first = bank_.Get(ChannelRegister(channel, kNxtCmdAr));
  bool failed = false;
  const ChainWalk walk = WalkChain(first, kMaxDescriptors, [&](uint32_t address) {
    uint32_t next = 0;
    bool end = false;
    if (!Step(channel, address, &next, &end)) {
      failed = true;
      return ChainStep::Fail();
    }
    return end ? ChainStep::End() : ChainStep::Next(next);
  });
  if (walk.outcome == ChainWalk::Outcome::kTooLong) {
    log_.Reportf(kModel, "channel %u: the chain from 0x%08x does not end within %zu descriptors", channel, first,
                 kMaxDescriptors);
    failed = true;
  }
  if (failed) bank_.SetBits(kCtrl2, BF_APBH_CTRL2_CH_ERROR_IRQ.Bit(channel));
  running_ = false;
}

bool Apbh::Step(uint32_t channel, uint32_t address, uint32_t* next, bool* end) {
  uint32_t words[kDescriptorWords + kMaxPioWords] = {};
  if ((address & 3) != 0 || !memory_.ReadPhys(address, words, kDescriptorWords * 4)) {
    log_.Reportf(kModel, "channel %u: descriptor at 0x%08x is not a word of RAM", channel, address);
    return false;
  }
  const uint32_t command = words[1];
  const uint32_t buffer = words[2];
  bank_.Set(ChannelRegister(channel, kCurCmdAr), address);
  bank_.Set(ChannelRegister(channel, kCmd), command);
  bank_.Set(ChannelRegister(channel, kBar), buffer);
  const uint32_t pio_words = BF_APBH_CMD_CMDWORDS.Get(command);
  if (command & kCommandReserved) {
    log_.Reportf(kModel, "channel %u: descriptor at 0x%08x: command 0x%08x sets reserved bits", channel, address,
                 command);
    return false;
  }
  if (pio_words > kMaxPioWords) {
    log_.Reportf(kModel, "channel %u: descriptor at 0x%08x carries %u PIO words; the GPMI takes %u", channel, address,
                 pio_words, kMaxPioWords);
    return false;
  }
  if (pio_words > 0 && !memory_.ReadPhys(address + kDescriptorWords * 4, words + kDescriptorWords, pio_words * 4)) {
    log_.Reportf(kModel, "channel %u: PIO words of the descriptor at 0x%08x leave RAM", channel, address);
    return false;
  }
  for (uint32_t i = 0; i < pio_words; ++i) gpmi_.WritePio(i, words[kDescriptorWords + i]);

  const uint32_t op = BF_APBH_CMD_COMMAND.Get(command);
  const uint32_t bytes = BF_APBH_CMD_XFER_COUNT.Get(command);
  *next = words[0];
  // A wait-for-ready command of the GPMI is the wait itself.
  const bool wait_command = pio_words > 0 && gpmi_.CommandWaitsForReady();
  if ((command & kCommandWaitForReady) && !wait_command) gpmi_.WaitForReady(channel);
  switch (op) {
    case kOpNoTransfer:
      if (pio_words > 0) gpmi_.RunDmaNoData();
      break;
    case kOpToMemory:
      // The buffer is checked before the device is asked for its bytes, so
      // a bad chain leaves the chip's state alone.
      if (!InRam(memory_, buffer, bytes)) {
        log_.Reportf(kModel, "channel %u: %u bytes to 0x%08x leave RAM", channel, bytes, buffer);
        return false;
      }
      data_.resize(bytes);
      gpmi_.RunDmaRead(data_.data(), bytes);
      memory_.WritePhys(buffer, data_.data(), bytes);
      break;
    case kOpFromMemory:
      data_.resize(bytes);
      if (!memory_.ReadPhys(buffer, data_.data(), bytes)) {
        log_.Reportf(kModel, "channel %u: %u bytes from 0x%08x leave RAM", channel, bytes, buffer);
        return false;
      }
      gpmi_.RunDmaWrite(data_.data(), bytes);
      break;
    case kOpSense:
      if (gpmi_.ReadyTimedOut()) *next = buffer;
      break;
  }
  bool semaphore_empty = false;
  if (command & kCommandDecrementSemaphore) {
    const uint32_t count = Semaphore(channel);
    SetSemaphore(channel, count == 0 ? 0 : count - 1);
    semaphore_empty = count <= 1;
  }
  if (command & kCommandIrqOnComplete) bank_.SetBits(kCtrl1, BF_APBH_CTRL1_CH_CMDCMPLT_IRQ.Bit(channel));
  *end = !(command & kCommandChain) || semaphore_empty;
  if (!*end) bank_.Set(ChannelRegister(channel, kNxtCmdAr), *next);
  return true;
}

}  // namespace nimbrel::sim
