#include "sim/emmc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "ce/disk_io.h"
#include "sim/memory_medium.h"
#include "src/common/disk_codes.h"

namespace nimbrel::sim {
namespace {

// The module's memory medium, filled with `fill`, counting the reads and
// writes made on it, so tests can see that a request is one host transfer.
class CountingMedium : public MemoryMedium {
 public:
  CountingMedium(size_t bytes, uint8_t fill) : MemoryMedium(bytes) {
    const std::vector<uint8_t> filled(bytes, fill);
    MemoryMedium::Write(0, filled.data(), filled.size());
  }
  bool Read(uint64_t offset, void* buffer, size_t length) override {
    ++reads;
    return MemoryMedium::Read(offset, buffer, length);
  }
  bool Write(uint64_t offset, const void* buffer, size_t length) override {
    ++writes;
    return MemoryMedium::Write(offset, buffer, length);
  }
  // The bytes at `offset`, read without counting.
  std::vector<uint8_t> Bytes(uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length);
    EXPECT_TRUE(MemoryMedium::Read(offset, bytes.data(), length));
    return bytes;
  }
  uint8_t Byte(uint64_t offset) { return Bytes(offset, 1)[0]; }

  int reads = 0;
  int writes = 0;
};

// 16 sectors more than the largest request, so that one fits at sector 0 and another, starting at
// sector 16, ends exactly at the end.
constexpr size_t kUserSectors = kDiskMaxSectorsPerRequest + 16;
constexpr size_t kBootSectors = 64;
// The two media and the guard bytes use different values, so a byte shows which medium it came
// from or that it was left alone.
constexpr uint8_t kUserFill = 0xEE;
constexpr uint8_t kBootFill = 0xB0;
constexpr uint8_t kGuard = 0xA5;

struct Result {
  BOOL ok;
  DWORD error;
  DWORD returned;
};

class EmmcTest : public ::testing::Test {
 protected:
  Result Call(DWORD code, void* in = nullptr, DWORD in_size = 0, void* out = nullptr, DWORD out_size = 0) {
    Result result{};
    result.returned = 0xFFFF;
    result.ok = emmc_.IoControl(code, in, in_size, out, out_size, &result.returned, &result.error);
    return result;
  }
  Result Transfer(DWORD code, DWORD first, DWORD count, uint8_t* buffer, DWORD buffer_bytes) {
    request_ = SG_REQ{};
    request_.sr_start = first;
    request_.sr_num_sec = count;
    request_.sr_num_sg = 1;
    request_.sr_sglist[0] = {buffer, buffer_bytes};
    return Call(code, &request_, sizeof(request_));
  }
  uint8_t UserByte(size_t sector, size_t at = 0) { return user_.Byte(sector * kDiskSectorSize + at); }
  bool UserSectorIs(size_t sector, uint8_t value) {
    return user_.Bytes(sector * kDiskSectorSize, kDiskSectorSize) == std::vector<uint8_t>(kDiskSectorSize, value);
  }

  CountingMedium user_{kUserSectors * kDiskSectorSize, kUserFill};
  CountingMedium boot_{kBootSectors * kDiskSectorSize, kBootFill};
  // Declared after the two media because members are built in order and this one is given both of
  // them.
  Emmc emmc_{user_, boot_, EmmcFaults{}};
  SG_REQ request_{};
};

std::vector<uint8_t> Pattern(size_t bytes) {
  std::vector<uint8_t> data(bytes);
  // i * 31 repeats every 256 bytes, so on its own it would make all sectors alike. Adding i / 512
  // shifts each sector by one: sector 0 starts with 0, sector 1 with 1, and swapped sectors show
  // up.
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 512);
  return data;
}

TEST_F(EmmcTest, WriteThenReadIsExactAndOneHostCallEach) {
  const std::vector<uint8_t> data = Pattern(3 * kDiskSectorSize);
  std::vector<uint8_t> copy = data;
  Result r = Transfer(IOCTL_DISK_WRITE, 5, 3, copy.data(), static_cast<DWORD>(copy.size()));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.returned, 0u);
  EXPECT_EQ(request_.sr_status, ERROR_SUCCESS);
  EXPECT_EQ(user_.writes, 1);
  EXPECT_EQ(user_.Bytes(5 * 512, 3 * 512), data);
  EXPECT_TRUE(UserSectorIs(4, kUserFill));
  EXPECT_TRUE(UserSectorIs(8, kUserFill));

  std::vector<uint8_t> back(data.size(), 0);
  r = Transfer(IOCTL_DISK_READ, 5, 3, back.data(), static_cast<DWORD>(back.size()));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(user_.reads, 1);
  EXPECT_EQ(back, data);
}

TEST_F(EmmcTest, ShortWriteBufferIsFilledWithZerosAndNeverOverread) {
  const DWORD sb_len = 2 * kDiskSectorSize + 100;
  // Exactly sb_len bytes on the heap: AddressSanitizer catches any read beyond.
  std::vector<uint8_t> data = Pattern(sb_len);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[sb_len]);
  std::memcpy(buffer.get(), data.data(), sb_len);
  Result r = Transfer(IOCTL_DISK_WRITE, 10, 4, buffer.get(), sb_len);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(user_.writes, 1);
  EXPECT_EQ(user_.Bytes(10 * 512, sb_len), data);
  EXPECT_EQ(user_.Bytes(10 * 512 + sb_len, 14 * 512 - (10 * 512 + sb_len)), std::vector<uint8_t>(14 * 512 - (10 * 512 + sb_len), 0));
  EXPECT_TRUE(UserSectorIs(14, kUserFill));
}

TEST_F(EmmcTest, ShortReadBufferFillsOnlyItsLength) {
  std::vector<uint8_t> data = Pattern(3 * kDiskSectorSize);
  ASSERT_TRUE(Transfer(IOCTL_DISK_WRITE, 0, 3, data.data(), static_cast<DWORD>(data.size())).ok);
  // 515 bytes for a request of 1536. The 64 guard bytes behind them lie inside the vector, so an
  // overrun shows as a changed value.
  const DWORD sb_len = kDiskSectorSize + 3;
  std::vector<uint8_t> buffer(sb_len + 64, kGuard);
  ASSERT_TRUE(Transfer(IOCTL_DISK_READ, 0, 3, buffer.data(), sb_len).ok);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + sb_len, data.begin()));
  for (size_t i = sb_len; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kGuard) << i;
}

TEST_F(EmmcTest, LongBufferMovesOnlyTheSectors) {
  std::vector<uint8_t> data = Pattern(4 * kDiskSectorSize);
  ASSERT_TRUE(Transfer(IOCTL_DISK_WRITE, 20, 2, data.data(), static_cast<DWORD>(data.size())).ok);
  EXPECT_EQ(user_.Bytes(20 * 512, 1024), std::vector<uint8_t>(data.begin(), data.begin() + 1024));
  EXPECT_TRUE(UserSectorIs(22, kUserFill));
  std::vector<uint8_t> buffer(4 * kDiskSectorSize, kGuard);
  ASSERT_TRUE(Transfer(IOCTL_DISK_READ, 20, 2, buffer.data(), static_cast<DWORD>(buffer.size())).ok);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 1024, data.begin()));
  for (size_t i = 1024; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kGuard) << i;
}

TEST_F(EmmcTest, RequestLimits) {
  std::vector<uint8_t> buffer(kDiskMaxSectorsPerRequest * kDiskSectorSize);
  const DWORD len = static_cast<DWORD>(buffer.size());
  EXPECT_TRUE(Transfer(IOCTL_DISK_WRITE, 0, kDiskMaxSectorsPerRequest, buffer.data(), len).ok);
  EXPECT_TRUE(Transfer(IOCTL_DISK_READ, 16, kDiskMaxSectorsPerRequest, buffer.data(), len).ok);
  EXPECT_EQ(user_.writes + user_.reads, 2);

  struct Case {
    const char* what;
    DWORD first, count, num_sg;
    bool null_buffer;
  };
  // The wrapping start is there because 0xFFFFFFFF + 2 is 1 in 32 bits, which would pass a check
  // on the sum alone.
  const Case cases[] = {
      {"0x2801 sectors", 0, kDiskMaxSectorsPerRequest + 1, 1, false},
      {"no sectors", 0, 0, 1, false},
      {"past the end", kUserSectors - 1, 2, 1, false},
      {"start past the end", kUserSectors, 1, 1, false},
      {"wrapping start", 0xFFFFFFFF, 2, 1, false},
      {"no buffer entry", 0, 1, 0, false},
      {"two buffer entries", 0, 1, 2, false},
      {"null buffer with a length", 0, 1, 1, true},
  };
  for (const Case& k : cases) {
    for (DWORD code : {IOCTL_DISK_READ, IOCTL_DISK_WRITE}) {
      SCOPED_TRACE(k.what);
      // Rebuilt for every call, which also clears sr_status; the error found there later was put
      // there by this call.
      request_ = SG_REQ{};
      request_.sr_start = k.first;
      request_.sr_num_sec = k.count;
      request_.sr_num_sg = k.num_sg;
      request_.sr_sglist[0] = {k.null_buffer ? nullptr : buffer.data(), len};
      Result r = Call(code, &request_, sizeof(request_));
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, ERROR_INVALID_PARAMETER);
      EXPECT_EQ(request_.sr_status, ERROR_INVALID_PARAMETER);
    }
  }
  // Makes the request valid again, so that the size one byte short, and then the null pointer, are
  // the only reasons for refusal.
  request_.sr_num_sec = 1;
  request_.sr_num_sg = 1;
  request_.sr_start = 0;
  request_.sr_sglist[0] = {buffer.data(), len};
  EXPECT_EQ(Call(IOCTL_DISK_READ, &request_, sizeof(request_) - 1).error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Call(IOCTL_DISK_WRITE, nullptr, sizeof(request_)).error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(user_.writes + user_.reads, 2) << "a refused request reaches no medium";
}

TEST_F(EmmcTest, ExclusiveAccessAndPartitionStateMachine) {
  struct Step {
    DWORD code;
    BOOL ok;
    DWORD error;
  };
  // The steps run in order on one device, and each result depends on the state the earlier ones
  // left. The boot partition is selected again just before access ends, so the check after the
  // loop shows that ending access also undid the selection.
  const Step steps[] = {
      {IOCTL_DISK_END_EXCLUSIVE_ACCESS, FALSE, ERROR_INVALID_FUNCTION},
      {IOCTL_DISK_SELECT_BOOT_PARTITION, FALSE, ERROR_ACCESS_DENIED},
      {IOCTL_DISK_SELECT_USER_AREA, FALSE, ERROR_ACCESS_DENIED},
      {IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, TRUE, ERROR_SUCCESS},
      {IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, FALSE, ERROR_BUSY},
      {IOCTL_DISK_SELECT_BOOT_PARTITION, TRUE, ERROR_SUCCESS},
      {IOCTL_DISK_SELECT_USER_AREA, TRUE, ERROR_SUCCESS},
      {IOCTL_DISK_SELECT_BOOT_PARTITION, TRUE, ERROR_SUCCESS},
      {IOCTL_DISK_END_EXCLUSIVE_ACCESS, TRUE, ERROR_SUCCESS},
      {IOCTL_DISK_END_EXCLUSIVE_ACCESS, FALSE, ERROR_INVALID_FUNCTION},
      {0x80002018, FALSE, ERROR_NOT_SUPPORTED},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << std::hex << step.code);
    Result r = Call(step.code);
    EXPECT_EQ(r.ok, step.ok);
    EXPECT_EQ(r.error, step.error);
    EXPECT_EQ(r.returned, 0u);
  }
  EXPECT_FALSE(emmc_.exclusive());
  EXPECT_FALSE(emmc_.boot_partition_selected()) << "ending exclusive access returns to the user area";
}

TEST_F(EmmcTest, SectorNumbersFollowTheSelectedPartition) {
  uint8_t sector[512];
  ASSERT_TRUE(Call(IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS).ok);
  ASSERT_TRUE(Call(IOCTL_DISK_SELECT_BOOT_PARTITION).ok);
  ASSERT_TRUE(Transfer(IOCTL_DISK_READ, 0, 1, sector, sizeof(sector)).ok);
  EXPECT_EQ(sector[0], kBootFill);
  std::memset(sector, 0x42, sizeof(sector));
  ASSERT_TRUE(Transfer(IOCTL_DISK_WRITE, kBootSectors - 1, 1, sector, sizeof(sector)).ok);
  EXPECT_EQ(boot_.Byte((kBootSectors - 1) * 512), 0x42);
  EXPECT_EQ(Transfer(IOCTL_DISK_READ, kBootSectors, 1, sector, sizeof(sector)).error, ERROR_INVALID_PARAMETER)
      << "the boot partition's own bounds apply";
  ASSERT_TRUE(Call(IOCTL_DISK_SELECT_USER_AREA).ok);
  ASSERT_TRUE(Transfer(IOCTL_DISK_READ, kBootSectors - 1, 1, sector, sizeof(sector)).ok);
  EXPECT_EQ(sector[0], kUserFill);
  ASSERT_TRUE(Call(IOCTL_DISK_END_EXCLUSIVE_ACCESS).ok);
}

TEST_F(EmmcTest, ResetEndsExclusiveAccessAndSelectsTheUserArea) {
  ASSERT_TRUE(Call(IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS).ok);
  ASSERT_TRUE(Call(IOCTL_DISK_SELECT_BOOT_PARTITION).ok);
  emmc_.Reset();
  EXPECT_FALSE(emmc_.exclusive());
  EXPECT_FALSE(emmc_.boot_partition_selected());
  // This would fail with ERROR_BUSY if the reset had left exclusive access held.
  EXPECT_TRUE(Call(IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS).ok);
}

TEST_F(EmmcTest, BootPartitionSize) {
  uint8_t out[8];
  std::memset(out, kGuard, sizeof(out));
  Result r = Call(IOCTL_DISK_GET_BOOT_PARTITION_SECTORS, nullptr, 0, out, 4);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.returned, 4u);
  // The count 64 as four little-endian bytes, followed by guard bytes that the call must not
  // touch.
  const uint8_t expected[8] = {kBootSectors, 0, 0, 0, kGuard, kGuard, kGuard, kGuard};
  EXPECT_EQ(std::memcmp(out, expected, sizeof(out)), 0);
  // A buffer one byte too small gets an error and a count of 0, not a truncated value.
  r = Call(IOCTL_DISK_GET_BOOT_PARTITION_SECTORS, nullptr, 0, out, 3);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(r.returned, 0u);
}

TEST_F(EmmcTest, FailingCodeFailsBeforeAnyEffect) {
  // Only the listed codes fail, which is why the read at the end still succeeds.
  emmc_.faults().failing_codes = {IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS, IOCTL_DISK_WRITE};
  Result r = Call(IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ERROR_GEN_FAILURE);
  EXPECT_FALSE(emmc_.exclusive());
  uint8_t sector[512] = {};
  r = Transfer(IOCTL_DISK_WRITE, 0, 1, sector, sizeof(sector));
  EXPECT_EQ(r.error, ERROR_GEN_FAILURE);
  EXPECT_EQ(user_.writes, 0);
  EXPECT_TRUE(Transfer(IOCTL_DISK_READ, 0, 1, sector, sizeof(sector)).ok);
}

TEST_F(EmmcTest, PowerCutLeavesExactlyTheCountedSectors) {
  // The limit counts sectors across requests. The first request uses 3 of the 5, so the second
  // writes sectors 100 and 101 and fails on 102, and the third writes nothing.
  emmc_.faults().write_stop_after = 5;
  std::vector<uint8_t> data(8 * kDiskSectorSize, 0x11);
  ASSERT_TRUE(Transfer(IOCTL_DISK_WRITE, 0, 3, data.data(), static_cast<DWORD>(data.size())).ok);
  Result r = Transfer(IOCTL_DISK_WRITE, 100, 4, data.data(), static_cast<DWORD>(data.size()));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ERROR_WRITE_FAULT);
  EXPECT_EQ(request_.sr_status, ERROR_WRITE_FAULT);
  r = Transfer(IOCTL_DISK_WRITE, 200, 1, data.data(), static_cast<DWORD>(data.size()));
  EXPECT_EQ(r.error, ERROR_WRITE_FAULT);
  EXPECT_EQ(emmc_.sectors_written(), 5u);
  size_t written = 0;
  // Scans the whole user area, so a stray sector written anywhere else would spoil the count.
  for (size_t s = 0; s < kUserSectors; ++s) written += UserSectorIs(s, 0x11) ? 1 : 0;
  EXPECT_EQ(written, 5u);
  EXPECT_TRUE(UserSectorIs(101, 0x11));
  EXPECT_TRUE(UserSectorIs(102, kUserFill));
  EXPECT_TRUE(Transfer(IOCTL_DISK_READ, 0, 1, data.data(), 512).ok) << "reads go on after the cut";
}

// Faults by write request: three requests of 4 sectors at sectors 0, 10
// and 20, with the second cut (writing half its sectors, or K of them, at
// most 3) or refused.
TEST_F(EmmcTest, FaultsCountedInWriteRequests) {
  const struct {
    const char* what;
    bool cut;
    std::optional<uint64_t> cutSectors;
    bool secondOk, thirdOk;
    DWORD secondError;
    size_t secondSectors, thirdSectors;  // sectors each leaves on the medium
  } cases[] = {
      {"cut", true, std::nullopt, false, false, ERROR_WRITE_FAULT, 2, 0},
      {"cut, K = 0", true, 0, false, false, ERROR_WRITE_FAULT, 0, 0},
      {"cut, K = 3", true, 3, false, false, ERROR_WRITE_FAULT, 3, 0},
      {"cut, K = 9", true, 9, false, false, ERROR_WRITE_FAULT, 3, 0},
      {"refused", false, std::nullopt, false, true, ERROR_BUSY, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountingMedium user{kUserSectors * kDiskSectorSize, kUserFill};
    CountingMedium boot{kBootSectors * kDiskSectorSize, kBootFill};
    DeviceWrites writes;
    EmmcFaults faults;
    faults.cut_sectors = c.cutSectors;
    Emmc emmc(user, boot, faults, &writes);
    int cuts = 0;
    writes.SetPowerCutHandler([&] { ++cuts; });
    if (c.cut) writes.CutPowerAt(2);
    if (!c.cut) writes.RefuseAt(2);
    std::vector<uint8_t> data(4 * kDiskSectorSize, 0x22);
    DWORD returned, error;
    auto write = [&](DWORD first) {
      SG_REQ request{first, 4, 1, 0, nullptr, {{data.data(), static_cast<DWORD>(data.size())}}};
      error = ERROR_SUCCESS;
      return emmc.IoControl(IOCTL_DISK_WRITE, &request, sizeof(request), nullptr, 0, &returned, &error) != FALSE;
    };
    auto sectorsOf = [&](size_t first) {
      size_t n = 0;
      while (n < 4 && user.Byte((first + n) * kDiskSectorSize) == 0x22) ++n;
      return n;
    };
    EXPECT_TRUE(write(0));
    EXPECT_EQ(write(10), c.secondOk);
    EXPECT_EQ(error, c.secondError);
    EXPECT_EQ(write(20), c.thirdOk);
    EXPECT_EQ(emmc.write_requests(), 3u);
    EXPECT_EQ(writes.count(), 3u);
    EXPECT_EQ(cuts, c.cut ? 1 : 0);
    EXPECT_EQ(sectorsOf(0), 4u);
    EXPECT_EQ(sectorsOf(10), c.secondSectors);
    EXPECT_EQ(sectorsOf(20), c.thirdSectors);
  }
}

TEST_F(EmmcTest, ResetIsPowerOnAndKeepsTheFaultKnobs) {
  emmc_.faults().write_stop_after = 2;
  std::vector<uint8_t> data(2 * kDiskSectorSize, 0x22);
  ASSERT_TRUE(Call(IOCTL_DISK_BEGIN_EXCLUSIVE_ACCESS).ok);
  ASSERT_TRUE(Call(IOCTL_DISK_SELECT_BOOT_PARTITION).ok);
  // Uses up the limit of 2 on the boot partition, so the writes after the reset can succeed only
  // if the count went back to 0.
  ASSERT_TRUE(Transfer(IOCTL_DISK_WRITE, 0, 2, data.data(), static_cast<DWORD>(data.size())).ok);
  emmc_.Reset();
  EXPECT_FALSE(emmc_.exclusive());
  EXPECT_FALSE(emmc_.boot_partition_selected());
  EXPECT_EQ(emmc_.sectors_written(), 0u);
  EXPECT_EQ(emmc_.faults().write_stop_after, 2u);
  // The count starts again, on the user area.
  ASSERT_TRUE(Transfer(IOCTL_DISK_WRITE, 7, 2, data.data(), static_cast<DWORD>(data.size())).ok);
  EXPECT_TRUE(UserSectorIs(7, 0x22));
  EXPECT_TRUE(UserSectorIs(8, 0x22));
  // The third sector since the reset fails, so the limit itself is still in force.
  EXPECT_EQ(Transfer(IOCTL_DISK_WRITE, 9, 1, data.data(), 512).error, ERROR_WRITE_FAULT);
}

TEST_F(EmmcTest, PowerCutAtZeroWritesNothing) {
  EmmcFaults faults;
  // Zero is a real limit that stops the first sector, not a way to switch the limit off.
  faults.write_stop_after = 0;
  Emmc emmc(user_, boot_, faults);
  uint8_t sector[512] = {};
  SG_REQ request{0, 1, 1, 0, nullptr, {{sector, sizeof(sector)}}};
  DWORD returned, error;
  EXPECT_FALSE(emmc.IoControl(IOCTL_DISK_WRITE, &request, sizeof(request), nullptr, 0, &returned, &error));
  EXPECT_EQ(error, ERROR_WRITE_FAULT);
  // With nothing left to write, the medium is not called, not even with a length of 0.
  EXPECT_EQ(user_.writes, 0);
}

}  // namespace
}  // namespace nimbrel::sim
