// The NAND chip on CE0 of an i.MX7 NAND module: blocks of 64 pages of
// 2048 + 112 bytes (4096 blocks on the module's part; as many as the medium
// holds), answering the bus cycles the GPMI drives.
//
// Commands: FF reset; 90 + one address byte, read ID (6 bytes out); 00 + five
// address bytes (column low, high, row low, middle, high) + 30, page read
// (the page from the column on); 80 + five address bytes + data + 10,
// program (only clears bits, as on real NAND: the page becomes old AND new);
// 60 + three row bytes + D0, erase of the row's block; 70, status (bit 0
// FAIL of the last program or erase, bit 6 ready, bit 7 not write
// protected). A cycle out of order is a guest error and is ignored.
//
// Pages of a block are programmed in page order, as the part's data sheet
// asks: a program below the highest programmed page of its block is a guest
// error (carried out all the same), except the bad-block mark a retirement
// puts into a block's first page (an ECC page whose code words carry
// nothing but the driver's bad-block byte cleared). The chip learns a block's programmed
// pages from the medium when it first programs the block and follows them
// from then on; a page changed behind its back (a test's raw write) counts
// from the block's next erase.
//
// Storage: raw page p lives at byte p x 2160 of the medium, every byte
// inverted (XOR 0xFF), so an erased chip is a medium of zeros: a sparse
// file that costs no disk. Operations finish at once; the ready line is up
// unless the never_ready fault holds it down.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/device_writes.h"
#include "sim/guest_error_log.h"
#include "sim/medium.h"
#include "sim/nand/nand_faults.h"
#include "sim/nand/random_flips.h"

namespace nimbrel::sim {

class NandChip {
 public:
  static constexpr uint32_t kBlocks = 4096;
  static constexpr uint32_t kPagesPerBlock = 64;
  static constexpr uint32_t kPages = kBlocks * kPagesPerBlock;
  static constexpr uint32_t kDataBytes = 2048;
  static constexpr uint32_t kSpareBytes = 112;
  static constexpr uint32_t kPageBytes = kDataBytes + kSpareBytes;
  static constexpr uint64_t kMediumBytes = uint64_t{kPages} * kPageBytes;
  static constexpr uint64_t kBlockBytes = uint64_t{kPagesPerBlock} * kPageBytes;  // raw, in the medium
  static constexpr uint32_t kIdBytes = 6;
  static constexpr std::array<uint8_t, kIdBytes> kDefaultId = {0xC2, 0xDC, 0x90, 0x95, 0x56, 0x00};
  // The factory bad-block marker: this raw byte of a block's first page.
  static constexpr uint32_t kMarkerByte = 2048;
  // Where the driver's own bad-block mark lands in an ECC page: metadata
  // byte 2 + 5, the bad-block byte of its sector info.
  static constexpr uint32_t kDriverMarkByte = 7;

  static constexpr uint8_t kStatusFail = 0x01;
  static constexpr uint8_t kStatusReady = 0x40;
  static constexpr uint8_t kStatusNotProtected = 0x80;

  // The medium (a whole number of blocks; kMediumBytes for the module's
  // part), the faults, the log and `writes` when given must outlive the
  // chip. Each program and erase is a device write of `writes`
  // (device_writes.h): one the power is cut at is cut short (a page
  // programmed in its first half, a block erased in its first half of
  // pages), one refused or met after the cut changes nothing and ends with
  // status FAIL. Without `writes` the chip counts on a counter of its own.
  NandChip(Medium& medium, const NandFaults& faults, GuestErrorLog& log, DeviceWrites* writes = nullptr);

  // Power-on state: no command under way, status clear, the random-flip
  // generator back at its seed. (A power cut is not undone.)
  void Reset();

  DeviceWrites& writes() { return writes_; }

  // Bus cycles.
  void Command(uint8_t command);
  void Address(uint8_t address);
  void WriteData(const uint8_t* bytes, size_t count);
  void ReadData(uint8_t* bytes, size_t count);
  bool Ready() const { return !faults_.never_ready; }
  uint32_t pages() const { return pages_; }

  // The stored raw page, as the array holds it (no read faults). False when
  // the page does not exist or the medium fails.
  bool LoadPage(uint32_t page, uint8_t (&raw)[kPageBytes]);
  // The raw page as a page read senses it: the stored bytes with the
  // factory marks and the read faults (the fixed flips, and on a programmed
  // page the random ones, drawn from the generator). The page read command
  // and every other reader of the chip go through here. False as LoadPage.
  bool SensePage(uint32_t page, uint8_t (&raw)[kPageBytes]);

 private:
  enum class State { kIdle, kReadIdAddress, kReadAddress, kProgramAddress, kEraseAddress };
  enum class Output { kNone, kId, kPage, kStatus };

  // A command that takes address bytes: none taken yet, nothing to output.
  void Begin(State state);
  // Loads the page register as a read senses the page (SensePage).
  void ReadPage(uint32_t page);
  void Program(uint32_t row);
  void Erase(uint32_t row);
  // Programs the first `bytes` bytes of the page buffer into the stored
  // page (old AND new); false when the image fails.
  bool ProgramStored(uint32_t page, uint32_t bytes);
  bool BlockListed(const std::vector<uint32_t>& blocks, uint32_t block) const;
  // The highest programmed page of the block (-1: none), read from the
  // medium the first time; -2 when the medium cannot be read.
  int HighestProgrammedPage(uint32_t block);
  // Reports a program of `row` (its bytes in the page register) below the
  // highest programmed page of its block.
  void CheckProgramOrder(uint32_t row);
  // Counts a program or erase as a device write and says what becomes of
  // it. A block whose fail knob is set (`fails`) fails it as a refusal does,
  // unless the power is cut there: the cut is met first.
  DeviceWrites::Fate CountOperation(bool fails);
  void CutPower();
  uint32_t Row() const;
  uint32_t Column() const { return address_[0] | address_[1] << 8; }

  Medium& medium_;
  const NandFaults& faults_;
  GuestErrorLog& log_;
  const uint32_t pages_;
  RandomFlips random_;
  std::optional<DeviceWrites> own_writes_;  // when none was given
  DeviceWrites& writes_;

  State state_ = State::kIdle;
  Output output_ = Output::kNone;
  uint8_t address_[5] = {};
  uint32_t address_count_ = 0;
  uint8_t status_ = 0;
  uint32_t column_ = 0;  // next byte of the page register or ID in or out
  uint8_t page_[kPageBytes];
  static constexpr int8_t kUnknown = -2;
  std::vector<int8_t> highest_programmed_;  // per block; kUnknown until looked at
  std::vector<uint8_t> block_scan_;
};

}  // namespace nimbrel::sim
