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

namespace nimbrel::sim {

class BchEngine;
class NandChip;

class Gpmi {
 public:
  static constexpr uint32_t kCtrl0 = 0x000;
  static constexpr uint32_t kCompare = 0x010;
  static constexpr uint32_t kEccCtrl = 0x020;
  static constexpr uint32_t kEccCount = 0x030;
  static constexpr uint32_t kPayload = 0x040;
  static constexpr uint32_t kAuxiliary = 0x050;
  static constexpr uint32_t kCtrl1 = 0x060;
  static constexpr uint32_t kTiming0 = 0x070;
  static constexpr uint32_t kTiming1 = 0x080;
  static constexpr uint32_t kTiming2 = 0x090;
  static constexpr uint32_t kData = 0x0A0;
  static constexpr uint32_t kStat = 0x0B0;
  static constexpr uint32_t kDebug = 0x0C0;
  static constexpr uint32_t kDebug2 = 0x0E0;
  static constexpr uint32_t kDebug3 = 0x0F0;
  static constexpr uint32_t kReadDllCtrl = 0x100;
  static constexpr uint32_t kWriteDllCtrl = 0x110;
  static constexpr uint32_t kReadDllStatus = 0x120;
  static constexpr uint32_t kWriteDllStatus = 0x130;

  static constexpr uint32_t kCtrl0SoftReset = 1u << 31;
  static constexpr uint32_t kCtrl0ClockGate = 1u << 30;
  static constexpr uint32_t kCtrl0Run = 1u << 29;
  static constexpr uint32_t kCtrl0WordLength8 = 1u << 23;
  static constexpr uint32_t kCtrl0AddressIncrement = 1u << 16;
  static constexpr uint32_t kStatPresent = 1u << 0;
  static constexpr uint32_t kStatReady0 = 1u << 24;
  static constexpr uint32_t kEccCtrlEnable = 1u << 12;
  static constexpr uint32_t kEccCtrlEncode = 1u << 13;  // ECC command: 0 decode, 1 encode
  static constexpr uint32_t kEccCtrlBufferMask = 0x1FF;
  static constexpr uint32_t kDllEnable = 1u << 0;
  static constexpr uint32_t kDllLocked = (1u << 16) | (1u << 0);
  static constexpr uint32_t kDebugCommandEnd = 1u << 0;
  static constexpr uint32_t kDebugDmaRequest = 1u << 8;
  static constexpr uint32_t kDebugSense = 1u << 16;
  static constexpr uint32_t kDebugReadyEnd = 1u << 24;

  static constexpr uint32_t kModeWrite = 0, kModeRead = 1, kModeWaitForReady = 3;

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
