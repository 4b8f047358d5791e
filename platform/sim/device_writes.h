// The device writes of a module, counted the same way on every medium: one
// eMMC write request, one NAND program or erase, one flash-driver write or
// erase request. The module owns one counter and every device model asks it,
// at each write, what becomes of that write, so one number names a point of
// a run on any board. Two faults are armed by number (1 = the first device
// write since the module was opened):
//
//   cut power at device write N   writes 1 .. N-1 are carried out; write N is
//                                 cut short (an eMMC request writes its first
//                                 sectors, a NAND program or erase does half
//                                 its work, a flash-driver request does
//                                 nothing) and every later write fails at
//                                 once; the power-cut handler runs right
//                                 after the cut write.
//   refuse device write N         write N fails before any effect (eMMC:
//                                 ERROR_BUSY; NAND: status FAIL; flash
//                                 driver: the request answers failed);
//                                 later writes are carried out.
//
// A test arms them by number from now:
//     sim::DeviceWrites& writes = module.device_writes();
//     writes.CutPowerAt(writes.count() + n);   // or RefuseAt(...)
//     ... run ...
//     writes.Disarm();                          // and the power is back
// and module.conf / `nimbrel-sim create` arm them for a whole run with
// cut_power_at_write / --cut-power-at-write and refuse_write /
// --refuse-write.
//
// A stop asked for from another thread (RequestStop: the tool was told to
// end) is met at the next device write, before the write has any effect or
// is counted: the stop handler runs there, on the thread that writes, at a
// point where every earlier write is whole and none has begun.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace nimbrel::sim {

class DeviceWrites {
 public:
  enum class Fate {
    kCarriedOut,  // the write goes ahead
    kRefused,     // the write fails before any effect
    kCutShort,    // the power goes during this write: the device does part of it, then calls PowerGone
    kPowerOff,    // the power went earlier: the write fails at once
  };

  // Counts the next device write and says what becomes of it. The cut is
  // met before any other fault the device would give the write; a stop
  // asked for is met before anything.
  Fate Next();
  // Called by a device right after the partial effect of the write the
  // power went at (a kCutShort write, or an eMMC request the sector-counting
  // stop cut): runs the power-cut handler.
  void PowerGone();

  void CutPowerAt(uint64_t write) { cut_at_ = write; }
  void RefuseAt(uint64_t write) { refuse_at_ = write; }
  // Clears both faults and brings the power back (later writes go ahead).
  void Disarm();

  // Device writes counted so far, the refused and failed ones included.
  uint64_t count() const { return count_; }
  bool powered_off() const { return powered_off_; }
  std::optional<uint64_t> cut_at() const { return cut_at_; }
  std::optional<uint64_t> refuse_at() const { return refuse_at_; }

  // What the power cut does (the tool saves the module and ends the
  // process); without a handler the run goes on with the power off.
  void SetPowerCutHandler(std::function<void()> handler) { handler_ = std::move(handler); }

  // Any thread: the next device write runs the stop handler first (set
  // before the devices run; the tool's ends the process). Without a handler
  // the stop is ignored.
  void RequestStop() { stop_requested_.store(true); }
  void SetStopHandler(std::function<void()> handler) { stop_handler_ = std::move(handler); }

 private:
  uint64_t count_ = 0;
  bool powered_off_ = false;
  std::optional<uint64_t> cut_at_;
  std::optional<uint64_t> refuse_at_;
  std::function<void()> handler_;
  // Only a flag crosses threads: the handler itself is set before they run.
  std::atomic<bool> stop_requested_{false};
  std::function<void()> stop_handler_;
};

}  // namespace nimbrel::sim
