// The registers of a register-level device model, described as a table and
// kept in one bank: reset values, the bits a program may write, the bits a
// write of one clears, the SET/CLR/TOG aliases at +4/+8/+0xC, and the access
// width each register takes.
//
// A model owns a bank, answers its window's reads and writes through it, and
// reacts to what a write changed (WriteResult). Bits the hardware drives
// (status, completion flags, handshake bits) are set by the model with Set;
// a program changes only the writable and write-one-to-clear bits. An access
// the bank does not hold (no register there, an alias of a register without
// aliases, a wrong width) is a guest error: a read answers 0, a write is
// ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/guest_error_log.h"

namespace nimbrel::sim {

struct RegisterSpec {
  const char* name;
  uint32_t offset;  // of the register itself, a multiple of 4
  uint32_t reset;
  uint32_t writable;            // bits a plain write or a SET/CLR/TOG alias changes
  uint32_t write_one_to_clear;  // bits a written 1 clears (plain write and CLR)
  bool aliases = false;         // SET at +4, CLR at +8, TOG at +0xC
  uint32_t width_bytes = 4;     // the one access width the register takes
};

class RegisterBank {
 public:
  enum class Alias { kNone, kSet, kClear, kToggle };

  // What a guest write did; `spec` is null when the write was refused.
  struct WriteResult {
    const RegisterSpec* spec = nullptr;
    Alias alias = Alias::kNone;
    uint32_t before = 0;
    uint32_t after = 0;
    // The bits the write turned on, and those it turned off.
    uint32_t Raised() const { return after & ~before; }
    uint32_t Lowered() const { return before & ~after; }
  };

  // `specs` must outlive the bank; offsets must not collide with each other's
  // aliases. Starts in the reset state.
  RegisterBank(std::string model, std::span<const RegisterSpec> specs, GuestErrorLog& log);

  // Every register back to its reset value.
  void Reset();

  // Guest accesses by window offset (alias offsets included) and width in
  // bytes. A read through an alias answers the register's value.
  uint32_t Read(uint32_t offset, uint32_t width_bytes = 4);
  WriteResult Write(uint32_t offset, uint32_t value, uint32_t width_bytes = 4);

  // The model's own access by register offset, past every mask. Get of an
  // offset the bank does not hold answers 0; Set of one does nothing.
  uint32_t Get(uint32_t offset) const;
  void Set(uint32_t offset, uint32_t value);
  void SetBits(uint32_t offset, uint32_t bits) { Set(offset, Get(offset) | bits); }
  void ClearBits(uint32_t offset, uint32_t bits) { Set(offset, Get(offset) & ~bits); }
  void ToggleBits(uint32_t offset, uint32_t bits) { Set(offset, Get(offset) ^ bits); }

  // The register a guest offset reaches (alias resolved), or null.
  const RegisterSpec* Find(uint32_t offset, Alias* alias) const;

 private:
  int IndexOf(uint32_t offset) const;

  std::string model_;
  std::span<const RegisterSpec> specs_;
  GuestErrorLog& log_;
  std::vector<uint32_t> values_;
  // Register index by offset / 4 (-1: none), for constant-time decoding.
  std::vector<int> index_;
};

}  // namespace nimbrel::sim
