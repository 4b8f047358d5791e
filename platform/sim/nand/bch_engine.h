// The i.MX7 BCH ECC engine on the GPMI's data path: encodes a page on
// program, decodes and corrects it on read, in the layout its FLASH0LAYOUT0/1
// registers give (bch_layout.h).
//
// Registers: CTRL (SET/CLR; bit 31 soft reset, 30 clock gate, 0 completion
// flag, which the engine raises when a decode is done and a program clears),
// STATUS0 (bit 2 uncorrectable, 3 corrected, 4 every chunk erased, bits
// 15-8 the status of chunk 0), MODE (bits 7-0 the erase threshold, 0 after
// reset), LAYOUTSELECT (2 bits per chip select; only layout 0 is
// modelled), FLASH0LAYOUT0/1.
//
// Decode, per code word the buffer mask asks for (bit 8 metadata, which
// lives in code word 0; bit k data chunk k): a word whose message and
// parity hold no more zero bits than the erase threshold reads as erased
// (status 0xFF, its bytes left as read: erased flash with a few flipped
// bits); otherwise the code corrects up to 8 bits
// (status = bits corrected, 0 clean) or gives up (0xFE). The engine checks
// each corrected word again: it must be a code word within 8 bits of what
// was read, or it counts as uncorrectable, so wrong data is never handed
// back as corrected. Memory receives the data chunks asked for at the
// payload address and, at the auxiliary address, the metadata followed by
// one status byte per chunk.
#pragma once

#include <cstdint>

#include "sim/guest_error_log.h"
#include "sim/nand/bch_layout.h"
#include "sim/nand/nand_faults.h"
#include "sim/register_bank.h"
#include "src/imx7/bch_registers.h"
#include "src/imx7/gpmi_registers.h"

namespace nimbrel::sim {

class PhysicalMemory;

class BchEngine {
 public:
  // The registers and fields are the driver's (src/imx7/bch_registers.h),
  // under the model's short names.
  static constexpr uint32_t kCtrl = HW_BCH_CTRL;
  static constexpr uint32_t kStatus0 = HW_BCH_STATUS0;
  static constexpr uint32_t kMode = HW_BCH_MODE;
  static constexpr uint32_t kLayoutSelect = HW_BCH_LAYOUTSELECT;
  static constexpr uint32_t kFlash0Layout0 = HW_BCH_FLASH0LAYOUT0;
  static constexpr uint32_t kFlash0Layout1 = HW_BCH_FLASH0LAYOUT1;

  static constexpr uint32_t kCtrlSoftReset = BM_BCH_CTRL_SFTRST;
  static constexpr uint32_t kCtrlClockGate = BM_BCH_CTRL_CLKGATE;
  static constexpr uint32_t kCtrlComplete = BM_BCH_CTRL_COMPLETE_IRQ;
  static constexpr uint32_t kStatus0Uncorrectable = BM_BCH_STATUS0_UNCORRECTABLE;
  static constexpr uint32_t kStatus0Corrected = BM_BCH_STATUS0_CORRECTED;
  static constexpr uint32_t kStatus0AllErased = BM_BCH_STATUS0_ALLONES;
  static constexpr uint32_t kModeEraseThreshold = BF_BCH_MODE_ERASE_THRESHOLD.Mask();

  static constexpr uint8_t kChunkClean = 0x00;
  static constexpr uint8_t kChunkUncorrectable = 0xFE;
  static constexpr uint8_t kChunkErased = 0xFF;

  static constexpr uint32_t kBufferMaskMetadata = BV_GPMI_ECCCTRL_BUFFER_MASK_AUXILIARY;

  BchEngine(PhysicalMemory& memory, const NandFaults& faults, GuestErrorLog& log);

  void Reset();
  uint32_t Read(uint32_t offset) { return bank_.Read(offset); }
  void Write(uint32_t offset, uint32_t value);

  // Program: reads the payload and the metadata from memory and writes the
  // coded page into raw (bytes past the code words 0xFF). False, after a
  // guest error, when the engine cannot run (reset, gated, no usable
  // layout, memory outside RAM).
  bool EncodePage(uint32_t payload, uint32_t auxiliary, uint8_t* raw, uint32_t raw_bytes);
  // Read: decodes the raw page into memory as above, sets STATUS0 and
  // raises the completion flag (unless the bch_no_complete fault holds it).
  // The code words asked for are corrected in `raw` on the way.
  void DecodePage(uint8_t* raw, uint32_t raw_bytes, uint32_t payload, uint32_t auxiliary, uint32_t buffer_mask);

  // The coded page of `layout.page_bytes` raw bytes for the payload
  // (layout.PayloadBytes()) and the metadata, as a program writes it. For
  // the simulated kernel's own pages.
  static void EncodeCodeWords(const BchLayout& layout, const uint8_t* data, const uint8_t* metadata, uint8_t* raw);
  // One code word as the engine judges it with that erase threshold:
  // corrects message and parity in place and returns its status byte. For
  // the lab and the tests.
  static uint8_t DecodeCodeWord(uint8_t* message, uint32_t message_bytes, uint8_t* parity,
                                uint32_t erase_threshold = 0);

  RegisterBank& registers() { return bank_; }

 private:
  bool Usable(uint32_t raw_bytes, BchLayout* layout);
  // Computes the parity of every code word of a raw page whose messages
  // are in place, and fills the bytes past the code words with 0xFF.
  static void AddParity(const BchLayout& layout, uint8_t* raw);

  PhysicalMemory& memory_;
  const NandFaults& faults_;
  GuestErrorLog& log_;
  RegisterBank bank_;
};

}  // namespace nimbrel::sim
