// The four pre-built APBH descriptor chains of the NAND driver and the
// per-operation builders that patch them. Each chain memory holds its
// descriptors followed by a parameter area with the bytes they send or
// receive. Every chain ends in two terminators: S (success, buffer word 1),
// reached when the chain runs through, and F (failure, buffer word 0),
// reached from a sense descriptor when the preceding wait for ready timed
// out; both raise the channel's completion flag.
//
//   read     R1 cmd+addr | R2 confirm | R3 wait ready | R4 sense->F | R5 data | R6 wait ready | S | F
//   program  P1 cmd+addr | P2 data | P3 confirm | P4 wait ready | P5 sense->F | P6 status cmd |
//            P7 status byte | P8 sense->F | S | F
//   erase    E1 cmd+rows | E2 confirm | E3 wait ready | E4 sense->F | E5 status cmd | E6 status byte |
//            E7 sense->F | S | F
//   reset    C1 wait ready | C2 sense->F | C3 command | C4 wait ready | C5 sense->F | S | F
//   read ID  I1 wait ready | I2 sense->F | I3 cmd+addr | I4 ID bytes | S | F
#pragma once

#include "ce/types.h"
#include "src/imx7/apbh_command.h"
#include "src/imx7/gpmi_registers.h"

// APBH command words of the chains, built from the descriptor's fields; a
// data descriptor adds its byte count (BF_APBH_CMD_XFER_COUNT).
constexpr DWORD ApbhCommand(DWORD operation, DWORD flags, DWORD pioWords) {
  return BF_APBH_CMD_COMMAND.Put(operation) | flags | BF_APBH_CMD_CMDWORDS.Put(pioWords);
}
constexpr DWORD kApbhLockedSend = BM_APBH_CMD_CHAIN | BM_APBH_CMD_NAND_LOCK | BM_APBH_CMD_WAIT4ENDCMD |
                                  BM_APBH_CMD_HALTONTERMINATE;
// Memory -> NAND: command and address bytes (3 PIO words), raw page data (4).
constexpr DWORD kApbhCmdWriteCommandAddress = ApbhCommand(BV_APBH_CMD_FROM_MEMORY, kApbhLockedSend, 3);
constexpr DWORD kApbhCmdWriteRawData = ApbhCommand(BV_APBH_CMD_FROM_MEMORY, kApbhLockedSend, 4);
// One command byte, with 1 or 3 PIO words.
constexpr DWORD kApbhCmdWriteCommandByte =
    BF_APBH_CMD_XFER_COUNT.Put(1) | ApbhCommand(BV_APBH_CMD_FROM_MEMORY, kApbhLockedSend, 1);
constexpr DWORD kApbhCmdWriteByte3Pio =
    BF_APBH_CMD_XFER_COUNT.Put(1) | ApbhCommand(BV_APBH_CMD_FROM_MEMORY, kApbhLockedSend, 3);
// A page moved by the BCH engine: no DMA transfer, 6 PIO words.
constexpr DWORD kApbhCmdEccData = ApbhCommand(BV_APBH_CMD_NO_TRANSFER, kApbhLockedSend, 6);
constexpr DWORD kApbhCmdWaitReady = ApbhCommand(
    BV_APBH_CMD_NO_TRANSFER, BM_APBH_CMD_CHAIN | BM_APBH_CMD_NAND_WAIT4READY | BM_APBH_CMD_WAIT4ENDCMD, 1);
constexpr DWORD kApbhCmdWaitReady3Pio =
    ApbhCommand(BV_APBH_CMD_NO_TRANSFER,
                BM_APBH_CMD_CHAIN | BM_APBH_CMD_NAND_LOCK | BM_APBH_CMD_NAND_WAIT4READY | BM_APBH_CMD_WAIT4ENDCMD, 3);
constexpr DWORD kApbhCmdSense = ApbhCommand(BV_APBH_CMD_SENSE, BM_APBH_CMD_CHAIN, 0);
// NAND -> memory, 1 PIO word.
constexpr DWORD kApbhCmdReadData = ApbhCommand(
    BV_APBH_CMD_TO_MEMORY, BM_APBH_CMD_CHAIN | BM_APBH_CMD_WAIT4ENDCMD | BM_APBH_CMD_HALTONTERMINATE, 1);
constexpr DWORD kApbhCmdReadStatusByte = BF_APBH_CMD_XFER_COUNT.Put(1) | kApbhCmdReadData;
constexpr DWORD kApbhCmdTerminate =
    ApbhCommand(BV_APBH_CMD_NO_TRANSFER, BM_APBH_CMD_IRQ_ON_COMPLETE | BM_APBH_CMD_SEMAPHORE, 0);

// GPMI CTRL0 PIO words of the chains, before chip select (GpmiChipSelect)
// and count (BF_GPMI_CTRL0_XFER_COUNT).
constexpr DWORD GpmiCommand(DWORD mode, DWORD address, DWORD flags) {
  return BF_GPMI_CTRL0_COMMAND_MODE.Put(mode) | BF_GPMI_CTRL0_ADDRESS.Put(address) | BM_GPMI_CTRL0_WORD_LENGTH |
         flags;
}
// A command byte to CLE, then address bytes to ALE.
constexpr DWORD kGpmiCtrl0CommandAddress = GpmiCommand(
    BV_GPMI_CTRL0_COMMAND_MODE_WRITE, BV_GPMI_CTRL0_ADDRESS_CLE, BM_GPMI_CTRL0_LOCK_CS | BM_GPMI_CTRL0_ADDRESS_INCREMENT);
constexpr DWORD kGpmiCtrl0CommandByte =
    GpmiCommand(BV_GPMI_CTRL0_COMMAND_MODE_WRITE, BV_GPMI_CTRL0_ADDRESS_CLE, BM_GPMI_CTRL0_LOCK_CS) |
    BF_GPMI_CTRL0_XFER_COUNT.Put(1);
constexpr DWORD kGpmiCtrl0WriteData =
    GpmiCommand(BV_GPMI_CTRL0_COMMAND_MODE_WRITE, BV_GPMI_CTRL0_ADDRESS_DATA, BM_GPMI_CTRL0_LOCK_CS);
constexpr DWORD kGpmiCtrl0WaitReady = GpmiCommand(BV_GPMI_CTRL0_COMMAND_MODE_WAIT_FOR_READY, BV_GPMI_CTRL0_ADDRESS_DATA, 0);
constexpr DWORD kGpmiCtrl0ReadData = GpmiCommand(BV_GPMI_CTRL0_COMMAND_MODE_READ, BV_GPMI_CTRL0_ADDRESS_DATA, 0);
constexpr DWORD GpmiChipSelect(DWORD cs) { return BF_GPMI_CTRL0_CS.Put(cs); }

// GPMI ECCCTRL PIO words.
constexpr DWORD kGpmiEccOff = 0;
constexpr DWORD kGpmiEccEncodePage = BF_GPMI_ECCCTRL_ECC_CMD.Put(BV_GPMI_ECCCTRL_ECC_CMD_ENCODE) |
                                     BM_GPMI_ECCCTRL_ENABLE_ECC | BV_GPMI_ECCCTRL_BUFFER_MASK_PAGE;
constexpr DWORD kGpmiEccDecodePage = BF_GPMI_ECCCTRL_ECC_CMD.Put(BV_GPMI_ECCCTRL_ECC_CMD_DECODE) |
                                     BM_GPMI_ECCCTRL_ENABLE_ECC | BV_GPMI_ECCCTRL_BUFFER_MASK_PAGE;
constexpr DWORD kGpmiEccDecodeAuxiliary = BF_GPMI_ECCCTRL_ECC_CMD.Put(BV_GPMI_ECCCTRL_ECC_CMD_DECODE) |
                                          BM_GPMI_ECCCTRL_ENABLE_ECC | BV_GPMI_ECCCTRL_BUFFER_MASK_AUXILIARY;

// Page geometry of the one supported part, as the chains move it.
constexpr DWORD kNandPageTransferBytes = 2160;

template <int kPioWords>
struct ApbhDescriptor {
  DWORD next;
  DWORD command;
  DWORD buffer;
  DWORD pio[kPioWords];
};
struct ApbhBareDescriptor {  // sense and terminator
  DWORD next;
  DWORD command;
  DWORD buffer;
};

struct ReadChain {
  ApbhDescriptor<3> r1Command;
  ApbhDescriptor<1> r2Confirm;
  ApbhDescriptor<1> r3WaitReady;
  ApbhBareDescriptor r4Sense;
  ApbhDescriptor<6> r5Data;
  ApbhDescriptor<3> r6WaitReady;
  ApbhBareDescriptor success;
  ApbhBareDescriptor failure;
  DWORD addressBytes;
  DWORD length;
  DWORD ecc;
  DWORD dataAddress;
  DWORD auxiliaryAddress;
  BYTE commandBytes[6];  // 0x00 and the five address bytes
  BYTE confirm;
};

struct ProgramChain {
  ApbhDescriptor<3> p1Command;
  ApbhDescriptor<6> p2Data;
  ApbhDescriptor<3> p3Confirm;
  ApbhDescriptor<1> p4WaitReady;
  ApbhBareDescriptor p5Sense;
  ApbhDescriptor<3> p6StatusCommand;
  ApbhDescriptor<1> p7StatusByte;
  ApbhBareDescriptor p8Sense;
  ApbhBareDescriptor success;
  ApbhBareDescriptor failure;
  DWORD addressBytes;
  DWORD length;
  DWORD ecc;
  DWORD dataAddress;
  DWORD auxiliaryAddress;
  BYTE commandBytes[6];  // 0x80 and the five address bytes
  BYTE confirm;
  BYTE statusCommand;
  BYTE status;
};

struct EraseChain {
  ApbhDescriptor<3> e1Command;
  ApbhDescriptor<1> e2Confirm;
  ApbhDescriptor<1> e3WaitReady;
  ApbhBareDescriptor e4Sense;
  ApbhDescriptor<1> e5StatusCommand;
  ApbhDescriptor<1> e6StatusByte;
  ApbhBareDescriptor e7Sense;
  ApbhBareDescriptor success;
  ApbhBareDescriptor failure;
  BYTE commandBytes[4];  // 0x60 and the three row bytes
  BYTE confirm;
  BYTE statusCommand;
  BYTE status;
};

struct ResetChain {
  ApbhDescriptor<1> c1WaitReady;
  ApbhBareDescriptor c2Sense;
  ApbhDescriptor<3> c3Command;
  ApbhDescriptor<1> c4WaitReady;
  ApbhBareDescriptor c5Sense;
  ApbhBareDescriptor success;
  ApbhBareDescriptor failure;
  BYTE command;
};

struct ReadIdChain {
  ApbhDescriptor<1> i1WaitReady;
  ApbhBareDescriptor i2Sense;
  ApbhDescriptor<3> i3Command;
  ApbhDescriptor<1> i4IdBytes;
  ApbhBareDescriptor success;
  ApbhBareDescriptor failure;
  BYTE commandBytes[2];  // 0x90 and address 0x00
};

// The memories the chains live in, as the driver allocates them.
constexpr DWORD kReadChainBytes = 188;
constexpr DWORD kEraseChainBytes = 156;
constexpr DWORD kProgramChainBytes = 224;
constexpr DWORD kCommandChainBytes = 116;
static_assert(sizeof(ReadChain) <= kReadChainBytes);
static_assert(sizeof(EraseChain) <= kEraseChainBytes);
static_assert(sizeof(ProgramChain) <= kProgramChainBytes);
static_assert(sizeof(ResetChain) <= kCommandChainBytes && sizeof(ReadIdChain) <= kCommandChainBytes);

// The chain memories; the command memory serves the reset and read-ID
// chains in turn.
struct DmaChains {
  ReadChain* read;
  EraseChain* erase;
  ProgramChain* program;
  void* command;
};
extern DmaChains g_dmaChains;

// Allocates the four chain memories and pre-builds the read, program and
// erase chains for `addressBytes` address bytes; gates channel 0 and turns
// its interrupt off. FALSE when an allocation fails.
BOOL BuildChains(DWORD addressBytes);
// Forgets the chain memories (their buffers go with the DMA memory).
void ForgetChains();

// Per-operation builders. `synchronous` selects 16-bit data phases (ONFI and
// Toggle modes). The caller has put the command and address bytes into the
// chain's parameter area.
void BuildReadChain(DWORD cs, BOOL ecc, DWORD length, BYTE* data, BYTE* auxiliary, BOOL synchronous);
void BuildProgramChain(DWORD cs, BOOL ecc, DWORD length, BYTE* data, BYTE* auxiliary, BOOL synchronous);
void BuildEraseChain(DWORD cs, DWORD rowAddressBytes);
ResetChain* BuildResetChain(DWORD cs, BYTE command);
ReadIdChain* BuildReadIdChain(DWORD cs, BYTE command, BYTE address, BYTE* idBuffer);
