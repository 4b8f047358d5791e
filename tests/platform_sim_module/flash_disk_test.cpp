#include "sim/flash_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ce/disk_io.h"
#include "sim/memory_medium.h"
#include "src/common/disk_codes.h"

namespace nimbrel::sim {
namespace {

// The layout record's flash size, at 0x10 of the data area.
void PutFlashSize(Medium& area, uint32_t mb) { ASSERT_TRUE(area.Write(0x10, &mb, 4)); }

// `returned` starts at 7 so that the check for 0 proves IoControl stored a count, on refusals as
// well. The caller gets the error code back, which stays 0 if the call sets none.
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
  // Both start as TRUE, so the FALSE seen after the join must come from the refused calls.
  BOOL begin_ok = TRUE, end_ok = TRUE;
  std::thread other([&] {
    begin_error = CallOn(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, &begin_ok);
    end_error = CallOn(disk, IOCTL_DISK_END_EXCLUSIVE_ACCESS, &end_ok);
  });
  // The lambda writes the results by reference, so they may be read only after the join.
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
  PutFlashSize(area, 512);
  FlashDisk disk(area, PresetConfig(SocKind::kImx7));
  EXPECT_EQ(disk.loads(), 1);
  EXPECT_EQ(disk.flash_size_mb(), 512u);
  BOOL ok = FALSE;
  CallOn(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, &ok);
  PutFlashSize(area, 256);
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
  // The medium ends where the size field begins, so reading it fails. The disk still counts as
  // loaded, with size 0.
  MemoryMedium area(16);
  FlashDisk disk(area, PresetConfig(SocKind::kImx7));
  EXPECT_EQ(disk.flash_size_mb(), 0u);
  EXPECT_TRUE(disk.loaded());
}

// The disk's size follows the record's flash size at each load: the
// allocation area, blocks 33 to N (N bounded by the chip's 4095), in
// 512-byte sectors, 256 to a 128 KiB block.
TEST(FlashDisk, GetInfoGivesTheAllocationAreaOfTheLoadedRecord) {
  struct Case {
    uint32_t flash_size_mb;
    DWORD sectors;
  };
  const Case cases[] = {
      {512, 4063 * 256},   // the whole chip
      {1024, 4063 * 256},  // N past the chip: its last block
      {256, 2016 * 256},   // N = 2048
      {5, 8 * 256},        // N = 40
      {4, 0},              // N = 32: below the area
      {0, 0},
  };
  MemoryMedium area(8192);
  FlashDisk disk(area, PresetConfig(SocKind::kImx7));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flash_size_mb);
    PutFlashSize(area, c.flash_size_mb);
    disk.Deactivate();
    disk.Activate();
    DISK_INFO info;
    std::memset(&info, 0xAB, sizeof info);
    DWORD returned = 0, error = 0;
    ASSERT_TRUE(disk.IoControl(IOCTL_DISK_GETINFO, nullptr, 0, &info, sizeof info, &returned, &error)) << error;
    EXPECT_EQ(returned, sizeof info);
    EXPECT_EQ(info.di_total_sectors, c.sectors);
    EXPECT_EQ(info.di_bytes_per_sect, 512u);
    EXPECT_EQ(info.di_cylinders | info.di_heads | info.di_sectors | info.di_flags, 0u);
  }
  DISK_INFO info;
  DWORD returned = 0, error = 0;
  EXPECT_FALSE(disk.IoControl(IOCTL_DISK_GETINFO, nullptr, 0, &info, sizeof info - 1, &returned, &error));
  EXPECT_EQ(error, ERROR_INSUFFICIENT_BUFFER);
  // Sectors are not served: the volume's files live in a host folder.
  SG_REQ request = {};
  EXPECT_FALSE(disk.IoControl(IOCTL_DISK_READ, &request, sizeof request, nullptr, 0, &returned, &error));
  EXPECT_EQ(error, ERROR_NOT_SUPPORTED);
}

TEST(FlashDisk, VolumeWritesWaitOutTheExclusiveBracket) {
  MemoryMedium area(8192);
  PutFlashSize(area, 512);
  FlashDisk disk(area, PresetConfig(SocKind::kImx7));
  uint64_t allowed = 99;
  EXPECT_EQ(disk.CountVolumeWrite(8, &allowed), ERROR_SUCCESS);
  EXPECT_EQ(allowed, 8u);
  BOOL ok = FALSE;
  CallOn(disk, IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(disk.CountVolumeWrite(8, &allowed), ERROR_BUSY);
  EXPECT_EQ(allowed, 0u);
  CallOn(disk, IOCTL_DISK_END_EXCLUSIVE_ACCESS, &ok);
  EXPECT_EQ(disk.CountVolumeWrite(8, &allowed), ERROR_SUCCESS);
  EXPECT_EQ(allowed, 8u);
}

}  // namespace
}  // namespace nimbrel::sim
