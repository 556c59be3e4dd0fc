#include "frame_slot.h"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace zelvo_serve {

const char *const kBoundary = "zelvoframe";

namespace {
std::atomic<long> g_alive{0}, g_peak{0};
}  // namespace

frame_census::frame_census() {
  const long n = ++g_alive;
  long p = g_peak.load();
  while (n > p && !g_peak.compare_exchange_weak(p, n)) {
  }
}
frame_census::~frame_census() { --g_alive; }
long frame_census::alive() { return g_alive.load(); }
long frame_census::peak() { return g_peak.load(); }
void frame_census::reset_peak() { g_peak.store(g_alive.load()); }

std::shared_ptr<served_frame> make_part(const uint8_t *jpeg, size_t size, uint32_t sequence, int64_t completed_ns) {
  char head[256];
  const int n = std::snprintf(head, sizeof head,
                              "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\nX-Sequence: %u\r\n"
                              "X-Timestamp: %lld.%06lld\r\n\r\n",
                              kBoundary, size, sequence, (long long)(completed_ns / 1000000000),
                              (long long)(completed_ns % 1000000000 / 1000));
  auto f = std::make_shared<served_frame>();
  f->part.resize(size_t(n) + size + 2);
  std::memcpy(f->part.data(), head, size_t(n));
  if (size) std::memcpy(f->part.data() + n, jpeg, size);
  std::memcpy(f->part.data() + n + size, "\r\n", 2);
  f->jpeg_offset = size_t(n);
  f->jpeg_size = size;
  f->sequence = sequence;
  f->completed_ns = completed_ns;
  return f;
}

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

frame_slot::waiter_list frame_slot::take_waiters() {
  waiter_list out;
  out.swap(waiters_);
  return out;
}

void frame_slot::publish(frame_ptr f) {
  waiter_list wake;
  {
    lock_guard g(lock_);
    if (closed_) return;
    latest_ = std::move(f);
    ++generation_;
    wake = take_waiters();
  }
  for (auto &w : wake) w.second();
}

frame_ptr frame_slot::next(uint64_t *seen, uint64_t *skipped, const std::function<void()> &arm, waker wake,
                           waiter_token *token) {
  lock_guard g(lock_);
  token->id = 0;
  if (closed_) return nullptr;
  if (latest_ && generation_ != *seen) {
    // The first frame a client gets is no skip; later ones skip the gap.
    *skipped = *seen ? generation_ - *seen - 1 : 0;
    *seen = generation_;
    return latest_;
  }
  arm();
  token->id = ++next_waiter_;
  waiters_.emplace_back(token->id, std::move(wake));
  return nullptr;
}

void frame_slot::cancel(waiter_token *token) {
  lock_guard g(lock_);
  // A publish may have taken the wake-up already: then nothing is erased.
  if (token->id) waiters_.remove_if([id = token->id](const auto &w) { return w.first == id; });
  token->id = 0;
}

frame_ptr frame_slot::latest() const {
  lock_guard g(lock_);
  return latest_;
}

uint64_t frame_slot::generation() const {
  lock_guard g(lock_);
  return generation_;
}

void frame_slot::close() {
  waiter_list wake;
  {
    lock_guard g(lock_);
    closed_ = true;
    wake = take_waiters();
  }
  for (auto &w : wake) w.second();
}

bool frame_slot::closed() const {
  lock_guard g(lock_);
  return closed_;
}

}  // namespace zelvo_serve
