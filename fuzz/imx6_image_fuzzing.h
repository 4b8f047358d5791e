// What the i.MX6 image-file fuzz targets share: one simulated i.MX6 module
// for the whole run, reset before each input, a back-end context on it, and
// each input as a file of the module's namespace opened as the back end
// opens an image.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "ce/windows.h"
#include "fuzz_module.h"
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
    module_.Checkpoint();
  }
  ~Imx6ImageFuzzing() { Platform_Close(context_.platform); }

  Imx6Context* context() { return &context_; }

  // Resets the module, writes the input as \USB HD\IMAGES\input and opens
  // it for reading.
  HANDLE Open(const uint8_t* data, size_t size) {
    module_.Reset();
    module_.WriteFile("USB HD/IMAGES/input", data, size);
    HANDLE file = CreateFileW(u"\\USB HD\\IMAGES\\input", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    testing::Require(file != INVALID_HANDLE_VALUE, "cannot open the input file");
    return file;
  }

 private:
  FuzzModule module_;
  Imx6Context context_ = {};
};

}  // namespace nimbrel::fuzzing
