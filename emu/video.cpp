// The UVC payload generator.
#include <algorithm>
#include <cerrno>
#include <cmath>

#include "emu_internal.h"

namespace zelvo_emu {

using namespace detail;

namespace {
const uint8_t kIsightTag[12] = {0x11, 0x22, 0x33, 0x44, 0xDE, 0xAD,
                                0xBE, 0xEF, 0xDE, 0xAD, 0xFA, 0xCE};
}

#define LOCK std::lock_guard<std::recursive_mutex> lock_(device_mutex(*dev_))

VideoSource& VideoSource::fps(double rate) {
  LOCK;
  fps_ = rate;
  // Makes the next frame anchor the time base again. Otherwise frame_ / fps with the new rate
  // would be measured from a start that belonged to the old one.
  started_ = false;
  return *this;
}

VideoSource& VideoSource::frames(int64_t count) {
  LOCK;
  limit_ = count;
  // Raising the limit can make data available at once, and nothing else would wake a waiting
  // reader.
  device_wake(*dev_);
  return *this;
}

VideoSource& VideoSource::frame_size(size_t bytes) {
  LOCK;
  frame_size_ = bytes;
  return *this;
}

VideoSource& VideoSource::content(Content c) {
  LOCK;
  content_ = std::move(c);
  return *this;
}

VideoSource& VideoSource::picture(bool on) {
  LOCK;
  picture_ = on;
  return *this;
}

VideoSource& VideoSource::header(Header h) {
  LOCK;
  header_ = std::move(h);
  return *this;
}

VideoSource& VideoSource::isight(bool on) {
  LOCK;
  isight_ = on;
  return *this;
}

VideoSource& VideoSource::hook(Hook h) {
  LOCK;
  hook_ = std::move(h);
  return *this;
}

VideoSource& VideoSource::error_payload(uint32_t frame, uint32_t index) {
  LOCK;
  // The value 1 means the error bit in the payload header, others a packet status. Both kinds
  // share this map, so the later call for the same frame and index wins.
  faults_[{frame, index}] = 1;
  return *this;
}

VideoSource& VideoSource::packet_status(uint32_t frame, uint32_t index, int status) {
  LOCK;
  faults_[{frame, index}] = status;
  return *this;
}

VideoSource& VideoSource::unplug_after(uint32_t frames) {
  LOCK;
  unplug_after_ = frames;
  return *this;
}

VideoSource& VideoSource::restart() {
  LOCK;
  // Only the progress of the stream is reset. Rate, limit, content and faults stay, so a fault set
  // for frame 3 strikes again after a restart.
  frame_ = index_ = 0;
  skipped_ = 0;
  stills_pending_ = stills_ = 0;
  offset_ = 0;
  in_frame_ = false;
  eof_pending_ = false;
  fid_ = 0;
  started_ = false;
  captures_.clear();
  device_wake(*dev_);
  return *this;
}

VideoSource& VideoSource::clock(const DeviceClock& c) {
  LOCK;
  clock_spec_ = c;
  clock_origin_ = Clock::now();
  clock_set_ = true;
  // A fresh model has frequency 0, which tells model() to build it again from the new settings.
  clock_ = ClockModel();
  return *this;
}

std::vector<Clock::time_point> VideoSource::capture_times() const {
  LOCK;
  return captures_;
}

ClockModel VideoSource::clock_model() const {
  LOCK;
  return const_cast<VideoSource*>(this)->model();
}

// The frequency the device states: the probe block's from UVC 1.5 on, else
// the VideoControl header's.
const ClockModel& VideoSource::model() {
  if (clock_.frequency() == 0) {
    // The origin is taken once, so a clock set through clock() keeps the moment of that call.
    if (!clock_set_) {
      clock_origin_ = Clock::now();
      clock_set_ = true;
    }
    const ConfigInfo& cfg = device_config(*dev_);
    uint32_t stated = cfg.bcdUVC >= 0x0150 && dev_->spec().probe_clock ? dev_->spec().probe_clock : cfg.clock;
    uint32_t f = clock_spec_.frequency ? clock_spec_.frequency : stated;
    // At least 1, since a frequency of 0 would mean "not built yet".
    clock_ = ClockModel(clock_spec_, f ? f : 1, clock_origin_);
  }
  return clock_;
}

uint32_t VideoSource::frames_sent() const {
  LOCK;
  // frame_ also moves over frames that were never sent whole.
  return frame_ - skipped_;
}

void VideoSource::interrupt() {
  // Between frames there is nothing to abandon, and flipping the FID would be wrong.
  if (!in_frame_ && !eof_pending_) return;
  in_frame_ = false;
  eof_pending_ = false;
  // The broken frame uses up its number and its FID, so the host can tell the next frame's first
  // payload from the rest of this one.
  if (!stuck_fid_) fid_ ^= 1;
  ++frame_;
  ++skipped_;
}

uint32_t VideoSource::frames_skipped() const {
  LOCK;
  return skipped_;
}

uint32_t VideoSource::stills_sent() const {
  LOCK;
  return stills_;
}

uint64_t VideoSource::payloads_sent() const {
  LOCK;
  return payloads_;
}

namespace {
void pattern_into(uint32_t frame, size_t offset, uint8_t* dst, size_t n) {
  // Depends only on frame and position, so pieces made payload by payload equal the whole from
  // pattern(). Frame 0 starts 1, 8, 15; frame 1 starts at 30.
  for (size_t i = offset; i < offset + n; ++i) *dst++ = uint8_t(i * 7 + (i >> 9) + frame * 29 + 1);
}
}  // namespace

Bytes VideoSource::pattern(uint32_t frame, size_t size) {
  Bytes b(size);
  pattern_into(frame, 0, b.data(), size);
  return b;
}

namespace {
// The format and frame the stream was committed (else probed) to; false when
// the block names none of the descriptors.
bool current_frame(Device& dev, uint8_t vs_if, const FormatInfo** f, const FrameInfo** fr) {
  Bytes block = dev.uvc().committed(vs_if) ? dev.uvc().commit(vs_if) : dev.uvc().probe(vs_if);
  const ConfigInfo& cfg = device_config(dev);
  auto it = cfg.streaming.find(vs_if);
  if (it == cfg.streaming.end() || block.size() < 4) return false;
  *f = it->second.format(block[2]);
  *fr = *f ? (*f)->frame(block[3]) : nullptr;
  return *fr != nullptr;
}
}  // namespace

size_t VideoSource::default_frame_size() const {
  const FormatInfo* f;
  const FrameInfo* fr;
  if (!current_frame(*dev_, vs_if_, &f, &fr)) return 0;
  return size_t(fr->width) * fr->height * (f->bpp ? f->bpp : 16) / 8;
}

Bytes VideoSource::picture_bytes(uint32_t frame) const {
  const FormatInfo* f;
  const FrameInfo* fr;
  if (!picture_ || !current_frame(*dev_, vs_if_, &f, &fr)) return {};
  return detail::picture(*f, *fr, frame, dev_->spec().full_range_yuv);
}

Bytes VideoSource::frame_bytes(uint32_t frame) const {
  LOCK;
  // The content callback wins, then the test picture, then the pattern; next() chooses in the same
  // order.
  if (content_) return content_(frame);
  Bytes b = picture_bytes(frame);
  return b.empty() ? pattern(frame, frame_size_ ? frame_size_ : default_frame_size()) : b;
}

// Only the pacing makes data appear by itself; everything else that holds the
// stream back (no commit, frame limit, alternate setting 0) changes through a
// call that wakes the reaper and poll().
Clock::time_point VideoSource::due() const {
  const double fps = rate();
  // The farthest time means that no frame will come due by itself.
  if (in_frame_ || fps <= 0 || !started_ || (limit_ >= 0 && frame_ >= limit_))
    return Clock::time_point::max();
  // Counted from the start rather than from the previous frame, so rounding does not add up: frame
  // 30 at 30 fps is due one second after start_.
  return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frame_ / fps));
}

void VideoSource::append_image(Bytes& p, size_t n) {
  const size_t at = p.size();
  p.resize(at + n);
  // No stored data means pattern bytes, made in place without holding a whole frame. Callers keep
  // n within size_ - offset_.
  if (data_.empty())
    pattern_into(frame_, offset_, p.data() + at, n);
  else
    std::copy(data_.begin() + offset_, data_.begin() + offset_ + n, p.begin() + at);
  offset_ += n;
}

// The camera sends one packet per service interval: a paced isochronous
// frame of `packets` packets occupies that many intervals of the bus, and the
// next frame starts at the first frame time after it (the ones in between are
// never sent).
uint32_t VideoSource::next_frame_after(uint32_t packets) const {
  const double fps = rate();
  if (fps <= 0 || dev_->bulk_streaming(vs_if_)) return frame_ + 1;
  const Speed sp = dev_->spec().speed;
  const double interval_s = sp == Speed::Full || sp == Speed::Low ? 1e-3 : 125e-6;
  // 200 packets of 125 us take 25 ms, which is 1.5 frames at 60 fps. A frame 10 of that length
  // ends at 11.5, so frame 12 is next and 11 is skipped.
  const double frames_taken = packets * interval_s * fps;
  const double end = double(frame_) + frames_taken;
  // The small margin keeps a product that should be whole, but lands just above it, from costing
  // one more frame.
  uint32_t next = uint32_t(std::ceil(end - 1e-9));
  return next > frame_ ? next : frame_ + 1;
}

double VideoSource::rate() const {
  // A negative rate means follow the negotiated interval, and 0 means no pacing.
  if (fps_ >= 0) return fps_;
  Bytes c = dev_->uvc().committed(vs_if_) ? dev_->uvc().commit(vs_if_) : dev_->uvc().probe(vs_if_);
  // The interval is in units of 100 ns: 333333 gives about 30 fps.
  uint32_t interval = c.size() >= 8 ? get32(&c[4]) : 0;
  return interval ? 1e7 / interval : 0;
}

void VideoSource::finish_frame() {
  in_frame_ = false;
  if (!stuck_fid_) fid_ ^= 1;
  stills_ += still_;
  // index_ counts the frame's payloads by now, and frame_ must still be the old number here and in
  // the skip count. The FID flips once however many frames are skipped.
  const uint32_t next = next_frame_after(index_);
  skipped_ += next - frame_ - 1;
  frame_ = next;
}

bool VideoSource::next(Packet& out, size_t max_len, Clock::time_point now) {
  const bool first = first_packet_;
  first_packet_ = false;
  if (eof_pending_) {
    // The frame's data went out without EOF: a header of its own ends it.
    eof_pending_ = false;
    out.status = 0;
    out.data = {2, uint8_t(uvc::HDR_EOH | uvc::HDR_EOF | fid_ | (still_ ? uvc::HDR_STI : 0))};
    ++payloads_;
    finish_frame();
    return true;
  }
  if (unplug_after_ >= 0 && frame_ >= unplug_after_ && !in_frame_) {
    // Between URBs, so that the frames before it arrive whole.
    if (first) {
      // Cleared before the call so that the unplug happens once. A payload later in an URB only
      // returns false, and the unplug waits for the next first one.
      unplug_after_ = -1;
      dev_->unplug();
    }
    return false;
  }
  // Checked between frames only, so a lowered limit lets the current frame finish.
  if (!in_frame_ && limit_ >= 0 && frame_ >= limit_) return false;
  size_t cap;
  if (dev_->bulk_streaming(vs_if_)) {
    if (!dev_->uvc().committed(vs_if_)) return false;  // bulk devices stream once committed
    Bytes c = dev_->uvc().commit(vs_if_);
    // The payload size the host committed, read from offset 22 of the block.
    cap = c.size() >= 26 ? get32(&c[22]) : 0;
  } else {
    cap = dev_->packet_size(vs_if_);
  }
  cap = std::min(cap, max_len);
  if (cap < 2) return false;

  if (!in_frame_) {
    const double fps = rate();
    if (fps > 0) {
      if (!started_) {
        started_ = true;
        // Set back in time so that the current frame is due right now. Starting at frame 30 with
        // 30 fps puts start_ one second before now.
        start_ = now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frame_ / fps));
      }
      if (now < due()) return false;
    }
    // A triggered still takes the place of the next video frame, and its payloads carry the still
    // image bit.
    still_ = stills_pending_ > 0;
    if (still_) {
      --stills_pending_;
      Bytes c = dev_->uvc().still_commit(vs_if_);
      if (c.size() < 11) c = dev_->uvc().still_probe(vs_if_);
      // Cleared so that append_image() makes a pattern and does not reuse the last video frame.
      data_.clear();
      size_ = c.size() >= 11 ? get32(&c[3]) : 0;
    } else if (content_) {
      data_ = content_(frame_);
      size_ = data_.size();
    } else {
      data_ = picture_bytes(frame_);  // empty: pattern bytes, made as the payloads go out
      size_ = !data_.empty() ? data_.size() : frame_size_ ? frame_size_ : default_frame_size();
    }
    in_frame_ = true;
    offset_ = 0;
    index_ = 0;
    // The picture was taken a capture delay before its first payload.
    const Clock::time_point captured = bus_at_ - model().capture_delay();
    // Fixed once per frame, so all its payloads carry the same PTS, while the SCR below is taken
    // anew for each payload.
    pts_ = model().stc(captured);
    // Indexed by frame number; skipped frames leave default time points in between.
    if (captures_.size() <= frame_) captures_.resize(frame_ + 1);
    captures_[frame_] = captured;
  }

  Bytes& p = out.data;
  p.clear();
  out.status = 0;
  uint8_t info = uvc::HDR_EOH | fid_ | (still_ ? uvc::HDR_STI : 0);
  bool last;
  if (isight_) {
    // A header payload of its own leads each frame; the data follows bare.
    if (index_ == 0) {
      // 14 is the two header bytes plus the 12-byte tag.
      p = {14, uint8_t(info)};
      p.insert(p.end(), kIsightTag, kIsightTag + 12);
      last = size_ == 0;
    } else {
      size_t n = std::min(cap, size_ - offset_);
      append_image(p, n);
      last = offset_ == size_;
    }
  } else {
    const Header& h = header_;
    size_t hlen = 2 + (h.pts ? 4 : 0) + (h.scr ? 6 : 0) + h.extra.size();
    // The length has to fit in one byte. PTS and SCR bring it to 12, and the resize below trims
    // whatever part of the extra bytes goes past 255.
    hlen = std::min<size_t>(hlen, 255);
    size_t n = cap > hlen ? std::min(cap - hlen, size_ - offset_) : 0;
    // An empty frame is last at once, so it still sends one header with its EOF.
    last = offset_ + n == size_;
    if (h.pts) info |= uvc::HDR_PTS;
    if (h.scr) info |= uvc::HDR_SCR;
    if (last && h.eof && !eof_alone_) info |= uvc::HDR_EOF;
    p = {uint8_t(hlen), info};
    if (h.pts) put32(p, pts_);
    if (h.scr) {
      put32(p, model().stc(bus_at_));
      put16(p, model().sof(bus_at_));
    }
    p.insert(p.end(), h.extra.begin(), h.extra.end());
    p.resize(hlen);
    append_image(p, n);
  }
  // Faults are applied after the payload is built, so the frame advances as usual. The hook comes
  // later still and sees their effect.
  auto f = faults_.find({frame_, index_});
  if (f != faults_.end()) {
    if (f->second == 1) {
      if (p.size() >= 2) p[1] |= uvc::HDR_ERR;
    } else {
      out.status = f->second;
    }
  }
  if (hook_) hook_(frame_, index_, out);
  // Looked up before finish_frame() can change frame_.
  const bool lost = lost_.count({frame_, index_}) != 0;
  ++index_;
  ++payloads_;
  if (last) {
    if (eof_alone_ && !isight_)
      eof_pending_ = true;
    else
      finish_frame();
  }
  // A lost packet: the payload was made (the frame moves on) but never arrives.
  if (lost) return next(out, max_len, now);
  return true;
}

#undef LOCK

}  // namespace zelvo_emu
