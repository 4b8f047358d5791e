/*
 * Answers questions about a module from its product id: the i.MX6 class, the RAM size and the
 * flash size. The three queries share FindModuleProduct, which walks kModuleProducts up to its row
 * with id 0, and each adds its own rule for what the found row means. The table is constant, so
 * the functions keep no state and can be called in any order.
 */
#include "src/common/module_products.h"

#include "src/common/lib_cmn_fn.h"

// i.MX6 classes: 1 Kestrin single/dual-lite cores, 2 Kestrin dual/quad,
// 3 Lumeth dual-lite, 4 Lumeth dual/quad. Ids are the maker's order codes;
// i.MX6 flash is eMMC, i.MX7 and Vybrid flash raw NAND but for EmmcProductId.
const ModuleProduct kModuleProducts[] = {
    {0x0A10, kSocIdImx6, 1, 256, 4096, 0, 0, "Kestrin iMX6S 256MB"},
    {0x0A11, kSocIdImx6, 1, 512, 4096, 0, 0, "Kestrin iMX6DL 512MB"},
    {0x0A12, kSocIdImx6, 1, 512, 4096, 0, 0, "Kestrin iMX6DL 512MB IT"},
    {0x0A20, kSocIdImx6, 2, 1024, 4096, 0, 0, "Kestrin iMX6D 1GB"},
    {0x0A21, kSocIdImx6, 2, 1024, 4096, 0, 0, "Kestrin iMX6Q 1GB"},
    {0x0A22, kSocIdImx6, 2, 2048, 16384, 0, 0, "Kestrin iMX6Q 2GB IT"},
    {0x0B10, kSocIdImx6, 3, 512, 4096, 0, 0, "Lumeth iMX6DL 512MB"},
    {0x0B11, kSocIdImx6, 3, 1024, 4096, 0, 0, "Lumeth iMX6DL 1GB IT"},
    {0x0B20, kSocIdImx6, 4, 1024, 4096, 0, 0, "Lumeth iMX6D 1GB"},
    {0x0B21, kSocIdImx6, 4, 2048, 16384, 0, 0, "Lumeth iMX6Q 2GB"},
    {0x0C10, kSocIdImx7, 0, 256, 512, 0, 0, "Kestrin iMX7S 256MB"},
    {0x0C20, kSocIdImx7, 0, 512, 512, 1024, 1024, "Kestrin iMX7D 512MB"},
    {EmmcProductId, kSocIdImx7, 0, 1024, 4096, 0, 0, "Kestrin iMX7D 1GB eMMC"},
    {0x0D10, kSocIdVybrid, 0, 128, 128, 0, 0, "Kestrin VF50 128MB"},
    {0x0D20, kSocIdVybrid, 0, 256, 512, 0, 0, "Kestrin VF61 256MB"},
    {0, 0, 0, 0, 0, 0, 0, nullptr},
};

const ModuleProduct* FindModuleProduct(DWORD productId) {
  // Id 0 ends the walk before any comparison, so asking for product 0 gives null.
  for (const ModuleProduct* row = kModuleProducts; row->productId != 0; ++row) {
    if (row->productId == productId) return row;
  }
  return nullptr;
}

DWORD Imx6ProductClass(DWORD productId) {
  const ModuleProduct* product = FindModuleProduct(productId);
  return product != nullptr && product->socId == kSocIdImx6 ? product->imx6Class : 0;
}

INT RamSizeForProduct(DWORD productId, DWORD versionKey) {
  const ModuleProduct* product = FindModuleProduct(productId);
  if (product == nullptr) return -1;
  // Product 0x0C20 with key 0x112 has 1024 MB; with any other key it has 512. For 0x0C10 the 0 in
  // the version column leads back to 256.
  if (versionKey == kProductVersionLargerParts && product->ramMBVersion112 != 0) {
    return static_cast<INT>(product->ramMBVersion112);
  }
  return static_cast<INT>(product->ramMB);
}

INT FlashSizeForProduct(DWORD productId, DWORD versionKey) {
  const ModuleProduct* product = FindModuleProduct(productId);
  if (product == nullptr) return -1;
  // Flash has its own 0 test, so a row may enlarge one size and leave the other as it was.
  if (versionKey == kProductVersionLargerParts && product->flashMBVersion112 != 0) {
    return static_cast<INT>(product->flashMBVersion112);
  }
  return static_cast<INT>(product->flashMB);
}
