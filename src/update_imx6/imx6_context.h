// The i.MX6 back end: per-handle state and the section handlers it
// dispatches to. Every handler takes the context and the open file (read or
// written from its current position, the start of the file) and returns the
// count its format defines, or 0 on failure.
#pragma once

#include "ce/types.h"
#include "src/KernelCallback/kernel_callback.h"
#include "src/updatelib/update_lib.h"

constexpr DWORD kImx6FileNameChars = 262;  // at most 260 characters and the terminator
constexpr DWORD kImx6MaxFileNameLength = 260;

// Section bits.
constexpr DWORD kImx6SectionOs = 0x1;
constexpr DWORD kImx6SectionBootloader = 0x2;
constexpr DWORD kImx6SectionSplashScreen = 0x4;
constexpr DWORD kImx6SectionRegistry = 0x8;
constexpr DWORD kImx6SectionConfigBlock = 0x10;
constexpr DWORD kImx6SectionStaticConfigBlock = 0x20;
constexpr DWORD kImx6SectionXldr = 0x40;
constexpr DWORD kImx6SectionDcd = 0x80;
constexpr DWORD kImx6SectionSpl = 0x100;
constexpr DWORD kImx6SectionFileSystem = 0x200;

// Format values.
constexpr DWORD kImx6FormatUnknown = 0;
constexpr DWORD kImx6FormatRaw = 1;
constexpr DWORD kImx6FormatCompressed = 2;
constexpr DWORD kImx6FormatBin = 3;
constexpr DWORD kImx6FormatSpl = 4;

struct Imx6Context {
  WCHAR fileName[kImx6FileNameChars];
  DWORD sections;
  ProgressFunction callback;
  DWORD format;
  PlatformContext* platform;
};

// Progress of a handler: step of total, when a callback is set.
inline void ReportProgress(const Imx6Context* context, DWORD step, DWORD total) {
  ReportProgress(context->callback, step, total);
}

// The back end as the update library sees it.
extern const UpdateLibBackend kImx6Backend;

// Section handlers.
DWORD Imx6WriteBinOsImage(Imx6Context* context, HANDLE file);         // os, bin
DWORD Imx6WriteCompressedOsImage(Imx6Context* context, HANDLE file);  // os, compressed
DWORD Imx6WriteSplashScreen(Imx6Context* context, HANDLE file);       // splashscreen
DWORD Imx6WriteBootloaderImage(Imx6Context* context, HANDLE file);    // bootloader, raw
DWORD Imx6WriteSplBootloader(Imx6Context* context, HANDLE file);      // bootloader, spl
DWORD Imx6WriteSpl(Imx6Context* context, HANDLE file);                // spl
DWORD Imx6ReadRegistry(Imx6Context* context, HANDLE file);            // registry backup
DWORD Imx6WriteRegistry(Imx6Context* context, HANDLE file);           // registry update
DWORD Imx6ReadConfigBlock(Imx6Context* context, HANDLE file);         // configblock backup
DWORD Imx6WriteConfigBlock(Imx6Context* context, HANDLE file);        // configblock update
BOOL Imx6ClearRegistry(UpdateLibHandle handle);
