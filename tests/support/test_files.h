// Host files for tests: a temporary directory that removes itself, and
// whole-file reads and writes.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace nimbrel::testing {

// Where temporary folders cost no disk I/O: shared memory when the host has
// it, else /tmp.
inline std::string MemoryBackedTempParent() {
  std::error_code ignored;
  return std::filesystem::is_directory("/dev/shm", ignored) ? "/dev/shm" : "/tmp";
}

class TempDir {
 public:
  // A new folder inside `parent`.
  explicit TempDir(const std::string& parent = "/tmp") {
    std::string pattern = parent + "/nimbrel-test-XXXXXX";
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr) {
      std::fprintf(stderr, "test fixture: mkdtemp failed\n");
      std::abort();
    }
    path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` as the whole file, making its folders first.
inline void WriteHostFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The whole file; empty when it cannot be read.
inline std::string ReadHostFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every folder and file below `root`, by relative path, with the file's
// bytes ("/" for a folder).
inline std::map<std::string, std::string> HostTree(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const std::filesystem::directory_entry& e : std::filesystem::recursive_directory_iterator(root)) {
    tree[std::filesystem::relative(e.path(), root).string()] = e.is_directory() ? "/" : ReadHostFile(e.path());
  }
  return tree;
}

}  // namespace nimbrel::testing
