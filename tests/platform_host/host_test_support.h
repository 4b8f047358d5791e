// Helpers shared by the host platform tests: the host-file helpers and a
// guard that restores the process's services.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/services.h"
#include "test_files.h"

namespace nimbrel::host::testing {

using nimbrel::testing::ReadHostFile;
using nimbrel::testing::TempDir;
using nimbrel::testing::WriteHostFile;


// Puts the services back as they were when the guard was made.
class ServicesGuard {
 public:
  ServicesGuard() : saved_(CurrentServices()) {}
  ~ServicesGuard() { CurrentServices() = saved_; }
  ServicesGuard(const ServicesGuard&) = delete;
  ServicesGuard& operator=(const ServicesGuard&) = delete;

 private:
  Services saved_;
};

}  // namespace nimbrel::host::testing
