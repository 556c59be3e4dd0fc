// The pool of lent frames, driven directly: bounded and never waiting,
// buffers back on the last release from whatever thread, and the pool gone
// with the last frame out after its owner closed it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "frame_pool.h"
#include "internal.h"

// One test asks for an impossible size.
#include "allocator_may_fail.h"

namespace {

using zelvo::frame_pool;
using zelvo::pooled_frame;

TEST(FramePool, IsBoundedNeverWaitsAndReusesItsBuffers) {
  frame_pool *pool = frame_pool::create(3, 1000, 64);
  ASSERT_NE(pool, nullptr);
  pooled_frame *a = pool->take(), *b = pool->take(), *c = pool->take();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(pool->take(), nullptr) << "every buffer is out";
  EXPECT_EQ(pool->out(), 3u);
  std::memset(a->image, 0x11, 1000);
  EXPECT_EQ(a->frame.data, a->image);
  EXPECT_EQ(a->frame.owns_data, 0);
  pool->ref(b);
  pool->unref(b);
  EXPECT_EQ(pool->take(), nullptr) << "b still has a holder";
  pool->unref(b);
  pooled_frame *again = pool->take();
  EXPECT_EQ(again, b) << "the buffer that came back is handed out again";
  for (pooled_frame *p : {a, again, c}) pool->unref(p);
  EXPECT_EQ(pool->out(), 0u);
  pool->close();
}

TEST(FramePool, KnowsItsOwnFramesAndNoOthers) {
  frame_pool *pool = frame_pool::create(2, 16, 0);
  ASSERT_NE(pool, nullptr);
  pooled_frame *p = pool->take();
  EXPECT_EQ(frame_pool::of(&p->frame), p);
  zelvo_frame on_stack{};
  zelvo_frame *allocated = zelvo_allocate_frame(10);
  EXPECT_EQ(frame_pool::of(&on_stack), nullptr);
  EXPECT_EQ(frame_pool::of(allocated), nullptr);
  EXPECT_EQ(frame_pool::of(nullptr), nullptr);
  // A pointer into a buffer record that is not its frame record.
  EXPECT_EQ(frame_pool::of(reinterpret_cast<zelvo_frame *>(&p->refs)), nullptr);
  zelvo_free_frame(allocated);
  pool->unref(p);
  pool->close();
  EXPECT_EQ(frame_pool::of(&p->frame), nullptr) << "a closed pool with nothing out is gone";
}

// Frames held past the owner's close stay whole and go with the last release.
TEST(FramePool, OutlivesItsOwnerWhileFramesAreOut) {
  frame_pool *pool = frame_pool::create(4, 4096, 0);
  ASSERT_NE(pool, nullptr);
  pooled_frame *held = pool->take(), *other = pool->take();
  std::memset(held->image, 0x5A, 4096);
  pool->close();
  EXPECT_EQ(pool->take(), nullptr) << "a closed pool lends nothing";
  pool->unref(other);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(held->image[i], 0x5A);
  EXPECT_EQ(frame_pool::of(&held->frame), held);
  pool->unref(held);  // the last: the pool goes (the sanitizer builds check for leaks)
}

// Buffers taken on one thread and released on others, many times over, while
// the owner closes the pool in the middle.
TEST(FramePool, ReleasesFromAnyThreadOverAThousandCycles) {
  frame_pool *pool = frame_pool::create(6, 256, 16);
  ASSERT_NE(pool, nullptr);
  constexpr int kCycles = 1000;
  std::atomic<pooled_frame *> mailbox[4] = {};
  std::atomic<bool> done{false};
  std::vector<std::thread> releasers;
  for (int t = 0; t < 4; ++t)
    releasers.emplace_back([&, t] {
      while (!done || mailbox[t].load()) {
        pooled_frame *p = mailbox[t].exchange(nullptr);
        if (!p) {
          std::this_thread::yield();
          continue;
        }
        pool->ref(p);  // a second holder on this thread, then both go
        pool->unref(p);
        pool->unref(p);
      }
    });
  int lent = 0, refused = 0;
  for (int i = 0; i < kCycles; ++i) {
    pooled_frame *p = pool->take();
    if (!p) {
      ++refused;
      std::this_thread::yield();
      continue;
    }
    p->image[0] = uint8_t(i);
    pooled_frame *expected = nullptr;
    while (!mailbox[i % 4].compare_exchange_weak(expected, p)) {
      expected = nullptr;
      std::this_thread::yield();
    }
    ++lent;
  }
  pool->close();  // frames may still be on their way back
  done = true;
  for (auto &t : releasers) t.join();
  EXPECT_GT(lent, 0);
  EXPECT_EQ(lent + refused, kCycles);
}

TEST(FramePool, RefusesWhatCantBeMade) {
  EXPECT_EQ(frame_pool::create(0, 100, 0), nullptr);
  EXPECT_EQ(frame_pool::create(2, SIZE_MAX / 2, 0), nullptr);
}

}  // namespace
