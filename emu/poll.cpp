// The poll() that libusb binds to while a Bench is active, and the open()
// and close() of device nodes.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdarg>
#include <mutex>

#include "emu_internal.h"

// ---------------------------------------------------------------- poll()
//
// umockdev's emulated node is a plain file, always ready, so libusb's event
// loop would find it ready at every poll and spin on REAPURBNDELAY. This
// poll() stands in front of libc's: for the sockets of our nodes it reports
// POLLOUT only when an URB can be reaped (POLLERR|POLLHUP once unplugged),
// and otherwise sleeps on the other descriptors plus an eventfd that the
// emulator signals whenever something may have completed, up to the time a
// source says data is due. Every other poll() call passes straight through.

namespace zelvo_emu {
namespace {
std::atomic<Bench::Impl*> g_active{nullptr};
// The active bench's root directory, for the open() and close() below, which
// may not read the bench itself (see there).
std::atomic<const char*> g_active_root{nullptr};
}
void detail::set_active_bench(Bench::Impl* b) {
  g_active_root = b ? b->root.c_str() : nullptr;
  g_active = b;
}
}  // namespace zelvo_emu

namespace {

using namespace zelvo_emu;
using PollFn = int (*)(pollfd*, nfds_t, int);

PollFn real_poll() {
  static PollFn f = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
  return f;
}

// ThreadSanitizer's symbolizer opens and closes /proc/self/exe through the
// open() and close() below, from inside a race report, where the runtime
// ignores synchronisation. There any instrumented read of memory another
// thread wrote (the bench, a lazily set function pointer) looks like a race,
// and reporting it from within the report deadlocks the runtime: the test
// hangs. So that path is left uninstrumented and reads only atomics, its own
// stack and the caller's path.
#define ZELVO_EMU_NO_TSAN __attribute__((no_sanitize("thread")))

// Bytes equal; a plain loop rather than libc's, whose interceptor checks the
// reads.
ZELVO_EMU_NO_TSAN bool starts_with(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix)
    if (*s != *prefix) return false;
  return true;
}

// The device node an fd was opened on, if it is one of the testbed's below
// `root`: umockdev redirects the open to a plain file there. Returns the node
// ("/dev/bus/usb/...") within `path`, or nullptr.
ZELVO_EMU_NO_TSAN const char* emulated_node(int fd, const char* root, char (&path)[512]) {
  if (!root || !*root) return nullptr;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return nullptr;
  path[n] = 0;
  if (!starts_with(path, root)) return nullptr;
  const char* node = path;
  while (*root++) ++node;
  return starts_with(node, "/dev/bus/usb/") ? node : nullptr;
}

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
  if (b && n <= kMax)
    for (nfds_t i = 0; i < n; ++i)
      if (fds[i].fd >= 0 && (fds[i].events & POLLOUT)) {
        char path[512];
        if (const char* node = emulated_node(fds[i].fd, b->root.c_str(), path)) {
          nodes[i] = node;
          any = emu[i] = true;
        }
      }
  if (!any) return real_poll()(fds, n, timeout);

  static thread_local WakeFd wake;
  const auto deadline = timeout < 0 ? Clock::time_point::max()
                                    : Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    int ready = 0;
    auto due = deadline;
    {
      std::lock_guard<std::recursive_mutex> lock(b->mu);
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
        fds[i].revents = rev & (fds[i].events | POLLERR | POLLHUP);
        ready += fds[i].revents != 0;
      }
    }
    pollfd local[kMax + 1];
    nfds_t m = 0;
    for (nfds_t i = 0; i < n; ++i)
      if (!emu[i]) local[m++] = fds[i];
    local[m++] = {wake.fd, POLLIN, 0};
    timespec ts{0, 0}, *tsp = &ts;
    if (!ready) {
      if (due == Clock::time_point::max()) {
        tsp = nullptr;
      } else {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - Clock::now()).count();
        if (left > 0) {
          ts.tv_sec = time_t(left / 1000000000);
          ts.tv_nsec = long(left % 1000000000);
        }
      }
    }
    int r = ppoll(local, m, tsp, nullptr);
    int err = errno;
    {
      std::lock_guard<std::recursive_mutex> lock(b->mu);
      b->pollers.erase(std::find(b->pollers.begin(), b->pollers.end(), wake.fd));
    }
    uint64_t drained;
    (void)!::read(wake.fd, &drained, sizeof drained);
    if (r < 0) {
      errno = err;
      return r;
    }
    int count = ready;
    for (nfds_t i = 0, j = 0; i < n; ++i) {
      if (emu[i]) continue;
      fds[i].revents = local[j++].revents;
      count += fds[i].revents != 0;
    }
    if (count) return count;
    if (Clock::now() >= deadline) return 0;
    // Woken by the emulator or a source came due: look again.
  }
}

// ---------------------------------------------------------------- open(), close()
//
// umockdev's preload keeps its table of emulated descriptors without
// guarding it against opens and closes on other threads: with several threads
// opening and closing device nodes at once, a descriptor now and then loses
// its emulation, and its next ioctl reaches the plain file (ENOTTY). Opens of
// device nodes and closes of their descriptors go through here one at a time;
// every other open and close passes straight through.

namespace {

std::recursive_mutex g_node_fd_mutex;

bool node_path(const char* path) { return path && starts_with(path, "/dev/bus/usb/"); }

// The next definition of an interposed function, looked up once; an atomic,
// since the first call may come from any thread.
template <typename Fn>
ZELVO_EMU_NO_TSAN Fn next_symbol(std::atomic<Fn>& slot, const char* name) {
  Fn f = slot.load(std::memory_order_relaxed);
  if (!f) {
    f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    slot.store(f, std::memory_order_relaxed);
  }
  return f;
}

using OpenFn = int (*)(const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using CloseFn = int (*)(int);
std::atomic<OpenFn> g_next_open{nullptr};
std::atomic<Open2Fn> g_next_open_2{nullptr};
std::atomic<CloseFn> g_next_close{nullptr};

}  // namespace

extern "C" ZELVO_EMU_NO_TSAN int open(const char* path, int flags, ...) {
  OpenFn next = next_symbol(g_next_open, "open");
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  if (!node_path(path)) return next(path, flags, mode);
  std::lock_guard<std::recursive_mutex> lock(g_node_fd_mutex);
  return next(path, flags, mode);
}

// What a fortified open(path, flags) compiles to (libusb opens its nodes so).
extern "C" ZELVO_EMU_NO_TSAN int __open_2(const char* path, int flags) {
  Open2Fn next = next_symbol(g_next_open_2, "__open_2");
  if (!node_path(path)) return next(path, flags);
  std::lock_guard<std::recursive_mutex> lock(g_node_fd_mutex);
  return next(path, flags);
}

extern "C" ZELVO_EMU_NO_TSAN int close(int fd) {
  CloseFn next = next_symbol(g_next_close, "close");
  char path[512];
  if (!emulated_node(fd, zelvo_emu::g_active_root.load(), path)) return next(fd);
  std::lock_guard<std::recursive_mutex> lock(g_node_fd_mutex);
  return next(fd);
}

#if defined(__SANITIZE_THREAD__)
// glib's locks are futex-based, invisible to ThreadSanitizer, so umockdev's
// own bookkeeping between its worker and the caller's thread looks racy.
// libusb 1.0.26 ends a synchronous transfer on a plain completion flag: the
// waiting thread may see it set and free the transfer (destroying its lock)
// with no ordering to the event thread that locked it just before.
// libudev sets the key of its hash tables, a global, to random bytes without
// a lock when a table first grows: libusb's hotplug thread and the thread
// that enumerates may both get there while a context starts.
// libusb counts device references with atomics built without ThreadSanitizer:
// the descriptors a hot-plug callback reads (the device is referenced for the
// call) seem to race with the later free on libusb's udev thread.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libumockdev.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:libgobject-2.0.so.0\n"
         "race:libudev.so.1\n"
         "race:libusb_free_transfer\n"
         "race:on_usb_hotplug\n";
}
#endif
