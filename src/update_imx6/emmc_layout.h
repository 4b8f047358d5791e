// Where a back end keeps its sections on the eMMC ("DSK1:", 512-byte
// sectors), as data. The one set of eMMC handlers (emmc_handlers.h) serves
// every back end on eMMC through such a record:
//
//   boot partition (or user area, see below):
//     bootloader          at bootloaderSector
//     config block        user area configBlockUserSector, or boot partition
//                         size - configBlockFromBootEnd; configBlockSectors
//   user area, from the region base B:
//     B                   registry copy A, kEmmcRegistryCopySectors
//     B + 0x4000          registry copy B
//     B + splashOffset    splash screen, splashSectors
//     B + osOffset        OS image area, osSectors; its last sector is the
//                         BIN image descriptor
//
// A module boots either from the boot partition (the boot-information flag,
// read anew whenever a sector number is needed) or from the user area; a
// layout may fix the boot partition as the one in use.
#pragma once

#include "ce/types.h"

// A registry copy: 8 MiB, the body of a registry image file.
constexpr DWORD kEmmcRegistryCopySectors = 0x4000;

// Which registry copy a backup takes when both are valid.
enum class EmmcRegistryChoice {
  // The lower number wins, a tie goes to copy B; an invalid copy A counts as
  // number 0xFFFFFFFF, so a valid copy B is then taken.
  kLowerNumberTieToB,
  // The higher number wins, a tie goes to copy A; copy A also when copy B is
  // invalid.
  kHigherNumberTieToA,
};

struct EmmcLayout {
  DWORD regionBaseBootFlow;  // B when the module boots from the boot partition
  DWORD regionBaseUserFlow;  // B when it boots from the user area
  BOOL bootPartitionAlways;  // the boot partition is in use whatever the flag says
  DWORD registryMarkers[2];  // first words of a valid copy; 0 leaves a slot unused
  EmmcRegistryChoice registryChoice;
  DWORD splashOffset;
  DWORD splashSectors;
  DWORD osOffset;
  DWORD osSectors;
  DWORD compressedMarkers[2];  // first words of an accepted compressed image; 0: unused
  DWORD binWindowBytes;        // W of the BIN reader, a multiple of 512
  DWORD configBlockUserSector;
  DWORD configBlockFromBootEnd;
  DWORD configBlockSectors;
  // Bootloader in format "raw". Marked: the file starts with the maker's
  // mark and mirrors the medium from byte 0, so its bytes from
  // bootloaderSector * 512 on, bootloaderBytes of them, go to
  // bootloaderSector. Unmarked: the whole file goes unchanged to
  // bootloaderSector (bootloaderBytes unused).
  BOOL bootloaderMarked;
  DWORD bootloaderSector;
  DWORD bootloaderBytes;
};

extern const EmmcLayout kImx6EmmcLayout;
extern const EmmcLayout kImx7EmmcLayout;

// Whether the running module's sections are on the boot partition.
BOOL EmmcBootPartitionInUse(const EmmcLayout& layout);

// The region base B for a boot flow, and for the running module.
constexpr DWORD EmmcRegionBase(const EmmcLayout& layout, bool bootFlow) {
  return bootFlow || layout.bootPartitionAlways ? layout.regionBaseBootFlow : layout.regionBaseUserFlow;
}
DWORD EmmcRegionBase(const EmmcLayout& layout);

// The OS image area's descriptor sector, counted from B.
constexpr DWORD EmmcOsDescriptorOffset(const EmmcLayout& layout) { return layout.osOffset + layout.osSectors - 1; }

// Whether the first sector of a registry copy marks it valid.
bool EmmcRegistryCopyValid(const EmmcLayout& layout, const BYTE* firstSector);

// Whether a registry backup takes copy B, given the first sectors of both
// copies (layout.registryChoice). The lab asks this too, so that it never
// disagrees with a backup.
bool EmmcRegistryBackupTakesCopyB(const EmmcLayout& layout, const BYTE* firstSectorA, const BYTE* firstSectorB);
