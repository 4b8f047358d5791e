/*
 * Checks the values that SysInfo returns by name on a simulated i.MX7 module: serial text, MAC
 * address, versions, memory sizes and build date. Imx7Module builds the config from the product
 * fields under test plus a fixed MAC address and version reply. Each test then opens a handle,
 * asks for names and closes it. Two helpers turn an unavailable value into a marker, so one
 * comparison covers both availability and content.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ce/windows.h"
#include "module_fixture.h"
#include "sim/module_config.h"
#include "src/common/module_products.h"
#include "src/common/sys_info.h"

namespace nimbrel {
namespace {

using testing::ModuleFixture;

struct Product {
  uint16_t major, minor, variant, id;
};

sim::ModuleConfig Imx7Module(Product product, uint32_t versionReplyBytes = 20) {
  // The product id says the storage of an i.MX7 module.
  sim::ModuleConfig config = sim::PresetConfig(
      sim::SocKind::kImx7, product.id == EmmcProductId ? sim::StorageKind::kEmmc : sim::StorageKind::kNand);
  // The product info is these four 16-bit fields in this order, 8 bytes in all.
  const uint16_t fields[4] = {product.major, product.minor, product.variant, product.id};
  std::memcpy(config.product_info, fields, sizeof(fields));
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(config.mac, mac, sizeof(mac));
  config.version_reply_bytes = versionReplyBytes;
  // Family 1, BSP code 0x0007; OS 2.5 release; bootloader 1.3 beta build 4.
  const uint32_t words[5] = {0x00010007, 2, 5, 1, 0x00040003};
  std::memcpy(config.version_words, words, sizeof(words));
  return config;
}

std::u16string GetString(void* handle, LPCWSTR name) {
  WCHAR text[64] = {};
  // The size is given in bytes, not characters.
  if (SysInfo_GetString(handle, name, text, sizeof(text)) == 0) return u"<unavailable>";
  return text;
}

// The 64-bit result keeps -1 apart from every DWORD, 0xFFFFFFFF included.
int64_t GetInt(void* handle, LPCWSTR name) {
  DWORD value = 0;
  if (SysInfo_GetInt(handle, name, &value) != 4) return -1;
  return value;
}

TEST(SysInfo, OutOfRangeProductFieldsAreLoweredAndTheMacGivesTheSerial) {
  ModuleFixture module(Imx7Module({12, 9, 30, 12000}));
  void* sys = SysInfo_Open();
  ASSERT_NE(sys, nullptr);
  // Reads as product 9999, major 9, minor 9, variant 25, then the serial in eight digits. The
  // inputs 12000, 12 and 30 were lowered to their limits, and 03359829 is 0x334455, the last three
  // bytes of the MAC address.
  EXPECT_EQ(GetString(sys, u"PID8Serial8"), u"9999992503359829");
  EXPECT_EQ(GetString(sys, u"Mac"), u"021122334455");
  EXPECT_EQ(GetInt(sys, u"Serial8"), 0x334455);
  // The same lowered fields packed into one number, 0x270F9919; the variant fills the low byte as
  // 0x19.
  EXPECT_EQ(GetInt(sys, u"pid8"), 9999 * 0x10000 + 9 * 0x1000 + 9 * 0x100 + 25);
  EXPECT_EQ(GetInt(sys, u"RamMB"), -1);  // 9999 is no product
  EXPECT_EQ(GetInt(sys, u"FlashMB"), -1);
  EXPECT_TRUE(SysInfo_Close(sys));
}

TEST(SysInfo, VersionsPackTheReplyAndAnOlderBspHasNoBootloaderVersion) {
  {
    ModuleFixture module(Imx7Module({1, 0, 1, 0x0C10}));
    void* sys = SysInfo_Open();
    ASSERT_NE(sys, nullptr);
    // major << 24 | minor << 16 | build << 8 | family << 4 | BSP code; a release build reads 255.
    EXPECT_EQ(GetInt(sys, u"BspVersion"), 0x0205FF17);
    EXPECT_EQ(GetInt(sys, u"EbootVersion"), 0x01030417);
    SysInfo_Close(sys);
  }
  ModuleFixture module(Imx7Module({1, 0, 1, 0x0C10}, 12));
  void* sys = SysInfo_Open();
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(GetInt(sys, u"EbootVersion"), -1);
  EXPECT_EQ(GetInt(sys, u"BspVersion"), 0x0205FF17);
  EXPECT_EQ(module.Debug(), u"");  // unavailable, not an error
  SysInfo_Close(sys);
}

// In these cases the larger sizes need the right product, version 1.1 and variant 2 together:
// 0x0C20 at 1.1 has 1024 MB with variant 2 but 512 MB with variant 3.
TEST(SysInfo, SizesFollowTheCatalogueAndTheVersionRule) {
  struct Case {
    Product product;
    int64_t ram, flash;
  } cases[] = {
      {{1, 0, 1, 0x0C20}, 512, 512},
      {{1, 1, 2, 0x0C20}, 1024, 1024},  // version 1.1, variant 2: the larger parts
      {{1, 1, 3, 0x0C20}, 512, 512},
      {{1, 1, 2, 0x0C10}, 256, 512},    // a product without that rule
      {{1, 0, 0, EmmcProductId}, 1024, 4096},
  };
  for (const Case& kase : cases) {
    ModuleFixture module(Imx7Module(kase.product));
    void* sys = SysInfo_Open();
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(GetInt(sys, u"RamMB"), kase.ram) << kase.product.id;
    EXPECT_EQ(GetInt(sys, u"FlashMB"), kase.flash) << kase.product.id;
    SysInfo_Close(sys);
  }
}

void WriteWithCreationTime(LPCWSTR name, uint64_t ticks) {
  HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // A FILETIME holds the 64-bit tick count as two halves, the low one first.
  const FILETIME created = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // The null arguments leave the access and write times alone; the creation time is the one
  // tested.
  ASSERT_TRUE(SetFileTime(file, &created, nullptr, nullptr));
  // The file was opened without sharing, so it must be closed before the library can open it.
  CloseHandle(file);
}

TEST(SysInfo, BuildDateComesFromTheFirstOsFileThatOpensAndIsKept) {
  ModuleFixture module(Imx7Module({1, 0, 1, 0x0C10}));
  void* sys = SysInfo_Open();
  ASSERT_NE(sys, nullptr);
  // With no file to date the image by, the call still succeeds and delivers a fixed text.
  EXPECT_EQ(GetString(sys, u"BuildDate"), u"Unknown Date");
  SysInfo_Close(sys);

  // 2017-03-21 14:05:09 UTC and a later time on a file further down the list.
  const uint64_t march2017 = (1490105109ull + 11644473600ull) * 10'000'000ull;
  WriteWithCreationTime(u"\\Windows\\default.hv", march2017 + 86400ull * 10'000'000ull);
  WriteWithCreationTime(u"\\Windows\\wince.nls", march2017);
  // A new handle is needed to see the files just written.
  sys = SysInfo_Open();
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(GetString(sys, u"BuildDate"), u"2017-03-21 14:05:09");
  WriteWithCreationTime(u"\\Windows\\default.fdf", march2017 + 3600ull * 10'000'000ull);
  EXPECT_EQ(GetString(sys, u"BuildDate"), u"2017-03-21 14:05:09");  // computed once
  WCHAR text[64] = {};
  EXPECT_EQ(SysInfo_GetString(sys, u"BuildDate", text, 0), 0u);
  // The date has 19 characters; with the terminator that is 20 of 2 bytes each, so 40 bytes is an
  // exact fit.
  EXPECT_EQ(SysInfo_GetString(sys, u"BuildDate", text, 40), 40u);
  SysInfo_Close(sys);
}

}  // namespace
}  // namespace nimbrel
