#include "sim/imx7_nand_kernel.h"

#include <optional>

#include "sim/factory_content.h"
#include "sim/nand/kernel_nand.h"
#include "src/common/kernel_codes.h"

namespace nimbrel::sim {

void Imx7NandKernel::BeforeLayoutRead() {
  const std::optional<uint32_t> size =
      nand_.WithChip([](NandChip& chip) {
        KernelNand kernel(chip);
        return NandConfigBlockFlashSizeMb(kernel);
      });
  if (!size) return;
  const uint8_t bytes[4] = {static_cast<uint8_t>(*size), static_cast<uint8_t>(*size >> 8),
                            static_cast<uint8_t>(*size >> 16), static_cast<uint8_t>(*size >> 24)};
  // A data area too short for the record keeps failing the fetch as it is.
  if (data_area_.size() >= BSP_DATA_AREA_LAYOUT_RECORD + sizeof bytes) {
    data_area_.Write(BSP_DATA_AREA_LAYOUT_RECORD, bytes, sizeof bytes);
  }
}

}  // namespace nimbrel::sim
