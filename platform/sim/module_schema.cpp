/*
 * Turns a module's configuration into text and back from one table, kKeys, whose rows carry the
 * functions that parse, print and describe a setting. The create options, their help, the info
 * listing and the module.conf writer and reader all walk or search that table, so most changes to
 * a setting are made in its row. Reading goes in stages: split the text into settings, pick the
 * board from soc and storage, start from that board's preset, lay the other keys over it, then
 * check values against each other. The helpers before the table parse and print single values.
 */
#include "sim/module_schema.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "sim/module.h"
#include "sim/nand/nand_chip.h"

namespace nimbrel::sim {
namespace {

// Held in 64 bits so that kMax32 + 1, the limit of emmc_user_sectors, is 4294967296 and does not
// wrap to 0.
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kBootFlagBootPartition = 0x2;  // boot-information flags, bit 1

// The carriage return counts as a blank, so a file with CRLF line ends reads like one with LF. The
// newline is not in the set because ParseModuleConfig has already split on it. Text of blanks
// alone gives an empty view.
std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A run of separators counts as one, and leading or trailing ones are skipped, so no empty word is
// returned. The words are views into `text` and live only as long as it does.
std::vector<std::string_view> SplitWords(std::string_view text, const char* separators) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(separators, at);
    if (start == std::string_view::npos) break;
    // find_first_of gives npos for the last word; the minimum turns that into the end of the text,
    // which also ends the loop.
    const size_t end = std::min(text.find_first_of(separators, start), text.size());
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

std::string Quoted(std::string_view value) { return "'" + std::string(value) + "'"; }

// Each parser sets *problem when it refuses the value.
bool ParseU32(std::string_view value, uint32_t* out, std::string* problem) {
  // The value is parsed in 64 bits against the 32-bit limit before it is narrowed, so 4294967296
  // is refused rather than stored as 0. *out keeps its old value on a refusal.
  uint64_t number;
  if (!ParseConfigNumber(value, kMax32, &number)) {
    *problem = Quoted(value) + " is not a 32-bit number";
    return false;
  }
  *out = static_cast<uint32_t>(number);
  return true;
}

// Only the two lowercase words are accepted. The command-line options of the bool rows take no
// value and set the field to true directly, so "false" can be given only in module.conf.
bool ParseBool(std::string_view value, bool* out, std::string* problem) {
  if (value != "true" && value != "false") {
    *problem = Quoted(value) + " is not true or false";
    return false;
  }
  *out = value == "true";
  return true;
}

// A count from 1 to `max`.
bool ParseCount(std::string_view value, uint32_t max, uint32_t* out, std::string* problem) {
  uint64_t number;
  // Zero needs its own test because ParseConfigNumber has an upper limit and no lower one. A NAND
  // dimension given in module.conf is therefore at least 1; a 0 can only come from the preset or
  // the defaults.
  if (!ParseConfigNumber(value, max, &number) || number == 0) {
    *problem = Quoted(value) + " is not a number from 1 to " + std::to_string(max);
    return false;
  }
  *out = static_cast<uint32_t>(number);
  return true;
}

// The list given replaces the one already in the config, which is why it is cleared first. "none"
// and an empty value both leave it empty. On a bad word the codes before it stay in *out, so a
// caller has to drop the config when this returns false.
bool ParseCodeList(std::string_view value, std::vector<uint32_t>* out, std::string* problem) {
  out->clear();
  if (value == "none") return true;
  for (std::string_view word : SplitWords(value, " \t")) {
    uint32_t code;
    if (!ParseU32(word, &code, problem)) return false;
    out->push_back(code);
  }
  return true;
}

// The option's counterpart of ParseCodeList: it adds one code and keeps those before it, which is
// what makes the option repeatable. Duplicates are kept.
bool AppendCode(std::string_view value, std::vector<uint32_t>* out, std::string* problem) {
  uint32_t code;
  if (!ParseU32(value, &code, problem)) return false;
  out->push_back(code);
  return true;
}

// A number from `min` up, or none.
bool ParseOptionalNumber(std::string_view value, uint64_t min, std::optional<uint64_t>* out, std::string* problem) {
  // "none" clears the option, which is different from 0: with `min` 0 a zero is a value of its
  // own, such as a disk that stops writing before the first sector.
  if (value == "none") {
    out->reset();
    return true;
  }
  uint64_t number;
  // `min` is 0 or 1 in the table. Write numbers start at 1, so their rows pass 1 and a 0 is
  // refused instead of naming a write that cannot come.
  if (!ParseConfigNumber(value, kMax64, &number) || number < min) {
    *problem = Quoted(value) + (min == 0 ? " is not a number or none" : " is not a number from 1 or none");
    return false;
  }
  *out = number;
  return true;
}

// `unset` has to be the word the row's own parser takes for an empty value, "none" or "half", or a
// written module.conf could not be read back.
std::string FormatOptionalNumber(const std::optional<uint64_t>& number, const char* unset) {
  return number ? std::to_string(*number) : std::string(unset);
}

// Gives an empty string for an empty list, so the fault column can tell that there is nothing to
// report. FormatCodeList puts "none" in that place for module.conf.
std::string CodeList(const std::vector<uint32_t>& codes) {
  std::string text;
  for (uint32_t code : codes) text += (text.empty() ? "" : " ") + FormatHex32(code);
  return text;
}

std::string FormatCodeList(const std::vector<uint32_t>& codes) { return codes.empty() ? "none" : CodeList(codes); }

// Serves both forms of version_words. module.conf separates the words by blanks and passes an
// empty `form`; the option separates them by commas and passes the form to quote in its refusal.
// `words` is changed only when all five are good.
bool ParseWords(std::string_view value, const char* separators, const char* form, uint32_t (&words)[5],
                std::string* problem) {
  const auto parts = SplitWords(value, separators);
  // The comma form has no empty word: five words, four commas.
  const bool commas = form[0] != 0;
  // SplitWords hides empty words, so the commas are counted too: "1,,2,3,4,5" splits into five
  // words but has five commas and is refused.
  if (parts.size() != 5 || (commas && std::count(value.begin(), value.end(), ',') != 4)) {
    *problem = form[0] == 0 ? "expected 5 words, got " + std::to_string(parts.size())
                            : Quoted(value) + " is not five words " + form;
    return false;
  }
  // Parsed into a local array first, so a bad fourth word does not leave the first three in the
  // config.
  uint32_t parsed[5];
  for (size_t i = 0; i < 5; ++i) {
    if (!ParseU32(parts[i], &parsed[i], problem)) return false;
  }
  std::copy(std::begin(parsed), std::end(parsed), words);
  return true;
}

// MAJ.MIN[.BUILD] into a major word and a BUILD << 16 | MIN word.
bool ParseVersion(std::string_view value, uint32_t* major_word, uint32_t* minor_word, std::string* problem) {
  // Built once because two places refuse: a bad or surplus part inside the loop, and too few parts
  // after it.
  const std::string refusal = Quoted(value) + " is not MAJ.MIN or MAJ.MIN.BUILD (MIN and BUILD up to 65535)";
  std::vector<uint64_t> parts;
  size_t at = 0;
  while (true) {
    const size_t dot = value.find('.', at);
    const std::string_view part = value.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    uint64_t number;
    // The major number fills a whole word and may use 32 bits; minor and build share one and get
    // 16 each. An empty part, as in "1..3" or "1.3.", is refused as no number. The size test
    // catches a fourth part before it is stored.
    if (!ParseConfigNumber(part, parts.empty() ? kMax32 : 0xFFFF, &number) || parts.size() == 3) {
      *problem = refusal;
      return false;
    }
    parts.push_back(number);
    // The loop ends on the part that has no dot after it, so a dot at the very end still leads to
    // one more pass, with an empty part.
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // A lone major number is refused. For "1.3.7" the parts are 1, 3 and 7: the major word becomes 1
  // and the minor word 7 << 16 | 3, which is 0x00070003. For "1.3" the upper half is 0.
  if (parts.size() < 2) {
    *problem = refusal;
    return false;
  }
  *major_word = static_cast<uint32_t>(parts[0]);
  *minor_word = static_cast<uint32_t>((parts.size() == 3 ? parts[2] << 16 : 0) | parts[1]);
  return true;
}

// Reverses ParseVersion for display: the words 1 and 0x00070003 print as "1.3 beta build 7". A
// build of 0 means a release, so "1.3.0" and "1.3" look the same here.
std::string VersionText(uint32_t major_word, uint32_t minor_word) {
  std::string text = std::to_string(major_word) + "." + std::to_string(minor_word & 0xFFFF);
  if (minor_word >> 16 != 0) text += " beta build " + std::to_string(minor_word >> 16);
  return text;
}

// NAND fault values: block lists in decimal, flips as PAGE:BYTE:BIT, the
// chip's ID in hex.
constexpr uint32_t kMaxNandBlock = 1u << 20;

// This limit is the largest chip the schema allows, not the module's own. nand_blocks may stand on
// a later line of module.conf, so the comparison with the real chip waits for
// NandFaultsFitTheChip.
bool AppendBlock(std::string_view value, std::vector<uint32_t>* out, std::string* problem) {
  uint64_t block;
  if (!ParseConfigNumber(value, kMaxNandBlock - 1, &block)) {
    *problem = Quoted(value) + " is not a block number below " + std::to_string(kMaxNandBlock);
    return false;
  }
  out->push_back(static_cast<uint32_t>(block));
  return true;
}

// Works like ParseCodeList: replaces the list, takes "none" or an empty value as no blocks, and
// keeps the blocks before a bad word in *out when it fails.
bool ParseBlockList(std::string_view value, std::vector<uint32_t>* out, std::string* problem) {
  out->clear();
  if (value == "none") return true;
  for (std::string_view word : SplitWords(value, " \t")) {
    if (!AppendBlock(word, out, problem)) return false;
  }
  return true;
}

// Decimal, in the order given, and empty for no blocks. ParseBlockList reads this form back, and
// the fault texts append it to their own words.
std::string BlockList(const std::vector<uint32_t>& blocks) {
  std::string text;
  for (uint32_t block : blocks) text += (text.empty() ? "" : " ") + std::to_string(block);
  return text;
}

std::string FormatBlockList(const std::vector<uint32_t>& blocks) { return blocks.empty() ? "none" : BlockList(blocks); }

bool AppendFlip(std::string_view value, std::vector<NandBitFlip>* out, std::string* problem) {
  // Three fields, none of them empty.
  const size_t first = value.find(':');
  // A missing first colon is passed on as npos. Searching from first + 1 would wrap to 0 and start
  // again at the beginning.
  const size_t second = first == std::string_view::npos ? first : value.find(':', first + 1);
  uint64_t page, byte, bit;
  // The colon tests come first because the substr calls rely on both positions being real. A third
  // colon is refused as well. "130:2048:0" gives page 130, byte 2048 and bit 0. The limits here
  // are wide; the module's own geometry is checked after all keys are read.
  if (second == std::string_view::npos || value.find(':', second + 1) != std::string_view::npos ||
      !ParseConfigNumber(value.substr(0, first), kMaxNandBlock * 64ull - 1, &page) ||
      !ParseConfigNumber(value.substr(first + 1, second - first - 1), NandChip::kPageBytes - 1, &byte) ||
      !ParseConfigNumber(value.substr(second + 1), 7, &bit)) {
    *problem = Quoted(value) + " is not PAGE:BYTE:BIT (BYTE below 2160, BIT 0 to 7)";
    return false;
  }
  // The casts lose nothing: the page is at most 1048576 * 64 - 1 = 67108863, the byte is below the
  // page size, and the bit is at most 7.
  out->push_back({static_cast<uint32_t>(page), static_cast<uint32_t>(byte), static_cast<uint8_t>(bit)});
  return true;
}

// Replaces the whole list as ParseCodeList does; AppendFlip alone serves the repeatable option.
bool ParseFlipList(std::string_view value, std::vector<NandBitFlip>* out, std::string* problem) {
  out->clear();
  if (value == "none") return true;
  for (std::string_view word : SplitWords(value, " \t")) {
    if (!AppendFlip(word, out, problem)) return false;
  }
  return true;
}

// The same PAGE:BYTE:BIT form AppendFlip reads, so refusals, the fault text and module.conf show a
// flip the way it is entered.
std::string FlipText(const NandBitFlip& flip) {
  return std::to_string(flip.page) + ":" + std::to_string(flip.byte) + ":" + std::to_string(flip.bit);
}

std::string FlipList(const std::vector<NandBitFlip>& flips) {
  std::string text;
  for (const NandBitFlip& f : flips) text += (text.empty() ? "" : " ") + FlipText(f);
  return text;
}

// An empty vector stands for the default ID, so "default" only has to clear it. Otherwise the
// bytes are stored in the order written: "c2dc9095" becomes c2, dc, 90, 95.
bool ParseNandId(std::string_view value, std::vector<uint8_t>* out, std::string* problem) {
  out->clear();
  if (value == "default") return true;
  const std::string refusal = Quoted(value) + " is not 1 to 6 bytes in hex (c2dc9095) or default";
  // An odd count would leave half a byte at the end. Empty text is refused because its empty
  // result would mean the default ID.
  if (value.empty() || value.size() % 2 != 0 || value.size() > 2 * NandChip::kIdBytes) {
    *problem = refusal;
    return false;
  }
  for (size_t i = 0; i < value.size(); i += 2) {
    uint64_t byte;
    // The prefix makes ParseConfigNumber read the pair as hex; without it "90" would be decimal
    // ninety and "c2" refused. A value that carries its own 0x is refused at the 'x'.
    if (!ParseConfigNumber("0x" + std::string(value.substr(i, 2)), 0xFF, &byte)) {
      *problem = refusal;
      // Drops the bytes already read, so a refusal does not leave a shortened ID behind.
      out->clear();
      return false;
    }
    out->push_back(static_cast<uint8_t>(byte));
  }
  return true;
}

std::string NandIdText(const std::vector<uint8_t>& id) {
  std::string text;
  char digits[3];
  for (uint8_t byte : id) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

// The NAND fault knobs name blocks, pages and bytes of the chip the module
// has: one beyond it would never act. On a refusal, *key is the knob.
bool NandFaultsFitTheChip(const ModuleConfig& c, const char** key, std::string* problem) {
  // Each list is tied to the key that sets it, so the refusal can name the knob and the caller can
  // look up its line. The entries refer to the vectors in `c` and copy nothing.
  const struct {
    const char* key;
    const std::vector<uint32_t>& blocks;
  } lists[] = {{"nand_bad_blocks", c.nand_faults.bad_blocks},
               {"nand_program_fails", c.nand_faults.program_fails},
               {"nand_erase_fails", c.nand_faults.erase_fails}};
  for (const auto& list : lists) {
    for (uint32_t block : list.blocks) {
      // Blocks count from 0, so on a chip of 1024 blocks the last one is 1023. With nand_blocks 0
      // every listed block is refused, while empty lists still pass.
      if (block >= c.nand_blocks) {
        *key = list.key;
        *problem = Quoted(std::to_string(block)) + " is not a block of the chip (nand_blocks = " +
                   std::to_string(c.nand_blocks) + ")";
        return false;
      }
    }
  }
  // Flips address raw pages over the whole chip, not pages within a block. With 1024 blocks of 64
  // pages, PAGE runs from 0 to 65535. The product is formed in 64 bits.
  const uint64_t pages = uint64_t{c.nand_blocks} * c.nand_pages_per_block;
  // BYTE covers the spare area too: with 2048 data and 112 spare bytes it may go up to 2159.
  const uint64_t page_bytes = uint64_t{c.nand_data_bytes} + c.nand_spare_bytes;
  for (const NandBitFlip& flip : c.nand_faults.flips) {
    if (flip.page >= pages || flip.byte >= page_bytes) {
      *key = "nand_flips";
      *problem = Quoted(FlipText(flip)) + " is not a bit of the chip (PAGE below " + std::to_string(pages) +
                 ", BYTE below " + std::to_string(page_bytes) + ")";
      return false;
    }
  }
  return true;
}

// The label pointer is handed on as it is; the callers in the table pass string literals. The
// value is moved, since it is usually a temporary.
void Line(std::vector<InfoLine>* lines, const char* label, std::string value) {
  lines->push_back({label, std::move(value)});
}

using Config = ModuleConfig;
using Problem = std::string;
using Lines = std::vector<InfoLine>;

// The rows, in the order module.conf, the help and `info` show them.
const ConfigKey kKeys[] = {
    // ---- the board ----
    {"soc", "--soc", "imx6|imx7|vybrid|unknown", "the SoC: imx6, imx7, vybrid or unknown", SchemaGroup::kBoard, 0,
     [](std::string_view v, Config* c, Problem* p) {
       // Columns of a row: key, option, value form, help, group, board features needed, parser,
       // printer, a parser for the option where its form differs, info lines, fault text. A null
       // key is an option alone; a null option is a key alone. Like the other parsers, this one
       // sets *p only on a refusal and returns whether the value was taken.
       const auto soc = ParseSocKind(std::string(v));
       if (!soc) *p = Quoted(v) + " is not imx6, imx7, vybrid or unknown";
       if (soc) c->soc = *soc;
       return soc.has_value();
     },
     [](const Config& c) { return std::string(SocKindName(c.soc)); }, nullptr,
     [](const InfoSource& s, Lines* l) { Line(l, "soc:", SocKindName(s.config.soc)); }, nullptr},
    {"storage", "--storage", "emmc|nand", "where the sections are: emmc or nand (the i.MX7 has both; nand by default)",
     SchemaGroup::kBoard, 0,
     [](std::string_view v, Config* c, Problem* p) {
       // Checks the word alone. Whether the SoC has that storage is decided in ParseModuleConfig
       // once both are known.
       const auto storage = ParseStorageKind(std::string(v));
       if (!storage) *p = Quoted(v) + " is not emmc, nand or none";
       if (storage) c->storage = *storage;
       return storage.has_value();
     },
     [](const Config& c) { return std::string(StorageKindName(c.storage)); }, nullptr,
     [](const InfoSource& s, Lines* l) {
       // Names the board in place of the bare storage, since SoC and storage together select it.
       const Board& board = BoardOf(s.config);
       Line(l, "board:", std::string(board.name) + " (" + board.title + ")");
     },
     nullptr},
    // ---- CPU and BSP answers ----
    {"midr", "--midr", "X", "main ID register (identifies the core)", SchemaGroup::kCpu, 0,
     [](std::string_view v, Config* c, Problem* p) { return ParseU32(v, &c->midr, p); },
     [](const Config& c) { return FormatHex32(c.midr); }, nullptr,
     [](const InfoSource& s, Lines* l) { Line(l, "midr:", FormatHex32(s.config.midr)); }, nullptr},
    {"privileged", "--privileged", nullptr, "the process runs in a privileged CPU mode (module.conf: true or false)",
     SchemaGroup::kCpu, 0, [](std::string_view v, Config* c, Problem* p) { return ParseBool(v, &c->privileged, p); },
     [](const Config& c) { return std::string(c.privileged ? "true" : "false"); },
     [](std::string_view, Config* c, Problem*) { return c->privileged = true; },
     [](const InfoSource& s, Lines* l) { Line(l, "mode:", s.config.privileged ? "privileged" : "user"); }, nullptr},
    {"soc_code", "--soc-code", "X|refuse", "the BSP's answer to the SoC query, or refuse", SchemaGroup::kCpu, 0,
     [](std::string_view v, Config* c, Problem* p) {
       // Refusing is a state of its own: the field is emptied. "0" would instead make the BSP
       // answer with the code 0.
       if (v == "refuse") {
         c->soc_code.reset();
         return true;
       }
       uint32_t code;
       if (!ParseU32(v, &code, p)) return false;
       c->soc_code = code;
       return true;
     },
     [](const Config& c) { return c.soc_code ? FormatHex32(*c.soc_code) : std::string("refuse"); }, nullptr,
     [](const InfoSource& s, Lines* l) {
       Line(l, "bsp soc code:", s.config.soc_code ? FormatHex32(*s.config.soc_code) : "refused");
     },
     nullptr},
    {"version_reply_bytes", "--version-bytes", "20|12|0",
     "version reply: 20 (five words), 12 (older BSP, three) or 0 (refused)", SchemaGroup::kCpu, 0,
     [](std::string_view v, Config* c, Problem* p) {
       // Compared as text, so just these three spellings pass; "0x14" is refused although it
       // equals 20.
       if (v != "20" && v != "12" && v != "0") {
         *p = Quoted(v) + " is not 20, 12 or 0";
         return false;
       }
       return ParseU32(v, &c->version_reply_bytes, p);
     },
     [](const Config& c) { return std::to_string(c.version_reply_bytes); }, nullptr,
     [](const InfoSource& s, Lines* l) {
       // The parser lets in 20, 12 and 0, so what is neither 20 nor 12 is the refusal.
       const uint32_t bytes = s.config.version_reply_bytes;
       Line(l, "bsp version reply:", bytes == 20 ? "20 bytes" : bytes == 12 ? "12 bytes (older BSP)" : "refused");
     },
     nullptr},
    {"version_words", "--version-words", "W0,W1,W2,W3,W4",
     "the five reply words: family << 16 | BSP code, OS major, OS build << 16 | OS minor, bootloader major, "
     "bootloader build << 16 | bootloader minor (family 1 = Lumeth)",
     SchemaGroup::kCpu, 0,
     [](std::string_view v, Config* c, Problem* p) { return ParseWords(v, " \t", "", c->version_words, p); },
     [](const Config& c) {
       std::string text;
       // Words are separated by blanks, the form this row's first parser expects. The option has
       // its own parser because commas keep the five words in one command-line argument.
       for (uint32_t word : c.version_words) text += (text.empty() ? "" : " ") + FormatHex32(word);
       return text;
     },
     [](std::string_view v, Config* c, Problem* p) {
       return ParseWords(v, ",", "W0,W1,W2,W3,W4", c->version_words, p);
     },
     [](const InfoSource& s, Lines* l) {
       const Config& c = s.config;
       // Word 0 counts only when the BSP replies; a refused reply is listed as Kestrin whatever
       // the word holds.
       const bool lumeth = c.version_reply_bytes != 0 && c.version_words[0] >> 16 == 1;
       Line(l, "family:", lumeth ? "Lumeth" : "Kestrin");
       // The OS words are numbers 1 and 2, so a reply of 12 bytes, three words, already has them.
       // The bootloader words are 3 and 4 and need the full 20 bytes.
       Line(l, "os image version:",
            c.version_reply_bytes != 0 ? VersionText(c.version_words[1], c.version_words[2]) : "not reported");
       Line(l, "bootloader version:",
            c.version_reply_bytes == 20 ? VersionText(c.version_words[3], c.version_words[4]) : "not reported");
     },
     nullptr},
    {nullptr, "--family", "kestrin|lumeth", "module family (word 0, bits 16-31)", SchemaGroup::kCpu, 0, nullptr,
     nullptr,
     [](std::string_view v, Config* c, Problem* p) {
       if (v != "kestrin" && v != "lumeth") {
         *p = Quoted(v) + " is not kestrin or lumeth";
         return false;
       }
       // Replaces the upper half and keeps the BSP code in the lower one: 0x00000001 becomes
       // 0x00010001 for lumeth.
       c->version_words[0] = (c->version_words[0] & 0xFFFF) | (v == "lumeth" ? 1u << 16 : 0);
       return true;
     },
     nullptr, nullptr},
    {nullptr, "--os-version", "MAJ.MIN[.BUILD]", "OS image version (words 1 and 2); BUILD is a beta's build number",
     SchemaGroup::kCpu, 0, nullptr, nullptr,
     [](std::string_view v, Config* c, Problem* p) {
       // Sets both OS words together, so leaving out BUILD also clears a build number set before.
       return ParseVersion(v, &c->version_words[1], &c->version_words[2], p);
     },
     nullptr, nullptr},
    {nullptr, "--bootloader-version", "MAJ.MIN[.BUILD]", "bootloader version (words 3 and 4)", SchemaGroup::kCpu, 0,
     nullptr, nullptr,
     [](std::string_view v, Config* c, Problem* p) {
       // The same for words 3 and 4. They are stored even when the reply is set to 12 bytes, which
       // then does not carry them.
       return ParseVersion(v, &c->version_words[3], &c->version_words[4], p);
     },
     nullptr, nullptr},
    // ---- data area and boot information ----
    {"mac", "--mac", "00:14:2d:4a:10:01", "MAC address stored in the data area at creation", SchemaGroup::kDataArea, 0,
     [](std::string_view v, Config* c, Problem* p) {
       // Success is read from *p being empty, so the caller has to pass an empty string; `apply`
       // in ParseModuleConfig makes a new one for each key. The rows below that return p->empty()
       // rely on the same.
       if (!ParseMacAddress(v, c->mac)) *p = Quoted(v) + " is not a MAC address like 00:14:2d:4a:10:01";
       return p->empty();
     },
     [](const Config& c) { return FormatMacAddress(c.mac); }, nullptr,
     [](const InfoSource& s, Lines* l) {
       const uint8_t* d = s.data_area_head;
       const uint8_t mac[6] = {d[0], d[1], d[2], d[4], d[5], d[6]};
       Line(l, "mac address:", FormatMacAddress(mac));
     },
     nullptr},
    {"product_info", "--product-info", "HEX16",
     "8 bytes of product information in the data area at creation: version major, minor, variant, product id "
     "(16-bit little-endian fields)",
     SchemaGroup::kDataArea, 0,
     [](std::string_view v, Config* c, Problem* p) {
       // Sixteen digits give the eight bytes in storage order, so each 16-bit field is typed low
       // byte first: product id 0x0010 is entered as 1000.
       if (!ParseProductInfo(v, c->product_info)) *p = Quoted(v) + " is not 16 hex digits";
       return p->empty();
     },
     [](const Config& c) { return FormatProductInfo(c.product_info); }, nullptr,
     [](const InfoSource& s, Lines* l) {
       // Taken from the data area bytes of the source and not from the config, whose product_info
       // holds just what the area receives at creation.
       uint8_t info[8];
       std::copy(s.data_area_head + Module::kDataAreaProductInfoOffset,
                 s.data_area_head + Module::kDataAreaProductInfoOffset + 8, info);
       // Joins a field's two bytes, low byte first. The bytes 01 00 02 00 03 00 10 00 print as
       // version 1.2, variant 3, product id 16.
       auto field = [&](int i) { return std::to_string(info[2 * i] | info[2 * i + 1] << 8); };
       Line(l, "product info:",
            FormatProductInfo(info) + " (version " + field(0) + "." + field(1) + ", variant " + field(2) +
                ", product id " + field(3) + ")");
     },
     nullptr},
    {nullptr, "--product-id", "X",
     "product id: in the boot-information block where the board has one, else in the product information",
     SchemaGroup::kDataArea, 0, nullptr, nullptr,
     [](std::string_view v, Config* c, Problem* p) {
       // Where the id goes depends on the board, so soc and storage have to be settled in *c
       // before this runs. The boot-information block holds 32 bits; the field in the product
       // information has 16, hence the smaller limit below.
       if (BoardOf(*c).boot_info_phys) return ParseU32(v, &c->boot_info_product_id, p);
       uint64_t id;
       if (!ParseConfigNumber(v, 0xFFFF, &id)) {
         *p = Quoted(v) + " is not a 16-bit number";
         return false;
       }
       SetProductId(c->product_info, static_cast<uint16_t>(id));
       return true;
     },
     nullptr, nullptr},
    {"data_area_bytes", nullptr, nullptr, "size of the BSP data area (at least 16)", SchemaGroup::kDataArea, 0,
     [](std::string_view v, Config* c, Problem* p) {
       if (!ParseU32(v, &c->data_area_bytes, p)) return false;
       // Product information starts at offset 8 and is 8 bytes long, which makes 16 the smallest
       // area that holds it. The number is already stored when it is refused, so the config must
       // be dropped on failure.
       if (c->data_area_bytes < 16) *p = Quoted(v) + " is less than 16";
       return p->empty();
     },
     [](const Config& c) { return std::to_string(c.data_area_bytes); }, nullptr, nullptr, nullptr},
    {"boot_info_product_id", nullptr, nullptr, "product id in the i.MX6 boot-information block", SchemaGroup::kDataArea,
     kFeatureBootInfo,
     [](std::string_view v, Config* c, Problem* p) { return ParseU32(v, &c->boot_info_product_id, p); },
     [](const Config& c) { return FormatHex32(c.boot_info_product_id); }, nullptr,
     [](const InfoSource& s, Lines* l) { Line(l, "boot product id:", FormatHex32(s.config.boot_info_product_id)); },
     nullptr},
    {"boot_info_flags", "--boot-flags", "X",
     "flags in the i.MX6 boot-information block; bit 1: boot from the boot partition", SchemaGroup::kDataArea,
     kFeatureBootInfo, [](std::string_view v, Config* c, Problem* p) { return ParseU32(v, &c->boot_info_flags, p); },
     [](const Config& c) { return FormatHex32(c.boot_info_flags); }, nullptr,
     [](const InfoSource& s, Lines* l) {
       // The whole word is shown, and the note appears whenever bit 1 is set, whatever the other
       // bits are: 0x3 gives "0x00000003 (boot partition)".
       const uint32_t flags = s.config.boot_info_flags;
       Line(l, "boot flags:", FormatHex32(flags) + ((flags & kBootFlagBootPartition) ? " (boot partition)" : ""));
     },
     nullptr},
    {nullptr, "--boot-partition", nullptr, "set flags bit 1: boot from the eMMC boot partition", SchemaGroup::kDataArea,
     kFeatureBootInfo, nullptr, nullptr,
     [](std::string_view, Config* c, Problem*) {
       // Only adds its bit, so flags set earlier survive: 0x1 becomes 0x3. No option takes the bit
       // out alone; --boot-flags replaces the whole word.
       c->boot_info_flags |= kBootFlagBootPartition;
       return true;
     },
     nullptr, nullptr},
    // ---- RAM ----
    {"ram_base", nullptr, nullptr, "physical address of the simulated RAM, a multiple of 4096", SchemaGroup::kRam, 0,
     [](std::string_view v, Config* c, Problem* p) {
       if (!ParseU32(v, &c->ram_base, p)) return false;
       // Checks the base by itself. Whether base and size together fit in the address space is
       // tested at the end of ParseModuleConfig, when both are final.
       if (c->ram_base % 4096 != 0) *p = Quoted(v) + " is not a multiple of 4096";
       return p->empty();
     },
     [](const Config& c) { return FormatHex32(c.ram_base); }, nullptr, nullptr, nullptr},
    {"ram_bytes", nullptr, nullptr, "size of the simulated RAM, a non-zero multiple of 4096, at most 1 GiB",
     SchemaGroup::kRam, 0,
     [](std::string_view v, Config* c, Problem* p) {
       if (!ParseU32(v, &c->ram_bytes, p)) return false;
       // The size test that follows may replace this message, so a value that breaks both rules is
       // reported as too large. Exactly 1 GiB, 1073741824, is accepted.
       if (c->ram_bytes == 0 || c->ram_bytes % 4096 != 0) *p = Quoted(v) + " is not a non-zero multiple of 4096";
       // The simulated kernel keeps its view of RAM below 2 GiB of the host's address space.
       if (c->ram_bytes > (1u << 30)) *p = Quoted(v) + " is more than 1 GiB";
       return p->empty();
     },
     [](const Config& c) { return std::to_string(c.ram_bytes); }, nullptr,
     [](const InfoSource& s, Lines* l) {
       Line(l, "ram:", FormatSize(s.config.ram_bytes) + " at " + FormatHex32(s.config.ram_base));
     },
     nullptr},
    // ---- eMMC ----
    {"emmc_user_sectors", "--emmc-user-sectors", "N", "eMMC user area in 512-byte sectors; 0 = no eMMC",
     SchemaGroup::kEmmc, kFeatureEmmc,
     [](std::string_view v, Config* c, Problem* p) {
       // 2^32 sectors of 512 bytes are 2 TiB, one more sector than 32 bits can count, which is why
       // this field is 64 bits wide. A refused value leaves the field as it was.
       if (!ParseConfigNumber(v, kMax32 + 1, &c->emmc_user_sectors)) *p = Quoted(v) + " is not a number up to 2^32";
       return p->empty();
     },
     [](const Config& c) { return std::to_string(c.emmc_user_sectors); }, nullptr,
     [](const InfoSource& s, Lines* l) {
       const Config& c = s.config;
       // A user area of 0 means there is no eMMC, so the boot partition is not listed either. Its
       // sectors are widened before the multiplication, since a 32-bit count times 512 could wrap:
       // 8192 sectors print as 4 MiB.
       Line(l, "emmc:",
            c.emmc_user_sectors == 0 ? std::string("none")
                                     : "user area " + std::to_string(c.emmc_user_sectors) + " sectors (" +
                                           FormatSize(c.emmc_user_sectors * 512) + "), boot partition " +
                                           std::to_string(c.emmc_boot_sectors) + " sectors (" +
                                           FormatSize(uint64_t{c.emmc_boot_sectors} * 512) + ")");
     },
     nullptr},
    {"emmc_boot_sectors", "--emmc-boot-sectors", "N", "eMMC boot partition in 512-byte sectors", SchemaGroup::kEmmc,
     kFeatureEmmc, [](std::string_view v, Config* c, Problem* p) { return ParseU32(v, &c->emmc_boot_sectors, p); },
     [](const Config& c) { return std::to_string(c.emmc_boot_sectors); }, nullptr, nullptr, nullptr},
    // ---- NAND ----
    {"nand_blocks", "--nand-blocks", "N", "erase blocks of the raw NAND", SchemaGroup::kNand, kFeatureNand,
     [](std::string_view v, Config* c, Problem* p) { return ParseCount(v, 1u << 20, &c->nand_blocks, p); },
     [](const Config& c) { return std::to_string(c.nand_blocks); }, nullptr,
     [](const InfoSource& s, Lines* l) {
       const Config& c = s.config;
       // One line shows all four NAND keys, which is why the three rows below have no info column.
       // The size leaves out the spare bytes: 1024 blocks of 64 pages of 2048 bytes are 128 MiB of
       // data.
       Line(l, "nand:",
            std::to_string(c.nand_blocks) + " blocks of " + std::to_string(c.nand_pages_per_block) + " pages of " +
                std::to_string(c.nand_data_bytes) + " + " + std::to_string(c.nand_spare_bytes) + " bytes (" +
                FormatSize(uint64_t{c.nand_blocks} * c.nand_pages_per_block * c.nand_data_bytes) + " of data)");
     },
     nullptr},
    {"nand_pages_per_block", nullptr, nullptr, "pages of an erase block", SchemaGroup::kNand, kFeatureNand,
     [](std::string_view v, Config* c, Problem* p) { return ParseCount(v, 1024, &c->nand_pages_per_block, p); },
     [](const Config& c) { return std::to_string(c.nand_pages_per_block); }, nullptr, nullptr, nullptr},
    {"nand_data_bytes", nullptr, nullptr, "data bytes of a page", SchemaGroup::kNand, kFeatureNand,
     [](std::string_view v, Config* c, Problem* p) { return ParseCount(v, 65536, &c->nand_data_bytes, p); },
     [](const Config& c) { return std::to_string(c.nand_data_bytes); }, nullptr, nullptr, nullptr},
    {"nand_spare_bytes", nullptr, nullptr, "spare bytes of a page", SchemaGroup::kNand, kFeatureNand,
     [](std::string_view v, Config* c, Problem* p) { return ParseCount(v, 65536, &c->nand_spare_bytes, p); },
     [](const Config& c) { return std::to_string(c.nand_spare_bytes); }, nullptr, nullptr, nullptr},
    // ---- fault knobs ----
    {"failing_disk_codes", "--fail-disk-code", "X", "fault: this DSK1: control code fails (repeatable), or none",
     SchemaGroup::kFaults, kFeatureEmmc,
     [](std::string_view v, Config* c, Problem* p) { return ParseCodeList(v, &c->failing_disk_codes, p); },
     [](const Config& c) { return FormatCodeList(c.failing_disk_codes); },
     [](std::string_view v, Config* c, Problem* p) { return AppendCode(v, &c->failing_disk_codes, p); }, nullptr,
     [](const Config& c) {
       // An empty string means the fault is off, and DescribeConfig leaves it out of its list. The
       // other fault texts follow the same rule.
       return c.failing_disk_codes.empty() ? std::string() : "failing disk codes " + CodeList(c.failing_disk_codes);
     }},
    {"disk_write_stop_after", "--disk-write-stop-after", "N",
     "fault: eMMC writes stop after N sectors (power cut), or none", SchemaGroup::kFaults, kFeatureEmmc,
     [](std::string_view v, Config* c, Problem* p) { return ParseOptionalNumber(v, 0, &c->disk_write_stop_after, p); },
     [](const Config& c) { return FormatOptionalNumber(c.disk_write_stop_after, "none"); }, nullptr, nullptr,
     [](const Config& c) {
       // Tests whether a number is set, not whether it is above 0: a stop after 0 sectors is a
       // real fault and must be listed.
       return c.disk_write_stop_after
                  ? "disk writes stop after " + std::to_string(*c.disk_write_stop_after) + " sectors"
                  : std::string();
     }},
    {"cut_power_at_write", "--cut-power-at-write", "N",
     "fault: the power is cut at device write N (1 = the first eMMC write request, NAND program or erase, flash "
     "driver write or erase of the run): that write is cut short and the process ends as a failure; or none",
     SchemaGroup::kFaults, 0,
     [](std::string_view v, Config* c, Problem* p) { return ParseOptionalNumber(v, 1, &c->cut_power_at_write, p); },
     [](const Config& c) { return FormatOptionalNumber(c.cut_power_at_write, "none"); }, nullptr, nullptr,
     [](const Config& c) {
       // Device writes are counted from 1 across all kinds of device, so this knob needs no board
       // feature and every board has it.
       return c.cut_power_at_write ? "power cut at device write " + std::to_string(*c.cut_power_at_write)
                                   : std::string();
     }},
    {"refuse_write", "--refuse-write", "N",
     "fault: device write N fails before any effect (eMMC: the request; NAND: the program or erase ends with status "
     "FAIL; flash driver: the request answers failed); later writes work; or none",
     SchemaGroup::kFaults, 0,
     [](std::string_view v, Config* c, Problem* p) { return ParseOptionalNumber(v, 1, &c->refuse_write, p); },
     [](const Config& c) { return FormatOptionalNumber(c.refuse_write, "none"); }, nullptr, nullptr,
     [](const Config& c) {
       // Shares its numbering with cut_power_at_write, but a refused write takes no effect and
       // later ones go on, whereas the cut ends the run.
       return c.refuse_write ? "device write " + std::to_string(*c.refuse_write) + " refused" : std::string();
     }},
    {"emmc_cut_sectors", "--emmc-cut-sectors", "K",
     "fault: an eMMC write request the power is cut at writes its first K sectors (at most all but one), or half",
     SchemaGroup::kFaults, kFeatureEmmc,
     [](std::string_view v, Config* c, Problem* p) {
       // The unset state is spelled "half" here, so ParseOptionalNumber, which takes "none", does
       // not fit. A 0 is a set value: the cut request writes nothing.
       if (v == "half") {
         c->emmc_cut_sectors.reset();
         return true;
       }
       uint64_t sectors;
       if (!ParseConfigNumber(v, kMax64, &sectors)) {
         *p = Quoted(v) + " is not a number or half";
         return false;
       }
       // Stored as given; the limit of all but one sector depends on the request and cannot be
       // applied here.
       c->emmc_cut_sectors = sectors;
       return true;
     },
     [](const Config& c) { return FormatOptionalNumber(c.emmc_cut_sectors, "half"); }, nullptr, nullptr,
     [](const Config& c) {
       return c.emmc_cut_sectors ? "an eMMC request cut by the power writes " + std::to_string(*c.emmc_cut_sectors) +
                                       " sectors"
                                 : std::string();
     }},
    {"refused_flash_codes", "--refuse-flash-code", "X",
     "fault: the DSK0: flash driver refuses this code (DeviceIoControl FALSE, repeatable), or none",
     SchemaGroup::kFaults, kFeatureFlashDriver,
     [](std::string_view v, Config* c, Problem* p) { return ParseCodeList(v, &c->refused_flash_codes, p); },
     [](const Config& c) { return FormatCodeList(c.refused_flash_codes); },
     [](std::string_view v, Config* c, Problem* p) { return AppendCode(v, &c->refused_flash_codes, p); }, nullptr,
     [](const Config& c) {
       // A refused code makes DeviceIoControl itself return FALSE. That is kept apart from the
       // failing codes in the next row, where the answer is 0xFFFFFFFF.
       return c.refused_flash_codes.empty() ? std::string() : "refused flash codes " + CodeList(c.refused_flash_codes);
     }},
    {"failing_flash_codes", "--fail-flash-code", "X",
     "fault: the DSK0: flash driver answers this code with 0xFFFFFFFF (repeatable), or none", SchemaGroup::kFaults,
     kFeatureFlashDriver,
     [](std::string_view v, Config* c, Problem* p) { return ParseCodeList(v, &c->failing_flash_codes, p); },
     [](const Config& c) { return FormatCodeList(c.failing_flash_codes); },
     [](std::string_view v, Config* c, Problem* p) { return AppendCode(v, &c->failing_flash_codes, p); }, nullptr,
     [](const Config& c) {
       return c.failing_flash_codes.empty() ? std::string() : "failing flash codes " + CodeList(c.failing_flash_codes);
     }},
    {"failing_kernel_codes", "--fail-kernel-code", "X", "fault: this KernelIoControl code fails (repeatable), or none",
     SchemaGroup::kFaults, 0,
     [](std::string_view v, Config* c, Problem* p) { return ParseCodeList(v, &c->failing_kernel_codes, p); },
     [](const Config& c) { return FormatCodeList(c.failing_kernel_codes); },
     [](std::string_view v, Config* c, Problem* p) { return AppendCode(v, &c->failing_kernel_codes, p); }, nullptr,
     [](const Config& c) {
       // Kernel codes belong to no storage, so unlike the disk and flash lists this one is open to
       // every board.
       return c.failing_kernel_codes.empty() ? std::string()
                                             : "failing kernel codes " + CodeList(c.failing_kernel_codes);
     }},
    {"registry_flush_fails", "--fail-registry-flush", nullptr,
     "fault: RegFlushKey fails and persists nothing (module.conf: true or false)", SchemaGroup::kFaults, 0,
     [](std::string_view v, Config* c, Problem* p) { return ParseBool(v, &c->registry_flush_fails, p); },
     [](const Config& c) { return std::string(c.registry_flush_fails ? "true" : "false"); },
     [](std::string_view, Config* c, Problem*) { return c->registry_flush_fails = true; }, nullptr,
     [](const Config& c) { return c.registry_flush_fails ? std::string("registry flush fails") : std::string(); }},
    {"nand_bad_blocks", "--nand-bad-block", "B",
     "fault: block B is factory-marked bad, byte 2048 of its first page reads 0 (repeatable), or none",
     SchemaGroup::kFaults, kFeatureNand,
     [](std::string_view v, Config* c, Problem* p) { return ParseBlockList(v, &c->nand_faults.bad_blocks, p); },
     [](const Config& c) { return FormatBlockList(c.nand_faults.bad_blocks); },
     [](std::string_view v, Config* c, Problem* p) { return AppendBlock(v, &c->nand_faults.bad_blocks, p); }, nullptr,
     [](const Config& c) {
       // The block numbers are checked against the chip later, in NandFaultsFitTheChip, together
       // with those of the next two rows.
       return c.nand_faults.bad_blocks.empty() ? std::string() : "NAND bad blocks " + BlockList(c.nand_faults.bad_blocks);
     }},
    {"nand_program_fails", "--nand-program-fails", "B",
     "fault: programs of block B end with status FAIL (repeatable), or none", SchemaGroup::kFaults, kFeatureNand,
     [](std::string_view v, Config* c, Problem* p) { return ParseBlockList(v, &c->nand_faults.program_fails, p); },
     [](const Config& c) { return FormatBlockList(c.nand_faults.program_fails); },
     [](std::string_view v, Config* c, Problem* p) { return AppendBlock(v, &c->nand_faults.program_fails, p); },
     nullptr,
     [](const Config& c) {
       return c.nand_faults.program_fails.empty() ? std::string()
                                                  : "NAND programs fail in blocks " + BlockList(c.nand_faults.program_fails);
     }},
    {"nand_erase_fails", "--nand-erase-fails", "B",
     "fault: erases of block B end with status FAIL (repeatable), or none", SchemaGroup::kFaults, kFeatureNand,
     [](std::string_view v, Config* c, Problem* p) { return ParseBlockList(v, &c->nand_faults.erase_fails, p); },
     [](const Config& c) { return FormatBlockList(c.nand_faults.erase_fails); },
     [](std::string_view v, Config* c, Problem* p) { return AppendBlock(v, &c->nand_faults.erase_fails, p); }, nullptr,
     [](const Config& c) {
       return c.nand_faults.erase_fails.empty() ? std::string()
                                                : "NAND erases fail in blocks " + BlockList(c.nand_faults.erase_fails);
     }},
    {"nand_flips", "--nand-flip", "PAGE:BYTE:BIT",
     "fault: that bit of raw page PAGE reads flipped on every read (repeatable), or none", SchemaGroup::kFaults,
     kFeatureNand, [](std::string_view v, Config* c, Problem* p) { return ParseFlipList(v, &c->nand_faults.flips, p); },
     [](const Config& c) { return c.nand_faults.flips.empty() ? std::string("none") : FlipList(c.nand_faults.flips); },
     [](std::string_view v, Config* c, Problem* p) { return AppendFlip(v, &c->nand_faults.flips, p); }, nullptr,
     [](const Config& c) {
       // These flips are fixed positions and recur on every read; nand_random_flips below is the
       // knob for changing ones.
       return c.nand_faults.flips.empty() ? std::string() : "NAND bit flips " + FlipList(c.nand_faults.flips);
     }},
    {"nand_random_flips", "--nand-random-flips", "N",
     "fault: N random bits flipped per ECC chunk on every read of a programmed page, or 0", SchemaGroup::kFaults,
     kFeatureNand,
     [](std::string_view v, Config* c, Problem* p) {
       uint64_t flips;
       // Off is plain 0 here and not "none", since the field is a count and not an optional
       // number.
       if (!ParseConfigNumber(v, 4096, &flips)) {
         *p = Quoted(v) + " is not a number from 0 to 4096";
         return false;
       }
       c->nand_faults.random_flips_per_chunk = static_cast<uint32_t>(flips);
       return true;
     },
     [](const Config& c) { return std::to_string(c.nand_faults.random_flips_per_chunk); }, nullptr, nullptr,
     [](const Config& c) {
       // The seed is printed with the count because both are needed to repeat a run.
       // nand_random_seed has no fault text of its own: alone it changes nothing while the count
       // is 0.
       return c.nand_faults.random_flips_per_chunk == 0
                  ? std::string()
                  : std::to_string(c.nand_faults.random_flips_per_chunk) + " random NAND flips per chunk (seed " +
                        std::to_string(c.nand_faults.random_seed) + ")";
     }},
    {"nand_random_seed", "--nand-random-seed", "N", "seed of the random NAND flips, so a run repeats",
     SchemaGroup::kFaults, kFeatureNand,
     [](std::string_view v, Config* c, Problem* p) {
       // The full 64-bit range is allowed, 0 included, and the field changes only when the value
       // is good.
       if (!ParseConfigNumber(v, kMax64, &c->nand_faults.random_seed)) {
         *p = Quoted(v) + " is not a number";
         return false;
       }
       return true;
     },
     [](const Config& c) { return std::to_string(c.nand_faults.random_seed); }, nullptr, nullptr, nullptr},
    {"nand_id", "--nand-id", "HEX", "fault: the chip answers this ID (1 to 6 bytes in hex), or default",
     SchemaGroup::kFaults, kFeatureNandController,
     [](std::string_view v, Config* c, Problem* p) { return ParseNandId(v, &c->nand_faults.id, p); },
     [](const Config& c) { return c.nand_faults.id.empty() ? std::string("default") : NandIdText(c.nand_faults.id); },
     nullptr, nullptr,
     [](const Config& c) {
       // The ID counts as a fault as soon as one is set, even if it equals the one the chip would
       // give by default.
       return c.nand_faults.id.empty() ? std::string() : "NAND ID " + NandIdText(c.nand_faults.id);
     }},
    {"dma_stall", "--dma-stall", nullptr, "fault: a started DMA chain never completes (module.conf: true or false)",
     SchemaGroup::kFaults, kFeatureNandController,
     [](std::string_view v, Config* c, Problem* p) { return ParseBool(v, &c->nand_faults.dma_stall, p); },
     [](const Config& c) { return std::string(c.nand_faults.dma_stall ? "true" : "false"); },
     [](std::string_view, Config* c, Problem*) { return c->nand_faults.dma_stall = true; }, nullptr,
     [](const Config& c) { return c.nand_faults.dma_stall ? std::string("DMA stalls") : std::string(); }},
    // The older form of the power cut, counted in NAND programs and erases
    // before it: loaded into cut_power_at_write, never written.
    {"nand_power_cut_after", "--nand-power-cut-after", "N",
     "fault: the older form of --cut-power-at-write N+1: the power goes after N NAND programs or erases, or none",
     SchemaGroup::kFaults, kFeatureNand,
     [](std::string_view v, Config* c, Problem* p) {
       // Held apart first, because this key counts the writes before the cut while the field
       // numbers the write that is cut.
       std::optional<uint64_t> before;
       if (!ParseOptionalNumber(v, 0, &before, p)) return false;
       // The largest number has no successor; adding 1 would wrap to 0, which is no write number.
       // An empty optional does not compare equal to it, so "none" passes.
       if (before == kMax64) {
         *p = Quoted(v) + " is past the last device write";
         return false;
       }
       // "0" cuts the first write and "5" the sixth. "none" empties the field even if
       // cut_power_at_write has set it: both keys write the same place and the one applied last
       // counts. With no printer in this row, a saved module.conf carries the value under the
       // newer key.
       c->cut_power_at_write = before ? std::optional<uint64_t>(*before + 1) : std::nullopt;
       return true;
     },
     nullptr, nullptr, nullptr, nullptr},
    {"nand_never_ready", "--nand-never-ready", nullptr,
     "fault: the NAND ready line never rises (module.conf: true or false)", SchemaGroup::kFaults, kFeatureNandController,
     [](std::string_view v, Config* c, Problem* p) { return ParseBool(v, &c->nand_faults.never_ready, p); },
     [](const Config& c) { return std::string(c.nand_faults.never_ready ? "true" : "false"); },
     [](std::string_view, Config* c, Problem*) { return c->nand_faults.never_ready = true; }, nullptr,
     [](const Config& c) { return c.nand_faults.never_ready ? std::string("NAND never ready") : std::string(); }},
    {"bch_no_complete", "--bch-no-complete", nullptr,
     "fault: the BCH completion flag never comes (module.conf: true or false)", SchemaGroup::kFaults, kFeatureNandController,
     [](std::string_view v, Config* c, Problem* p) { return ParseBool(v, &c->nand_faults.bch_no_complete, p); },
     [](const Config& c) { return std::string(c.nand_faults.bch_no_complete ? "true" : "false"); },
     [](std::string_view, Config* c, Problem*) { return c->nand_faults.bch_no_complete = true; }, nullptr,
     [](const Config& c) { return c.nand_faults.bch_no_complete ? std::string("BCH never completes") : std::string(); }},
    {"reset_stuck", "--reset-stuck", nullptr,
     "fault: the APBH and GPMI soft-reset handshakes never finish (module.conf: true or false)", SchemaGroup::kFaults,
     kFeatureNandController, [](std::string_view v, Config* c, Problem* p) { return ParseBool(v, &c->nand_faults.reset_stuck, p); },
     [](const Config& c) { return std::string(c.nand_faults.reset_stuck ? "true" : "false"); },
     [](std::string_view, Config* c, Problem*) { return c->nand_faults.reset_stuck = true; }, nullptr,
     [](const Config& c) { return c.nand_faults.reset_stuck ? std::string("controller resets stuck") : std::string(); }},
};

// CreateOptionsHelp prints these above each group. Faults serve as the fallback after the switch.
const char* GroupHeading(SchemaGroup group) {
  switch (group) {
    case SchemaGroup::kBoard:
      return "Board:";
    case SchemaGroup::kCpu:
      return "CPU and BSP answers:";
    case SchemaGroup::kDataArea:
      return "Data area and boot information:";
    case SchemaGroup::kRam:
      return "RAM:";
    case SchemaGroup::kEmmc:
      return "eMMC (512-byte sectors):";
    case SchemaGroup::kNand:
      return "NAND:";
    case SchemaGroup::kFaults:
      break;
  }
  return "Faults:";
}

// The names of the boards a key belongs to: "imx6-emmc, imx7-emmc".
std::string BoardsWith(uint32_t needs) {
  // Used where a key is tied to certain boards: in the help of such an option, and in the refusal
  // that tells the reader where a misplaced key would belong.
  std::string names;
  for (const Board& board : Boards()) {
    if (board.Has(needs)) names += (names.empty() ? "" : ", ") + std::string(board.name);
  }
  return names;
}

// True for soc and storage, the rows of the first group. ParseModuleConfig applies these two
// before the rest, so another row put in this group would be skipped by its main loop.
bool PicksBoard(const ConfigKey& key) { return key.group == SchemaGroup::kBoard; }

// `text` broken at blanks into lines of at most 79 characters, the first
// after `first` (already on the line, `first_width` wide), the others after
// `indent`.
std::string Wrap(std::string_view text, size_t first_width, const std::string& indent) {
  constexpr size_t kWidth = 79;
  std::string out;
  size_t column = first_width;
  for (std::string_view word : SplitWords(text, " ")) {
    // The extra 1 is the blank before the word. From column 70 a word of 8 letters ends at 79 and
    // stays; one of 9 moves to the next line. A line that holds nothing but the indent is not
    // broken again, so a word too long for any line is put there and runs over.
    if (column > indent.size() && column + 1 + word.size() > kWidth) {
      out += "\n" + indent;
      column = indent.size();
    } else if (column > indent.size() || (column == first_width && first_width > indent.size())) {
      // A blank goes between words, and after an opening text wider than the indent, such as "#
      // soc:" with the indent of four. In the option help the opening is exactly as wide as the
      // indent, whose own blanks already separate it, so none is added.
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  return out;
}

}  // namespace

// The span covers a constant table that lives as long as the program, so pointers to its rows may
// be kept.
std::span<const ConfigKey> ConfigSchema() { return kKeys; }

// Decides alone which keys a board shows, writes and accepts, so DescribeConfig,
// FormatModuleConfig and ParseModuleConfig agree on it.
bool BoardHasKey(const Board& board, const ConfigKey& key) { return board.Has(key.needs); }

const ConfigKey* FindCreateOption(std::string_view flag) {
  for (const ConfigKey& key : kKeys) {
    // Rows that exist only in module.conf have a null option. The test has to come first, because
    // comparing a string view with a null pointer is undefined.
    if (key.option != nullptr && flag == key.option) return &key;
  }
  return nullptr;
}

std::string CreateOptionsHelp() {
  std::string text;
  std::optional<SchemaGroup> group;
  for (const ConfigKey& key : kKeys) {
    // Skipped before the heading is considered, so a group without options, as RAM is, gets no
    // heading.
    if (key.option == nullptr) continue;
    // A heading is printed when the group changes from the row before. The rows of a group
    // therefore have to stay together in kKeys, or its heading would appear twice. The empty
    // optional makes the first row print one.
    if (group != key.group) {
      group = key.group;
      text += std::string(GroupHeading(key.group)) + "\n";
    }
    // An option without a value form is a plain flag and stands alone.
    const std::string usage = std::string(key.option) + (key.value_form ? " " + std::string(key.value_form) : "");
    // The help column starts at 29: two blanks, then the usage padded to 27. "--midr X" has 8
    // characters and gets 19 blanks. Below 27 at least one blank remains; from 27 up the help
    // starts on the next line. These numbers have to change together.
    const std::string indent(29, ' ');
    std::string help = key.help;
    // Added before wrapping, so the list of boards is broken into lines with the rest.
    if (key.needs != 0) help += " [" + BoardsWith(key.needs) + "]";
    // A long option takes a line of its own.
    const std::string start =
        usage.size() < 27 ? "  " + usage + std::string(27 - usage.size(), ' ') : "  " + usage + "\n" + indent;
    text += start + Wrap(help, indent.size(), indent) + "\n";
  }
  return text;
}

std::vector<InfoLine> DescribeConfig(const InfoSource& source) {
  const Board& board = BoardOf(source.config);
  std::vector<InfoLine> lines;
  std::string faults;
  for (const ConfigKey& key : kKeys) {
    // Skips the fault text as well as the info lines, so a knob for hardware the board lacks is
    // not listed.
    if (!BoardHasKey(board, key)) continue;
    if (key.info != nullptr) key.info(source, &lines);
    // Collected during the same walk but shown last, so the faults end up on one line in table
    // order, joined by semicolons.
    const std::string fault = key.fault != nullptr ? key.fault(source.config) : std::string();
    if (!fault.empty()) faults += (faults.empty() ? "" : "; ") + fault;
  }
  // Printed even without faults, so a reader can tell "none" from a line that is absent.
  lines.push_back({"faults:", faults.empty() ? "none" : faults});
  return lines;
}

std::string FormatModuleConfig(const ModuleConfig& config) {
  const Board& board = BoardOf(config);
  std::string text = "# A simulated module (" + std::string(board.title) +
                     "), made by nimbrel-sim create and read by nimbrel.\n"
                     "# One \"key = value\" a line; '#' starts a comment. Numbers are decimal or 0x hex.\n"
                     "# Every key but soc may be left out; it then takes the value of the board's preset.\n"
                     "#\n";
  for (const ConfigKey& key : kKeys) {
    // Leaves out options without a key, the older power cut key, which has no printer, and keys of
    // other boards, which ParseModuleConfig would refuse on reading.
    if (key.key == nullptr || key.format == nullptr || !BoardHasKey(board, key)) continue;
    // The lines after the first start with "#" too, since a wrapped help text would otherwise be
    // read as a setting.
    const std::string start = "# " + std::string(key.key) + ":";
    text += start + Wrap(key.help, start.size(), "#   ") + "\n";
  }
  text += "\n";
  for (const ConfigKey& key : kKeys) {
    // The same condition as in the loop above, so that each value written has its explanation. The
    // values are in the form the row's parser reads, which lets the file be loaded again.
    if (key.key != nullptr && key.format != nullptr && BoardHasKey(board, key)) {
      text += std::string(key.key) + " = " + key.format(config) + "\n";
    }
  }
  return text;
}

std::optional<ModuleConfig> ParseModuleConfig(std::string_view text, const std::string& file_name, std::string* error) {
  // The value is a view into `text` and the key points into kKeys; both outlast the call. The line
  // number is kept because values are parsed only later, when their line is no longer at hand.
  struct Setting {
    const ConfigKey* key;
    size_t line;
    std::string_view value;
  };
  // The lines first: their form, their keys and no key twice.
  std::vector<Setting> settings;
  size_t line_number = 0;
  for (size_t at = 0; at < text.size();) {
    // The last line may lack a newline; then `end` is the size of the text and the next position
    // lies past it, which ends the loop.
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    const std::string where = file_name + ":" + std::to_string(line_number) + ": ";
    // The comment is cut before trimming, so blanks in front of '#' go too. A '#' cuts wherever it
    // stands, so no value can contain one. Blank and comment lines still count in line_number, as
    // an editor counts them.
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    // The first '=' divides the line; any later one belongs to the value.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      *error = where + "expected 'key = value', got " + Quoted(line);
      return std::nullopt;
    }
    const std::string_view name = Trim(line.substr(0, equals));
    // Rows with a null key are passed over, so a name that exists only as an option is unknown
    // here.
    const auto row = std::find_if(std::begin(kKeys), std::end(kKeys),
                                  [&](const ConfigKey& k) { return k.key != nullptr && name == k.key; });
    if (row == std::end(kKeys)) {
      *error = where + "unknown key " + Quoted(name);
      return std::nullopt;
    }
    for (const Setting& earlier : settings) {
      // Rows are compared by address. The older and newer power cut keys are separate rows, so
      // giving both is not a repeat.
      if (earlier.key == &*row) {
        *error = where + "key " + Quoted(name) + " given twice (first on line " + std::to_string(earlier.line) + ")";
        return std::nullopt;
      }
    }
    // The value may be empty. Its parser decides: the lists take that as no entries, a number
    // refuses it.
    settings.push_back({&*row, line_number, Trim(line.substr(equals + 1))});
  }
  // The key pointer here cannot be null, since a setting is stored only after its name matched a
  // row. Null is returned for a key the file does not give.
  auto find = [&](std::string_view name) -> const Setting* {
    for (const Setting& s : settings) {
      if (name == s.key->key) return &s;
    }
    return nullptr;
  };
  // For problems found after all keys are applied. If the key at fault was not given and its value
  // came from the preset, there is no line to name and the file name stands alone.
  auto where = [&](std::string_view name) {
    const Setting* s = find(name);
    return file_name + (s != nullptr ? ":" + std::to_string(s->line) : std::string()) + ": ";
  };
  // The new string for each call matters, because several parsers report success by finding it
  // still empty.
  auto apply = [&](const Setting& s, ModuleConfig* config) {
    std::string problem;
    if (s.key->parse(s.value, config, &problem)) return true;
    *error = file_name + ":" + std::to_string(s.line) + ": bad value for " + s.key->key + ": " + problem;
    return false;
  };

  // The board, then its preset, then every other key over it.
  ModuleConfig chosen;
  // soc has no default here: the preset, and with it every omitted key, depends on it.
  if (find("soc") == nullptr) {
    *error = file_name + ": missing key 'soc'";
    return std::nullopt;
  }
  if (!apply(*find("soc"), &chosen)) return std::nullopt;
  // Set before storage is looked for, so a file that names only the SoC gets that SoC's usual
  // storage and not the default of ModuleConfig.
  chosen.storage = DefaultStorage(chosen.soc);
  if (const Setting* storage = find("storage"); storage != nullptr) {
    if (!apply(*storage, &chosen)) return std::nullopt;
    // Has to come before the preset is built: PresetConfig would answer an impossible pair with
    // another board and the mistake would go unnoticed.
    if (FindBoard(chosen.soc, chosen.storage) == nullptr) {
      *error = where("storage") + "bad value for storage: " + Quoted(storage->value) + " is not a storage of " +
               SocKindName(chosen.soc) + " (" + StorageChoices(chosen.soc) + ")";
      return std::nullopt;
    }
  }
  const Board& board = BoardOf(chosen);
  // A separate config from `chosen`, which served only to find the board. What the file leaves out
  // keeps the values set here.
  ModuleConfig config = PresetConfig(chosen.soc, chosen.storage);
  for (const Setting& s : settings) {
    // Already applied above, whatever line they stood on; the preset carries their result.
    if (PicksBoard(*s.key)) continue;
    // A key of another board is refused and not ignored, so a fault knob that could have no effect
    // is noticed.
    if (!BoardHasKey(board, *s.key)) {
      *error = file_name + ":" + std::to_string(s.line) + ": key " + Quoted(s.key->key) + " does not belong to the " +
               board.name + " board (" + board.title + "); it is a key of " + BoardsWith(s.key->needs);
      return std::nullopt;
    }
    // Applied in file order, which matters only where two keys write the same field.
    if (!apply(s, &config)) return std::nullopt;
  }

  // Added in 64 bits, since the sum may be exactly 2^32: base 0xC0000000 with 1 GiB ends there and
  // is accepted. In 32 bits that sum would wrap to 0 and hide a real overrun.
  if (uint64_t{config.ram_base} + config.ram_bytes > (uint64_t{1} << 32)) {
    *error = where("ram_bytes") + "the RAM (ram_base + ram_bytes) reaches beyond the 32-bit physical address space";
    return std::nullopt;
  }
  // A file that sets emmc_user_sectors to 0 on a board whose preset has boot sectors has to set
  // emmc_boot_sectors to 0 as well.
  if (config.emmc_user_sectors == 0 && config.emmc_boot_sectors != 0) {
    *error = where("emmc_boot_sectors") + "emmc_boot_sectors is not 0 on a module without eMMC (emmc_user_sectors = 0)";
    return std::nullopt;
  }
  std::string problem;
  // Runs after all keys because a fault list may precede nand_blocks in the file. The key comes
  // back from the check, so the message points to the list at fault.
  if (const char* key = nullptr; !NandFaultsFitTheChip(config, &key, &problem)) {
    *error = where(key) + "bad value for " + key + ": " + problem;
    return std::nullopt;
  }
  // Compares the finished config with its board. The blame goes to the product_info line if the
  // file has one, otherwise to storage, with the line number when that key was given.
  if (!ProductMatchesBoard(config, &problem)) {
    *error = where(find("product_info") != nullptr ? "product_info" : "storage") + problem;
    return std::nullopt;
  }
  return config;
}

}  // namespace nimbrel::sim
