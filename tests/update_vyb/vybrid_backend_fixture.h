// The Vybrid back end through the update library on a fresh simulated
// Vybrid module, with files in its \USB HD\IMAGES.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/updatelib/update_lib.h"
#include "test_files.h"
#include "vybrid_flash_fixture.h"

namespace nimbrel::testing {

class VybridBackendTest : public VybridFlashTest {
 protected:
  void SetUp() override {
    VybridFlashTest::SetUp();
    handle_ = UpdateLib_Open();
    ASSERT_NE(handle_, nullptr) << std::string(Debug().begin(), Debug().end());
  }
  void TearDown() override {
    if (handle_ != nullptr) UpdateLib_Close(handle_);
    handle_ = nullptr;
    VybridFlashTest::TearDown();
  }

  std::filesystem::path ImagesDir() const { return module_->dir() / "files" / "USB HD" / "IMAGES"; }
  std::u16string Put(const std::string& name, const Bytes& bytes) {
    WriteHostFile(ImagesDir() / name, std::string(bytes.begin(), bytes.end()));
    return u"\\USB HD\\IMAGES\\" + std::u16string(name.begin(), name.end());
  }
  Bytes Read(const std::string& name) {
    const std::string text = ReadHostFile(ImagesDir() / name);
    return Bytes(text.begin(), text.end());
  }
  bool Set(const char16_t* sections, const char16_t* format, const std::u16string& file) {
    return UpdateLib_SetParamString(handle_, u"sections", sections) &&
           UpdateLib_SetParamString(handle_, u"format", format) &&
           UpdateLib_SetParamString(handle_, u"filename", file.c_str());
  }
  BOOL Update(const char16_t* sections, const char16_t* format, const std::string& name, const Bytes& bytes) {
    EXPECT_TRUE(Set(sections, format, Put(name, bytes)));
    return UpdateLib_Update(handle_);
  }
  BOOL Backup(const char16_t* sections, const std::string& name) {
    const std::u16string file = u"\\USB HD\\IMAGES\\" + std::u16string(name.begin(), name.end());
    EXPECT_TRUE(Set(sections, u"raw", file));
    return UpdateLib_Backup(handle_);
  }
  // The data bytes of `count` bytes from `page` on, page after page.
  Bytes DataFrom(uint32_t page, size_t count) {
    Bytes out;
    while (out.size() < count) {
      const Bytes data = Data(page++);
      out.insert(out.end(), data.begin(), data.end());
    }
    out.resize(count);
    return out;
  }
  // Every page of `block` holds its part of `image` from `offset`, as a
  // corrected program of the test-side encoder leaves it; pages past the
  // image stay erased.
  void ExpectBlockHolds(uint32_t block, const Bytes& image, size_t offset) {
    for (uint32_t p = 0; p < kVyPagesPerBlock; ++p) {
      const size_t at = offset + size_t{p} * kVyData;
      const Bytes raw = Raw(block * kVyPagesPerBlock + p);
      if (at >= image.size()) {
        EXPECT_EQ(raw, Bytes(kVyPageBytes, 0xFF)) << "block " << block << " page " << p;
        continue;
      }
      const size_t n = std::min<size_t>(kVyData, image.size() - at);
      ASSERT_EQ(raw, ExpectedVybridPage(image.data() + at, n)) << "block " << block << " page " << p;
    }
  }

  UpdateLibHandle handle_ = nullptr;
};

}  // namespace nimbrel::testing
