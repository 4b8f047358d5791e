// Where the i.MX6 sections live on the eMMC ("DSK1:", 512-byte sectors).
//
//   B = 2 when the module boots from the eMMC boot partition, else 0x600.
//
//   boot partition (flag set) or user area (flag clear):
//     sector 2            SPL, length from its own header
//     sector 7            bootloader image, 0x4F9 sectors (to 0x4FF)
//     sector 0x8A         bootloader of the SPL boot flow, 0x400 sectors
//   config block: user area sector 0x504 (flag clear), boot partition size - 0x7F (flag set)
//   user area, from B (whatever the flag):
//     B                   registry copy A, 0x4000 sectors
//     B + 0x4000          registry copy B, 0x4000 sectors
//     B + 0x8000          splash screen, 0x2000 sectors
//     B + 0xA000          OS image area, 0x40000 sectors; its last sector,
//                         B + 0x49FFF, is the image descriptor
//
// The flag is read anew (IsBootInfoFlagSet) whenever a sector number is needed.
// The handlers take these places from kImx6EmmcLayout (emmc_layout.h).
#pragma once

#include "ce/types.h"
#include "src/update_imx6/emmc_layout.h"

constexpr DWORD kImx6RegionBaseBootPartition = 2;
constexpr DWORD kImx6RegionBaseUserArea = 0x600;

constexpr DWORD kImx6SplSector = 2;
constexpr DWORD kImx6BootloaderSector = 7;
constexpr DWORD kImx6BootloaderBytes = 0x9F200;
constexpr DWORD kImx6SplBootloaderSector = 0x8A;
constexpr DWORD kImx6SplBootloaderBytes = 0x80000;

constexpr DWORD kImx6ConfigBlockUserSector = 0x504;
constexpr DWORD kImx6ConfigBlockFromBootEnd = 0x7F;  // boot partition size - this
constexpr DWORD kImx6ConfigBlockSectors = 0x7E;

// Copy A at B, copy B at B + kImx6RegistryCopySectors.
constexpr DWORD kImx6RegistryCopySectors = kEmmcRegistryCopySectors;
constexpr DWORD kImx6SplashOffset = 0x8000;
constexpr DWORD kImx6SplashSectors = 0x2000;
constexpr DWORD kImx6OsOffset = 0xA000;
constexpr DWORD kImx6OsSectors = 0x40000;
constexpr DWORD kImx6OsDescriptorOffset = kImx6OsOffset + kImx6OsSectors - 1;

// Registry copy markers ("GERK", "HERK" as bytes) in the first word of a copy;
// the second word is the copy's number.
constexpr DWORD kImx6RegistryMarkerA = 0x4B524547;
constexpr DWORD kImx6RegistryMarkerB = 0x4B524548;

// The region base B for a boot-partition flag.
constexpr DWORD Imx6RegionBase(bool bootPartitionFlag) {
  return bootPartitionFlag ? kImx6RegionBaseBootPartition : kImx6RegionBaseUserArea;
}
