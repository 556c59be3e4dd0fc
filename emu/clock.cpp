// The camera's clock and the host side of the bus: STC and frame numbers for
// the payload headers, and the completion jitter of the host.
#include <cmath>

#include "emu_internal.h"

namespace zelvo_emu {

// rate_ is in ticks per nanosecond with the drift folded in: 48 MHz at +100 ppm gives 0.0480048,
// so stc() needs a single multiplication.
ClockModel::ClockModel(const DeviceClock& c, uint32_t frequency, Clock::time_point origin)
    : frequency_(frequency),
      offset_(c.offset),
      rate_(frequency * (1.0 + c.drift_ppm * 1e-6) * 1e-9),
      sof_offset_(c.sof_offset),
      delay_(std::chrono::duration_cast<Clock::duration>(c.capture_delay)),
      origin_(origin) {}

uint32_t ClockModel::stc(Clock::time_point t) const {
  const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin_).count());
  const double ticks = std::floor(ns * rate_);
  // Modulo 2^32 also for times before the origin.
  const double wrapped = ticks - std::floor(ticks / 4294967296.0) * 4294967296.0;
  // The wrapped count is below 2^32, so the cast is defined, and adding the offset wraps as
  // unsigned arithmetic does.
  return offset_ + uint32_t(wrapped);
}

uint16_t ClockModel::sof(Clock::time_point t) const {
  const auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin_).count();
  // Integer division truncates toward zero, so negative times are shifted first to round down: -1
  // ns gives frame -1, not 0. The value named ms holds nanoseconds.
  const int64_t frame = ms >= 0 ? ms / 1000000 : (ms - 999999) / 1000000;
  return uint16_t((int64_t(sof_offset_) + frame) & 0x7FF);
}

namespace detail {

Clock::duration JitterModel::draw() {
  if (spec.max.count() <= 0 && spec.burst_chance <= 0) return Clock::duration::zero();
  if (!seeded) {
    rng.seed(spec.seed);
    seeded = true;
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::chrono::duration<double, std::micro> extra(unit(rng) * double(spec.max.count()));
  // A burst replaces the uniform delay drawn above instead of adding to it.
  if (spec.burst_chance > 0 && unit(rng) < spec.burst_chance) extra = spec.burst;
  return std::chrono::duration_cast<Clock::duration>(extra);
}

Clock::duration service_interval(Speed speed, uint8_t bInterval) {
  // Clamped to 1..16, then used as a power of two: 4 at high speed gives 8 * 125 us = 1 ms.
  const unsigned exponent = bInterval < 1 ? 0 : bInterval > 16 ? 15 : unsigned(bInterval - 1);
  const auto unit = (speed == Speed::Low || speed == Speed::Full) ? std::chrono::microseconds(1000)
                                                                   : std::chrono::microseconds(125);
  return std::chrono::duration_cast<Clock::duration>(unit * (1u << exponent));
}

}  // namespace detail
}  // namespace zelvo_emu
