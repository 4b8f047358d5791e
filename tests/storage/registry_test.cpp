/*
 * Checks the registry calls and the two places a registry is kept: the text file registry.txt in
 * the module's folder, and numbered copies on the simulated flash. Tests set values through the
 * Reg calls, flush them into a copy, then reboot through KernelIoControl and see which values come
 * back. Closing and opening the module instead goes through the text file. Several tests read or
 * damage the copies directly in the user area, so they depend on exact sector positions and header
 * bytes. The later tests compare boards that persist differently or not at all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ce/windows.h"
#include "sim/board.h"
#include "sim/module.h"
#include "sim/registry.h"
#include "src/common/kernel_codes.h"
#include "src/update_imx6/emmc_layout.h"
#include "storage_test_support.h"

namespace nimbrel::testing {
namespace {

constexpr uint64_t kSector = 512;

// The configuration is a constructor argument so that derived fixtures can start another kind of
// module and still use these helpers. gtest creates the fixtures without arguments, hence the
// default.
class RegistryTest : public ::testing::Test {
 protected:
  explicit RegistryTest(sim::ModuleConfig config = Imx6Config()) : module_(config) {}

  // Byte offset of copy 0 (A) or 1 (B) in the user area. The copies lie 0x4000 sectors apart,
  // starting at sector 0x600, or at sector 2 with a boot partition. Copy B is thus at sector
  // 0x4600, byte 0x8C0000, or at sector 0x4002.
  uint64_t CopyOffset(int copy, bool boot_partition = false) const {
    return ((boot_partition ? 2 : 0x600) + 0x4000ull * copy) * kSector;
  }
  // Reads the medium itself, past the registry calls. EXPECT is used because ASSERT cannot return
  // from a function that has a result.
  std::vector<uint8_t> Read(uint64_t offset, size_t bytes) {
    std::vector<uint8_t> data(bytes);
    EXPECT_TRUE(module_.session().module().user_area().Read(offset, data.data(), bytes));
    return data;
  }
  // Reads a little-endian 32-bit number; d must hold at least at + 4 bytes. The top byte is cast
  // before the shift because it would otherwise be promoted to a signed int, and 0x80 << 24 does
  // not fit in one.
  static uint32_t Word(const std::vector<uint8_t>& d, size_t at) {
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
  }
  // Changes the running registry without flushing it, so a test decides itself what reaches the
  // flash. A failed ASSERT leaves this helper but not the test that called it.
  void SetDword(const char16_t* name, DWORD value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kavolin\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // The DWORD, or -1 when the value or key is missing.
  int64_t GetDword(const char16_t* name) {
    HKEY key;
    // Opens and does not create, so asking for a missing value leaves no key behind.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kavolin\\Test", 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
    DWORD value = 0, bytes = 4, type = 0;
    const LONG result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
    RegCloseKey(key);
    // The result is 64 bits wide so that a stored 0xFFFFFFFF comes back as 4294967295 and cannot
    // be mistaken for the -1 of a missing value.
    return result == ERROR_SUCCESS ? static_cast<int64_t>(value) : -1;
  }
  // The call returns to the test, which goes on with the same module_ and reads the registry the
  // reboot loaded.
  void Reboot() {
    DWORD returned = 0;
    KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, &returned);
  }

  ModuleFixture module_;
};

TEST_F(RegistryTest, DefaultsHoldTheStorageProfile) {
  HKEY key;
  // The lower case path must find the key that is opened as System\StorageManager further down:
  // key names ignore case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"system\\storagemanager\\profiles\\bootmmc", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  WCHAR folder[16] = {};
  DWORD bytes = sizeof folder, type = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"Folder", nullptr, &type, reinterpret_cast<BYTE*>(folder), &bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // The size includes the terminator: nine characters and a zero, two bytes each, make 20.
  EXPECT_EQ(bytes, 20u);
  EXPECT_EQ(std::u16string(folder), u"Hard Disk");
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\StorageManager\\Profiles\\BootMMC\\FATFS", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD tfat = 0;
  // The size is both input and output. The query above left 20 in it, more than tfat can hold.
  bytes = 4;
  ASSERT_EQ(RegQueryValueExW(key, u"FormatTfat", nullptr, &type, reinterpret_cast<BYTE*>(&tfat), &bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(tfat, 1u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ValuesOfEveryTypeSurviveTheTextFile) {
  HKEY key;
  DWORD disposition = 0;
  // One call makes both levels, A and the key below it. The quotes and the space in the name test
  // that the text file can carry them.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"A\\B \"q\"", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // A backslash, a quote, a newline and a letter outside ASCII. The file below shows the first
  // three escaped and the letter as the UTF-8 bytes C3 A9.
  const char16_t text[] = u"x\\\"\n\u00e9";
  // The literal adds its own terminator after the one written out, which gives the double zero
  // that ends a REG_MULTI_SZ: 9 characters, 18 bytes.
  const char16_t multi[] = u"one\0two\0";
  const BYTE binary[] = {0, 1, 0xFF};
  const BYTE odd_text[] = {'a', 0, 'b'};  // not a terminated text: kept as bytes
  const DWORD dword = 0x12345678;
  ASSERT_EQ(RegSetValueExW(key, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Bin", 0, REG_BINARY, binary, sizeof binary), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Odd", 0, REG_SZ, odd_text, sizeof odd_text), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Word", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4), ERROR_SUCCESS);
  RegCloseKey(key);

  // Read while the module is still open, so the file must be up to date by the time the key is
  // closed.
  const std::string file = ReadHostFile(module_.dir() / "registry.txt");
  // Values stand in name order, not in the order they were set. Odd is not a well-formed text, so
  // it is written as bytes with its type number, hex(1), and keeps type REG_SZ when it is read
  // back.
  EXPECT_NE(file.find("[HKEY_CURRENT_USER\\A\\B \"q\"]\n"
                      "\"Bin\" = hex:00,01,ff\n"
                      "\"Multi\" = multi_sz:\"one\",\"two\"\n"
                      "\"Odd\" = hex(1):61,00,62\n"
                      "\"Text\" = sz:\"x\\\\\\\"\\u000A\xc3\xa9\"\n"
                      "\"Word\" = dword:0x12345678\n"),
            std::string::npos)
      << file;

  // Opening again makes the registry come from the text file, so the comparisons below test the
  // reader as well as the writer.
  module_.Close();
  module_.Open();
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"a\\b \"Q\"", 0, KEY_READ, &key), ERROR_SUCCESS);
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<uint8_t> data;
  } cases[] = {
      {u"Text", REG_SZ, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(text), reinterpret_cast<const uint8_t*>(text) + sizeof text)},
      {u"Multi", REG_MULTI_SZ, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(multi), reinterpret_cast<const uint8_t*>(multi) + sizeof multi)},
      {u"Bin", REG_BINARY, {0, 1, 0xFF}},
      {u"Odd", REG_SZ, {'a', 0, 'b'}},
      {u"Word", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
  };
  for (const Case& c : cases) {
    BYTE data[64];
    // Set afresh for each value, because the query replaces the buffer size with the size of the
    // data.
    DWORD bytes = sizeof data, type = 0;
    ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, data, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::vector<uint8_t>(data, data + bytes), c.data);
  }
  DWORD small = 2, type = 0;
  BYTE two[2];
  // Two bytes cannot hold a DWORD. The call fails and still reports the 4 bytes needed, so a
  // caller can try again with a larger buffer.
  EXPECT_EQ(RegQueryValueExW(key, u"Word", nullptr, &type, two, &small), ERROR_MORE_DATA);
  EXPECT_EQ(small, 4u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, BadNamesAndMissingKeysFail) {
  HKEY key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Nothing\\Here", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // The doubled backslash leaves an empty key name between A and B.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"A\\\\B", 0, nullptr, 0, 0, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  // A key heading takes one line in registry.txt, which a newline in the name would break.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"A\nB", 0, nullptr, 0, 0, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegFlushKey(reinterpret_cast<HKEY>(0x1234)), static_cast<LONG>(ERROR_INVALID_HANDLE));
}

TEST_F(RegistryTest, FlushWritesTheOtherCopyWithTheNextLowerNumber) {
  // Neither copy has been written yet. The first flush goes to copy B with 0xFFFFFFFE, the second
  // to copy A with 0xFFFFFFFD: on this board a lower number means a newer copy.
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  std::vector<uint8_t> b = Read(CopyOffset(1), 16);
  EXPECT_EQ(Word(b, 0), 0x4B524548u);  // "HERK"
  EXPECT_EQ(Word(b, 4), 0xFFFFFFFEu);
  EXPECT_EQ(Word(Read(CopyOffset(0), 4), 0), 0u);  // copy A untouched

  // Flushing the other root writes the next copy as well, and that copy holds the whole registry,
  // not one root.
  ASSERT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
  std::vector<uint8_t> a = Read(CopyOffset(0), 16);
  EXPECT_EQ(Word(a, 0), 0x4B524547u);  // "GERK"
  EXPECT_EQ(Word(a, 4), 0xFFFFFFFDu);
  // The text after the header is the running registry.
  const std::string text = module_.session().registry().Format();
  // The header takes 16 bytes: the mark at 0, the number at 4 and the length of the text at 8. The
  // text begins at byte 16.
  EXPECT_EQ(Word(a, 8), text.size());
  std::vector<uint8_t> body = Read(CopyOffset(0) + 16, text.size());
  EXPECT_EQ(std::string(body.begin(), body.end()), text);
}

TEST_F(RegistryTest, RebootLoadsTheFlushedRegistry) {
  SetDword(u"Kept", 1);
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // Made after the flush, so this change and the new value below are in the running registry alone
  // and must be gone after the reboot.
  SetDword(u"Kept", 2);
  SetDword(u"Lost", 3);
  Reboot();
  EXPECT_EQ(module_.reboots(), 1);
  EXPECT_EQ(GetDword(u"Kept"), 1);
  EXPECT_EQ(GetDword(u"Lost"), -1);
  // and the next process sees the same
  module_.Close();
  // The reboot has to update registry.txt too; otherwise the reopened module would show 2 again.
  module_.Open();
  EXPECT_EQ(GetDword(u"Kept"), 1);
}

TEST_F(RegistryTest, RebootUsesTheOlderCopyWhenTheNewerIsDamaged) {
  SetDword(u"Value", 1);
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // copy B
  SetDword(u"Value", 2);
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // copy A, newer
  const uint8_t garbage = 0xAA;
  // Byte 40 lies in the text, 24 bytes past the header. The mark, number and length stay intact,
  // so the damage has to be noticed from the text itself.
  ASSERT_TRUE(module_.session().module().user_area().Write(CopyOffset(0) + 40, &garbage, 1));
  Reboot();
  EXPECT_EQ(GetDword(u"Value"), 1);
}

TEST_F(RegistryTest, RebootGivesTheDefaultsWhenNoCopyIsValid) {
  SetDword(u"Value", 1);
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  const uint8_t zeros[512] = {};
  // One flush has written copy B alone, so clearing its first sector, header included, leaves no
  // copy to load.
  ASSERT_TRUE(module_.session().module().user_area().Write(CopyOffset(1), zeros, sizeof zeros));
  Reboot();
  EXPECT_EQ(GetDword(u"Value"), -1);
  HKEY key;
  // The fallback is the set of defaults with its storage profile, not an empty registry.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\StorageManager\\Profiles\\BootMMC", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, NumberZeroStillMakesTheNewCopyCurrent) {
  // Copy A current with number 0: the flush writes B with 0 and clears A.
  std::vector<uint8_t> header = {0x47, 0x45, 0x52, 0x4B, 0, 0, 0, 0};
  // Just the mark and the number are written, without a text. That is enough for the flush to take
  // copy A as the current one.
  ASSERT_TRUE(module_.session().module().user_area().Write(CopyOffset(0), header.data(), header.size()));
  SetDword(u"Value", 7);
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // Below 0 there is no lower number, so copy B gets 0 as well. Two copies with equal numbers
  // would leave the order open, and clearing A's mark settles it.
  EXPECT_EQ(Word(Read(CopyOffset(1), 8), 4), 0u);
  EXPECT_EQ(Word(Read(CopyOffset(0), 4), 0), 0u);
  Reboot();
  EXPECT_EQ(GetDword(u"Value"), 7);
}

class BootPartitionRegistryTest : public RegistryTest {
 protected:
  BootPartitionRegistryTest() : RegistryTest(Imx6Config(true)) {}
};

TEST_F(BootPartitionRegistryTest, CopiesStartAtSectorTwo) {
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(Word(Read(CopyOffset(1, true), 4), 0), 0x4B524548u);
  // The usual place of copy B, sector 0x4600, must stay empty, so the copy has moved and is not
  // written twice.
  EXPECT_EQ(Word(Read(CopyOffset(1, false), 4), 0), 0u);
}

class FailingFlushTest : public RegistryTest {
 protected:
  // Static because it runs to make the base class's argument, before any part of the object
  // exists.
  static sim::ModuleConfig Config() {
    sim::ModuleConfig config = Imx6Config();
    config.registry_flush_fails = true;
    return config;
  }
  FailingFlushTest() : RegistryTest(Config()) {}
};

TEST_F(FailingFlushTest, FlushFailsAndPersistsNothing) {
  // The caller gets an error, and the marks of both copies stay zero, so a later boot finds no
  // half-written copy.
  EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), static_cast<LONG>(ERROR_WRITE_FAULT));
  EXPECT_EQ(Word(Read(CopyOffset(0), 4), 0), 0u);
  EXPECT_EQ(Word(Read(CopyOffset(1), 4), 0), 0u);
}

// How the OS keeps the registry is the board's: the i.MX6 and the i.MX7
// keep copies on their eMMC, the NAND kernels keep registry blocks
// (tests/platform_sim_vybrid for the Vybrid's); a board without flash does
// not persist, so a flush succeeds and writes nothing and a reboot keeps
// the running registry.
TEST(RegistryByBoard, BoardsWithoutPersistenceKeepTheRunningRegistry) {
  struct Case {
    sim::SocKind soc;
    sim::StorageKind storage;
    const char16_t* profile_folder;  // the storage profile's key in the defaults
  };
  const Case cases[] = {
      {sim::SocKind::kUnknown, sim::StorageKind::kNone, u"System\\StorageManager\\Profiles\\MSFlash"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(sim::BoardOf(sim::PresetConfig(k.soc, k.storage)).name);
    ModuleFixture module(sim::PresetConfig(k.soc, k.storage));
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, k.profile_folder, 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kavolin\\Test", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD value = 0x1234;
    ASSERT_EQ(RegSetValueExW(key, u"Kept", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    RegCloseKey(key);
    // A board may have no user area at all, and then there is nothing to look at.
    if (sim::Medium* user = module.session().module().medium(sim::MediumKind::kUserArea)) {
      // Reaches from sector 0 to 0x8600, the end of copy B in the layout that starts at 0x600, and
      // so takes in the layout that starts at sector 2 too.
      std::vector<uint8_t> copies(2 * 0x4000 * kSector + 0x600 * kSector);
      ASSERT_TRUE(user->Read(0, copies.data(), copies.size()));
      EXPECT_TRUE(std::all_of(copies.begin(), copies.end(), [](uint8_t b) { return b == 0; }))
          << "no copy is written on a board that does not persist";
    }
    DWORD returned = 0;
    KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, &returned);
    EXPECT_EQ(module.reboots(), 1);
    // Opens and does not create, so the key itself must have lived through the reboot.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kavolin\\Test", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD kept = 0, bytes = 4, type = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Kept", nullptr, &type, reinterpret_cast<BYTE*>(&kept), &bytes), ERROR_SUCCESS);
    EXPECT_EQ(kept, 0x1234u);
    RegCloseKey(key);
  }
}

// The i.MX7 eMMC copies at user-area sectors 2 and 0x4002: a flush writes
// the copy the back end's backup would not take, numbered one higher, and a
// reboot loads the one it takes. Judged by the back end's own rule.
TEST(RegistryByBoard, Imx7EmmcFlushesAlternateAndTheBackupsCopyBoots) {
  ModuleFixture module(sim::PresetConfig(sim::SocKind::kImx7, sim::StorageKind::kEmmc));
  sim::Medium& user = *module.session().module().medium(sim::MediumKind::kUserArea);
  auto first_sector = [&user](uint64_t sector) {
    std::vector<uint8_t> bytes(kSector);
    EXPECT_TRUE(user.Read(sector * kSector, bytes.data(), bytes.size()));
    return bytes;
  };
  // Sets the value and flushes at once, so one call makes one new copy on the medium.
  auto set = [](DWORD value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kavolin\\Test", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"Kept", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    RegCloseKey(key);
  };
  // A head is four bytes of mark and a little-endian number. The steps build on one another: the
  // first flush writes B with 1, the second A with 2, the third B with 3. The higher number is the
  // newer copy here, the reverse of the i.MX6 rule.
  struct Step {
    DWORD value;
    uint8_t a_head[8], b_head[8];  // first bytes of copy A and B after the flush
    bool backup_takes_b;
  };
  const Step steps[] = {
      {1, {0, 0, 0, 0, 0, 0, 0, 0}, {0x4F, 0x56, 0x41, 0x4B, 1, 0, 0, 0}, true},
      {2, {0x4F, 0x56, 0x41, 0x4B, 2, 0, 0, 0}, {0x4F, 0x56, 0x41, 0x4B, 1, 0, 0, 0}, false},
      {3, {0x4F, 0x56, 0x41, 0x4B, 2, 0, 0, 0}, {0x4F, 0x56, 0x41, 0x4B, 3, 0, 0, 0}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.value);
    set(step.value);
    const std::vector<uint8_t> a = first_sector(2), b = first_sector(0x4002);
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 8), std::vector<uint8_t>(step.a_head, step.a_head + 8));
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 8), std::vector<uint8_t>(step.b_head, step.b_head + 8));
    EXPECT_EQ(EmmcRegistryBackupTakesCopyB(kImx7EmmcLayout, a.data(), b.data()) != FALSE, step.backup_takes_b);
  }
  // Equal numbers: the back end takes copy A, and so does the boot.
  std::vector<uint8_t> b = first_sector(0x4002);
  // Byte 4 is the low byte of the number, so copy B goes from 3 to 2 and ties with copy A. Its
  // text still holds the value 3, which shows afterwards which copy was loaded.
  b[4] = 2;
  ASSERT_TRUE(user.Write(0x4002 * kSector, b.data(), b.size()));
  ASSERT_FALSE(EmmcRegistryBackupTakesCopyB(kImx7EmmcLayout, first_sector(2).data(), b.data()));
  DWORD returned = 0;
  KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, &returned);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kavolin\\Test", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD kept = 0, bytes = 4, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Kept", nullptr, &type, reinterpret_cast<BYTE*>(&kept), &bytes), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(kept, 2u);  // copy A's value, not copy B's 3
}

TEST(RegistryFileTest, DamagedFileIsReportedWithItsLine) {
  TempDir temp;
  std::string error;
  ASSERT_TRUE(sim::Module::Create(temp.path(), Imx6Config(), &error)) << error;
  WriteHostFile(temp.path() / "registry.txt", "# ok\n[HKEY_LOCAL_MACHINE\\A]\n\"x\" = dword:zz\n");
  host::SessionOptions options;
  options.module_dir = temp.path();
  // Opening fails as a whole; the registry is not started with the good lines alone.
  EXPECT_EQ(host::Session::Open(options, &error), nullptr);
  EXPECT_EQ(error, (temp.path() / "registry.txt").string() + ":3: bad value 'dword:zz'");
}

}  // namespace
}  // namespace nimbrel::testing
