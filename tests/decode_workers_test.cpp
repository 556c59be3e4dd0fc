// The MJPEG decode workers, driven directly: frames come out in the order
// they went in, pixel for pixel what one-at-a-time decoding gives, failed
// decodes flagged or dropped in their place, and a stop with work in flight
// hands every input back once. Also the decompressor that the workers keep
// across frames: no table of one frame leaks into the next.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "decode_workers.h"
#include "internal.h"
#include "jpeg_fixtures.h"
#include "mjpeg_decoder.h"

namespace {

using zelvo_test::Bytes;
constexpr uint32_t kW = 320, kH = 240;

zelvo_frame mjpeg_frame(const Bytes &jpeg, uint32_t sequence, uint32_t w = kW, uint32_t h = kH) {
  zelvo_frame f{};
  f.data = const_cast<uint8_t *>(jpeg.data());
  f.data_size = jpeg.size();
  f.width = w;
  f.height = h;
  f.frame_format = ZELVO_FRAME_FORMAT_MJPEG;
  f.sequence = sequence;
  f.completed_time = {int64_t(sequence), int64_t(sequence) * 1000};
  f.user_ref = sequence * 7;
  return f;
}

// What one-at-a-time decoding gives: a fresh decompressor per frame.
struct decoded {
  zelvo_error result;
  Bytes pixels;
  uint32_t flags;
};
// An output frame of `format` at the test size over `px`, sized here.
zelvo_frame output_over(Bytes &px, zelvo_frame_format format) {
  const size_t bpp = format == ZELVO_FRAME_FORMAT_GRAY8 ? 1 : 3;
  px.assign(size_t(kW) * kH * bpp, 0);
  zelvo_frame out{};
  out.data = px.data();
  out.data_size = px.size();
  out.width = kW;
  out.height = kH;
  out.frame_format = format;
  out.row_stride = kW * bpp;
  return out;
}

decoded decode_alone(const Bytes &jpeg, zelvo_frame_format format = ZELVO_FRAME_FORMAT_RGB) {
  zelvo_frame in = mjpeg_frame(jpeg, 1);
  Bytes px;
  zelvo_frame out = output_over(px, format);
  const zelvo_error r = _zelvo_mjpeg_decode(&in, &out);
  return {r, px, out.flags};
}

// Distinct frames: the same picture at different qualities, some with their
// own (optimised) Huffman tables, some with none (as webcams send them).
std::vector<Bytes> frames(size_t n) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) {
    Bytes j = zelvo_test::compress(int(kW), int(kH), 2, 1, i % 3 == 1, 50 + int(i % 40));
    if (i % 3 == 2) j = zelvo_test::with_tables(j, {});
    out.push_back(j);
  }
  return out;
}

Bytes without_dqt(const Bytes &jpeg) {
  zelvo_test::Parsed p = zelvo_test::parse(jpeg);
  std::vector<zelvo_test::Segment> head;
  for (auto &s : p.head)
    if (s.marker != 0xDB) head.push_back(s);
  p.head = head;
  return zelvo_test::build(p);
}

// ---------------------------------------------------------------- the kept decompressor

TEST(KeptDecoder, EachFrameDecodesAsWithAFreshDecompressor) {
  const Bytes own = zelvo_test::compress(int(kW), int(kH), 2, 1, true, 80);
  const Bytes plain = zelvo_test::compress(int(kW), int(kH), 2, 1, false, 60);
  const auto standard = zelvo_test::standard_tables();
  std::vector<zelvo_test::HuffTable> dc0_only;
  for (auto &t : standard)
    if (t.cls == 0 && t.slot == 0) dc0_only.push_back(t);
  const Bytes truncated(own.begin(), own.begin() + long(own.size() / 2));
  // Each case follows one that left tables behind that it must not use.
  const struct {
    const char *name;
    Bytes jpeg;
  } sequence[] = {
      {"own optimised tables", own},
      {"no DHT after own tables", zelvo_test::with_tables(plain, {})},
      {"only DC table 0 after own tables", zelvo_test::with_tables(own, dc0_only)},
      {"own tables again", own},
      {"no DQT after a frame with one", without_dqt(plain)},
      {"truncated scan", truncated},
      {"not a JPEG", Bytes(500, 0x55)},
      {"empty", Bytes()},
      {"whole after failures", plain},
  };
  zelvo::mjpeg_decoder kept;
  ASSERT_TRUE(kept.usable());
  for (const auto &c : sequence) {
    const decoded alone = decode_alone(c.jpeg);
    zelvo_frame in = mjpeg_frame(c.jpeg, 1);
    Bytes px;
    zelvo_frame out = output_over(px, ZELVO_FRAME_FORMAT_RGB);
    EXPECT_EQ(kept.decode(&in, &out), alone.result) << c.name;
    EXPECT_EQ(out.flags, alone.flags) << c.name;
    if (alone.result == ZELVO_SUCCESS) {
      EXPECT_EQ(px, alone.pixels) << c.name;
    }
  }
  // A frame without quantisation tables fails alone too: the case above is
  // a failure on both sides, not a success on both.
  EXPECT_NE(decode_alone(without_dqt(plain)).result, ZELVO_SUCCESS);
}

// ---------------------------------------------------------------- the pool

struct pool_fixture {
  std::mutex mu;
  std::multiset<void *> returned;
  static void input_done(void *owner, void *token) {
    auto *self = static_cast<pool_fixture *>(owner);
    std::lock_guard<std::mutex> hold(self->mu);
    self->returned.insert(token);
  }
  zelvo::decode_workers::settings settings(unsigned threads, bool drop = false, unsigned slots = 0) {
    zelvo::decode_workers::settings s;
    s.threads = threads;
    s.slots = slots;
    s.width = kW;
    s.height = kH;
    s.drop_failed = drop;
    s.input_done = input_done;
    s.owner = this;
    return s;
  }
};

// Feeds `inputs` in order (waiting while the pool is full) on a thread of
// its own while this thread takes `expect` frames out; what came out, by
// sequence, with the pixels.
struct taken {
  uint32_t sequence;
  uint32_t flags;
  zelvo_timespec completed;
  uintptr_t user_ref;
  Bytes pixels;
  void *buffer;
};
std::vector<taken> run_through(zelvo::decode_workers &pool, std::vector<zelvo_frame> &inputs, size_t expect) {
  std::atomic<bool> fed{false};
  std::thread producer([&] {
    for (zelvo_frame &f : inputs)
      while (!pool.submit(&f, &f)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    fed = true;
  });
  std::vector<taken> out;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (out.size() < expect && std::chrono::steady_clock::now() < give_up) {
    zelvo_frame *f = pool.next(100 * 1000 * 1000);
    if (!f) continue;
    const uint8_t *p = static_cast<const uint8_t *>(f->data);
    out.push_back({f->sequence, f->flags, f->completed_time, f->user_ref, Bytes(p, p + f->data_size), f->data});
    pool.release(f);
  }
  producer.join();
  return out;
}

class Pool : public ::testing::TestWithParam<unsigned> {};

TEST_P(Pool, DeliversEveryFrameInOrderAsOneAtATimeDecodingDoes) {
  const std::vector<Bytes> jpegs = frames(24);
  std::vector<zelvo_frame> inputs;
  for (size_t i = 0; i < jpegs.size(); ++i) inputs.push_back(mjpeg_frame(jpegs[i], uint32_t(100 + i)));
  pool_fixture fx;
  zelvo::decode_workers pool;
  const zelvo::decode_workers::settings s = fx.settings(GetParam());
  ASSERT_EQ(pool.start(s), ZELVO_SUCCESS);
  const std::vector<taken> out = run_through(pool, inputs, jpegs.size());
  ASSERT_EQ(out.size(), jpegs.size());
  std::set<void *> buffers;
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].sequence, 100 + i);
    EXPECT_EQ(out[i].completed.tv_sec, int64_t(100 + i));
    EXPECT_EQ(out[i].user_ref, (100 + i) * 7);
    EXPECT_EQ(out[i].flags, 0u) << i;
    EXPECT_EQ(out[i].pixels, decode_alone(jpegs[i]).pixels) << "frame " << i;
    buffers.insert(out[i].buffer);
  }
  // The outputs are the frame pool's buffers, reused frame after frame: one
  // per slot and per frame the caller may hold.
  EXPECT_LE(buffers.size(), size_t(2 * GetParam() + s.lendable));
  EXPECT_EQ(pool.decoded(), jpegs.size());
  pool.stop();
  std::lock_guard<std::mutex> hold(fx.mu);
  EXPECT_EQ(fx.returned.size(), inputs.size());
  for (zelvo_frame &f : inputs) EXPECT_EQ(fx.returned.count(&f), 1u);
}

INSTANTIATE_TEST_SUITE_P(Threads, Pool, ::testing::Values(1u, 2u, 4u, 8u));

TEST(PoolFormats, BgrAndGreyAreWhatOneAtATimeDecodingGives) {
  const std::vector<Bytes> jpegs = frames(3);
  for (zelvo_frame_format format : {ZELVO_FRAME_FORMAT_BGR, ZELVO_FRAME_FORMAT_GRAY8}) {
    std::vector<zelvo_frame> inputs;
    for (size_t i = 0; i < jpegs.size(); ++i) inputs.push_back(mjpeg_frame(jpegs[i], uint32_t(i + 1)));
    pool_fixture fx;
    zelvo::decode_workers pool;
    zelvo::decode_workers::settings s = fx.settings(2);
    s.format = format;
    ASSERT_EQ(pool.start(s), ZELVO_SUCCESS);
    const std::vector<taken> out = run_through(pool, inputs, jpegs.size());
    ASSERT_EQ(out.size(), jpegs.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].pixels, decode_alone(jpegs[i], format).pixels);
  }
  // BGR is RGB with red and blue exchanged.
  const decoded rgb = decode_alone(jpegs[0]), bgr = decode_alone(jpegs[0], ZELVO_FRAME_FORMAT_BGR);
  ASSERT_EQ(bgr.result, ZELVO_SUCCESS);
  for (size_t i = 0; i < rgb.pixels.size(); i += 3) {
    ASSERT_EQ(bgr.pixels[i], rgb.pixels[i + 2]);
    ASSERT_EQ(bgr.pixels[i + 2], rgb.pixels[i]);
  }
}

// A damaged JPEG, one of the wrong size and one that is no JPEG at all
// among good ones: in flag mode each comes out flagged in its place, in drop
// mode it is left out; the others keep their order and pixels either way.
class Failed : public ::testing::TestWithParam<bool> {};

TEST_P(Failed, FramesAreFlaggedOrDroppedInTheirPlace) {
  const bool drop = GetParam();
  std::vector<Bytes> jpegs = frames(12);
  const std::set<size_t> bad = {3, 7, 8};
  jpegs[3] = Bytes(jpegs[3].begin(), jpegs[3].begin() + 200);  // cut in the header
  jpegs[8] = Bytes(3000, 0xA5);
  std::vector<zelvo_frame> inputs;
  for (size_t i = 0; i < jpegs.size(); ++i) inputs.push_back(mjpeg_frame(jpegs[i], uint32_t(i + 1)));
  inputs[7].width = kW * 2;  // says it is larger than the stream's frames
  pool_fixture fx;
  zelvo::decode_workers pool;
  ASSERT_EQ(pool.start(fx.settings(4, drop)), ZELVO_SUCCESS);
  const size_t expect = drop ? jpegs.size() - bad.size() : jpegs.size();
  const std::vector<taken> out = run_through(pool, inputs, expect);
  ASSERT_EQ(out.size(), expect);
  size_t k = 0;
  for (size_t i = 0; i < jpegs.size(); ++i) {
    if (bad.count(i) && drop) continue;
    EXPECT_EQ(out[k].sequence, i + 1);
    if (bad.count(i)) {
      EXPECT_NE(out[k].flags & ZELVO_FRAME_FLAG_ERROR, 0u) << "frame " << i;
    } else {
      EXPECT_EQ(out[k].flags, 0u) << "frame " << i;
      EXPECT_EQ(out[k].pixels, decode_alone(jpegs[i]).pixels) << "frame " << i;
    }
    ++k;
  }
  EXPECT_EQ(pool.failed(), bad.size());
  EXPECT_EQ(pool.decoded(), jpegs.size() - bad.size());
  // Nothing more comes, nothing waits.
  EXPECT_EQ(pool.next(0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, Failed, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Drop" : "Flag"; });

// Two slots and three output buffers: held frames never block the slots,
// only take buffers; with every buffer out a frame is refused, never waited
// for; and a held frame is never written over.
TEST(PoolLimits, HeldFramesAreNeverOverwrittenAndAFullPoolRefuses) {
  const std::vector<Bytes> jpegs = frames(6);
  std::vector<zelvo_frame> inputs;
  for (size_t i = 0; i < jpegs.size(); ++i) inputs.push_back(mjpeg_frame(jpegs[i], uint32_t(i + 1)));
  pool_fixture fx;
  zelvo::decode_workers pool;
  zelvo::decode_workers::settings s = fx.settings(1, false, 2);
  s.lendable = 1;
  ASSERT_EQ(pool.start(s), ZELVO_SUCCESS);
  auto pixels = [](const zelvo_frame *f) {
    return Bytes(static_cast<uint8_t *>(f->data), static_cast<uint8_t *>(f->data) + f->data_size);
  };
  ASSERT_TRUE(pool.submit(&inputs[0], &inputs[0]));
  zelvo_frame *first = pool.next(-1);
  ASSERT_NE(first, nullptr);
  const Bytes first_pixels = pixels(first);
  ASSERT_TRUE(pool.submit(&inputs[1], &inputs[1]));
  ASSERT_TRUE(pool.submit(&inputs[2], &inputs[2]));
  EXPECT_FALSE(pool.submit(&inputs[3], &inputs[3])) << "both slots are taken";
  zelvo_frame *second = pool.next(-1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->sequence, 2u);
  // One slot is free, but the held frames and the frame in the other slot
  // have all three buffers.
  EXPECT_FALSE(pool.submit(&inputs[3], &inputs[3])) << "every buffer is out";
  pool.release(second);
  for (size_t i = 3; i < 6; ++i) {
    ASSERT_TRUE(pool.submit(&inputs[i], &inputs[i])) << i;
    zelvo_frame *f = pool.next(-1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sequence, i) << "frame 3 came first";
    EXPECT_NE(f, first);
    pool.release(f);
  }
  zelvo_frame *last = pool.next(-1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->sequence, 6u);
  pool.release(last);
  EXPECT_EQ(pixels(first), first_pixels);
  EXPECT_EQ(first->sequence, 1u);
  pool.release(first);
}

TEST(PoolStop, WorkInFlightGoesBackOnceAndHeldFramesStayValid) {
  // Large frames, so that decodes are still queued and running at the stop.
  constexpr uint32_t w = 1920, h = 1080;
  const Bytes jpeg = zelvo_test::compress(int(w), int(h), 2, 1, false, 90);
  std::vector<zelvo_frame> inputs;
  for (uint32_t i = 0; i < 8; ++i) inputs.push_back(mjpeg_frame(jpeg, i + 1, w, h));
  pool_fixture fx;
  zelvo::decode_workers::settings s = fx.settings(2, false, 8);
  s.width = w;
  s.height = h;
  auto pool = std::make_unique<zelvo::decode_workers>();
  ASSERT_EQ(pool->start(s), ZELVO_SUCCESS);
  ASSERT_TRUE(pool->submit(&inputs[0], &inputs[0]));
  zelvo_frame *held = pool->next(-1);
  ASSERT_NE(held, nullptr);
  for (size_t i = 1; i < inputs.size(); ++i) ASSERT_TRUE(pool->submit(&inputs[i], &inputs[i]));
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    // Waits for a frame that may never come: the stop must end the wait.
    for (int i = 0; i < 100; ++i) {
      zelvo_frame *f = pool->next(-1);
      if (!f) break;
      pool->release(f);
    }
    woke = true;
  });
  pool->stop();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(pool->next(0), nullptr);
  EXPECT_FALSE(pool->submit(&inputs[0], &inputs[0]));
  {
    std::lock_guard<std::mutex> hold(fx.mu);
    EXPECT_EQ(fx.returned.size(), inputs.size());
    for (zelvo_frame &f : inputs) EXPECT_EQ(fx.returned.count(&f), 1u);
  }
  // Still readable after the stop and after the workers are gone; released
  // last, it takes the frame pool with it (the sanitizer builds check both).
  pool.reset();
  const uint8_t *p = static_cast<const uint8_t *>(held->data);
  EXPECT_EQ(held->data_size, size_t(w) * h * 3);
  EXPECT_EQ(held->sequence, 1u);
  volatile uint8_t sink = p[held->data_size - 1];
  (void)sink;
  zelvo::decode_workers::release(held);
}

TEST(PoolSettings, OutOfRangeSettingsAreRefused) {
  pool_fixture fx;
  const struct {
    const char *name;
    unsigned threads, slots;
    zelvo_frame_format format;
    uint32_t width;
  } cases[] = {
      {"no threads", 0, 0, ZELVO_FRAME_FORMAT_RGB, kW},
      {"too many threads", 65, 0, ZELVO_FRAME_FORMAT_RGB, kW},
      {"too many slots", 2, 257, ZELVO_FRAME_FORMAT_RGB, kW},
      {"not a decoded format", 2, 0, ZELVO_FRAME_FORMAT_YUYV, kW},
      {"no width", 2, 0, ZELVO_FRAME_FORMAT_RGB, 0},
  };
  for (const auto &c : cases) {
    zelvo::decode_workers pool;
    zelvo::decode_workers::settings s = fx.settings(c.threads, false, c.slots);
    s.format = c.format;
    s.width = c.width;
    EXPECT_EQ(pool.start(s), ZELVO_ERROR_INVALID_PARAM) << c.name;
    EXPECT_FALSE(pool.submit(nullptr, nullptr)) << c.name;
  }
}

}  // namespace
