// The NAND driver on a simulated i.MX7 NAND module: a session on a fresh
// module (its NAND hardware in the session's physical memory), raw access to
// the chip's stored pages, and the expected page images built with the
// test-side encoder of the page code (never the models' own).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bch_reference.h"
#include "module_fixture.h"
#include "host/session.h"
#include "sim/board.h"
#include "sim/medium.h"
#include "sim/module.h"
#include "sim/module_config.h"
#include "sim/nand/nand_hardware.h"
#include "src/common/nand_layout_record.h"
#include "src/imx7/cspnand.h"
#include "src/imx7/fmd.h"

namespace nimbrel::testing {

constexpr uint32_t kRawPageBytes = 2160;
constexpr uint32_t kDataBytes = 2048;
using RawPage = std::array<uint8_t, kRawPageBytes>;
using Sector = std::vector<uint8_t>;

// The code's generator as published, bit k = coefficient of x^k (degree 104).
inline constexpr const char* kGeneratorHex = "115f914e07b0c138741c5c4fb23";

// Parity of a code word's message by the test-side encoder (bit-serial
// division, message bits most significant first, remainder most significant
// bit first in 13 bytes).
inline std::array<uint8_t, 13> ReferenceParity(const uint8_t* message, size_t bytes) {
  static const BchReference reference;
  const std::vector<uint8_t> parity = reference.Parity(message, bytes);
  std::array<uint8_t, 13> out{};
  std::copy(parity.begin(), parity.end(), out.begin());
  return out;
}

// Byte positions of the ECC page layout.
struct EccChunk {
  uint32_t message;  // first byte of the code word's message
  uint32_t bytes;    // message bytes (metadata + data for chunk 0)
  uint32_t parity;   // first parity byte
};
constexpr EccChunk kEccChunks[] = {{0, 522, 522}, {535, 512, 1047}, {1060, 512, 1572}, {1585, 512, 2097}};

// The raw page an ECC write of `data` (2048 bytes) and `info` must leave.
inline RawPage ExpectedEccPage(const Sector& data, const SectorInfo& info) {
  RawPage page;
  page.fill(0xFF);
  uint8_t meta[10];
  std::memset(meta, 0xFF, sizeof meta);
  meta[0] = data[1999];
  std::memcpy(meta + 2, &info, sizeof info);
  Sector swapped = data;
  swapped[1999] = 0xFF;
  std::memcpy(page.data(), meta, 10);
  for (int c = 0; c < 4; ++c) std::memcpy(page.data() + kEccChunks[c].message + (c == 0 ? 10 : 0),
                                          swapped.data() + 512 * c, 512);
  for (const EccChunk& c : kEccChunks) {
    const auto parity = ReferenceParity(page.data() + c.message, c.bytes);
    std::memcpy(page.data() + c.parity, parity.data(), parity.size());
  }
  return page;
}

// Bits in which two raw pages differ over one code word (message and parity).
inline int ChunkDistance(const RawPage& a, const RawPage& b, int chunk) {
  const EccChunk& c = kEccChunks[chunk];
  return BitDistance(a.data() + c.message, b.data() + c.message, c.bytes) +
         BitDistance(a.data() + c.parity, b.data() + c.parity, 13);
}

// A raw bit of an ECC code word: bit k counts from the first message bit,
// most significant bit of each byte first, on into the parity.
inline sim::NandBitFlip CodeWordBit(uint32_t page, int chunk, uint32_t k) {
  const EccChunk& c = kEccChunks[chunk];
  const uint32_t byte = k / 8 < c.bytes ? c.message + k / 8 : c.parity + (k / 8 - c.bytes);
  return {page, byte, static_cast<uint8_t>(7 - k % 8)};
}
inline uint32_t CodeWordBits(int chunk) { return (kEccChunks[chunk].bytes + 13) * 8; }

inline RawPage Flipped(RawPage page, const std::vector<sim::NandBitFlip>& flips) {
  for (const auto& f : flips) page[f.byte] ^= static_cast<uint8_t>(1u << f.bit);
  return page;
}

inline Sector PatternSector(uint32_t seed) {
  Sector s(kDataBytes);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : s) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return s;
}

inline SectorInfo MakeInfo(uint32_t reserved1, uint8_t oem, uint8_t bad) {
  SectorInfo info;
  info.dwReserved1 = reserved1;
  info.bOEMReserved = oem;
  info.bBadBlock = bad;
  info.wReserved2 = 0xFFFF;
  return info;
}

inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

class NandDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = std::make_unique<ModuleFixture>(config_);
    hw_ = module_->session().nand();
    ASSERT_NE(hw_, nullptr);
    medium_ = module_->session().module().medium(sim::MediumKind::kNand);
    ASSERT_NE(medium_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) FMD_Deinit(handle_);
  }

  sim::NandFaults& faults() { return hw_->faults(); }

  // Brings the driver up; the layout record lands in layout_.
  bool Init() {
    handle_ = FMD_Init(&layout_);
    return handle_ != nullptr;
  }
  void InitOrDie() { ASSERT_TRUE(Init()) << Narrow(Debug()); }
  void Deinit() {
    FMD_Deinit(handle_);
    handle_ = nullptr;
  }

  std::u16string Debug() const { return module_->Debug(); }
  void ClearDebug() { module_->ClearDebug(); }
  bool DebugHas(const std::string& text) const { return Narrow(Debug()).find(text) != std::string::npos; }

  RawPage Raw(uint32_t page) {
    uint8_t raw[kRawPageBytes];
    EXPECT_TRUE(hw_->chip().LoadPage(page, raw));
    RawPage out;
    std::memcpy(out.data(), raw, sizeof raw);
    return out;
  }
  // Stores raw bytes as the array holds them (the medium keeps them inverted).
  void PutRaw(uint32_t page, uint32_t offset, const uint8_t* bytes, size_t count) {
    std::vector<uint8_t> inverted(bytes, bytes + count);
    for (auto& b : inverted) b = static_cast<uint8_t>(~b);
    ASSERT_TRUE(medium_->Write(uint64_t{page} * kRawPageBytes + offset, inverted.data(), inverted.size()));
  }
  void PutRawPage(uint32_t page, const RawPage& raw) { PutRaw(page, 0, raw.data(), raw.size()); }

  // Tests may change the module before SetUp runs (in their constructor).
  sim::ModuleConfig config_ = sim::PresetConfig(sim::SocKind::kImx7, sim::StorageKind::kNand);
  std::unique_ptr<ModuleFixture> module_;
  sim::Medium* medium_ = nullptr;
  sim::NandHardware* hw_ = nullptr;
  NandLayout layout_{};
  void* handle_ = nullptr;
};

}  // namespace nimbrel::testing
