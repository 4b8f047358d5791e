// The maker's module catalogue: product ids with their SoC, RAM and flash
// sizes, and for i.MX6 products the class that decides the processor id
// (0x200 + class - 1).
#pragma once

#include "ce/types.h"

struct ModuleProduct {
  DWORD productId;
  INT socId;
  DWORD imx6Class;  // 1 to 4 for i.MX6 products, 0 otherwise
  DWORD ramMB;
  DWORD flashMB;
  // Sizes of the modules of version 1.1, variant 2 of this product (a later
  // assembly with larger parts); 0 where that version is built as the others.
  DWORD ramMBVersion112;
  DWORD flashMBVersion112;
  const char* name;
};

// The catalogue, ended by a row with productId 0.
extern const ModuleProduct kModuleProducts[];

// The product of `productId`, or null when it is not in the catalogue.
const ModuleProduct* FindModuleProduct(DWORD productId);

// The class (1 to 4) of an i.MX6 product id; 0 when the id is not an i.MX6 product.
DWORD Imx6ProductClass(DWORD productId);

// The one i.MX7 product that keeps its sections on eMMC instead of raw NAND.
constexpr DWORD EmmcProductId = 0x0C30;

// The version key of the size rule: variant + major * 0x100 + minor * 0x10.
constexpr DWORD kProductVersionLargerParts = 0x112;

// RAM and flash size in MB of a product of the given version key; -1 for a
// product not in the catalogue.
INT RamSizeForProduct(DWORD productId, DWORD versionKey);
INT FlashSizeForProduct(DWORD productId, DWORD versionKey);
