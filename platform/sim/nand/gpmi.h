// The i.MX7 GPMI NAND controller: the bus side of every NAND operation.
//
// A command is the value of CTRL0: mode (bits 25-24: 0 write, 1 read,
// 3 wait for ready), 8-bit words (bit 23; clear = 16-bit words, so the
// count is in words), chip select (22-20), CLE/ALE (19-17: 0 data, 1 CLE,
// 2 ALE), address increment (16: the first byte to CLE, the rest to ALE),
// count (15-0). The APBH DMA runs a command after writing its PIO words
// (RunDma*); a program runs one itself by setting RUN (bit 29) and moving
// its bytes through DATA (programmed I/O).
//
// GPMI_DEBUG bits toggle on their events, per chip select n: bit n command
// end, 8 + n DMA request (PIO: each time DATA wants the next bytes), 16 + n
// sense (a wait for ready that timed out), 24 + n wait-for-ready end.
//
// Programmed I/O through DATA. Deliberate difference from hardware: the
// target's 8-bit accesses of DATA arrive here as 32-bit writes, so a write
// carries one byte (its low 8 bits), except under a command with address
// increment, whose command and address bytes are packed into the word, low
// byte first.
//
// Soft reset (CTRL0 bit 31) resets every register and, once done, raises
// the clock gate (bit 30): the handshake a driver waits for. The DDR delay
// lines report lock (status bits 0 and 16) while their enable (control bit 0)
// is set.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/guest_error_log.h"
#include "sim/nand/nand_faults.h"
#include "sim/register_bank.h"
#include "src/imx7/gpmi_registers.h"

namespace nimbrel::sim {

class BchEngine;
class NandChip;

class Gpmi {
 public:
  // The registers and fields are the driver's (src/imx7/gpmi_registers.h),
  // under the model's short names.
  static constexpr uint32_t kCtrl0 = HW_GPMI_CTRL0;
  static constexpr uint32_t kCompare = HW_GPMI_COMPARE;
  static constexpr uint32_t kEccCtrl = HW_GPMI_ECCCTRL;
  static constexpr uint32_t kEccCount = HW_GPMI_ECCCOUNT;
  static constexpr uint32_t kPayload = HW_GPMI_PAYLOAD;
  static constexpr uint32_t kAuxiliary = HW_GPMI_AUXILIARY;
  static constexpr uint32_t kCtrl1 = HW_GPMI_CTRL1;
  static constexpr uint32_t kTiming0 = HW_GPMI_TIMING0;
  static constexpr uint32_t kTiming1 = HW_GPMI_TIMING1;
  static constexpr uint32_t kTiming2 = HW_GPMI_TIMING2;
  static constexpr uint32_t kData = HW_GPMI_DATA;
  static constexpr uint32_t kStat = HW_GPMI_STAT;
  static constexpr uint32_t kDebug = HW_GPMI_DEBUG;
  static constexpr uint32_t kDebug2 = HW_GPMI_DEBUG2;
  static constexpr uint32_t kDebug3 = HW_GPMI_DEBUG3;
  static constexpr uint32_t kReadDllCtrl = HW_GPMI_READ_DDR_DLL_CTRL;
  static constexpr uint32_t kWriteDllCtrl = HW_GPMI_WRITE_DDR_DLL_CTRL;
  static constexpr uint32_t kReadDllStatus = HW_GPMI_READ_DDR_DLL_STS;
  static constexpr uint32_t kWriteDllStatus = HW_GPMI_WRITE_DDR_DLL_STS;

  static constexpr uint32_t kCtrl0SoftReset = BM_GPMI_CTRL0_SFTRST;
  static constexpr uint32_t kCtrl0ClockGate = BM_GPMI_CTRL0_CLKGATE;
  static constexpr uint32_t kCtrl0Run = BM_GPMI_CTRL0_RUN;
  static constexpr uint32_t kCtrl0WordLength8 = BM_GPMI_CTRL0_WORD_LENGTH;
  static constexpr uint32_t kCtrl0AddressIncrement = BM_GPMI_CTRL0_ADDRESS_INCREMENT;
  static constexpr uint32_t kStatPresent = BM_GPMI_STAT_PRESENT;
  static constexpr uint32_t kStatReady0 = BF_GPMI_STAT_READY_BUSY.Bit(0);
  static constexpr uint32_t kEccCtrlEnable = BM_GPMI_ECCCTRL_ENABLE_ECC;
  static constexpr uint32_t kEccCtrlEncode = BF_GPMI_ECCCTRL_ECC_CMD.Put(BV_GPMI_ECCCTRL_ECC_CMD_ENCODE);
  static constexpr uint32_t kEccCtrlBufferMask = BF_GPMI_ECCCTRL_BUFFER_MASK.Mask();
  static constexpr uint32_t kDllEnable = BM_GPMI_DDR_DLL_CTRL_ENABLE;
  static constexpr uint32_t kDllLocked = BM_GPMI_DDR_DLL_STS_REF_LOCK | BM_GPMI_DDR_DLL_STS_SLV_LOCK;
  static constexpr uint32_t kDebugCommandEnd = BF_GPMI_DEBUG_CMD_END.Bit(0);
  static constexpr uint32_t kDebugDmaRequest = BF_GPMI_DEBUG_DMAREQ.Bit(0);
  static constexpr uint32_t kDebugSense = BF_GPMI_DEBUG_SENSE.Bit(0);
  static constexpr uint32_t kDebugReadyEnd = BF_GPMI_DEBUG_WAIT_FOR_READY_END.Bit(0);

  static constexpr uint32_t kModeWrite = BV_GPMI_CTRL0_COMMAND_MODE_WRITE;
  static constexpr uint32_t kModeRead = BV_GPMI_CTRL0_COMMAND_MODE_READ;
  static constexpr uint32_t kModeWaitForReady = BV_GPMI_CTRL0_COMMAND_MODE_WAIT_FOR_READY;

  // Models the controller in front of `chip` (CE0; no chip on the others)
  // with `bch` on its data path. All must outlive the GPMI.
  Gpmi(NandChip& chip, BchEngine& bch, const NandFaults& faults, GuestErrorLog& log);

  void Reset();
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);

  // The DMA side, after the channel wrote its PIO words (WritePio). Each
  // runs the command CTRL0 now holds.
  void WritePio(uint32_t index, uint32_t value);
  // Memory -> NAND: `count` bytes from `bytes`.
  void RunDmaWrite(const uint8_t* bytes, uint32_t count);
  // NAND -> memory.
  void RunDmaRead(uint8_t* bytes, uint32_t count);
  // No DMA data: a wait for ready, or a page moved by the BCH engine.
  void RunDmaNoData();
  // True when the command CTRL0 holds is a wait for ready (which then
  // stands for the descriptor's own wait).
  bool CommandWaitsForReady() const;
  // The DMA's own wait for the ready line (descriptor bit 5).
  void WaitForReady(uint32_t chip_select);
  // True when the last wait for ready timed out (what a sense descriptor
  // tests).
  bool ReadyTimedOut() const { return ready_timed_out_; }

  RegisterBank& registers() { return bank_; }

 private:
  struct Command {
    uint32_t mode, chip_select, target, count_bytes;
    bool increment;
  };
  Command Decode(uint32_t ctrl0) const;
  bool ChipPresent(uint32_t chip_select);
  void SendBytes(const Command& command, const uint8_t* bytes, uint32_t count, bool first);
  void EndCommand(uint32_t chip_select);
  void StartPio(uint32_t ctrl0);
  void PioData(uint32_t value);
  void Toggle(uint32_t bit, uint32_t chip_select) { bank_.ToggleBits(kDebug, bit << chip_select); }

  NandChip& chip_;
  BchEngine& bch_;
  const NandFaults& faults_;
  GuestErrorLog& log_;
  RegisterBank bank_;
  bool ready_timed_out_ = false;
  // Programmed I/O under way.
  bool pio_ = false;
  Command pio_command_{};
  uint32_t pio_done_ = 0;
  std::vector<uint8_t> ecc_page_;  // the raw page on its way through the BCH engine
};

}  // namespace nimbrel::sim
