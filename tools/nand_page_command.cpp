// The page as a read of the chip senses it (nand_pages.h: the module's read
// faults, or with --no-faults the stored bytes), in the one layout the
// i.MX7 driver programs: sectors 0 and 64 are raw pages with the sector
// info in spare bytes 2-9; every other page is four BCH code words whose
// metadata bytes 2-9 are the sector info and whose metadata byte 0 holds the
// data byte the driver swapped away from raw byte 2048.
#include "tools/nand_page_command.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "sim/module.h"
#include "sim/nand/bch_engine.h"
#include "sim/nand/bch_layout.h"
#include "sim/nand/nand_chip.h"
#include "tools/lab_bytes.h"
#include "tools/nand_page_vybrid.h"
#include "tools/nand_pages.h"

namespace nimbrel::tools {
namespace {

using sim::BchEngine;
using sim::BchLayout;
using sim::NandChip;

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Sectors the driver moves without ECC, and where a data byte is swapped.
constexpr uint32_t kRawPages[] = {0, 64};
// Used in the report's text alone: the byte's value is read from metadata byte 0, and nothing here
// indexes a buffer with this number.
constexpr uint32_t kSwappedDataByte = 1999;
// The one offset serves two bases: the start of the spare area on a raw page, and raw byte 0,
// where the metadata begins, on an ECC page.
constexpr uint32_t kSectorInfoOffset = 2;

// Returns the exit code so that a caller can leave with "return Fail(...)". The message goes to
// stderr, which keeps stdout for the page report.
int Fail(const std::string& message) {
  std::fprintf(stderr, "nimbrel-sim: nand-page: %s\n", message.c_str());
  return kExitFailure;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "nimbrel-sim: nand-page: %s (see 'nimbrel-sim nand-page --help')\n", message.c_str());
  return kExitUsage;
}

// A status that is none of the three named values is the number of bits the decoder corrected, so
// 1 gives "1 bit corrected" and 3 gives "3 bits corrected".
std::string Verdict(uint8_t status) {
  switch (status) {
    case BchEngine::kChunkClean:
      return "clean";
    case BchEngine::kChunkErased:
      return "erased";
    case BchEngine::kChunkUncorrectable:
      return "uncorrectable";
    default:
      return std::to_string(status) + (status == 1 ? " bit corrected" : " bits corrected");
  }
}

// Reads eight bytes from `info`, which the caller must have: a 4-byte number, two single bytes and
// a 2-byte number, both numbers with the low byte first.
void PrintSectorInfo(const char* where, const uint8_t* info) {
  // Bytes 78 56 34 12 print as 0x12345678. The top byte is cast before its shift because a value
  // of 0x80 or more shifted by 24 does not fit a signed int.
  const uint32_t reserved1 = info[0] | info[1] << 8 | info[2] << 16 | static_cast<uint32_t>(info[3]) << 24;
  std::printf("sector info (%s): reserved1 0x%08x, OEM reserved 0x%02x, bad block 0x%02x, reserved2 0x%04x\n", where,
              reserved1, info[4], info[5], info[6] | info[7] << 8);
}

}  // namespace

const char kNandPageHelp[] =
    "usage: nimbrel-sim nand-page DIR PAGE [--no-faults]\n"
    "\n"
    "Decodes raw page PAGE (decimal or 0x hex) of the module's NAND as the BCH\n"
    "engine would, from the bytes a read of the chip gives (the module's read\n"
    "faults, bit flips and random flips, applied; --no-faults leaves them out\n"
    "and decodes the stored bytes):\n"
    "the verdict of each chunk (clean, n bits corrected, uncorrectable,\n"
    "erased), the data byte swapped into the metadata and the byte at the\n"
    "factory marker position, and the sector info. Pages 0 and 64 are raw\n"
    "pages without ECC; for them the factory marker and the sector info of\n"
    "the spare area are shown. On a Vybrid module the page is decoded as its\n"
    "flash driver would: four chunks of 512 data bytes with their parity in\n"
    "spare bytes 12-63, and the bad-block mark in spare bytes 0-3.\n"
    "Example:\n"
    "  nimbrel-sim nand-page /tmp/m7 0x80\n";

// Checks the arguments, opens the module and its NAND, takes one raw page and then prints it in
// one of three forms: Vybrid driver page, raw page or ECC page. The exit code tells whether the
// page could be read and shown; a page with uncorrectable chunks still ends in success.
int RunNandPage(const std::vector<std::string>& all_args) {
  bool no_faults = false;
  // The flag is taken out before the count below, so that count concerns DIR and PAGE alone.
  const std::vector<std::string> args = WithoutFlag(all_args, kNoFaultsFlag, &no_faults);
  if (args.size() != 2) return Usage("expected DIR PAGE");
  uint64_t page = 0;
  if (!sim::ParseConfigNumber(args[1], UINT32_MAX, &page)) return Usage("'" + args[1] + "' is not a page number");
  std::string error;
  std::unique_ptr<sim::Module> module = sim::Module::Open(args[0], &error);
  if (!module) return Fail(error);
  std::unique_ptr<NandPages> nand =
      NandPages::Open(*module, &error, no_faults ? ReadFaults::kLeftOut : ReadFaults::kApplied);
  if (!nand) return Fail("the module has no NAND");
  // Widened before multiplying, so the page count cannot wrap at 32 bits. The check below also
  // keeps the narrowing cast in the RawPage call from losing bits.
  const uint64_t pages = uint64_t{nand->blocks()} * nand->pages_per_block();
  if (page >= pages) return Fail("page " + args[1] + " is beyond the last page (" + std::to_string(pages - 1) + ")");
  std::vector<uint8_t> sensed;
  if (!nand->RawPage(static_cast<uint32_t>(page), &sensed)) return Fail("the NAND image cannot be read");
  // A driver is returned for a Vybrid module alone. This branch has to come before the code below,
  // which takes its page geometry from the i.MX7 chip's constants.
  if (sim::VybridFlashDriver* driver = nand->flash_driver()) {
    PrintVybridPage(*driver, sensed, page);
    return kExitSuccess;
  }
  uint8_t* raw = sensed.data();

  std::printf("page 0x%llx (block %llu, page %llu): ", static_cast<unsigned long long>(page),
              static_cast<unsigned long long>(page / NandChip::kPagesPerBlock),
              static_cast<unsigned long long>(page % NandChip::kPagesPerBlock));
  if (page == kRawPages[0] || page == kRawPages[1]) {
    std::printf("raw page, no ECC\n");
    std::printf("factory marker (raw byte %u): 0x%02x\n", NandChip::kMarkerByte, raw[NandChip::kMarkerByte]);
    PrintSectorInfo("spare bytes 2-9", raw + NandChip::kDataBytes + kSectorInfoOffset);
    return kExitSuccess;
  }
  std::printf("ECC page\n");
  const BchLayout layout = BchLayout::Default();
  // Copied before the loop, because decoding corrects the code words in place and this byte lies
  // within them. The report shows it as it was sensed.
  const uint8_t marker = raw[NandChip::kMarkerByte];
  bool metadata_uncorrectable = false;
  for (uint32_t k = 0; k < layout.chunks; ++k) {
    uint8_t* word = raw + layout.CodeWordStart(k);
    // The parity follows directly after the message bytes of its code word, and corrections land
    // in `sensed` itself through this pointer.
    const uint8_t status = BchEngine::DecodeCodeWord(word, layout.MessageBytes(k), word + layout.MessageBytes(k));
    // The metadata is part of code word 0, so the verdicts of the other chunks have no bearing on
    // whether the swapped byte and the sector info can be believed.
    if (k == 0) metadata_uncorrectable = status == BchEngine::kChunkUncorrectable;
    const uint32_t first = layout.PayloadOffset(k);
    const uint32_t last = first + (k == 0 ? layout.chunk0_bytes : layout.chunkn_bytes) - 1;
    std::printf("chunk %u (%sdata %u-%u): %s\n", k, k == 0 ? "metadata + " : "", first, last, Verdict(status).c_str());
  }
  const char* note = metadata_uncorrectable ? " (uncorrected)" : "";
  // Printed after the loop because raw[0] and the sector info hold their corrected values once
  // chunk 0 has been decoded. If that chunk failed, the note marks the bytes as uncorrected.
  std::printf("swapped byte: metadata byte 0 = 0x%02x%s (data byte %u); raw byte %u = 0x%02x (factory marker position)\n",
              raw[0], note, kSwappedDataByte, NandChip::kMarkerByte, marker);
  PrintSectorInfo(metadata_uncorrectable ? "metadata bytes 2-9, uncorrected" : "metadata bytes 2-9",
                  raw + kSectorInfoOffset);
  return kExitSuccess;
}

}  // namespace nimbrel::tools
