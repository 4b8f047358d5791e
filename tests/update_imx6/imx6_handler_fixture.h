// A fresh i.MX6 module with a session, a back-end context for calling the
// i.MX6 section handlers directly, and helpers to put files on the module,
// look at its media and record progress.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ce/windows.h"
#include "module_fixture.h"
#include "sim/module_config.h"
#include "src/common/disk_codes.h"
#include "src/common/lib_cmn_fn.h"
#include "src/update_imx6/imx6_context.h"

namespace nimbrel::testing {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBootFlagBootPartition = 2;
constexpr uint64_t kSector = 512;

// Progress positions, in the order the handler reported them.
inline std::vector<DWORD>& RecordedProgress() {
  static std::vector<DWORD> positions;
  return positions;
}
inline void RecordProgress(DWORD position) { RecordedProgress().push_back(position); }

// Positions of steps `first`..`last` of `total`, as ReportProgress computes them.
inline std::vector<DWORD> Steps(DWORD first, DWORD last, DWORD total) {
  std::vector<DWORD> positions;
  for (DWORD step = first; step <= last; ++step) positions.push_back(static_cast<DWORD>(step * 65535.0 / total));
  return positions;
}

// Bytes whose every 512-byte sector differs from its neighbours.
inline Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 512 * 13 + seed);
  return bytes;
}

inline sim::ModuleConfig Imx6Config(bool bootPartition) {
  sim::ModuleConfig config = sim::PresetConfig(sim::SocKind::kImx6);
  if (bootPartition) config.boot_info_flags = kBootFlagBootPartition;
  return config;
}

class Imx6Module {
 public:
  explicit Imx6Module(const sim::ModuleConfig& config) : module_(config) {
    // The SoC lookup maps the boot information, which the handlers ask.
    EXPECT_EQ(GetSocId(), kSocIdImx6);
    context_.platform = Platform_Open();
    context_.callback = RecordProgress;
    RecordedProgress().clear();
  }
  explicit Imx6Module(bool bootPartition) : Imx6Module(Imx6Config(bootPartition)) {}
  ~Imx6Module() { Platform_Close(context_.platform); }

  ModuleFixture& fixture() { return module_; }
  Imx6Context* context() { return &context_; }
  sim::Module& module() { return module_.session().module(); }
  sim::Medium& user() { return module().user_area(); }
  sim::Medium& boot() { return module().boot_partition(); }
  sim::Emmc& emmc() { return *module().emmc(); }
  // The medium the boot-area sections live on.
  sim::Medium& bootArea() { return IsBootInfoFlagSet() ? boot() : user(); }

  Bytes Read(sim::Medium& medium, uint64_t offset, size_t size) {
    Bytes bytes(size);
    EXPECT_TRUE(medium.Read(offset, bytes.data(), size));
    return bytes;
  }
  void Write(sim::Medium& medium, uint64_t offset, const Bytes& bytes) {
    EXPECT_TRUE(medium.Write(offset, bytes.data(), bytes.size()));
  }

  // The host folder of the module's \USB HD\IMAGES, and a file in it.
  std::filesystem::path ImagesDir() const { return module_.dir() / "files" / "USB HD" / "IMAGES"; }
  std::filesystem::path HostPath(const std::string& name) const { return ImagesDir() / name; }
  // The module path of that file.
  static std::u16string ModulePath(const std::string& name) {
    return u"\\USB HD\\IMAGES\\" + std::u16string(name.begin(), name.end());
  }
  void PutFile(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(HostPath(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  Bytes GetFile(const std::string& name) const {
    std::error_code error;
    const auto size = std::filesystem::file_size(HostPath(name), error);
    Bytes bytes(error ? 0 : size);
    std::ifstream in(HostPath(name), std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  // Runs a handler on a module file opened for reading (update) or created
  // for writing (backup), as the back end opens it.
  DWORD Update(DWORD (*handler)(Imx6Context*, HANDLE), const std::string& name) {
    return Run(handler, name, GENERIC_READ, OPEN_EXISTING);
  }
  DWORD Backup(DWORD (*handler)(Imx6Context*, HANDLE), const std::string& name) {
    return Run(handler, name, GENERIC_WRITE, CREATE_ALWAYS);
  }

  // Clears the driver's faults and ends an exclusive access a failed call
  // could not end, so the next call starts from the normal state.
  void ResetDriver() {
    emmc().faults().failing_codes.clear();
    if (!emmc().exclusive()) return;
    HANDLE disk = CreateFileW(u"DSK1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(disk, IOCTL_DISK_END_EXCLUSIVE_ACCESS, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_TRUE(CloseHandle(disk));
  }

  // The driver is back in its normal state: no exclusive access, user area.
  void ExpectDriverNormal() {
    EXPECT_FALSE(emmc().exclusive());
    EXPECT_FALSE(emmc().boot_partition_selected());
  }

 private:
  DWORD Run(DWORD (*handler)(Imx6Context*, HANDLE), const std::string& name, DWORD access, DWORD creation) {
    const std::u16string path = ModulePath(name);
    HANDLE file = CreateFileW(path.c_str(), access, 0, nullptr, creation, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    if (file == INVALID_HANDLE_VALUE) return 0;
    const DWORD result = handler(&context_, file);
    EXPECT_TRUE(CloseHandle(file));
    return result;
  }

  ModuleFixture module_;
  Imx6Context context_ = {};
};

}  // namespace nimbrel::testing
