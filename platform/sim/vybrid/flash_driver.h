// The OS flash driver of a Vybrid module, "DSK0:": a NAND part of pages of
// data + spare bytes (2048 + 64 on the module, 64 pages a block) with the
// driver's private codes for raw page and block work.
//
// Page layout of a page programmed with ECC (this model's own; the program
// never looks inside the spare bytes but for the bad-block mark):
//
//   data   0 .. D-1          the caller's data bytes, as they are
//   spare  0 .. 3            bad-block mark: 0xFF on a good block; the
//                            factory or the driver leaves 0 in byte 0
//   spare  4 .. S-4C*13-1    the caller's spare bytes, unprotected
//   spare  S-C*13 .. S-1     C = D / 512 parity words of 13 bytes, word i the
//                            BCH parity (Bch8Code, t = 8) of data bytes
//                            512i .. 512i+511
//
// A corrected read decodes every chunk; it fails (answer 0) when the parity
// area reads all 0xFF (an erased page) or a chunk has more than 8 bit
// errors. Raw reads and programs (0x8000201C / 0x80002020) move bytes
// without ECC; a program only clears bits, as on NAND.
//
// Storage: page p at byte p x (D + S) of the medium, inverted (board.h).
// The block being programmed is held in memory and written back when
// another block is programmed or erased, on Flush and when the model goes
// (a model's speed aid, not the part's behaviour).
//
// Opening: the driver keeps no share modes: every open of "DSK0:" reaches
// the same driver, so the update's second open beside the tool's own
// connection succeeds (the OS image writer only holds it).
//
// The disk: IOCTL_DISK_GETINFO gives the size of the disk the driver keeps
// above the raw region (the blocks above N, in 512-byte sectors, from the
// source set_disk_sectors gives; ERROR_NOT_SUPPORTED without one), the size
// the storage manager gives the "DSK0:" store. Its volume's files are kept
// in a host folder (storage_manager.h), so sector reads and writes are not
// served, and the file system's writes into the volume are refused
// (ERROR_BUSY) while the exclusive-access bracket is held.
//
// Faults: factory bad blocks read 0 in spare byte 0 of their first page;
// program and erase failures answer 0 and leave the block as it was; bit
// flips apply on every read of their raw byte; random flips (so many per
// code word of a programmed page, nand/random_flips.h) on every read the
// driver makes, raw or corrected, a code word being a chunk's 512 data
// bytes and then its parity word; codes that refuse
// (DeviceIoControl FALSE) or answer 0xFFFFFFFF. Every program and erase
// (a page write, a raw byte write, a block erase) is a device write
// (device_writes.h): a refused one answers failed and changes nothing; the
// one the power is cut at does nothing, the held block is written back and
// the power-cut handler runs (the process ends there in the product; when
// the handler returns, every later program and erase fails). The power cut
// is met before a program or erase failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/device.h"
#include "sim/device_writes.h"
#include "sim/medium.h"
#include "sim/nand/nand_faults.h"
#include "sim/nand/random_flips.h"

namespace nimbrel::sim {

struct FlashGeometry {
  uint32_t blocks;
  uint32_t pages_per_block;
  uint32_t data_bytes;
  uint32_t spare_bytes;
  uint32_t page_bytes() const { return data_bytes + spare_bytes; }
};

struct FlashDriverFaults {
  NandFaults nand;                      // bad blocks, program / erase failures, flips
  std::vector<uint32_t> refused_codes;  // DeviceIoControl answers FALSE
  std::vector<uint32_t> failing_codes;  // the answer word is 0xFFFFFFFF
};

class VybridFlashDriver : public Device {
 public:
  static constexpr uint32_t kChunkBytes = 512;
  static constexpr uint32_t kParityBytes = 13;
  static constexpr uint32_t kMarkBytes = 4;

  // The medium must outlive the model and hold the geometry's pages; so must
  // `writes` when given (without it the model counts on a counter of its own).
  VybridFlashDriver(Medium& nand, FlashGeometry geometry, FlashDriverFaults faults, DeviceWrites* writes = nullptr);
  ~VybridFlashDriver() override;
  VybridFlashDriver(const VybridFlashDriver&) = delete;
  VybridFlashDriver& operator=(const VybridFlashDriver&) = delete;

  // Writes the block held in memory back to the medium; false when that fails.
  bool Flush();
  // Flushes and holds no block, so that the medium alone holds the part's
  // content (for one who changes the medium under the model, as a fuzz
  // target rewinding it does); false when the flush fails.
  bool Release();

  BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned, DWORD* error) override;
  DWORD CountVolumeWrite(uint64_t sectors, uint64_t* allowed) override;
  // Where the disk's size comes from (read at each request: the layout
  // record may change under it).
  void set_disk_sectors(std::function<uint64_t()> sectors) { disk_sectors_ = std::move(sectors); }

  FlashDriverFaults& faults() { return faults_; }
  const FlashGeometry& geometry() const { return geometry_; }
  DeviceWrites& writes() { return writes_; }
  bool exclusive() const { return exclusive_; }

  // The driver's own page work, which the private codes and the OS's kernel
  // (vybrid/kernel.h) both go through, with every fault and the power cut:
  // erase; a corrected program of a data + spare buffer; a corrected read
  // into one (false when erased or uncorrectable); whether the block's
  // first page carries a bad-block mark (the factory's or the driver's).
  bool EraseBlock(uint32_t block);
  bool ProgramPage(uint32_t page, const uint8_t* buffer);
  bool ReadPage(uint32_t page, uint8_t* buffer);
  bool MarkedBad(uint32_t block);

  // The raw page with the factory marks and the fixed flips applied (not
  // the random ones, which only the driver's reads see); false outside the
  // part.
  bool LoadPage(uint32_t page, uint8_t* raw);
  // The raw page as a read by the driver senses it: LoadPage's bytes and,
  // on a programmed page, the random flips, drawn from the generator. Every
  // read the driver makes, raw or corrected, goes through here.
  bool ReadRaw(uint32_t page, uint8_t* raw);
  // Programs raw bytes (AND) or erases, as the driver does, without faults.
  bool ProgramRaw(uint32_t page, uint32_t offset, const uint8_t* bytes, uint32_t count);
  bool EraseRaw(uint32_t block);
  // The raw page a corrected program of `page_bytes` bytes leaves.
  void EncodePage(const uint8_t* buffer, uint8_t* raw) const;
  // Decodes a raw page in place; false when erased or uncorrectable.
  bool DecodePage(uint8_t* raw) const;
  // Where the parity words begin in a raw page, and how many chunks a page has.
  uint32_t ParityOffset() const;
  uint32_t chunks() const { return geometry_.data_bytes / kChunkBytes; }

 private:
  DWORD Answer(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned, bool* ok);
  // The stored raw page; then the fixed faults on it.
  bool LoadStored(uint32_t page, uint8_t* raw);
  void ApplyFixedFaults(uint32_t page, uint8_t* raw) const;
  // Counts one program or erase as a device write; false when it is not to
  // be carried out (refused, or the power is cut). `fails` is the block's
  // failure knob, met after the power cut.
  bool Operate(bool fails);
  bool Listed(const std::vector<uint32_t>& list, uint32_t value) const;
  // Holds `block` in memory (its stored bytes, or zeros when `erase`).
  bool Hold(uint32_t block, bool erase);
  uint64_t BlockBytes() const { return uint64_t{geometry_.pages_per_block} * geometry_.page_bytes(); }

  Medium& nand_;
  FlashGeometry geometry_;
  FlashDriverFaults faults_;
  RandomFlips random_;
  std::optional<DeviceWrites> own_writes_;  // when none was given
  DeviceWrites& writes_;
  std::function<uint64_t()> disk_sectors_;
  bool exclusive_ = false;
  static constexpr uint32_t kNoBlock = 0xFFFFFFFF;
  uint32_t held_block_ = kNoBlock;
  bool held_dirty_ = false;
  std::vector<uint8_t> held_;  // as stored (inverted)
};

}  // namespace nimbrel::sim
