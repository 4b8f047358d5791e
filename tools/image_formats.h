// The image formats the lab commands (inspect, boot, verify) read on eMMC
// modules: where the tool's writers put their headers and what marks them.
// One place for the lab; the writers keep theirs in the system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/update_imx6/imx6_layout.h"

namespace nimbrel::tools {

constexpr uint64_t kSector = 512;

// The SPL's image vector table and the boot data it points to.
constexpr uint32_t kIvtHeader = 0x402000D1;
constexpr uint32_t kIvtAddress = 0x907400;
constexpr uint32_t kImageLengthBeforeIvt = 0x400;
constexpr uint64_t kSplMaxBytes = (kImx6SplBootloaderSector - kImx6SplSector) * kSector;
// The legacy boot image header of the SPL-flow bootloader (big-endian fields).
constexpr uint32_t kLegacyMagic = 0x27051956;
constexpr uint32_t kLegacyHeaderBytes = 64;
constexpr size_t kLegacyNameOffset = 32;
constexpr size_t kLegacyNameBytes = 32;
// The splash bitmap file and the splash block stored from it.
constexpr size_t kSplashPixelOffset = 138;
constexpr uint32_t kSplashMagic = 0x43454345;  // "ECEC"
constexpr size_t kSplashBlockHeaderBytes = 12;
// The OS image descriptor after a BIN image, and the compressed header.
constexpr size_t kDescriptorSignatureOffset = 500;
constexpr char kDescriptorSignature[] = "06732754";
constexpr size_t kDescriptorLengthOffset = 508;
constexpr uint32_t kCompressedHeaderBytes = 16;
constexpr uint32_t kCompressedMarkerH = 0x57524F48;  // "HORW"
constexpr uint32_t kCompressedMarkerI = 0x57524F49;  // "IORW"
// The config-block file.
constexpr char kConfigFileMagic[] = "KVLIMXCFGBLK1.00";
constexpr size_t kConfigFileMagicBytes = 16;

}  // namespace nimbrel::tools
