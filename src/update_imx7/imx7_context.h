// The i.MX7 back end: per-handle state and the section handlers it
// dispatches to. The module keeps its sections on raw NAND, driven by the
// tool's own NAND driver, or (the one product EmmcProductId) on eMMC.
#pragma once

#include "ce/types.h"
#include "src/KernelCallback/kernel_callback.h"
#include "src/common/nand_layout_record.h"
#include "src/updatelib/update_lib.h"

constexpr DWORD kImx7FileNameChars = 262;  // at most 260 characters and the terminator

// Section bits.
constexpr DWORD kImx7SectionOs = 0x01;
constexpr DWORD kImx7SectionBootloader = 0x02;
constexpr DWORD kImx7SectionSplashScreen = 0x04;
constexpr DWORD kImx7SectionRegistry = 0x08;
constexpr DWORD kImx7SectionConfigBlock = 0x10;
constexpr DWORD kImx7SectionStaticConfigBlock = 0x20;
constexpr DWORD kImx7SectionFileSystem = 0x40;

// Format values.
constexpr DWORD kImx7FormatUnknown = 0;
constexpr DWORD kImx7FormatRaw = 1;
constexpr DWORD kImx7FormatCompressed = 2;
constexpr DWORD kImx7FormatBin = 3;

constexpr DWORD StorageNand = 0;
constexpr DWORD StorageEmmc = 1;

struct Imx7Context {
  WCHAR fileName[kImx7FileNameChars];
  DWORD sections;
  ProgressFunction callback;
  DWORD format;
  PlatformContext* platform;
  void* nandDriver;     // FMD_Init's handle; null on eMMC modules
  NandLayout* layout;   // the layout record fetched at open (NAND modules)
  void* moduleInfo;     // the "SYS" hardware-information context
  DWORD storage;        // StorageNand or StorageEmmc, fixed at open
  // eMMC: a handler could not return to the user area (see
  // EmmcHandlerContext::partitionInDoubt).
  BOOL partitionInDoubt;
};

inline void ReportProgress(const Imx7Context* context, DWORD step, DWORD total) {
  ReportProgress(context->callback, step, total);
}

// The back end as the update library sees it.
extern const UpdateLibBackend kImx7Backend;

UpdateLibHandle Imx7Open();
BOOL Imx7Close(UpdateLibHandle handle);
BOOL Imx7Backup(UpdateLibHandle handle);
BOOL Imx7Update(UpdateLibHandle handle);
BOOL Imx7SaveRegistry(UpdateLibHandle handle);
BOOL Imx7ClearRegistry(UpdateLibHandle handle);

void Imx7DebugCheckFailed(int line);

// Section handlers on raw NAND. Each returns 0 on failure.
DWORD Imx7NandWriteBinOsImage(Imx7Context* context, HANDLE file);  // the image length
DWORD Imx7NandWriteBootloader(Imx7Context* context, HANDLE file);  // 1
DWORD Imx7NandWriteSplashScreen(Imx7Context* context, HANDLE file);  // blob length + 12
DWORD Imx7NandWriteConfigBlock(Imx7Context* context, HANDLE file);   // 1
DWORD Imx7NandReadConfigBlock(Imx7Context* context, HANDLE file);    // 1
