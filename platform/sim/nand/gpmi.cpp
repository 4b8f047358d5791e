/*
 * Runs NAND commands from the controller's registers, either by programmed I/O or for a DMA
 * channel. In programmed I/O, a CTRL0 write that raises Run starts a command, and DATA accesses
 * then move its bytes until the count is reached. For DMA, WritePio() loads the registers first
 * and one of the RunDma calls then carries out the whole command, through the BCH engine when
 * ECCCTRL enables it. Both ways share the register bank, the CTRL0 decoding and EndCommand(),
 * which clears Run.
 */
#include "sim/nand/gpmi.h"

#include <algorithm>
#include <vector>

#include "sim/nand/bch_engine.h"
#include "sim/nand/nand_chip.h"

namespace nimbrel::sim {
namespace {

constexpr const char* kModel = "gpmi";
constexpr uint32_t kAll = 0xFFFFFFFF;
// The longest page the data path takes through the BCH engine.
constexpr uint32_t kMaxEccBytes = 16384;
constexpr uint32_t kTargetData = BV_GPMI_CTRL0_ADDRESS_DATA, kTargetCle = BV_GPMI_CTRL0_ADDRESS_CLE,
                   kTargetAle = BV_GPMI_CTRL0_ADDRESS_ALE;
// PIO words go to CTRL0, COMPARE, ECCCTRL, ECCCOUNT, PAYLOAD, AUXILIARY.
constexpr uint32_t kPioRegisters = 6;

constexpr RegisterSpec kRegisters[] = {
    {"CTRL0", Gpmi::kCtrl0, Gpmi::kCtrl0SoftReset | Gpmi::kCtrl0ClockGate, kAll, 0, true},
    {"COMPARE", Gpmi::kCompare, 0, kAll, 0},
    {"ECCCTRL", Gpmi::kEccCtrl, 0, kAll, 0, true},
    {"ECCCOUNT", Gpmi::kEccCount, 0, BF_GPMI_ECCCOUNT_COUNT.Mask(), 0},
    {"PAYLOAD", Gpmi::kPayload, 0, kGpmiBufferAddressMask, 0},
    {"AUXILIARY", Gpmi::kAuxiliary, 0, kGpmiBufferAddressMask, 0},
    {"CTRL1", Gpmi::kCtrl1, 0, kAll, 0, true},
    {"TIMING0", Gpmi::kTiming0, 0,
     BF_GPMI_TIMING0_ADDRESS_SETUP.Mask() | BF_GPMI_TIMING0_DATA_HOLD.Mask() | BF_GPMI_TIMING0_DATA_SETUP.Mask(), 0},
    {"TIMING1", Gpmi::kTiming1, 0, BF_GPMI_TIMING1_BUSY_TIMEOUT.Mask(), 0},
    {"TIMING2", Gpmi::kTiming2, 0,
     BF_GPMI_TIMING2_READ_LATENCY.Mask() | BF_GPMI_TIMING2_CE_DELAY.Mask() | BF_GPMI_TIMING2_PREAMBLE_DELAY.Mask() |
         BF_GPMI_TIMING2_POSTAMBLE_DELAY.Mask() | BF_GPMI_TIMING2_CMDADD_PAUSE.Mask() |
         BF_GPMI_TIMING2_DATA_PAUSE.Mask(),
     0},
    {"DATA", Gpmi::kData, 0, kAll, 0},
    {"STAT", Gpmi::kStat, Gpmi::kStatPresent, 0, 0},
    {"DEBUG", Gpmi::kDebug, 0, 0, 0},
    {"DEBUG2", Gpmi::kDebug2, 0, 0, 0},
    {"DEBUG3", Gpmi::kDebug3, 0, 0, 0},
    {"READ_DDR_DLL_CTRL", Gpmi::kReadDllCtrl, 0, kAll, 0},
    {"WRITE_DDR_DLL_CTRL", Gpmi::kWriteDllCtrl, 0, kAll, 0},
    {"READ_DDR_DLL_STS", Gpmi::kReadDllStatus, 0, 0, 0},
    {"WRITE_DDR_DLL_STS", Gpmi::kWriteDllStatus, 0, 0, 0},
};

}  // namespace

Gpmi::Gpmi(NandChip& chip, BchEngine& bch, const NandFaults& faults, GuestErrorLog& log)
    : chip_(chip), bch_(bch), faults_(faults), log_(log), bank_(kModel, kRegisters, log) {}

void Gpmi::Reset() {
  bank_.Reset();
  ready_timed_out_ = false;
  pio_ = false;
  pio_done_ = 0;
}

// The transfer count is in bus words, so it is doubled unless the 8-bit word length is set: 1056
// words of 16 bits are 2112 bytes.
Gpmi::Command Gpmi::Decode(uint32_t ctrl0) const {
  const uint32_t count = BF_GPMI_CTRL0_XFER_COUNT.Get(ctrl0);
  return Command{BF_GPMI_CTRL0_COMMAND_MODE.Get(ctrl0), BF_GPMI_CTRL0_CS.Get(ctrl0), BF_GPMI_CTRL0_ADDRESS.Get(ctrl0),
                 (ctrl0 & kCtrl0WordLength8) ? count : 2 * count, (ctrl0 & kCtrl0AddressIncrement) != 0};
}

bool Gpmi::CommandWaitsForReady() const {
  return BF_GPMI_CTRL0_COMMAND_MODE.Get(bank_.Get(kCtrl0)) == kModeWaitForReady;
}

// Reports the missing chip itself; callers only skip the transfer and still finish the command.
bool Gpmi::ChipPresent(uint32_t chip_select) {
  if (chip_select == 0) return true;
  log_.Reportf(kModel, "command for CE%u, where no chip is", chip_select);
  return false;
}

uint32_t Gpmi::Read(uint32_t offset) {
  // Lines and lock states the registers show as they are now.
  bank_.Set(kStat, (bank_.Get(kStat) & ~kStatReady0) | (chip_.Ready() ? kStatReady0 : 0));
  // The delay lines lock at once: the status follows the enable bit at each read.
  bank_.Set(kReadDllStatus, (bank_.Get(kReadDllCtrl) & kDllEnable) ? kDllLocked : 0);
  bank_.Set(kWriteDllStatus, (bank_.Get(kWriteDllCtrl) & kDllEnable) ? kDllLocked : 0);
  const uint32_t value = bank_.Read(offset);
  if (offset != kData) return value;
  if (!pio_ || pio_command_.mode != kModeRead) {
    log_.Report(kModel, "DATA read with no read command under way");
    return 0;
  }
  // One bus word, cut to what is left. While pio_ is set, pio_done_ is below the count, so the
  // subtraction cannot wrap and a step moves at least one byte.
  const uint32_t step = std::min((bank_.Get(kCtrl0) & kCtrl0WordLength8) ? 1u : 2u, pio_command_.count_bytes - pio_done_);
  uint8_t bytes[2] = {};
  chip_.ReadData(bytes, step);
  pio_done_ += step;
  if (pio_done_ == pio_command_.count_bytes) {
    EndCommand(pio_command_.chip_select);
  } else {
    Toggle(kDebugDmaRequest, pio_command_.chip_select);
  }
  // The first byte from the chip is the low one: 0x12 then 0x34 reads as 0x3412. With 8-bit words
  // the upper byte stays 0.
  return bytes[0] | bytes[1] << 8;
}

void Gpmi::Write(uint32_t offset, uint32_t value) {
  // DATA writes feed the running command and never reach the register bank.
  if (offset == kData) {
    PioData(value);
    return;
  }
  const RegisterBank::WriteResult result = bank_.Write(offset, value);
  if (result.spec == nullptr || result.spec->offset != kCtrl0) return;
  if (result.Raised() & kCtrl0SoftReset) {
    // The reset_stuck fault leaves the block as the write made it: no state is cleared and the
    // clock gate is not raised in answer.
    if (faults_.reset_stuck) return;
    Reset();
    bank_.Set(kCtrl0, kCtrl0SoftReset | kCtrl0ClockGate);
    return;
  }
  // StartPio() gets the register as it stands after the write, because the written value may hold
  // only the bits to set.
  if (result.Raised() & kCtrl0Run) StartPio(result.after);
}

// Goes to the bank directly, not through Write(), so a Run bit in the CTRL0 word does not start
// programmed I/O; the RunDma call that follows does the work.
void Gpmi::WritePio(uint32_t index, uint32_t value) {
  if (index >= kPioRegisters) {
    log_.Reportf(kModel, "PIO word %u: the controller takes %u", index + 1, kPioRegisters);
    return;
  }
  // The registers lie 0x10 apart: word 4 goes to CTRL0 + 0x40, PAYLOAD.
  bank_.Write(kCtrl0 + index * 0x10, value);
}

// `first` says that bytes[0] opens the command. Programmed I/O sends a command in pieces and
// passes false for the later ones.
void Gpmi::SendBytes(const Command& command, const uint8_t* bytes, uint32_t count, bool first) {
  for (uint32_t i = 0; i < count; ++i) {
    switch (command.target) {
      case kTargetData:
        // Data goes to the chip in a single call; command and address bytes go one by one.
        chip_.WriteData(bytes + i, count - i);
        return;
      case kTargetCle:
        // With address increment, only the command's very first byte is a command and the rest are
        // addresses, so six bytes make one command and five address cycles. Without it, each byte
        // is a command.
        if (command.increment && !(first && i == 0)) {
          chip_.Address(bytes[i]);
        } else {
          chip_.Command(bytes[i]);
        }
        break;
      case kTargetAle:
        chip_.Address(bytes[i]);
        break;
      default:
        log_.Reportf(kModel, "bytes for bus target %u, which is not data, CLE or ALE", command.target);
        return;
    }
  }
}

// Leaves pio_done_ alone; StartPio() zeroes it for the next command.
void Gpmi::EndCommand(uint32_t chip_select) {
  Toggle(kDebugCommandEnd, chip_select);
  bank_.ClearBits(kCtrl0, kCtrl0Run);
  pio_ = false;
}

void Gpmi::StartPio(uint32_t ctrl0) {
  const Command command = Decode(ctrl0);
  if (ctrl0 & (kCtrl0SoftReset | kCtrl0ClockGate)) {
    log_.Report(kModel, "command started while the block is in reset or its clock is gated");
    // Run is cleared on refusal too, so a driver polling it does not wait for a command that never
    // began.
    bank_.ClearBits(kCtrl0, kCtrl0Run);
    return;
  }
  if (command.mode == kModeWaitForReady) {
    WaitForReady(command.chip_select);
    EndCommand(command.chip_select);
    return;
  }
  if (command.mode != kModeWrite && command.mode != kModeRead) {
    log_.Reportf(kModel, "programmed I/O in command mode %u", command.mode);
    bank_.ClearBits(kCtrl0, kCtrl0Run);
    return;
  }
  pio_ = true;
  // Kept for the DATA accesses that follow, which take mode, count and target from this copy.
  pio_command_ = command;
  pio_done_ = 0;
  // With nothing to move, no DATA access would come to end the command, so it ends here.
  if (command.count_bytes == 0) {
    EndCommand(command.chip_select);
    return;
  }
  Toggle(kDebugDmaRequest, command.chip_select);
}

void Gpmi::PioData(uint32_t value) {
  if (!pio_ || pio_command_.mode != kModeWrite) {
    log_.Reportf(kModel, "DATA write of 0x%08x with no write command under way", value);
    return;
  }
  const uint32_t left = pio_command_.count_bytes - pio_done_;
  const uint32_t word = (bank_.Get(kCtrl0) & kCtrl0WordLength8) ? 1 : 2;
  // With address increment, one write carries up to four bytes: a six-byte command and address
  // sequence takes two writes, of 4 and 2 bytes. Otherwise a write carries one bus word.
  const uint32_t step = std::min(pio_command_.increment ? 4u : word, left);
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  if (ChipPresent(pio_command_.chip_select)) SendBytes(pio_command_, bytes, step, pio_done_ == 0);
  // Bytes count even when no chip took them, so a command for an empty chip select still reaches
  // its end.
  pio_done_ += step;
  if (pio_done_ == pio_command_.count_bytes) {
    EndCommand(pio_command_.chip_select);
  } else {
    Toggle(kDebugDmaRequest, pio_command_.chip_select);
  }
}

// Does not wait: it samples the ready line once, and a busy or absent chip counts as a timeout,
// kept in ready_timed_out_.
void Gpmi::WaitForReady(uint32_t chip_select) {
  const bool ready = ChipPresent(chip_select) && chip_.Ready();
  ready_timed_out_ = !ready;
  Toggle(kDebugReadyEnd, chip_select);
  if (!ready) Toggle(kDebugSense, chip_select);
}

void Gpmi::RunDmaWrite(const uint8_t* bytes, uint32_t count) {
  const Command command = Decode(bank_.Get(kCtrl0));
  if (command.mode != kModeWrite) {
    log_.Reportf(kModel, "memory-to-NAND transfer under a command of mode %u", command.mode);
    return;
  }
  if (count != command.count_bytes) {
    log_.Reportf(kModel, "DMA moves %u bytes where CTRL0 counts %u", count, command.count_bytes);
  }
  // A count mismatch is reported but not fatal; the smaller count is sent. The DMA hands over all
  // bytes at once, hence `first` is true.
  if (ChipPresent(command.chip_select)) SendBytes(command, bytes, std::min(count, command.count_bytes), true);
  EndCommand(command.chip_select);
}

void Gpmi::RunDmaRead(uint8_t* bytes, uint32_t count) {
  const Command command = Decode(bank_.Get(kCtrl0));
  // Filled beforehand so that bytes the chip does not supply, after a wrong mode, an absent chip
  // or a short count, read as 0xFF.
  std::fill(bytes, bytes + count, 0xFF);
  if (command.mode != kModeRead) {
    log_.Reportf(kModel, "NAND-to-memory transfer under a command of mode %u", command.mode);
    return;
  }
  if (count != command.count_bytes) {
    log_.Reportf(kModel, "DMA moves %u bytes where CTRL0 counts %u", count, command.count_bytes);
  }
  if (ChipPresent(command.chip_select)) chip_.ReadData(bytes, std::min(count, command.count_bytes));
  EndCommand(command.chip_select);
}

// Handles DMA steps without a data buffer: ready waits, empty commands and ECC pages, whose bytes
// the BCH engine moves to or from memory.
void Gpmi::RunDmaNoData() {
  const uint32_t ctrl0 = bank_.Get(kCtrl0);
  const Command command = Decode(ctrl0);
  const uint32_t ecc = bank_.Get(kEccCtrl);
  if (command.mode == kModeWaitForReady) {
    WaitForReady(command.chip_select);
    EndCommand(command.chip_select);
    return;
  }
  if (!(ecc & kEccCtrlEnable)) {
    // A command with no bytes to move (a count of 0) simply ends.
    if (command.count_bytes != 0) {
      log_.Reportf(kModel, "a %u-byte command with neither DMA data nor ECC", command.count_bytes);
    }
    EndCommand(command.chip_select);
    return;
  }
  const bool encode = (ecc & kEccCtrlEncode) != 0;
  // ECCCOUNT is in bus words, like the CTRL0 count.
  const uint32_t bytes = bank_.Get(kEccCount) * ((ctrl0 & kCtrl0WordLength8) ? 1 : 2);
  // Encoding goes with write mode and decoding with read mode. The second test is needed because a
  // decode under some third mode passes the first one.
  if (encode != (command.mode == kModeWrite) || (command.mode != kModeWrite && command.mode != kModeRead)) {
    log_.Reportf(kModel, "ECC %s under a command of mode %u", encode ? "encode" : "decode", command.mode);
  } else if (bytes == 0 || bytes > kMaxEccBytes) {
    log_.Reportf(kModel, "ECC transfer of %u bytes (the engine takes 1 to %u)", bytes, kMaxEccBytes);
  } else if (ChipPresent(command.chip_select)) {
    // The member buffer is reused between pages. Old contents do no harm: a successful encode
    // fills the whole page, and a decode reads it from the chip first.
    std::vector<uint8_t>& raw = ecc_page_;
    raw.resize(bytes);
    const uint32_t payload = bank_.Get(kPayload);
    const uint32_t auxiliary = bank_.Get(kAuxiliary);
    if (encode) {
      // A failed encode sends nothing to the chip.
      if (bch_.EncodePage(payload, auxiliary, raw.data(), bytes)) chip_.WriteData(raw.data(), bytes);
    } else {
      chip_.ReadData(raw.data(), bytes);
      bch_.DecodePage(raw.data(), bytes, payload, auxiliary, ecc & kEccCtrlBufferMask);
    }
  }
  // Refused ECC transfers end here as well, so Run does not stay set.
  EndCommand(command.chip_select);
}

}  // namespace nimbrel::sim
