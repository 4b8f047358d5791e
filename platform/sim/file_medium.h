// A medium kept in one image file. Image files are sparse: a new image costs
// no disk until it is written, and unwritten bytes read as 0x00.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "sim/medium.h"

namespace nimbrel::sim {

class FileMedium : public Medium {
 public:
  // Opens an existing image for reading and writing. Fails, with *error
  // naming the file and the problem, when the file is missing, cannot be
  // opened or is not exactly `expected_size` bytes long.
  static std::unique_ptr<FileMedium> Open(const std::filesystem::path& path, uint64_t expected_size,
                                          std::string* error);
  // Creates (or empties) the image and makes it `size` bytes of 0x00
  // without allocating them. Fails with *error naming the file.
  static std::unique_ptr<FileMedium> Create(const std::filesystem::path& path, uint64_t size, std::string* error);

  ~FileMedium() override;
  FileMedium(const FileMedium&) = delete;
  FileMedium& operator=(const FileMedium&) = delete;

  uint64_t size() const override { return size_; }
  // One host read or write for the whole range (repeated only when the host
  // moves fewer bytes than asked).
  bool Read(uint64_t offset, void* buffer, size_t length) override;
  bool Write(uint64_t offset, const void* buffer, size_t length) override;
  // Punches a hole in the image file.
  bool Zero(uint64_t offset, uint64_t length) override;
  // fdatasync of the image file.
  bool Flush() override;

  const std::filesystem::path& path() const { return path_; }

 private:
  FileMedium(std::filesystem::path path, int fd, uint64_t size);
  bool InRange(uint64_t offset, size_t length) const;

  std::filesystem::path path_;
  int fd_;
  uint64_t size_;
};

}  // namespace nimbrel::sim
