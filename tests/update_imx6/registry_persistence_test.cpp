// The simulated OS and the back end agree on the registry copies: what a
// flush persists is what a backup takes, and what an update writes is what
// the module boots with.
#include <gtest/gtest.h>

#include "imx6_handler_fixture.h"

namespace nimbrel::testing {
namespace {

constexpr LPCWSTR kKey = u"SOFTWARE\\Kavolin\\Persistence";

void SetMarker(DWORD value) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Marker", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The value the running registry holds; 0 when there is none.
DWORD Marker() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD value = 0, type = 0, bytes = sizeof(value);
  LONG result = RegQueryValueExW(key, u"Marker", nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
  RegCloseKey(key);
  return result == ERROR_SUCCESS ? value : 0;
}

void Reboot() { KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr); }

class RegistryPersistence : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(BothBootFlows, RegistryPersistence, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BootPartition" : "UserArea"; });

TEST_P(RegistryPersistence, ABackupTakesTheFlushedRegistryAndAnUpdateIsWhatTheModuleBootsWith) {
  Imx6Module module(GetParam());
  module.context()->format = kImx6FormatRaw;

  SetMarker(1);
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  ASSERT_EQ(module.Backup(Imx6ReadRegistry, "first.i6r"), 0x800200u);

  SetMarker(2);
  ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  Reboot();
  EXPECT_EQ(Marker(), 2u);  // the newest flush is what boots

  // Restoring the first backup puts its registry back after the next reset.
  ASSERT_EQ(module.Update(Imx6WriteRegistry, "first.i6r"), 0x800200u);
  EXPECT_EQ(Marker(), 2u);  // the running registry is not touched until the reset
  Reboot();
  EXPECT_EQ(Marker(), 1u);
  EXPECT_EQ(module.fixture().reboots(), 2);

  // A clear leaves no persisted registry: the module boots with its defaults.
  ASSERT_TRUE(Imx6ClearRegistry(module.context()));
  Reboot();
  EXPECT_EQ(Marker(), 0u);
}

}  // namespace
}  // namespace nimbrel::testing
