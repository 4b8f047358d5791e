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

// APBH command word: bits 1-0 operation, 2 chain, 3 completion flag, 4 NAND
// lock, 5 wait for ready, 6 semaphore decrement, 7 wait for end of command,
// 8 halt on terminate, 15-12 PIO word count, 31-16 transfer count.
constexpr DWORD kApbhCmdWriteCommandAddress = 0x3196;  // | n << 16: memory -> NAND, 3 PIO words
constexpr DWORD kApbhCmdWriteCommandByte = 0x11196;    // one command byte, 1 PIO word
constexpr DWORD kApbhCmdWriteByte3Pio = 0x13196;       // one command byte, 3 PIO words
constexpr DWORD kApbhCmdWriteRawData = 0x4196;         // | n << 16: raw page data, 4 PIO words
constexpr DWORD kApbhCmdEccData = 0x6194;              // data moved by the BCH engine, 6 PIO words
constexpr DWORD kApbhCmdWaitReady = 0x10A4;            // 1 PIO word
constexpr DWORD kApbhCmdWaitReady3Pio = 0x30B4;        // locked, 3 PIO words
constexpr DWORD kApbhCmdSense = 0x0007;
constexpr DWORD kApbhCmdReadData = 0x1185;             // | n << 16: NAND -> memory, 1 PIO word
constexpr DWORD kApbhCmdReadStatusByte = 0x11185;
constexpr DWORD kApbhCmdTerminate = 0x0048;

// GPMI CTRL0 PIO values; the chip select goes to bits 22-20, a count to 15-0.
constexpr DWORD kGpmiCtrl0CommandAddress = 0x08830000;
constexpr DWORD kGpmiCtrl0CommandByte = 0x08820001;
constexpr DWORD kGpmiCtrl0WriteData = 0x08800000;
constexpr DWORD kGpmiCtrl0WaitReady = 0x03800000;
constexpr DWORD kGpmiCtrl0ReadData = 0x01800000;
constexpr DWORD kGpmiCtrl0WordLength8 = 0x00800000;  // cleared for 16-bit synchronous transfers
constexpr DWORD GpmiChipSelect(DWORD cs) { return cs << 20; }

// GPMI ECC-control PIO values.
constexpr DWORD kGpmiEccOff = 0;
constexpr DWORD kGpmiEccEncodePage = 0x31FF;
constexpr DWORD kGpmiEccDecodePage = 0x11FF;
constexpr DWORD kGpmiEccDecodeAuxiliary = 0x1100;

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
