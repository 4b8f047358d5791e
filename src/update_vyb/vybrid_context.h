// The Vybrid back end: per-handle state. The module keeps its sections on
// raw NAND owned by the OS flash driver ("DSK0:"), written through the
// driver's private codes (src/flashlayout).
#pragma once

#include "ce/types.h"
#include "src/KernelCallback/kernel_callback.h"
#include "src/flashlayout/flash_layout.h"
#include "src/updatelib/update_lib.h"

constexpr DWORD kVybridFileNameChars = 262;  // at most 260 characters and the terminator

// Section bits.
constexpr DWORD kVybridSectionOs = 0x01;
constexpr DWORD kVybridSectionBootloader = 0x02;
constexpr DWORD kVybridSectionSplashScreen = 0x04;
constexpr DWORD kVybridSectionRegistry = 0x08;
constexpr DWORD kVybridSectionConfigBlock = 0x10;
constexpr DWORD kVybridSectionStaticConfigBlock = 0x20;
constexpr DWORD kVybridSectionFileSystem = 0x40;

// Format values.
constexpr DWORD kVybridFormatUnknown = 0;
constexpr DWORD kVybridFormatRaw = 1;
constexpr DWORD kVybridFormatCompressed = 2;
constexpr DWORD kVybridFormatBin = 3;

// The kernel's registry image is at most this long.
constexpr DWORD kVybridRegistryBufferBytes = 0x200000;
constexpr DWORD kVybridConfigDataBytes = 8192;

struct VybridContext {
  WCHAR fileName[kVybridFileNameChars];
  DWORD sections;
  ProgressFunction callback;
  DWORD format;
  PlatformContext* platform;
  FlashLayoutContext* flash;  // the connection to the flash driver, open for the handle's life
};

extern const UpdateLibBackend kVybridBackend;

UpdateLibHandle VybridOpen();
BOOL VybridClose(UpdateLibHandle handle);
BOOL VybridBackup(UpdateLibHandle handle);
BOOL VybridUpdate(UpdateLibHandle handle);
BOOL VybridSaveRegistry(UpdateLibHandle handle);
BOOL VybridClearRegistry(UpdateLibHandle handle);
