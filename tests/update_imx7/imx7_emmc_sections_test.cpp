/*
 * Runs registry backup, update and clearing, and the compressed OS update, through the public
 * UpdateLib calls on a simulated i.MX7 eMMC module, and checks the result by reading sectors of
 * the user area directly. The input file and the backup share one path on the flash disk: PutFile
 * fills it before an update, and GetFile reads what a backup left there. Run sets section, format
 * and file name before each call. The tests place registry copy A at sector 2 and copy B at sector
 * 0x4002.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ce/windows.h"
#include "module_fixture.h"
#include "sim/board.h"
#include "sim/module.h"
#include "sim/module_config.h"
#include "src/common/module_products.h"
#include "src/updatelib/update_lib.h"

namespace nimbrel {
namespace {

using testing::ModuleFixture;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSector = 512;
// One registry copy is 0x4000 sectors, 8 MiB, which is why copy B begins at 2 + 0x4000 = 0x4002.
constexpr uint32_t kCopyBytes = 0x4000 * 512;

sim::ModuleConfig EmmcModule() {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx7, sim::StorageKind::kEmmc);
  sim::SetProductId(config.product_info, EmmcProductId);
  return config;
}

// The i.MX7 eMMC back end as the library runs it: the shared eMMC handlers
// on the i.MX7 layout (region base 2, copies marked with "KAVO").
class Imx7EmmcSectionsTest : public ::testing::Test {
 protected:
  Imx7EmmcSectionsTest() : module_(EmmcModule()), lib_(UpdateLib_Open()) {}
  // The body runs before the members are destroyed, so the library is closed while the module it
  // works on still exists.
  ~Imx7EmmcSectionsTest() override {
    if (lib_ != nullptr) UpdateLib_Close(lib_);
  }
  sim::Medium& user() { return module_.session().module().user_area(); }
  Bytes Read(uint64_t sector, size_t bytes) {
    Bytes out(bytes);
    EXPECT_TRUE(user().Read(sector * kSector, out.data(), bytes));
    return out;
  }
  void Write(uint64_t sector, const Bytes& bytes) { ASSERT_TRUE(user().Write(sector * kSector, bytes.data(), bytes.size())); }
  // The first sector of a registry copy: marker, then its number, both in the host's byte order,
  // with filler behind them.
  static Bytes CopyHeader(uint32_t marker, uint32_t number) {
    Bytes sector(kSector, 0x11);
    std::memcpy(sector.data(), &marker, 4);
    std::memcpy(sector.data() + 4, &number, 4);
    return sector;
  }
  void PutFile(const Bytes& bytes) {
    HANDLE file = CreateFileW(u"\\FlashDisk\\f", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
  }
  Bytes GetFile() {
    HANDLE file = CreateFileW(u"\\FlashDisk\\f", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    Bytes bytes(GetFileSize(file, nullptr));
    DWORD read = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    CloseHandle(file);
    return bytes;
  }
  BOOL Run(bool update, LPCWSTR section, LPCWSTR format) {
    UpdateLib_SetParamString(lib_, u"sections", section);
    UpdateLib_SetParamString(lib_, u"format", format);
    UpdateLib_SetParamString(lib_, u"filename", u"\\FlashDisk\\f");
    return update ? UpdateLib_Update(lib_) : UpdateLib_Backup(lib_);
  }

  ModuleFixture module_;
  UpdateLibHandle lib_;
};

TEST_F(Imx7EmmcSectionsTest, RegistryBackupTakesTheHigherNumberAndUpdateWritesCopyA) {
  ASSERT_NE(lib_, nullptr);
  // Copy B gets the higher number, so a backup that simply took the first copy would fail.
  Write(2, CopyHeader(0x4B41564F, 5));
  Write(0x4002, CopyHeader(0x4B41564F, 7));
  ASSERT_TRUE(Run(false, u"registry", u"raw"));
  const Bytes backup = GetFile();
  // 8 MiB of registry plus one 512-byte sector.
  ASSERT_EQ(backup.size(), 0x800200u);
  EXPECT_EQ(Bytes(backup.begin(), backup.begin() + 512), CopyHeader(0x4B41564F, 7));  // copy B

  Bytes image(0x800200, 0);
  for (size_t i = 0; i < kCopyBytes; ++i) image[i] = static_cast<uint8_t>(i * 31 + 1);
  // The last 512 bytes of the image stay zero. After the update copy B's first sector is zero as
  // well, so its old number 7 can no longer win over copy A.
  PutFile(image);
  // The BOOL carries the byte count on success, so it is compared as a number.
  ASSERT_EQ(Run(true, u"registry", u"raw"), static_cast<BOOL>(0x800200));
  EXPECT_EQ(Read(2, kCopyBytes), Bytes(image.begin(), image.begin() + kCopyBytes));
  EXPECT_EQ(Read(0x4002, 512), Bytes(512, 0));
  EXPECT_FALSE(Run(true, u"registry", u"bin"));
}

TEST_F(Imx7EmmcSectionsTest, ClearZeroesTheFirstSectorOfBothCopies) {
  ASSERT_NE(lib_, nullptr);
  Write(2, CopyHeader(0x4B41564F, 5));
  Write(0x4002, CopyHeader(0x4B41564F, 7));
  Write(3, Bytes(512, 0x22));
  ASSERT_TRUE(UpdateLib_ClearRegistry(lib_));
  EXPECT_EQ(Read(2, 512), Bytes(512, 0));
  EXPECT_EQ(Read(0x4002, 512), Bytes(512, 0));
  EXPECT_EQ(Read(3, 1)[0], 0x22);  // only the first sectors
}

TEST_F(Imx7EmmcSectionsTest, CompressedImagesMarkedIorwAreRefused) {
  ASSERT_NE(lib_, nullptr);
  // In memory the two markers read "IORW" and "HORW"; the first is refused, the second accepted.
  for (uint32_t marker : {0x57524F49u, 0x57524F48u}) {
    Bytes file(16 + 512 + 4, 0x42);
    std::memcpy(file.data(), &marker, 4);
    const uint32_t image = 512, splash = 4;
    std::memcpy(file.data() + 8, &image, 4);
    std::memcpy(file.data() + 12, &splash, 4);
    PutFile(file);
    EXPECT_EQ(Run(true, u"os", u"compressed") != FALSE, marker == 0x57524F48u) << std::hex << marker;
  }
  // The header of the accepted file as stored: "HORW", four filler bytes, then the image size 512
  // and the splash size 4 in little-endian order.
  EXPECT_EQ(Read(0xA002, 16), Bytes({0x48, 0x4F, 0x52, 0x57, 0x42, 0x42, 0x42, 0x42, 0, 2, 0, 0, 4, 0, 0, 0}));
}

}  // namespace
}  // namespace nimbrel
