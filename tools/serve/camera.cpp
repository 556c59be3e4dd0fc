#include "camera.h"

#include <chrono>

#include "no_signal.h"

namespace zelvo_serve {

using zelvo_tools::tool_error;

namespace {

// How often "no signal" is shown, and how often a camera that is gone is
// looked for even without a hot-plug arrival.
constexpr auto kNoSignalPeriod = std::chrono::milliseconds(500);
constexpr int kSearchEveryTicks = 4;
// The least bus time per interval an MJPEG stream is lowered to when the bus is full.
constexpr uint32_t kMinPayloadBytes = 512;

int64_t nanoseconds(const zelvo_timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

bool passes_through(zelvo_frame_format f) { return f == ZELVO_FRAME_FORMAT_MJPEG; }

bool encodable(zelvo_frame_format f) {
  switch (f) {
    case ZELVO_FRAME_FORMAT_YUYV:
    case ZELVO_FRAME_FORMAT_UYVY:
    case ZELVO_FRAME_FORMAT_NV12:
    case ZELVO_FRAME_FORMAT_GRAY8:
    case ZELVO_FRAME_FORMAT_RGB:
    case ZELVO_FRAME_FORMAT_BGR:
      return true;
    default:
      return false;
  }
}

}  // namespace

camera::camera(zelvo::context &ctx, camera_settings settings) : ctx_(ctx), settings_(std::move(settings)) {}

camera::~camera() { stop(); }

void camera::start() {
  zelvo::device dev = zelvo_tools::select_device(ctx_, settings_.choice);
  {
    lock_guard g(lock_);
    open_and_stream(dev);
  }
  supervisor_ = std::thread([this] { supervise(); });
}

void camera::stop() {
  {
    lock_guard s(state_lock_);
    stopping_ = true;
  }
  cond_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
  {
    lock_guard g(lock_);
    close_stream();
  }
  slot_.close();
  encoders_.reset();
}

void camera::open_and_stream(const zelvo::device &dev) {
  const zelvo::device_descriptor d = dev.descriptor();
  zelvo::device_handle h = zelvo_tools::open_device(dev);
  // The first negotiation chooses the mode; a camera that comes back gets
  // exactly that mode again.
  zelvo_tools::mode_request m = negotiated_ ? mode_ : settings_.mode;
  // Asked for any format, a camera that has MJPEG serves it: passed through, not encoded.
  if (m.format == ZELVO_FRAME_FORMAT_ANY)
    for (const zelvo_format_desc &f : h.formats())
      if (zelvo_get_frame_format(&f) == ZELVO_FRAME_FORMAT_MJPEG) m.format = ZELVO_FRAME_FORMAT_MJPEG;
  const zelvo_stream_ctrl_block ctrl = zelvo_tools::negotiate_mode(h, m);
  const zelvo_frame_desc *fd = zelvo_find_frame_desc(h.get(), ctrl.bFormatIndex, ctrl.bFrameIndex);
  const zelvo_frame_format format = fd && fd->format ? zelvo_get_frame_format(fd->format) : ZELVO_FRAME_FORMAT_ANY;
  if (!passes_through(format) && !encodable(format))
    throw tool_error(std::string("can't serve the camera's ") + zelvo::format_name(format) +
                     " frames: choose MJPEG or a raw format with --format");
  if (!negotiated_) {
    mode_ = m;
    mode_.format = format;
    if (fd) mode_.fps = ctrl.dwFrameInterval ? int(10000000 / ctrl.dwFrameInterval) : m.fps;
    negotiated_ = true;
  }
  const int width = fd ? fd->wWidth : m.width, height = fd ? fd->wHeight : m.height;
  if (!passes_through(format) && !encoders_)
    encoders_ = std::make_unique<encoder_pool>(settings_.encoders, settings_.quality,
                                               [this](const zelvo_frame &raw, std::vector<uint8_t> &jpeg) {
                                                 publish(make_part(jpeg.data(), jpeg.size(), raw.sequence,
                                                                   nanoseconds(raw.completed_time)));
                                               });
  if (encoders_) encoders_->restart_order();
  {
    lock_guard s(state_lock_);
    serial_ = d.serial_number.value_or("");
    vid_ = d.vendor_id;
    pid_ = d.product_id;
    title_ = d.manufacturer.value_or("") + (d.manufacturer && d.product ? " " : "") + d.product.value_or("");
    if (title_.empty()) title_ = zelvo_tools::describe(dev);
    bus_ = dev.bus_number();
    address_ = dev.address();
    if (format_ != format || width_ != width || height_ != height || no_signal_.empty())
      no_signal_ = no_signal_jpeg(width, height, settings_.quality);
    format_ = format;
    width_ = width;
    height_ = height;
  }
  zelvo::stream s = start_stream(h, ctrl, format);
  handle_.emplace(std::move(h));
  stream_.emplace(std::move(s));
  lock_guard s2(state_lock_);
  connected_ = true;
  lost_ = false;
}

zelvo::stream camera::start_stream(const zelvo::device_handle &h, zelvo_stream_ctrl_block ctrl,
                                   zelvo_frame_format format) {
  for (;;) {
    zelvo::stream s = h.open_stream(ctrl);
    zelvo_stream_set_end_callback(s.get(), &camera::stream_ended, this);
    try {
      s.start([this](zelvo::frame_view f) { on_frame(f); });
      return s;
    } catch (const zelvo::error &e) {
      // MJPEG cameras ask for far more bus time than their frames need:
      // where the bus is full, ask for less, as several cameras on one bus must.
      if (e.code() != ZELVO_ERROR_NO_BANDWIDTH || format != ZELVO_FRAME_FORMAT_MJPEG ||
          ctrl.dwMaxPayloadTransferSize <= kMinPayloadBytes)
        throw;
      ctrl.dwMaxPayloadTransferSize /= 2;
    }
  }
}

void camera::close_stream() {
  if (stream_) {
    stream_->try_stop();
    stream_.reset();
  }
  handle_.reset();
  lock_guard s(state_lock_);
  connected_ = false;
}

void camera::on_frame(zelvo::frame_view f) {
  ++captured_;
  if (f.format() == ZELVO_FRAME_FORMAT_MJPEG) {
    // A JPEG without its end would show as a half-grey picture: skip it.
    if (f.get()->flags & ZELVO_FRAME_FLAG_INCOMPLETE) return;
    publish(make_part(f.data(), f.size(), f.sequence(), nanoseconds(f.completed_time())));
  } else if (encoders_) {
    encoders_->submit(*f.get());
  }
}

void camera::publish(std::shared_ptr<served_frame> f) {
  ++published_;
  rate_.tick(monotonic_ns());
  slot_.publish(std::move(f));
}

void camera::publish_no_signal() {
  std::shared_ptr<served_frame> f;
  {
    lock_guard s(state_lock_);
    if (no_signal_.empty()) return;
    f = make_part(no_signal_.data(), no_signal_.size(), 0, 0);
  }
  f->no_signal = true;
  slot_.publish(std::move(f));
}

void camera::stream_ended(zelvo_stream_handle *, zelvo_error, void *self) {
  auto *cam = static_cast<camera *>(self);
  {
    lock_guard s(cam->state_lock_);
    cam->lost_ = true;
  }
  cam->cond_.notify_all();
}

void camera::device_arrived() {
  {
    lock_guard s(state_lock_);
    arrived_ = true;
  }
  cond_.notify_all();
}

void camera::device_left(uint8_t bus, uint8_t address) {
  {
    lock_guard s(state_lock_);
    if (bus != bus_ || address != address_) return;
    lost_ = true;
  }
  cond_.notify_all();
}

std::optional<zelvo::device> camera::find_again() {
  uint16_t vid, pid;
  std::string serial;
  {
    lock_guard s(state_lock_);
    vid = vid_;
    pid = pid_;
    serial = serial_;
  }
  try {
    // By serial number where the camera has one; else the first with its ids.
    std::vector<zelvo::device> found = ctx_.find_devices(vid, pid, serial.empty() ? nullptr : serial.c_str());
    if (!found.empty()) return found.front();
  } catch (const zelvo::error &) {
  }
  return std::nullopt;
}

void camera::supervise() {
  int ticks = 0;
  for (;;) {
    bool lost = false, arrived = false, connected = false;
    {
      lock_guard s(state_lock_);
      s.wait_for(cond_, kNoSignalPeriod, [this]() SERVE_REQUIRES(state_lock_) { return stopping_ || lost_ || arrived_; });
      if (stopping_) return;
      lost = std::exchange(lost_, false);
      arrived = std::exchange(arrived_, false);
      connected = connected_;
    }
    if (lost && connected) {
      lock_guard g(lock_);
      close_stream();
      connected = false;
      ticks = 0;
    }
    if (connected) continue;
    publish_no_signal();
    if (!arrived && ++ticks % kSearchEveryTicks != 0) continue;
    std::optional<zelvo::device> dev = find_again();
    if (!dev) continue;
    lock_guard g(lock_);
    try {
      open_and_stream(*dev);
      lock_guard s(state_lock_);
      ++reconnects_;
    } catch (const std::exception &) {
      close_stream();  // not there yet, or not usable: try again later
    }
  }
}

bool camera::with_device(const std::function<void(const zelvo::device_handle &)> &fn) {
  lock_guard g(lock_);
  if (!handle_ || !connected()) return false;
  fn(*handle_);
  return true;
}

camera_stats camera::stats() {
  camera_stats st;
  {
    lock_guard s(state_lock_);
    st.connected = connected_;
    st.format = zelvo::format_name(format_);
    st.width = width_;
    st.height = height_;
    st.reconnects = reconnects_;
  }
  st.fps = rate_.rate(monotonic_ns());
  st.captured = captured_.load();
  st.published = published_.load();
  if (encoders_) {
    st.encode_skipped = encoders_->skipped();
    st.encode_failed = encoders_->failed();
  }
  lock_guard g(lock_);
  if (stream_) {
    st.stream.size = sizeof st.stream;
    st.has_stream_stats = zelvo_stream_get_stats(stream_->get(), &st.stream) == ZELVO_SUCCESS;
  }
  return st;
}

std::string camera::title() const {
  lock_guard s(state_lock_);
  return title_;
}

std::string camera::serial() const {
  lock_guard s(state_lock_);
  return serial_;
}

bool camera::connected() const {
  lock_guard s(state_lock_);
  return connected_;
}

}  // namespace zelvo_serve
