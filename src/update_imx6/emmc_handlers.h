// The eMMC section handlers, one implementation for every back end whose
// sections live on eMMC ("DSK1:"): a back end hands each handler a small
// context naming its layout (emmc_layout.h) and the open file, read or
// written from its current position, the start of the file. Each returns the
// count its format defines, or 0 on failure; a failed update changes nothing
// outside the region it writes, and a region whose header makes it look
// valid gets that header last, so that a cut never leaves a header over data
// that is not all there.
#pragma once

#include "ce/types.h"
#include "src/KernelCallback/kernel_callback.h"
#include "src/update_imx6/emmc_layout.h"
#include "src/updatelib/update_lib.h"

struct EmmcHandlerContext {
  const EmmcLayout* layout;
  PlatformContext* platform;  // for the physically contiguous buffers
  ProgressFunction callback;  // null: no progress reports
  BOOL rawFormat;             // the back end's format is "raw"
  // Set when a handler switched to the boot partition and could not get
  // back: until a return succeeds, no handler reads or writes, since its
  // sector numbers could land on the boot partition. The back end keeps it
  // from one handler call to the next.
  BOOL partitionInDoubt;
};

inline void ReportProgress(const EmmcHandlerContext* context, DWORD step, DWORD total) {
  ReportProgress(context->callback, step, total);
}

// Whether a handler may go on addressing the partition it means: TRUE unless
// the partition is in doubt and the return to the user area fails again.
BOOL EmmcMakeSureOfUserArea(EmmcHandlerContext* context, HANDLE disk);

// OS image area: a BIN image (returns its length), or a compressed image
// (returns 16 + its image length); the BIN descriptor is left invalid by the
// latter. Splash screen area from a splash file in raw or bitmap form
// (returns the padded block size + 12; needs format "raw").
DWORD EmmcWriteBinOsImage(EmmcHandlerContext* context, HANDLE file);
DWORD EmmcWriteCompressedOsImage(EmmcHandlerContext* context, HANDLE file);
DWORD EmmcWriteSplashScreen(EmmcHandlerContext* context, HANDLE file);

// The maker's splash bitmap after its first 4 bytes (whose signature the
// caller has tested): the pixel-data offset 0x8A, a 124-byte version-5
// header of 16 bits per pixel with bit fields, width 1-1920 and height
// 1-1080. Leaves the file at the first pixel byte. The NAND splash handlers
// read the same bitmaps.
BOOL ReadSplashBitmapSize(HANDLE file, DWORD* width, DWORD* height);

// Bootloader in format "raw", by the layout's rule; returns the bytes written.
DWORD EmmcWriteBootloaderImage(EmmcHandlerContext* context, HANDLE file);

// Writes `length` bytes of the file, from its current position, to the boot
// area at `firstSector` (the boot partition when it is in use, else the user
// area, selected either way) in one run under exclusive access, with
// progress 1 to 6 of 6. The caller has made sure the file holds the image; a
// file shorter than `length` is padded with zeros. The run's first sector is
// written last. Returns `length`, or 0 with the driver left in its normal
// state.
DWORD EmmcWriteBootArea(EmmcHandlerContext* context, HANDLE file, DWORD firstSector, DWORD length);

// Registry copies (need format "raw"; return 0x800200, the size of a
// registry image file). The clear zeroes the first sector of both copies,
// with progress 0 to 2 of 2.
DWORD EmmcReadRegistry(EmmcHandlerContext* context, HANDLE file);
DWORD EmmcWriteRegistry(EmmcHandlerContext* context, HANDLE file);
BOOL EmmcClearRegistry(EmmcHandlerContext* context);

// Config block (need format "raw"; return 0xFC00).
DWORD EmmcReadConfigBlock(EmmcHandlerContext* context, HANDLE file);
DWORD EmmcWriteConfigBlock(EmmcHandlerContext* context, HANDLE file);
