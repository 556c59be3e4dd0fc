// The UVC model's controls as a real camera keeps them: values outside the
// range it states are refused (stall, request error code "out of range"),
// a bitmap control takes only the bits it offers, and automatic modes mark
// the controls they take over as disabled in GET_INFO.
#include "emu_internal.h"

namespace zelvo_emu {

using namespace detail;

namespace {

// The same number as the next constant but a different thing: this one is an error code that goes
// with a stall, the other a bit inside a GET_INFO byte.
constexpr uint8_t kOutOfRange = 0x04;
constexpr uint8_t kInfoDisabled = 0x04;

// A little-endian number of 1, 2 or 4 bytes, sign-extended when asked.
int64_t number(const Bytes& b, bool is_signed) {
  uint64_t v = 0;
  // From the last byte down, so {0x34, 0x12} gives 0x1234.
  for (size_t i = b.size(); i-- > 0;) v = v << 8 | b[i];
  const unsigned bits = unsigned(8 * b.size());
  // One byte 0xF0 becomes -16 when signed. A signed call needs at least one byte, or the shift
  // count would wrap around.
  if (is_signed && bits < 64 && (v >> (bits - 1)) & 1) v |= ~uint64_t(0) << bits;
  return int64_t(v);
}

bool is_number(const Bytes& b, size_t len) { return b.size() == len && (len == 1 || len == 2 || len == 4); }

}  // namespace

#define LOCK std::lock_guard<std::recursive_mutex> lock_(device_mutex(*dev_))

void UvcModel::res_is_bitmap(uint8_t entity, uint8_t selector) {
  LOCK;
  // Request 0 in the key stands for the control as a whole, not for one of its requests.
  bitmap_res_.insert(control_key(vc_index(entity), selector, 0));
}

void UvcModel::auto_rule(const AutoRule& rule) {
  LOCK;
  auto_rules_.push_back(rule);
  apply_auto_rules();
}

void UvcModel::check_ranges(bool on) {
  LOCK;
  check_ranges_ = on;
}

void UvcModel::field_widths(uint8_t entity, uint8_t selector, std::vector<uint8_t> widths) {
  LOCK;
  widths_[control_key(vc_index(entity), selector, 0)] = std::move(widths);
}

// Pass means the value may be stored. The caller holds the lock.
Reply UvcModel::refuse_value(const Setup& s, const Bytes& out) const {
  if (!check_ranges_) return Reply::pass();
  auto entry = [&](uint8_t request) -> const Bytes* {
    auto it = map_.find(control_key(s.wIndex, s.selector(), request));
    // A limit counts only if it is as long as the value sent, so the field slices below stay
    // inside every block.
    return it == map_.end() || it->second.stall || it->second.value.size() != out.size() ? nullptr
                                                                                        : &it->second.value;
  };
  const Bytes *min = entry(uvc::GET_MIN), *max = entry(uvc::GET_MAX), *res = entry(uvc::GET_RES);
  const uint32_t control = control_key(s.wIndex, s.selector(), 0);
  if (bitmap_res_.count(control)) {
    if (!res || !is_number(out, out.size())) return Reply::pass();
    const uint64_t v = uint64_t(number(out, false)), offered = uint64_t(number(*res, false));
    // Exactly one bit may be set, and it must be offered: with 0x0F offered, 0x02 passes while
    // 0x03, 0x10 and 0 are refused.
    const bool one_bit = v && !(v & (v - 1));
    return one_bit && (v & offered) ? Reply::pass() : Reply::stall(kOutOfRange);
  }
  if (!min || !max) return Reply::pass();
  std::vector<uint8_t> widths = {uint8_t(out.size())};
  auto w = widths_.find(control);
  if (w != widths_.end()) widths = w->second;
  size_t at = 0;
  for (uint8_t width : widths) {
    if (at + width > out.size()) return Reply::pass();
    auto field = [&](const Bytes& b) { return Bytes(b.begin() + long(at), b.begin() + long(at + width)); };
    const Bytes value = field(out), lo_b = field(*min), hi_b = field(*max), step_b = res ? field(*res) : Bytes();
    at += width;
    if (!is_number(value, width)) continue;
    // The sign is inferred from the limits: 0xF0 to 0x10 is backwards as 240 to 16, so it is read
    // as -16 to 16.
    const bool is_signed = number(lo_b, false) > number(hi_b, false);
    const int64_t v = number(value, is_signed), lo = number(lo_b, is_signed), hi = number(hi_b, is_signed);
    if (v < lo || v > hi) return Reply::stall(kOutOfRange);
    if (res) {
      const int64_t step = number(step_b, false);
      // Steps count from the minimum: from 1 in steps of 2, 3 is accepted and 4 refused. A step of
      // zero skips the check and the division.
      if (step > 0 && (v - lo) % step != 0) return Reply::stall(kOutOfRange);
    }
  }
  return Reply::pass();
}

void UvcModel::apply_auto_rules() {
  // Each rule sets or clears the bit, so where two rules govern one control the later one decides.
  for (const AutoRule& r : auto_rules_) {
    auto mode = map_.find(control_key(vc_index(r.entity), r.selector, uvc::GET_CUR));
    auto info = map_.find(control_key(vc_index(r.governed_entity), r.governed_selector, uvc::GET_INFO));
    if (mode == map_.end() || mode->second.value.empty() || info == map_.end() || info->second.value.empty())
      continue;
    uint8_t& caps = info->second.value[0];
    if (mode->second.value[0] & r.auto_bits)
      caps |= kInfoDisabled;
    else
      caps &= uint8_t(~kInfoDisabled);
  }
}

#undef LOCK

}  // namespace zelvo_emu
