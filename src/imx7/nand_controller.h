// The controller windows and the platform context shared by the modules of
// the NAND driver. The command layer maps and releases them; the DMA channel
// code maps the APBH window itself when it is used first.
#pragma once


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

// A driver error: "ERROR: <module path> line <n>: " and then the message
// (NKDbgPrintfW conventions, with its line end), written as one text so
// that no other thread's output comes between them.
// The line is the caller's (the macros pass it: clang 14's library has no
// source_location to take it from).
void NandErrorAt(LPCWSTR sourcePath, int line, LPCWSTR format, ...);
#define NandError(sourcePath, ...) NandErrorAt((sourcePath), __LINE__, __VA_ARGS__)
// The assertion line; the caller then fails or goes on as it documents.
void NandDebugCheckFailedAt(LPCWSTR sourcePath, int line);
#define NandDebugCheckFailed(sourcePath) NandDebugCheckFailedAt((sourcePath), __LINE__)
