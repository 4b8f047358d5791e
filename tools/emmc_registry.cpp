/*
 * Decides which of an eMMC module's two registry copies counts as loaded, reading only the user
 * area. The first sectors of both are read up front, and the back end's backup rule says which
 * copy to try first. A copy is taken when its header is valid for the layout and its text matches
 * the stored length and CRC. A valid header with a damaged text is noted in skipped and the other
 * copy gets its turn; if neither passes, copy stays unset.
 */
#include "tools/emmc_registry.h"

#include <vector>

#include "tools/lab_bytes.h"

namespace nimbrel::tools {
namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kRegistryHeaderBytes = 16;

// Reads as many bytes as the vector already holds. Subtracting after the offset test avoids an
// overflow in offset + size.
bool ReadUser(sim::Module& module, uint64_t offset, std::vector<uint8_t>* bytes) {
  sim::Medium& user = module.user_area();
  return offset <= user.size() && bytes->size() <= user.size() - offset && user.Read(offset, bytes->data(), bytes->size());
}

// Whether a copy's text is all there: its length and CRC, as the OS loads it.
std::optional<std::string> CopyTextProblem(sim::Module& module, uint64_t first) {
  std::vector<uint8_t> header(kRegistryHeaderBytes);
  if (!ReadUser(module, first * kSector, &header)) return std::string("beyond the medium or unreadable");
  const uint32_t length = Le32(header.data() + 8);
  // The length comes from the medium, so it is limited before it sizes the buffer below.
  if (length > uint64_t{kEmmcRegistryCopySectors} * kSector - kRegistryHeaderBytes) {
    return "length " + Hex(length) + " larger than the copy";
  }
  std::vector<uint8_t> text(kRegistryHeaderBytes + length);
  if (!ReadUser(module, first * kSector, &text) ||
      Crc32(text.data() + kRegistryHeaderBytes, length) != Le32(header.data() + 12)) {
    return std::string("CRC of the text wrong");
  }
  return std::nullopt;
}

}  // namespace

LoadedRegistryCopy FindLoadedRegistryCopy(sim::Module& module, const EmmcLayout& layout, uint64_t base) {
  LoadedRegistryCopy loaded;
  const uint64_t copies[2] = {base, base + kEmmcRegistryCopySectors};
  std::vector<uint8_t> a(kSector), b(kSector);
  if (!ReadUser(module, copies[0] * kSector, &a) || !ReadUser(module, copies[1] * kSector, &b)) {
    loaded.unreadable = true;
    return loaded;
  }
  const bool valid[2] = {EmmcRegistryCopyValid(layout, a.data()), EmmcRegistryCopyValid(layout, b.data())};
  const int current = EmmcRegistryBackupTakesCopyB(layout, a.data(), b.data()) ? 1 : 0;
  // With current 1 the order is 1, 0: copy B, then A.
  for (int copy : {current, 1 - current}) {
    if (!valid[copy]) continue;
    const std::string name = std::string("copy ") + (copy == 0 ? "A" : "B") + " (user area sector " + Hex(copies[copy]) + ")";
    // The OS of either eMMC board loads a copy only when its text is whole.
    if (const auto problem = CopyTextProblem(module, copies[copy])) {
      loaded.skipped += name + ": " + *problem + "; ";
      continue;
    }
    loaded.copy = copy;
    loaded.sector = copies[copy];
    loaded.number = Le32((copy == 0 ? a : b).data() + 4);
    loaded.name = name;
    return loaded;
  }
  return loaded;
}

}  // namespace nimbrel::tools
