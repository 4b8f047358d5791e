// APBH DMA channel operations: the block's reset, per-channel clock gate,
// interrupt enable and reset, and the start and polled wait of a descriptor
// chain. The NAND driver uses the channel of its chip select (0 for CE0).
#pragma once

#include "ce/types.h"

BOOL ApbhDmaValidChan(DWORD channel);
BOOL ApbhDmaSetClkGate(DWORD channel, BOOL gate);
BOOL ApbhDmaEnableIrq(DWORD channel, BOOL enable);
BOOL ApbhDmaResetChan(DWORD channel, BOOL set);
// Soft-resets the block. FALSE when the reset handshake does not finish
// within kApbhResetPolls reads, so a dead controller fails the bring-up.
BOOL ApbhDmaInit();
constexpr DWORD kApbhResetPolls = 1000000;
// Hands the chain at physical `descriptor` to `channel` and adds `increment`
// to its semaphore, which starts it.
BOOL ApbhDmaStart(DWORD channel, DWORD descriptor, DWORD increment);

// Resets the channel, clears its completion flag and starts the chain whose
// first descriptor is at `chain` (DMA memory).
void DmaStartChain(const void* chain, DWORD channel);
// Polls the channel's completion flag at most `timeoutCount` times. TRUE
// (flag cleared) when it came; FALSE with the GPMI debug dump otherwise.
BOOL DmaWaitComplete(DWORD timeoutCount, DWORD channel);
// TRUE when the channel's last descriptor is the one at physical `terminator`:
// a chain that branched to its failure terminator still raises the flag.
BOOL DmaEndedAt(DWORD channel, DWORD terminator);

// Time-out counts of the callers.
constexpr DWORD kDmaTimeoutRead = 2000000;
constexpr DWORD kDmaTimeoutProgram = 10000000;
constexpr DWORD kDmaTimeoutCommand = 10000000;
constexpr DWORD kDmaTimeoutErase = 20000000;
