// Presets of ModuleConfig and the value forms its text shares with the
// lab's options. The keys themselves are in module_schema.cpp.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "sim/board.h"
#include "sim/module.h"

namespace nimbrel::sim {
namespace {

// Returns -1 for a character that is no hex digit, and callers test for that before combining
// digits. Letters are accepted whatever the number's base, so ParseConfigNumber also compares the
// digit with its base.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text must be exactly two digits a byte, without prefix or blanks. Bytes are stored as they
// are read, so a refusal at a later digit leaves the earlier ones already changed.
bool ParseHexBytes(std::string_view text, uint8_t* bytes, size_t count) {
  if (text.size() != count * 2) return false;
  for (size_t i = 0; i < count; ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace

ModuleConfig PresetConfig(SocKind soc) { return PresetConfig(soc, DefaultStorage(soc)); }

// A pair no board has falls back to the last entry of Boards(). soc and storage are then copied
// from that board, so the result agrees with itself but may differ from the request;
// ParseModuleConfig checks the pair before it calls this.
ModuleConfig PresetConfig(SocKind soc, StorageKind storage) {
  const Board* found = FindBoard(soc, storage);
  const Board& board = found != nullptr ? *found : Boards().back();
  const BoardPreset& p = board.preset;
  ModuleConfig config;
  config.soc = board.soc;
  config.storage = board.storage;
  config.midr = p.midr;
  config.soc_code = p.soc_code;
  config.version_reply_bytes = 20;
  // BSP code 1; OS image 1.3; bootloader 1.2; both releases.
  const uint32_t words[5] = {p.family << 16 | 1, 1, 3, 1, 2};
  std::copy(std::begin(words), std::end(words), config.version_words);
  const uint8_t mac[6] = {0x00, 0x14, 0x2d, p.mac_bytes[0], p.mac_bytes[1], 0x01};
  std::copy(std::begin(mac), std::end(mac), config.mac);
  // Product information: version major, minor, variant and product id, each
  // a little-endian 16-bit field.
  for (int i = 0; i < 3; ++i) {
    // Low byte first: a version field of 0x0102 is stored as 02 01.
    config.product_info[2 * i] = static_cast<uint8_t>(p.product_version[i]);
    config.product_info[2 * i + 1] = static_cast<uint8_t>(p.product_version[i] >> 8);
  }
  SetProductId(config.product_info, p.product_id);
  config.boot_info_product_id = p.boot_info_product_id;
  config.ram_base = p.ram_base;
  config.emmc_user_sectors = p.emmc_user_sectors;
  config.emmc_boot_sectors = p.emmc_boot_sectors;
  config.nand_blocks = board.nand_blocks;
  config.nand_pages_per_block = board.nand_pages_per_block;
  config.nand_data_bytes = board.nand_data_bytes;
  config.nand_spare_bytes = board.nand_spare_bytes;
  return config;
}

const char* SocKindName(SocKind soc) {
  switch (soc) {
    case SocKind::kImx6:
      return "imx6";
    case SocKind::kImx7:
      return "imx7";
    case SocKind::kVybrid:
      return "vybrid";
    case SocKind::kUnknown:
      break;
  }
  return "unknown";
}

std::optional<SocKind> ParseSocKind(const std::string& name) {
  // Parsing compares with SocKindName, so the two directions cannot drift apart. A new kind has to
  // join this list as well as the switch, or its name could be printed but not read back.
  for (SocKind soc : {SocKind::kImx6, SocKind::kImx7, SocKind::kVybrid, SocKind::kUnknown}) {
    if (name == SocKindName(soc)) return soc;
  }
  return std::nullopt;
}

const char* StorageKindName(StorageKind storage) {
  switch (storage) {
    case StorageKind::kEmmc:
      return "emmc";
    case StorageKind::kNand:
      return "nand";
    case StorageKind::kNone:
      break;
  }
  return "none";
}

std::optional<StorageKind> ParseStorageKind(const std::string& name) {
  for (StorageKind storage : {StorageKind::kEmmc, StorageKind::kNand, StorageKind::kNone}) {
    if (name == StorageKindName(storage)) return storage;
  }
  return std::nullopt;
}

// *value is written only on success. Signs, blanks and empty text are refused, since each
// character must be a digit of the base.
bool ParseConfigNumber(std::string_view text, uint64_t max, uint64_t* value) {
  // A bare "0x" does not count as hex; it is read as decimal, where the 'x' is refused.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = hex ? text.substr(2) : text;
  const uint64_t base = hex ? 16 : 10;
  if (digits.empty()) return false;
  uint64_t number = 0;
  for (char c : digits) {
    const int digit = HexDigit(c);
    // "1a" stops here because a is 10, not below base 10, while "0x1a" gives 26.
    if (digit < 0 || static_cast<uint64_t>(digit) >= base) return false;
    // number * base + digit <= max, without wrapping: a digit above max (9
    // for a bit number up to 7) must not wrap max - digit.
    if (static_cast<uint64_t>(digit) > max || number > (max - static_cast<uint64_t>(digit)) / base) return false;
    // With max 255, "256" is refused at its last digit: 25 is more than (255 - 6) / 10 = 24.
    number = number * base + static_cast<uint64_t>(digit);
  }
  *value = number;
  return true;
}

bool ParseMacAddress(std::string_view text, uint8_t (&mac)[6]) {
  if (text.size() != 17) return false;
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    // Colons belong at positions 2, 5, 8, 11 and 14; the other twelve characters are the digits of
    // six bytes.
    if (i % 3 == 2) {
      if (text[i] != ':') return false;
    } else {
      digits += text[i];
    }
  }
  return ParseHexBytes(digits, mac, 6);
}

bool ParseProductInfo(std::string_view text, uint8_t (&info)[8]) { return ParseHexBytes(text, info, 8); }

std::string FormatMacAddress(const uint8_t (&mac)[6]) {
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::string FormatProductInfo(const uint8_t (&info)[8]) {
  std::string text;
  for (uint8_t byte : info) {
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    text += digits;
  }
  return text;
}

std::string FormatSize(uint64_t bytes) {
  constexpr uint64_t kMiB = 1u << 20;
  // The largest unit that divides exactly is used, so nothing is rounded: 1536 MiB stays "1536
  // MiB". Zero divides by every unit, hence the tests that send it to "0 bytes".
  if (bytes != 0 && bytes % (1024 * kMiB) == 0) return std::to_string(bytes / (1024 * kMiB)) + " GiB";
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string FormatHex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08" PRIx32, value);
  return text;
}

}  // namespace nimbrel::sim
