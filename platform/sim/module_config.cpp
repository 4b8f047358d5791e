// Presets and the text form (module.conf) of ModuleConfig. The key table
// below is the one description of the text form: it parses, formats and
// explains every key.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "sim/module.h"

namespace nimbrel::sim {
namespace {

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(text.find_first_of(" \t", start), text.size());
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::string Quoted(std::string_view value) { return "'" + std::string(value) + "'"; }

// Each parser sets *problem when it refuses the value.
bool ParseU32(std::string_view value, uint32_t* out, std::string* problem) {
  uint64_t number;
  if (!ParseConfigNumber(value, kMax32, &number)) {
    *problem = Quoted(value) + " is not a 32-bit number";
    return false;
  }
  *out = static_cast<uint32_t>(number);
  return true;
}

bool ParseCodeList(std::string_view value, std::vector<uint32_t>* out, std::string* problem) {
  out->clear();
  if (value == "none") return true;
  for (std::string_view word : SplitWords(value)) {
    uint32_t code;
    if (!ParseU32(word, &code, problem)) return false;
    out->push_back(code);
  }
  return true;
}

std::string FormatCodeList(const std::vector<uint32_t>& codes) {
  if (codes.empty()) return "none";
  std::string text;
  for (uint32_t code : codes) text += (text.empty() ? "" : " ") + FormatHex32(code);
  return text;
}

struct KeyRow {
  const char* key;
  const char* explanation;
  bool required;
  bool (*parse)(std::string_view value, ModuleConfig* config, std::string* problem);
  std::string (*format)(const ModuleConfig& config);
};

const KeyRow kKeys[] = {
    {"soc", "imx6, imx7, vybrid or unknown", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       auto soc = ParseSocKind(std::string(v));
       if (!soc) *p = Quoted(v) + " is not imx6, imx7, vybrid or unknown";
       if (soc) c->soc = *soc;
       return soc.has_value();
     },
     [](const ModuleConfig& c) { return std::string(SocKindName(c.soc)); }},
    {"midr", "the CPU's main ID register", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) { return ParseU32(v, &c->midr, p); },
     [](const ModuleConfig& c) { return FormatHex32(c.midr); }},
    {"privileged", "true when the process runs in a privileged CPU mode, else false", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       if (v != "true" && v != "false") *p = Quoted(v) + " is not true or false";
       c->privileged = v == "true";
       return v == "true" || v == "false";
     },
     [](const ModuleConfig& c) { return std::string(c.privileged ? "true" : "false"); }},
    {"soc_code", "the BSP's answer to the SoC query, or refuse", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       if (v == "refuse") {
         c->soc_code.reset();
         return true;
       }
       uint32_t code;
       if (!ParseU32(v, &code, p)) return false;
       c->soc_code = code;
       return true;
     },
     [](const ModuleConfig& c) { return c.soc_code ? FormatHex32(*c.soc_code) : std::string("refuse"); }},
    {"version_reply_bytes", "the BSP's version reply: 20 (five words), 12 (older BSP, three) or 0 (refuses)", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       uint32_t bytes;
       if (!ParseU32(v, &bytes, p)) return false;
       if (bytes != 20 && bytes != 12 && bytes != 0) {
         *p = Quoted(v) + " is not 20, 12 or 0";
         return false;
       }
       c->version_reply_bytes = bytes;
       return true;
     },
     [](const ModuleConfig& c) { return std::to_string(c.version_reply_bytes); }},
    {"version_words",
     "the five reply words: family << 16 | BSP code, OS major, OS build << 16 | OS minor,\n"
     "#   bootloader major, bootloader build << 16 | bootloader minor (family 1 = Lumeth)",
     true,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       const auto words = SplitWords(v);
       if (words.size() != 5) {
         *p = "expected 5 words, got " + std::to_string(words.size());
         return false;
       }
       for (size_t i = 0; i < 5; ++i) {
         if (!ParseU32(words[i], &c->version_words[i], p)) return false;
       }
       return true;
     },
     [](const ModuleConfig& c) {
       std::string text;
       for (uint32_t word : c.version_words) text += (text.empty() ? "" : " ") + FormatHex32(word);
       return text;
     }},
    {"mac", "MAC address stored in the data area at creation, as 00:14:2d:4a:10:01", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       if (!ParseMacAddress(v, c->mac)) *p = Quoted(v) + " is not a MAC address like 00:14:2d:4a:10:01";
       return p->empty();
     },
     [](const ModuleConfig& c) { return FormatMacAddress(c.mac); }},
    {"product_info", "8 bytes of product information in the data area at creation, 16 hex digits", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       if (!ParseProductInfo(v, c->product_info)) *p = Quoted(v) + " is not 16 hex digits";
       return p->empty();
     },
     [](const ModuleConfig& c) { return FormatProductInfo(c.product_info); }},
    {"data_area_bytes", "size of the BSP data area (at least 16)", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       if (!ParseU32(v, &c->data_area_bytes, p)) return false;
       if (c->data_area_bytes < 16) *p = Quoted(v) + " is less than 16";
       return p->empty();
     },
     [](const ModuleConfig& c) { return std::to_string(c.data_area_bytes); }},
    {"boot_info_product_id", "product id in the i.MX6 boot-information block", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) { return ParseU32(v, &c->boot_info_product_id, p); },
     [](const ModuleConfig& c) { return FormatHex32(c.boot_info_product_id); }},
    {"boot_info_flags", "flags in the i.MX6 boot-information block; bit 1: boot from the boot partition", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) { return ParseU32(v, &c->boot_info_flags, p); },
     [](const ModuleConfig& c) { return FormatHex32(c.boot_info_flags); }},
    {"ram_base", "physical address of the simulated RAM, a multiple of 4096", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       if (!ParseU32(v, &c->ram_base, p)) return false;
       if (c->ram_base % 4096 != 0) *p = Quoted(v) + " is not a multiple of 4096";
       return p->empty();
     },
     [](const ModuleConfig& c) { return FormatHex32(c.ram_base); }},
    {"ram_bytes", "size of the simulated RAM, a non-zero multiple of 4096, at most 1 GiB", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       if (!ParseU32(v, &c->ram_bytes, p)) return false;
       if (c->ram_bytes == 0 || c->ram_bytes % 4096 != 0) *p = Quoted(v) + " is not a non-zero multiple of 4096";
       // The simulated kernel keeps its view of RAM below 2 GiB of the host's address space.
       if (c->ram_bytes > (1u << 30)) *p = Quoted(v) + " is more than 1 GiB";
       return p->empty();
     },
     [](const ModuleConfig& c) { return std::to_string(c.ram_bytes); }},
    {"emmc_user_sectors", "eMMC user area in 512-byte sectors; 0 = no eMMC", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       if (!ParseConfigNumber(v, kMax32 + 1, &c->emmc_user_sectors)) *p = Quoted(v) + " is not a number up to 2^32";
       return p->empty();
     },
     [](const ModuleConfig& c) { return std::to_string(c.emmc_user_sectors); }},
    {"emmc_boot_sectors", "eMMC boot partition in 512-byte sectors", true,
     [](std::string_view v, ModuleConfig* c, std::string* p) { return ParseU32(v, &c->emmc_boot_sectors, p); },
     [](const ModuleConfig& c) { return std::to_string(c.emmc_boot_sectors); }},
    {"failing_disk_codes", "fault: DSK1: control codes that fail, or none", false,
     [](std::string_view v, ModuleConfig* c, std::string* p) { return ParseCodeList(v, &c->failing_disk_codes, p); },
     [](const ModuleConfig& c) { return FormatCodeList(c.failing_disk_codes); }},
    {"disk_write_stop_after", "fault: sectors written before eMMC writes stop (power cut), or none", false,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       if (v == "none") {
         c->disk_write_stop_after.reset();
         return true;
       }
       uint64_t sectors;
       if (!ParseConfigNumber(v, kMax64, &sectors)) {
         *p = Quoted(v) + " is not a number or none";
         return false;
       }
       c->disk_write_stop_after = sectors;
       return true;
     },
     [](const ModuleConfig& c) {
       return c.disk_write_stop_after ? std::to_string(*c.disk_write_stop_after) : std::string("none");
     }},
    {"failing_kernel_codes", "fault: KernelIoControl codes that fail, or none", false,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       return ParseCodeList(v, &c->failing_kernel_codes, p);
     },
     [](const ModuleConfig& c) { return FormatCodeList(c.failing_kernel_codes); }},
    {"registry_flush_fails", "fault: true when RegFlushKey fails and persists nothing, else false", false,
     [](std::string_view v, ModuleConfig* c, std::string* p) {
       if (v != "true" && v != "false") *p = Quoted(v) + " is not true or false";
       c->registry_flush_fails = v == "true";
       return v == "true" || v == "false";
     },
     [](const ModuleConfig& c) { return std::string(c.registry_flush_fails ? "true" : "false"); }},
};

ModuleConfig BaseConfig(SocKind soc, uint32_t midr, std::optional<uint32_t> soc_code, uint32_t family,
                        uint32_t ram_base) {
  ModuleConfig config;
  config.soc = soc;
  config.midr = midr;
  config.soc_code = soc_code;
  config.version_reply_bytes = 20;
  // BSP code 1; OS image 1.3; bootloader 1.2; both releases.
  const uint32_t words[5] = {family << 16 | 1, 1, 3, 1, 2};
  std::copy(std::begin(words), std::end(words), config.version_words);
  config.ram_base = ram_base;
  return config;
}

// Product information: version major, minor, variant and product id, each a
// little-endian 16-bit field.
void SetProductInfo(ModuleConfig* config, uint16_t major, uint16_t minor, uint16_t variant, uint16_t id) {
  const uint16_t fields[4] = {major, minor, variant, id};
  for (int i = 0; i < 4; ++i) {
    config->product_info[2 * i] = static_cast<uint8_t>(fields[i]);
    config->product_info[2 * i + 1] = static_cast<uint8_t>(fields[i] >> 8);
  }
}

void SetMac(ModuleConfig* config, uint8_t byte3, uint8_t byte4) {
  const uint8_t mac[6] = {0x00, 0x14, 0x2d, byte3, byte4, 0x01};
  std::copy(std::begin(mac), std::end(mac), config->mac);
}

}  // namespace

ModuleConfig PresetConfig(SocKind soc) {
  switch (soc) {
    case SocKind::kImx6: {
      ModuleConfig config = BaseConfig(soc, 0x412FC09A, 0x00600000, 0, 0x10000000);
      config.boot_info_product_id = 0x0A10;
      config.emmc_user_sectors = 8388608;  // 4 GiB
      config.emmc_boot_sectors = 8192;     // 4 MiB
      SetMac(&config, 0x4a, 0x10);
      SetProductInfo(&config, 1, 1, 0, 0x0A10);
      return config;
    }
    case SocKind::kImx7: {
      ModuleConfig config = BaseConfig(soc, 0x410FC075, 0x00710000, 1, 0x80000000);
      SetMac(&config, 0x4b, 0x20);
      SetProductInfo(&config, 1, 0, 0, 0x0C10);
      return config;
    }
    case SocKind::kVybrid: {
      ModuleConfig config = BaseConfig(soc, 0x410FC051, 0x00610000, 0, 0x80000000);
      SetMac(&config, 0x4c, 0x30);
      SetProductInfo(&config, 1, 0, 0, 0x0D10);
      return config;
    }
    case SocKind::kUnknown:
      break;
  }
  ModuleConfig config = BaseConfig(SocKind::kUnknown, 0x410FD034, std::nullopt, 0, 0x80000000);
  SetMac(&config, 0x4d, 0x40);
  SetProductInfo(&config, 1, 0, 0, 0x0E10);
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
  for (SocKind soc : {SocKind::kImx6, SocKind::kImx7, SocKind::kVybrid, SocKind::kUnknown}) {
    if (name == SocKindName(soc)) return soc;
  }
  return std::nullopt;
}

bool ParseConfigNumber(std::string_view text, uint64_t max, uint64_t* value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = hex ? text.substr(2) : text;
  const uint64_t base = hex ? 16 : 10;
  if (digits.empty()) return false;
  uint64_t number = 0;
  for (char c : digits) {
    const int digit = HexDigit(c);
    if (digit < 0 || static_cast<uint64_t>(digit) >= base) return false;
    if (number > (max - static_cast<uint64_t>(digit)) / base) return false;
    number = number * base + static_cast<uint64_t>(digit);
  }
  *value = number;
  return true;
}

bool ParseMacAddress(std::string_view text, uint8_t (&mac)[6]) {
  if (text.size() != 17) return false;
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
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

std::string FormatHex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08" PRIx32, value);
  return text;
}

std::string FormatModuleConfig(const ModuleConfig& config) {
  std::string text =
      "# A simulated module, made by nimbrel-sim create and read by nimbrel.\n"
      "# One \"key = value\" a line; '#' starts a comment. Numbers are decimal or 0x hex.\n"
      "# The fault knobs may be left out; every other key is required.\n"
      "#\n";
  for (const KeyRow& row : kKeys) {
    text += "# " + std::string(row.key) + ": " + row.explanation + "\n";
  }
  text += "\n";
  for (const KeyRow& row : kKeys) {
    text += std::string(row.key) + " = " + row.format(config) + "\n";
  }
  return text;
}

std::optional<ModuleConfig> ParseModuleConfig(std::string_view text, const std::string& file_name,
                                              std::string* error) {
  constexpr size_t kKeyCount = std::size(kKeys);
  size_t line_of_key[kKeyCount] = {};  // 0 = not seen
  ModuleConfig config;
  size_t line_number = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    const std::string where = file_name + ":" + std::to_string(line_number) + ": ";
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      *error = where + "expected 'key = value', got " + Quoted(line);
      return std::nullopt;
    }
    const std::string_view key = Trim(line.substr(0, equals));
    const std::string_view value = Trim(line.substr(equals + 1));
    const auto row = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const KeyRow& r) { return key == r.key; });
    if (row == std::end(kKeys)) {
      *error = where + "unknown key " + Quoted(key);
      return std::nullopt;
    }
    const size_t index = static_cast<size_t>(row - std::begin(kKeys));
    if (line_of_key[index] != 0) {
      *error = where + "key " + Quoted(key) + " given twice (first on line " + std::to_string(line_of_key[index]) + ")";
      return std::nullopt;
    }
    line_of_key[index] = line_number;
    std::string problem;
    if (!row->parse(value, &config, &problem)) {
      *error = where + "bad value for " + row->key + ": " + problem;
      return std::nullopt;
    }
  }
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (kKeys[i].required && line_of_key[i] == 0) {
      *error = file_name + ": missing key " + Quoted(kKeys[i].key);
      return std::nullopt;
    }
  }
  if (uint64_t{config.ram_base} + config.ram_bytes > (uint64_t{1} << 32)) {
    const auto ram_row = std::find_if(std::begin(kKeys), std::end(kKeys),
                                      [](const KeyRow& r) { return std::string_view(r.key) == "ram_bytes"; });
    *error = file_name + ":" + std::to_string(line_of_key[ram_row - std::begin(kKeys)]) +
             ": the RAM (ram_base + ram_bytes) reaches beyond the 32-bit physical address space";
    return std::nullopt;
  }
  if (config.emmc_user_sectors == 0 && config.emmc_boot_sectors != 0) {
    const auto boot_row = std::find_if(std::begin(kKeys), std::end(kKeys),
                                       [](const KeyRow& r) { return std::string_view(r.key) == "emmc_boot_sectors"; });
    *error = file_name + ":" + std::to_string(line_of_key[boot_row - std::begin(kKeys)]) +
             ": emmc_boot_sectors is not 0 on a module without eMMC (emmc_user_sectors = 0)";
    return std::nullopt;
  }
  return config;
}

}  // namespace nimbrel::sim
