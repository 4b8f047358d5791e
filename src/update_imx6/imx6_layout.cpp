/*
 * Picks region base 2 or 0x600 from the current boot flag.
 */
#include "src/update_imx6/imx6_layout.h"

#include "src/common/lib_cmn_fn.h"

DWORD Imx6RegionBase() { return Imx6RegionBase(IsBootInfoFlagSet() != FALSE); }
