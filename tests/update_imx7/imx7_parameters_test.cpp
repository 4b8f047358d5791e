/*
 * Drives the update library's string parameters through set and get calls against a simulated
 * i.MX7 eMMC module, then checks how backup and update behave for given section choices. Each test
 * gets a fresh module and library handle from the fixture. Parameters live behind that handle, so
 * a test sets them first and then reads them back or starts an operation that uses them.
 */
#include <gtest/gtest.h>

#include <string>

#include "ce/windows.h"
#include "host/utf_convert.h"
#include "module_fixture.h"
#include "sim/board.h"
#include "sim/module_config.h"
#include "src/common/module_products.h"
#include "src/updatelib/update_lib.h"

namespace nimbrel {
namespace {

using testing::ModuleFixture;

// The eMMC product opens without the NAND driver, so the parameters can be
// driven on their own.
sim::ModuleConfig EmmcModule() {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx7, sim::StorageKind::kEmmc);
  sim::SetProductId(config.product_info, EmmcProductId);
  return config;
}

class Imx7ParametersTest : public ::testing::Test {
 protected:
  Imx7ParametersTest() : module_(EmmcModule()), handle_(UpdateLib_Open()) {}
  ~Imx7ParametersTest() override {
    if (handle_ != nullptr) UpdateLib_Close(handle_);
  }
  // `bytes` is a size in bytes, not characters, and must not exceed the buffer's 256. The zeroed
  // buffer makes the returned text empty if the getter writes nothing.
  std::u16string Get(LPCWSTR name, DWORD bytes, DWORD* result) {
    WCHAR buffer[128] = {};
    *result = UpdateLib_GetParamString(handle_, name, buffer, bytes);
    return buffer;
  }
  DWORD Sections() {
    DWORD result = 0;
    // All seven names joined by commas take 73 units, 148 bytes with the terminator, so 200 bytes
    // hold any list without repeats.
    const std::u16string text = Get(u"sections", 200, &result);
    DWORD mask = 0;
    const char16_t* names[] = {u"os", u"bootloader", u"splashscreen", u"registry", u"configblock", u"staticcfgblock",
                               u"filesystem"};
    for (int bit = 0; bit < 7; ++bit) {
      for (size_t at = text.find(names[bit]); at != std::u16string::npos; at = text.find(names[bit], at + 1)) {
        const size_t end = at + std::char_traits<char16_t>::length(names[bit]);
        // Only a whole entry counts, bounded by a comma or an end of the text. In
        // "bootloader,configblock" the matches at 0 and 11 set bits 1 and 4, giving 0x12.
        if ((at == 0 || text[at - 1] == u',') && (end == text.size() || text[end] == u',')) mask |= 1u << bit;
      }
    }
    return mask;
  }

  // Declaration order matters: the module must exist before UpdateLib_Open runs, and the
  // destructor body closes the handle before the module goes away.
  ModuleFixture module_;
  UpdateLibHandle handle_;
};

TEST_F(Imx7ParametersTest, SectionListsParseAsTheTableSays) {
  ASSERT_NE(handle_, nullptr) << host::Utf16ToUtf8Replacing(module_.Debug());
  struct Case {
    const char16_t* text;
    BOOL result;
    DWORD mask;
  } cases[] = {
      {u"os,registry", TRUE, 0x09}, {u"OS", TRUE, 0x01},        {u"os,,bootloader", TRUE, 0x03},
      {u",filesystem,", TRUE, 0x40}, {u"", TRUE, 0},            {u"os,flash", FALSE, 0},
      {u"os, registry", FALSE, 0},
  };
  for (const Case& c : cases) {
    // Starts each case from a known non-empty list. A leftover configblock would show as 0x10, so
    // the zero masks prove that empty and refused texts both clear the old selection.
    UpdateLib_SetParamString(handle_, u"sections", u"configblock");
    EXPECT_EQ(UpdateLib_SetParamString(handle_, u"sections", c.text), c.result) << host::Utf16ToUtf8Replacing(c.text);
    EXPECT_EQ(Sections(), c.mask) << host::Utf16ToUtf8Replacing(c.text);
  }
}

TEST_F(Imx7ParametersTest, GettersCountAsTheirTablesSay) {
  ASSERT_NE(handle_, nullptr);
  DWORD result = 0;
  ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"sections", u"configblock,bootloader"));
  // The names come back in a fixed order, not the order in which they were set.
  EXPECT_EQ(Get(u"sections", 100, &result), u"bootloader,configblock");
  EXPECT_EQ(result, 46u);  // 23 units with the terminator
  Get(u"sections", 45, &result);
  EXPECT_EQ(result, 0u);
  ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"filename", u"nk.bin"));
  EXPECT_EQ(Get(u"filename", 100, &result), u"nk.bin");
  EXPECT_EQ(result, 12u);  // the terminator is not counted
  // The six characters need 14 bytes with the terminator. A 13-byte buffer is refused even though
  // the returned count would be 12.
  Get(u"filename", 13, &result);
  EXPECT_EQ(result, 0u);
  EXPECT_TRUE(UpdateLib_SetParamString(handle_, u"format", u"Unknown"));
  EXPECT_EQ(Get(u"format", 100, &result), u"unknown");
  EXPECT_EQ(result, 14u);
  EXPECT_TRUE(UpdateLib_SetParamString(handle_, u"format", u"bin"));
  EXPECT_FALSE(UpdateLib_SetParamString(handle_, u"format", u"nbx"));
  // A refused format does not keep the earlier "bin"; it falls back to "unknown".
  EXPECT_EQ(Get(u"format", 100, &result), u"unknown");
}

TEST_F(Imx7ParametersTest, FileNamesUpTo260CharactersAreTaken) {
  ASSERT_NE(handle_, nullptr);
  const std::u16string longest(260, u'a');
  EXPECT_TRUE(UpdateLib_SetParamString(handle_, u"filename", longest.c_str()));
  EXPECT_FALSE(UpdateLib_SetParamString(handle_, u"filename", (longest + u"a").c_str()));
  WCHAR buffer[300] = {};
  EXPECT_EQ(UpdateLib_GetParamString(handle_, u"filename", buffer, sizeof(buffer)), 520u);
  EXPECT_EQ(std::u16string(buffer), longest);
}

TEST_F(Imx7ParametersTest, OpenOnTheEmmcProductStartsNoNandDriver) {
  ASSERT_NE(handle_, nullptr);
  EXPECT_EQ(module_.Debug(), u"");
}

TEST_F(Imx7ParametersTest, BackupOfASectionWithoutBackupLeavesAnEmptyFile) {
  ASSERT_NE(handle_, nullptr);
  ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"sections", u"os"));
  ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"filename", u"\\FlashDisk\\os.bin"));
  EXPECT_FALSE(UpdateLib_Backup(handle_));
  // OPEN_EXISTING never creates a file, so success here shows that the failed backup had already
  // made it.
  HANDLE file = CreateFileW(u"\\FlashDisk\\os.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(file, nullptr), 0u);
  CloseHandle(file);
}

TEST_F(Imx7ParametersTest, SeveralSectionsNameNoHandler) {
  ASSERT_NE(handle_, nullptr);
  // Creates the input file first, so a missing file cannot be the reason the update fails.
  HANDLE file = CreateFileW(u"\\FlashDisk\\any", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(file);
  ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"sections", u"os,registry"));
  ASSERT_TRUE(UpdateLib_SetParamString(handle_, u"filename", u"\\FlashDisk\\any"));
  EXPECT_FALSE(UpdateLib_Update(handle_));
}

}  // namespace
}  // namespace nimbrel
