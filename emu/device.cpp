// The testbed, its devices, their control requests and the tests' API.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "emu_internal.h"

namespace zelvo_emu {

using namespace detail;

namespace {

// Gives the rate in Mbit/s, as the sysfs "speed" attribute spells it. The return after the switch
// catches a value outside the enum and treats it as high speed.
const char* speed_text(Speed s) {
  switch (s) {
    case Speed::Low: return "1.5";
    case Speed::Full: return "12";
    case Speed::High: return "480";
    case Speed::Super: return "5000";
    case Speed::SuperPlus: return "10000";
  }
  return "480";
}

}  // namespace

// ---------------------------------------------------------------- control requests

static uint64_t responder_key(uint8_t type, uint8_t req, uint16_t value, uint16_t index) {
  // The four fields occupy separate bit ranges, so different requests cannot share a key: 0xA1,
  // 0x81, 0x0100, 0x0200 give 0xA18101000200. wLength is not part of the key, so one responder
  // serves reads of every length.
  return (uint64_t(type) << 40) | (uint64_t(req) << 32) | (uint64_t(value) << 16) | index;
}

// Asks the possible answerers in order of precedence: the responder for this exact request, the
// general ones, then the built-in standard or class handling. Each is asked only while the reply
// is still Pass, so a test can override one request and leave the rest to the model.
void Device::Impl::control(const Setup& s, uint8_t* data, int* status, int* actual) {
  const Bytes out = out_data_of(s, data);
  Reply r = Reply::pass();
  auto it = responders.find(responder_key(s.bmRequestType, s.bRequest, s.wValue, s.wIndex));
  if (it != responders.end()) r = it->second(s, out);
  // Runs from the newest responder to the oldest, so a later on_control takes precedence over an
  // earlier one. The kind is tested before i is decremented, and the loop ends at the first reply
  // that is not Pass.
  for (size_t i = general.size(); r.kind == Reply::Pass && i-- > 0;) r = general[i](s, out);
  // Bits 5 and 6 of bmRequestType hold the request type: 0x00 is standard, 0x20 is class. A vendor
  // request (0x40) that no responder took stays Pass, which settle turns into a stall.
  if (r.kind == Reply::Pass && (s.bmRequestType & 0x60) == 0x00) r = standard_request(s, out);
  if (r.kind == Reply::Pass && (s.bmRequestType & 0x60) == 0x20) r = class_request(s, out);
  // A held request returns before settle, so at this point it leaves no log record and does not
  // touch last_request_error.
  if (r.kind == Reply::Held) {
    *status = kHeldStatus;
    *actual = 0;
    return;
  }
  settle(s, r, out, data, status, actual);
}

// Turns a reply into status, byte count and data for the caller, and appends the log record. Only
// kind Data counts as success; a reply still at Pass ends as -EPIPE, just like an explicit stall.
void Device::Impl::settle(const Setup& s, const Reply& r, const Bytes& out, uint8_t* data, int* status,
                          int* actual) {
  ControlRecord rec{s, {}, false};
  // Masking off the direction bit lets both 0x21 (OUT) and 0xA1 (IN) match.
  const bool class_to_interface = (s.bmRequestType & 0x7F) == 0x21;
  // Each class request to an interface updates the error code, except the read of that code, which
  // would otherwise overwrite the value being asked for. A stall keeps its own nonzero code if it
  // has one; other stalls and Pass take stall_code, and the remaining kinds reset it to 0.
  if (class_to_interface && !is_request_error_read(s))
    last_request_error = r.kind == Reply::Stall && r.request_error ? r.request_error
                         : r.kind == Reply::Stall || r.kind == Reply::Pass ? stall_code
                                                                             : 0;
  if (r.kind == Reply::Silent) {
    *status = kSilentStatus;  // the caller leaves the request unanswered
    *actual = 0;
    // The record keeps stalled false, so in the log a silent request differs from a refused one.
    rec.data = out;
  } else if (r.kind != Reply::Data) {
    *status = -EPIPE;
    *actual = 0;
    rec.stalled = true;
    rec.data = out;
  } else if (s.in()) {
    // A reply longer than the host asked for is cut: an 18-byte descriptor read with wLength 8
    // delivers 8 bytes, and the log keeps those same 8.
    size_t n = std::min(r.data.size(), size_t(s.wLength));
    // With nothing to copy, the source or destination pointer may be null, which memcpy does not
    // allow even for zero bytes.
    if (n) std::memcpy(data, r.data.data(), n);
    *status = 0;
    *actual = int(n);
    rec.data.assign(r.data.begin(), r.data.begin() + n);
  } else {
    *status = 0;
    *actual = s.wLength;
    // For an OUT request the reply's data is ignored: the whole wLength is reported as transferred
    // and the log keeps what the host sent.
    rec.data = out;
  }
  log.push_back(std::move(rec));
}

// Answers from the device's spec and the parsed first configuration. It never returns Pass: a case
// that breaks out of the switch, or a request without a case, reaches the stall at the end.
Reply Device::Impl::standard_request(const Setup& s, const Bytes&) {
  const DeviceSpec& spec = self->spec_;
  const uint8_t recipient = s.bmRequestType & 0x1F;
  switch (s.bRequest) {
    case 0x06: {  // GET_DESCRIPTOR
      if (!s.in()) break;
      const uint8_t type = s.wValue >> 8, index = s.wValue & 0xFF;
      if (type == 0x01) return Reply::bytes(spec.device);
      if (type == 0x02 && index < spec.configs.size()) return Reply::bytes(spec.configs[index]);
      if (type == 0x03) {
        if (index == 0) {
          // String index 0 is the language list: a two-byte header plus two bytes per language, so
          // one language gives a length byte of 4.
          Bytes b{uint8_t(2 + 2 * spec.langids.size()), 0x03};
          for (uint16_t l : spec.langids) put16(b, l);
          return Reply::bytes(b);
        }
        auto it = spec.strings.find(index);
        if (it != spec.strings.end()) return Reply::bytes(string_descriptor(it->second));
      }
      return Reply::stall();
    }
    case 0x00:  // GET_STATUS
      if (s.in()) return Reply::bytes({0, 0});
      break;
    case 0x01:  // CLEAR_FEATURE
    case 0x03:  // SET_FEATURE
      // Accepted for any feature and recipient, without changing any state here.
      return Reply::ok();
    case 0x08:  // GET_CONFIGURATION
      if (s.in()) return Reply::bytes({cfg.value});
      break;
    case 0x09:  // SET_CONFIGURATION
      // Only the configuration already in use can be selected; any other value stalls.
      return (s.wValue & 0xFF) == cfg.value ? Reply::ok() : Reply::stall();
    case 0x0A:  // GET_INTERFACE
      // Looking up an interface that was never switched creates its entry with alternate setting
      // 0, which is the right answer for it.
      if (s.in() && recipient == 1) return Reply::bytes({uint8_t(alt[s.wIndex & 0xFF])});
      break;
    case 0x0B: {  // SET_INTERFACE
      int iface = s.wIndex & 0xFF;
      auto it = cfg.interfaces.find(iface);
      if (it == cfg.interfaces.end()) break;
      for (auto& a : it->second)
        if (a.alt == s.wValue) {
          // URBs queued under the old setting are ended before the new one is recorded. This
          // happens even when the host selects the setting already in use. An unknown interface or
          // setting stalls and leaves the URBs alone.
          kill_interface_urbs(iface, -ESHUTDOWN);
          alt[iface] = s.wValue;
          return Reply::ok();
        }
      break;
    }
  }
  return Reply::stall();
}

// The error code belongs to the control interface itself, hence entity 0 and the interface number
// check; the same selector on another entity is an ordinary request.
bool Device::Impl::is_request_error_read(const Setup& s) const {
  return s.in() && s.bRequest == uvc::GET_CUR && s.selector() == kRequestErrorCodeControl && s.entity() == 0 &&
         int(s.interface()) == cfg.vc_interface;
}

// The error code is answered here because settle maintains it, not the UVC model. A request the
// model passes on becomes a stall, so class requests never leave here as Pass.
Reply Device::Impl::class_request(const Setup& s, const Bytes& out) {
  if (is_request_error_read(s)) return Reply::bytes({last_request_error});
  Reply r = uvc_class_request(self->uvc_, s, out);
  return r.kind == Reply::Pass ? Reply::stall() : r;
}

std::recursive_mutex& detail::device_mutex(const Device& d) { return d.impl()->mu(); }
const ConfigInfo& detail::device_config(const Device& d) { return d.impl()->cfg; }
void detail::device_wake(const Device& d) { d.impl()->wake(); }
// Counts one more still image for the interface's video source and wakes the waiters to act on it.
// An interface without a source is ignored.
void detail::device_still_triggered(Device& d, uint8_t vs_if) {
  auto it = d.impl()->video.find(vs_if);
  if (it == d.impl()->video.end()) return;
  ++it->second->stills_pending_;
  d.impl()->wake();
}

// ---------------------------------------------------------------- Device

Device::Device(DeviceSpec spec) : spec_(std::move(spec)), impl_(new Impl) {
  impl_->self = this;
  // Only the first configuration is parsed; later ones are served as descriptors but cannot be
  // selected. Without any, cfg keeps its default values.
  if (!spec_.configs.empty()) impl_->cfg = parse_config(spec_.configs[0]);
  status_ep_ = impl_->cfg.status_endpoint;
  impl_->drivers = spec_.drivers;
  uvc_.dev_ = this;
}

Device::~Device() {
  if (impl_->handler) g_object_unref(impl_->handler);
}

std::string Device::devnode() const {
  char b[64];
  // Bus 1, device 2 gives /dev/bus/usb/001/002. Bench::add formats the same path to attach the
  // handler and detaching uses this one, so both formats must agree.
  std::snprintf(b, sizeof b, "/dev/bus/usb/%03d/%03d", spec_.busnum, spec_.devnum);
  return b;
}

// The mutex has to be recursive because locked methods call one another, such as queue_status
// calling queue_in and video calling set_source.
#define LOCK std::lock_guard<std::recursive_mutex> lock_(impl_->mu())

void Device::on_request(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                        Responder r) {
  LOCK;
  // Registering the same four values again replaces the earlier responder.
  impl_->responders[responder_key(bmRequestType, bRequest, wValue, wIndex)] = std::move(r);
}

void Device::on_control(Responder r) {
  LOCK;
  impl_->general.push_back(std::move(r));
}

void Device::clear_responders() {
  LOCK;
  impl_->responders.clear();
  impl_->general.clear();
}

std::vector<ControlRecord> Device::control_log() const {
  LOCK;
  return impl_->log;
}

void Device::clear_control_log() {
  LOCK;
  impl_->log.clear();
}

bool Device::claimed(int iface) const {
  LOCK;
  for (auto& kv : impl_->clients)
    if (kv.second.claimed.count(iface)) return true;
  return false;
}

int Device::alt_setting(int iface) const {
  LOCK;
  auto it = impl_->alt.find(iface);
  return it == impl_->alt.end() ? 0 : it->second;
}

bool Device::driver_bound(int iface) const {
  LOCK;
  return impl_->drivers.count(iface) != 0;
}

std::string Device::driver(int iface) const {
  LOCK;
  auto it = impl_->drivers.find(iface);
  return it == impl_->drivers.end() ? std::string() : it->second;
}

void Device::set_driver(int iface, std::string name) {
  LOCK;
  // An empty name means no driver, so the entry is erased; driver_bound tests only whether an
  // entry exists.
  if (name.empty())
    impl_->drivers.erase(iface);
  else
    impl_->drivers[iface] = std::move(name);
}

int Device::unclaimed_uses() const {
  LOCK;
  return impl_->unclaimed_uses;
}

void Device::queue_in(uint8_t ep, Bytes data, int status) {
  LOCK;
  impl_->eps[ep].queue.push_back({std::move(data), status});
  impl_->wake();
}

void Device::queue_status(Bytes packet) {
  LOCK;
  // Endpoint 0 stands for no status endpoint. Aborting makes the mistake in the test visible at
  // once.
  if (!status_ep_) {
    std::fprintf(stderr, "zelvo_emu: queue_status on a device without a status endpoint\n");
    std::abort();
  }
  queue_in(status_ep_, std::move(packet));
}

void Device::set_source(uint8_t ep, std::shared_ptr<Source> s) {
  LOCK;
  impl_->eps[ep].source = std::move(s);
  impl_->wake();
}

VideoSource& Device::video(uint8_t vs_if) {
  LOCK;
  // 0xFF asks for the first streaming interface.
  if (vs_if == 0xFF) vs_if = first_streaming_interface();
  auto& v = impl_->video[vs_if];
  // erase returns 1 if the source was the default picture set up by Bench::add, so a test's first
  // call gets a fresh source in its place. Later calls return that same source with its settings
  // intact.
  if (!v || impl_->picture_by_default.erase(vs_if)) {
    v.reset(new VideoSource(this, vs_if));
    set_source(streaming_endpoint(vs_if), v);
  }
  return *v;
}

std::vector<Bytes> Device::out_data(uint8_t ep) const {
  LOCK;
  auto it = impl_->eps.find(ep);
  return it == impl_->eps.end() ? std::vector<Bytes>() : it->second.out;
}

size_t Device::pending_urbs(int ep) const {
  LOCK;
  size_t n = 0;
  // A negative ep counts every URB. Those already marked ready still count while they remain in
  // the list.
  for (auto& u : impl_->urbs) n += ep < 0 || u.ep == ep;
  return n;
}

uint64_t Device::urbs_submitted(int ep) const {
  LOCK;
  uint64_t n = 0;
  for (auto& kv : impl_->eps)
    if (ep < 0 || kv.first == ep) n += kv.second.submitted;
  return n;
}

void Device::fail_submit(int nth, int err, int ep) {
  LOCK;
  impl_->submit_faults.push_back({nth, err, ep});
}

void Device::fail_transfers(uint8_t ep, int status, int count) {
  LOCK;
  // Adds one entry per failure, so a count of 3 queues the status three times, after any entries
  // already waiting.
  for (int i = 0; i < count; ++i) impl_->eps[ep].fail_status.push_back(status);
  impl_->wake();
}

void Device::jitter(const Jitter& j) {
  LOCK;
  // Starting from a new model drops the state built up under the previous jitter settings.
  impl_->jitter = detail::JitterModel{};
  impl_->jitter.spec = j;
  impl_->wake();
}

void Device::unplug() {
  LOCK;
  // A second call does nothing, so the remove event is sent only once. The device's sysfs entry
  // stays until Bench::remove.
  if (!impl_->plugged) return;
  impl_->plugged = false;
  impl_->bench->buses.forget(*impl_);
  // URBs in flight come back as the host controller flushes the endpoints.
  for (auto& urb : impl_->urbs) {
    // A URB that had already finished keeps its own result; only those still waiting are marked as
    // shut down.
    if (urb.ready) continue;
    urb.shut_down = true;
    urb.ready = true;
  }
  impl_->wake();
  umockdev_testbed_uevent(impl_->bench->tb, syspath_.c_str(), "remove");
}

void Device::unplug_at_call(int nth) {
  LOCK;
  impl_->unplug_countdown = nth;
}

int Device::calls_until_unplug() const {
  LOCK;
  return impl_->unplug_countdown;
}

bool Device::plugged() const {
  LOCK;
  return impl_->plugged;
}

uint8_t Device::streaming_endpoint(uint8_t vs_if) const {
  auto it = impl_->cfg.streaming.find(vs_if);
  return it == impl_->cfg.streaming.end() ? 0 : it->second.endpoint;
}

int Device::interface_of_endpoint(uint8_t ep) const {
  for (auto& kv : impl_->cfg.interfaces)
    for (auto& a : kv.second)
      for (auto& e : a.endpoints)
        if (e.address == ep) return kv.first;
  return -1;
}

size_t Device::packet_size(uint8_t vs_if) const {
  LOCK;
  const AltInfo* a = impl_->current_alt(vs_if);
  uint8_t ep = streaming_endpoint(vs_if);
  if (!a) return 0;
  // If no streaming endpoint is known for the interface (ep is 0), the first isochronous endpoint,
  // type 1, of the current alternate setting is used instead.
  for (auto& e : a->endpoints)
    if (e.address == ep || (!ep && e.type() == 1)) return e.interval_bytes();
  return 0;
}

bool Device::bulk_streaming(uint8_t vs_if) const {
  auto it = impl_->cfg.interfaces.find(vs_if);
  if (it == impl_->cfg.interfaces.end()) return false;
  uint8_t ep = streaming_endpoint(vs_if);
  // Searches every alternate setting, not just the current one, so the answer does not depend on
  // what the host has selected. The first match decides; type 2 is bulk.
  for (auto& a : it->second)
    for (auto& e : a.endpoints)
      if (e.address == ep) return e.type() == 2;
  return false;
}

uint8_t Device::first_streaming_interface() const {
  return impl_->cfg.streaming.empty() ? 0xFF : uint8_t(impl_->cfg.streaming.begin()->first);
}

#undef LOCK

// ---------------------------------------------------------------- Bench

static std::recursive_mutex g_bench_mu;
// Guarded by g_bench_mu; null while no Bench exists.
static Bench* g_bench = nullptr;

// The testbed makes glib start its "gmain" worker thread, possibly from
// umockdev's own thread a little later. Tests that make pthread_create fail
// on purpose must not catch glib in the middle of that (glib aborts), so the
// Bench is ready only once the thread runs.
static void wait_for_glib_worker() {
  // Polls for at least a second (2000 rounds of 500 microseconds), then returns even if the thread
  // never appeared.
  for (int i = 0; i < 2000; ++i) {
    bool found = false;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[300], comm[32] = "";
        std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        if (FILE* f = std::fopen(path, "r")) {
          // Comparing five characters ignores the newline that ends comm. A thread that exits
          // during the scan just makes the open or the read fail.
          found |= std::fgets(comm, sizeof comm, f) && std::strncmp(comm, "gmain", 5) == 0;
          std::fclose(f);
        }
      }
      closedir(d);
    }
    if (found) return;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// umockdev_in_mock_environment() caches its first answer, and that answer is
// only right once a testbed has set UMOCKDEV_DIR; look at the preload list.
bool Bench::available() {
  const char* p = std::getenv("LD_PRELOAD");
  return p && std::strstr(p, "libumockdev-preload");
}

Bench::Bench() : impl_(new Impl) {
  if (!available()) {
    std::fprintf(stderr,
                 "zelvo_emu: the umockdev preload is not active; run under umockdev-wrapper "
                 "(LD_PRELOAD=libumockdev-preload.so.0)\n");
    std::abort();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(g_bench_mu);
    if (g_bench) {
      std::fprintf(stderr, "zelvo_emu: only one Bench at a time\n");
      std::abort();
    }
    // Claimed before the testbed is created, so a second Bench aborts before it can make one of
    // its own.
    g_bench = this;
  }
  impl_->tb = umockdev_testbed_new();
  wait_for_glib_worker();
  gchar* root = umockdev_testbed_get_root_dir(impl_->tb);
  impl_->root = root ? root : "";
  g_free(root);
  impl_->reaper = std::thread([this] { impl_->reaper_loop(); });
  // Published last, once the testbed, its root directory and the reaper thread are in place.
  set_active_bench(impl_.get());
}

Bench::~Bench() {
  // Teardown mirrors the constructor: withdraw the bench first, then stop the thread, and only
  // then take down what it uses.
  set_active_bench(nullptr);
  {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    // Set under the mutex so that a waiter testing it under the same mutex cannot miss the
    // notification.
    impl_->stop = true;
    impl_->cv.notify_all();
  }
  // The mutex is released before joining, because the reaper may need it to finish.
  impl_->reaper.join();
  for (auto& d : impl_->devices) {
    // Detaching goes by node path. A removed device whose address was reused has this flag
    // cleared, so it does not detach its successor's handler. All of this comes before
    // devices.clear(), as the handlers hold raw pointers to each Impl.
    if (d->impl_->handler_attached)
      umockdev_testbed_detach_ioctl(impl_->tb, d->devnode().c_str(), nullptr);
  }
  impl_->devices.clear();
  g_object_unref(impl_->tb);
  std::lock_guard<std::recursive_mutex> lock(g_bench_mu);
  g_bench = nullptr;
}

Device& Bench::add(DeviceSpec spec) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (!spec.busnum) spec.busnum = 1;
  if (!spec.devnum) {
    spec.devnum = impl_->assign_devnum(spec.busnum);
    // Moves the round robin past the address just given, wrapping from 127 to 2. A device number
    // chosen by the caller leaves it unchanged.
    impl_->next_devnum[spec.busnum] = spec.devnum >= 127 ? 2 : spec.devnum + 1;
  }
  // A removed device's node is free again: its handler goes before the new
  // device's takes the node (its clients have long closed it, the round
  // robin having been through every other address since).
  for (auto& d : impl_->devices) {
    if (d->impl_->handler_attached && d->busnum() == spec.busnum && d->devnum() == spec.devnum) {
      umockdev_testbed_detach_ioctl(impl_->tb, d->devnode().c_str(), nullptr);
      d->impl_->handler_attached = false;
    }
  }
  std::unique_ptr<Device> dev(new Device(std::move(spec)));
  dev->impl_->bench = impl_.get();
  // spec has been moved from, so everything below reads the device's own copy.
  const DeviceSpec& s = dev->spec_;
  for (auto& c : s.controls) {
    dev->uvc_.define(c.entity, c.selector, c.cur, c.min, c.max, c.res, c.def, c.info);
    if (c.res_is_bitmap) dev->uvc_.res_is_bitmap(c.entity, c.selector);
    if (!c.fields.empty()) dev->uvc_.field_widths(c.entity, c.selector, c.fields);
  }
  for (auto& r : s.auto_rules) dev->uvc_.auto_rule(r);

  char name[32], bus[8], num[8], devname[64], product[32] = "", vid[8] = "0000", pid[8] = "0000",
       bcd[8] = "0000";
  // The name takes devnum minus one as its port: device 2 on bus 1 becomes "1-1".
  std::snprintf(name, sizeof name, "%d-%d", s.busnum, s.devnum - 1);
  std::snprintf(bus, sizeof bus, "%d", s.busnum);
  std::snprintf(num, sizeof num, "%d", s.devnum);
  std::snprintf(devname, sizeof devname, "/dev/bus/usb/%03d/%03d", s.busnum, s.devnum);
  // The last field read, bcdDevice, ends at byte 14; a shorter descriptor leaves the zero
  // defaults. PRODUCT has no leading zeros, unlike the attributes: 0x0abc is "abc" there and
  // "0abc" in idVendor.
  if (s.device.size() >= 14) {
    std::snprintf(vid, sizeof vid, "%04x", get16(&s.device[8]));
    std::snprintf(pid, sizeof pid, "%04x", get16(&s.device[10]));
    std::snprintf(bcd, sizeof bcd, "%04x", get16(&s.device[12]));
    std::snprintf(product, sizeof product, "%x/%x/%x", get16(&s.device[8]), get16(&s.device[10]),
                  get16(&s.device[12]));
  }
  char cfgval[8];
  std::snprintf(cfgval, sizeof cfgval, "%d", dev->impl_->cfg.value);
  auto str = [&](int off) {
    // Offsets 14 to 16 hold the string indexes of a full 18-byte descriptor. A short descriptor or
    // an unknown index gives an empty string.
    if (s.device.size() < 18) return std::string();
    auto it = s.strings.find(s.device[off]);
    return it == s.strings.end() ? std::string() : it->second;
  };
  std::string manufacturer = str(14), prod = str(15), serial = str(16);
  // libusb wants the newline that sysfs puts after every value; umockdev
  // makes the /dev node when there is a "dev" attribute.
  auto nl = [](std::string v) { return v + "\n"; };
  char major_minor[16];
  // Minor numbers run 128 to a bus: bus 1 device 2 is 189:1, bus 2 device 2 is 189:129.
  std::snprintf(major_minor, sizeof major_minor, "189:%d", (s.busnum - 1) * 128 + s.devnum - 1);
  const std::string attrs[][2] = {
      {"busnum", bus}, {"devnum", num}, {"speed", speed_text(s.speed)}, {"idVendor", vid},
      {"idProduct", pid}, {"bcdDevice", bcd}, {"bConfigurationValue", cfgval},
      {"bNumConfigurations", "1"}, {"manufacturer", manufacturer}, {"product", prod},
      {"serial", serial}};
  // The record format is the one way to have umockdev create the /dev node.
  char record[512];
  // The doubled backslash puts a literal \n escape into the record as the end of the dev value;
  // the real newline after it ends the line.
  std::snprintf(record, sizeof record,
                "P: /devices/%s\nN: bus/usb/%03d/%03d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                "E: DEVNAME=%s\nE: BUSNUM=%03d\nE: DEVNUM=%03d\nE: PRODUCT=%s\nA: dev=%s\\n\n",
                name, s.busnum, s.devnum, devname, s.busnum, s.devnum, product, major_minor);
  GError* gerr = nullptr;
  if (!umockdev_testbed_add_from_string(impl_->tb, record, &gerr)) {
    std::fprintf(stderr, "zelvo_emu: add device %s: %s\n", name, gerr ? gerr->message : "?");
    std::abort();
  }
  std::string path = std::string("/sys/devices/") + name;
  for (auto& a : attrs)
    umockdev_testbed_set_attribute(impl_->tb, path.c_str(), a[0].c_str(), nl(a[1]).c_str());
  dev->syspath_ = path;
  // The sysfs file holds the device descriptor followed directly by every raw configuration.
  Bytes descriptors = s.device;
  for (auto& c : s.configs) descriptors.insert(descriptors.end(), c.begin(), c.end());
  umockdev_testbed_set_attribute_binary(impl_->tb, dev->syspath_.c_str(), "descriptors",
                                        descriptors.data(), gssize(descriptors.size()));

  dev->impl_->handler = umockdev_ioctl_base_new();
  // Each signal gets a raw pointer to the Impl, which must therefore outlive the attachment.
  g_signal_connect(dev->impl_->handler, "handle-ioctl", G_CALLBACK(detail::on_handle_ioctl), dev->impl_.get());
  g_signal_connect(dev->impl_->handler, "handle-read", G_CALLBACK(detail::on_handle_read), dev->impl_.get());
  g_signal_connect(dev->impl_->handler, "client-vanished", G_CALLBACK(detail::on_client_vanished),
                   dev->impl_.get());
  GError* err = nullptr;
  if (!umockdev_testbed_attach_ioctl(impl_->tb, devname, dev->impl_->handler, &err)) {
    std::fprintf(stderr, "zelvo_emu: attach_ioctl %s: %s\n", devname, err ? err->message : "?");
    std::abort();
  }
  dev->impl_->handler_attached = true;
  if (s.stream_picture && dev->first_streaming_interface() != 0xFF) {
    const uint8_t vs_if = dev->first_streaming_interface();
    dev->video(vs_if).fps(-1).picture();  // at the negotiated frame rate
    // Marked only after the video call above, since that call would erase the mark and build
    // another source.
    dev->impl_->picture_by_default.insert(vs_if);
  }
  // Sent last, so a program reacting to the event finds the attributes and a node whose ioctls are
  // already answered.
  umockdev_testbed_uevent(impl_->tb, dev->syspath_.c_str(), "add");
  impl_->devices.push_back(std::move(dev));
  // The device is held by pointer, so the reference stays valid as more devices are added.
  return *impl_->devices.back();
}

void Bench::remove(Device& d) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  d.unplug();
  // A repeated removal stops here. The Device object itself stays in the list until the Bench
  // goes, so a test can still read its log.
  if (!d.impl_->in_testbed) return;
  d.impl_->in_testbed = false;
  umockdev_testbed_remove_device(impl_->tb, d.syspath_.c_str());
}

int Bench::Impl::assign_devnum(int busnum) const {
  auto it = next_devnum.find(busnum);
  int n = it == next_devnum.end() ? 2 : it->second;
  // Tries each address from 2 to 127 once, starting at the round robin's position: if that is 127
  // and taken, 2 comes next. Address 1 is left out, as Linux gives it to the root hub.
  for (int tried = 0; tried < 126; ++tried, n = n >= 127 ? 2 : n + 1) {
    bool used = false;
    // Removed devices remain in the list but no longer occupy their address.
    for (auto& d : devices) used |= d->impl()->in_testbed && d->busnum() == busnum && d->devnum() == n;
    if (!used) return n;
  }
  std::fprintf(stderr, "zelvo_emu: bus %d has no free device address (126 devices on it)\n", busnum);
  std::abort();
}

std::vector<Device*> Bench::devices() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  std::vector<Device*> v;
  // The pointers remain owned by the Bench, and the list includes removed devices.
  for (auto& d : impl_->devices) v.push_back(d.get());
  return v;
}

std::string Bench::root_dir() const { return impl_->root; }

Bench& Bench::start_default_cameras(int n) { return start_default_cameras(n, CameraOptions{}); }

Bench& Bench::start_default_cameras(int n, const CameraOptions& base, bool shared, const BusOptions& bus) {
  // The static initializer runs once, so the first call decides the number of cameras and the
  // options; later calls return the same Bench whatever they pass.
  static Bench* bench = [n, base, shared, bus] {
    auto* b = new Bench;  // kept until exit: the program's libusb may run until then
    for (int i = 0; i < n; ++i) {
      // Sharing puts all cameras on bus 1, where they use the same bus options; otherwise camera i
      // gets bus i + 1 to itself.
      const int busnum = shared ? 1 : i + 1;
      b->set_bus(busnum, bus);
      CameraOptions o = base;
      char serial[16];
      std::snprintf(serial, sizeof serial, "ZELVO%04d", i + 1);
      o.serial = serial;
      // Each camera gets its own product id and serial: the third has base.pid + 2 and ZELVO0003.
      o.pid = uint16_t(base.pid + i);
      DeviceSpec spec = default_camera(o);
      spec.busnum = busnum;
      b->add(std::move(spec)).video().fps(-1).picture();  // at the negotiated frame rate
    }
    return b;
  }();
  return *bench;
}

}  // namespace zelvo_emu
