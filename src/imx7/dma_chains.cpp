/*
 * Writes the descriptor chains that the APBH engine runs against the NAND, using physical
 * addresses from DMA_VirtToPhys for links and buffers. BuildChains comes first: it allocates the
 * memories and stores the opcodes that the page and erase builders only point at. For each
 * operation the caller puts any address bytes in place, calls the matching Build function and
 * starts the chain at its first descriptor. The builders share g_dmaChains and write the live ECC
 * control register, so the GPMI registers must be mapped and no chain may be running.
 */
#include "src/imx7/dma_chains.h"

#include <cstring>

#include "ce/windows.h"
#include "src/imx7/ddk_apbhdma.h"
#include "src/imx7/dma_memory.h"
#include "src/imx7/nand_controller.h"
#include "src/imx7/nand_registers.h"

DmaChains g_dmaChains;

namespace {

constexpr DWORD kNandChannel = 0;

// Sets the three words common to all descriptor types and leaves the PIO words to the caller.
// `next` is a process address, translated here, and null becomes link 0; `buffer` must already be
// physical.
template <typename Descriptor>
void Fill(Descriptor& d, const void* next, DWORD command, DWORD buffer) {
  d.next = DMA_VirtToPhys(next);
  d.command = command;
  d.buffer = buffer;
}

void FillTerminators(ApbhBareDescriptor& success, ApbhBareDescriptor& failure) {
  Fill(success, nullptr, kApbhCmdTerminate, 1);
  Fill(failure, nullptr, kApbhCmdTerminate, 0);
}

template <typename Descriptor>
void FillWaitReady(Descriptor& d, const void* next, DWORD cs) {
  Fill(d, next, kApbhCmdWaitReady, 0);
  d.pio[0] = kGpmiCtrl0WaitReady | GpmiChipSelect(cs);
}

// The live ECC control register follows the data phase the chain carries.
void SelectEcc(DWORD eccWord) {
  // The aliases change just the bits written as 1, so switching ECC off clears the enable bit and
  // leaves the old command and buffer mask in the register.
  volatile DWORD* ecc = Register(g_nandController.gpmi, HW_GPMI_ECCCTRL);
  if (eccWord == kGpmiEccOff) {
    OUTREG32(ecc + kClrAlias / sizeof(DWORD), BM_GPMI_ECCCTRL_ENABLE_ECC);
    return;
  }
  // The set alias can only add bits, so the old fields are cleared first; otherwise a change from
  // encode to decode could leave a mix of both.
  OUTREG32(ecc + kClrAlias / sizeof(DWORD),
           BF_GPMI_ECCCTRL_ECC_CMD.Mask() | BM_GPMI_ECCCTRL_ENABLE_ECC | BF_GPMI_ECCCTRL_BUFFER_MASK.Mask());
  OUTREG32(ecc + kSetAlias / sizeof(DWORD), eccWord);
}

DWORD WordLength(BOOL synchronous) { return synchronous ? 0 : BM_GPMI_CTRL0_WORD_LENGTH; }
// GPMI counts bus words: a 2160-byte page is 2160 units in 8-bit mode and 1080 in synchronous
// mode.
DWORD Units(DWORD bytes, BOOL synchronous) { return synchronous ? bytes / 2 : bytes; }

void PrebuildRead(DWORD addressBytes) {
  ReadChain& c = *g_dmaChains.read;
  // Has to be set before BuildReadChain, which sizes the command phase from it. The opcode and
  // confirm byte stay in place for later reads.
  c.addressBytes = addressBytes;
  c.ecc = 1;
  c.commandBytes[0] = 0x00;
  c.confirm = 0x30;
  c.dataAddress = 0;
  c.auxiliaryAddress = 0;
  BuildReadChain(kNandChannel, TRUE, kNandPageTransferBytes, nullptr, nullptr, FALSE);
}

void PrebuildProgram(DWORD addressBytes) {
  ProgramChain& c = *g_dmaChains.program;
  c.commandBytes[0] = 0x80;
  c.confirm = 0x10;
  c.statusCommand = 0x70;
  c.addressBytes = addressBytes;
  BuildProgramChain(kNandChannel, TRUE, kNandPageTransferBytes, nullptr, nullptr, FALSE);
}

void PrebuildErase() {
  EraseChain& c = *g_dmaChains.erase;
  c.commandBytes[0] = 0x60;
  std::memset(c.commandBytes + 1, 0, 3);
  c.confirm = 0xD0;
  c.statusCommand = 0x70;
  BuildEraseChain(kNandChannel, 3);
}

}  // namespace

// The pre-builds pass null buffers, which translate to address 0, so a page chain needs another
// build with real buffers before it runs. After a failed allocation the earlier buffers stay
// recorded until DMA_MemFreeAll.
BOOL BuildChains(DWORD addressBytes) {
  g_dmaChains.read = static_cast<ReadChain*>(DMA_MemAlloc(kReadChainBytes, 0));
  g_dmaChains.erase = static_cast<EraseChain*>(DMA_MemAlloc(kEraseChainBytes, 0));
  g_dmaChains.program = static_cast<ProgramChain*>(DMA_MemAlloc(kProgramChainBytes, 0));
  g_dmaChains.command = DMA_MemAlloc(kCommandChainBytes, 0);
  if (g_dmaChains.read == nullptr || g_dmaChains.erase == nullptr || g_dmaChains.program == nullptr ||
      g_dmaChains.command == nullptr) {
    return FALSE;
  }
  std::memset(g_dmaChains.command, 0, kCommandChainBytes);
  ApbhDmaSetClkGate(kNandChannel, TRUE);
  ApbhDmaEnableIrq(kNandChannel, FALSE);
  PrebuildRead(addressBytes);
  PrebuildProgram(addressBytes);
  PrebuildErase();
  return TRUE;
}

// The builders use these pointers unchecked, so none may run after this until BuildChains has
// succeeded again.
void ForgetChains() { g_dmaChains = DmaChains{}; }

// Rebuilds the whole read chain. `data` and `auxiliary` must lie in recorded DMA buffers, or their
// addresses come out as 0. With `ecc` the BCH engine stores the result; without it the APBH
// channel copies `length` raw bytes to `data`.
void BuildReadChain(DWORD cs, BOOL ecc, DWORD length, BYTE* data, BYTE* auxiliary, BOOL synchronous) {
  ReadChain& c = *g_dmaChains.read;
  const DWORD chip = GpmiChipSelect(cs);
  c.length = length;
  c.ecc = ecc ? 1 : 0;
  c.dataAddress = DMA_VirtToPhys(data);
  c.auxiliaryAddress = DMA_VirtToPhys(auxiliary);

  // With five address bytes this is 6, the size of commandBytes, so addressBytes may not exceed 5.
  const DWORD commandCount = 1 + c.addressBytes;
  Fill(c.r1Command, &c.r2Confirm, BF_APBH_CMD_XFER_COUNT.Put(commandCount) | kApbhCmdWriteCommandAddress, DMA_VirtToPhys(c.commandBytes));
  c.r1Command.pio[0] = kGpmiCtrl0CommandAddress | chip | BF_GPMI_CTRL0_XFER_COUNT.Put(commandCount);
  c.r1Command.pio[1] = 0;
  c.r1Command.pio[2] = kGpmiEccOff;
  Fill(c.r2Confirm, &c.r3WaitReady, kApbhCmdWriteCommandByte, DMA_VirtToPhys(&c.confirm));
  c.r2Confirm.pio[0] = kGpmiCtrl0CommandByte | chip;
  FillWaitReady(c.r3WaitReady, &c.r4Sense, cs);
  Fill(c.r4Sense, &c.r5Data, kApbhCmdSense, DMA_VirtToPhys(&c.failure));

  // kGpmiCtrl0ReadData has the 8-bit word flag built in, so it is taken out and put back only for
  // asynchronous transfers.
  const DWORD readData = (kGpmiCtrl0ReadData & ~BM_GPMI_CTRL0_WORD_LENGTH) | WordLength(synchronous) | chip;
  // Clears words a previous build left behind, since the raw branch sets only pio[0] and the ECC
  // branch skips pio[1].
  std::memset(c.r5Data.pio, 0, sizeof c.r5Data.pio);
  if (ecc) {
    const DWORD eccWord = length <= 512 ? kGpmiEccDecodeAuxiliary : kGpmiEccDecodePage;
    Fill(c.r5Data, &c.r6WaitReady, kApbhCmdEccData, 0);
    c.r5Data.pio[0] = readData | BF_GPMI_CTRL0_XFER_COUNT.Put(Units(length, synchronous));
    c.r5Data.pio[2] = eccWord;
    c.r5Data.pio[3] = BF_GPMI_ECCCOUNT_COUNT.Put(Units(length, synchronous));
    c.r5Data.pio[4] = c.dataAddress & kGpmiBufferAddressMask;
    c.r5Data.pio[5] = c.auxiliaryAddress & kGpmiBufferAddressMask;
    SelectEcc(eccWord);
  } else {
    // The DMA count is in bytes and the GPMI count in bus words, so the two differ in synchronous
    // mode.
    Fill(c.r5Data, &c.r6WaitReady, BF_APBH_CMD_XFER_COUNT.Put(length) | kApbhCmdReadData, c.dataAddress);
    c.r5Data.pio[0] = readData | BF_GPMI_CTRL0_XFER_COUNT.Put(Units(length, synchronous));
    SelectEcc(kGpmiEccOff);
  }
  // Three PIO words reach as far as the ECC control word, so this step also switches ECC off after
  // the data phase.
  Fill(c.r6WaitReady, &c.success, kApbhCmdWaitReady3Pio, 0);
  c.r6WaitReady.pio[0] = kGpmiCtrl0WaitReady | chip;
  c.r6WaitReady.pio[1] = 0;
  c.r6WaitReady.pio[2] = kGpmiEccOff;
  FillTerminators(c.success, c.failure);
}

// Rebuilds the chain that loads and confirms a page, then reads the chip's status. A time-out in
// P4 branches to F past the status read, so `status` then still holds an older value.
void BuildProgramChain(DWORD cs, BOOL ecc, DWORD length, BYTE* data, BYTE* auxiliary, BOOL synchronous) {
  ProgramChain& c = *g_dmaChains.program;
  const DWORD chip = GpmiChipSelect(cs);
  c.length = length;
  c.ecc = ecc ? 1 : 0;
  c.dataAddress = DMA_VirtToPhys(data);
  c.auxiliaryAddress = DMA_VirtToPhys(auxiliary);

  const DWORD commandCount = 1 + c.addressBytes;
  Fill(c.p1Command, &c.p2Data, BF_APBH_CMD_XFER_COUNT.Put(commandCount) | kApbhCmdWriteCommandAddress, DMA_VirtToPhys(c.commandBytes));
  c.p1Command.pio[0] = kGpmiCtrl0CommandAddress | chip | BF_GPMI_CTRL0_XFER_COUNT.Put(commandCount);
  c.p1Command.pio[1] = 0;
  c.p1Command.pio[2] = kGpmiEccOff;

  std::memset(c.p2Data.pio, 0, sizeof c.p2Data.pio);
  if (ecc) {
    Fill(c.p2Data, &c.p3Confirm, kApbhCmdEccData, c.dataAddress);
    c.p2Data.pio[0] = (kGpmiCtrl0WriteData & ~BM_GPMI_CTRL0_WORD_LENGTH) | WordLength(synchronous) | chip;
    c.p2Data.pio[2] = kGpmiEccEncodePage;
    c.p2Data.pio[3] = BF_GPMI_ECCCOUNT_COUNT.Put(Units(length, synchronous));
    c.p2Data.pio[4] = c.dataAddress & kGpmiBufferAddressMask;
    c.p2Data.pio[5] = c.auxiliaryAddress & kGpmiBufferAddressMask;
    SelectEcc(kGpmiEccEncodePage);
  } else {
    // This command sends four PIO words, and pio[2], zeroed above, is the ECC-off word.
    Fill(c.p2Data, &c.p3Confirm, BF_APBH_CMD_XFER_COUNT.Put(length) | kApbhCmdWriteRawData, c.dataAddress);
    c.p2Data.pio[0] = kGpmiCtrl0WriteData | chip | BF_GPMI_CTRL0_XFER_COUNT.Put(length);
    SelectEcc(kGpmiEccOff);
  }
  Fill(c.p3Confirm, &c.p4WaitReady, kApbhCmdWriteByte3Pio, DMA_VirtToPhys(&c.confirm));
  c.p3Confirm.pio[0] = kGpmiCtrl0CommandByte | chip;
  c.p3Confirm.pio[1] = 0;
  c.p3Confirm.pio[2] = 0;
  FillWaitReady(c.p4WaitReady, &c.p5Sense, cs);
  Fill(c.p5Sense, &c.p6StatusCommand, kApbhCmdSense, DMA_VirtToPhys(&c.failure));
  Fill(c.p6StatusCommand, &c.p7StatusByte, kApbhCmdWriteByte3Pio, DMA_VirtToPhys(&c.statusCommand));
  c.p6StatusCommand.pio[0] = kGpmiCtrl0CommandByte | chip;
  c.p6StatusCommand.pio[1] = 0;
  c.p6StatusCommand.pio[2] = 0;
  Fill(c.p7StatusByte, &c.p8Sense, kApbhCmdReadStatusByte, DMA_VirtToPhys(&c.status));
  c.p7StatusByte.pio[0] = kGpmiCtrl0ReadData | chip | BF_GPMI_CTRL0_XFER_COUNT.Put(1);
  Fill(c.p8Sense, &c.success, kApbhCmdSense, DMA_VirtToPhys(&c.failure));
  FillTerminators(c.success, c.failure);
}

// The caller puts the row bytes after the opcode. commandBytes holds four bytes, so
// rowAddressBytes is at most 3. Opcode, confirm and status command are those stored by
// PrebuildErase.
void BuildEraseChain(DWORD cs, DWORD rowAddressBytes) {
  EraseChain& c = *g_dmaChains.erase;
  const DWORD chip = GpmiChipSelect(cs);
  const DWORD commandCount = 1 + rowAddressBytes;
  Fill(c.e1Command, &c.e2Confirm, BF_APBH_CMD_XFER_COUNT.Put(commandCount) | kApbhCmdWriteCommandAddress, DMA_VirtToPhys(c.commandBytes));
  c.e1Command.pio[0] = kGpmiCtrl0CommandAddress | chip | BF_GPMI_CTRL0_XFER_COUNT.Put(commandCount);
  c.e1Command.pio[1] = 0;
  c.e1Command.pio[2] = kGpmiEccOff;
  Fill(c.e2Confirm, &c.e3WaitReady, kApbhCmdWriteCommandByte, DMA_VirtToPhys(&c.confirm));
  c.e2Confirm.pio[0] = kGpmiCtrl0CommandByte | chip;
  FillWaitReady(c.e3WaitReady, &c.e4Sense, cs);
  Fill(c.e4Sense, &c.e5StatusCommand, kApbhCmdSense, DMA_VirtToPhys(&c.failure));
  Fill(c.e5StatusCommand, &c.e6StatusByte, kApbhCmdWriteCommandByte, DMA_VirtToPhys(&c.statusCommand));
  c.e5StatusCommand.pio[0] = kGpmiCtrl0CommandByte | chip;
  Fill(c.e6StatusByte, &c.e7Sense, kApbhCmdReadStatusByte, DMA_VirtToPhys(&c.status));
  c.e6StatusByte.pio[0] = kGpmiCtrl0ReadData | chip | BF_GPMI_CTRL0_XFER_COUNT.Put(1);
  Fill(c.e7Sense, &c.success, kApbhCmdSense, DMA_VirtToPhys(&c.failure));
  FillTerminators(c.success, c.failure);
  SelectEcc(kGpmiEccOff);
}

// Builds in the command memory that read ID also uses, so the returned chain is valid until the
// next BuildResetChain or BuildReadIdChain. It waits for ready both before and after the command
// byte.
ResetChain* BuildResetChain(DWORD cs, BYTE command) {
  auto& c = *static_cast<ResetChain*>(g_dmaChains.command);
  const DWORD chip = GpmiChipSelect(cs);
  c.command = command;
  FillWaitReady(c.c1WaitReady, &c.c2Sense, cs);
  Fill(c.c2Sense, &c.c3Command, kApbhCmdSense, DMA_VirtToPhys(&c.failure));
  Fill(c.c3Command, &c.c4WaitReady, kApbhCmdWriteByte3Pio, DMA_VirtToPhys(&c.command));
  c.c3Command.pio[0] = kGpmiCtrl0CommandByte | chip;
  c.c3Command.pio[1] = 0;
  c.c3Command.pio[2] = 0;
  FillWaitReady(c.c4WaitReady, &c.c5Sense, cs);
  Fill(c.c5Sense, &c.success, kApbhCmdSense, DMA_VirtToPhys(&c.failure));
  FillTerminators(c.success, c.failure);
  SelectEcc(kGpmiEccOff);
  return &c;
}

// Overwrites any reset chain in the command memory. Two bytes go out, the command and its address,
// then six ID bytes arrive at `idBuffer`, which must be DMA memory with room for them.
ReadIdChain* BuildReadIdChain(DWORD cs, BYTE command, BYTE address, BYTE* idBuffer) {
  auto& c = *static_cast<ReadIdChain*>(g_dmaChains.command);
  const DWORD chip = GpmiChipSelect(cs);
  c.commandBytes[0] = command;
  c.commandBytes[1] = address;
  FillWaitReady(c.i1WaitReady, &c.i2Sense, cs);
  Fill(c.i2Sense, &c.i3Command, kApbhCmdSense, DMA_VirtToPhys(&c.failure));
  Fill(c.i3Command, &c.i4IdBytes, BF_APBH_CMD_XFER_COUNT.Put(2) | kApbhCmdWriteCommandAddress, DMA_VirtToPhys(c.commandBytes));
  c.i3Command.pio[0] = kGpmiCtrl0CommandAddress | chip | BF_GPMI_CTRL0_XFER_COUNT.Put(2);
  c.i3Command.pio[1] = 0;
  c.i3Command.pio[2] = 0;
  Fill(c.i4IdBytes, &c.success, BF_APBH_CMD_XFER_COUNT.Put(6) | kApbhCmdReadData, DMA_VirtToPhys(idBuffer));
  c.i4IdBytes.pio[0] = kGpmiCtrl0ReadData | chip | BF_GPMI_CTRL0_XFER_COUNT.Put(6);
  FillTerminators(c.success, c.failure);
  SelectEcc(kGpmiEccOff);
  return &c;
}
