#include "src/common/imx6_products.h"

// Class 1: Kestrin single/dual-lite cores; 2: Kestrin dual/quad;
// 3: Lumeth dual-lite; 4: Lumeth dual/quad. Ids are the maker's order codes.
const Imx6Product kImx6Products[] = {
    {0x0A10, 1, "Kestrin iMX6S 256MB"},
    {0x0A11, 1, "Kestrin iMX6DL 512MB"},
    {0x0A12, 1, "Kestrin iMX6DL 512MB IT"},
    {0x0A20, 2, "Kestrin iMX6D 1GB"},
    {0x0A21, 2, "Kestrin iMX6Q 1GB"},
    {0x0A22, 2, "Kestrin iMX6Q 2GB IT"},
    {0x0B10, 3, "Lumeth iMX6DL 512MB"},
    {0x0B11, 3, "Lumeth iMX6DL 1GB IT"},
    {0x0B20, 4, "Lumeth iMX6D 1GB"},
    {0x0B21, 4, "Lumeth iMX6Q 2GB"},
    {0, 0, nullptr},
};

DWORD Imx6ProductClass(DWORD productId) {
  for (const Imx6Product* row = kImx6Products; row->productId != 0; ++row) {
    if (row->productId == productId) return row->moduleClass;
  }
  return 0;
}
