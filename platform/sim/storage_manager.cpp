/*
 * Models the partitions of a simulated store as a table in memory, mirrored in partitions.txt,
 * with a host folder holding each volume's files. Open derives the store from the board, then
 * either makes a preset partition or parses the file. After that the public calls take the mutex,
 * look up what they need, and save the whole table when they have changed it; the private helpers
 * take no lock and rely on the caller's. A per-folder cache of canonical paths and used bytes is
 * shared by the path lookups and the space accounting. Partitions must be dismounted before they
 * or their store can be formatted.
 */
#include "sim/storage_manager.h"

#include <fstream>
#include <sstream>

#include "ce/base_api.h"
#include "ce/wide_string.h"
#include "host/utf_convert.h"
#include "sim/board.h"
#include "sim/module.h"
#include "sim/text_record.h"

namespace nimbrel::sim {
namespace {

namespace fs = std::filesystem;

// Counted in UTF-16 units; Open applies the same limit to names it reads as CreatePartition does
// to new ones.
constexpr size_t kMaxPartitionName = 31;
constexpr uintmax_t kMaxTableBytes = 1u << 20;

// Compares one UTF-16 unit at a time, so texts of different length never match.
bool FoldEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (towlower(a[i]) != towlower(b[i])) return false;
  }
  return true;
}

// The first component of a namespace path ("\Hard Disk\x" -> "Hard Disk").
std::u16string_view TopFolder(std::u16string_view path) {
  // A path without a leading backslash gives an empty view, which callers take as no volume. The
  // result points into the caller's text and must not outlive it.
  if (path.empty() || path[0] != u'\\') return {};
  path.remove_prefix(1);
  return path.substr(0, path.find(u'\\'));
}

// Gives at most one store, and none when the board has no store device or the extent has no sector
// left after its first partition sector. Because of that strict test the preset partition made by
// Open has at least one sector.
std::vector<StoreState> ConfiguredStores(const ModuleConfig& config, uint32_t flash_size_mb) {
  std::vector<StoreState> stores;
  const Board& board = BoardOf(config);
  if (board.store.device == nullptr) return stores;
  const StoreExtent extent = board.store.extent(config, flash_size_mb);
  if (extent.sectors > extent.first_partition_sector) {
    StoreState store;
    store.device = board.store.device;
    store.name = board.store.name;
    store.profile = board.profile.profile;
    store.folder = board.profile.folder;
    store.sectors = extent.sectors;
    store.first_partition_sector = extent.first_partition_sector;
    stores.push_back(std::move(store));
  }
  return stores;
}

// First sector after the last partition, or the start of the partition space when there is none. A
// partition at 327680 with 8060928 sectors gives 8388608. Taking the maximum end means a gap
// between partitions counts as used.
uint64_t EndOfPartitions(const StoreState& store) {
  uint64_t end = store.first_partition_sector;
  for (const PartitionState& p : store.partitions) end = std::max(end, p.first_sector + p.sectors);
  return end;
}

// A store without partitions leaves no line, so it also loads again without any. The format
// options of a volume are not written.
std::string FormatTable(const std::vector<StoreState>& stores) {
  std::string text =
      "# Partitions of the module's stores: store, partition, type, first sector, sectors,\n"
      "# mounted or dismounted, volume folder.\n";
  for (const StoreState& store : stores) {
    for (const PartitionState& p : store.partitions) {
      // A byte prints as four characters, such as 0x0b, so eight hold it with its NUL.
      char type[8];
      std::snprintf(type, sizeof type, "0x%02x", p.type);
      text += QuoteText(store.device) + " " + QuoteText(p.name) + " " + type + " " + std::to_string(p.first_sector) +
              " " + std::to_string(p.sectors) + " " + (p.mounted ? "mounted" : "dismounted") + " " +
              QuoteText(p.volume) + "\n";
    }
  }
  return text;
}

// Consumes the single space before a word and stops at the space after it, so calls can follow one
// another. Two spaces in a row give an empty word and so a failure.
bool NextWord(std::string_view line, size_t* at, std::string_view* word) {
  if (*at >= line.size() || line[*at] != ' ') return false;
  ++*at;
  const size_t end = std::min(line.find(' ', *at), line.size());
  *word = line.substr(*at, end - *at);
  *at = end;
  return !word->empty();
}

// A volume is one folder at the top of the namespace. Its host folder is
// emptied on a format, so a name that would lead anywhere else ('.', '..',
// a '/', a character no CE name holds) or onto the USB folder is refused.
bool ValidVolumeName(std::u16string_view volume) {
  // The text must be exactly a backslash and one name: "\Hard Disk" has a top of 9 units and a
  // size of 10 and passes, while "\A\B" has a top of 1 and a size of 4 and fails.
  const std::u16string_view top = TopFolder(volume);
  if (top.empty() || top.size() + 1 != volume.size() || volume.size() >= 64) return false;
  if (top == u"." || top == u"..") return false;
  for (const char16_t c : top) {
    if (c < 0x20 || std::u16string_view(u"/\\:*?\"<>|").find(c) != std::u16string_view::npos) return false;
  }
  return !FoldEqual(top, u"USB HD");
}

}  // namespace

StorageManager::StorageManager(fs::path dir, std::vector<StoreState> stores)
    : dir_(std::move(dir)), stores_(std::move(stores)) {}

// Takes no lock, since no other thread can know the manager before it is returned.
std::unique_ptr<StorageManager> StorageManager::Open(const fs::path& dir, const ModuleConfig& config,
                                                     uint32_t flash_size_mb, std::string* error) {
  const fs::path file = dir / kFile;
  std::unique_ptr<StorageManager> manager(new StorageManager(dir, ConfiguredStores(config, flash_size_mb)));
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    for (StoreState& store : manager->stores_) {
      // The preset takes all the partition space: a store of 8388608 sectors whose partitions
      // begin at 327680 gets 8060928 sectors.
      PartitionState preset{u"Part00", u"\\" + store.folder, kFat32PartitionType, store.first_partition_sector,
                            store.sectors - store.first_partition_sector, true, std::nullopt};
      fs::create_directories(manager->FolderOf(preset), ec);
      if (ec) {
        *error = manager->FolderOf(preset).string() + ": cannot create: " + ec.message();
        return nullptr;
      }
      store.partitions.push_back(std::move(preset));
      manager->UpdateSpace(&store);
    }
    // Written even when the board has no store, so that the next Open finds a table and takes the
    // loading path.
    if (manager->Save() != ERROR_SUCCESS) {
      *error = file.string() + ": cannot write";
      return nullptr;
    }
    return manager;
  }
  const uintmax_t bytes = fs::file_size(file, ec);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // An empty file sets the fail bit of content, not of in, so it passes as a table without
  // partitions. A file that could not be opened is caught by !in.
  if (ec || bytes > kMaxTableBytes || !in) {
    *error = file.string() + ": cannot read";
    return nullptr;
  }
  const std::string text = content.str();
  size_t line_number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The last line may lack its newline.
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    ++line_number;
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](const std::string& problem) {
      *error = file.string() + ":" + std::to_string(line_number) + ": " + problem;
      return nullptr;
    };
    size_t pos = 0;
    std::u16string device, name, volume;
    std::string_view type_word, first_word, sectors_word, state_word;
    uint64_t type, first, sectors;
    auto space = [&line, &pos] { return pos < line.size() && line[pos++] == ' '; };
    // NextWord takes its own leading space, so space() is needed only before a quoted text.
    // Nothing may follow the volume, not even a carriage return, so a partition line ending in CR
    // LF is refused.
    if (!ReadQuotedText(line, &pos, &device) || !space() || !ReadQuotedText(line, &pos, &name) ||
        !NextWord(line, &pos, &type_word) || !NextWord(line, &pos, &first_word) ||
        !NextWord(line, &pos, &sectors_word) || !NextWord(line, &pos, &state_word) || !space() ||
        !ReadQuotedText(line, &pos, &volume) || pos != line.size()) {
      return fail("expected: \"STORE\" \"NAME\" TYPE FIRST SECTORS mounted|dismounted \"VOLUME\"");
    }
    // The limit of 0xFF for the type is what lets the later cast to uint8_t keep its value.
    if (!ParseConfigNumber(type_word, 0xFF, &type) || !ParseConfigNumber(first_word, UINT64_MAX, &first) ||
        !ParseConfigNumber(sectors_word, UINT64_MAX, &sectors) || (state_word != "mounted" && state_word != "dismounted")) {
      return fail("bad type, sector number or state");
    }
    StoreState* store = manager->FindStore(device);
    const char16_t* board_store = BoardOf(config).store.device;
    // The board's store left no room at all (a flash disk the layout gives no block): its lines go.
    if (store == nullptr && board_store != nullptr && device == board_store) continue;
    if (store == nullptr) return fail("the module has no store " + host::Utf16ToUtf8Replacing(device));
    if (name.empty() || name.size() > kMaxPartitionName || manager->FindPartition(store, name) != nullptr ||
        !ValidVolumeName(volume)) {
      return fail("bad or repeated partition name, or bad volume folder");
    }
    // Lines must stand in ascending sector order, because each accepted line moves the end
    // forward. After a partition ending at 8388608 the next may begin there or later; a gap is
    // allowed.
    if (sectors == 0 || first < EndOfPartitions(*store)) {
      return fail("the partition does not lie in the free space of its store");
    }
    // A store that follows the layout record shrinks when a config block
    // names another flash size: what lies past its end is gone, as the OS
    // would find it, and the module still opens.
    if (first >= store->sectors) continue;
    // Subtracting first cannot wrap, as first is below the store's size here, while adding it to a
    // huge count could. In a store of 1000 sectors, 200 sectors from 900 become 100. The file
    // keeps the old figures until the next Save.
    sectors = std::min(sectors, store->sectors - first);
    store->partitions.push_back(
        PartitionState{name, volume, static_cast<uint8_t>(type), first, sectors, state_word == "mounted", std::nullopt});
    manager->UpdateSpace(store);
  }
  return manager;
}

// Depends on the volume name alone, so the result also serves as the key of folders_. Callers
// delete this folder with its contents, which is why ValidVolumeName must hold for names read from
// the table.
fs::path StorageManager::FolderOf(const PartitionState& partition) const {
  return dir_ / Module::kFilesDir / host::Utf16ToUtf8Replacing(TopFolder(partition.volume));
}

// The pointer leads into stores_ and is to be used only while the caller holds mutex_.
StoreState* StorageManager::FindStore(std::u16string_view device) {
  for (StoreState& store : stores_) {
    if (store.device == device) return &store;
  }
  return nullptr;
}

// Adding or clearing partitions invalidates the pointer returned.
PartitionState* StorageManager::FindPartition(StoreState* store, std::u16string_view partition) {
  for (PartitionState& p : store->partitions) {
    if (FoldEqual(p.name, partition)) return &p;
  }
  return nullptr;
}

// The subtraction relies on no partition reaching past the store's end, which the cut in Open and
// the size check in CreatePartition ensure. Free space is one run after the last partition, so
// both figures are equal.
void StorageManager::UpdateSpace(StoreState* store) const {
  store->free_sectors = store->sectors - EndOfPartitions(*store);
  store->biggest_creatable = store->free_sectors;
}

DWORD StorageManager::Save() const {
  std::string ignored;
  return WriteFileAtomically(dir_ / kFile, FormatTable(stores_), &ignored) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

// Returns a copy, so the caller sees one moment's state and needs no lock to read it.
std::vector<StoreState> StorageManager::Stores() const {
  std::lock_guard lock(mutex_);
  return stores_;
}

std::optional<StoreState> StorageManager::Store(std::u16string_view device) const {
  std::lock_guard lock(mutex_);
  for (const StoreState& store : stores_) {
    if (store.device == device) return store;
  }
  return std::nullopt;
}

DWORD StorageManager::DismountStore(std::u16string_view device) {
  std::lock_guard lock(mutex_);
  StoreState* store = FindStore(device);
  if (store == nullptr) return ERROR_FILE_NOT_FOUND;
  for (PartitionState& p : store->partitions) p.mounted = false;
  return Save();
}

DWORD StorageManager::FormatStore(std::u16string_view device) {
  std::lock_guard lock(mutex_);
  StoreState* store = FindStore(device);
  if (store == nullptr) return ERROR_FILE_NOT_FOUND;
  // All partitions are checked before any folder is deleted, so ERROR_BUSY leaves the store
  // untouched.
  for (const PartitionState& p : store->partitions) {
    if (p.mounted) return ERROR_BUSY;
  }
  for (const PartitionState& p : store->partitions) {
    std::error_code ec;
    fs::remove_all(FolderOf(p), ec);
    // Dropped before the error check, so the cached facts do not survive even a removal that
    // failed halfway.
    folders_.erase(FolderOf(p));
    if (ec) return ERROR_WRITE_FAULT;
  }
  store->partitions.clear();
  UpdateSpace(store);
  return Save();
}

DWORD StorageManager::CreatePartition(std::u16string_view device, std::u16string_view name, uint8_t type,
                                      uint64_t sectors) {
  std::lock_guard lock(mutex_);
  StoreState* store = FindStore(device);
  if (store == nullptr) return ERROR_FILE_NOT_FOUND;
  if (name.empty() || name.size() > kMaxPartitionName || sectors == 0) return ERROR_INVALID_PARAMETER;
  if (FindPartition(store, name) != nullptr) return ERROR_ALREADY_EXISTS;
  // This bound also keeps the new partition's end within the store.
  if (sectors > store->biggest_creatable) return ERROR_DISK_FULL;
  // The profile's folder, numbered from 2 when taken.
  std::u16string volume = u"\\" + store->folder;
  // Dismounted partitions count as taken too, since their folders still hold files. With "\Hard
  // Disk" in use, the pass with n = 2 tries "\Hard Disk2" next, and the pass with n = 3 "\Hard
  // Disk3".
  for (int n = 2;; ++n) {
    bool taken = false;
    for (const StoreState& s : stores_) {
      for (const PartitionState& p : s.partitions) taken = taken || FoldEqual(p.volume, volume);
    }
    if (!taken) break;
    const std::string number = std::to_string(n);
    volume = u"\\" + store->folder + std::u16string(number.begin(), number.end());
  }
  PartitionState partition{std::u16string(name), volume, type, EndOfPartitions(*store), sectors, true, std::nullopt};
  std::error_code ec;
  // A partition dropped while loading leaves its folder behind, so one of the same name may still
  // hold files.
  fs::remove_all(FolderOf(partition), ec);
  fs::create_directories(FolderOf(partition), ec);
  FolderEmptied(partition);
  if (ec) return ERROR_WRITE_FAULT;
  store->partitions.push_back(std::move(partition));
  UpdateSpace(store);
  return Save();
}

DWORD StorageManager::SetMounted(std::u16string_view device, std::u16string_view partition, bool mounted) {
  std::lock_guard lock(mutex_);
  StoreState* store = FindStore(device);
  PartitionState* p = store != nullptr ? FindPartition(store, partition) : nullptr;
  if (p == nullptr) return ERROR_FILE_NOT_FOUND;
  p->mounted = mounted;
  // Forgotten on mounting and dismounting alike, so the next UsedBytes walks the folder again.
  FactsOf(*p).used.reset();
  return Save();
}

DWORD StorageManager::FormatVolume(std::u16string_view device, std::u16string_view partition,
                                   const VolumeFormat& format) {
  const uint32_t cluster = format.cluster_bytes;
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 1536 & 1535 is
  // 1024.
  const bool cluster_ok = cluster >= 512 && cluster <= 65536 && (cluster & (cluster - 1)) == 0;
  const bool version_ok = format.fat_version == 12 || format.fat_version == 16 || format.fat_version == 32;
  const bool root_ok = format.fat_version == 32 || format.root_entries != 0;
  if (!cluster_ok || !version_ok || !root_ok || format.fats < 1 || format.fats > 2) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(mutex_);
  StoreState* store = FindStore(device);
  PartitionState* p = store != nullptr ? FindPartition(store, partition) : nullptr;
  if (p == nullptr) return ERROR_FILE_NOT_FOUND;
  if (p->mounted) return ERROR_BUSY;
  // The options live in memory only and the table's lines do not change, so no Save follows.
  p->last_format = format;
  std::error_code ec;
  fs::remove_all(FolderOf(*p), ec);
  fs::create_directories(FolderOf(*p), ec);
  FolderEmptied(*p);
  return ec ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
}

std::optional<StorageManager::VolumeOfPath> StorageManager::VolumeOf(std::u16string_view ce_path) const {
  std::lock_guard lock(mutex_);
  const std::u16string_view top = TopFolder(ce_path);
  uint32_t number = 0;
  for (const StoreState& store : stores_) {
    for (const PartitionState& p : store.partitions) {
      // Dismounted partitions are counted as well, so a volume's number does not depend on which
      // others are mounted.
      ++number;
      if (p.mounted && !top.empty() && FoldEqual(TopFolder(p.volume), top)) return VolumeOfPath{number, p, store.device};
    }
  }
  return std::nullopt;
}

std::optional<StorageManager::VolumeOfPath> StorageManager::VolumeOfHostPath(const fs::path& host_path) const {
  std::lock_guard lock(mutex_);
  uint32_t number = 0;
  for (const StoreState& store : stores_) {
    for (const PartitionState& p : store.partitions) {
      ++number;
      if (!p.mounted) continue;
      // The canonical folder is looked for once a run: every file a volume
      // writes asks.
      std::optional<fs::path>& folder = FactsOf(p).canonical;
      // A failed lookup is not cached, so the next call tries again.
      if (!folder) {
        std::error_code ec;
        fs::path canonical = fs::weakly_canonical(FolderOf(p), ec);
        if (ec) continue;
        folder = std::move(canonical);
      }
      // Both paths are canonical: the folder holds the path when it is the
      // path's beginning, up to a '/'.
      const std::string& folder_text = folder->native();
      const std::string& path_text = host_path.native();
      // The check for '/' separates names that begin alike: a file in "Hard Disk2" matches the
      // text of "Hard Disk", but the next character is '2'.
      if (path_text.compare(0, folder_text.size(), folder_text) == 0 &&
          (path_text.size() == folder_text.size() || path_text[folder_text.size()] == '/')) {
        return VolumeOfPath{number, p, store.device};
      }
    }
  }
  return std::nullopt;
}

bool StorageManager::IsDismountedFolder(std::u16string_view name) const {
  std::lock_guard lock(mutex_);
  for (const StoreState& store : stores_) {
    for (const PartitionState& p : store.partitions) {
      if (!p.mounted && FoldEqual(TopFolder(p.volume), name)) return true;
    }
  }
  return false;
}

// Makes an empty entry at the first request. The reference stays valid while other entries come
// and go, but needs mutex_ held.
StorageManager::FolderFacts& StorageManager::FactsOf(const PartitionState& partition) const {
  return folders_[FolderOf(partition)];
}

void StorageManager::FolderEmptied(const PartitionState& partition) { FactsOf(partition) = FolderFacts{std::nullopt, 0}; }

uint64_t StorageManager::UsedBytes(const PartitionState& partition) {
  {
    // The block releases the mutex before MeasureUsedBytes takes it; std::mutex is not recursive,
    // so holding it across the call would deadlock.
    std::lock_guard lock(mutex_);
    if (const std::optional<uint64_t>& known = FactsOf(partition).used) return *known;
  }
  return MeasureUsedBytes(partition);
}

uint64_t StorageManager::MeasureUsedBytes(const PartitionState& partition) {
  // Held for the whole walk, so no MoveUsedBytes can fall between the counting and the storing of
  // the sum.
  std::lock_guard lock(mutex_);
  uint64_t used = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(FolderOf(partition), ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file follows links, so the link test is needed to keep a link's target out of the
    // sum.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) used += it->file_size(ec);
  }
  FactsOf(partition).used = used;
  return used;
}

// A decrease stops at zero instead of wrapping: with 100 bytes known, a change of -300 subtracts
// min(100, 300) and leaves 0.
void StorageManager::MoveUsedBytes(const PartitionState& partition, int64_t bytes) {
  std::lock_guard lock(mutex_);
  std::optional<uint64_t>& known = FactsOf(partition).used;
  // A volume not measured yet is measured with the change in it.
  if (known) *known = bytes < 0 ? *known - std::min(*known, static_cast<uint64_t>(-bytes)) : *known + static_cast<uint64_t>(bytes);
}

void StorageManager::ForgetUsedBytes() {
  std::lock_guard lock(mutex_);
  // The canonical paths are kept; only the byte counts are dropped.
  for (auto& [folder, facts] : folders_) facts.used.reset();
}

}  // namespace nimbrel::sim
