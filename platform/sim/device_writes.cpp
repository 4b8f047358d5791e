#include "sim/device_writes.h"

namespace nimbrel::sim {

DeviceWrites::Fate DeviceWrites::Next() {
  if (stop_requested_.load() && stop_handler_) stop_handler_();
  ++count_;
  if (powered_off_) return Fate::kPowerOff;
  if (cut_at_ == count_) {
    powered_off_ = true;
    return Fate::kCutShort;
  }
  return refuse_at_ == count_ ? Fate::kRefused : Fate::kCarriedOut;
}

void DeviceWrites::PowerGone() {
  if (handler_) handler_();
}

void DeviceWrites::Disarm() {
  cut_at_.reset();
  refuse_at_.reset();
  powered_off_ = false;
}

}  // namespace nimbrel::sim
