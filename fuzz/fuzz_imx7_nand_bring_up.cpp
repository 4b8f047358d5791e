// Random bytes in the NAND pages a fresh i.MX7 NAND module reads when the
// library opens on it (the bad-block table in blocks 0-3, the bootloader
// copies, the config-block area, the kernel's registry blocks, the top of
// the allocation area where the image lists point) and in the layout
// record's lists; then the bring-up (FMD_Init), every backup and an OS
// update of one window. Patches as in nand_module_fuzzing.h.
#include <cstdint>

#include "nand_module_fuzzing.h"

NIMBREL_NAND_MODULE_FUZZ_TARGET(nimbrel::sim::SocKind::kImx7, BringUpAndRun)
