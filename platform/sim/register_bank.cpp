/*
 * Decodes guest accesses against a table of register specs and holds one 32-bit value for each
 * entry. The constructor builds an index by offset that both sides use: Read and Write go through
 * Find, which also resolves aliases, while the model's Get and Set look up the plain offset. Guest
 * accesses that match no register or have the wrong width are reported to the log and change
 * nothing. Write applies the masks and answers the value before and after, so that the model can
 * react.
 */
#include "sim/register_bank.h"

namespace nimbrel::sim {

RegisterBank::RegisterBank(std::string model, std::span<const RegisterSpec> specs, GuestErrorLog& log)
    : model_(std::move(model)), specs_(specs), log_(log), values_(specs.size()) {
  for (size_t i = 0; i < specs_.size(); ++i) {
    const size_t slot = specs_[i].offset / 4;
    if (index_.size() <= slot) index_.resize(slot + 1, -1);
    index_[slot] = static_cast<int>(i);
  }
  Reset();
}

void RegisterBank::Reset() {
  for (size_t i = 0; i < specs_.size(); ++i) values_[i] = specs_[i].reset;
}

int RegisterBank::IndexOf(uint32_t offset) const {
  if (offset % 4 != 0 || offset / 4 >= index_.size()) return -1;
  return index_[offset / 4];
}

const RegisterSpec* RegisterBank::Find(uint32_t offset, Alias* alias) const {
  const uint32_t base = offset & ~0xFu;
  const uint32_t step = offset & 0xFu;
  // A register defined at the offset itself comes before an alias of the one at the 16-byte base.
  const int exact = IndexOf(offset);
  if (exact >= 0) {
    *alias = Alias::kNone;
    return &specs_[exact];
  }
  const int index = IndexOf(base);
  if (index < 0 || !specs_[index].aliases || (step != 4 && step != 8 && step != 0xC)) return nullptr;
  *alias = step == 4 ? Alias::kSet : step == 8 ? Alias::kClear : Alias::kToggle;
  return &specs_[index];
}

uint32_t RegisterBank::Read(uint32_t offset, uint32_t width_bytes) {
  Alias alias = Alias::kNone;
  const RegisterSpec* spec = Find(offset, &alias);
  if (spec == nullptr) {
    log_.Reportf(model_, "read of 0x%03x, where no register is", offset);
    return 0;
  }
  if (width_bytes != spec->width_bytes) {
    log_.Reportf(model_, "%u-byte read of %s, a %u-byte register", width_bytes, spec->name, spec->width_bytes);
    return 0;
  }
  return values_[spec - specs_.data()];
}

RegisterBank::WriteResult RegisterBank::Write(uint32_t offset, uint32_t value, uint32_t width_bytes) {
  WriteResult result;
  Alias alias = Alias::kNone;
  const RegisterSpec* spec = Find(offset, &alias);
  if (spec == nullptr) {
    log_.Reportf(model_, "write of 0x%08x to 0x%03x, where no register is", value, offset);
    return result;
  }
  if (width_bytes != spec->width_bytes) {
    log_.Reportf(model_, "%u-byte write of %s, a %u-byte register", width_bytes, spec->name, spec->width_bytes);
    return result;
  }
  // A reference, so the old value has to be copied before the switch changes it.
  uint32_t& current = values_[spec - specs_.data()];
  const uint32_t before = current;
  switch (alias) {
    case Alias::kNone:
      // With writable 0x0F, write_one_to_clear 0x10 and a current value of 0x13, writing 0x15
      // first merges to 0x15, then the written 0x10 clears its bit and leaves 0x05.
      current = ((current & ~spec->writable) | (value & spec->writable)) & ~(value & spec->write_one_to_clear);
      break;
    case Alias::kSet:
      current |= value & spec->writable;
      break;
    case Alias::kClear:
      current &= ~(value & (spec->writable | spec->write_one_to_clear));
      break;
    case Alias::kToggle:
      current ^= value & spec->writable;
      break;
  }
  result.spec = spec;
  result.alias = alias;
  result.before = before;
  result.after = current;
  return result;
}

uint32_t RegisterBank::Get(uint32_t offset) const {
  const int index = IndexOf(offset);
  return index < 0 ? 0 : values_[index];
}

void RegisterBank::Set(uint32_t offset, uint32_t value) {
  const int index = IndexOf(offset);
  if (index >= 0) values_[index] = value;
}

}  // namespace nimbrel::sim
