// The Vybrid boot ROM's reading of the bootloader and the bootloader's of
// the config block, over pages laid down with the test-side encoder: what
// is taken, and what is missing, torn or damaged and why.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sim/vybrid/boot_rom.h"
#include "vybrid_flash_fixture.h"

namespace nimbrel::testing {
namespace {

using BootRomTest = VybridFlashTest;

// In decimal this is 1061158912, the image address that one of the expected details below spells
// out.
constexpr uint32_t kBase = 0x3F400000;  // where the image's byte 0 is loaded

// Writes four bytes, lowest first, with no bounds check, so `at + 4` must lie within `bytes`. The
// entry word 0x3F401000 becomes 00 10 40 3F.
void PutLe(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// An image of `bytes` bytes whose vector table at 0x400 (tag 0xD1, length
// 0x20, version 0x41) points to boot data at 0x420 giving `declared`.
Bytes ImageWithHeader(size_t bytes, uint32_t declared, uint32_t seed) {
  // The pattern goes in first because the header fields overwrite parts of it. `bytes` must be at
  // least 0x42C, the end of the last field.
  Bytes image = PatternBytes(bytes, seed);
  // The length stands high byte first (00 20), unlike the little-endian words that follow.
  const uint8_t header[] = {0xD1, 0x00, 0x20, 0x41};
  std::copy(header, header + 4, image.begin() + 0x400);
  PutLe(image, 0x404, kBase + 0x1000);  // entry
  PutLe(image, 0x408, 0);
  PutLe(image, 0x40C, 0);               // no DCD
  // The table holds load addresses rather than offsets into the image, hence `kBase` in each
  // pointer.
  PutLe(image, 0x410, kBase + 0x420);   // boot data
  PutLe(image, 0x414, kBase + 0x400);   // self
  PutLe(image, 0x418, 0);
  PutLe(image, 0x41C, 0);
  PutLe(image, 0x420, kBase);           // start
  // `declared` is independent of `bytes`, so a case can claim more than it lays down.
  PutLe(image, 0x424, declared);        // length
  PutLe(image, 0x428, 0);               // plugin
  return image;
}

TEST_F(BootRomTest, Bootloader) {
  // Lays `image` page by page into `blocks`, leaving out the pages listed.
  auto lay = [this](const Bytes& image, const std::vector<uint32_t>& blocks, const std::vector<uint32_t>& skip) {
    for (size_t at = 0, i = 0; at < image.size(); at += kVyData, ++i) {
      // `blocks` gives the physical block for each 64 pages of image. With {1, 3}, image page 68
      // goes to 3 * 64 + 4 = 196, block 3 page 4.
      const uint32_t page = blocks[i / kVyPagesPerBlock] * kVyPagesPerBlock + i % kVyPagesPerBlock;
      // `skip` holds flash page numbers, so 74 is block 1 page 10. A skipped page still uses up
      // its part of the image, which leaves a gap and does not shift the later pages.
      if (std::find(skip.begin(), skip.end(), page) != skip.end()) continue;
      const size_t n = std::min<size_t>(kVyData, image.size() - at);
      PutPage(page, Bytes(image.begin() + at, image.begin() + at + n));
    }
  };
  // One block of 64 pages and 5 more, so the last page is page 4 of the second block used.
  const Bytes plain = PatternBytes(kVyBlockBytes + 5 * kVyData, 1);  // 69 pages
  // The declared 6145 bytes are three pages and one byte, so the fourth page (flash page 67) is
  // needed for that single byte.
  const Bytes headed = ImageWithHeader(4 * kVyData, 3 * kVyData + 1, 2);
  struct Case {
    const char* what;
    std::function<void()> put;
    std::vector<uint32_t> bad;
    sim::BootFind state;
    std::string detail;
    Bytes image;  // kTaken
  };
  Bytes plain_pages = plain;
  plain_pages.resize(70 * kVyData - kVyData, 0xFF);
  Bytes short_pages = PatternBytes(3 * kVyData - 5, 3);
  // Copied before the padding: 6139 bytes are laid down, but without a header to give the length
  // the find returns whole pages, 6144 bytes with 0xFF at the end.
  const Bytes short_image = short_pages;
  short_pages.resize(3 * kVyData, 0xFF);
  const Case cases[] = {
      {"blank", [] {}, {}, sim::BootFind::kMissing, "blocks 1-9: the first good block is blank", {}},
      {"a short image without a header", [&] { lay(short_image, {1}, {}); }, {}, sim::BootFind::kUnsure,
       "block 1 of 1-9: 3 pages decode (no boot header: a write cut inside block 1 would look the same)", short_pages},
      {"two blocks, block 2 bad", [&] { lay(plain, {1, 3}, {}); }, {2}, sim::BootFind::kTaken,
       "blocks 1 3 of 1-9: 69 pages decode, 1 bad blocks skipped", plain_pages},
      {"a gap in the first block", [&] { lay(plain, {1, 2}, {74, 75}); }, {}, sim::BootFind::kTorn,
       "torn: block 1 page 10 erased, the image runs to block 2 page 4 (a write cut short)", {}},
      {"the first good block left out", [&] {
         lay(plain, {1, 2}, {});
         // A failed ASSERT here leaves only this lambda, and the case's checks still run.
         ASSERT_TRUE(driver_->EraseRaw(1));
       }, {}, sim::BootFind::kTorn,
       "torn: block 1 page 0 erased, block 2 page 4 programmed (a write that stopped before its first block)", {}},
      {"a boot header's length", [&] { lay(headed, {1}, {}); }, {}, sim::BootFind::kTaken,
       "block 1 of 1-9: 4 pages decode (boot header: 6145 bytes)", Bytes(headed.begin(), headed.begin() + 6145)},
      {"a boot header's length not all there", [&] { lay(headed, {1}, {67}); }, {}, sim::BootFind::kTorn,
       "torn: block 1 page 3 erased, the image runs to block 1 page 3 (a write cut short)", {}},
      {"a boot header reaching the config block", [&] {
         // Four blocks are declared, 4 * 131072 = 524288 bytes. With block 2 bad and the config
         // block in 5, only blocks 1, 3 and 4 remain, 393216 bytes.
         lay(ImageWithHeader(kVyData, 4 * kVyBlockBytes, 4), {1}, {});
         PutConfigBlock(5);
       }, {2}, sim::BootFind::kDamaged,
       "the boot header declares 524288 bytes, more than blocks 1 3 4 of 1-9 below the config block in block 5 hold", {}},
      {"a boot header with its boot data elsewhere", [&] {
         Bytes image = ImageWithHeader(kVyData, 100, 5);
         // Moves only the start word, by 2048, so it disagrees with the address that the untouched
         // self pointer implies.
         PutLe(image, 0x420, kBase + 0x800);
         lay(image, {1}, {});
       }, {}, sim::BootFind::kDamaged,
       "block 1 page 0: a boot header, but its boot data start 1061160960 is not the image's address 1061158912", {}},
      {"a first page that does not decode", [&] {
         lay(plain, {1, 2}, {});
         Bytes zeros(kVyData, 0);
         // Page 64 is block 1 page 0. Programming can only clear bits, so the zeros go over the
         // data while the parity in the spare bytes still belongs to the old data.
         ASSERT_TRUE(driver_->ProgramRaw(64, 0, zeros.data(), 64));  // 512 bits of chunk 0 cleared
       }, {}, sim::BootFind::kDamaged, "block 1 page 0 does not decode", {}},
      {"the config block in the first good block", [&] { PutConfigBlock(5); }, {1, 2, 3, 4}, sim::BootFind::kMissing,
       "blocks 1-9: the first good block, 5, holds the config block", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to precede `put`, or the case would write over the pages of the one before.
    Renew(c.bad);
    c.put();
    const sim::VybridBootloaderFind find = sim::FindVybridBootloader(*driver_);
    EXPECT_EQ(find.state, c.state) << find.detail;
    EXPECT_EQ(find.detail, c.detail);
    // The expected image is empty for missing, torn and damaged finds, but the unsure case returns
    // its pages too.
    EXPECT_EQ(find.image, c.image);
  }
}

TEST_F(BootRomTest, ConfigBlock) {
  // 8208 bytes are four full pages and 16 bytes, so the record needs a fifth page and four of five
  // still count as torn.
  Bytes record = PatternBytes(8208, 6);
  // The marker fills the record's first 16 bytes and is what tells it from other data.
  std::copy(kNandConfigMarker, kNandConfigMarker + 16, record.begin());
  auto lay = [this, &record](uint32_t block, uint32_t pages) {
    // `pages` must not exceed 5: at p = 5 the offset 10240 is past the record and the unsigned
    // subtraction below would wrap.
    for (uint32_t p = 0; p < pages; ++p) {
      const size_t at = size_t{p} * kVyData;
      const size_t n = std::min<size_t>(kVyData, record.size() - at);
      PutPage(block * kVyPagesPerBlock + p, Bytes(record.begin() + at, record.begin() + at + n));
    }
  };
  struct Case {
    const char* what;
    std::function<void()> put;
    std::vector<uint32_t> bad;
    sim::BootFind state;
    uint32_t block;
    std::string detail;
  };
  const Case cases[] = {
      {"whole in block 5", [&] { lay(5, 5); }, {}, sim::BootFind::kTaken, 5, "block 5: marker KAVOLINCONFIGBLK"},
      {"two of five pages", [&] { lay(5, 2); }, {}, sim::BootFind::kTorn, 5,
       "block 5: marker KAVOLINCONFIGBLK, torn: 2 of the record's 5 pages decode (a write cut short)"},
      {"four of five pages", [&] { lay(5, 4); }, {}, sim::BootFind::kTorn, 5,
       "block 5: marker KAVOLINCONFIGBLK, torn: 4 of the record's 5 pages decode (a write cut short)"},
      {"none", [] {}, {}, sim::BootFind::kMissing, 0, "block 5: first page erased, the search ends there"},
      {"block 5 bad, whole in block 6", [&] { lay(6, 5); }, {5}, sim::BootFind::kTaken, 6,
       "block 6: marker KAVOLINCONFIGBLK"},
      {"block 5 other data, whole in block 7", [&] {
         // Blocks 5 and 6 both need a programmed first page, because an erased one ends the search
         // before block 7.
         PutPage(5 * kVyPagesPerBlock, PatternBytes(kVyData, 7));
         PutPage(6 * kVyPagesPerBlock, PatternBytes(kVyData, 8));
         lay(7, 5);
       }, {}, sim::BootFind::kTaken, 7, "block 7: marker KAVOLINCONFIGBLK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Renew(c.bad);
    c.put();
    const sim::VybridConfigFind find = sim::FindVybridConfigBlock(*driver_);
    EXPECT_EQ(find.state, c.state);
    // A torn record still reports its block; only a missing one gives 0.
    EXPECT_EQ(find.block, c.block);
    EXPECT_EQ(find.detail, c.detail);
    // A torn record comes back empty, never as the pages that did decode.
    EXPECT_EQ(find.record, c.state == sim::BootFind::kTaken ? record : Bytes{});
  }
}

}  // namespace
}  // namespace nimbrel::testing
