/*
 * zelvo.hpp: a header-only C++17 layer over libzelvo's C interface.
 *
 * RAII owners for the context, devices, open devices, streams and frames;
 * std::function callbacks; failures thrown as zelvo::error with the library's
 * code and message; range-for over formats, frame sizes and polled frames.
 *
 *   zelvo::context ctx;
 *   zelvo::device_handle cam = ctx.find_device().open();
 *   zelvo::stream s = cam.open_stream(cam.stream_ctrl(ZELVO_FRAME_FORMAT_ANY, 640, 480, 30));
 *   s.start([](zelvo::frame_view f) { zelvo::frame rgb = f.to_rgb(); ... });
 *
 * Lifetimes: every object keeps what it depends on alive (a stream its open
 * device, an open device its context), so objects may be destroyed in any
 * order. The C library takes no locks: use one context from one thread at a
 * time, as the C interface requires.
 */
#ifndef LIBZELVO_ZELVO_HPP
#define LIBZELVO_ZELVO_HPP

#include <libzelvo/libzelvo.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelvo {

/* ------------------------------------------------------------------------ */
/* Errors                                                                    */
/* ------------------------------------------------------------------------ */

/** A failure of the C library: its code, its message and the call that failed.
 * what() reads "<call>: <message> (<code>)", e.g. "zelvo_open: Access denied (-3)". */
class error : public std::runtime_error {
 public:
  /** @param code the library's result code. @param call the call that failed, e.g. "zelvo_open". */
  error(zelvo_error code, const std::string &call)
      : std::runtime_error(describe(code, call)), code_(code), call_(call) {}

  /** @return the library's result code. */
  zelvo_error code() const noexcept { return code_; }
  /** The library's own message for the code, without the call.
   * @return zelvo_strerror() of the code. */
  const char *message() const noexcept { return zelvo_strerror(code_); }
  /** @return the call that failed. */
  const std::string &call() const noexcept { return call_; }

 private:
  static std::string describe(zelvo_error code, const std::string &call) {
    std::string s = call.empty() ? std::string() : call + ": ";
    return s + zelvo_strerror(code) + " (" + std::to_string(static_cast<int>(code)) + ")";
  }
  zelvo_error code_;
  std::string call_;
};

/** Throws for a negative result; returns a non-negative one (a count). */
inline int check(int result, const char *call) {
  if (result < 0) throw error(static_cast<zelvo_error>(result), call);
  return result;
}

/** For calls that succeed only when the whole control moved: a negative
 * result throws its code, a short count (a positive result) throws
 * ZELVO_ERROR_IO naming the count. */
inline void check_full(int result, const std::string &call) {
  if (result < 0) throw error(static_cast<zelvo_error>(result), call);
  if (result > 0) throw error(ZELVO_ERROR_IO, call + " (short reply of " + std::to_string(result) + " bytes)");
}

/* ------------------------------------------------------------------------ */
/* Iteration over the description's intrusive lists                          */
/* ------------------------------------------------------------------------ */

/** A forward range over a list of the description (formats, frame sizes,
 * terminals, units...): walks from the head through `next` until null. */
template <class T>
class list_range {
 public:
  /** The range's iterator, with the standard iterator operations. */
  class iterator {
   public:
    /// @cond
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T *;
    using reference = const T &;

    iterator() = default;
    explicit iterator(const T *p) : p_(p) {}
    reference operator*() const { return *p_; }
    pointer operator->() const { return p_; }
    iterator &operator++() {
      p_ = p_->next;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator &o) const { return p_ == o.p_; }
    bool operator!=(const iterator &o) const { return p_ != o.p_; }
    /// @endcond

   private:
    const T *p_ = nullptr;
  };

  /** @param head the list's first element, or null for an empty list. */
  explicit list_range(const T *head) : head_(head) {}
  /** @return an iterator at the first element. */
  iterator begin() const { return iterator(head_); }
  /** @return the iterator past the last element. */
  iterator end() const { return iterator(); }
  /** @return whether the list is empty. */
  bool empty() const { return head_ == nullptr; }
  /** @return the number of elements (a walk of the list). */
  std::size_t size() const {
    std::size_t n = 0;
    for (const T *p = head_; p; p = p->next) ++n;
    return n;
  }

 private:
  const T *head_;
};

template <class T>
list_range<T> make_range(const T *head) {
  return list_range<T>(head);
}

/** The frame sizes of a format and the still image descriptors of a format. */
inline list_range<zelvo_frame_desc> frames_of(const zelvo_format_desc &format) {
  return list_range<zelvo_frame_desc>(format.frames);
}
inline list_range<zelvo_still_frame_desc> still_frames_of(const zelvo_format_desc &format) {
  return list_range<zelvo_still_frame_desc>(format.still_frames);
}

/** The frame intervals (100 ns units) of a frame size with discrete intervals;
 * empty for a frame with a continuous range (dwMinFrameInterval and
 * dwMaxFrameInterval then give it). */
inline std::vector<uint32_t> intervals_of(const zelvo_frame_desc &frame) {
  std::vector<uint32_t> out;
  if (frame.discrete_intervals)
    for (const uint32_t *p = frame.discrete_intervals; *p; ++p) out.push_back(*p);
  return out;
}

/* ------------------------------------------------------------------------ */
/* Frames                                                                    */
/* ------------------------------------------------------------------------ */

class frame;

namespace detail {
/** Read access and conversions shared by owned frames and library frames. */
template <class Derived>
class frame_access {
 public:
  const zelvo_frame *get() const { return static_cast<const Derived *>(this)->c_frame(); }

  const uint8_t *data() const { return static_cast<const uint8_t *>(get()->data); }
  std::size_t size() const { return get()->data_size; }
  uint32_t width() const { return get()->width; }
  uint32_t height() const { return get()->height; }
  zelvo_frame_format format() const { return get()->frame_format; }
  std::size_t row_stride() const { return get()->row_stride; }
  uint32_t sequence() const { return get()->sequence; }
  zelvo_timespec completed_time() const { return get()->completed_time; }
  const uint8_t *metadata() const { return static_cast<const uint8_t *>(get()->metadata); }
  std::size_t metadata_size() const { return get()->metadata_size; }

  /** Independent copies and conversions into new frames owned by the caller. */
  inline frame copy() const;
  inline frame to_rgb() const;
  inline frame to_bgr() const;
  inline frame to_gray() const;
};
}  // namespace detail

/** A frame owned by the library: the one a stream delivers. Valid only until
 * the next delivery on that stream; copy() or convert it to keep the image.
 *
 * Both frame classes read alike: data(), size(), width(), height(), format(),
 * row_stride(), sequence(), completed_time(), metadata() and metadata_size()
 * give the fields of the C record (zelvo_frame); copy(), to_rgb(), to_bgr()
 * and to_gray() make new frames owned by the caller, and throw zelvo::error
 * when the conversion fails. */
class frame_view : public detail::frame_access<frame_view> {
 public:
  /** @param f the library's frame record. */
  explicit frame_view(const zelvo_frame *f) : f_(f) {}
  /** @return the C record. */
  const zelvo_frame *c_frame() const { return f_; }

 private:
  const zelvo_frame *f_;
};

/** A delivered frame kept past the next delivery, without a copy: a reference
 * on a buffer of its stream's pool (zelvo_stream_keep_frame), given back when
 * the handle is destroyed or release()d. Move-only; may outlive its stream and
 * be released on any thread. */
class kept_frame : public detail::frame_access<kept_frame> {
 public:
  /** An empty handle. */
  kept_frame() = default;
  /** Takes over a frame from zelvo_stream_keep_frame. @param kept the kept frame, or NULL. */
  explicit kept_frame(zelvo_frame *kept) noexcept : f_(kept) {}
  kept_frame(const kept_frame &) = delete;
  kept_frame &operator=(const kept_frame &) = delete;
  /** Moves the reference; `o` is empty afterwards. @param o the handle moved from. */
  kept_frame(kept_frame &&o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  /** Releases this handle's frame and takes `o`'s. @param o the handle moved from. @return this handle. */
  kept_frame &operator=(kept_frame &&o) noexcept {
    if (this != &o) {
      release();
      f_ = std::exchange(o.f_, nullptr);
    }
    return *this;
  }
  /** Gives the frame back to its pool. */
  ~kept_frame() { release(); }

  /** @return the kept frame, or NULL for an empty handle. */
  const zelvo_frame *c_frame() const { return f_; }
  /** @return whether the handle holds a frame. */
  explicit operator bool() const { return f_ != nullptr; }
  /** @return a view of the kept frame. */
  operator frame_view() const { return frame_view(f_); }
  /** Gives the buffer back now; the handle is empty afterwards. */
  void release() noexcept {
    if (f_) zelvo_frame_release(std::exchange(f_, nullptr));
  }

 private:
  zelvo_frame *f_ = nullptr;
};

/** A frame owned by the application (zelvo_allocate_frame / zelvo_free_frame);
 * it reads as frame_view does. */
class frame : public detail::frame_access<frame> {
 public:
  /** A new frame with a buffer of `bytes` (none for 0); throws ZELVO_ERROR_NO_MEM.
   * @param bytes the buffer size. */
  explicit frame(std::size_t bytes = 0) : f_(zelvo_allocate_frame(bytes)) {
    if (!f_) throw error(ZELVO_ERROR_NO_MEM, "zelvo_allocate_frame");
  }
  /** A deep copy. @param o the frame to copy. */
  frame(const frame &o) : frame() { convert_from(o.f_, zelvo_duplicate_frame, "zelvo_duplicate_frame"); }
  /** Takes over `o`'s record. @param o the frame to move from; empty afterwards. */
  frame(frame &&o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  /** A deep copy. @param o the frame to copy. @return this frame. */
  frame &operator=(const frame &o) {
    if (this != &o) *this = frame(o);
    return *this;
  }
  /** Swaps records with `o`. @param o the frame to move from. @return this frame. */
  frame &operator=(frame &&o) noexcept {
    std::swap(f_, o.f_);
    return *this;
  }
  ~frame() {
    if (f_) zelvo_free_frame(f_);
  }

  /** @return the C record. */
  const zelvo_frame *c_frame() const { return f_; }
  /** @return the C record, for the C calls that write it. */
  zelvo_frame *get() { return f_; }
  using detail::frame_access<frame>::get;
  /** @return the image bytes, writable. */
  uint8_t *data() { return static_cast<uint8_t *>(f_->data); }
  using detail::frame_access<frame>::data;
  /** Resizes the image buffer to exactly `bytes`. @param bytes the new size. */
  void resize(std::size_t bytes) { check(zelvo_ensure_frame_size(f_, bytes), "zelvo_ensure_frame_size"); }
  /** @return a view of this frame. */
  operator frame_view() const { return frame_view(f_); }

  /** Conversion into this frame, reusing its buffer; `fn` is one of the C
   * converters (zelvo_yuyv2rgb, zelvo_mjpeg2gray, ...) or zelvo_duplicate_frame.
   * @param in the source frame.
   * @param fn the C converter.
   * @param name the converter's name, for the error. */
  void convert_from(const zelvo_frame *in, zelvo_error (*fn)(zelvo_frame *, zelvo_frame *), const char *name) {
    check(fn(const_cast<zelvo_frame *>(in), f_), name);
  }

 private:
  zelvo_frame *f_;  // null only after a move
};

namespace detail {
template <class D>
frame frame_access<D>::copy() const {
  frame out;
  out.convert_from(get(), zelvo_duplicate_frame, "zelvo_duplicate_frame");
  return out;
}
template <class D>
frame frame_access<D>::to_rgb() const {
  frame out;
  out.convert_from(get(), zelvo_any2rgb, "zelvo_any2rgb");
  return out;
}
template <class D>
frame frame_access<D>::to_bgr() const {
  frame out;
  out.convert_from(get(), zelvo_any2bgr, "zelvo_any2bgr");
  return out;
}
template <class D>
frame frame_access<D>::to_gray() const {
  frame out;
  switch (get()->frame_format) {
    case ZELVO_FRAME_FORMAT_MJPEG:
      out.convert_from(get(), zelvo_mjpeg2gray, "zelvo_mjpeg2gray");
      break;
    case ZELVO_FRAME_FORMAT_YUYV:
      out.convert_from(get(), zelvo_yuyv2y, "zelvo_yuyv2y");
      break;
    case ZELVO_FRAME_FORMAT_GRAY8:
      out = copy();
      break;
    default:
      throw error(ZELVO_ERROR_NOT_SUPPORTED, "to_gray");
  }
  return out;
}
}  // namespace detail

/* ------------------------------------------------------------------------ */
/* Shared ownership of the C records                                         */
/* ------------------------------------------------------------------------ */

namespace detail {
struct context_state {
  zelvo_context *ctx;
  explicit context_state(libusb_context *usb) : ctx(nullptr) { check(zelvo_init(&ctx, usb), "zelvo_init"); }
  ~context_state() { zelvo_exit(ctx); }
  context_state(const context_state &) = delete;
  context_state &operator=(const context_state &) = delete;
};

/** Callbacks run on library threads, which must never see an exception: the
 * first one thrown is kept and rethrown on the application's thread. */
struct exception_slot {
  std::mutex lock;
  std::exception_ptr first;
  void keep(std::exception_ptr e) {
    std::lock_guard<std::mutex> g(lock);
    if (!first) first = e;
  }
  void rethrow() {
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> g(lock);
      e = std::exchange(first, nullptr);
    }
    if (e) std::rethrow_exception(e);
  }
};

struct handle_state {
  std::shared_ptr<context_state> ctx;
  zelvo_device_handle *devh = nullptr;
  // The event thread takes a copy under the lock, so the application may
  // replace a callback while the old one runs.
  std::mutex callbacks_lock;
  std::function<void(zelvo_status_origin, int, int, int, const uint8_t *, std::size_t)> on_status;
  std::function<void(int, int)> on_button;
  exception_slot errors;

  ~handle_state() {
    if (devh) zelvo_close(devh);
  }

  template <class Fn>
  void store(Fn &slot, Fn fn) {
    std::lock_guard<std::mutex> g(callbacks_lock);
    slot = std::move(fn);
  }
  /** On the event thread: calls a copy of the callback in `slot`, if any. */
  template <class Fn, class... Args>
  void call(const Fn &slot, Args... args) {
    try {
      Fn fn;
      {
        std::lock_guard<std::mutex> g(callbacks_lock);
        fn = slot;
      }
      if (fn) fn(args...);
    } catch (...) {
      errors.keep(std::current_exception());
    }
  }

  static void status_trampoline(zelvo_status_origin origin, int event, int selector, int attribute, void *data,
                                size_t data_len, void *user) {
    auto *self = static_cast<handle_state *>(user);
    self->call(self->on_status, origin, event, selector, attribute, static_cast<const uint8_t *>(data), data_len);
  }
  static void button_trampoline(int button, int state, void *user) {
    auto *self = static_cast<handle_state *>(user);
    self->call(self->on_button, button, state);
  }
};
}  // namespace detail

class device_handle;
class stream;

/* ------------------------------------------------------------------------ */
/* Control descriptions and typed control values                             */
/* ------------------------------------------------------------------------ */

/** Every typed control the library knows (static records), in table order. */
inline std::vector<const zelvo_control_desc *> control_descs() {
  std::size_t n = 0;
  const zelvo_control_desc *d = zelvo_control_descs(&n);
  std::vector<const zelvo_control_desc *> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(&d[i]);
  return out;
}
/** A description by the control's name (its stem, e.g. "brightness"), or null. */
inline const zelvo_control_desc *find_control_desc(const std::string &name) {
  return zelvo_find_control_desc(name.c_str());
}
/** The name of a value of a control's named field ("50 Hz", "manual"), or null. */
inline const char *value_name(const zelvo_control_desc &d, int64_t value) {
  for (std::size_t i = 0; i < d.value_name_count; ++i)
    if (d.value_names[i].value == value) return d.value_names[i].name;
  return nullptr;
}

/* The fields of each typed control, by the names of the C call's parameters:
 * zelvo::pantilt_abs_fields{pan, tilt}, zelvo::white_balance_component_fields{blue, red}. */
#define ZELVO_HPP_MEMBER_(type, name, offset) type name;
#define ZELVO_HPP_FIELDS_(entity, stem, selector, length, ...) \
  struct stem##_fields {                                      \
    ZELVO_PP_EACH(ZELVO_HPP_MEMBER_, __VA_ARGS__)             \
  };
ZELVO_CONTROLS(ZELVO_HPP_FIELDS_)
#undef ZELVO_HPP_FIELDS_
#undef ZELVO_HPP_MEMBER_

namespace detail {
/** A control of one field reads as that field's value, one of several as its struct. */
template <std::size_t N, class T>
auto single_or_all(const T &v) {
  if constexpr (N == 1) {
    const auto &[only] = v;
    return only;
  } else {
    return v;
  }
}

/** A std::chrono timeout as zelvo_stream_get_frame's microseconds: zero or
 * less does not wait (-1), anything else waits at least a microsecond; the
 * caller waits in slices of at most kMaxWait for longer ones. */
constexpr std::chrono::microseconds kMaxWait{std::numeric_limits<int32_t>::max()};
template <class Rep, class Period>
std::chrono::microseconds wait_of(std::chrono::duration<Rep, Period> timeout) {
  if (timeout <= timeout.zero()) return std::chrono::microseconds(-1);
  // A century or more (zelvo::forever among them) is no limit; compared in
  // floating point so that no unit overflows.
  if (std::chrono::duration<double>(timeout).count() >= 100.0 * 365 * 24 * 3600)
    return std::chrono::microseconds::max();
  auto us = std::chrono::ceil<std::chrono::microseconds>(timeout);
  return us < std::chrono::microseconds(1) ? std::chrono::microseconds(1) : us;
}
}  // namespace detail

/** A wait without a time limit, for stream::poll and the timeouts of the frame ranges. */
constexpr std::chrono::microseconds forever = std::chrono::microseconds::max();

/* ------------------------------------------------------------------------ */
/* Devices                                                                   */
/* ------------------------------------------------------------------------ */

/** The identity of a device: its ids and its three strings (absent when the
 * device has none or they couldn't be read). */
struct device_descriptor {
  uint16_t vendor_id = 0;                   /**< idVendor */
  uint16_t product_id = 0;                  /**< idProduct */
  std::optional<std::string> serial_number; /**< the serial number string */
  std::optional<std::string> manufacturer;  /**< the manufacturer string */
  std::optional<std::string> product;       /**< the product string */
};

/** An enumerated device; holds one reference on the C record. Copies share the
 * device and take a reference each. */
class device {
 public:
  /** Adopts one reference that the caller owns.
   * @param ctx the context the device belongs to.
   * @param dev the C device record. */
  device(std::shared_ptr<detail::context_state> ctx, zelvo_device *dev) : ctx_(std::move(ctx)), dev_(dev) {}
  /** Shares `o`'s device, with a reference of its own. @param o the device. */
  device(const device &o) : ctx_(o.ctx_), dev_(o.dev_) {
    if (dev_) zelvo_ref_device(dev_);
  }
  /** Takes over `o`'s reference. @param o the device to move from. */
  device(device &&o) noexcept : ctx_(std::move(o.ctx_)), dev_(std::exchange(o.dev_, nullptr)) {}
  /** @param o the device to take. @return this object. */
  device &operator=(device o) noexcept {
    std::swap(ctx_, o.ctx_);
    std::swap(dev_, o.dev_);
    return *this;
  }
  ~device() {
    if (dev_) zelvo_unref_device(dev_);
  }

  /** @return the C record. */
  zelvo_device *get() const { return dev_; }
  /** @return the USB bus number. */
  uint8_t bus_number() const { return zelvo_get_bus_number(dev_); }
  /** @return the device's address on its bus. */
  uint8_t address() const { return zelvo_get_device_address(dev_); }

  /** Reads the device descriptor and its strings; throws zelvo::error on failure.
   * @return the summary. */
  device_descriptor descriptor() const {
    zelvo_device_descriptor *d = nullptr;
    check(zelvo_get_device_descriptor(dev_, &d), "zelvo_get_device_descriptor");
    device_descriptor out;
    out.vendor_id = d->idVendor;
    out.product_id = d->idProduct;
    if (d->serial_number) out.serial_number = d->serial_number;
    if (d->manufacturer_name) out.manufacturer = d->manufacturer_name;
    if (d->product_name) out.product = d->product_name;
    zelvo_free_device_descriptor(d);
    return out;
  }

  /** Opens the device; throws zelvo::error on failure.
   * @return the open device. */
  inline device_handle open() const;

 private:
  std::shared_ptr<detail::context_state> ctx_;
  zelvo_device *dev_;
};

namespace detail {
/** Adopts a NULL-terminated device list: each listed reference moves into a
 * device object; then the array is freed. */
inline std::vector<device> adopt_list(const std::shared_ptr<context_state> &ctx, zelvo_device **list) {
  std::size_t n = 0;
  while (list[n]) ++n;
  std::vector<device> out;
  try {
    out.reserve(n);
  } catch (...) {
    zelvo_free_device_list(list, 1);
    throw;
  }
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(ctx, list[i]);
  zelvo_free_device_list(list, 0);
  return out;
}
}  // namespace detail

/* ------------------------------------------------------------------------ */
/* Context                                                                   */
/* ------------------------------------------------------------------------ */

/** The library context (zelvo_init() / zelvo_exit()); the devices and handles made from it keep it alive. */
class context {
 public:
  /** With a libusb context of the caller's, the caller handles its events.
   * @param usb the caller's libusb context, or null for one of the library's own. */
  explicit context(libusb_context *usb = nullptr) : s_(std::make_shared<detail::context_state>(usb)) {}

  /** @return the C context. */
  zelvo_context *get() const { return s_->ctx; }

  /** All attached video devices, in enumeration order.
   * @return the devices. */
  std::vector<device> devices() const {
    zelvo_device **list = nullptr;
    check(zelvo_get_device_list(s_->ctx, &list), "zelvo_get_device_list");
    return detail::adopt_list(s_, list);
  }

  /** The first device that matches; 0 and null match anything. Throws
   * zelvo::error with ZELVO_ERROR_NO_DEVICE when none does.
   * @param vendor_id idVendor, or 0.
   * @param product_id idProduct, or 0.
   * @param serial the serial number, or null.
   * @return the device. */
  device find_device(int vendor_id = 0, int product_id = 0, const char *serial = nullptr) const {
    zelvo_device *dev = nullptr;
    check(zelvo_find_device(s_->ctx, &dev, vendor_id, product_id, serial), "zelvo_find_device");
    return device(s_, dev);
  }

  /** Every matching device; empty when none does.
   * @param vendor_id idVendor, or 0.
   * @param product_id idProduct, or 0.
   * @param serial the serial number, or null.
   * @return the devices. */
  std::vector<device> find_devices(int vendor_id = 0, int product_id = 0, const char *serial = nullptr) const {
    zelvo_device **list = nullptr;
    zelvo_error r = zelvo_find_devices(s_->ctx, &list, vendor_id, product_id, serial);
    if (r == ZELVO_ERROR_NO_DEVICE) return {};
    check(r, "zelvo_find_devices");
    return detail::adopt_list(s_, list);
  }

  /** @return the number of devices open in this context. */
  int open_devices() const { return zelvo_num_devices(s_->ctx); }

 private:
  std::shared_ptr<detail::context_state> s_;
};

/* ------------------------------------------------------------------------ */
/* Open devices                                                              */
/* ------------------------------------------------------------------------ */

/** A status event: the origin, event, selector and attribute, and the event's value bytes. */
using status_callback = std::function<void(zelvo_status_origin origin, int event, int selector, int attribute,
                                           const uint8_t *data, std::size_t data_len)>;
/** A button event: the button's number and its state (1 pressed, 0 released). */
using button_callback = std::function<void(int button, int state)>;

/** An open device. Move-only; it is closed when this object and every stream
 * opened from it are gone (or by close()). */
class device_handle {
 public:
  /** Adopts an open C handle.
   * @param ctx the context it belongs to.
   * @param devh the C handle, closed when the last holder goes. */
  device_handle(std::shared_ptr<detail::context_state> ctx, zelvo_device_handle *devh)
      : s_(std::make_shared<detail::handle_state>()) {
    s_->ctx = std::move(ctx);
    s_->devh = devh;
  }
  /** Takes over another object's hold on the device. */
  device_handle(device_handle &&) noexcept = default;
  /** Takes over another object's hold on the device. @return this object. */
  device_handle &operator=(device_handle &&) noexcept = default;

  /** @return the C handle; null when closed or moved from. */
  zelvo_device_handle *get() const { return s_ ? s_->devh : nullptr; }

  // The methods below need an open device; on a closed or moved-from object
  // they throw ZELVO_ERROR_INVALID_PARAM.
  /** @return whether the device is open here. */
  explicit operator bool() const { return get() != nullptr; }

  /** Drops this object's hold on the device; the device closes now unless a
   * stream of it is still alive. */
  void close() { s_.reset(); }

  /** The device, with a reference of its own.
   * @return the device. */
  device get_device() const {
    zelvo_device *dev = zelvo_get_device(h());  // before s_ is read: h() throws when there is none
    return device(s_->ctx, dev);
  }
  /** @return the device's summary (see device::descriptor()). */
  device_descriptor descriptor() const { return get_device().descriptor(); }

  /** The description's records; valid while the device is open. formats()
   * are those of the first streaming interface.
   * @return the format descriptors. */
  list_range<zelvo_format_desc> formats() const { return make_range(zelvo_get_format_descs(h())); }
  /** @return the camera terminal, or null. */
  const zelvo_input_terminal *camera_terminal() const { return zelvo_get_camera_terminal(h()); }
  /** @return the input terminals. */
  list_range<zelvo_input_terminal> input_terminals() const { return make_range(zelvo_get_input_terminals(h())); }
  /** @return the processing units. */
  list_range<zelvo_processing_unit> processing_units() const {
    return make_range(zelvo_get_processing_units(h()));
  }
  /** @return the selector units. */
  list_range<zelvo_selector_unit> selector_units() const { return make_range(zelvo_get_selector_units(h())); }
  /** @return the extension units. */
  list_range<zelvo_extension_unit> extension_units() const {
    return make_range(zelvo_get_extension_units(h()));
  }
  /** @return the encoding units. */
  list_range<zelvo_encoding_unit> encoding_units() const { return make_range(zelvo_get_encoding_units(h())); }

  /** Prints the device's description (zelvo_print_diag()). @param out where to. */
  void print_diag(FILE *out = stdout) const { zelvo_print_diag(h(), out); }

  /** Negotiates format, size and rate (0: any rate); ZELVO_ERROR_INVALID_MODE
   * when the device offers no such mode.
   * @param format the format or family.
   * @param width width in pixels.
   * @param height height in pixels.
   * @param fps frames per second, or 0.
   * @return the negotiated block. */
  zelvo_stream_ctrl_block stream_ctrl(zelvo_frame_format format, int width, int height, int fps = 0) const {
    zelvo_stream_ctrl_block ctrl{};
    check(zelvo_get_stream_ctrl_format_size(h(), &ctrl, format, width, height, fps),
          "zelvo_get_stream_ctrl_format_size");
    return ctrl;
  }

  /** Opens a stream on the block's interface; throws zelvo::error on failure.
   * @param ctrl the block, normally from stream_ctrl().
   * @return the stream. */
  inline stream open_stream(const zelvo_stream_ctrl_block &ctrl) const;

  /** Generic control access (zelvo_get_ctrl()): throws zelvo::error on failure.
   * @param unit the entity's ID. @param selector the control selector.
   * @param data the buffer. @param len its size. @param req the request.
   * @return the byte count the device moved. */
  int get_ctrl(uint8_t unit, uint8_t selector, void *data, int len, zelvo_req_code req = ZELVO_GET_CUR) const {
    return check(zelvo_get_ctrl(h(), unit, selector, data, len, req), "zelvo_get_ctrl");
  }
  /** Generic control write (zelvo_set_ctrl()): throws zelvo::error on failure.
   * @param unit the entity's ID. @param selector the control selector.
   * @param data the value bytes. @param len their number.
   * @return the byte count the device moved. */
  int set_ctrl(uint8_t unit, uint8_t selector, const void *data, int len) const {
    return check(zelvo_set_ctrl(h(), unit, selector, const_cast<void *>(data), len), "zelvo_set_ctrl");
  }
  /** GET_LEN of a control (zelvo_get_ctrl_len()). @param unit the entity's ID.
   * @param selector the control selector. @return the control's length in bytes. */
  int ctrl_len(uint8_t unit, uint8_t selector) const {
    return check(zelvo_get_ctrl_len(h(), unit, selector), "zelvo_get_ctrl_len");
  }

  /** Control discovery: every control of the table whose entity the camera
   * has, with what the bitmap advertises (present) and, with `query`, what
   * the camera answers to GET_INFO, GET_MIN, GET_MAX, GET_RES and GET_DEF.
   * @param query whether to ask the camera.
   * @return the controls. */
  std::vector<zelvo_control_info> controls(bool query = true) const {
    zelvo_control_info *list = nullptr;
    std::size_t n = 0;
    check(zelvo_list_controls(h(), query ? 1 : 0, &list, &n), "zelvo_list_controls");
    std::unique_ptr<zelvo_control_info, void (*)(void *)> owned(list, &std::free);
    return std::vector<zelvo_control_info>(list, list + n);
  }
  /** One control, queried; throws ZELVO_ERROR_NOT_FOUND for an unknown name and
   * ZELVO_ERROR_NOT_SUPPORTED when the camera does not advertise it.
   * @param name the control's name. @return what the camera says of it. */
  zelvo_control_info control_info(const std::string &name) const {
    zelvo_control_info info{};
    check(zelvo_get_control_info(h(), name.c_str(), &info), ("zelvo_get_control_info(" + name + ")").c_str());
    return info;
  }
  /** A control's fields by name, read with `req` (the typed call's request).
   * @param name the control's name. @param req the request. @return the fields' values. */
  std::vector<int64_t> get_control(const std::string &name, zelvo_req_code req = ZELVO_GET_CUR) const {
    const zelvo_control_desc *d = zelvo_find_control_desc(name.c_str());
    const std::string call = "zelvo_get_control_value(" + name + ")";
    if (!d) throw error(ZELVO_ERROR_NOT_FOUND, call);
    std::vector<int64_t> values(d->field_count);
    check_full(zelvo_get_control_value(h(), name.c_str(), values.data(), values.size(), req), call);
    return values;
  }
  /** Writes a control's fields by name (SET_CUR); a value its field can't
   * carry is ZELVO_ERROR_INVALID_PARAM.
   * @param name the control's name. @param values one per field. */
  void set_control(const std::string &name, const std::vector<int64_t> &values) const {
    check_full(zelvo_set_control_value(h(), name.c_str(), values.data(), values.size()),
               "zelvo_set_control_value(" + name + ")");
  }
  /** @param guid the unit's guidExtensionCode. @return the extension unit with this GUID, or null. */
  const zelvo_extension_unit *find_extension_unit(const uint8_t guid[16]) const {
    return zelvo_find_extension_unit(h(), guid);
  }

  /* The typed controls, one getter and one setter per row of the control
   * table: get_brightness(req) returns the int16_t, get_pantilt_abs(req) a
   * pantilt_abs_fields; set_pantilt_abs(pan, tilt). A stall, a failure or a
   * short reply throws zelvo::error. */
#define ZELVO_HPP_ADDR_(type, name, offset) &v.name
#define ZELVO_HPP_ARG_(type, name, offset) name
#define ZELVO_HPP_CONTROL_(entity, stem, selector, length, ...)                                              \
  auto get_##stem(zelvo_req_code req = ZELVO_GET_CUR) const {                                              \
    stem##_fields v{};                                                                                     \
    check_full(zelvo_get_##stem(h(), ZELVO_PP_MAP(ZELVO_HPP_ADDR_, __VA_ARGS__), req), "zelvo_get_" #stem); \
    return detail::single_or_all<ZELVO_PP_NARG(__VA_ARGS__)>(v);                                           \
  }                                                                                                        \
  void set_##stem(ZELVO_PP_MAP(ZELVO_CONTROL_IN_PARAM_, __VA_ARGS__)) const {                              \
    check_full(zelvo_set_##stem(h(), ZELVO_PP_MAP(ZELVO_HPP_ARG_, __VA_ARGS__)), "zelvo_set_" #stem);       \
  }
  ZELVO_CONTROLS(ZELVO_HPP_CONTROL_)
#undef ZELVO_HPP_CONTROL_
#undef ZELVO_HPP_ARG_
#undef ZELVO_HPP_ADDR_

  /** Callbacks run on the library's event thread; an empty function removes
   * the callback. An exception a callback throws is kept and rethrown by
   * rethrow_callback_error().
   * @param cb the status callback. */
  void on_status(status_callback cb) {
    zelvo_device_handle *devh = h();
    const bool set = static_cast<bool>(cb);
    s_->store(s_->on_status, std::move(cb));
    zelvo_set_status_callback(devh, set ? &detail::handle_state::status_trampoline : nullptr, s_.get());
  }
  /** The same for buttons. @param cb the button callback. */
  void on_button(button_callback cb) {
    zelvo_device_handle *devh = h();
    const bool set = static_cast<bool>(cb);
    s_->store(s_->on_button, std::move(cb));
    zelvo_set_button_callback(devh, set ? &detail::handle_state::button_trampoline : nullptr, s_.get());
  }
  /** Rethrows (once) the first exception a status or button callback threw. */
  void rethrow_callback_error() {
    h();
    s_->errors.rethrow();
  }

 private:
  friend class stream;
  zelvo_device_handle *h() const {
    if (!get()) throw error(ZELVO_ERROR_INVALID_PARAM, "closed device");
    return s_->devh;
  }
  std::shared_ptr<detail::handle_state> s_;
};

inline device_handle device::open() const {
  zelvo_device_handle *devh = nullptr;
  if (!dev_) throw error(ZELVO_ERROR_INVALID_PARAM, "zelvo_open");
  check(zelvo_open(dev_, &devh), "zelvo_open");
  return device_handle(ctx_, devh);
}

/* ------------------------------------------------------------------------ */
/* Streams                                                                   */
/* ------------------------------------------------------------------------ */

/** A frame callback: the delivered frame, valid during the call. */
using frame_callback = std::function<void(frame_view)>;

class frame_range;

/** An open stream. Move-only; closed (and stopped) when destroyed. */
class stream {
 public:
  /** Adopts an open C stream.
   * @param owner the device it belongs to, kept open by the stream.
   * @param strmh the C stream, closed with this object. */
  stream(std::shared_ptr<detail::handle_state> owner, zelvo_stream_handle *strmh)
      : owner_(std::move(owner)), strmh_(strmh), cb_(std::make_unique<callback_state>()) {}
  /** Takes over `o`'s stream. @param o the stream to move from. */
  stream(stream &&o) noexcept
      : owner_(std::move(o.owner_)),
        strmh_(std::exchange(o.strmh_, nullptr)),
        running_(std::exchange(o.running_, false)),
        cb_(std::move(o.cb_)) {}
  /** Closes this stream and takes over `o`'s. @param o the stream to move from. @return this object. */
  stream &operator=(stream &&o) noexcept {
    if (this != &o) {
      close();
      owner_ = std::move(o.owner_);
      strmh_ = std::exchange(o.strmh_, nullptr);
      running_ = std::exchange(o.running_, false);
      cb_ = std::move(o.cb_);
    }
    return *this;
  }
  ~stream() { close(); }

  /** @return the C stream; null when closed. */
  zelvo_stream_handle *get() const { return strmh_; }

  /** Starts with frames delivered to `cb` on the stream's own thread.
   * @param cb the frame callback. */
  void start(frame_callback cb) {
    zelvo_stream_handle *h = s();
    // The callback thread of a running stream may be calling the function.
    if (running_) throw error(ZELVO_ERROR_BUSY, "zelvo_stream_start");
    cb_->fn = std::move(cb);
    check(zelvo_stream_start(h, cb_->fn ? &callback_state::trampoline : nullptr, cb_.get(), 0),
          "zelvo_stream_start");
    running_ = true;
  }
  /** Starts for polling with next_frame() or frames(). */
  void start() { start(nullptr); }

  /** Stops; rethrows the first exception the frame callback threw. */
  void stop() {
    zelvo_error r = zelvo_stream_stop(s());
    running_ = false;
    check(r, "zelvo_stream_stop");
    cb_->errors.rethrow();
  }
  /** Stops without throwing, for destructors and clean-up paths: the C
   * library's result (ZELVO_ERROR_INVALID_PARAM on a closed stream). An
   * exception the callback threw stays kept for stop() or
   * rethrow_callback_error().
   * @return the C library's result. */
  zelvo_error try_stop() noexcept {
    if (!strmh_) return ZELVO_ERROR_INVALID_PARAM;
    zelvo_error r = zelvo_stream_stop(strmh_);
    running_ = false;
    return r;
  }
  /** Rethrows (once) the first exception the frame callback threw. */
  void rethrow_callback_error() { cb_->errors.rethrow(); }
  /** @return whether this object started the stream and has not stopped it. */
  bool running() const { return running_; }

  /** Keeps the frame delivered last (in the callback, or by the last poll),
   * without a copy, until the handle goes; see zelvo_stream_keep_frame.
   * @return the kept frame. */
  kept_frame keep() {
    zelvo_frame *f = nullptr;
    check(zelvo_stream_keep_frame(s(), &f), "zelvo_stream_keep_frame");
    return kept_frame(f);
  }
  /** Frames the application may keep at once, from the next start.
   * @param kept_frames 1 to ZELVO_STREAM_MAX_KEPT_FRAMES. */
  void set_frame_pool(uint32_t kept_frames) {
    check(zelvo_stream_set_frame_pool(s(), kept_frames), "zelvo_stream_set_frame_pool");
  }
  /** Frames delivered decoded by a pool of threads, from the next start; see zelvo_stream_set_decode.
   * @param format RGB, BGR or GRAY8; MJPEG turns decoding off.
   * @param threads 1 to ZELVO_STREAM_MAX_DECODE_THREADS.
   * @param drop_failed drop frames that fail to decode instead of delivering them flagged. */
  void set_decode(zelvo_frame_format format, uint32_t threads, bool drop_failed = false) {
    check(zelvo_stream_set_decode(s(), format, threads, drop_failed ? 1 : 0), "zelvo_stream_set_decode");
  }

  /** Commits a new block on a stream that is not running. @param ctrl the block. */
  void commit(const zelvo_stream_ctrl_block &ctrl) {
    zelvo_stream_ctrl_block c = ctrl;
    check(zelvo_stream_ctrl(s(), &c), "zelvo_stream_ctrl");
  }

  /** Polls once: timeout_us -1 doesn't wait, 0 waits without limit for one
   * wake-up, else up to that many microseconds. Empty when no new frame came
   * (also on a timeout); throws for every other failure.
   * @param timeout_us the wait, as above.
   * @return the frame, valid until the next poll. */
  std::optional<frame_view> next_frame(int32_t timeout_us) {
    zelvo_frame *f = nullptr;
    zelvo_error r = zelvo_stream_get_frame(s(), &f, timeout_us);
    if (r == ZELVO_ERROR_TIMEOUT) return std::nullopt;
    check(r, "zelvo_stream_get_frame");
    if (!f) return std::nullopt;
    return frame_view(f);
  }

  /** The same with a std::chrono timeout: zero (or less) doesn't wait,
   * zelvo::forever waits without limit.
   * @param timeout the wait.
   * @return the frame, valid until the next poll. */
  template <class Rep, class Period>
  std::optional<frame_view> next_frame(std::chrono::duration<Rep, Period> timeout) {
    polled p = poll(timeout);
    return p.frame;
  }

  /** What one wait for a frame ended with. */
  enum class wait_status {
    frame,   /**< a new frame: polled::frame holds it */
    timeout, /**< the time ran out without one */
    woken    /**< woken without a new frame (a transfer came back, the stream stopped) */
  };
  /** What one wait ended with, and the frame when one came. */
  struct polled {
    wait_status status;              /**< what ended the wait */
    std::optional<frame_view> frame; /**< valid until the next wait on this stream */
    /** @return whether a frame came. */
    explicit operator bool() const { return status == wait_status::frame; }
  };

  /** Waits up to `timeout` (zelvo::forever: without limit; zero: not at all)
   * and says what ended the wait. Throws zelvo::error for failures (a stream
   * that is not running, a dead stream, a frame callback).
   * @param timeout the wait.
   * @return what ended it. */
  template <class Rep, class Period>
  polled poll(std::chrono::duration<Rep, Period> timeout) {
    const std::chrono::microseconds wait = detail::wait_of(timeout);
    if (wait == std::chrono::microseconds(-1)) return poll_once(-1);
    if (wait == std::chrono::microseconds::max()) return poll_once(0);
    // zelvo_stream_get_frame takes at most INT32_MAX microseconds: longer
    // waits go in slices, woken ones included, until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::microseconds::zero()) return {wait_status::timeout, std::nullopt};
      bool sliced = left > detail::kMaxWait;
      polled p = poll_once(static_cast<int32_t>(sliced ? detail::kMaxWait.count() : left.count()));
      if (!sliced || p.status != wait_status::timeout) return p;
    }
  }

  /** Polled frames for range-for; the range ends when no frame arrives within
   * timeout_us (each frame is valid until the loop advances). Wake-ups
   * without a frame are waited through.
   * @param timeout_us the wait for each frame, in microseconds (0: without limit).
   * @return the range. */
  inline frame_range frames(int32_t timeout_us = 1000000);
  /** The same with a std::chrono timeout (zelvo::forever: without limit).
   * @param timeout the wait for each frame. @return the range. */
  template <class Rep, class Period>
  inline frame_range frames(std::chrono::duration<Rep, Period> timeout);

  class poll_range;
  /** Every wait for range-for, frames, timeouts and wake-ups alike, each
   * waiting up to `timeout`: the loop decides what a timeout means. The range
   * ends when the stream no longer runs (stopped here or on another thread).
   * @param timeout the wait for each element. @return the range. */
  template <class Rep, class Period>
  inline poll_range polls(std::chrono::duration<Rep, Period> timeout);

  /** Stops and closes the stream; the object is empty afterwards. */
  void close() noexcept {
    if (strmh_) zelvo_stream_close(std::exchange(strmh_, nullptr));
    running_ = false;
    owner_.reset();
  }

 private:
  struct callback_state {
    frame_callback fn;
    detail::exception_slot errors;
    static void trampoline(zelvo_frame *f, void *user) {
      auto *self = static_cast<callback_state *>(user);
      try {
        self->fn(frame_view(f));
      } catch (...) {
        self->errors.keep(std::current_exception());
      }
    }
  };

  zelvo_stream_handle *s() const {
    if (!strmh_) throw error(ZELVO_ERROR_INVALID_PARAM, "closed stream");
    return strmh_;
  }

  polled poll_once(int32_t timeout_us) {
    zelvo_frame *f = nullptr;
    zelvo_error r = zelvo_stream_get_frame(s(), &f, timeout_us);
    if (r == ZELVO_ERROR_TIMEOUT) return {wait_status::timeout, std::nullopt};
    check(r, "zelvo_stream_get_frame");
    if (!f) return {timeout_us == -1 ? wait_status::timeout : wait_status::woken, std::nullopt};
    return {wait_status::frame, frame_view(f)};
  }

  std::shared_ptr<detail::handle_state> owner_;  // keeps the device open
  zelvo_stream_handle *strmh_;
  bool running_ = false;
  std::unique_ptr<callback_state> cb_;  // stable address for the C callback
};

inline stream device_handle::open_stream(const zelvo_stream_ctrl_block &ctrl) const {
  zelvo_stream_ctrl_block c = ctrl;
  zelvo_stream_handle *strmh = nullptr;
  check(zelvo_stream_open_ctrl(h(), &strmh, &c), "zelvo_stream_open_ctrl");
  return stream(s_, strmh);
}

/** An input range of polled frames (see stream::frames). */
class frame_range {
 public:
  /** The range's iterator, with the standard iterator operations. */
  class iterator {
   public:
    /// @cond
    using iterator_category = std::input_iterator_tag;
    using value_type = frame_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const frame_view *;
    using reference = const frame_view &;

    iterator() = default;
    iterator(stream *s, int32_t timeout_us) : s_(s), timeout_us_(timeout_us) { advance(); }
    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    iterator &operator++() {
      advance();
      return *this;
    }
    bool operator==(const iterator &o) const { return !current_ && !o.current_; }
    bool operator!=(const iterator &o) const { return !(*this == o); }
    /// @endcond

   private:
    void advance() {
      current_.reset();
      while (s_) {
        zelvo_frame *f = nullptr;
        if (!s_->get()) throw error(ZELVO_ERROR_INVALID_PARAM, "closed stream");
        zelvo_error r = zelvo_stream_get_frame(s_->get(), &f, timeout_us_);
        if (r == ZELVO_ERROR_TIMEOUT) break;
        check(r, "zelvo_stream_get_frame");
        if (f) {
          current_.emplace(f);
          return;
        }
        // A wake-up without a new frame (a released transfer): wait again.
        if (timeout_us_ == -1) break;
      }
      s_ = nullptr;
    }
    stream *s_ = nullptr;
    int32_t timeout_us_ = 0;
    std::optional<frame_view> current_;
  };

  /** @param s the stream. @param timeout_us the wait for each frame. */
  frame_range(stream *s, int32_t timeout_us) : s_(s), timeout_us_(timeout_us) {}
  /** @return an iterator at the first frame (it waits for it). */
  iterator begin() const { return iterator(s_, timeout_us_); }
  /** @return the iterator past the last frame. */
  iterator end() const { return iterator(); }

 private:
  stream *s_;
  int32_t timeout_us_;
};

inline frame_range stream::frames(int32_t timeout_us) { return frame_range(this, timeout_us); }

template <class Rep, class Period>
frame_range stream::frames(std::chrono::duration<Rep, Period> timeout) {
  std::chrono::microseconds wait = detail::wait_of(timeout);
  if (wait == std::chrono::microseconds::max()) return frame_range(this, 0);
  if (wait > detail::kMaxWait) wait = detail::kMaxWait;
  return frame_range(this, static_cast<int32_t>(wait.count()));
}

/** An input range of waits (see stream::polls). */
class stream::poll_range {
 public:
  /** The range's iterator, with the standard iterator operations. */
  class iterator {
   public:
    /// @cond
    using iterator_category = std::input_iterator_tag;
    using value_type = stream::polled;
    using difference_type = std::ptrdiff_t;
    using pointer = const stream::polled *;
    using reference = const stream::polled &;

    iterator() = default;
    iterator(stream *s, std::chrono::microseconds timeout) : s_(s), timeout_(timeout) { advance(); }
    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    iterator &operator++() {
      advance();
      return *this;
    }
    bool operator==(const iterator &o) const { return !current_ && !o.current_; }
    bool operator!=(const iterator &o) const { return !(*this == o); }
    /// @endcond

   private:
    void advance() {
      current_.reset();
      if (!s_) return;
      try {
        current_.emplace(s_->poll(timeout_));
      } catch (const error &e) {
        // The C library refuses a stream that is not running: the loop is over.
        if (e.code() != ZELVO_ERROR_INVALID_PARAM || !s_->get()) throw;
        s_ = nullptr;
      }
    }
    stream *s_ = nullptr;
    std::chrono::microseconds timeout_{0};
    std::optional<stream::polled> current_;
  };

  /** @param s the stream. @param timeout the wait for each element. */
  poll_range(stream *s, std::chrono::microseconds timeout) : s_(s), timeout_(timeout) {}
  /** @return an iterator at the first wait's result (it waits). */
  iterator begin() const { return iterator(s_, timeout_); }
  /** @return the iterator past the last wait. */
  iterator end() const { return iterator(); }

 private:
  stream *s_;
  std::chrono::microseconds timeout_;
};

template <class Rep, class Period>
stream::poll_range stream::polls(std::chrono::duration<Rep, Period> timeout) {
  return poll_range(this, detail::wait_of(timeout));
}

/* ------------------------------------------------------------------------ */
/* Names                                                                     */
/* ------------------------------------------------------------------------ */

/** Short lower-case names of the frame formats ("yuyv", "mjpeg", "any", ...),
 * as tools take them on the command line; "unknown" for a value without one. */
inline const char *format_name(zelvo_frame_format f) {
  size_t count = 0;
  const zelvo_format_info *rows = zelvo_format_infos(&count);
  unsigned i = static_cast<unsigned>(f);
  return i < count ? rows[i].name : "unknown";
}

/** The format a name or one of its aliases ("yuy2", "mjpg", ...) names. */
inline std::optional<zelvo_frame_format> parse_format(const std::string &name) {
  // A name with a NUL inside is no name, not the part before the NUL.
  if (name.find('\0') != std::string::npos) return std::nullopt;
  if (const zelvo_format_info *row = zelvo_format_info_by_name(name.c_str())) return row->frame_format;
  return std::nullopt;
}

}  // namespace zelvo

#endif /* LIBZELVO_ZELVO_HPP */
