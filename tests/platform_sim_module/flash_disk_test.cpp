#include "sim/flash_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "src/common/disk_codes.h"

namespace nimbrel::sim {
namespace {

// A data area in memory: the layout record's flash size at 0x10.
class MemoryMedium : public Medium {
 public:
  explicit MemoryMedium(size_t bytes) : bytes_(bytes, 0) {}
  uint64_t size() const override { return bytes_.size(); }
  bool Read(uint64_t offset, void* buffer, size_t length) override {
    if (offset + length > bytes_.size()) return false;
    std::memcpy(buffer, bytes_.data() + offset, length);
    return true;
  }
  bool Write(uint64_t offset, const void* buffer, size_t length) override {
    if (offset + length > bytes_.size()) return false;
    std::memcpy(bytes_.data() + offset, buffer, length);
    return true;
  }
  bool Flush() override { return true; }
  void PutFlashSize(uint32_t mb) { Write(0x10, &mb, 4); }

 private:
  std::vector<uint8_t> bytes_;
};


DWORD CallOn(FlashDisk& disk, DWORD code, BOOL* result) {
  DWORD returned = 7, error = 0;
  *result = disk.IoControl(code, nullptr, 0, nullptr, 0, &returned, &error);
  EXPECT_EQ(returned, 0u);
  return error;
}

TEST(FlashDisk, OneHolderAtATime) {
  MemoryMedium area(8192);
  FlashDisk disk(area, PresetConfig(SocKind::kImx7));
  BOOL ok = FALSE;
  EXPECT_EQ(CallOn(disk, IOCTL_DISK_END_EXCLUSIVE_ACCESS, &ok), ERROR_INVALID_PARAMETER);  // nobody holds it
  EXPECT_FALSE(ok);
  CallOn(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(disk.holder(), std::this_thread::get_id());
  // Another thread may neither take it nor give it back.
  DWORD begin_error = 0, end_error = 0;
  BOOL begin_ok = TRUE, end_ok = TRUE;
  std::thread other([&] {
    begin_error = CallOn(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, &begin_ok);
    end_error = CallOn(disk, IOCTL_DISK_END_EXCLUSIVE_ACCESS, &end_ok);
  });
  other.join();
  EXPECT_FALSE(begin_ok);
  EXPECT_EQ(begin_error, ERROR_BUSY);
  EXPECT_FALSE(end_ok);
  EXPECT_EQ(end_error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(disk.holder(), std::this_thread::get_id());
  // Nor may the holder take it twice.
  EXPECT_EQ(CallOn(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, &ok), ERROR_BUSY);
  CallOn(disk, IOCTL_DISK_END_EXCLUSIVE_ACCESS, &ok);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(disk.holder().has_value());
  EXPECT_EQ(CallOn(disk, 0x80002030, &ok), ERROR_NOT_SUPPORTED);
}

TEST(FlashDisk, ARestartReadsTheRecordAgain) {
  MemoryMedium area(8192);
  area.PutFlashSize(512);
  FlashDisk disk(area, PresetConfig(SocKind::kImx7));
  EXPECT_EQ(disk.loads(), 1);
  EXPECT_EQ(disk.flash_size_mb(), 512u);
  BOOL ok = FALSE;
  CallOn(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, &ok);
  area.PutFlashSize(256);
  disk.Deactivate();
  EXPECT_FALSE(disk.loaded());
  EXPECT_FALSE(disk.holder().has_value());
  EXPECT_EQ(CallOn(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, &ok), ERROR_NOT_READY);
  EXPECT_EQ(disk.flash_size_mb(), 512u);  // read at load only
  disk.Activate();
  EXPECT_EQ(disk.loads(), 2);
  EXPECT_EQ(disk.flash_size_mb(), 256u);
  disk.Activate();  // already loaded: nothing happens
  EXPECT_EQ(disk.loads(), 2);
}

TEST(FlashDisk, AnUnreadableRecordGivesNoSize) {
  MemoryMedium area(16);
  FlashDisk disk(area, PresetConfig(SocKind::kImx7));
  EXPECT_EQ(disk.flash_size_mb(), 0u);
  EXPECT_TRUE(disk.loaded());
}

}  // namespace
}  // namespace nimbrel::sim
