/*
 * Keeps a simulated module's registry as a tree of keys under four roots and mirrors it to a text
 * file. Open loads that file through Parse, or starts from Defaults when there is none, and a
 * change that CreateKey or SetValue makes is written back at once through FormatRoots and Save.
 * Flush is a separate step that stores the same text where the module itself persists it, in a
 * RegistryStore or in one of two numbered eMMC copies. Reboot reads that back, so changes never
 * flushed are lost there. The public operations on a live registry take mutex_, while Find, Save
 * and LoadPersisted rely on the caller holding it.
 */
#include "sim/registry.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ce/disk_io.h"
#include "ce/registry_api.h"
#include "ce/wide_string.h"
#include "host/utf_convert.h"
#include "sim/board.h"
#include "sim/module.h"
#include "sim/text_record.h"
#include "src/common/lib_cmn_fn.h"
#include "src/nandlayout/nand_layout.h"
#include "src/update_imx6/imx6_layout.h"

namespace nimbrel::sim {
namespace {

constexpr const char* kRootNames[4] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};
constexpr uint64_t kCopyBytes = uint64_t{kImx6RegistryCopySectors} * kDiskSectorSize;
// The number an invalid header carries. It is never compared, because CurrentCopy looks at the
// valid flags first.
constexpr uint32_t kNoCopyNumber = 0xFFFFFFFF;
// The first number where the lower one wins. Later copies count down from here.
constexpr uint32_t kFirstCopyNumber = 0xFFFFFFFE;
constexpr uintmax_t kMaxFileBytes = kCopyBytes;

// Maps are keyed by the folded name and keep the original spelling beside it, which makes lookups
// ignore case. Every insert and lookup must go through here, or one name could end up as two
// entries.
std::u16string Fold(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = towlower(c);
  return folded;
}

// Little-endian on any host and at any alignment. Each byte is widened to unsigned before the
// shift, since a promoted int shifted by 24 could reach the sign bit.
uint32_t LoadWord(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

void StoreWord(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> WideBytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// An odd last byte is dropped, so callers that must not lose data check for an even size first.
std::u16string BytesToWide(const std::vector<uint8_t>& data) {
  std::u16string text;
  for (size_t i = 0; i + 1 < data.size(); i += 2) text += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  return text;
}

// The stored data includes the terminating zero: "ab" becomes the six bytes 61 00 62 00 00 00.
RegistryValue TextValue(std::u16string_view text) { return {REG_SZ, WideBytes(std::u16string(text) + u'\0')}; }

RegistryValue DwordValue(uint32_t value) {
  RegistryValue result{REG_DWORD, std::vector<uint8_t>(4)};
  StoreWord(result.data.data(), value);
  return result;
}

// The texts of a REG_MULTI_SZ value, when its data is a list of non-empty
// terminated texts ended by an empty one.
std::optional<std::vector<std::u16string>> MultiTexts(const RegistryValue& value) {
  // At least two characters are needed, which also keeps the size() - 2 index below from wrapping.
  if (value.data.size() % 2 != 0 || value.data.size() < 4) return std::nullopt;
  const std::u16string all = BytesToWide(value.data);
  if (all[all.size() - 1] != 0 || all[all.size() - 2] != 0) return std::nullopt;
  std::vector<std::u16string> texts;
  size_t start = 0;
  // The bound leaves out the final empty text. For a,0,b,0,0 (five characters) start goes 0, 2, 4
  // and the loop stops at 4 with "a" and "b".
  while (start < all.size() - 1) {
    const size_t end = all.find(u'\0', start);
    // An empty text inside the list, or a list with no texts at all, cannot be written as
    // multi_sz, so FormatValue falls through to the hex form.
    if (end == start) return std::nullopt;
    texts.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return texts;
}

std::string HexBytes(const std::vector<uint8_t>& data) {
  std::string text;
  char byte[8];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(byte, sizeof byte, "%s%02x", i == 0 ? "" : ",", data[i]);
    text += byte;
  }
  return text;
}

// Picks the readable form only when ParseValue would rebuild exactly the same bytes from it; other
// data is written as hex with its type number. A REG_SZ without a terminator, with a zero in the
// middle or with an odd size therefore becomes hex(1):... and survives a save and load unchanged.
std::string FormatValue(const RegistryValue& value) {
  const std::u16string wide = BytesToWide(value.data);
  if (value.type == REG_SZ && value.data.size() % 2 == 0 && !wide.empty() && wide.find(u'\0') == wide.size() - 1) {
    return "sz:" + QuoteText(std::u16string_view(wide).substr(0, wide.size() - 1));
  }
  if (value.type == REG_DWORD && value.data.size() == 4) {
    char text[24];
    std::snprintf(text, sizeof text, "dword:0x%08x", LoadWord(value.data.data()));
    return text;
  }
  if (value.type == REG_MULTI_SZ) {
    if (auto texts = MultiTexts(value)) {
      std::string text = "multi_sz:";
      for (size_t i = 0; i < texts->size(); ++i) text += (i == 0 ? "" : ",") + QuoteText((*texts)[i]);
      return text;
    }
  }
  if (value.type == REG_BINARY) return "hex:" + HexBytes(value.data);
  return "hex(" + std::to_string(value.type) + "):" + HexBytes(value.data);
}

// Takes pairs of hex digits separated by single commas. Empty text is a valid empty value, while
// "1", "01," and "01 02" are refused. On failure data may hold the bytes parsed so far.
bool ParseHexList(std::string_view text, std::vector<uint8_t>* data) {
  data->clear();
  if (text.empty()) return true;
  size_t at = 0;
  while (true) {
    if (at + 2 > text.size()) return false;
    unsigned byte = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[at++];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return false;
      byte = byte << 4 | static_cast<unsigned>(digit);
    }
    data->push_back(static_cast<uint8_t>(byte));
    if (at == text.size()) return true;
    if (text[at++] != ',') return false;
  }
}

bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value) { return ParseConfigNumber(text, max, value); }

// Parses the text after "name = ".
bool ParseValue(std::string_view text, RegistryValue* value) {
  if (text.starts_with("sz:")) {
    size_t at = 3;
    std::u16string content;
    // The quoted text must reach the end of the line, and a zero inside is refused because
    // TextValue adds the only terminator.
    if (!ReadQuotedText(text, &at, &content) || at != text.size() || content.find(u'\0') != std::u16string::npos) {
      return false;
    }
    *value = TextValue(content);
    return true;
  }
  if (text.starts_with("dword:")) {
    uint64_t number;
    if (!ParseNumber(text.substr(6), 0xFFFFFFFF, &number)) return false;
    *value = DwordValue(static_cast<uint32_t>(number));
    return true;
  }
  if (text.starts_with("multi_sz:")) {
    size_t at = 9;
    std::u16string all;
    do {
      // Each text after the first needs a comma before it; position 9 is where the first one
      // starts.
      if (at != 9 && text[at++] != ',') return false;
      std::u16string one;
      // An empty text would look like the end of the list, so it is refused here just as
      // MultiTexts refuses it.
      if (!ReadQuotedText(text, &at, &one) || one.empty() || one.find(u'\0') != std::u16string::npos) return false;
      all += one + u'\0';
    } while (at < text.size());
    *value = RegistryValue{REG_MULTI_SZ, WideBytes(all + u'\0')};
    return true;
  }
  if (text.starts_with("hex:")) {
    value->type = REG_BINARY;
    return ParseHexList(text.substr(4), &value->data);
  }
  if (text.starts_with("hex(")) {
    const size_t close = text.find("):");
    uint64_t type;
    // The match for "):" cannot lie before position 4, because the character at 3 is the opening
    // bracket, so close - 4 does not wrap.
    if (close == std::string_view::npos || !ParseNumber(text.substr(4, close - 4), 0xFFFFFFFF, &type)) return false;
    value->type = static_cast<DWORD>(type);
    return ParseHexList(text.substr(close + 2), &value->data);
  }
  return false;
}

}  // namespace

Registry::Registry(std::filesystem::path file, ModuleConfig config, Medium* user_area)
    : file_(std::move(file)), config_(std::move(config)), user_area_(user_area) {}

// Splits at backslashes and checks each name. Empty text gives an empty path, which means the root
// itself. A leading, trailing or doubled backslash is refused because it makes an empty name. On
// failure path holds the names accepted so far.
bool Registry::SplitPath(std::u16string_view text, RegistryPath* path) {
  path->clear();
  if (text.empty()) return true;
  size_t start = 0;
  while (true) {
    const size_t end = std::min(text.find(u'\\', start), text.size());
    const std::u16string_view name = text.substr(start, end - start);
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      const char16_t c = name[i];
      const bool high = c >= 0xD800 && c <= 0xDBFF;
      const bool low = c >= 0xDC00 && c <= 0xDFFF;
      // Key names are written to the file without quoting, so a line break in one would split its
      // key line. A low surrogate seen here has no high one before it, since the pair check below
      // skips over the second half.
      if (c < 0x20 || c == 0x7F || low) return false;
      if (high) {
        if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
        ++i;
      }
    }
    path->emplace_back(name);
    if (end == text.size()) return true;
    start = end + 1;
  }
}

Registry::Roots Registry::Defaults(const ModuleConfig& config) {
  Roots roots;
  // Walks down from a root, creating the keys that are missing, and returns the last one. Calls
  // that share a prefix share its keys: the FATFS call below reuses the profile key made before
  // it.
  auto key = [&roots](RegistryRoot root, std::initializer_list<std::u16string_view> names) {
    Key* at = &roots.keys[static_cast<int>(root)];
    for (std::u16string_view name : names) {
      std::unique_ptr<Key>& child = at->children[Fold(name)];
      if (!child) {
        child = std::make_unique<Key>();
        child->name = name;
      }
      at = child.get();
    }
    return at;
  };
  auto set = [](Key* at, std::u16string_view name, RegistryValue value) {
    at->values[Fold(name)] = {std::u16string(name), std::move(value)};
  };
  // The profile of the store the module's file system lives on, as the
  // module's storage manager keeps it.
  const StoreProfile& profile = BoardOf(config).profile;
  Key* profile_key = key(RegistryRoot::kLocalMachine, {u"System", u"StorageManager", u"Profiles", profile.profile});
  set(profile_key, u"Name", TextValue(profile.name));
  set(profile_key, u"Folder", TextValue(profile.folder));
  set(profile_key, u"DefaultFileSystem", TextValue(u"FATFS"));
  Key* fatfs =
      key(RegistryRoot::kLocalMachine, {u"System", u"StorageManager", u"Profiles", profile.profile, u"FATFS"});
  set(fatfs, u"FormatTfat", DwordValue(1));
  set(fatfs, u"EnableCache", DwordValue(1));
  key(RegistryRoot::kLocalMachine, {u"SOFTWARE"});
  key(RegistryRoot::kCurrentUser, {u"ControlPanel"});
  return roots;
}

std::string Registry::FormatRoots(const Roots& roots) {
  std::string text =
      "# The running registry of the simulated module. One [ROOT\\key] line a key, then its\n"
      "# values: \"name\" = sz:\"text\" | dword:0x... | multi_sz:\"a\",\"b\" | hex:01,02 | hex(TYPE):...\n";
  // A local struct rather than a lambda, because Walk calls itself. Values are written directly
  // after their key line and before any child, since Parse gives a value to the last key line it
  // saw.
  struct Walker {
    std::string* out;
    void Walk(const Key& key, const std::string& path) {
      *out += "[" + path + "]\n";
      for (const auto& [folded, named] : key.values) {
        *out += QuoteText(named.first) + " = " + FormatValue(named.second) + "\n";
      }
      for (const auto& [folded, child] : key.children) {
        // Key names hold no control characters or unpaired surrogates
        // (SplitPath refuses them), so they are written as they are.
        Walk(*child, path + "\\" + host::Utf16ToUtf8(child->name).value_or(""));
      }
    }
  } walker{&text};
  // All four roots get a line even when empty.
  for (int r = 0; r < 4; ++r) walker.Walk(roots.keys[r], kRootNames[r]);
  return text;
}

// Runs the same parser that Reboot uses and throws the tree away, so an image accepted here also
// parses at a reboot.
bool Registry::ImageLoads(std::string_view image, std::string* error) {
  return Parse(image, "the registry image", error).has_value();
}

// Reads the text line by line, with current pointing at the key that the next value lines belong
// to. A key named twice is merged and keeps its first spelling; a value named twice takes the last
// spelling and data. The first bad line ends the parse with file:line: problem in error, and no
// partial tree is returned.
std::optional<Registry::Roots> Registry::Parse(std::string_view text, const std::string& file, std::string* error) {
  Roots roots;
  Key* current = nullptr;
  size_t line_number = 0;
  size_t at = 0;
  auto fail = [&](const std::string& problem) {
    *error = file + ":" + std::to_string(line_number) + ": " + problem;
    return std::nullopt;
  };
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // A lone "[" fails here as well, so the line has at least two characters when the brackets
      // are cut off. Only the last character is tested, which lets a key name contain ']'.
      if (line.back() != ']') return fail("a key line must end with ']'");
      const std::string_view inner = line.substr(1, line.size() - 2);
      const size_t separator = inner.find('\\');
      const std::string_view root_name = inner.substr(0, separator);
      int root = -1;
      for (int r = 0; r < 4; ++r) {
        if (root_name == kRootNames[r]) root = r;
      }
      if (root < 0) return fail("unknown root key '" + std::string(root_name) + "'");
      current = &roots.keys[root];
      // A line with only a root name selects the root itself.
      if (separator == std::string_view::npos) continue;
      std::optional<std::u16string> wide = host::Utf8ToUtf16(inner.substr(separator + 1));
      RegistryPath path;
      if (!wide || !SplitPath(*wide, &path)) return fail("bad key name");
      for (const std::u16string& name : path) {
        std::unique_ptr<Key>& child = current->children[Fold(name)];
        if (!child) {
          child = std::make_unique<Key>();
          child->name = name;
        }
        current = child.get();
      }
      continue;
    }
    if (current == nullptr) return fail("a value before the first key line");
    size_t pos = 0;
    std::u16string name;
    if (!ReadQuotedText(line, &pos, &name)) return fail("a value line must start with a quoted name");
    if (line.substr(pos, 3) != " = ") return fail("expected ' = ' after the value name");
    RegistryValue value;
    if (!ParseValue(line.substr(pos + 3), &value)) return fail("bad value '" + std::string(line.substr(pos + 3)) + "'");
    current->values[Fold(name)] = {name, std::move(value)};
  }
  return roots;
}

// A missing file is created with the defaults, but a file that exists and cannot be read or parsed
// is an error and is left as it is. Save runs without the mutex here because nobody else has the
// registry yet.
std::unique_ptr<Registry> Registry::Open(const std::filesystem::path& dir, const ModuleConfig& config,
                                         Medium* user_area, std::string* error) {
  const std::filesystem::path file = dir / kFile;
  std::unique_ptr<Registry> registry(new Registry(file, config, user_area));
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    registry->roots_ = Defaults(config);
    if (registry->Save() != ERROR_SUCCESS) {
      *error = file.string() + ": cannot write";
      return nullptr;
    }
    return registry;
  }
  const uintmax_t bytes = std::filesystem::file_size(file, ec);
  // Checked before reading, so an oversized file is never pulled into memory.
  if (ec || bytes > kMaxFileBytes) {
    *error = file.string() + (ec ? ": cannot read" : ": too large for a registry");
    return nullptr;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // Tests the input stream, not content. An empty file sets only the fail bit of content, so it
  // loads as four empty roots.
  if (!in) {
    *error = file.string() + ": cannot read";
    return nullptr;
  }
  std::optional<Roots> roots = Parse(content.str(), file.string(), error);
  if (!roots) return nullptr;
  registry->roots_ = std::move(*roots);
  return registry;
}

// Returns null when a name on the path is missing; an empty path gives the root. The caller must
// hold mutex_ for as long as it uses the pointer, since another thread could change the key.
const Registry::Key* Registry::Find(RegistryRoot root, const RegistryPath& path) const {
  const Key* at = &roots_.keys[static_cast<int>(root)];
  for (const std::u16string& name : path) {
    auto child = at->children.find(Fold(name));
    if (child == at->children.end()) return nullptr;
    at = child->second.get();
  }
  return at;
}

LONG Registry::OpenKey(RegistryRoot root, const RegistryPath& path) const {
  std::lock_guard lock(mutex_);
  return Find(root, path) != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Creates every missing key along the path, and created tells whether at least one was new. The
// file is rewritten only in that case.
LONG Registry::CreateKey(RegistryRoot root, const RegistryPath& path, bool* created) {
  std::lock_guard lock(mutex_);
  Key* at = &roots_.keys[static_cast<int>(root)];
  *created = false;
  for (const std::u16string& name : path) {
    std::unique_ptr<Key>& child = at->children[Fold(name)];
    if (!child) {
      child = std::make_unique<Key>();
      child->name = name;
      *created = true;
    }
    at = child.get();
  }
  return *created ? Save() : ERROR_SUCCESS;
}

LONG Registry::QueryValue(RegistryRoot root, const RegistryPath& path, std::u16string_view name,
                          RegistryValue* value) const {
  std::lock_guard lock(mutex_);
  const Key* key = Find(root, path);
  if (key == nullptr) return ERROR_FILE_NOT_FOUND;
  auto found = key->values.find(Fold(name));
  if (found == key->values.end()) return ERROR_FILE_NOT_FOUND;
  *value = found->second.second;
  return ERROR_SUCCESS;
}

// The key must exist already; only the value is created on demand.
LONG Registry::SetValue(RegistryRoot root, const RegistryPath& path, std::u16string_view name, RegistryValue value) {
  std::lock_guard lock(mutex_);
  // Find is const so that the reading methods can share it. Casting the const away is valid
  // because this method is not const and holds the lock.
  Key* key = const_cast<Key*>(Find(root, path));
  if (key == nullptr) return ERROR_FILE_NOT_FOUND;
  auto& slot = key->values[Fold(name)];
  // A value set again keeps the spelling it was created with.
  if (slot.first.empty()) slot.first = name;
  slot.second = std::move(value);
  return Save();
}

std::string Registry::Format() const {
  std::lock_guard lock(mutex_);
  return FormatRoots(roots_);
}

// Rewrites the whole file from the tree. If that fails, the caller gets ERROR_WRITE_FAULT but the
// change stays in memory, and the next successful Save writes it.
LONG Registry::Save() {
  std::string ignored;
  return WriteFileAtomically(file_, FormatRoots(roots_), &ignored) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

namespace {

// Only the first two words of a copy, enough to choose between the copies. Length and checksum are
// checked in LoadPersisted.
struct CopyHeader {
  bool valid = false;
  uint32_t number = kNoCopyNumber;
};

// How a board's OS keeps its two registry copies on the eMMC. The layouts
// and markers are the system's (its headers); which copy is current is
// stated here again on purpose: a model that ran the back end's own code
// could not catch it choosing wrongly (board.h on system headers).
struct EmmcCopyRule {
  uint32_t markers[2];  // first word of a valid copy A, B
  bool higher_wins;     // i.MX7: the higher number is current, A on equal; i.MX6: the lower, B on equal
  uint64_t (*base_sector)(const ModuleConfig& config);
};

const EmmcCopyRule kImx6Copies = {{kImx6RegistryMarkerA, kImx6RegistryMarkerB}, false, [](const ModuleConfig& c) {
                                    return uint64_t{Imx6RegionBase((c.boot_info_flags & kBootInfoFlagBootPartition) != 0)};
                                  }};
// Both copies carry the first word of the NAND registry magic; region base 2
// in either boot flow.
const EmmcCopyRule kImx7Copies = {{kRegistryMagic[0], kRegistryMagic[0]}, true,
                                  [](const ModuleConfig&) { return uint64_t{2}; }};

// Null means the board keeps no eMMC copies. PersistsOnEmmc tests for this before Flush and
// LoadPersisted dereference the result.
const EmmcCopyRule* CopyRuleOf(const ModuleConfig& config) {
  switch (BoardOf(config).registry) {
    case RegistryPersistence::kImx6EmmcCopies:
      return &kImx6Copies;
    case RegistryPersistence::kImx7EmmcCopies:
      return &kImx7Copies;
    case RegistryPersistence::kNandBlocks:
    case RegistryPersistence::kNotBuilt:
      return nullptr;
  }
  return nullptr;
}

// Byte offset of a copy: B starts kImx6RegistryCopySectors after A, on both boards.
uint64_t CopyOffset(const EmmcCopyRule& rule, const ModuleConfig& config, int copy) {
  return (rule.base_sector(config) + uint64_t{kImx6RegistryCopySectors} * copy) * kDiskSectorSize;
}

// False means the medium could not be read. A copy with an unknown marker is a successful read
// with valid left false.
bool ReadHeader(const EmmcCopyRule& rule, Medium& medium, uint64_t offset, int copy, CopyHeader* header) {
  uint8_t bytes[8];
  if (!medium.Read(offset, bytes, sizeof bytes)) return false;
  const uint32_t marker = LoadWord(bytes);
  // The i.MX6 takes either marker in either slot.
  header->valid = marker == rule.markers[copy] || marker == rule.markers[1 - copy];
  header->number = header->valid ? LoadWord(bytes + 4) : kNoCopyNumber;
  return true;
}

// 0 for copy A, 1 for copy B.
int CurrentCopy(const EmmcCopyRule& rule, const CopyHeader& a, const CopyHeader& b) {
  if (!b.valid) return 0;
  if (!a.valid) return 1;
  return rule.higher_wins ? (b.number > a.number ? 1 : 0) : (a.number >= b.number ? 1 : 0);
}

// The number a new copy gets after the current one.
uint32_t NextNumber(const EmmcCopyRule& rule, const CopyHeader& current) {
  if (rule.higher_wins) return !current.valid ? 1 : current.number == 0xFFFFFFFF ? current.number : current.number + 1;
  return !current.valid ? kFirstCopyNumber : current.number == 0 ? 0 : current.number - 1;
}

}  // namespace

bool Registry::PersistsOnEmmc() const { return user_area_ != nullptr && CopyRuleOf(config_) != nullptr; }

// Tries the configured failure first, then a store if one is set, then the eMMC copies; with none
// of these it succeeds without writing. On eMMC the new image goes over the copy that is not
// current, so a failed write leaves the current one untouched. On a blank medium CurrentCopy
// answers A, so the first image lands in B, with number 1 on the i.MX7 and 0xFFFFFFFE on the
// i.MX6.
LONG Registry::Flush() {
  std::lock_guard lock(mutex_);
  if (config_.registry_flush_fails) return ERROR_WRITE_FAULT;
  if (store_ != nullptr) return store_->StoreRegistryImage(FormatRoots(roots_)) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
  if (!PersistsOnEmmc()) return ERROR_SUCCESS;
  const EmmcCopyRule& rule = *CopyRuleOf(config_);
  CopyHeader headers[2];
  for (int copy = 0; copy < 2; ++copy) {
    if (!ReadHeader(rule, *user_area_, CopyOffset(rule, config_, copy), copy, &headers[copy])) return ERROR_WRITE_FAULT;
  }
  const int current = CurrentCopy(rule, headers[0], headers[1]);
  const int target = 1 - current;
  // CurrentCopy prefers a valid copy, so this one flag tells whether either is valid.
  const bool any_valid = headers[current].valid;
  const uint32_t number = NextNumber(rule, headers[current]);

  const std::string text = FormatRoots(roots_);
  if (text.size() > kCopyBytes - kPersistedHeaderBytes) return ERROR_DISK_FULL;
  std::vector<uint8_t> image(kPersistedHeaderBytes + text.size());
  // Header words at 0, 4, 8 and 12 are marker, number, text length and the CRC of the text alone.
  // LoadPersisted reads the same layout, so the two must change together.
  StoreWord(image.data(), rule.markers[target]);
  StoreWord(image.data() + 4, number);
  StoreWord(image.data() + 8, static_cast<uint32_t>(text.size()));
  std::memcpy(image.data() + kPersistedHeaderBytes, text.data(), text.size());
  StoreWord(image.data() + 12, RegistryCrc32(image.data() + kPersistedHeaderBytes, text.size()));
  if (!user_area_->Write(CopyOffset(rule, config_, target), image.data(), image.size())) return ERROR_WRITE_FAULT;
  // A number that can go no further would tie: the older copy goes.
  if (any_valid && number == headers[current].number) {
    // Zeroing the first sector removes the marker and makes the old copy invalid. Without it the
    // tie rule would pick a fixed side, A on the i.MX7 and B on the i.MX6, even when that is the
    // older copy. It comes after the new image is written, so a failure in that write does not
    // cost the old copy.
    const uint8_t zeros[kDiskSectorSize] = {};
    if (!user_area_->Write(CopyOffset(rule, config_, current), zeros, sizeof zeros)) return ERROR_WRITE_FAULT;
  }
  return user_area_->Flush() ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

// Needs PersistsOnEmmc() to be true, since it uses the rule and the medium unchecked. Tries the
// current copy first and then the other, so a damaged newest image falls back to the one before
// it. Returns nothing when neither copy passes the length, CRC and parse checks, or when either
// header cannot be read.
std::optional<Registry::Roots> Registry::LoadPersisted() const {
  const EmmcCopyRule& rule = *CopyRuleOf(config_);
  CopyHeader headers[2];
  for (int copy = 0; copy < 2; ++copy) {
    if (!ReadHeader(rule, *user_area_, CopyOffset(rule, config_, copy), copy, &headers[copy])) return std::nullopt;
  }
  const int current = CurrentCopy(rule, headers[0], headers[1]);
  for (int copy : {current, 1 - current}) {
    if (!headers[copy].valid) continue;
    const uint64_t offset = CopyOffset(rule, config_, copy);
    uint8_t header[kPersistedHeaderBytes];
    if (!user_area_->Read(offset, header, sizeof header)) continue;
    const uint32_t length = LoadWord(header + 8);
    // The length comes from the medium, so it is bounded before it sizes the string; the text must
    // fit in the copy behind its header.
    if (length > kCopyBytes - kPersistedHeaderBytes) continue;
    std::string text(length, '\0');
    if (!user_area_->Read(offset + kPersistedHeaderBytes, text.data(), length)) continue;
    if (RegistryCrc32(reinterpret_cast<const uint8_t*>(text.data()), length) != LoadWord(header + 12)) continue;
    std::string ignored;
    if (std::optional<Roots> roots = Parse(text, "persisted registry", &ignored)) return roots;
  }
  return std::nullopt;
}

// Replaces the running tree with the last persisted one, or with the defaults when there is none
// or it does not parse. A set store takes precedence over the eMMC copies, as in Flush. With
// neither, the tree stays as it was. The result is saved so that the file matches the tree again.
bool Registry::Reboot(std::string* error) {
  std::lock_guard lock(mutex_);
  if (store_ != nullptr) {
    const std::optional<std::string> image = store_->LoadRegistryImage();
    std::string ignored;
    std::optional<Roots> persisted = image ? Parse(*image, "persisted registry", &ignored) : std::nullopt;
    roots_ = persisted ? std::move(*persisted) : Defaults(config_);
  } else if (PersistsOnEmmc()) {
    std::optional<Roots> persisted = LoadPersisted();
    roots_ = persisted ? std::move(*persisted) : Defaults(config_);
  }
  if (Save() != ERROR_SUCCESS) {
    *error = file_.string() + ": cannot write";
    return false;
  }
  return true;
}

// The common reflected CRC-32, one bit at a time, starting from all ones and inverted at the end.
// Empty input gives 0.
uint32_t RegistryCrc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string Registry::DefaultImage(const ModuleConfig& config) { return FormatRoots(Defaults(config)); }

// While set, the store replaces the eMMC copies in Flush and Reboot, and null brings them back.
// The registry keeps only the pointer, so the store must stay alive until it is replaced.
void Registry::SetStore(RegistryStore* store) {
  std::lock_guard lock(mutex_);
  store_ = store;
}

}  // namespace nimbrel::sim
