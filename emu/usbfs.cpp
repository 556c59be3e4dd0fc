// The usbdevfs ioctls on the emulated nodes: capabilities, claims, kernel
// drivers, alternate settings, and the URBs from submission to reaping.
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emu_internal.h"

namespace zelvo_emu {

using namespace detail;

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
  // A request that is not listed gives null, and on_handle_ioctl() then prints its raw number
  // instead of a name.
  return nullptr;
}

// Hands one ioctl of the client to Device::Impl::ioctl(), whose result follows the kernel's
// convention: 0 or more is the return value, anything below is a negated errno. A result of -EBUSY
// thus reaches the caller as -1 with errno EBUSY.
gboolean detail::on_handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  static const bool trace = std::getenv("ZELVO_EMU_TRACE") != nullptr;
  auto* d = static_cast<Device::Impl*>(user);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  void* p = nullptr;
  // The data holds the ioctl's argument itself, a pointer, so only sizeof(void*) bytes are copied.
  // With no data or too little of it, p stays null.
  if (arg && arg->data && arg->data_len >= int(sizeof(void*))) std::memcpy(&p, arg->data, sizeof p);
  bool deferred = false;
  long r;
  {
    std::lock_guard<std::recursive_mutex> lock(d->mu());
    ClientMemory scope;
    r = d->ioctl(client, umockdev_ioctl_client_get_request(client), p, &deferred);
  }
  // A program that polls with REAPURBNDELAY would flood the trace with -EAGAIN, so those results
  // are left out.
  if (trace && !(umockdev_ioctl_client_get_request(client) == USBDEVFS_REAPURBNDELAY && r == -EAGAIN)) {
    const char* name = ioctl_name(umockdev_ioctl_client_get_request(client));
    if (name)
      std::fprintf(stderr, "zelvo_emu %s: %s -> %ld\n", d->self->devnode().c_str(), name, r);
    else
      std::fprintf(stderr, "zelvo_emu %s: ioctl 0x%lx -> %ld\n", d->self->devnode().c_str(),
                   umockdev_ioctl_client_get_request(client), r);
  }
  // For a deferred request ioctl() has parked the client and reaper_loop() completes it;
  // completing it here as well would answer one request twice.
  if (!deferred) umockdev_ioctl_client_complete(client, r < 0 ? -1 : r, r < 0 ? int(-r) : 0);
  return TRUE;
}

// A read of the usbfs node gives the device descriptor followed by the
// configuration descriptors, as the kernel's does; libusb reads them that way
// from a descriptor it is handed (libusb_wrap_sys_device). libusb seeks to the
// start first, but umockdev's node cannot seek and passes no position: each
// client reads on from where it stopped and starts over after the read that
// reached the end, which is where libusb's reading stops.
gboolean detail::on_handle_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* d = static_cast<Device::Impl*>(user);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::lock_guard<std::recursive_mutex> lock(d->mu());
  if (!d->plugged) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  Bytes all = d->self->spec().device;
  for (auto& c : d->self->spec().configs) all.insert(all.end(), c.begin(), c.end());
  // The position is kept per client, so two programs reading the same node do not disturb each
  // other.
  size_t& pos = d->clients[client].read_position;
  const size_t want = arg && arg->data_len > 0 ? size_t(arg->data_len) : 0;
  const size_t n = pos < all.size() ? std::min(want, all.size() - pos) : 0;
  if (n) std::memcpy(arg->data, all.data() + pos, n);
  // A full read moves the position on, a short one resets it. With 218 bytes in all, a read of 18
  // leaves it at 18, and a read of 300 then returns 200 and sets it back to 0. If the second read
  // asks for exactly 200, the position stays at 218 and the next read returns 0 bytes, as at the
  // end of a file, and resets it.
  pos = n == want ? pos + n : 0;
  umockdev_ioctl_client_complete(client, long(n), 0);
  return TRUE;
}

// Drops all that the device keeps for a client: claims, URBs and parked reaps. Kernel drivers the
// client detached stay detached, as only a CONNECT request puts them back.
void detail::on_client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* d = static_cast<Device::Impl*>(user);
  std::lock_guard<std::recursive_mutex> lock(d->mu());
  // Closing the node releases its interfaces: back to alternate setting 0.
  auto c = d->clients.find(client);
  if (c != d->clients.end())
    for (int iface : c->second.claimed) {
      d->bench->buses.release(*d, iface);
      d->alt[iface] = 0;
    }
  d->clients.erase(client);
  // The bus accounting has to hear of each URB while it still exists, so this pass comes before
  // the erase.
  for (auto& u : d->urbs)
    if (u.client == client) d->bench->buses.done(u);
  d->urbs.erase(std::remove_if(d->urbs.begin(), d->urbs.end(),
                               [&](const Urb& u) { return u.client == client; }),
                d->urbs.end());
  for (auto it = d->parked.begin(); it != d->parked.end();) {
    if (it->client == client) {
      // Gives back the reference that ioctl() took when it parked this client.
      g_object_unref(it->client);
      it = d->parked.erase(it);
    } else {
      ++it;
    }
  }
}

// Claiming an interface twice from the same client succeeds and changes nothing. A claim by
// another client or a bound kernel driver gives -EBUSY, so an interface has one owner at a time; a
// driver must be detached first, with DISCONNECT or DISCONNECT_CLAIM.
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
  // Counts only the claims made implicitly here; a use of an interface that the client already
  // holds does not add to it.
  if (r == 0) ++unclaimed_uses;
  return r;
}

// Finishes the pending URBs on the endpoints of the interface's current alternate setting. They
// are marked ready, not removed, so the client still reaps each one and sees the status. Callers
// must do this before they change alt[iface], or the endpoints looked up would be those of the new
// setting.
void Device::Impl::kill_interface_urbs(int iface, int status) {
  const AltInfo* a = current_alt(iface);
  if (!a) return;
  for (auto& urb : urbs) {
    // An URB that is already done keeps its result, and endpoint 0 belongs to no interface.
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
    // Reaping comes before the check of plugged, so finished URBs are still handed out after an
    // unplug; -ENODEV follows only when reap() finds nothing more for this client.
    if (usbdevfs_urb* u = reap(client, now)) {
      *static_cast<void**>(arg) = u;
      return 0;
    }
    if (!plugged) return -ENODEV;
    if (request == USBDEVFS_REAPURBNDELAY) return -EAGAIN;
    // A blocking reap is answered by the reaper thread when an URB is done.
    g_object_ref(client);
    parked.push_back({client, static_cast<void**>(arg)});
    *deferred = true;
    wake();
    return 0;
  }
  // Each ioctl other than a reap counts down, and the one that reaches 0 triggers the unplug
  // before it is carried out. With a countdown of 3, two requests go through and the third finds
  // the device in its unplugged state.
  if (unplug_countdown > 0 && --unplug_countdown == 0) self->unplug();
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
      bench->buses.release(*this, iface);
      return 0;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      // Detaching and claiming happen in one request, under one lock, so no other client can take
      // the interface in between. The flags decide by the driver's name: IF_DRIVER refuses when
      // another driver is bound, EXCEPT_DRIVER when the named one is. With no driver bound, the
      // flags do not matter.
      auto* dc = static_cast<usbdevfs_disconnect_claim*>(arg);
      int iface = int(dc->interface);
      auto it = drivers.find(iface);
      if (it != drivers.end()) {
        bool match = it->second == dc->driver;
        if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !match) return -EBUSY;
        if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && match) return -EBUSY;
        // The name is remembered so that a later CONNECT can bind the same driver again.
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
      // The setting must exist in the descriptors before anything is claimed or reserved for it.
      for (auto& a : it->second) exists |= a.alt == si->altsetting;
      if (!exists) return -EINVAL;
      if (int r = use_interface(client, iface)) return r;
      // The bus may refuse the setting for lack of bandwidth. It is asked before the URBs are
      // killed and alt changes, so after a refusal the old setting and its transfers go on as they
      // were.
      if (int r = bench->buses.set_interface(*this, iface, int(si->altsetting))) return r;
      kill_interface_urbs(iface, -ESHUTDOWN);
      alt[iface] = int(si->altsetting);
      // A camera whose setting changes starts over at a frame boundary.
      auto v = video.find(uint8_t(iface));
      if (v != video.end()) v->second->interrupt();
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
        // A claimed interface is bound to usbfs, so a driver cannot attach to it, not even when
        // the claim is the caller's own.
        for (auto& kv : clients)
          if (kv.second.claimed.count(iface)) return -EBUSY;
        // Like device_attach(): 1 when a driver took the interface, 0 when none did.
        if (drivers.count(iface)) return 0;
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
      // A claim counts as the driver "usbfs", as in the kernel, so it is looked for before the
      // table of kernel drivers.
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
      for (auto& urb : urbs)
        if (urb.u == arg && urb.client == client) {
          if (urb.ready) return -EINVAL;  // already done: the caller reaps it as it is
          // The discarded flag lets reap() hand this URB out at once, ahead of earlier URBs of its
          // endpoint that are still waiting. The client must still reap it; the status -ENOENT
          // tells it that the URB was cancelled.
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
      // Recipient 1 is an interface, whose number is in the low byte of wIndex; the high byte may
      // hold an entity such as a unit ID. For wIndex 0x0200 the interface is 0.
      if ((s.bmRequestType & 0x1F) == 1) {
        if (int r = use_interface(client, s.wIndex & 0xFF)) return r;
      }
      control(s, static_cast<uint8_t*>(ct->data), &status, &actual);
      // Nothing answers a synchronous request later: the kernel's own time limit.
      if (status == kSilentStatus || status == kHeldStatus) return -ETIMEDOUT;
      // A failure is returned as the negative status, a success as the number of bytes
      // transferred.
      return status ? status : actual;
    }
    case USBDEVFS_GET_SPEED:
      // The numbers are those of the kernel's usb_device_speed, where 4 stands for wireless USB;
      // that is why Super is 5 and not 4.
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
    case USBDEVFS_SETCONFIGURATION:
      // Selecting the configuration that is already active succeeds without side effects; any
      // other value is refused.
      return *static_cast<unsigned*>(arg) == cfg.value ? 0 : -EINVAL;
    case USBDEVFS_CLEAR_HALT: {
      EndpointState& st = eps[uint8_t(*static_cast<unsigned*>(arg))];
      ++st.clears;
      // A positive count is the number of clears needed: at 2, the endpoint still stalls after the
      // first. A negative count is never lowered, so such an endpoint stays halted through every
      // clear.
      if (st.halted > 0) --st.halted;
      return 0;
    }
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
      return 0;
    default:
      return -ENOTTY;
  }
}

// Checks an URB as the kernel would and queues it. Control and OUT transfers are carried out right
// here; an IN URB is queued without data, and try_complete() fills it later. A nonzero result
// means that nothing was queued and there is nothing to reap.
int Device::Impl::submit(UMockdevIoctlClient* client, usbdevfs_urb* u) {
  const int epn = u->type == USBDEVFS_URB_TYPE_CONTROL ? 0 : u->endpoint;
  for (auto it = submit_faults.begin(); it != submit_faults.end(); ++it) {
    // A negative endpoint in a fault matches every submission. Each matching fault counts down
    // until one reaches 0: with remaining 3, two submissions pass and the third fails, after which
    // the fault is gone.
    if (it->ep >= 0 && it->ep != epn) continue;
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
    // The buffer starts with the 8 bytes of the setup packet, and the data stage follows. A buffer
    // of 12 bytes therefore allows a wLength of at most 4.
    if (u->buffer_length < 8 || !u->buffer) return -EINVAL;
    auto* b = static_cast<uint8_t*>(u->buffer);
    const Setup s = setup_of(b);
    if (s.wLength > u->buffer_length - 8) return -EINVAL;
    if ((s.bmRequestType & 0x1F) == 1) {
      if (int r = use_interface(client, s.wIndex & 0xFF)) return r;
    }
    int status = 0, actual = 0;
    control(s, b + 8, &status, &actual);
    // Unanswered: pending until discarded, or until the test answers a held one.
    urb.held = status == kHeldStatus;
    // An ordinary answer, a stall included, finishes the URB at submission. Silent and held
    // requests stay pending, with status 0 until something settles them.
    urb.ready = status != kSilentStatus && !urb.held;
    u->status = urb.ready ? status : 0;
    u->actual_length = actual;
  } else {
    const EndpointInfo* e = nullptr;
    int iface = find_endpoint(u->endpoint, &e);
    if (iface < 0) return -ENOENT;
    // Indexed by the transfer type of the endpoint descriptor, because usbfs numbers its URB types
    // differently. Entry 0, control, matches no URB type.
    static const int kType[4] = {-1, USBDEVFS_URB_TYPE_ISO, USBDEVFS_URB_TYPE_BULK,
                                 USBDEVFS_URB_TYPE_INTERRUPT};
    if (kType[e->type()] != u->type) return -EINVAL;
    if (u->type == USBDEVFS_URB_TYPE_ISO) {
      // At least one packet is needed, since try_complete() counts back number_of_packets - 1
      // intervals to find the first.
      if (u->number_of_packets < 1 || u->number_of_packets > 128) return -EINVAL;
      size_t total = 0;
      for (int k = 0; k < u->number_of_packets; ++k) total += u->iso_frame_desc[k].length;
      // The packets lie one after another in the buffer at their requested lengths, so their sum
      // must fit. try_complete() relies on this when it copies to each packet's offset.
      if (total > size_t(u->buffer_length)) return -EINVAL;
    }
    if (int r = use_interface(client, iface)) return r;
    // Bandwidth is asked for after all other checks, so an URB that is refused for its form
    // reserves nothing.
    if (int r = bench->buses.submit(*this, iface, urb)) return r;
    EndpointState& st = eps[u->endpoint];
    ++st.submitted;
    if (!(u->endpoint & 0x80)) {
      // OUT: the device takes everything at once.
      auto* b = static_cast<uint8_t*>(u->buffer);
      if (u->type == USBDEVFS_URB_TYPE_ISO) {
        size_t off = 0;
        for (int k = 0; k < u->number_of_packets; ++k) {
          auto& pd = u->iso_frame_desc[k];
          // Every isochronous packet becomes its own entry in st.out, whereas a bulk or interrupt
          // URB is one entry as a whole.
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
  // The source is told on each attempt, also when the attempt ends with no data and the URB goes
  // on waiting.
  if (st.source) st.source->begin_transfer();
  Clock::time_point last_on_bus = now;
  auto next = [&](Packet& p, size_t max, Clock::time_point on_bus) {
    // Packets queued by hand go out before anything from the source.
    if (!st.queue.empty()) {
      p = std::move(st.queue.front());
      st.queue.pop_front();
      return true;
    }
    if (!st.source) return false;
    st.source->on_bus_at(on_bus);
    return st.source->next(p, max, now);
  };
  // Faults come before data, so a failing transfer consumes no packet. A halt also comes before
  // fail_status, whose entries wait until the halt is cleared.
  if (!st.fail_status.empty() || st.halted != 0) {
    if (st.halted != 0) {
      u->status = -EPIPE;
    } else {
      u->status = st.fail_status.front();
      st.fail_status.pop_front();
    }
    u->actual_length = 0;
    // Isochronous results are read per packet, so the error is written into each of them as well
    // as into the URB.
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
    const EndpointInfo* e = nullptr;
    find_endpoint(urb.ep, &e);
    const Clock::duration interval = service_interval(self->spec_.speed, e ? e->interval : 1);
    // The URB completes with its last packet: packet k was on the bus earlier.
    Clock::time_point first = now - interval * (u->number_of_packets - 1);
    // Paced, an URB cannot start before the previous one has left the bus. If the bus is free only
    // 250 µs from now, those 8 packets start then, the last one goes at now + 1125 µs, and the bus
    // is free again at now + 1250 µs.
    if (jitter.spec.bus_paced && st.bus_free > first) first = st.bus_free;
    for (int k = 0; k < u->number_of_packets; ++k) {
      auto& pd = u->iso_frame_desc[k];
      Packet p;
      bool got = next(p, pd.length, first + interval * k);
      // Only the first packet can make the URB wait. Once it has data, a gap later on becomes an
      // empty packet, because the data already taken cannot be put back.
      if (!got && k == 0) return false;  // nothing yet: the URB waits
      size_t n = got ? std::min(p.data.size(), size_t(pd.length)) : 0;
      if (n) std::memcpy(buf + off, p.data.data(), n);
      pd.actual_length = unsigned(n);
      // A packet larger than its slot is cut to the slot's length and reported as an overflow.
      pd.status = unsigned(got && p.data.size() > pd.length ? -EOVERFLOW : p.status);
      errors += pd.status != 0;
      // The offset moves by the requested length, not the received one. With slots of 1024 bytes
      // and only 12 bytes in the first, the second packet still starts at 1024.
      off += pd.length;
      total += n;
    }
    u->actual_length = int(total);
    u->error_count = errors;
    // Packet errors do not fail the URB as a whole; they show in the packets' status and in
    // error_count.
    u->status = 0;
    last_on_bus = first + interval * (u->number_of_packets - 1);
    st.bus_free = last_on_bus + interval;
  } else {
    Packet p;
    // Paced, a bulk transfer starts when the previous one has gone and takes
    // its bytes' time at 40 MB/s.
    Clock::time_point start = jitter.spec.bus_paced && st.bus_free > now ? st.bus_free : now;
    if (!next(p, size_t(u->buffer_length), start)) return false;
    size_t n = std::min(p.data.size(), size_t(u->buffer_length));
    if (jitter.spec.bus_paced) {
      // At 25 ns per byte, 16384 bytes take 409.6 µs.
      last_on_bus = start + std::chrono::nanoseconds(n * 25);
      st.bus_free = last_on_bus;
    }
    if (n) std::memcpy(buf, p.data.data(), n);
    u->actual_length = int(n);
    u->status = p.data.size() > size_t(u->buffer_length) ? -EOVERFLOW : p.status;
  }
  if (!plugged) u->status = -ESHUTDOWN;  // a source unplugged the device on the way
  urb.ready = true;
  // The URB may be reaped once its last byte has left the bus and the jitter has passed. Paced
  // data can lie in the future, hence the later of the two times.
  if (urb.ep & 0x80) urb.reap_at = std::max(now, last_on_bus) + jitter.draw();
  return true;
}

// URBs of one endpoint complete in submission order; discarded ones at once.
// An URB whose data is there but whose completion jitter has not passed yet
// holds back the reaping of later URBs of its endpoint, not their data.
usbdevfs_urb* Device::Impl::reap(UMockdevIoctlClient* client, Clock::time_point now) {
  // An endpoint is starved when an earlier URB of it got no data: later ones are then not tried,
  // or they would take data that belongs to the earlier one. It is blocked when an earlier URB
  // cannot be reaped yet. If A is due in 2 ms and B now, B waits for A.
  std::set<uint8_t> blocked, starved;
  for (auto it = urbs.begin(); it != urbs.end(); ++it) {
    if (it->client != client) continue;
    if (!it->ready && !starved.count(it->ep)) try_complete(*it, now);
    if (!it->ready) starved.insert(it->ep);
    bool done = it->ready && (it->discarded || (!blocked.count(it->ep) && it->reap_at <= now));
    if (done) {
      usbdevfs_urb* u = it->u;
      // Overrides whatever result the URB had, so the client sees a shutdown without data.
      if (it->shut_down) {
        u->status = -ESHUTDOWN;
        u->actual_length = 0;
      }
      bench->buses.done(*it);
      urbs.erase(it);
      return u;
    }
    blocked.insert(it->ep);
  }
  return nullptr;
}

// Tells whether some client could reap an URB now, by the same rules as reap() but for all clients
// and without removing anything. It does fill URBs with data on the way. When the answer is no,
// *due has been lowered to the next time worth checking; it is never raised, so the caller must
// set it beforehand.
bool Device::Impl::reapable(Clock::time_point now, Clock::time_point* due) {
  ClientMemory scope;
  std::set<std::pair<UMockdevIoctlClient*, uint8_t>> blocked, starved;
  for (auto& urb : urbs) {
    auto k = std::make_pair(urb.client, urb.ep);
    if (!urb.ready && !starved.count(k)) try_complete(urb, now);
    if (urb.ready && (urb.discarded || (!blocked.count(k) && urb.reap_at <= now))) return true;
    if (urb.ready && !blocked.count(k)) *due = std::min(*due, urb.reap_at);
    blocked.insert(k);
    if (!urb.ready && !starved.count(k)) {
      starved.insert(k);
      auto it = eps.find(urb.ep);
      if (it != eps.end() && it->second.source) *due = std::min(*due, it->second.source->due());
    }
  }
  return false;
}

// The earliest time at which waiting alone could bring this client an URB. The maximum means that
// no time is known, so reaper_loop() then sleeps until it is notified.
Clock::time_point Device::Impl::next_due(UMockdevIoctlClient* client) const {
  auto due = Clock::time_point::max();
  for (auto& urb : urbs) {
    if (urb.client != client) continue;
    if (urb.ready) {
      due = std::min(due, urb.reap_at);
      continue;
    }
    auto it = eps.find(urb.ep);
    if (it != eps.end() && it->second.source) due = std::min(due, it->second.source->due());
  }
  return due;
}

// Answers the blocking reaps that ioctl() has parked. The mutex is held except while waiting, so
// the lists of devices and parked clients cannot change during a pass.
void Bench::Impl::reaper_loop() {
  std::unique_lock<std::recursive_mutex> lock(mu);
  while (!stop) {
    auto now = Clock::now();
    auto wake_at = Clock::time_point::max();
    ClientMemory scope;
    for (auto& dev : devices) {
      Device::Impl* d = dev->impl_.get();
      for (auto it = d->parked.begin(); it != d->parked.end();) {
        // 1 stands for no answer yet. As in ioctl(), finished URBs are handed out first, and
        // -ENODEV comes only when an unplugged device has none left.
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
          // The sleep ends at the earliest time over all clients that are still parked.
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
    // A plugged device gives EINTR, as if a signal had interrupted the call; an unplugged one
    // gives ENODEV.
    for (auto& p : dev->impl_->parked) {
      umockdev_ioctl_client_complete(p.client, -1, dev->impl_->plugged ? EINTR : ENODEV);
      g_object_unref(p.client);
    }
    dev->impl_->parked.clear();
  }
}

}  // namespace zelvo_emu
