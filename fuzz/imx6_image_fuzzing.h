// What the i.MX6 image-file fuzz targets share: one simulated i.MX6 module
// for the whole run, a back-end context on it, and each input as a file of
// the module's namespace opened as the back end opens an image.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "ce/windows.h"
#include "module_fixture.h"
#include "sim/module_config.h"
#include "src/common/lib_cmn_fn.h"
#include "src/update_imx6/imx6_context.h"

namespace nimbrel::fuzzing {

class Imx6ImageFuzzing {
 public:
  Imx6ImageFuzzing() : module_(sim::PresetConfig(sim::SocKind::kImx6)) {
    testing::Require(GetSocId() == kSocIdImx6, "the module is not an i.MX6");
    context_.platform = Platform_Open();
    testing::Require(context_.platform != nullptr, "Platform_Open failed");
  }
  ~Imx6ImageFuzzing() { Platform_Close(context_.platform); }

  Imx6Context* context() { return &context_; }

  // Writes the input as \USB HD\IMAGES\input and opens it for reading.
  HANDLE Open(const uint8_t* data, size_t size) {
    {
      std::ofstream out(module_.dir() / "files" / "USB HD" / "IMAGES" / "input", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
      testing::Require(out.good(), "cannot write the input file");
    }
    HANDLE file = CreateFileW(u"\\USB HD\\IMAGES\\input", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    testing::Require(file != INVALID_HANDLE_VALUE, "cannot open the input file");
    return file;
  }

 private:
  testing::ModuleFixture module_;
  Imx6Context context_ = {};
};

}  // namespace nimbrel::fuzzing
