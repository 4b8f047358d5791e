/*
 * Checks the parts of the update library that need no back end: the refusal of unsupported
 * processors, the version, the parameter table and the progress scaling. The open test builds a
 * fresh simulated module for each processor and compares the debug output with the expected text,
 * clearing it between groups of calls. The parameter tests run a small fake context through
 * ParamTable_Set and ParamTable_Get, which reach it through the table's setter and getter
 * functions. The progress test collects what the callback receives in a global list that it has to
 * clear itself.
 */
#include "src/updatelib/update_lib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "module_fixture.h"
#include "sim/module_config.h"

namespace nimbrel {
namespace {

using testing::ModuleFixture;

// One refused processor: the module to simulate and the id text that the error line must show for
// it.
struct Routing {
  sim::ModuleConfig config;
  std::u16string procId;
};

TEST(UpdateLibOpen, ProcessorsWithoutABackEndAreRefusedWithTheirId) {
  sim::ModuleConfig cortexA9 = sim::PresetConfig(sim::SocKind::kImx6);
  // Only midr differs from the i.MX6 preset, so the refusal with id 2 has to come from this value.
  cortexA9.midr = 0x411FC091;
  sim::ModuleConfig xscale = sim::PresetConfig(sim::SocKind::kUnknown);
  xscale.midr = 0x69054117;
  for (const Routing& r : {Routing{sim::PresetConfig(sim::SocKind::kUnknown), u"ffffffff"},
                           Routing{cortexA9, u"2"}, Routing{xscale, u"1"}}) {
    ModuleFixture module(r.config);
    EXPECT_EQ(UpdateLib_Open(), nullptr);
    // The comparison is exact, including the line end, which is \n before \r.
    const std::u16string line = u"ERROR: UpdateLib: This processor is not supported (procID: " + r.procId + u")\n\r";
    EXPECT_EQ(module.Debug(), line);
    // Only open, close, backup and update name the processor; the others fail silently.
    module.ClearDebug();
    EXPECT_FALSE(UpdateLib_Close(nullptr));
    EXPECT_FALSE(UpdateLib_Backup(nullptr));
    EXPECT_FALSE(UpdateLib_Update(nullptr));
    EXPECT_EQ(module.Debug(), line + line + line);
    module.ClearDebug();
    UpdateLibInt value = 0;
    WCHAR text[16];
    EXPECT_FALSE(UpdateLib_SetParamString(nullptr, u"filename", u"x"));
    EXPECT_EQ(UpdateLib_GetParamString(nullptr, u"filename", text, sizeof(text)), 0u);
    EXPECT_FALSE(UpdateLib_SetParamInt(nullptr, u"callback", 0));
    EXPECT_EQ(UpdateLib_GetParamInt(nullptr, u"callback", &value), 0u);
    EXPECT_FALSE(UpdateLib_SaveRegistry(nullptr));
    EXPECT_FALSE(UpdateLib_ClearRegistry(nullptr));
    EXPECT_TRUE(module.Debug().empty());
  }
}

TEST(UpdateLibVersion, IsTwoTwoZero) {
  // Starts from nines so that a field the call leaves unwritten fails the test.
  UpdateLibVersion version = {9, 9, 9};
  UpdateLib_GetVersion(&version);
  EXPECT_EQ(version.major, 2u);
  EXPECT_EQ(version.minor, 2u);
  EXPECT_EQ(version.build, 0u);
}

// A back end's parameter table as the back ends build theirs.
struct FakeContext {
  std::u16string filename;
  UpdateLibInt callback = 0;
};
// A string parameter travels as a pointer cast to an integer. The assignment copies the text, so
// the caller's string may go away afterwards.
BOOL SetFilename(void* context, UpdateLibInt value) {
  static_cast<FakeContext*>(context)->filename = reinterpret_cast<LPCWSTR>(value);
  return TRUE;
}
DWORD GetFilename(void* context, void* dest, DWORD bytes) {
  const std::u16string& name = static_cast<FakeContext*>(context)->filename;
  DWORD need = static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR));
  if (dest == nullptr || bytes < need) return 0;
  std::memcpy(dest, name.c_str(), need);
  return need;
}
BOOL SetCallback(void* context, UpdateLibInt value) {
  static_cast<FakeContext*>(context)->callback = value;
  return TRUE;
}
DWORD GetCallback(void* context, void* dest, DWORD bytes) {
  if (dest == nullptr || bytes < sizeof(UpdateLibInt)) return 0;
  *static_cast<UpdateLibInt*>(dest) = static_cast<FakeContext*>(context)->callback;
  return sizeof(UpdateLibInt);
}
// The row with the null name closes the table, as the calls below pass no row count.
const ParamTableRow kFakeParams[] = {
    {kParamString, u"filename", SetFilename, GetFilename},
    {kParamInteger, u"callback", SetCallback, GetCallback},
    {kParamString, nullptr, nullptr, nullptr},
};

TEST(ParamTable, NamesMatchWithoutCaseWithinTheirKind) {
  FakeContext context;
  EXPECT_TRUE(ParamTable_Set(kFakeParams, kParamString, &context, u"Filename",
                             reinterpret_cast<UpdateLibInt>(u"\\usb hd\\nk.bin")));
  EXPECT_EQ(context.filename, u"\\usb hd\\nk.bin");
  // The name exists but under the other kind, so the lookup must fail.
  EXPECT_FALSE(ParamTable_Set(kFakeParams, kParamInteger, &context, u"filename", 0));
  EXPECT_FALSE(ParamTable_Set(kFakeParams, kParamString, &context, u"CALLBACK", 0));
  EXPECT_FALSE(ParamTable_Set(kFakeParams, kParamString, &context, u"nosuch", 0));
  EXPECT_TRUE(ParamTable_Set(kFakeParams, kParamInteger, &context, u"Callback", 0x1234));

  UpdateLibInt value = 0;
  EXPECT_EQ(ParamTable_Get(kFakeParams, kParamInteger, &context, u"callback", &value, sizeof(value)),
            sizeof(UpdateLibInt));
  EXPECT_EQ(value, 0x1234);
  // 8 bytes, fewer than the 30 the name needs, so the getter returns 0.
  WCHAR small[4];
  EXPECT_EQ(ParamTable_Get(kFakeParams, kParamString, &context, u"filename", small, sizeof(small)), 0u);
}

// Global because the callback receives only the position and no context.
std::vector<DWORD> g_positions;
void RecordPosition(DWORD position) { g_positions.push_back(position); }

TEST(ReportProgress, ScalesStepsTo65535) {
  g_positions.clear();
  // Fractions are cut off: 65535 * 1 / 4 is 16383.75 and gives 16383.
  for (DWORD step = 0; step <= 4; ++step) ReportProgress(RecordPosition, step, 4);
  EXPECT_EQ(g_positions, (std::vector<DWORD>{0, 16383, 32767, 49151, 65535}));
  EXPECT_EQ(ProgressPosition(1, 3), 21845u);
  // The product of step and 65535 does not fit 32 bits here, so a 32-bit multiplication would fail
  // these two checks.
  EXPECT_EQ(ProgressPosition(0xFFFFFFFF, 0xFFFFFFFF), 65535u);
  EXPECT_EQ(ProgressPosition(0xFFFFFFFE, 0xFFFFFFFF), 65534u);
  // No total or a step past it: done, never above the bar's range and never a division by zero.
  EXPECT_EQ(ProgressPosition(0, 0), 65535u);
  EXPECT_EQ(ProgressPosition(7, 3), 65535u);
  g_positions.clear();
  ReportProgress(nullptr, 1, 2);
  EXPECT_TRUE(g_positions.empty());
}

}  // namespace
}  // namespace nimbrel
