// The testbed, the devices and the usbdevfs ioctls answered on their nodes.
#include <dirent.h>
#include <dlfcn.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "emu_internal.h"

namespace zelvo_emu {

using namespace detail;

namespace {

// The texts are megabits per second, as sysfs writes them in a device's speed attribute. The
// return after the switch serves only a value outside the enumeration.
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

// The process's memory that an ioctl points at (URBs, buffers, setup
// packets) is handed over through umockdev's socket, an ordering that
// ThreadSanitizer cannot see. Accesses to it are left out of its checks.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char*, int);
extern "C" void AnnotateIgnoreReadsEnd(const char*, int);
extern "C" void AnnotateIgnoreWritesBegin(const char*, int);
extern "C" void AnnotateIgnoreWritesEnd(const char*, int);
// The scope object switches the checks off in its constructor and on again in reverse order in its
// destructor, so early returns are covered too. It must be alive wherever the emulator touches an
// URB or a buffer of the client.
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

}  // namespace

// The entry points at the caller's own usbdevfs_urb and does not own it. It stays in the device's
// list from submission until it is reaped or its client goes away, and the results are written
// straight into the caller's structure.
struct Urb {
  usbdevfs_urb* u;
  UMockdevIoctlClient* client;
  uint8_t ep;               // endpoint address (0 for control)
  bool ready = false;       // result settled, can be reaped
  // Set only by DISCARDURB. It lets the URB be reaped ahead of earlier unfinished ones on its
  // endpoint, which a merely ready URB may not do.
  bool discarded = false;
};

// An IN transfer looks at fail_status first, then at queue, then at source. For OUT endpoints, out
// receives one entry per bulk or interrupt transfer and one per isochronous packet. submitted
// counts accepted URBs; control URBs are not counted in it.
struct EndpointState {
  std::deque<Packet> queue;
  std::shared_ptr<Source> source;
  std::vector<Bytes> out;
  std::deque<int> fail_status;
  uint64_t submitted = 0;
};

struct Parked {               // a blocking REAPURB
  UMockdevIoctlClient* client;
  void** where;             // the caller's pointer that receives the URB
};

struct Bench::Impl {
  UMockdevTestbed* tb = nullptr;
  // One mutex guards the state of the bench and of all its devices. It is recursive because locked
  // methods call each other: remove calls unplug, and queue_status calls queue_in.
  std::recursive_mutex mu;
  // The plain std::condition_variable works only with std::mutex, so the recursive mutex calls for
  // the _any variant.
  std::condition_variable_any cv;
  // Devices are held by pointer so that references handed out by add stay valid as the vector
  // grows. An unplugged device stays here until the bench is destroyed.
  std::vector<std::unique_ptr<Device>> devices;
  std::thread reaper;
  bool stop = false;
  int next_devnum = 2;
  std::vector<int> pollers;   // eventfds of threads waiting in poll()
  std::string root;           // the testbed's root directory
  void reaper_loop();
  // There are two kinds of waiter: the reaper thread sleeps on cv, and threads inside poll() sleep
  // on their eventfds. Call this with mu held, because pollers changes under it.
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
  // Null until Bench::add sets it. mu() and wake() go through it, so no locking method may run
  // before that.
  Bench::Impl* bench = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  ConfigInfo cfg;
  bool plugged = true;

  struct Client {
    std::set<int> claimed;
  };
  std::map<UMockdevIoctlClient*, Client> clients;
  std::deque<Urb> urbs;        // submitted, not reaped, in submission order
  std::vector<Parked> parked;  // blocking reaps waiting for an URB
  std::map<uint8_t, EndpointState> eps;
  // An interface without an entry is in alternate setting 0; entries appear when a setting is
  // chosen or first looked up with operator[].
  std::map<int, int> alt;
  // drivers holds the kernel driver bound to each interface. detached remembers the names that
  // were unbound, so that a later CONNECT request can bind them again.
  std::map<int, std::string> drivers, detached;
  std::map<uint8_t, std::shared_ptr<VideoSource>> video;
  int unclaimed_uses = 0;

  std::map<uint64_t, Responder> responders;
  std::vector<Responder> general;
  std::vector<ControlRecord> log;
  // remaining counts down on each submission that matches ep. A negative ep matches every
  // endpoint, and control transfers count as endpoint 0.
  struct SubmitFault { int remaining; int err; int ep; };
  std::vector<SubmitFault> submit_faults;

  std::recursive_mutex& mu() { return bench->mu; }
  void wake() { bench->notify(); }

  // The setting is searched by its number and not used as an index, since the numbers need not
  // match positions. Null means an unknown interface or a setting that the configuration lacks.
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
    // Only endpoints of the selected alternate settings are found. A streaming endpoint that
    // exists in setting 1 alone gives -1 while its interface is in setting 0.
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
  void control(const Setup& s, uint8_t* data, int* status, int* actual);
  Reply standard_request(const Setup& s, const Bytes& out);
  Reply class_request(const Setup& s, const Bytes& out);
};

// ---------------------------------------------------------------- ioctls

// ZELVO_EMU_TRACE=1 in the environment prints every ioctl and its result.
static const char* ioctl_name(unsigned long request) {
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: return "GET_CAPABILITIES";
    case USBDEVFS_CLAIMINTERFACE: return "CLAIMINTERFACE";
    case USBDEVFS_RELEASEINTERFACE: return "RELEASEINTERFACE";
    case USBDEVFS_DISCONNECT_CLAIM: return "DISCONNECT_CLAIM";
    case USBDEVFS_SETINTERFACE: return "SETINTERFACE";
    case USBDEVFS_IOCTL: return "IOCTL";
    case USBDEVFS_GETDRIVER: return "GETDRIVER";
    case USBDEVFS_SUBMITURB: return "SUBMITURB";
    case USBDEVFS_DISCARDURB: return "DISCARDURB";
    case USBDEVFS_REAPURB: return "REAPURB";
    case USBDEVFS_REAPURBNDELAY: return "REAPURBNDELAY";
    case USBDEVFS_CONTROL: return "CONTROL";
    case USBDEVFS_GET_SPEED: return "GET_SPEED";
    case USBDEVFS_CONNECTINFO: return "CONNECTINFO";
    case USBDEVFS_SETCONFIGURATION: return "SETCONFIGURATION";
    case USBDEVFS_CLEAR_HALT: return "CLEAR_HALT";
    case USBDEVFS_RESETEP: return "RESETEP";
    case USBDEVFS_RESET: return "RESET";
  }
  return nullptr;
}

static gboolean on_handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  static const bool trace = std::getenv("ZELVO_EMU_TRACE") != nullptr;
  auto* d = static_cast<Device::Impl*>(user);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  void* p = nullptr;
  // The argument arrives as the bytes of the pointer that the caller passed to ioctl(). It is used
  // directly as an address, which works because the emulator runs in the calling process.
  if (arg && arg->data && arg->data_len >= int(sizeof(void*))) std::memcpy(&p, arg->data, sizeof p);
  bool deferred = false;
  long r;
  {
    std::lock_guard<std::recursive_mutex> lock(d->mu());
    ClientMemory scope;
    r = d->ioctl(client, umockdev_ioctl_client_get_request(client), p, &deferred);
  }
  // A non-blocking reap that finds nothing is the ordinary end of each reaping round, so it is
  // left out of the trace to keep the other lines readable.
  if (trace && !(umockdev_ioctl_client_get_request(client) == USBDEVFS_REAPURBNDELAY && r == -EAGAIN)) {
    const char* name = ioctl_name(umockdev_ioctl_client_get_request(client));
    if (name)
      std::fprintf(stderr, "zelvo_emu %s: %s -> %ld\n", d->self->devnode().c_str(), name, r);
    else
      std::fprintf(stderr, "zelvo_emu %s: ioctl 0x%lx -> %ld\n", d->self->devnode().c_str(),
                   umockdev_ioctl_client_get_request(client), r);
  }
  // Results follow the kernel's convention: a negative value is an errno, so -EBUSY reaches the
  // caller as -1 with errno set to EBUSY. A deferred request is left open here and is answered
  // later by the reaper thread.
  if (!deferred) umockdev_ioctl_client_complete(client, r < 0 ? -1 : r, r < 0 ? int(-r) : 0);
  return TRUE;
}

static void on_client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* d = static_cast<Device::Impl*>(user);
  std::lock_guard<std::recursive_mutex> lock(d->mu());
  // The client's claims vanish with its entry. Its URBs must go as well, because they point into
  // memory that the caller may free once the node is closed.
  d->clients.erase(client);
  d->urbs.erase(std::remove_if(d->urbs.begin(), d->urbs.end(),
                               [&](const Urb& u) { return u.client == client; }),
                d->urbs.end());
  for (auto it = d->parked.begin(); it != d->parked.end();) {
    if (it->client == client) {
      // This gives back the reference taken when the reap was parked. The request itself gets no
      // answer, since nobody is waiting for it any more.
      g_object_unref(it->client);
      it = d->parked.erase(it);
    } else {
      ++it;
    }
  }
}

// Claiming again by the same client succeeds. Another client's claim or a bound kernel driver
// gives EBUSY, so a driver has to be detached first.
int Device::Impl::claim(UMockdevIoctlClient* client, int iface) {
  if (!cfg.interfaces.count(iface)) return -ENOENT;
  if (clients[client].claimed.count(iface)) return 0;
  for (auto& kv : clients)
    if (kv.second.claimed.count(iface)) return -EBUSY;
  if (drivers.count(iface)) return -EBUSY;
  clients[client].claimed.insert(iface);
  return 0;
}

// The kernel claims an interface on first use when the process did not.
int Device::Impl::use_interface(UMockdevIoctlClient* client, int iface) {
  if (clients[client].claimed.count(iface)) return 0;
  int r = claim(client, iface);
  // Counted only when the implicit claim succeeds, so tests can tell through unclaimed_uses()
  // whether the library relied on it.
  if (r == 0) ++unclaimed_uses;
  return r;
}

// Endpoints are looked up in the current alternate setting, so call this before changing alt:
// afterwards the old setting's endpoints would not be found and their URBs would wait on. The
// killed URBs stay in the list, and the client still has to reap them.
void Device::Impl::kill_interface_urbs(int iface, int status) {
  const AltInfo* a = current_alt(iface);
  if (!a) return;
  for (auto& urb : urbs) {
    // A settled URB keeps its result, and control transfers on endpoint 0 belong to no interface.
    if (urb.ready || urb.ep == 0) continue;
    for (auto& e : a->endpoints)
      if (e.address == urb.ep) {
        urb.u->status = status;
        urb.u->actual_length = 0;
        urb.ready = true;
      }
  }
  wake();
}

long Device::Impl::ioctl(UMockdevIoctlClient* client, unsigned long request, void* arg,
                         bool* deferred) {
  // Reaping works after a disconnect, as in the kernel.
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    const auto now = Clock::now();
    if (usbdevfs_urb* u = reap(client, now)) {
      *static_cast<void**>(arg) = u;
      return 0;
    }
    // Finished URBs are handed out first, so ENODEV tells the caller of an unplugged device that
    // nothing is left to reap.
    if (!plugged) return -ENODEV;
    if (request == USBDEVFS_REAPURBNDELAY) return -EAGAIN;
    // A blocking reap is answered by the reaper thread when an URB is done.
    g_object_ref(client);
    // The reference taken on the client keeps it alive while it is parked. Whoever removes the
    // entry must release it: the reaper on answering or stopping, or on_client_vanished.
    parked.push_back({client, static_cast<void**>(arg)});
    *deferred = true;
    // The reaper may be asleep without a deadline. It has to run again to see the new entry and
    // work out when that client's data is due.
    wake();
    return 0;
  }
  if (!plugged) return -ENODEV;
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
      *static_cast<uint32_t*>(arg) = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                     USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                     USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      return 0;
    case USBDEVFS_CLAIMINTERFACE:
      return claim(client, int(*static_cast<unsigned*>(arg)));
    case USBDEVFS_RELEASEINTERFACE: {
      int iface = int(*static_cast<unsigned*>(arg));
      if (!clients[client].claimed.count(iface)) return -EINVAL;
      // Unbinding from usbfs disables the endpoints and returns to alternate setting 0.
      kill_interface_urbs(iface, -ESHUTDOWN);
      clients[client].claimed.erase(iface);
      alt[iface] = 0;
      return 0;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      auto* dc = static_cast<usbdevfs_disconnect_claim*>(arg);
      int iface = int(dc->interface);
      auto it = drivers.find(iface);
      if (it != drivers.end()) {
        // With IF_DRIVER only the named driver may be pushed out, and with EXCEPT_DRIVER any
        // driver but the named one. Without a flag, whatever is bound gets detached.
        bool match = it->second == dc->driver;
        if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !match) return -EBUSY;
        if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && match) return -EBUSY;
        // The name moves to detached before the claim below, which would give EBUSY if the driver
        // were still bound.
        detached[iface] = it->second;
        drivers.erase(it);
      }
      return claim(client, iface);
    }
    case USBDEVFS_SETINTERFACE: {
      auto* si = static_cast<usbdevfs_setinterface*>(arg);
      int iface = int(si->interface);
      auto it = cfg.interfaces.find(iface);
      if (it == cfg.interfaces.end()) return -EINVAL;
      bool exists = false;
      for (auto& a : it->second) exists |= a.alt == si->altsetting;
      if (!exists) return -EINVAL;
      // Selecting a setting needs the interface, so it is claimed here if the client has not done
      // so. The old endpoints' URBs are then ended before alt changes, in the order
      // kill_interface_urbs needs.
      if (int r = use_interface(client, iface)) return r;
      kill_interface_urbs(iface, -ESHUTDOWN);
      alt[iface] = int(si->altsetting);
      wake();
      return 0;
    }
    case USBDEVFS_IOCTL: {
      auto* io = static_cast<usbdevfs_ioctl*>(arg);
      int iface = io->ifno;
      if (!cfg.interfaces.count(iface)) return -EINVAL;
      if (io->ioctl_code == int(USBDEVFS_DISCONNECT)) {
        auto it = drivers.find(iface);
        if (it == drivers.end()) return -ENODATA;
        detached[iface] = it->second;
        drivers.erase(it);
        return 0;
      }
      if (io->ioctl_code == int(USBDEVFS_CONNECT)) {
        for (auto& kv : clients)
          if (kv.second.claimed.count(iface)) return -EBUSY;
        // Like device_attach(): 1 when a driver took the interface, 0 when none did.
        if (drivers.count(iface)) return 0;
        // Only a driver that was detached earlier can come back. An interface that had none stays
        // unbound and the answer is 0.
        auto it = detached.find(iface);
        if (it == detached.end()) return 0;
        drivers[iface] = it->second;
        return 1;
      }
      return -ENOTTY;
    }
    case USBDEVFS_GETDRIVER: {
      auto* gd = static_cast<usbdevfs_getdriver*>(arg);
      int iface = int(gd->interface);
      // While some client holds the interface its driver is usbfs, as on a real kernel. This is
      // tested before the table of emulated drivers.
      for (auto& kv : clients)
        if (kv.second.claimed.count(iface)) {
          std::snprintf(gd->driver, sizeof gd->driver, "usbfs");
          return 0;
        }
      auto it = drivers.find(iface);
      if (it == drivers.end()) return -ENODATA;
      std::snprintf(gd->driver, sizeof gd->driver, "%s", it->second.c_str());
      return 0;
    }
    case USBDEVFS_SUBMITURB:
      return submit(client, static_cast<usbdevfs_urb*>(arg));
    case USBDEVFS_DISCARDURB: {
      // The URB is identified by address and client together. A discarded one is marked done with
      // ENOENT but stays in the list, so the client still gets it back through a reap.
      for (auto& urb : urbs)
        if (urb.u == arg && urb.client == client) {
          if (urb.ready) return -EINVAL;  // already done: the caller reaps it as it is
          urb.discarded = true;
          urb.ready = true;
          urb.u->status = -ENOENT;
          urb.u->actual_length = 0;
          wake();
          return 0;
        }
      return -EINVAL;
    }
    case USBDEVFS_CONTROL: {
      auto* ct = static_cast<usbdevfs_ctrltransfer*>(arg);
      Setup s{ct->bRequestType, ct->bRequest, ct->wValue, ct->wIndex, ct->wLength};
      int status = 0, actual = 0;
      // The low five bits of bmRequestType name the recipient and 1 is an interface, whose number
      // is the low byte of wIndex. For 0x21 the interface gets claimed if needed; for 0x80, a
      // request to the device, no claim is made.
      if ((s.bmRequestType & 0x1F) == 1) {
        if (int r = use_interface(client, s.wIndex & 0xFF)) return r;
      }
      control(s, static_cast<uint8_t*>(ct->data), &status, &actual);
      // Both outcomes share one return value: a negative errno for a failure, else the number of
      // bytes transferred.
      return status ? status : actual;
    }
    case USBDEVFS_GET_SPEED:
      // The numbers follow the kernel's usb_device_speed, where 4 stands for wireless USB; that is
      // why Super is 5.
      switch (self->spec_.speed) {
        case Speed::Low: return 1;
        case Speed::Full: return 2;
        case Speed::High: return 3;
        case Speed::Super: return 5;
        case Speed::SuperPlus: return 6;
      }
      return 0;
    case USBDEVFS_CONNECTINFO: {
      auto* ci = static_cast<usbdevfs_connectinfo*>(arg);
      ci->devnum = unsigned(self->spec_.devnum);
      ci->slow = self->spec_.speed == Speed::Low;
      return 0;
    }
    // Only the configuration already active is accepted. The emulated device cannot switch to
    // another one.
    case USBDEVFS_SETCONFIGURATION:
      return *static_cast<unsigned*>(arg) == cfg.value ? 0 : -EINVAL;
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
      return 0;
    default:
      return -ENOTTY;
  }
}

// Returns 0 or a negative errno. An URB that is refused is not put in the list, so it must not be
// expected from a reap. Accepted control and OUT transfers are finished here, while IN transfers
// wait for data.
int Device::Impl::submit(UMockdevIoctlClient* client, usbdevfs_urb* u) {
  const int epn = u->type == USBDEVFS_URB_TYPE_CONTROL ? 0 : u->endpoint;
  for (auto it = submit_faults.begin(); it != submit_faults.end(); ++it) {
    if (it->ep >= 0 && it->ep != epn) continue;
    // Each matching submission lowers the counter, and the one that brings it to zero fails. With
    // remaining at 2 the first submission passes (2 to 1), the second fails (1 to 0) and the fault
    // is removed. This comes before any write to the URB.
    if (--it->remaining == 0) {
      int err = it->err;
      submit_faults.erase(it);
      return -err;
    }
  }
  u->status = 0;
  u->actual_length = 0;
  u->error_count = 0;
  Urb urb{u, client, uint8_t(epn)};
  if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
    // A control buffer starts with the 8-byte setup packet and the data follows from offset 8. A
    // buffer of 72 bytes therefore allows a wLength of up to 64.
    if (u->buffer_length < 8 || !u->buffer) return -EINVAL;
    auto* b = static_cast<uint8_t*>(u->buffer);
    Setup s{b[0], b[1], get16(b + 2), get16(b + 4), get16(b + 6)};
    if (s.wLength > u->buffer_length - 8) return -EINVAL;
    if ((s.bmRequestType & 0x1F) == 1) {
      if (int r = use_interface(client, s.wIndex & 0xFF)) return r;
    }
    int status = 0, actual = 0;
    // The request is carried out during submission, but its result is delivered only by a later
    // reap. A stall is a status in the URB, not a failed submission.
    control(s, b + 8, &status, &actual);
    u->status = status;
    u->actual_length = actual;
    urb.ready = true;
  } else {
    const EndpointInfo* e = nullptr;
    int iface = find_endpoint(u->endpoint, &e);
    if (iface < 0) return -ENOENT;
    // Descriptors and usbdevfs number the transfer types differently, so this table maps the
    // descriptor's type (1 isochronous, 2 bulk, 3 interrupt) to the URB's. The -1 for control
    // matches no URB type.
    static const int kType[4] = {-1, USBDEVFS_URB_TYPE_ISO, USBDEVFS_URB_TYPE_BULK,
                                 USBDEVFS_URB_TYPE_INTERRUPT};
    if (kType[e->type()] != u->type) return -EINVAL;
    if (u->type == USBDEVFS_URB_TYPE_ISO) {
      if (u->number_of_packets < 1 || u->number_of_packets > 128) return -EINVAL;
      // Each packet owns a slot of its requested length, so the slots together must fit the
      // buffer: 32 packets of 1024 bytes need at least 32768.
      size_t total = 0;
      for (int k = 0; k < u->number_of_packets; ++k) total += u->iso_frame_desc[k].length;
      if (total > size_t(u->buffer_length)) return -EINVAL;
    }
    if (int r = use_interface(client, iface)) return r;
    EndpointState& st = eps[u->endpoint];
    ++st.submitted;
    // Bit 7 of an endpoint address gives the direction: set for IN, clear for OUT.
    if (!(u->endpoint & 0x80)) {
      // OUT: the device takes everything at once.
      auto* b = static_cast<uint8_t*>(u->buffer);
      if (u->type == USBDEVFS_URB_TYPE_ISO) {
        size_t off = 0;
        for (int k = 0; k < u->number_of_packets; ++k) {
          auto& pd = u->iso_frame_desc[k];
          st.out.emplace_back(b + off, b + off + pd.length);
          pd.actual_length = pd.length;
          pd.status = 0;
          off += pd.length;
        }
        u->actual_length = int(off);
      } else {
        st.out.emplace_back(b, b + u->buffer_length);
        u->actual_length = u->buffer_length;
      }
      urb.ready = true;
    }
  }
  // Finished or not, the URB joins the end of the list, whose order decides what may be reaped
  // first. The wake lets sleeping poll() and reap calls look at it.
  urbs.push_back(urb);
  wake();
  return 0;
}

// Settle an IN URB from its endpoint's faults, queue or source.
bool Device::Impl::try_complete(Urb& urb, Clock::time_point now) {
  if (urb.ready) return true;
  EndpointState& st = eps[urb.ep];
  usbdevfs_urb* u = urb.u;
  auto* buf = static_cast<uint8_t*>(u->buffer);
  if (st.source) st.source->begin_transfer();
  // Queued packets go ahead of the source. Only the source is told how much room there is, so a
  // queued packet can be larger than its slot and is handled below as an overflow.
  auto next = [&](Packet& p, size_t max) {
    if (!st.queue.empty()) {
      p = std::move(st.queue.front());
      st.queue.pop_front();
      return true;
    }
    return st.source && st.source->next(p, max, now);
  };
  // One injected failure uses up one URB and no data: the queue stays as it was for the next
  // transfer. For isochronous URBs every packet reports the failure too.
  if (!st.fail_status.empty()) {
    u->status = st.fail_status.front();
    st.fail_status.pop_front();
    u->actual_length = 0;
    if (u->type == USBDEVFS_URB_TYPE_ISO) {
      for (int k = 0; k < u->number_of_packets; ++k) {
        u->iso_frame_desc[k].actual_length = 0;
        u->iso_frame_desc[k].status = unsigned(u->status);
      }
      u->error_count = u->number_of_packets;
    }
    urb.ready = true;
    return true;
  }
  if (u->type == USBDEVFS_URB_TYPE_ISO) {
    size_t off = 0, total = 0;
    int errors = 0;
    for (int k = 0; k < u->number_of_packets; ++k) {
      auto& pd = u->iso_frame_desc[k];
      Packet p;
      bool got = next(p, pd.length);
      // Only a missing first packet makes the URB wait. Later gaps are delivered empty: with three
      // packets queued, no source and eight slots, slots 0 to 2 are filled and 3 to 7 have length
      // 0.
      if (!got && k == 0) return false;  // nothing yet: the URB waits
      size_t n = got ? std::min(p.data.size(), size_t(pd.length)) : 0;
      if (n) std::memcpy(buf + off, p.data.data(), n);
      pd.actual_length = unsigned(n);
      // A packet larger than its slot is cut and reported: 1100 bytes in a slot of 1024 give 1024
      // bytes and EOVERFLOW. The URB's own status stays 0, and error_count tells how many packets
      // failed.
      pd.status = unsigned(got && p.data.size() > pd.length ? -EOVERFLOW : p.status);
      errors += pd.status != 0;
      // The offset moves by the slot's length and not by what arrived, because the client expects
      // packet k at the sum of the lengths before it. The bytes received are summed separately in
      // total.
      off += pd.length;
      total += n;
    }
    u->actual_length = int(total);
    u->error_count = errors;
    u->status = 0;
  } else {
    Packet p;
    if (!next(p, size_t(u->buffer_length))) return false;
    // One packet settles a whole bulk or interrupt URB, even when it is shorter than the buffer. A
    // longer one is cut to fit and reported as an overflow.
    size_t n = std::min(p.data.size(), size_t(u->buffer_length));
    if (n) std::memcpy(buf, p.data.data(), n);
    u->actual_length = int(n);
    u->status = p.data.size() > size_t(u->buffer_length) ? -EOVERFLOW : p.status;
  }
  if (!plugged) u->status = -ESHUTDOWN;  // a source unplugged the device on the way
  urb.ready = true;
  return true;
}

// URBs of one endpoint complete in submission order; discarded ones at once.
usbdevfs_urb* Device::Impl::reap(UMockdevIoctlClient* client, Clock::time_point now) {
  // blocked holds the endpoints on which an earlier URB is unfinished. With A and then B on
  // endpoint 0x81 and A still waiting, B is held back even if it is ready, but is returned at once
  // if it was discarded.
  std::set<uint8_t> blocked;
  for (auto it = urbs.begin(); it != urbs.end(); ++it) {
    if (it->client != client) continue;
    bool done = it->ready && (it->discarded || !blocked.count(it->ep));
    // Only the oldest open URB of an endpoint is tried. Settling a later one would give it packets
    // that belong to the earlier one.
    if (!done && !blocked.count(it->ep)) done = try_complete(*it, now);
    if (done) {
      usbdevfs_urb* u = it->u;
      urbs.erase(it);
      return u;
    }
    blocked.insert(it->ep);
  }
  return nullptr;
}

// Walks the URBs as reap does, but for all clients and without removing any. What it settles stays
// ready for the reap that follows. It only ever lowers *due, so the caller starts from its own
// deadline and gets the earlier of the two.
bool Device::Impl::reapable(Clock::time_point now, Clock::time_point* due) {
  ClientMemory scope;
  std::set<std::pair<UMockdevIoctlClient*, uint8_t>> blocked;
  for (auto& urb : urbs) {
    auto k = std::make_pair(urb.client, urb.ep);
    if (urb.ready && (urb.discarded || !blocked.count(k))) return true;
    if (blocked.count(k)) continue;
    if (try_complete(urb, now)) return true;
    blocked.insert(k);
    auto it = eps.find(urb.ep);
    if (it != eps.end() && it->second.source) *due = std::min(*due, it->second.source->due());
  }
  return false;
}

// The maximum means that no source will bring data by itself for this client. Only an event that
// calls notify() can then finish one of its URBs.
Clock::time_point Device::Impl::next_due(UMockdevIoctlClient* client) const {
  auto due = Clock::time_point::max();
  for (auto& urb : urbs) {
    if (urb.client != client || urb.ready) continue;
    auto it = eps.find(urb.ep);
    if (it != eps.end() && it->second.source) due = std::min(due, it->second.source->due());
  }
  return due;
}

void Bench::Impl::reaper_loop() {
  // The wait below releases the recursive mutex once, so this thread must hold it exactly once
  // there. Everything else in the loop runs under the lock.
  std::unique_lock<std::recursive_mutex> lock(mu);
  while (!stop) {
    auto now = Clock::now();
    auto wake_at = Clock::time_point::max();
    ClientMemory scope;
    for (auto& dev : devices) {
      Device::Impl* d = dev->impl_.get();
      for (auto it = d->parked.begin(); it != d->parked.end();) {
        // r stays 1 while the reap has to go on waiting, becomes 0 when an URB was handed over and
        // negative when the caller gets an error. Finished URBs come before the ENODEV of an
        // unplugged device.
        long r = 1;
        if (usbdevfs_urb* u = d->reap(it->client, now)) {
          *it->where = u;
          r = 0;
        } else if (!d->plugged) {
          r = -ENODEV;
        }
        if (r <= 0) {
          umockdev_ioctl_client_complete(it->client, r < 0 ? -1 : 0, r < 0 ? int(-r) : 0);
          g_object_unref(it->client);
          it = d->parked.erase(it);
        } else {
          wake_at = std::min(wake_at, d->next_due(it->client));
          ++it;
        }
      }
    }
    if (wake_at == Clock::time_point::max())
      cv.wait(lock);
    else
      cv.wait_until(lock, wake_at);
  }
  // Answer whatever is still held so that no caller hangs.
  for (auto& dev : devices) {
    for (auto& p : dev->impl_->parked) {
      umockdev_ioctl_client_complete(p.client, -1, dev->impl_->plugged ? EINTR : ENODEV);
      g_object_unref(p.client);
    }
    dev->impl_->parked.clear();
  }
}

// ---------------------------------------------------------------- control requests

static uint64_t responder_key(uint8_t type, uint8_t req, uint16_t value, uint16_t index) {
  // The four setup fields are packed side by side into 48 bits, so different requests cannot share
  // a key. Type 0x80, request 0x06, value 0x0100 and index 0 give 0x800601000000.
  return (uint64_t(type) << 40) | (uint64_t(req) << 32) | (uint64_t(value) << 16) | index;
}

// The responder registered for exactly this request is asked first, then the general ones, then
// the built-in standard or class handling; a Pass hands the request on. It runs with the bench's
// mutex held, which is recursive, so a responder may call the device's methods.
void Device::Impl::control(const Setup& s, uint8_t* data, int* status, int* actual) {
  Bytes out;
  if (!s.in() && s.wLength) out.assign(data, data + s.wLength);
  Reply r = Reply::pass();
  auto it = responders.find(responder_key(s.bmRequestType, s.bRequest, s.wValue, s.wIndex));
  if (it != responders.end()) r = it->second(s, out);
  // Counting down asks the responder added last first, so a test can lay a new rule over an older
  // one. The loop stops at the first reply other than Pass.
  for (size_t i = general.size(); r.kind == Reply::Pass && i-- > 0;) r = general[i](s, out);
  // Bits 5 and 6 of bmRequestType give the kind of request: 0x00 standard, 0x20 class. A vendor
  // request (0x40) that no responder takes is still Pass below and ends as a stall.
  if (r.kind == Reply::Pass && (s.bmRequestType & 0x60) == 0x00) r = standard_request(s, out);
  if (r.kind == Reply::Pass && (s.bmRequestType & 0x60) == 0x20) r = class_request(s, out);
  ControlRecord rec{s, {}, false};
  // A stall is reported as EPIPE, as the kernel does. The record then keeps the OUT data that the
  // host tried to send.
  if (r.kind != Reply::Data) {
    *status = -EPIPE;
    *actual = 0;
    rec.stalled = true;
    rec.data = out;
  } else if (s.in()) {
    // A device may answer with less than wLength but not more: an 18-byte descriptor asked for
    // with wLength 8 gives 8 bytes. The log keeps only what was sent.
    size_t n = std::min(r.data.size(), size_t(s.wLength));
    if (n) std::memcpy(data, r.data.data(), n);
    *status = 0;
    *actual = int(n);
    rec.data.assign(r.data.begin(), r.data.begin() + n);
  } else {
    *status = 0;
    *actual = s.wLength;
    rec.data = out;
  }
  log.push_back(std::move(rec));
}

Reply Device::Impl::standard_request(const Setup& s, const Bytes&) {
  const DeviceSpec& spec = self->spec_;
  const uint8_t recipient = s.bmRequestType & 0x1F;
  switch (s.bRequest) {
    case 0x06: {  // GET_DESCRIPTOR
      if (!s.in()) break;
      // wValue carries the descriptor type in its high byte and the index in its low byte, so
      // 0x0302 asks for string 2.
      const uint8_t type = s.wValue >> 8, index = s.wValue & 0xFF;
      if (type == 0x01) return Reply::bytes(spec.device);
      if (type == 0x02 && index < spec.configs.size()) return Reply::bytes(spec.configs[index]);
      if (type == 0x03) {
        // String 0 is not text but the list of languages: two header bytes and two more for each
        // language, so one language gives a length of 4.
        if (index == 0) {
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
      return Reply::ok();
    case 0x08:  // GET_CONFIGURATION
      if (s.in()) return Reply::bytes({cfg.value});
      break;
    case 0x09:  // SET_CONFIGURATION
      return (s.wValue & 0xFF) == cfg.value ? Reply::ok() : Reply::stall();
    case 0x0A:  // GET_INTERFACE
      // operator[] adds a zero for an interface whose setting was never changed, which is the
      // default setting.
      if (s.in() && recipient == 1) return Reply::bytes({uint8_t(alt[s.wIndex & 0xFF])});
      break;
    case 0x0B: {  // SET_INTERFACE
      int iface = s.wIndex & 0xFF;
      auto it = cfg.interfaces.find(iface);
      if (it == cfg.interfaces.end()) break;
      for (auto& a : it->second)
        if (a.alt == s.wValue) {
          // The URBs are ended while the old setting is still current, since that is where their
          // endpoints are found.
          kill_interface_urbs(iface, -ESHUTDOWN);
          alt[iface] = s.wValue;
          return Reply::ok();
        }
      break;
    }
  }
  // Each case that breaks out ends here, so a wrong direction or an unknown interface is refused
  // just like an unknown request.
  return Reply::stall();
}

Reply Device::Impl::class_request(const Setup& s, const Bytes& out) {
  Reply r = uvc_class_request(self->uvc_, s, out);
  return r.kind == Reply::Pass ? Reply::stall() : r;
}

std::recursive_mutex& detail::device_mutex(const Device& d) { return d.impl()->mu(); }
const ConfigInfo& detail::device_config(const Device& d) { return d.impl()->cfg; }
void detail::device_wake(const Device& d) { d.impl()->wake(); }
// The trigger counts only if the interface already has a VideoSource, which the first call of
// video() creates; otherwise it is dropped. The wake lets waiting transfers ask the source again.
void detail::device_still_triggered(Device& d, uint8_t vs_if) {
  auto it = d.impl()->video.find(vs_if);
  if (it == d.impl()->video.end()) return;
  ++it->second->stills_pending_;
  d.impl()->wake();
}

// ---------------------------------------------------------------- Device

Device::Device(DeviceSpec spec) : spec_(std::move(spec)), impl_(new Impl) {
  impl_->self = this;
  if (!spec_.configs.empty()) impl_->cfg = parse_config(spec_.configs[0]);
  status_ep_ = impl_->cfg.status_endpoint;
  impl_->drivers = spec_.drivers;
  uvc_.dev_ = this;
}

Device::~Device() {
  if (impl_->handler) g_object_unref(impl_->handler);
}

// Both numbers are padded to three digits, so bus 1 and device 2 give /dev/bus/usb/001/002. poll()
// compares this text with the node that a descriptor was opened on, so the two forms must agree.
std::string Device::devnode() const {
  char b[64];
  std::snprintf(b, sizeof b, "/dev/bus/usb/%03d/%03d", spec_.busnum, spec_.devnum);
  return b;
}

#define LOCK std::lock_guard<std::recursive_mutex> lock_(impl_->mu())

void Device::on_request(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                        Responder r) {
  LOCK;
  // A second registration for the same four values replaces the first.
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

// Returns a copy, so a test can go through it without the lock while further requests are being
// logged.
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
  if (name.empty())
    impl_->drivers.erase(iface);
  else
    impl_->drivers[iface] = std::move(name);
}

int Device::unclaimed_uses() const {
  LOCK;
  return impl_->unclaimed_uses;
}

// One queued entry fills one bulk or interrupt URB or one isochronous packet slot, and the status
// is delivered with it. Queued data stays until a transfer takes it, so it may be queued before
// any URB is submitted.
void Device::queue_in(uint8_t ep, Bytes data, int status) {
  LOCK;
  impl_->eps[ep].queue.push_back({std::move(data), status});
  impl_->wake();
}

void Device::queue_status(Bytes packet) {
  LOCK;
  if (!status_ep_) {
    std::fprintf(stderr, "zelvo_emu: queue_status on a device without a status endpoint\n");
    std::abort();
  }
  queue_in(status_ep_, std::move(packet));
}

// A null source switches the endpoint back to its queue alone. Waiting URBs are tried again at
// once because of the wake.
void Device::set_source(uint8_t ep, std::shared_ptr<Source> s) {
  LOCK;
  impl_->eps[ep].source = std::move(s);
  impl_->wake();
}

// The source is made on the first call and attached to the interface's streaming endpoint; later
// calls return the same object. The value 0xFF selects the first streaming interface.
VideoSource& Device::video(uint8_t vs_if) {
  LOCK;
  if (vs_if == 0xFF) vs_if = first_streaming_interface();
  auto& v = impl_->video[vs_if];
  if (!v) {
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

// URBs that are finished but not reaped are counted too, as they leave the list only through a
// reap. A negative ep counts all endpoints.
size_t Device::pending_urbs(int ep) const {
  LOCK;
  size_t n = 0;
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

// nth starts at 1, which fails the very next matching submission. err is a positive errno, which
// submit negates.
void Device::fail_submit(int nth, int err, int ep) {
  LOCK;
  impl_->submit_faults.push_back({nth, err, ep});
}

// Each entry fails one URB, so a count of 3 spoils the next three transfers of the endpoint. The
// status goes into the URB unchanged.
void Device::fail_transfers(uint8_t ep, int status, int count) {
  LOCK;
  for (int i = 0; i < count; ++i) impl_->eps[ep].fail_status.push_back(status);
  impl_->wake();
}

void Device::unplug() {
  LOCK;
  // A second call does nothing, so a test may unplug a device and later remove it without a second
  // event being sent.
  if (!impl_->plugged) return;
  impl_->plugged = false;
  // URBs in flight come back as the host controller flushes the endpoints.
  for (auto& urb : impl_->urbs) {
    if (urb.ready) continue;
    urb.u->status = -ESHUTDOWN;
    urb.u->actual_length = 0;
    urb.ready = true;
  }
  impl_->wake();
  // The URBs are settled before the removal event goes out, so a listener that reacts to it
  // already finds them ready to reap.
  umockdev_testbed_uevent(impl_->bench->tb, syspath_.c_str(), "remove");
}

bool Device::plugged() const {
  LOCK;
  return impl_->plugged;
}

uint8_t Device::streaming_endpoint(uint8_t vs_if) const {
  auto it = impl_->cfg.streaming.find(vs_if);
  return it == impl_->cfg.streaming.end() ? 0 : it->second.endpoint;
}

// Looks through every alternate setting, unlike find_endpoint, so the answer does not depend on
// which setting is selected.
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
  // Without a known streaming endpoint the first isochronous one of the current setting is used
  // (type 1). A setting that has neither gives 0.
  for (auto& e : a->endpoints)
    if (e.address == ep || (!ep && e.type() == 1)) return e.interval_bytes();
  return 0;
}

bool Device::bulk_streaming(uint8_t vs_if) const {
  auto it = impl_->cfg.interfaces.find(vs_if);
  if (it == impl_->cfg.interfaces.end()) return false;
  uint8_t ep = streaming_endpoint(vs_if);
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
static Bench* g_bench = nullptr;
// An atomic, because poll() reads it from any thread and without a lock. Null makes poll() pass
// its calls straight through.
static std::atomic<Bench::Impl*> g_active{nullptr};  // seen by poll() below

// The testbed makes glib start its "gmain" worker thread, possibly from
// umockdev's own thread a little later. Tests that make pthread_create fail
// on purpose must not catch glib in the middle of that (glib aborts), so the
// Bench is ready only once the thread runs.
static void wait_for_glib_worker() {
  // At most 2000 rounds of 500 microseconds, about a second in all. After that the bench goes on
  // without having seen the thread.
  for (int i = 0; i < 2000; ++i) {
    bool found = false;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[300], comm[32] = "";
        std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        if (FILE* f = std::fopen(path, "r")) {
          // The name read from comm ends in a newline, so only its first five characters are
          // compared.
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
    g_bench = this;
  }
  impl_->tb = umockdev_testbed_new();
  wait_for_glib_worker();
  gchar* root = umockdev_testbed_get_root_dir(impl_->tb);
  impl_->root = root ? root : "";
  g_free(root);
  impl_->reaper = std::thread([this] { impl_->reaper_loop(); });
  // Published last, when the testbed, the root path and the reaper are in place, since poll() uses
  // the bench as soon as it sees this pointer.
  g_active = impl_.get();
}

Bench::~Bench() {
  // Cleared first, so that poll() calls that start from now on no longer look at this bench.
  g_active = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    // Set under the mutex, so the change cannot fall between the reaper's test of stop and its
    // wait, where the notification would be lost.
    impl_->stop = true;
    impl_->cv.notify_all();
  }
  // The reaper walks the devices and answers the parked calls as it stops, so it must have ended
  // before the handlers are detached and the devices destroyed.
  impl_->reaper.join();
  for (auto& d : impl_->devices) {
    if (d->impl_->handler)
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
    int n = impl_->next_devnum;
    // The number is tested against the whole list again after each step, because the devices are
    // in no particular order. If device 2 was given explicitly, the next automatic number starts
    // at 2, clashes and becomes 3, and next_devnum becomes 4.
    for (bool clash = true; clash;) {
      clash = false;
      for (auto& d : impl_->devices)
        if (d->busnum() == spec.busnum && d->devnum() == n) clash = true;
      if (clash) ++n;
    }
    spec.devnum = n;
    impl_->next_devnum = n + 1;
  }
  std::unique_ptr<Device> dev(new Device(std::move(spec)));
  // From here on the device can lock. Its constructor had no bench to do so with.
  dev->impl_->bench = impl_.get();
  const DeviceSpec& s = dev->spec_;
  for (auto& c : s.controls) dev->uvc_.define(c.entity, c.selector, c.cur, c.min, c.max, c.res, c.def, c.info);

  char name[32], bus[8], num[8], devname[64], product[32] = "", vid[8] = "0000", pid[8] = "0000",
       bcd[8] = "0000";
  std::snprintf(name, sizeof name, "%d-%d", s.busnum, s.devnum - 1);
  std::snprintf(bus, sizeof bus, "%d", s.busnum);
  std::snprintf(num, sizeof num, "%d", s.devnum);
  std::snprintf(devname, sizeof devname, "/dev/bus/usb/%03d/%03d", s.busnum, s.devnum);
  // In the device descriptor the vendor id is at offset 8, the product id at 10 and the release
  // number at 12, so 14 bytes are needed. A shorter descriptor leaves the defaults of zeros in
  // place.
  if (s.device.size() >= 14) {
    std::snprintf(vid, sizeof vid, "%04x", get16(&s.device[8]));
    std::snprintf(pid, sizeof pid, "%04x", get16(&s.device[10]));
    std::snprintf(bcd, sizeof bcd, "%04x", get16(&s.device[12]));
    std::snprintf(product, sizeof product, "%x/%x/%x", get16(&s.device[8]), get16(&s.device[10]),
                  get16(&s.device[12]));
  }
  char cfgval[8];
  std::snprintf(cfgval, sizeof cfgval, "%d", dev->impl_->cfg.value);
  // off is the position of a string index in the 18-byte device descriptor: 14 manufacturer, 15
  // product, 16 serial. An index without a string gives an empty attribute.
  auto str = [&](int off) {
    if (s.device.size() < 18) return std::string();
    auto it = s.strings.find(s.device[off]);
    return it == s.strings.end() ? std::string() : it->second;
  };
  std::string manufacturer = str(14), prod = str(15), serial = str(16);
  // libusb wants the newline that sysfs puts after every value; umockdev
  // makes the /dev node when there is a "dev" attribute.
  auto nl = [](std::string v) { return v + "\n"; };
  char major_minor[16];
  // Linux gives USB device nodes the major number 189 and 128 minors per bus: bus 1 device 2 is
  // 189:1, and bus 2 device 1 is 189:128.
  std::snprintf(major_minor, sizeof major_minor, "189:%d", (s.busnum - 1) * 128 + s.devnum - 1);
  const std::string attrs[][2] = {
      {"busnum", bus}, {"devnum", num}, {"speed", speed_text(s.speed)}, {"idVendor", vid},
      {"idProduct", pid}, {"bcdDevice", bcd}, {"bConfigurationValue", cfgval},
      {"bNumConfigurations", "1"}, {"manufacturer", manufacturer}, {"product", prod},
      {"serial", serial}};
  // The record format is the one way to have umockdev create the /dev node.
  char record[512];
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
  // As in sysfs, the descriptors attribute is the raw device descriptor followed directly by each
  // whole configuration.
  Bytes descriptors = s.device;
  for (auto& c : s.configs) descriptors.insert(descriptors.end(), c.begin(), c.end());
  umockdev_testbed_set_attribute_binary(impl_->tb, dev->syspath_.c_str(), "descriptors",
                                        descriptors.data(), gssize(descriptors.size()));

  dev->impl_->handler = umockdev_ioctl_base_new();
  // The callbacks get the device's Impl as a bare pointer, which stays valid because the
  // destructor of the bench detaches the handler before it deletes the device.
  g_signal_connect(dev->impl_->handler, "handle-ioctl", G_CALLBACK(on_handle_ioctl), dev->impl_.get());
  g_signal_connect(dev->impl_->handler, "client-vanished", G_CALLBACK(on_client_vanished),
                   dev->impl_.get());
  GError* err = nullptr;
  if (!umockdev_testbed_attach_ioctl(impl_->tb, devname, dev->impl_->handler, &err)) {
    std::fprintf(stderr, "zelvo_emu: attach_ioctl %s: %s\n", devname, err ? err->message : "?");
    std::abort();
  }
  // The event is sent only after the attributes and the ioctl handler are in place, so that a
  // listener opening the node at once gets answers.
  umockdev_testbed_uevent(impl_->tb, dev->syspath_.c_str(), "add");
  impl_->devices.push_back(std::move(dev));
  return *impl_->devices.back();
}

void Bench::remove(Device& d) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  // Transfers are ended before the node disappears from the testbed. The Device object itself
  // stays in the list, so references to it remain valid and finished URBs can still be reaped.
  d.unplug();
  umockdev_testbed_remove_device(impl_->tb, d.syspath_.c_str());
}

std::vector<Device*> Bench::devices() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  std::vector<Device*> v;
  for (auto& d : impl_->devices) v.push_back(d.get());
  return v;
}

std::string Bench::root_dir() const { return impl_->root; }

Bench& Bench::start_default_cameras(int n) {
  // The static runs its initializer once, so only the first call's n counts and later calls return
  // the same bench.
  static Bench* bench = [n] {
    auto* b = new Bench;  // kept until exit: the program's libusb may run until then
    for (int i = 0; i < n; ++i) {
      CameraOptions o;
      char serial[16];
      // The first camera is ZELVO0001 with product 0x0102, the second ZELVO0002 with 0x0103, and
      // so on.
      std::snprintf(serial, sizeof serial, "ZELVO%04d", i + 1);
      o.serial = serial;
      o.pid = uint16_t(0x0102 + i);
      b->add(default_camera(o)).video().fps(-1);  // at the negotiated frame rate
    }
    return b;
  }();
  return *bench;
}

}  // namespace zelvo_emu

// ---------------------------------------------------------------- poll()
//
// The emulated node is umockdev's socket, always writable, so libusb's event
// loop would find it "ready" at every poll and spin on REAPURBNDELAY. This
// poll() stands in front of libc's: for the sockets of our nodes it reports
// POLLOUT only when an URB can be reaped (POLLERR|POLLHUP once unplugged),
// and otherwise sleeps on the other descriptors plus an eventfd that the
// emulator signals whenever something may have completed, up to the time a
// source says data is due. Every other poll() call passes straight through.

namespace {

using namespace zelvo_emu;
using PollFn = int (*)(pollfd*, nfds_t, int);

PollFn real_poll() {
  // RTLD_NEXT finds the next definition of poll after this one. A plain call would end up in this
  // function again.
  static PollFn f = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
  return f;
}

// The device node an fd was opened on, if it is one of the testbed's: umockdev
// redirects the open to a plain file below its root directory.
bool emulated_node(int fd, const std::string& root, std::string* node) {
  char link[32], path[512];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink writes no terminator, so one byte is kept free for it. What follows the root in the
  // path is the node's name as devnode() spells it.
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = 0;
  if (root.empty() || std::strncmp(path, root.c_str(), root.size()) != 0 ||
      std::strncmp(path + root.size(), "/dev/bus/usb/", 13) != 0)
    return false;
  *node = path + root.size();
  return true;
}

// Each thread has its own eventfd, closed when the thread ends. It is non-blocking so that
// draining it returns at once when nothing was signalled.
struct WakeFd {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
  using namespace zelvo_emu;
  Bench::Impl* b = g_active.load();
  constexpr nfds_t kMax = 64;
  std::string nodes[kMax];
  bool emu[kMax] = {};
  bool any = false;
  // Calls with more than 64 descriptors, or with no emulated node asked for POLLOUT, go to the
  // real poll() unchanged.
  if (b && n <= kMax)
    for (nfds_t i = 0; i < n; ++i)
      if (fds[i].fd >= 0 && (fds[i].events & POLLOUT) && emulated_node(fds[i].fd, b->root, &nodes[i]))
        any = emu[i] = true;
  if (!any) return real_poll()(fds, n, timeout);

  static thread_local WakeFd wake;
  const auto deadline = timeout < 0 ? Clock::time_point::max()
                                    : Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    int ready = 0;
    auto due = deadline;
    {
      std::lock_guard<std::recursive_mutex> lock(b->mu);
      // Registering and looking for ready URBs happen under one lock. Anything that completes
      // after the unlock signals the eventfd, so ppoll below returns at once and no completion is
      // missed.
      b->pollers.push_back(wake.fd);
      const auto now = Clock::now();
      for (nfds_t i = 0; i < n; ++i) {
        if (!emu[i]) continue;
        Device::Impl* d = nullptr;
        for (auto& dev : b->devices)
          if (dev->devnode() == nodes[i]) d = dev->impl();
        short rev = 0;
        if (!d)
          rev = POLLOUT;  // not ours: behave as before
        else if (!d->plugged)
          rev = POLLOUT | POLLERR | POLLHUP;
        else if (d->reapable(now, &due))
          rev = POLLOUT;
        // POLLERR and POLLHUP are reported even when they were not asked for, as the real poll()
        // does. Other bits appear only on request.
        fds[i].revents = rev & (fds[i].events | POLLERR | POLLHUP);
        ready += fds[i].revents != 0;
      }
    }
    pollfd local[kMax + 1];
    nfds_t m = 0;
    for (nfds_t i = 0; i < n; ++i)
      if (!emu[i]) local[m++] = fds[i];
    // The eventfd goes last, which is why local has one place more than kMax. The entries before
    // it keep the caller's order.
    local[m++] = {wake.fd, POLLIN, 0};
    timespec ts{0, 0}, *tsp = &ts;
    // If an emulated node is ready, the zero timeout stays and ppoll only collects the state of
    // the other descriptors. If none is, the sleep lasts until the caller's deadline or the next
    // due time, whichever is earlier; a null timeout means without limit.
    if (!ready) {
      if (due == Clock::time_point::max()) {
        tsp = nullptr;
      } else {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - Clock::now()).count();
        // A due time already past leaves the timeout at zero, so the loop comes round at once. A
        // remainder of 1500000000 ns becomes 1 s and 500000000 ns.
        if (left > 0) {
          ts.tv_sec = time_t(left / 1000000000);
          ts.tv_nsec = long(left % 1000000000);
        }
      }
    }
    int r = ppoll(local, m, tsp, nullptr);
    // Saved at once, because unlocking, reading the eventfd or other calls below may overwrite
    // errno before it is returned.
    int err = errno;
    {
      std::lock_guard<std::recursive_mutex> lock(b->mu);
      b->pollers.erase(std::find(b->pollers.begin(), b->pollers.end(), wake.fd));
    }
    // One read clears the counter however often it was signalled. Without it the next wait on this
    // thread would end immediately.
    uint64_t drained;
    (void)!::read(wake.fd, &drained, sizeof drained);
    if (r < 0) {
      errno = err;
      return r;
    }
    int count = ready;
    // j runs over local, which skips the emulated entries just as this loop does, so the two stay
    // in step.
    for (nfds_t i = 0, j = 0; i < n; ++i) {
      if (emu[i]) continue;
      fds[i].revents = local[j++].revents;
      count += fds[i].revents != 0;
    }
    if (count) return count;
    // With a timeout of 0 the deadline is already reached here, so the call makes a single pass.
    // With a negative timeout it is not reached and the loop goes on until something is ready.
    if (Clock::now() >= deadline) return 0;
    // Woken by the emulator or a source came due: look again.
  }
}

#if defined(__SANITIZE_THREAD__)
// glib's locks are futex-based, invisible to ThreadSanitizer, so umockdev's
// own bookkeeping between its worker and the caller's thread looks racy.
// libusb 1.0.26 ends a synchronous transfer on a plain completion flag: the
// waiting thread may see it set and free the transfer (destroying its lock)
// with no ordering to the event thread that locked it just before.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libumockdev.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libusb_free_transfer\n";
}
#endif
