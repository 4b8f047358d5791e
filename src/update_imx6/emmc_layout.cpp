#include "src/update_imx6/emmc_layout.h"

#include "src/common/byte_order.h"
#include "src/common/lib_cmn_fn.h"
#include "src/update_imx6/imx6_layout.h"

const EmmcLayout kImx6EmmcLayout = {
    kImx6RegionBaseBootPartition,
    kImx6RegionBaseUserArea,
    FALSE,
    {kImx6RegistryMarkerA, kImx6RegistryMarkerB},
    EmmcRegistryChoice::kLowerNumberTieToB,
    kImx6SplashOffset,
    kImx6SplashSectors,
    kImx6OsOffset,
    kImx6OsSectors,
    {0x57524F48, 0x57524F49},  // "HORW", "IORW"
    64 * 1024,
    kImx6ConfigBlockUserSector,
    kImx6ConfigBlockFromBootEnd,
    kImx6ConfigBlockSectors,
    TRUE,
    kImx6BootloaderSector,
    kImx6BootloaderBytes,
};

// The i.MX7 on eMMC: the same regions from B = 2, the boot partition always
// in use, the registry marked with the first word of the NAND registry magic,
// only "HORW" images, 5 MiB BIN windows, and the bootloader written whole
// from boot-partition sector 0.
const EmmcLayout kImx7EmmcLayout = {
    2,
    2,
    TRUE,
    {0x4B41564F, 0},
    EmmcRegistryChoice::kHigherNumberTieToA,
    kImx6SplashOffset,
    kImx6SplashSectors,
    kImx6OsOffset,
    kImx6OsSectors,
    {0x57524F48, 0},
    5 * 1024 * 1024,
    kImx6ConfigBlockUserSector,
    kImx6ConfigBlockFromBootEnd,
    kImx6ConfigBlockSectors,
    FALSE,
    0,
    0,
};

BOOL EmmcBootPartitionInUse(const EmmcLayout& layout) { return layout.bootPartitionAlways || IsBootInfoFlagSet(); }

DWORD EmmcRegionBase(const EmmcLayout& layout) { return EmmcRegionBase(layout, EmmcBootPartitionInUse(layout) != FALSE); }

bool EmmcRegistryCopyValid(const EmmcLayout& layout, const BYTE* firstSector) {
  const DWORD marker = LoadLe32(firstSector);
  for (DWORD valid : layout.registryMarkers) {
    if (valid != 0 && marker == valid) return true;
  }
  return false;
}

bool EmmcRegistryBackupTakesCopyB(const EmmcLayout& layout, const BYTE* firstSectorA, const BYTE* firstSectorB) {
  if (!EmmcRegistryCopyValid(layout, firstSectorB)) return false;
  const bool validA = EmmcRegistryCopyValid(layout, firstSectorA);
  const DWORD numberA = LoadLe32(firstSectorA + 4);
  const DWORD numberB = LoadLe32(firstSectorB + 4);
  if (layout.registryChoice == EmmcRegistryChoice::kLowerNumberTieToB) return !validA || numberA >= numberB;
  return !validA || numberA < numberB;
}
