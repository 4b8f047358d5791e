/*
 * Clears a range through the medium's own Write in pieces of at most 64 KiB, so a failure midway
 * leaves the earlier pieces zeroed.
 */
#include "sim/medium.h"

#include <algorithm>
#include <vector>

namespace nimbrel::sim {

bool Medium::Zero(uint64_t offset, uint64_t length) {
  if (offset > size() || length > size() - offset) return false;
  const std::vector<uint8_t> zeros(std::min<uint64_t>(length, 1u << 16), 0);
  for (uint64_t done = 0; done < length; done += zeros.size()) {
    if (!Write(offset + done, zeros.data(), std::min<uint64_t>(zeros.size(), length - done))) return false;
  }
  return true;
}

}  // namespace nimbrel::sim
