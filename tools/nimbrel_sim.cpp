// nimbrel-sim: the module lab. Makes simulated modules, shows what they are
// and reads or writes their media. A thin main over a table of commands;
// every command that opens a module holds its lock and saves before exit.
//
// Exit codes: 0 success, 1 failure, 2 bad usage.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/module.h"
#include "src/common/lib_cmn_fn.h"
#include "tools/inspect_command.h"
#include "tools/splash_command.h"

namespace {

using nimbrel::sim::FormatHex32;
using nimbrel::sim::Medium;
using nimbrel::sim::Module;
using nimbrel::sim::ModuleConfig;
using nimbrel::sim::ParseConfigNumber;

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr size_t kCopyChunkBytes = 1u << 20;

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* summary;
  const char* help;
  int (*run)(const Args& args);
};

int Fail(const char* command, const std::string& message) {
  std::fprintf(stderr, "nimbrel-sim: %s: %s\n", command, message.c_str());
  return kExitFailure;
}

int Usage(const char* command, const std::string& message) {
  std::fprintf(stderr, "nimbrel-sim: %s: %s (see 'nimbrel-sim %s --help')\n", command, message.c_str(), command);
  return kExitUsage;
}

std::string SizeText(uint64_t bytes) {
  constexpr uint64_t kMiB = 1u << 20;
  if (bytes != 0 && bytes % (1024 * kMiB) == 0) return std::to_string(bytes / (1024 * kMiB)) + " GiB";
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// ---- create ----------------------------------------------------------------

// One option of create: the flag, whether a value follows it, and how it
// changes the config (false with *problem on a bad value).
struct CreateOption {
  const char* flag;
  bool takes_value;
  std::function<bool(ModuleConfig*, const std::string& value, std::string* problem)> apply;
};

bool Number32(const std::string& value, uint32_t* out, std::string* problem) {
  uint64_t number;
  if (!ParseConfigNumber(value, kMax32, &number)) {
    *problem = "'" + value + "' is not a 32-bit number";
    return false;
  }
  *out = static_cast<uint32_t>(number);
  return true;
}

// MAJ.MIN[.BUILD] into a major word and a BUILD << 16 | MIN word.
bool SetVersion(const std::string& value, uint32_t* major_word, uint32_t* minor_word, std::string* problem) {
  std::vector<uint64_t> parts;
  size_t at = 0;
  while (true) {
    const size_t dot = value.find('.', at);
    const std::string part = value.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    uint64_t number;
    if (!ParseConfigNumber(part, parts.empty() ? kMax32 : 0xFFFF, &number) || parts.size() == 3) {
      *problem = "'" + value + "' is not MAJ.MIN or MAJ.MIN.BUILD (MIN and BUILD up to 65535)";
      return false;
    }
    parts.push_back(number);
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (parts.size() < 2) {
    *problem = "'" + value + "' is not MAJ.MIN or MAJ.MIN.BUILD (MIN and BUILD up to 65535)";
    return false;
  }
  *major_word = static_cast<uint32_t>(parts[0]);
  *minor_word = static_cast<uint32_t>((parts.size() == 3 ? parts[2] << 16 : 0) | parts[1]);
  return true;
}

const std::vector<CreateOption>& CreateOptions() {
  static const std::vector<CreateOption> options = {
      {"--midr", true, [](ModuleConfig* c, const std::string& v, std::string* p) { return Number32(v, &c->midr, p); }},
      {"--soc-code", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) {
         uint32_t code;
         if (v == "refuse") {
           c->soc_code.reset();
           return true;
         }
         if (!Number32(v, &code, p)) return false;
         c->soc_code = code;
         return true;
       }},
      {"--version-bytes", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) {
         if (v != "20" && v != "12" && v != "0") {
           *p = "'" + v + "' is not 20, 12 or 0";
           return false;
         }
         c->version_reply_bytes = static_cast<uint32_t>(std::stoul(v));
         return true;
       }},
      {"--version-words", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) {
         std::vector<std::string> parts;
         for (size_t at = 0;;) {
           const size_t comma = v.find(',', at);
           parts.push_back(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
           if (comma == std::string::npos) break;
           at = comma + 1;
         }
         if (parts.size() != 5) {
           *p = "'" + v + "' is not five words W0,W1,W2,W3,W4";
           return false;
         }
         uint32_t words[5];
         for (size_t i = 0; i < 5; ++i) {
           if (!Number32(parts[i], &words[i], p)) return false;
         }
         std::copy(std::begin(words), std::end(words), c->version_words);
         return true;
       }},
      {"--family", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) {
         if (v != "kestrin" && v != "lumeth") {
           *p = "'" + v + "' is not kestrin or lumeth";
           return false;
         }
         c->version_words[0] = (c->version_words[0] & 0xFFFF) | (v == "lumeth" ? 1u << 16 : 0);
         return true;
       }},
      {"--os-version", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) {
         return SetVersion(v, &c->version_words[1], &c->version_words[2], p);
       }},
      {"--bootloader-version", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) {
         return SetVersion(v, &c->version_words[3], &c->version_words[4], p);
       }},
      {"--mac", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) {
         if (nimbrel::sim::ParseMacAddress(v, c->mac)) return true;
         *p = "'" + v + "' is not a MAC address like 00:14:2d:4a:10:01";
         return false;
       }},
      {"--product-info", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) {
         if (nimbrel::sim::ParseProductInfo(v, c->product_info)) return true;
         *p = "'" + v + "' is not 16 hex digits";
         return false;
       }},
      {"--product-id", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) { return Number32(v, &c->boot_info_product_id, p); }},
      {"--boot-flags", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) { return Number32(v, &c->boot_info_flags, p); }},
      {"--boot-partition", false,
       [](ModuleConfig* c, const std::string&, std::string*) {
         c->boot_info_flags |= kBootInfoFlagBootPartition;
         return true;
       }},
      {"--privileged", false,
       [](ModuleConfig* c, const std::string&, std::string*) {
         c->privileged = true;
         return true;
       }},
      {"--emmc-user-sectors", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) {
         if (ParseConfigNumber(v, kMax32 + 1, &c->emmc_user_sectors)) return true;
         *p = "'" + v + "' is not a sector count up to 4294967296";
         return false;
       }},
      {"--emmc-boot-sectors", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) { return Number32(v, &c->emmc_boot_sectors, p); }},
      {"--fail-disk-code", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) {
         uint32_t code;
         if (!Number32(v, &code, p)) return false;
         c->failing_disk_codes.push_back(code);
         return true;
       }},
      {"--disk-write-stop-after", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) {
         uint64_t sectors;
         if (!ParseConfigNumber(v, UINT64_MAX, &sectors)) {
           *p = "'" + v + "' is not a sector count";
           return false;
         }
         c->disk_write_stop_after = sectors;
         return true;
       }},
      {"--fail-kernel-code", true,
       [](ModuleConfig* c, const std::string& v, std::string* p) {
         uint32_t code;
         if (!Number32(v, &code, p)) return false;
         c->failing_kernel_codes.push_back(code);
         return true;
       }},
      {"--fail-registry-flush", false,
       [](ModuleConfig* c, const std::string&, std::string*) {
         c->registry_flush_fails = true;
         return true;
       }},
  };
  return options;
}

int RunCreate(const Args& args) {
  std::string dir;
  std::optional<nimbrel::sim::SocKind> soc;
  std::vector<std::pair<const CreateOption*, std::string>> chosen;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      if (!dir.empty()) return Usage("create", "unexpected argument '" + arg + "'");
      dir = arg;
      continue;
    }
    const bool is_soc = arg == "--soc";
    const auto& options = CreateOptions();
    const auto option = std::find_if(options.begin(), options.end(), [&](const CreateOption& o) { return arg == o.flag; });
    if (!is_soc && option == options.end()) return Usage("create", "unknown option '" + arg + "'");
    const bool takes_value = is_soc || option->takes_value;
    if (takes_value && i + 1 == args.size()) return Usage("create", arg + " needs a value");
    const std::string value = takes_value ? args[++i] : std::string();
    if (is_soc) {
      soc = nimbrel::sim::ParseSocKind(value);
      if (!soc) return Usage("create", "--soc: '" + value + "' is not imx6, imx7, vybrid or unknown");
    } else {
      chosen.emplace_back(&*option, value);
    }
  }
  if (dir.empty()) return Usage("create", "missing DIR");
  if (!soc) return Usage("create", "missing --soc");
  // The preset first, then the options in the order given.
  ModuleConfig config = nimbrel::sim::PresetConfig(*soc);
  for (const auto& [option, value] : chosen) {
    std::string problem;
    if (!option->apply(&config, value, &problem)) return Usage("create", std::string(option->flag) + ": " + problem);
  }
  std::string error;
  if (!Module::Create(dir, config, &error)) return Fail("create", error);
  std::printf("created %s module in %s\n", nimbrel::sim::SocKindName(config.soc), dir.c_str());
  return kExitSuccess;
}

// ---- commands on an existing module ---------------------------------------

// Opens the module of a command; prints the error and returns null on failure.
std::unique_ptr<Module> OpenModule(const char* command, const std::string& dir) {
  std::string error;
  auto module = Module::Open(dir, &error);
  if (!module) Fail(command, error);
  return module;
}

int SaveAndExit(const char* command, Module& module, int code) {
  std::string error;
  if (!module.Save(&error)) return Fail(command, error);
  return code;
}

std::string VersionText(uint32_t major_word, uint32_t minor_word) {
  std::string text = std::to_string(major_word) + "." + std::to_string(minor_word & 0xFFFF);
  if (minor_word >> 16 != 0) text += " beta build " + std::to_string(minor_word >> 16);
  return text;
}

std::string CodeList(const std::vector<uint32_t>& codes) {
  std::string text;
  for (uint32_t code : codes) text += (text.empty() ? "" : " ") + FormatHex32(code);
  return text;
}

int RunInfo(const Args& args) {
  if (args.size() != 1) return Usage("info", args.empty() ? "missing DIR" : "unexpected argument '" + args[1] + "'");
  auto module = OpenModule("info", args[0]);
  if (!module) return kExitFailure;
  const ModuleConfig& c = module->config();
  uint8_t data[16];
  if (!module->data_area().Read(0, data, sizeof(data))) return Fail("info", "cannot read the BSP data area");
  const uint8_t mac[6] = {data[0], data[1], data[2], data[4], data[5], data[6]};
  const uint8_t* info = data + Module::kDataAreaProductInfoOffset;
  auto field = [&](int i) { return unsigned(info[2 * i] | info[2 * i + 1] << 8); };
  uint8_t product_info[8];
  std::memcpy(product_info, info, sizeof(product_info));

  auto line = [](const char* label, const std::string& value) { std::printf("%-20s%s\n", label, value.c_str()); };
  line("module:", module->dir().string());
  line("soc:", nimbrel::sim::SocKindName(c.soc));
  line("midr:", FormatHex32(c.midr));
  line("mode:", c.privileged ? "privileged" : "user");
  line("bsp soc code:", c.soc_code ? FormatHex32(*c.soc_code) : "refused");
  line("bsp version reply:", c.version_reply_bytes == 20   ? "20 bytes"
                             : c.version_reply_bytes == 12 ? "12 bytes (older BSP)"
                                                           : "refused");
  const bool lumeth = c.version_reply_bytes != 0 && c.version_words[0] >> 16 == 1;
  line("family:", lumeth ? "Lumeth" : "Kestrin");
  line("os image version:", c.version_reply_bytes != 0 ? VersionText(c.version_words[1], c.version_words[2]) : "not reported");
  line("bootloader version:",
       c.version_reply_bytes == 20 ? VersionText(c.version_words[3], c.version_words[4]) : "not reported");
  line("mac address:", nimbrel::sim::FormatMacAddress(mac));
  line("product info:", nimbrel::sim::FormatProductInfo(product_info) + " (version " + std::to_string(field(0)) + "." +
                            std::to_string(field(1)) + ", variant " + std::to_string(field(2)) + ", product id " +
                            std::to_string(field(3)) + ")");
  line("boot product id:", FormatHex32(c.boot_info_product_id));
  line("boot flags:", FormatHex32(c.boot_info_flags) + ((c.boot_info_flags & kBootInfoFlagBootPartition) ? " (boot partition)" : ""));
  line("ram:", SizeText(c.ram_bytes) + " at " + FormatHex32(c.ram_base));
  line("emmc:", c.emmc_user_sectors == 0
                    ? std::string("none")
                    : "user area " + std::to_string(c.emmc_user_sectors) + " sectors (" +
                          SizeText(c.emmc_user_sectors * 512) + "), boot partition " +
                          std::to_string(c.emmc_boot_sectors) + " sectors (" +
                          SizeText(uint64_t{c.emmc_boot_sectors} * 512) + ")");
  std::vector<std::string> faults;
  if (!c.failing_disk_codes.empty()) faults.push_back("failing disk codes " + CodeList(c.failing_disk_codes));
  if (c.disk_write_stop_after) {
    faults.push_back("disk writes stop after " + std::to_string(*c.disk_write_stop_after) + " sectors");
  }
  if (!c.failing_kernel_codes.empty()) faults.push_back("failing kernel codes " + CodeList(c.failing_kernel_codes));
  if (c.registry_flush_fails) faults.push_back("registry flush fails");
  std::string fault_text;
  for (const std::string& fault : faults) fault_text += (fault_text.empty() ? "" : "; ") + fault;
  line("faults:", faults.empty() ? "none" : fault_text);
  line("files:", module->files_root().string());
  line("debug log:", module->debug_log_path().string());
  return SaveAndExit("info", *module, kExitSuccess);
}

// The medium a command names: user, boot or bsp; null for another name.
Medium* FindMedium(Module& module, const std::string& name, const char** description) {
  if (name == "user") {
    *description = "the eMMC user area";
    return &module.user_area();
  }
  if (name == "boot") {
    *description = "the eMMC boot partition";
    return &module.boot_partition();
  }
  if (name == "bsp") {
    *description = "the BSP data area";
    return &module.data_area();
  }
  return nullptr;
}

bool IsMediumName(const std::string& name) { return name == "user" || name == "boot" || name == "bsp"; }

std::string RangeError(uint64_t offset, uint64_t length, const char* description, uint64_t size) {
  return std::to_string(length) + " bytes at offset " + std::to_string(offset) + " do not fit in " + description +
         " (" + std::to_string(size) + " bytes)";
}

bool Fits(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

int RunRead(const Args& args) {
  if (args.size() != 4) return Usage("read", "expected DIR MEDIUM OFFSET LENGTH");
  uint64_t offset, length;
  if (!IsMediumName(args[1])) return Usage("read", "'" + args[1] + "' is not user, boot or bsp");
  if (!ParseConfigNumber(args[2], UINT64_MAX, &offset)) return Usage("read", "'" + args[2] + "' is not an offset");
  if (!ParseConfigNumber(args[3], UINT64_MAX, &length)) return Usage("read", "'" + args[3] + "' is not a length");
  auto module = OpenModule("read", args[0]);
  if (!module) return kExitFailure;
  const char* description = nullptr;
  Medium* medium = FindMedium(*module, args[1], &description);
  if (!Fits(offset, length, medium->size())) {
    return Fail("read", RangeError(offset, length, description, medium->size()));
  }
  std::vector<uint8_t> chunk(std::min<uint64_t>(length, kCopyChunkBytes));
  for (uint64_t done = 0; done < length;) {
    const size_t bytes = static_cast<size_t>(std::min<uint64_t>(length - done, chunk.size()));
    if (!medium->Read(offset + done, chunk.data(), bytes)) return Fail("read", std::string("cannot read ") + description);
    if (std::fwrite(chunk.data(), 1, bytes, stdout) != bytes) return Fail("read", "cannot write to standard output");
    done += bytes;
  }
  if (std::fflush(stdout) != 0) return Fail("read", "cannot write to standard output");
  return SaveAndExit("read", *module, kExitSuccess);
}

int RunWrite(const Args& args) {
  if (args.size() != 3) return Usage("write", "expected DIR MEDIUM OFFSET, and the bytes on standard input");
  uint64_t offset;
  if (!IsMediumName(args[1])) return Usage("write", "'" + args[1] + "' is not user, boot or bsp");
  if (!ParseConfigNumber(args[2], UINT64_MAX, &offset)) return Usage("write", "'" + args[2] + "' is not an offset");
  auto module = OpenModule("write", args[0]);
  if (!module) return kExitFailure;
  const char* description = nullptr;
  Medium* medium = FindMedium(*module, args[1], &description);
  // All of the input first, so that nothing is written when it does not fit.
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> chunk(kCopyChunkBytes);
  while (true) {
    const ssize_t n = read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("write", std::string("cannot read standard input: ") + std::strerror(errno));
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    if (!Fits(offset, bytes.size(), medium->size())) break;
  }
  if (!Fits(offset, bytes.size(), medium->size())) {
    return Fail("write", "the input does not fit: " + RangeError(offset, bytes.size(), description, medium->size()));
  }
  if (!bytes.empty() && !medium->Write(offset, bytes.data(), bytes.size())) {
    return Fail("write", std::string("cannot write ") + description);
  }
  return SaveAndExit("write", *module, kExitSuccess);
}

// ---- the command table ------------------------------------------------------

const Command kCommands[] = {
    {"create", "make a module directory",
     "usage: nimbrel-sim create DIR --soc imx6|imx7|vybrid|unknown [options]\n"
     "\n"
     "Makes a simulated module in DIR (created when missing; refused when DIR\n"
     "already holds a module.conf). The module starts as the preset of its SoC;\n"
     "the options below change it, applied in the order given.\n"
     "\n"
     "CPU and BSP answers:\n"
     "  --midr X                    main ID register (identifies the core)\n"
     "  --privileged                the process runs in a privileged CPU mode\n"
     "  --soc-code X|refuse         the BSP's answer to the SoC query\n"
     "  --version-bytes 20|12|0     version reply: five words, three (older BSP), refused\n"
     "  --version-words W0,W1,W2,W3,W4   the five reply words\n"
     "  --family kestrin|lumeth     module family (word 0, bits 16-31)\n"
     "  --os-version MAJ.MIN[.BUILD]         OS image version (words 1 and 2)\n"
     "  --bootloader-version MAJ.MIN[.BUILD] bootloader version (words 3 and 4)\n"
     "                              BUILD is a beta's build number; leave it out for a release\n"
     "Data area and boot information:\n"
     "  --mac 00:14:2d:4a:10:01     MAC address\n"
     "  --product-info HEX16        8 bytes: version major, minor, variant, product id\n"
     "                              (16-bit little-endian fields)\n"
     "  --product-id X              product id in the i.MX6 boot-information block\n"
     "  --boot-flags X              flags in the boot-information block\n"
     "  --boot-partition            set flags bit 1: boot from the eMMC boot partition\n"
     "eMMC (512-byte sectors):\n"
     "  --emmc-user-sectors N       user area; 0 = no eMMC\n"
     "  --emmc-boot-sectors N       boot partition\n"
     "Faults:\n"
     "  --fail-disk-code X          this DSK1: control code fails (repeatable)\n"
     "  --disk-write-stop-after N   eMMC writes stop after N sectors (power cut)\n"
     "  --fail-kernel-code X        this KernelIoControl code fails (repeatable)\n"
     "  --fail-registry-flush       RegFlushKey fails and persists nothing\n"
     "\n"
     "Numbers are decimal or 0x hex. Example:\n"
     "  nimbrel-sim create /tmp/m6 --soc imx6 --os-version 1.4.7 --boot-partition\n",
     RunCreate},
    {"info", "show what a module is",
     "usage: nimbrel-sim info DIR\n"
     "\n"
     "Prints the module's SoC, MIDR, BSP answers, family, versions, MAC address\n"
     "and product information (as the data area holds them now), boot\n"
     "information, RAM, eMMC sizes, fault knobs and where its files and debug\n"
     "log are.\n",
     RunInfo},
    {"read", "copy bytes of a medium to standard output",
     "usage: nimbrel-sim read DIR MEDIUM OFFSET LENGTH\n"
     "\n"
     "Writes LENGTH raw bytes of MEDIUM from OFFSET to standard output.\n"
     "MEDIUM is user (eMMC user area), boot (eMMC boot partition) or bsp (BSP\n"
     "data area). OFFSET and LENGTH are decimal or 0x hex; a range outside the\n"
     "medium is refused. Example:\n"
     "  nimbrel-sim read /tmp/m6 bsp 0 16 | xxd\n",
     RunRead},
    {"write", "copy standard input into a medium",
     "usage: nimbrel-sim write DIR MEDIUM OFFSET < FILE\n"
     "\n"
     "Writes the bytes of standard input into MEDIUM at OFFSET (see read for\n"
     "the media). Nothing is written when the input would not fit. Example:\n"
     "  nimbrel-sim write /tmp/m6 boot 0x400 < spl.bin\n",
     RunWrite},
    {"inspect", "show what each region of an eMMC module holds", nimbrel::tools::kInspectHelp,
     nimbrel::tools::RunInspect},
    {"splash", "render the stored splash screen into a PNG", nimbrel::tools::kSplashHelp, nimbrel::tools::RunSplash},
};

void PrintToolHelp(FILE* out) {
  std::fprintf(out,
               "usage: nimbrel-sim COMMAND ARGS...\n"
               "\n"
               "The module lab: makes simulated modules for nimbrel and looks inside them.\n"
               "A command on a module holds the module's lock, so it is refused while a\n"
               "nimbrel session runs on that module.\n"
               "\n"
               "Commands:\n");
  for (const Command& command : kCommands) std::fprintf(out, "  %-8s %s\n", command.name, command.summary);
  std::fprintf(out, "\nRun 'nimbrel-sim COMMAND --help' for a command's arguments.\n"
                    "Exit codes: 0 success, 1 failure, 2 bad usage.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintToolHelp(stderr);
    return kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    PrintToolHelp(stdout);
    return kExitSuccess;
  }
  const auto command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                    [&](const Command& c) { return name == c.name; });
  if (command == std::end(kCommands)) {
    std::fprintf(stderr, "nimbrel-sim: unknown command '%s' (see 'nimbrel-sim --help')\n", name.c_str());
    return kExitUsage;
  }
  const Args args(argv + 2, argv + argc);
  if (std::find(args.begin(), args.end(), "--help") != args.end()) {
    std::fputs(command->help, stdout);
    return kExitSuccess;
  }
  return command->run(args);
}
