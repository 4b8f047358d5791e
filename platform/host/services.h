// The services behind the CE calls of a running session. A session (see
// session.h) fills these slots when it opens a module and empties them when
// it ends; a unit test may fill only the slots it needs. A CE call whose
// service is missing fails with ERROR_NOT_READY.
#pragma once

#include <functional>
#include <string_view>

#include "ce/types.h"

namespace nimbrel::sim {
class Device;
class Bsp;
class PhysicalMemory;
class Cpu;
class Registry;
class StorageManager;
}  // namespace nimbrel::sim

namespace nimbrel::host {

class FileNamespace;
class DebugOutput;

struct Services {
  FileNamespace* files = nullptr;
  // Finds the device a CreateFileW name ("DSK1:") opens, without regard to case.
  std::function<sim::Device*(std::u16string_view name)> find_device;
  sim::Bsp* bsp = nullptr;
  sim::PhysicalMemory* memory = nullptr;
  sim::Cpu* cpu = nullptr;
  DebugOutput* debug = nullptr;
  sim::Registry* registry = nullptr;
  sim::StorageManager* storage = nullptr;
  // Time: Sleep is real unless a test runs the module on a clock of its own
  // (which may record the waits and return at once). Set before threads run.
  std::function<void(DWORD milliseconds)> sleep;
};

// The process's services. Set up on the main thread before the system runs;
// read from any thread while it runs.
Services& CurrentServices();

}  // namespace nimbrel::host
