// The volumes of a file-system image file, for the lab commands that
// describe or compare one (the restore's own reader is
// src/common/file_system_image.h, whose rule ends a volume's entries).
//
//   0    header, 344 bytes: version at 4, the STOREINFO at 100
//   344  per partition: its PARTINFO, then its entries, each a
//        WIN32_FIND_DATAW with the path in cFileName, a file's
//        nFileSizeLow bytes of content right after its record
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::tools {

struct FsImageEntry {
  std::string path;  // "\Hard Disk\a\b.txt", UTF-8
  bool folder;
  bool volume_folder;     // the volume's own folder, the first entry, not one of its tree
  uint32_t size;          // files
  size_t content_offset;  // in the image file
};

struct FsImageVolume {
  std::string partition;
  std::string volume;  // "\Hard Disk"
  uint64_t sectors;    // ~0: the rest of the store
  std::vector<FsImageEntry> entries;
};

struct FsImageFile {
  uint32_t version = 0;
  uint32_t partition_count = 0;
  std::vector<FsImageVolume> volumes;
  size_t end = 0;        // where the walk ended
  std::string problem;   // why it stopped short; empty when it did not
  bool inside_volume = false;  // the problem is a file of the last volume
};

FsImageFile ParseFsImageFile(const std::vector<uint8_t>& file);

}  // namespace nimbrel::tools
