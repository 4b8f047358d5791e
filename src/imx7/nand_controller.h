// The controller windows and the platform context shared by the modules of
// the NAND driver. The command layer maps and releases them; the DMA channel
// code maps the APBH window itself when it is used first.
#pragma once

#include <source_location>

#include "ce/types.h"
#include "src/KernelCallback/kernel_callback.h"

struct NandController {
  PlatformContext* platform;
  volatile DWORD* apbh;
  volatile DWORD* gpmi;
  volatile DWORD* bch;
};

extern NandController g_nandController;

// Source paths of the driver's modules, as its error lines name them.
inline constexpr LPCWSTR kFmdSourcePath = u".\\src\\imx7\\fmd";
inline constexpr LPCWSTR kCspnandSourcePath = u".\\src\\imx7\\cspnand";
inline constexpr LPCWSTR kDmaMemorySourcePath = u".\\src\\imx7\\dma_memory";
inline constexpr LPCWSTR kApbhDmaSourcePath = u".\\src\\imx7\\ddk_apbhdma";
inline constexpr LPCWSTR kEccSourcePath = u".\\src\\imx7\\ecc";

// The first line of a driver error: "ERROR: <module path> line <n>: ". The
// message follows as a line of its own.
void NandErrorPrefix(LPCWSTR sourcePath, std::source_location where = std::source_location::current());
// The assertion line; the caller then fails or goes on as it documents.
void NandDebugCheckFailed(LPCWSTR sourcePath, std::source_location where = std::source_location::current());
