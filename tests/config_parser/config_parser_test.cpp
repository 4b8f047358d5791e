/*
 * Exercises the configuration framework through a small made-up component whose parameters are
 * described by a table of rows. The fixture starts a simulated module, builds a context, loads it
 * from the registry and releases it; a test then acquires the handle, reads or sets parameters by
 * name, and destroys it. Refusals show up as a zero result plus a line of debug output, so the
 * tests compare both. Registry tests look at the stored values directly and then load a second
 * context from the same key.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <regex>
#include <string>

#include "ce/windows.h"
#include "host/utf_convert.h"
#include "module_fixture.h"
#include "sim/module_config.h"
#include "src/config_parser/config_parser.h"

namespace nimbrel {
namespace {

using testing::ModuleFixture;

// A component of the kind the framework serves: an integer, a 20-character
// string, a choice, a read-only and a before-open-only integer.
struct TestContext {
  ConfigContextHeader header;
  DWORD speed;
  // Twenty characters and the terminating NUL make 21 two-byte units, which is where the 42-byte
  // limit in the expected reports comes from.
  WCHAR label[21];
  DWORD mode;
  DWORD fixed;
  DWORD early;
  // Must hold kConfigEndGuard when the handle is acquired; with 0 here Config_Acquire answers
  // "invalid handle".
  DWORD endGuard;
};
// Config_Create is told only the size of the struct, so the guard has to be its last four bytes. A
// field added after it, or padding at the end, stops the build here.
static_assert(offsetof(TestContext, endGuard) + 4 == sizeof(TestContext));

// The null pointer ends the list. The spelling here is what Config_Get returns, whatever case the
// caller used to set the value.
const LPCWSTR kModes[] = {u"Off", u"Auto", u"Manual", nullptr};
// Each row ties a name to a kind, an offset and a size in TestContext, and the row with the null
// name ends the table. Loading reports problems in row order, so moving rows changes the text
// expected in the registry test.
const ConfigParamRow kRows[] = {
    {u"Speed", kConfigKindInt, offsetof(TestContext, speed), 4, nullptr},
    {u"Label", kConfigKindString, offsetof(TestContext, label), sizeof(TestContext::label), nullptr},
    {u"Mode", kConfigKindChoice, offsetof(TestContext, mode), 4, kModes},
    {u"Fixed", kConfigKindInt | kConfigReadOnly, offsetof(TestContext, fixed), 4, nullptr},
    {u"Early", kConfigKindInt | kConfigBeforeOpenOnly, offsetof(TestContext, early), 4, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

class ConfigParserTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so registry values and debug output
  // start from a new module.
  ConfigParserTest() : module_(sim::PresetConfig(sim::SocKind::kImx6)) {}

  // Returns a released handle, so a test has to pass it to Config_Acquire before using it. The
  // table is attached before loading because the rows tell the loader which names and types to
  // expect. A null keyName gives a context without a registry key.
  ConfigContextHeader* Make(LPCWSTR keyName) {
    ConfigContextHeader* context = Config_Create(sizeof(TestContext), "TST", keyName);
    EXPECT_NE(context, nullptr);
    context->table = kRows;
    Config_LoadFromRegistry(context);
    Config_Release(context);
    return context;
  }
  // The debug output with the line numbers of the reports replaced by N.
  std::string Reports() {
    // Taking the output also clears it, so each call yields only what was printed since the last
    // one. Line numbers are masked so that edits to the parser's source don't break the tests: ",
    // 123: " becomes ", N: ".
    const std::string text = host::Utf16ToUtf8Replacing(module_.Debug());
    module_.ClearDebug();
    return std::regex_replace(text, std::regex(", [0-9]+: "), ", N: ");
  }
  static std::string Report(const std::string& message) {
    return "TST Error: .\\src\\config_parser, N: " + message + "\r\n";
  }
  // Returns the first error met, from opening the key or from the query. On entry *bytes is the
  // room in data and on success the size stored, so callers set it again before each query.
  LONG QueryKavolin(LPCWSTR key, LPCWSTR name, DWORD* type, BYTE* data, DWORD* bytes) {
    HKEY handle = nullptr;
    LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle);
    if (result != ERROR_SUCCESS) return result;
    result = RegQueryValueExW(handle, name, nullptr, type, data, bytes);
    RegCloseKey(handle);
    return result;
  }

  ModuleFixture module_;
};

TEST_F(ConfigParserTest, ValuesRoundTripAndNamesMatchWithoutCase) {
  ConfigContextHeader* handle = Make(nullptr);
  ConfigContextHeader* c = Config_Acquire(handle, "TST");
  ASSERT_NE(c, nullptr);
  const DWORD speed = 115200;
  // The size argument also selects the kind of access: kConfigIntSize means an integer,
  // kConfigStringSize a NUL-terminated string.
  EXPECT_TRUE(Config_Set(c, u"speed", &speed, kConfigIntSize, FALSE));
  DWORD read = 0;
  EXPECT_EQ(Config_Get(c, u"SPEED", &read, kConfigIntSize), 4u);
  EXPECT_EQ(read, 115200u);
  EXPECT_TRUE(Config_Set(c, u"Mode", u"manual", kConfigStringSize, FALSE));
  WCHAR text[32] = {};
  // The result counts bytes including the NUL: "Manual" is 7 units, so 14.
  EXPECT_EQ(Config_Get(c, u"mode", text, sizeof(text)), 14u);
  EXPECT_EQ(std::u16string(text), u"Manual");  // as the list writes it
  EXPECT_FALSE(Config_Set(c, u"Mode", u"Fast", kConfigStringSize, FALSE));
  EXPECT_EQ(Reports(), Report("\"Fast\" is not a valid value for parameter \"Mode\""));
  // Still 14, the size of "Manual", so the refused value has not replaced it.
  EXPECT_EQ(Config_Get(c, u"Mode", text, sizeof(text)), 14u);
  Config_Destroy(c);
}

TEST_F(ConfigParserTest, StringCapacityAndBufferSizes) {
  ConfigContextHeader* c = Config_Acquire(Make(nullptr), "TST");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Config_Set(c, u"Label", u"abcdefghijklmnopqrst", kConfigStringSize, FALSE));  // 20 characters
  WCHAR text[32] = {};
  // The text needs 21 units, or 42 bytes. With 40 offered nothing is returned, rather than a
  // shortened string.
  EXPECT_EQ(Config_Get(c, u"Label", text, 40), 0u);
  EXPECT_EQ(Reports(), Report("Return String pointer for parameter \"Label\" is too short(40 bytes), 42 bytes needed"));
  EXPECT_EQ(Config_Get(c, u"Label", text, 42), 42u);
  EXPECT_EQ(std::u16string(text), u"abcdefghijklmnopqrst");
  // One character more gives 22 units, or 44 bytes, against the field's 42.
  EXPECT_FALSE(Config_Set(c, u"Label", u"abcdefghijklmnopqrstu", kConfigStringSize, FALSE));
  EXPECT_EQ(Reports(), Report("Value String for parameter \"Label\" is too long(44 bytes), max is 42 bytes"));
  Config_Destroy(c);
}

TEST_F(ConfigParserTest, RefusalsReportAsTheirLines) {
  ConfigContextHeader* c = Config_Acquire(Make(nullptr), "TST");
  ASSERT_NE(c, nullptr);
  const DWORD one = 1;
  WCHAR text[32] = {};
  DWORD value = 0;
  struct Case {
    // DWORD holds both a byte count from Config_Get and a BOOL from Config_Set, so a refusal is 0
    // for either.
    std::function<DWORD()> call;
    std::string report;
  };
  const Case cases[] = {
      {[&] { return Config_Get(c, u"Speed", text, sizeof(text)); },
       Report("\"Speed\" parameter is a Int, use xxx_GetConfigInt instead of xxx_GetConfigString")},
      {[&] { return Config_Get(c, u"Label", &value, kConfigIntSize); },
       Report("\"Label\" parameter is a String, use xxx_GetConfigString instead of xxx_GetConfigInt")},
      {[&] { return Config_Set(c, u"Speed", u"9", kConfigStringSize, FALSE); },
       Report("\"Speed\" parameter is a Int, use xxx_SetConfigInt instead of xxx_SetConfigString")},
      {[&] { return Config_Set(c, u"Mode", &one, kConfigIntSize, FALSE); },
       Report("\"Mode\" parameter is a String, use xxx_SetConfigString instead of xxx_SetConfigInt")},
      {[&] { return Config_Get(c, u"Nope", &value, kConfigIntSize); }, Report("Unknown parameter \"Nope\"")},
      {[&] { return Config_Set(c, u"Fixed", &one, kConfigIntSize, FALSE); },
       Report("\"Fixed\" parameter is read-only and cannot be set")},
      {[&] { return Config_Set(c, u"Speed", nullptr, kConfigIntSize, FALSE); },
       Report("Exception while accessing pointer at 0x00000000")},
  };
  for (const Case& kase : cases) {
    EXPECT_EQ(kase.call(), 0u) << kase.report;
    EXPECT_EQ(Reports(), kase.report);
  }
  EXPECT_TRUE(Config_Set(c, u"Early", &one, kConfigIntSize, FALSE));
  // The flag is set directly while the context is acquired. The same call that succeeded a line
  // earlier must now fail.
  c->opened = TRUE;
  EXPECT_FALSE(Config_Set(c, u"Early", &one, kConfigIntSize, FALSE));
  EXPECT_EQ(Reports(), Report("\"Early\" parameter can only be set before Open()"));
  Config_Destroy(c);
}

TEST_F(ConfigParserTest, AcquireChecksGuardsNameAndChecksum) {
  ConfigContextHeader* handle = Make(nullptr);
  EXPECT_EQ(Config_Acquire(nullptr, "TST"), nullptr);
  EXPECT_EQ(Reports(), Report("handle not initialized"));
  // The report starts with the name the caller passed, not the one the context was created with.
  EXPECT_EQ(Config_Acquire(handle, "SYS"), nullptr);
  EXPECT_EQ(Reports(), "SYS Error: .\\src\\config_parser, N: invalid handle\r\n");
  // A change made outside the framework.
  reinterpret_cast<TestContext*>(handle)->speed = 7;
  // The second attempt shows that a failed acquire does not take a new checksum and so accept the
  // changed contents.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(Config_Acquire(handle, "TST"), nullptr);
    EXPECT_EQ(Reports(), Report("Context Corruption"));
  }
  // Speed was 0 when the checksum was taken, so putting 0 back makes the contents match again.
  reinterpret_cast<TestContext*>(handle)->speed = 0;
  ConfigContextHeader* c = Config_Acquire(handle, "TST");
  ASSERT_NE(c, nullptr);
  reinterpret_cast<TestContext*>(c)->endGuard = 0;
  // Releasing takes the checksum over the damaged guard. The next acquire reports "invalid handle"
  // and not corruption, so the guard is tested before the checksum.
  Config_Release(c);
  EXPECT_EQ(Config_Acquire(handle, "TST"), nullptr);
  EXPECT_EQ(Reports(), Report("invalid handle"));
  reinterpret_cast<TestContext*>(handle)->endGuard = kConfigEndGuard;
  EXPECT_EQ(Config_Acquire(handle, "TST"), nullptr);  // the checksum was taken without the guard
  EXPECT_EQ(Reports(), Report("Context Corruption"));
  handle->checksum = Config_Checksum(handle);
  c = Config_Acquire(handle, "TST");
  ASSERT_NE(c, nullptr);
  Config_Destroy(c);
}

TEST_F(ConfigParserTest, KeyedContextPersistsAndLoadsWithoutWritingBack) {
  ConfigContextHeader* c = Config_Acquire(Make(u"COM3"), "TST");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->instance, 3u);
  EXPECT_EQ(std::u16string(c->registryPath), u"SOFTWARE\\Kavolin\\COM3");
  const DWORD speed = 9600;
  EXPECT_TRUE(Config_Set(c, u"Speed", &speed, kConfigIntSize, FALSE));
  EXPECT_TRUE(Config_Set(c, u"Mode", u"AUTO", kConfigStringSize, FALSE));
  const DWORD transient = 1;
  // TRUE as the last argument changes the context only; the query for "Early" below must find
  // nothing in the registry.
  EXPECT_TRUE(Config_Set(c, u"Early", &transient, kConfigIntSize, TRUE));
  Config_Destroy(c);

  DWORD type = 0, bytes = 64;
  BYTE data[64] = {};
  ASSERT_EQ(QueryKavolin(u"SOFTWARE\\Kavolin\\COM3", u"Speed", &type, data, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(bytes, 4u);
  bytes = sizeof(data);
  ASSERT_EQ(QueryKavolin(u"SOFTWARE\\Kavolin\\COM3", u"Mode", &type, data, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data)), u"AUTO");  // the text given
  bytes = sizeof(data);
  EXPECT_NE(QueryKavolin(u"SOFTWARE\\Kavolin\\COM3", u"Early", &type, data, &bytes), ERROR_SUCCESS);

  // A value of the wrong type is passed over with an information line.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kavolin\\COM3", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // A stored value for a read-only parameter is refused on loading just as Config_Set refuses it.
  ASSERT_EQ(RegSetValueExW(key, u"Fixed", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&speed), 4), ERROR_SUCCESS);
  const char16_t label[] = u"from registry";
  ASSERT_EQ(RegSetValueExW(key, u"Speed", 0, REG_SZ, reinterpret_cast<const BYTE*>(label), sizeof(label)),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Label", 0, REG_SZ, reinterpret_cast<const BYTE*>(label), sizeof(label)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // Drops what has been printed so far, so that the next comparison sees only the loading.
  Reports();
  ConfigContextHeader* loaded = Config_Acquire(Make(u"COM3"), "TST");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Reports(), "TST Info: .\\src\\config_parser, N: Wrong Registry Data Type for Speed, expected REG_DWORD\r\n" +
                           Report("\"Fixed\" parameter is read-only and cannot be set"));
  // Starts at 1 so that the 0 expected below must have come from the context: the REG_SZ value was
  // skipped and Speed kept its initial 0.
  DWORD read = 1;
  EXPECT_EQ(Config_Get(loaded, u"Speed", &read, kConfigIntSize), 4u);
  EXPECT_EQ(read, 0u);
  WCHAR text[32] = {};
  EXPECT_EQ(Config_Get(loaded, u"Label", text, sizeof(text)), sizeof(label));
  EXPECT_EQ(std::u16string(text), label);
  // The registry holds "AUTO", but the context answers with the list's "Auto": 5 units, 10 bytes.
  EXPECT_EQ(Config_Get(loaded, u"Mode", text, sizeof(text)), 10u);
  EXPECT_EQ(std::u16string(text), u"Auto");
  Config_Destroy(loaded);
}

TEST_F(ConfigParserTest, ContextWithoutKeyNeverTouchesTheRegistry) {
  ConfigContextHeader* c = Config_Acquire(Make(nullptr), "TST");
  ASSERT_NE(c, nullptr);
  const DWORD speed = 1;
  // FALSE asks for the value to be stored, yet without a key the call succeeds and even the parent
  // key is not created.
  EXPECT_TRUE(Config_Set(c, u"Speed", &speed, kConfigIntSize, FALSE));
  Config_Destroy(c);
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kavolin", 0, KEY_READ, &key), ERROR_SUCCESS);
}

TEST(ConfigCreate, RefusesNamesThatDoNotFit) {
  EXPECT_EQ(Config_Create(sizeof(TestContext), "TOOLONGNAME", nullptr), nullptr);
  // "SOFTWARE\Kavolin\" leaves 14 characters of the 32.
  EXPECT_EQ(Config_Create(sizeof(TestContext), "TST", u"ABCDEFGHIJKLMNO"), nullptr);
  // The 17-character prefix, 14 characters and the NUL fill the 32 units exactly; the 15-character
  // name above would need 33.
  ConfigContextHeader* c = Config_Create(sizeof(TestContext), "TST", u"ABCDEFGHIJKLMN");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::u16string(c->registryPath), u"SOFTWARE\\Kavolin\\ABCDEFGHIJKLMN");
  Config_Destroy(c);
}

}  // namespace
}  // namespace nimbrel
