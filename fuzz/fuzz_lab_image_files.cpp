// The lab's own walkers of image files (nimbrel-sim check and verify) from
// any bytes: a BIN image's records and a file-system image's volumes. Every
// place they report lies inside the input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/bin_file.h"
#include "tools/fs_image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  const nimbrel::tools::FsImageFile image = nimbrel::tools::ParseFsImageFile(file);
  if (image.end > size) std::abort();
  for (const nimbrel::tools::FsImageVolume& volume : image.volumes) {
    for (const nimbrel::tools::FsImageEntry& entry : volume.entries) {
      if (!entry.folder && (entry.content_offset > size || entry.size > size - entry.content_offset)) std::abort();
    }
  }
  const nimbrel::tools::BinFile bin = nimbrel::tools::ParseBinFile(file);
  for (const nimbrel::tools::BinRecord& record : bin.records) {
    if (record.data_offset > size || record.length > size - record.data_offset) std::abort();
  }
  return 0;
}
