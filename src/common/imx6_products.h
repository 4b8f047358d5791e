// The maker's i.MX6 module catalogue: product ids in four classes, which
// decide the processor id of an i.MX6 module (0x200 + class - 1).
#pragma once

#include "ce/types.h"

struct Imx6Product {
  DWORD productId;
  DWORD moduleClass;  // 1 to 4
  const char* name;
};

// The class (1 to 4) of an i.MX6 product id; 0 when the id is not in the catalogue.
DWORD Imx6ProductClass(DWORD productId);

// The catalogue, ended by a row with productId 0.
extern const Imx6Product kImx6Products[];
