// Random bytes in the NAND pages a fresh Vybrid module reads when the
// library opens on it and works (the bootloader blocks, the config-block
// area, the kernel's registry blocks at the top of the raw region where
// the image lists point) and in the layout record's lists, bad-block list
// among them; then the open of the flash layout, every backup and an OS
// update of one window. Patches as in nand_module_fuzzing.h.
#include <cstdint>

#include "nand_module_fuzzing.h"

NIMBREL_NAND_MODULE_FUZZ_TARGET(nimbrel::sim::SocKind::kVybrid, BringUpAndRun)
