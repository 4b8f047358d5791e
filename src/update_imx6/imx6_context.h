// The i.MX6 back end: per-handle state and the section handlers it
// dispatches to. Every handler takes the context and the open file (read or
// written from its current position, the start of the file) and returns the
// count its format defines, or 0 on failure.
#pragma once

#include "ce/types.h"
#include "src/KernelCallback/kernel_callback.h"
#include "src/update_imx6/emmc_handlers.h"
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
  // The eMMC handlers' partition state, kept between calls
  // (EmmcHandlerContext::partitionInDoubt).
  BOOL partitionInDoubt;
};

// Progress of a handler: step of total, when a callback is set.
inline void ReportProgress(const Imx6Context* context, DWORD step, DWORD total) {
  ReportProgress(context->callback, step, total);
}

// The back end as the update library sees it.
extern const UpdateLibBackend kImx6Backend;

// The operations of kImx6Backend. Open gives a zeroed context holding a
// PlatformContext, or null. Backup and update run the handler of the one
// section in `sections` and return its count, or 0 (also for a mask of
// several sections or a section without that handler). The registry save
// flushes the four root keys, with progress 0 to 4 of 4.
UpdateLibHandle Imx6Open();
BOOL Imx6Close(UpdateLibHandle handle);
BOOL Imx6Backup(UpdateLibHandle handle);
BOOL Imx6Update(UpdateLibHandle handle);
BOOL Imx6SaveRegistry(UpdateLibHandle handle);

// Section handlers: the shared eMMC handlers (emmc_handlers.h) on the i.MX6
// layout, and the SPL-flow writers of this back end. The boot-area writers
// return the bytes written to the medium (0x9F200, 0x80000, or the SPL's
// length of 1 to 69,632 bytes); the registry handlers 0x800200 (the size of
// a registry image file); the config-block handlers 0xFC00. The registry and
// config-block handlers need format "raw". A failed backup may leave a
// partial file; a failed update changes nothing outside the region it
// writes.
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
// Zeroes the first sector of both registry copies, so that neither is valid,
// with progress 0 to 2 of 2.
BOOL Imx6ClearRegistry(UpdateLibHandle handle);

// Runs `handler` (EmmcHandlerContext*) -> DWORD on the i.MX6 layout with this
// context's platform, progress and format, and keeps its partition state.
template <typename Handler>
DWORD Imx6RunOnEmmc(Imx6Context* context, Handler handler) {
  EmmcHandlerContext emmc = {&kImx6EmmcLayout, context->platform, context->callback,
                             context->format == kImx6FormatRaw, context->partitionInDoubt};
  const DWORD result = handler(&emmc);
  context->partitionInDoubt = emmc.partitionInDoubt;
  return result;
}

// Writes the assertion line of this back end (source line `line`); the
// caller then fails.
void Imx6DebugCheckFailed(int line);
