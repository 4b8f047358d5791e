// Random BIN, splash-screen, config-block and bootloader files through the
// writers of a fresh Vybrid module (nand_module_fuzzing.h: the first byte
// chooses the writer, the rest is the file).
#include <cstdint>

#include "nand_module_fuzzing.h"

NIMBREL_NAND_MODULE_FUZZ_TARGET(nimbrel::sim::SocKind::kVybrid, WriteFile)
