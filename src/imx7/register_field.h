// A field of a hardware register or DMA word, for the i.MX7 NAND blocks'
// field headers (apbh_registers.h, apbh_command.h, gpmi_registers.h,
// bch_registers.h). Their names: HW_ a register's offset, BM_ the mask of a
// one-bit field, BF_ a wider field (a RegisterField), BV_ a named value of a
// field. The driver builds every word from them and the simulator's models
// decode with the same names, so a field is stated once.
#pragma once

#include "ce/types.h"

struct RegisterField {
  DWORD shift;  // the field's lowest bit
  DWORD width;  // in bits

  constexpr DWORD Mask() const { return (width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u) << shift; }
  // `value` in the field's place; bits beyond the field's width are dropped.
  constexpr DWORD Put(DWORD value) const { return (value << shift) & Mask(); }
  constexpr DWORD Get(DWORD word) const { return (word & Mask()) >> shift; }
  // The field's bit `index`, for fields with one bit per channel or chip select.
  constexpr DWORD Bit(DWORD index) const { return Put(1u << index); }
};
