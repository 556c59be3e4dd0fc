// The default UVC camera behind class-specific requests: a byte map of
// controls and the probe/commit state of every streaming interface.
#include <algorithm>

#include "emu_internal.h"

namespace zelvo_emu {

using namespace detail;

namespace {
using detail::control_key;
uint32_t key(uint16_t wIndex, uint8_t selector, uint8_t request) { return control_key(wIndex, selector, request); }
constexpr size_t kStillLength = 11;
}  // namespace

// The mutex is recursive because locked methods call each other: vs() under a lock negotiates, and
// that calls payload_size(), which locks again.
#define LOCK std::lock_guard<std::recursive_mutex> lock_(device_mutex(*dev_))

uint16_t UvcModel::vc_index(uint8_t entity) const {
  int vc = device_config(*dev_).vc_interface;
  // The entity goes in the high byte and the interface in the low one, as in wIndex: entity 2 on
  // interface 0 gives 0x0200. Without a VideoControl interface the low byte is 0.
  return uint16_t((entity << 8) | (vc < 0 ? 0 : vc));
}

void UvcModel::set(uint8_t entity, uint8_t selector, uint8_t request, Bytes value) {
  set_at(vc_index(entity), selector, request, std::move(value));
}

void UvcModel::set_at(uint16_t wIndex, uint8_t selector, uint8_t request, Bytes value) {
  LOCK;
  // Replaces whatever was there, a stall included. The automatic rules are not run here; they
  // follow at the next accepted SET_CUR or the next auto_rule().
  map_[key(wIndex, selector, request)] = {std::move(value), false};
}

void UvcModel::stall(uint8_t entity, uint8_t selector, uint8_t request) {
  stall_at(vc_index(entity), selector, request);
}

void UvcModel::stall_at(uint16_t wIndex, uint8_t selector, uint8_t request) {
  LOCK;
  map_[key(wIndex, selector, request)] = {{}, true};
}

void UvcModel::clear() {
  LOCK;
  // Only the byte map goes. Bitmap marks, field widths, automatic rules and the streaming state
  // stay.
  map_.clear();
}

void UvcModel::define(uint8_t entity, uint8_t selector, Bytes cur, Bytes min, Bytes max, Bytes res,
                      Bytes def, uint8_t info) {
  LOCK;
  const uint16_t w = vc_index(entity);
  // Must be read before cur is moved into the map, since GET_LEN is answered from it.
  const uint16_t len = uint16_t(cur.size());
  map_[key(w, selector, uvc::GET_CUR)] = {std::move(cur)};
  map_[key(w, selector, uvc::GET_MIN)] = {std::move(min)};
  map_[key(w, selector, uvc::GET_MAX)] = {std::move(max)};
  map_[key(w, selector, uvc::GET_RES)] = {std::move(res)};
  map_[key(w, selector, uvc::GET_DEF)] = {std::move(def)};
  map_[key(w, selector, uvc::GET_INFO)] = {{info}};
  map_[key(w, selector, uvc::GET_LEN)] = {{uint8_t(len & 0xFF), uint8_t(len >> 8)}};
}

Bytes UvcModel::get(uint8_t entity, uint8_t selector, uint8_t request) const {
  LOCK;
  auto it = map_.find(key(vc_index(entity), selector, request));
  // Empty for an unknown control and for a stalled one alike.
  return it == map_.end() ? Bytes() : it->second.value;
}

size_t UvcModel::probe_length() const {
  // A version set in speak_uvc_ wins over the descriptor's. It alone decides how long a probe
  // block is on the wire: 26 bytes below 1.10, 34 below 1.50, else 48.
  const uint16_t bcd = speak_uvc_ ? speak_uvc_ : device_config(*dev_).bcdUVC;
  return bcd < 0x0110 ? 26 : bcd < 0x0150 ? 34 : 48;
}

uint32_t UvcModel::payload_size(uint8_t vs_if) const {
  LOCK;
  // Looks up without creating: vs() would negotiate a first block, which asks for the payload size
  // again and comes back here. The order is an explicit size, then the bulk setting, then the
  // largest isochronous endpoint.
  if (const Vs* v = find_vs(vs_if))
    if (v->payload) return v->payload;
  if (dev_->bulk_streaming(vs_if))
    return dev_->spec().bulk_payload_size ? dev_->spec().bulk_payload_size : 16384;
  const ConfigInfo& cfg = device_config(*dev_);
  size_t best = 0;
  auto it = cfg.interfaces.find(vs_if);
  // Takes the best of all alternate settings, not the selected one. An interface without an
  // isochronous endpoint gives 0.
  if (it != cfg.interfaces.end())
    for (auto& a : it->second)
      for (auto& e : a.endpoints)
        if (e.type() == 1) best = std::max(best, e.interval_bytes());
  return uint32_t(best);
}

void UvcModel::set_payload_size(uint8_t vs_if, uint32_t bytes) {
  LOCK;
  vs(vs_if).payload = bytes;
  // Blocks already negotiated keep what they said; new negotiations use the new size.
}

// The device's answer to a probe or commit it is sent: it keeps what it
// supports and fills in the rest.
Bytes UvcModel::negotiate(uint8_t vs_if, const Bytes& in) const {
  // Blocks are kept at the full 48 bytes whatever the version, with short input padded by zeros
  // and long input cut. They are trimmed to probe_length() only on the way out.
  Bytes b(48, 0);
  std::copy(in.begin(), in.begin() + std::min(in.size(), b.size()), b.begin());
  const ConfigInfo& cfg = device_config(*dev_);
  auto sit = cfg.streaming.find(vs_if);
  if (sit == cfg.streaming.end() || sit->second.formats.empty()) return b;
  const StreamingInfo& vs = sit->second;
  const FormatInfo* fmt = vs.format(b[2]);
  // An unknown format index falls back to the first format, an unknown frame index to the format's
  // default frame and then to its first. Host input is thus corrected here, not refused.
  if (!fmt) fmt = &vs.formats[0];
  const FrameInfo* fr = fmt->frame(b[3]);
  if (!fr) fr = fmt->frame(fmt->default_frame);
  if (!fr && !fmt->frames.empty()) fr = &fmt->frames[0];
  b[2] = fmt->index;
  if (fr) {
    b[3] = fr->index;
    uint32_t want = get32(&b[4]), got = fr->default_interval;
    if (!fr->intervals.empty()) {
      if (want) {
        got = fr->intervals[0];
        for (uint32_t i : fr->intervals)
          if ((i > want ? i - want : want - i) < (got > want ? got - want : want - got)) got = i;
      }
    } else if (want) {
      got = std::min(std::max(want, fr->min_interval), fr->max_interval);
      // Rounds down to the step grid after clamping: with a minimum of 100000 and a step of 50000,
      // 230000 becomes 200000.
      if (fr->step) got = fr->min_interval + (got - fr->min_interval) / fr->step * fr->step;
    }
    // No request and no stated default: take the first interval, so that the block has a rate if
    // the descriptor has one.
    if (!got) got = fr->intervals.empty() ? fr->min_interval : fr->intervals[0];
    set32(&b[4], got);
    set32(&b[18], fr->max_buffer);
  }
  set32(&b[22], payload_size(vs_if));
  set32(&b[26], dev_->spec().probe_clock ? dev_->spec().probe_clock : cfg.clock);
  b[30] = 0x03;  // bmFramingInfo: FID required, EOF may be present
  b[31] = b[32] = b[33] = 1;
  // A codec format keeps the host's UVC 1.5 fields (usage, rate control, layout).
  if (!codec_format(fmt->subtype)) std::fill(b.begin() + 34, b.end(), 0);
  return b;
}

Bytes UvcModel::still_negotiate(uint8_t vs_if, const Bytes& in) const {
  Bytes b(kStillLength, 0);
  std::copy(in.begin(), in.begin() + std::min(in.size(), b.size()), b.begin());
  const ConfigInfo& cfg = device_config(*dev_);
  auto sit = cfg.streaming.find(vs_if);
  if (sit == cfg.streaming.end()) return b;
  const StreamingInfo& vs = sit->second;
  const FormatInfo* f = vs.format(b[0]);
  if (!f && !vs.formats.empty()) f = &vs.formats[0];
  if (f) b[0] = f->index;
  const size_t sizes = f ? f->still_sizes.size() : 0;
  // Still sizes count from 1, so 0 and anything past the list become 1. The lookup below can then
  // subtract 1, but only when the list is not empty.
  if (b[1] == 0 || b[1] > sizes) b[1] = 1;
  if (!b[2]) b[2] = 1;
  uint32_t size = 0;
  if (sizes) {
    auto& sz = f->still_sizes[b[1] - 1];
    // 640x480 at 16 bits gives 614400 bytes. A format that states no bits per pixel counts as 16.
    size = uint32_t(sz.first) * sz.second * (f->bpp ? f->bpp : 16) / 8;
  }
  set32(&b[3], size);
  set32(&b[7], payload_size(vs_if));
  return b;
}

UvcModel::Vs& UvcModel::vs(uint8_t vs_if) {
  auto it = vs_.find(vs_if);
  if (it != vs_.end()) return it->second;
  // Made on first use with what the device offers unasked. The commit blocks stay empty, which is
  // how commit() can show that nothing was set yet.
  Vs& v = vs_[vs_if];
  v.probe = negotiate(vs_if, {});
  v.still_probe = still_negotiate(vs_if, {});
  return v;
}

const UvcModel::Vs* UvcModel::find_vs(uint8_t vs_if) const {
  auto it = vs_.find(vs_if);
  return it == vs_.end() ? nullptr : &it->second;
}

Bytes UvcModel::probe(uint8_t vs_if) const {
  LOCK;
  // The cast is there because even a read may have to create the interface's state.
  Bytes b = const_cast<UvcModel*>(this)->vs(vs_if).probe;
  b.resize(probe_length());
  return b;
}

Bytes UvcModel::commit(uint8_t vs_if) const {
  LOCK;
  Bytes b = const_cast<UvcModel*>(this)->vs(vs_if).commit;
  // An empty block stays empty; resizing it would look like a commit of zeros.
  if (!b.empty()) b.resize(probe_length());
  return b;
}

bool UvcModel::committed(uint8_t vs_if) const {
  LOCK;
  const Vs* v = find_vs(vs_if);
  return v && v->committed;
}

Bytes UvcModel::still_probe(uint8_t vs_if) const {
  LOCK;
  return const_cast<UvcModel*>(this)->vs(vs_if).still_probe;
}

Bytes UvcModel::still_commit(uint8_t vs_if) const {
  LOCK;
  return const_cast<UvcModel*>(this)->vs(vs_if).still_commit;
}

int UvcModel::still_triggers(uint8_t vs_if) const {
  LOCK;
  const Vs* v = find_vs(vs_if);
  return v ? v->triggers : 0;
}

void UvcModel::set_probe_limit(uint8_t vs_if, uint8_t request, Bytes block) {
  LOCK;
  vs(vs_if).limits[request] = std::move(block);
}

// VS_PROBE/COMMIT, still probe/commit and trigger of one streaming interface.
Reply UvcModel::streaming_request(const Setup& s, const Bytes& out) {
  const uint8_t iface = s.interface();
  Vs& v = vs(iface);
  const uint8_t sel = s.selector();
  const bool still = sel == uvc::VS_STILL_PROBE_CONTROL || sel == uvc::VS_STILL_COMMIT_CONTROL;
  const size_t len = still ? kStillLength : probe_length();
  auto cut = [&](Bytes b) {
    // Pads with zeros as well as cuts, so a limit set with a shorter block still answers at full
    // length.
    b.resize(len);
    return Reply::bytes(std::move(b));
  };
  auto len_reply = [&] { return Reply::bytes({uint8_t(len & 0xFF), uint8_t(len >> 8)}); };
  switch (sel) {
    case uvc::VS_PROBE_CONTROL:
    case uvc::VS_COMMIT_CONTROL:
    case uvc::VS_STILL_PROBE_CONTROL:
    case uvc::VS_STILL_COMMIT_CONTROL: {
      const bool probe = sel == uvc::VS_PROBE_CONTROL || sel == uvc::VS_STILL_PROBE_CONTROL;
      Bytes& cur = still ? (probe ? v.still_probe : v.still_commit) : (probe ? v.probe : v.commit);
      switch (s.bRequest) {
        case uvc::SET_CUR:
          if (s.wLength != len) return Reply::stall();  // devices refuse a block of the wrong size
          // What is kept is the negotiated block, not the one sent, so the host's next GET_CUR
          // shows what it really got.
          cur = still ? still_negotiate(iface, out) : negotiate(iface, out);
          if (sel == uvc::VS_COMMIT_CONTROL) v.committed = true;
          return Reply::ok();
        case uvc::GET_CUR:
          // Reading a commit that was never set fills the block but leaves the committed flag
          // alone. Ask committed(), not commit(), whether the host has chosen.
          if (cur.empty()) cur = still ? still_negotiate(iface, {}) : negotiate(iface, {});
          return cut(cur);
        case uvc::GET_LEN:
          return len_reply();
        case uvc::GET_INFO:
          return Reply::bytes({0x03});
        case uvc::GET_MIN:
        case uvc::GET_MAX:
        case uvc::GET_DEF:
        case uvc::GET_RES: {
          if (!still) {
            // Limits set by set_probe_limit() serve probe and commit alike. Still controls do not
            // use them.
            auto it = v.limits.find(s.bRequest);
            if (it != v.limits.end()) return cut(it->second);
          }
          Bytes b = still ? still_negotiate(iface, {}) : negotiate(iface, {});
          if (!still && s.bRequest == uvc::GET_MAX) set16(&b[12], 10000);  // wCompQuality
          if (s.bRequest == uvc::GET_RES) std::fill(b.begin(), b.end(), 0);
          return cut(b);
        }
      }
      return Reply::stall();
    }
    case uvc::VS_STILL_IMAGE_TRIGGER_CONTROL:
      switch (s.bRequest) {
        case uvc::SET_CUR:
          if (s.wLength != 1) return Reply::stall();
          // Other values are accepted but trigger nothing.
          if (!out.empty() && out[0] == 1) {
            ++v.triggers;
            device_still_triggered(*dev_, iface);
          }
          return Reply::ok();
        case uvc::GET_CUR: return Reply::bytes({0});
        case uvc::GET_LEN: return Reply::bytes({1, 0});
        case uvc::GET_INFO: return Reply::bytes({0x03});
      }
      return Reply::stall();
  }
  return Reply::stall();
}

Reply detail::uvc_class_request(UvcModel& m, const Setup& s, const Bytes& out) {
  if ((s.bmRequestType & 0x1F) != 1) return Reply::pass();  // only interface recipients
  // The map comes first, so a stored entry or stall overrides the built-in answer, also on a
  // streaming interface. An entry under SET_CUR itself answers the write without storing the data.
  auto it = m.map_.find(key(s.wIndex, s.selector(), s.bRequest));
  if (it != m.map_.end()) {
    if (it->second.stall) return Reply::stall();
    return Reply::bytes(it->second.value);
  }
  if (s.bRequest == uvc::SET_CUR) {
    auto cur = m.map_.find(key(s.wIndex, s.selector(), uvc::GET_CUR));
    if (cur != m.map_.end() && !cur->second.stall) {
      // The stored value fixes the control's length; a write of another length is stalled before
      // its range is looked at.
      if (s.wLength != cur->second.value.size()) return Reply::stall();
      Reply refused = m.refuse_value(s, out);
      if (refused.kind != Reply::Pass) return refused;
      cur->second.value = out;
      // After the store, because the value just written may be the mode that switches another
      // control off or on.
      m.apply_auto_rules();
      return Reply::ok();
    }
  }
  const ConfigInfo& cfg = device_config(*m.dev_);
  if (s.entity() == 0 && cfg.streaming.count(s.interface())) return m.streaming_request(s, out);
  return Reply::pass();
}

#undef LOCK

}  // namespace zelvo_emu
