/*
 * Reads a file-system image front to back with one offset, `at`, that moves past each fixed-size
 * record and each file's content. Entries belong to a volume for as long as their path lies in it;
 * the first that does not ends the volume and leaves `at` on the next partition's record. A file
 * that ends early still yields what was read, with the reason in `problem`.
 */
#include "tools/fs_image_file.h"

#include <cstring>

#include "ce/windows.h"
#include "host/utf_convert.h"
#include "src/common/file_system_image.h"
#include "tools/lab_bytes.h"

namespace nimbrel::tools {

FsImageFile ParseFsImageFile(const std::vector<uint8_t>& file) {
  constexpr size_t kHeaderBytes = 344, kStoreOffset = 100;
  FsImageFile image;
  if (file.size() < kHeaderBytes) {
    image.problem = "the file ends inside the 344-byte header";
    return image;
  }
  STOREINFO store;
  std::memcpy(&store, &file[kStoreOffset], sizeof store);
  image.version = Le32(&file[4]);
  image.partition_count = store.dwPartitionCount;
  size_t at = kHeaderBytes;
  for (DWORD p = 0; p < store.dwPartitionCount; ++p) {
    PARTINFO record;
    // `at` moves only after its bytes are known to be there, so it never passes the file's size
    // and these unsigned subtractions cannot wrap.
    if (file.size() - at < sizeof record) {
      image.problem = "the file ends inside partition record " + std::to_string(p + 1);
      break;
    }
    std::memcpy(&record, &file[at], sizeof record);
    at += sizeof record;
    record.szPartitionName[PARTITIONNAMESIZE - 1] = 0;
    record.szVolumeName[VOLUMENAMESIZE - 1] = 0;
    FsImageVolume volume{host::Utf16ToUtf8Replacing(record.szPartitionName),
                         host::Utf16ToUtf8Replacing(record.szVolumeName), record.snNumSectors, {}};
    while (file.size() - at >= sizeof(WIN32_FIND_DATAW)) {
      WIN32_FIND_DATAW entry;
      std::memcpy(&entry, &file[at], sizeof entry);
      entry.cFileName[MAX_PATH - 1] = 0;
      if (!FsImagePathInVolume(entry.cFileName, record.szVolumeName)) break;
      at += sizeof entry;
      const bool folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      const std::string path = host::Utf16ToUtf8Replacing(entry.cFileName);
      if (!folder && entry.nFileSizeLow > file.size() - at) {
        image.problem = path + ": " + std::to_string(entry.nFileSizeLow) + " bytes, but the image ends first";
        image.inside_volume = true;
        image.volumes.push_back(std::move(volume));
        image.end = at;
        return image;
      }
      // The path is already known to lie in the volume, so equal length means it is the volume's
      // own folder.
      const bool volume_folder =
          folder && std::char_traits<char16_t>::length(entry.cFileName) == std::char_traits<char16_t>::length(record.szVolumeName);
      volume.entries.push_back({path, folder, volume_folder, folder ? 0 : entry.nFileSizeLow, at});
      if (!folder) at += entry.nFileSizeLow;
    }
    image.volumes.push_back(std::move(volume));
  }
  image.end = at;
  return image;
}

}  // namespace nimbrel::tools
