// The buses: periodic bandwidth of isochronous alternate settings and the
// usbfs memory limit, as Linux's host controller drivers and usbfs keep them.
#include <cerrno>

#include "emu_internal.h"

namespace zelvo_emu {

size_t default_budget(Speed s) {
  switch (s) {
    case Speed::Low: return 150;     // 80% of 1.5 Mb/s in a 1 ms frame
    case Speed::Full: return 1200;   // 80% of 12 Mb/s in a 1 ms frame
    case Speed::High: return 6000;   // 80% of 480 Mb/s in a 125 us microframe
    case Speed::Super:
    case Speed::SuperPlus: return 56250;  // 90% of 5 Gb/s (8b/10b) in a 125 us interval
  }
  return 6000;
}

namespace {

// What an alternate setting costs per service interval: its isochronous
// endpoints' bytes, averaged over their period.
size_t cost_of(const AltInfo* a) {
  if (!a) return 0;
  size_t bytes = 0;
  for (auto& e : a->endpoints) {
    if (e.type() != 1) continue;
    unsigned shift = e.interval >= 1 && e.interval <= 16 ? e.interval - 1u : 0u;
    size_t period = size_t(1) << shift;
    bytes += (e.interval_bytes() + period - 1) / period;
  }
  return bytes;
}

const AltInfo* alt_of(const Device::Impl& d, int iface, int alt) {
  auto it = d.cfg.interfaces.find(iface);
  if (it == d.cfg.interfaces.end()) return nullptr;
  for (auto& a : it->second)
    if (a.alt == alt) return &a;
  return nullptr;
}

}  // namespace

BusOptions BusModel::bus_of(const Device::Impl& d) const {
  auto it = options.find(d.self->busnum());
  return it == options.end() ? BusOptions{} : it->second;
}

// A bus nobody configured runs at the speed of the device asking.
size_t BusModel::budget_of(const Device::Impl& d) const {
  auto it = options.find(d.self->busnum());
  if (it == options.end()) return default_budget(d.self->spec().speed);
  return it->second.budget ? it->second.budget : default_budget(it->second.speed);
}

size_t BusModel::reserved_on(int busnum) const {
  size_t sum = 0;
  for (auto& kv : reserved)
    if (kv.first.first->self->busnum() == busnum) sum += kv.second;
  return sum;
}

int BusModel::set_interface(Device::Impl& d, int iface, int alt) {
  const auto key = std::make_pair(static_cast<const Device::Impl*>(&d), iface);
  if (bus_of(d).refusal == Refusal::AtFirstSubmit) {
    reserved.erase(key);  // the first URB on the new setting reserves
    return 0;
  }
  const size_t cost = cost_of(alt_of(d, iface, alt));
  const int busnum = d.self->busnum();
  auto it = reserved.find(key);
  const size_t held = it == reserved.end() ? 0 : it->second;
  if (cost > held && reserved_on(busnum) - held + cost > budget_of(d)) return -ENOSPC;
  if (cost)
    reserved[key] = cost;
  else
    reserved.erase(key);
  return 0;
}

void BusModel::release(const Device::Impl& d, int iface) { reserved.erase({&d, iface}); }

void BusModel::forget(const Device::Impl& d) {
  for (auto it = reserved.begin(); it != reserved.end();)
    it = it->first.first == &d ? reserved.erase(it) : std::next(it);
}

int BusModel::submit(Device::Impl& d, int iface, Urb& urb) {
  if (urb.u->type == USBDEVFS_URB_TYPE_ISO && bus_of(d).refusal == Refusal::AtFirstSubmit) {
    const auto key = std::make_pair(static_cast<const Device::Impl*>(&d), iface);
    if (!reserved.count(key)) {
      const size_t cost = cost_of(d.current_alt(iface));
      const int busnum = d.self->busnum();
      if (reserved_on(busnum) + cost > budget_of(d)) return -ENOSPC;
      if (cost) reserved[key] = cost;
    }
  }
  const size_t bytes = urb.u->buffer_length > 0 ? size_t(urb.u->buffer_length) : 0;
  if (memory_limit && memory_used + bytes > memory_limit) return -ENOMEM;
  memory_used += bytes;
  urb.charged = bytes;
  return 0;
}

void BusModel::done(Urb& urb) {
  memory_used -= urb.charged;
  urb.charged = 0;
}

void Bench::set_bus(int busnum, const BusOptions& o) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->buses.options[busnum] = o;
}

BusOptions Bench::bus(int busnum) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  auto it = impl_->buses.options.find(busnum);
  return it == impl_->buses.options.end() ? BusOptions{} : it->second;
}

size_t Bench::bus_reserved(int busnum) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  return impl_->buses.reserved_on(busnum);
}

void Bench::set_usbfs_memory_limit(size_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->buses.memory_limit = bytes;
}

size_t Bench::usbfs_memory_in_use() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  return impl_->buses.memory_used;
}

}  // namespace zelvo_emu
