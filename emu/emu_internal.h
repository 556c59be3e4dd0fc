// Shared between the emulator's sources; not for tests.
#pragma once

#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emu.h"

namespace zelvo_emu {
namespace detail {

inline void put16(Bytes& b, uint16_t v) { b.push_back(v & 0xFF); b.push_back(v >> 8); }
// The UVC model's byte map key of (wIndex, selector, request).
inline uint32_t control_key(uint16_t wIndex, uint8_t selector, uint8_t request) {
  return (uint32_t(wIndex) << 16) | (uint32_t(selector) << 8) | request;
}
inline void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
// A frame descriptor's interval part: the discrete intervals, or
// min, max and step when the frame has none.
inline void put_intervals(Bytes& b, const FrameSpec& f) {
  if (!f.intervals.empty()) {
    for (uint32_t i : f.intervals) put32(b, i);
  } else {
    put32(b, f.min_interval);
    put32(b, f.max_interval);
    put32(b, f.step);
  }
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// The setup packet that leads a control URB's buffer.
inline Setup setup_of(const uint8_t* b) { return Setup{b[0], b[1], get16(b + 2), get16(b + 4), get16(b + 6)}; }
// A request's OUT data stage (none for IN).
inline Bytes out_data_of(const Setup& s, const uint8_t* data) {
  return !s.in() && s.wLength ? Bytes(data, data + s.wLength) : Bytes();
}
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void set16(uint8_t* p, uint16_t v) { p[0] = v & 0xFF; p[1] = v >> 8; }
inline void set32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}

// What the emulator needs to know about a configuration descriptor. Parsed
// with bounds checks: malformed input yields a partial model, never a crash.
struct EndpointInfo {
  uint8_t address = 0, attributes = 0;
  uint16_t wMaxPacketSize = 0;
  uint8_t interval = 1;            // bInterval
  int ss_bytes_per_interval = -1;  // -1: no SuperSpeed companion
  uint8_t type() const { return attributes & 3; }
  // Bytes per service interval: the companion's, or size x high-bandwidth transactions.
  size_t interval_bytes() const {
    if (ss_bytes_per_interval >= 0) return size_t(ss_bytes_per_interval);
    return size_t(wMaxPacketSize & 0x7FF) * (((wMaxPacketSize >> 11) & 3) + 1);
  }
};
struct AltInfo {
  uint8_t alt = 0, cls = 0, subclass = 0;
  std::vector<EndpointInfo> endpoints;
};
struct FrameInfo {
  uint8_t index = 0;
  uint16_t width = 0, height = 0;
  uint32_t max_buffer = 0, default_interval = 0;
  std::vector<uint32_t> intervals;              // discrete
  uint32_t min_interval = 0, max_interval = 0, step = 0;  // continuous when intervals empty
};
struct FormatInfo {
  uint8_t index = 0, subtype = 0, bpp = 0, default_frame = 1;
  uvc::Guid guid{};
  std::vector<FrameInfo> frames;
  std::vector<std::pair<uint16_t, uint16_t>> still_sizes;  // its still image frame descriptor
  const FrameInfo* frame(uint8_t index) const {
    for (auto& f : frames) if (f.index == index) return &f;
    return nullptr;
  }
};
struct StreamingInfo {
  uint8_t endpoint = 0, terminal_link = 0, still_method = 0;
  std::vector<FormatInfo> formats;
  const FormatInfo* format(uint8_t index) const {
    for (auto& f : formats) if (f.index == index) return &f;
    return nullptr;
  }
};
struct ConfigInfo {
  uint8_t value = 1;
  std::map<int, std::vector<AltInfo>> interfaces;
  uint16_t bcdUVC = 0x0100;
  uint32_t clock = 0;
  int vc_interface = -1;
  uint8_t status_endpoint = 0;
  std::map<int, StreamingInfo> streaming;   // by interface number
};
ConfigInfo parse_config(const Bytes& config);
// H.264 and VP8 formats and frames for parse_config (uvc15.cpp): true when
// the descriptor was one of them; `format` and `frames_ok` as parse_config keeps them.
bool parse_codec_descriptor(const uint8_t* d, size_t len, StreamingInfo& vs, FormatInfo*& format, bool& frames_ok);
// Whether a format subtype is an H.264 or VP8 one, whose probe keeps its UVC 1.5 fields.
inline bool codec_format(uint8_t subtype) {
  return subtype == uvc::VS_FORMAT_H264 || subtype == uvc::VS_FORMAT_H264_SIMULCAST ||
         subtype == uvc::VS_FORMAT_VP8 || subtype == uvc::VS_FORMAT_VP8_SIMULCAST;
}

// Device internals the other sources reach.
std::recursive_mutex& device_mutex(const Device& d);
const ConfigInfo& device_config(const Device& d);
void device_wake(const Device& d);  // something may have become reapable
// The UVC model's answer to a class request; Pass when it has none.
Reply uvc_class_request(UvcModel& m, const Setup& s, const Bytes& out);

Bytes string_descriptor(const std::string& utf8);

// Completion delays of the host (clock.cpp).
struct JitterModel {
  Jitter spec;
  std::mt19937 rng;
  bool seeded = false;
  Clock::duration draw();
};
// Time per isochronous packet at a speed for an endpoint's bInterval.
Clock::duration service_interval(Speed speed, uint8_t bInterval);

// The test picture of frame `frame` in format `f` at the size of `fr`
// (picture.cpp): packed YUY2/UYVY, or a JPEG for MJPEG; empty for other
// formats. It repeats every kPictureCycle frames. YUV is limited-range BT.601
// (Y 16..235), as cameras send it, or full range (as in JPEG) when asked.
enum : uint32_t { kPictureCycle = 30 };
Bytes picture(const FormatInfo& f, const FrameInfo& fr, uint32_t frame, bool full_range = false);

// default_camera()'s VideoControl interface (IAD, header, camera terminal,
// processing unit, output terminal, status endpoint), which its siblings share.
ConfigBuilder& default_control_interface(ConfigBuilder& c, const CameraOptions& o);

}  // namespace detail

// ---------------------------------------------------------------- the emulator's state

using detail::AltInfo;
using detail::ConfigInfo;
using detail::EndpointInfo;

// The process's memory that an ioctl points at (URBs, buffers, setup
// packets) is handed over through umockdev's socket, an ordering that
// ThreadSanitizer cannot see. Accesses to it are left out of its checks.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char*, int);
extern "C" void AnnotateIgnoreReadsEnd(const char*, int);
extern "C" void AnnotateIgnoreWritesBegin(const char*, int);
extern "C" void AnnotateIgnoreWritesEnd(const char*, int);
struct ClientMemory {
  ClientMemory() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~ClientMemory() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
};
#else
struct ClientMemory {
  ClientMemory() {}  // user-provided, so that a scope variable is not "unused"
};
#endif

struct Urb {
  usbdevfs_urb* u;
  UMockdevIoctlClient* client;
  uint8_t ep;               // endpoint address (0 for control)
  bool ready = false;       // result settled, can be reaped
  bool discarded = false;
  bool held = false;        // a control request for Device::answer_held, while not ready
  size_t charged = 0;       // buffer bytes counted against the usbfs memory limit
  Clock::time_point reap_at{};  // not reaped before (completion jitter)
  // Settled by an unplug, whose status is written when the URB is reaped: an
  // unplug may come from any thread, and only the reaping one is ordered
  // before libusb's use of the URB.
  bool shut_down = false;
};

// The buses (bus.cpp): periodic bandwidth reserved per interface and the
// usbfs memory of URBs in flight. Called with the Bench's lock held.
struct BusModel {
  std::map<int, BusOptions> options;                            // by bus number; absent: defaults
  std::map<std::pair<const Device::Impl*, int>, size_t> reserved;  // (device, interface) -> bytes per interval
  size_t memory_limit = size_t(16) << 20;
  size_t memory_used = 0;

  BusOptions bus_of(const Device::Impl& d) const;
  size_t budget_of(const Device::Impl& d) const;
  size_t reserved_on(int busnum) const;
  // SETINTERFACE to `alt`: 0, or -ENOSPC when an xHCI-style bus has no room
  // (the interface then keeps its setting). Gives back what the old setting held.
  int set_interface(Device::Impl& d, int iface, int alt);
  // Release, close, unplug: the interface's bandwidth goes back.
  void release(const Device::Impl& d, int iface);
  void forget(const Device::Impl& d);
  // SUBMITURB: -ENOSPC when an EHCI-style bus finds no room for the
  // endpoint's first URB, -ENOMEM when the buffer would pass the memory limit.
  int submit(Device::Impl& d, int iface, Urb& urb);
  void done(Urb& urb);  // reaped or dropped
};

struct EndpointState {
  std::deque<Packet> queue;
  std::shared_ptr<Source> source;
  std::vector<Bytes> out;
  std::deque<int> fail_status;
  uint64_t submitted = 0;
  Clock::time_point bus_free{};  // when the next isochronous packet can go (bus pacing)
  int halted = 0;        // clears still needed (-1: for ever)
  uint64_t clears = 0;   // CLEAR_HALT requests seen
};

struct Parked {               // a blocking REAPURB
  UMockdevIoctlClient* client;
  void** where;             // the caller's pointer that receives the URB
};

struct Bench::Impl {
  UMockdevTestbed* tb = nullptr;
  std::recursive_mutex mu;
  std::condition_variable_any cv;
  std::vector<std::unique_ptr<Device>> devices;
  std::thread reaper;
  bool stop = false;
  // Device addresses as the kernel hands them out: 1..127 per bus (1 is the
  // root hub's), round robin from the one after the last given.
  std::map<int, int> next_devnum;  // by bus
  int assign_devnum(int busnum) const;
  std::vector<int> pollers;   // eventfds of threads waiting in poll()
  std::string root;           // the testbed's root directory
  BusModel buses;
  void reaper_loop();
  void notify() {
    cv.notify_all();
    for (int fd : pollers) {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  }
};

struct Device::Impl {
  Device* self;
  Bench::Impl* bench = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  bool handler_attached = false;  // to its node, until another device has the node
  bool in_testbed = true;         // until Bench::remove: its address is in use
  ConfigInfo cfg;
  bool plugged = true;

  struct Client {
    std::set<int> claimed;
    size_t read_position = 0;  // within the descriptors a read() of the node gives
  };
  std::map<UMockdevIoctlClient*, Client> clients;
  std::deque<Urb> urbs;        // submitted, not reaped, in submission order
  std::vector<Parked> parked;  // blocking reaps waiting for an URB
  std::map<uint8_t, EndpointState> eps;
  std::map<int, int> alt;
  std::map<int, std::string> drivers, detached;
  std::map<uint8_t, std::shared_ptr<VideoSource>> video;
  std::set<uint8_t> picture_by_default;  // video sources the test has not asked for yet
  int unclaimed_uses = 0;
  detail::JitterModel jitter;

  std::map<uint64_t, Responder> responders;
  std::vector<Responder> general;
  std::vector<ControlRecord> log;
  struct SubmitFault { int remaining; int err; int ep; };
  std::vector<SubmitFault> submit_faults;
  int unplug_countdown = 0;          // calls (reaps aside) until the device goes; 0: none
  uint8_t stall_code = 0x06;         // request error code after a stall
  uint8_t last_request_error = 0;    // what the request error code control reads

  std::recursive_mutex& mu() { return bench->mu; }
  void wake() { bench->notify(); }

  const AltInfo* current_alt(int iface) const {
    auto it = cfg.interfaces.find(iface);
    if (it == cfg.interfaces.end()) return nullptr;
    int a = alt.count(iface) ? alt.at(iface) : 0;
    for (auto& x : it->second)
      if (x.alt == a) return &x;
    return nullptr;
  }
  // Interface and endpoint descriptor of `ep` in the current alternate settings.
  int find_endpoint(uint8_t ep, const EndpointInfo** out) const {
    for (auto& kv : cfg.interfaces) {
      const AltInfo* a = current_alt(kv.first);
      if (!a) continue;
      for (auto& e : a->endpoints)
        if (e.address == ep) {
          if (out) *out = &e;
          return kv.first;
        }
    }
    return -1;
  }

  long ioctl(UMockdevIoctlClient* client, unsigned long request, void* arg, bool* deferred);
  int use_interface(UMockdevIoctlClient* client, int iface);
  int claim(UMockdevIoctlClient* client, int iface);
  void kill_interface_urbs(int iface, int status);
  int submit(UMockdevIoctlClient* client, usbdevfs_urb* u);
  bool try_complete(Urb& urb, Clock::time_point now);
  // Reaps the first URB of `client` that is done: its pointer, or null.
  usbdevfs_urb* reap(UMockdevIoctlClient* client, Clock::time_point now);
  // Whether some client has an URB to reap; else when one may be due.
  bool reapable(Clock::time_point now, Clock::time_point* due);
  Clock::time_point next_due(UMockdevIoctlClient* client) const;
  // *status: 0, -EPIPE for a stall, kSilentStatus for a request never
  // answered, or kHeldStatus for one the test answers later (settle()).
  void control(const Setup& s, uint8_t* data, int* status, int* actual);
  // Writes reply `r` to request `s` (whose OUT data stage is `out`) as control() does, and logs it.
  void settle(const Setup& s, const Reply& r, const Bytes& out, uint8_t* data, int* status, int* actual);
  static constexpr int kSilentStatus = 1;
  static constexpr int kHeldStatus = 2;
  static constexpr uint8_t kRequestErrorCodeControl = 0x02;  // of the VideoControl interface
  bool is_request_error_read(const Setup& s) const;
  Reply standard_request(const Setup& s, const Bytes& out);
  Reply class_request(const Setup& s, const Bytes& out);
};

namespace detail {
// umockdev's signals on a device node's ioctl handler (usbfs.cpp).
gboolean on_handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device_impl);
void on_client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device_impl);
gboolean on_handle_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device_impl);
// The Bench whose nodes poll() knows (poll.cpp); null when none.
void set_active_bench(Bench::Impl* b);
}  // namespace detail

}  // namespace zelvo_emu
