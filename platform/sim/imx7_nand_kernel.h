// What the simulated kernel of an i.MX7 NAND module does on the raw NAND
// itself, through the same chip the tool's driver drives (kernel_nand.h).
//
// Flash size: the kernel keeps the layout record's flashSizeMB as the
// config block says (factory_content.h: the word after the marker). Before
// it hands the record out it reads the config block and, when the block
// names a size, puts it into the record; so a config-block update that
// changes that word changes the size the next fetch reports, and the flash
// disk reads it when it is restarted.
#pragma once

#include "sim/medium.h"
#include "sim/nand/nand_hardware.h"

namespace nimbrel::sim {

class Imx7NandKernel {
 public:
  // The hardware and the data area must outlive the kernel.
  Imx7NandKernel(NandHardware& nand, Medium& data_area) : nand_(nand), data_area_(data_area) {}

  // Called by the BSP before the layout record is read.
  void BeforeLayoutRead();

 private:
  NandHardware& nand_;
  Medium& data_area_;
};

}  // namespace nimbrel::sim
