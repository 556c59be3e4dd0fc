// Misbehaviours of real cameras as settings: halted endpoints, the request
// error code after a stall, control requests held until the test answers,
// probe blocks of another version than stated, lost payloads, a stuck FID and
// EOF on a payload of its own.
#include <algorithm>

#include "emu_internal.h"

namespace zelvo_emu {

using namespace detail;

void Device::stall_endpoint(uint8_t ep, int clears) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu());
  impl_->eps[ep].halted = clears < 0 ? -1 : clears;
  impl_->wake();
}

uint64_t Device::halts_cleared(uint8_t ep) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu());
  auto it = impl_->eps.find(ep);
  return it == impl_->eps.end() ? 0 : it->second.clears;
}

void Device::request_error_code(uint8_t code) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu());
  impl_->stall_code = code;
}

size_t Device::held_requests() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu());
  const auto& urbs = impl_->urbs;
  return size_t(std::count_if(urbs.begin(), urbs.end(), [](const Urb& u) { return u.held && !u.ready; }));
}

void Device::answer_held(const Reply& r) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu());
  ClientMemory scope;
  for (Urb& urb : impl_->urbs) {
    if (!urb.held || urb.ready) continue;  // discarded or shut down meanwhile
    urb.held = false;
    auto* b = static_cast<uint8_t*>(urb.u->buffer);
    const Setup s = setup_of(b);
    int status = 0, actual = 0;
    impl_->settle(s, r, out_data_of(s, b + 8), b + 8, &status, &actual);
    urb.ready = status != Impl::kSilentStatus;
    urb.u->status = urb.ready ? status : 0;
    urb.u->actual_length = actual;
  }
  impl_->wake();
}

void UvcModel::speak_uvc(uint16_t bcdUVC) {
  std::lock_guard<std::recursive_mutex> lock(device_mutex(*dev_));
  speak_uvc_ = bcdUVC;
}

VideoSource& VideoSource::lose_payload(uint32_t frame, uint32_t index) {
  std::lock_guard<std::recursive_mutex> lock(device_mutex(*dev_));
  lost_.insert({frame, index});
  return *this;
}

VideoSource& VideoSource::stuck_fid(bool on) {
  std::lock_guard<std::recursive_mutex> lock(device_mutex(*dev_));
  stuck_fid_ = on;
  return *this;
}

VideoSource& VideoSource::eof_alone(bool on) {
  std::lock_guard<std::recursive_mutex> lock(device_mutex(*dev_));
  eof_alone_ = on;
  return *this;
}

}  // namespace zelvo_emu
