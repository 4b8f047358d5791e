// The i.MX7 APBH DMA engine, channel n serving the GPMI's chip select n.
//
// Registers: CTRL0 (SET/CLR/TOG; bit 31 soft reset, 30 clock gate of the
// block, 15-0 clock gate per channel), CTRL1 (bits 15-0 command-complete
// flag per channel, cleared by a written 1 or CLR; 31-16 interrupt enable),
// CTRL2 (bits 15-0 error flag per channel, raised when a chain ends in a
// guest error), CHANNEL_CTRL (31-16 reset per channel, cleared by the
// engine once the channel has reset; 15-0 freeze), and per channel n at
// 0x100 + n x 0x70: CURCMDAR, NXTCMDAR, CMD, BAR, SEMA (a write adds its
// bits 7-0 to the count in bits 23-16), DEBUG1, DEBUG2.
//
// A channel runs when its semaphore count goes above 0, from NXTCMDAR. It
// walks the chain at once, within the write that started it:
//
//   word 0  next descriptor      word 1  command        word 2  buffer
//   words 3.. PIO words (command bits 15-12), written to the GPMI in order
//   command bits: 1-0 op (0 none, 1 NAND->memory, 2 memory->NAND, 3 sense),
//     2 chain, 3 complete flag when done, 4 NAND lock, 5 wait for ready,
//     6 decrement semaphore, 7 wait for command end, 8 halt on terminate,
//     31-16 bytes to move
//
// A sense descriptor continues at its buffer word when the last wait for
// ready timed out, else at its next word. The walk ends at a descriptor
// without the chain bit, or when a decrement leaves the semaphore at 0. A
// malformed chain (a descriptor or buffer outside RAM, reserved command
// bits, more PIO words than the GPMI takes, a chain longer than
// kMaxDescriptors, which is how a loop ends) stops with a guest error and
// the channel's error flag, without its completion flag.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/guest_error_log.h"
#include "sim/nand/nand_faults.h"
#include "sim/register_bank.h"
#include "src/imx7/apbh_command.h"
#include "src/imx7/apbh_registers.h"

namespace nimbrel::sim {

class Gpmi;
class PhysicalMemory;

class Apbh {
 public:
  static constexpr uint32_t kChannels = kApbhChannelCount;
  // The driver's longest chain has ten descriptors; a walk this long is a loop.
  static constexpr size_t kMaxDescriptors = 256;

  // The registers and the command word's fields are the driver's
  // (src/imx7/apbh_registers.h, apbh_command.h), under the model's short names.
  static constexpr uint32_t kCtrl0 = HW_APBH_CTRL0;
  static constexpr uint32_t kCtrl1 = HW_APBH_CTRL1;
  static constexpr uint32_t kCtrl2 = HW_APBH_CTRL2;
  static constexpr uint32_t kChannelCtrl = HW_APBH_CHANNEL_CTRL;
  static constexpr uint32_t kChannelBase = kApbhChannelBase;
  static constexpr uint32_t kChannelStride = kApbhChannelStride;
  static constexpr uint32_t kCurCmdAr = HW_APBH_CHn_CURCMDAR;
  static constexpr uint32_t kNxtCmdAr = HW_APBH_CHn_NXTCMDAR;
  static constexpr uint32_t kCmd = HW_APBH_CHn_CMD;
  static constexpr uint32_t kBar = HW_APBH_CHn_BAR;
  static constexpr uint32_t kSema = HW_APBH_CHn_SEMA;
  static constexpr uint32_t kDebug1 = HW_APBH_CHn_DEBUG1;
  static constexpr uint32_t kDebug2 = HW_APBH_CHn_DEBUG2;

  static constexpr uint32_t kCtrl0SoftReset = BM_APBH_CTRL0_SFTRST;
  static constexpr uint32_t kCtrl0ClockGate = BM_APBH_CTRL0_CLKGATE;

  static constexpr uint32_t kCommandOpMask = BF_APBH_CMD_COMMAND.Mask();
  static constexpr uint32_t kOpNoTransfer = BV_APBH_CMD_NO_TRANSFER, kOpToMemory = BV_APBH_CMD_TO_MEMORY,
                            kOpFromMemory = BV_APBH_CMD_FROM_MEMORY, kOpSense = BV_APBH_CMD_SENSE;
  static constexpr uint32_t kCommandChain = BM_APBH_CMD_CHAIN;
  static constexpr uint32_t kCommandIrqOnComplete = BM_APBH_CMD_IRQ_ON_COMPLETE;
  static constexpr uint32_t kCommandWaitForReady = BM_APBH_CMD_NAND_WAIT4READY;
  static constexpr uint32_t kCommandDecrementSemaphore = BM_APBH_CMD_SEMAPHORE;
  static constexpr uint32_t kCommandReserved = BF_APBH_CMD_RESERVED.Mask();

  static uint32_t ChannelRegister(uint32_t channel, uint32_t reg) { return ApbhChannelRegister(channel, reg); }

  // `gpmi` is the peripheral behind every channel; all must outlive the engine.
  Apbh(PhysicalMemory& memory, Gpmi& gpmi, const NandFaults& faults, GuestErrorLog& log);

  void Reset();
  uint32_t Read(uint32_t offset) { return bank_.Read(offset); }
  void Write(uint32_t offset, uint32_t value);

  RegisterBank& registers() { return bank_; }

 private:
  void ResetChannel(uint32_t channel);
  void Run(uint32_t channel);
  // Runs one descriptor; false after a guest error. Sets *next and *end.
  bool Step(uint32_t channel, uint32_t address, uint32_t* next, bool* end);
  uint32_t Semaphore(uint32_t channel) const {
    return BF_APBH_CHn_SEMA_PHORE.Get(bank_.Get(ChannelRegister(channel, kSema)));
  }
  void SetSemaphore(uint32_t channel, uint32_t count);

  PhysicalMemory& memory_;
  Gpmi& gpmi_;
  const NandFaults& faults_;
  GuestErrorLog& log_;
  RegisterBank bank_;
  std::vector<uint8_t> data_;
  bool running_ = false;
};

}  // namespace nimbrel::sim
