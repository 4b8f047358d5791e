// The Vybrid back end's parameters and dispatch, and how its writers meet a
// kernel that refuses the layout record.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/update_imx6/bin_image_builder.h"
#include "vybrid_backend_fixture.h"

namespace nimbrel::testing {
namespace {

using VybridDispatchTest = VybridBackendTest;

TEST_F(VybridDispatchTest, SectionAndFormatNames) {
  struct Case {
    const char16_t* sections;
    BOOL accepted;
  };
  const Case cases[] = {{u"os", TRUE},         {u"Bootloader", TRUE}, {u"staticcfgblock", TRUE},
                        {u"filesystem", TRUE}, {u"spl", FALSE},       {u"xldr", FALSE}};
  for (const Case& c : cases) EXPECT_EQ(UpdateLib_SetParamString(handle_, u"sections", c.sections), c.accepted);
  EXPECT_TRUE(UpdateLib_SetParamString(handle_, u"format", u"compressed"));
  EXPECT_FALSE(UpdateLib_SetParamString(handle_, u"format", u"spl"));
  WCHAR text[32] = {};
  EXPECT_EQ(UpdateLib_GetParamString(handle_, u"format", text, sizeof text), 14u);  // "unknown"
  EXPECT_EQ(std::u16string(text), u"unknown");
}

TEST_F(VybridDispatchTest, StaticConfigBlockFailsBothWays) {
  EXPECT_FALSE(Update(u"staticcfgblock", u"raw", "s.cfg", Bytes(8208, 0)));
  EXPECT_FALSE(Backup(u"staticcfgblock", "s.cfg"));
}

// The kernel's registry calls are the module's; without them the backup
// fails rather than writing an empty file as a success.
TEST_F(VybridDispatchTest, RegistryBackupFailsWhenTheKernelGivesNothing) {
  EXPECT_FALSE(Backup(u"registry", "reg.ivr"));
  EXPECT_EQ(Read("reg.ivr"), Bytes());
}

std::vector<DWORD> g_positions;
void RecordPosition(DWORD position) { g_positions.push_back(position); }

TEST_F(VybridDispatchTest, SaveRegistryFlushesWithProgressInQuarters) {
  g_positions.clear();
  ASSERT_TRUE(UpdateLib_SetParamInt(handle_, u"callback", reinterpret_cast<UpdateLibInt>(&RecordPosition)));
  EXPECT_TRUE(UpdateLib_SaveRegistry(handle_));
  EXPECT_EQ(g_positions, (std::vector<DWORD>{0, 16383, 32767, 49151, 65535}));
}

class RefusingKernelTest : public VybridBackendTest {
 protected:
  void Refuse(DWORD code) {
    config_.failing_kernel_codes = {code};
    TearDown();
    module_.reset();
    SetUp();
    PutConfigBlock(5);
  }
  Bytes ConfigRecord() {
    Bytes record = PatternBytes(8208, 3);
    std::copy(kNandConfigMarker, kNandConfigMarker + 16, record.begin());
    return record;
  }
  Bytes OsImage() {
    const Bytes data = PatternBytes(3000, 2);
    return BuildBinImage(0x80200000, static_cast<uint32_t>(data.size()), {{0x80200000, data}});
  }
};

// A fetch that fails (the preparation or the read) stops every writer
// before it erases anything.
TEST_F(RefusingKernelTest, FailedFetchChangesNothing) {
  for (DWORD code : {0x01012330u, 0x01012004u}) {
    SCOPED_TRACE(code);
    Refuse(code);
    const Bytes config = Raw(5 * kVyPagesPerBlock);
    EXPECT_FALSE(Update(u"configblock", u"raw", "c.cfg", ConfigRecord()));
    EXPECT_FALSE(Update(u"splashscreen", u"raw", "s.dat", PatternBytes(3000, 1)));
    EXPECT_FALSE(Update(u"os", u"bin", "nk.bin", OsImage()));
    EXPECT_FALSE(UpdateLib_ClearRegistry(handle_));
    EXPECT_EQ(Raw(5 * kVyPagesPerBlock), config);
    EXPECT_TRUE(Erased(128));
  }
}

// A record the kernel refuses fails the update; the kernel keeps the lists
// it held.
TEST_F(RefusingKernelTest, RefusedStoreFailsTheUpdate) {
  Refuse(0x0101202C);
  const VybridNandLayout before = KernelRecord();
  EXPECT_FALSE(Update(u"splashscreen", u"raw", "s.dat", PatternBytes(3000, 1)));
  EXPECT_FALSE(Update(u"os", u"bin", "nk.bin", OsImage()));
  const VybridNandLayout after = KernelRecord();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_FALSE(Update(u"configblock", u"raw", "c.cfg", ConfigRecord()));
}

}  // namespace
}  // namespace nimbrel::testing
