// 4K MJPEG decoded to RGB by the decode workers with 1, 2, 4 and 8 threads,
// against one thread of TurboJPEG's tjDecompress2 (TJFLAG_FASTDCT) on the
// same frames: frames per second, in the ratio table as time per frame.
// Then, with frames arriving at 60 fps, the latency from a frame's
// submission (its completion in a stream) to its delivery decoded, p50 and
// p99, and the frames the pool had no room for.
//
// The frames: 3840x2160 4:2:2 without DHT (as webcams send them), of a
// picture with edges, gradients and noise, at eight qualities so that no two
// frames are the same.
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "decode_workers.h"
#include "internal.h"
#include "jpeg_fixtures.h"
#include "ratio.h"

namespace {

constexpr int kW = 3840, kH = 2160;
constexpr size_t kBatch = 32;  // frames per benchmark iteration
std::atomic<bool> g_failed{false};

struct Frames {
  std::vector<zelvo_test::Bytes> jpegs;
  std::vector<zelvo_frame> inputs;
  Frames() {
    for (int q = 0; q < 8; ++q) jpegs.push_back(zelvo_test::with_tables(zelvo_test::compress(kW, kH, 2, 1, false, 70 + 3 * q), {}));
    for (size_t i = 0; i < jpegs.size(); ++i) {
      zelvo_frame f{};
      f.data = jpegs[i].data();
      f.data_size = jpegs[i].size();
      f.width = kW;
      f.height = kH;
      f.frame_format = ZELVO_FRAME_FORMAT_MJPEG;
      inputs.push_back(f);
    }
  }
};

Frames &frames() {
  static Frames f;
  return f;
}

zelvo::decode_workers::settings rgb_4k(unsigned threads) {
  zelvo::decode_workers::settings s;
  s.threads = threads;
  s.width = kW;
  s.height = kH;
  return s;
}

void fail(benchmark::State &state, const char *why) {
  g_failed = true;
  state.SkipWithError(why);
}

// Decodes kBatch frames through the pool: a producer submits while the pool
// has room, this thread takes the frames out in order.
void through_pool(benchmark::State &state, unsigned threads) {
  Frames &fr = frames();
  zelvo::decode_workers pool;
  if (pool.start(rgb_4k(threads)) != ZELVO_SUCCESS) return fail(state, "pool did not start");
  for (auto _ : state) {
    std::thread producer([&] {
      for (size_t i = 0; i < kBatch; ++i) {
        zelvo_frame *in = &fr.inputs[i % fr.inputs.size()];
        while (!pool.submit(in, nullptr)) std::this_thread::yield();
      }
    });
    size_t out = 0;
    while (out < kBatch) {
      zelvo_frame *f = pool.next(-1);
      if (!f) break;
      if (f->flags & ZELVO_FRAME_FLAG_ERROR) g_failed = true;
      pool.release(f);
      ++out;
    }
    producer.join();
    if (out != kBatch) return fail(state, "frames missing");
  }
  if (pool.failed()) fail(state, "decodes failed");
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBatch));
}

void one_turbo_thread(benchmark::State &state) {
  Frames &fr = frames();
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> out(size_t(kW) * kH * 3);
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      const zelvo_test::Bytes &j = fr.jpegs[i % fr.jpegs.size()];
      if (tjDecompress2(tj, j.data(), j.size(), out.data(), kW, 0, kH, TJPF_RGB, TJFLAG_FASTDCT) != 0)
        return fail(state, "tjDecompress2 failed");
    }
    benchmark::ClobberMemory();
  }
  tjDestroy(tj);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBatch));
}

// Frames at 60 fps for three seconds: from submission to delivery, and
// those refused because every slot was taken.
void latency_at_60(benchmark::State &state, unsigned threads) {
  Frames &fr = frames();
  constexpr int kFrames = 180;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    zelvo::decode_workers pool;
    if (pool.start(rgb_4k(threads)) != ZELVO_SUCCESS) return fail(state, "pool did not start");
    std::vector<zelvo_frame> inputs(kFrames);
    std::vector<clock::time_point> submitted(kFrames);
    std::vector<double> latency_ms;
    int refused = 0;
    std::atomic<bool> fed{false};
    std::thread producer([&] {
      const clock::time_point start = clock::now();
      for (int i = 0; i < kFrames; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * i);
        inputs[size_t(i)] = fr.inputs[size_t(i) % fr.inputs.size()];
        inputs[size_t(i)].sequence = uint32_t(i);
        submitted[size_t(i)] = clock::now();
        if (!pool.submit(&inputs[size_t(i)], nullptr)) ++refused;
      }
      fed = true;
    });
    for (;;) {
      zelvo_frame *f = pool.next(50 * 1000 * 1000);
      if (!f) {
        if (fed) break;
        continue;
      }
      latency_ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - submitted[f->sequence]).count());
      pool.release(f);
    }
    producer.join();
    if (latency_ms.empty()) return fail(state, "nothing delivered");
    std::sort(latency_ms.begin(), latency_ms.end());
    auto at = [&](double q) { return latency_ms[std::min(latency_ms.size() - 1, size_t(q * latency_ms.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["delivered"] = double(latency_ms.size());
    state.counters["refused"] = refused;
    std::printf("latency at 60 fps, %u threads: p50 %.1f ms, p99 %.1f ms, delivered %zu of %d, refused %d\n",
                threads, at(0.50), at(0.99), latency_ms.size(), kFrames, refused);
  }
}

void register_all() {
  std::fprintf(stderr, "frames: %zu JPEGs of %dx%d, %zu bytes the first\n", frames().jpegs.size(), kW, kH,
               frames().jpegs[0].size());
  for (unsigned t : {1u, 2u, 4u, 8u}) {
    const std::string key = "decode4k_rgb/threads:" + std::to_string(t);
    zelvo_bench::add(key + "/ours", [t](benchmark::State &s) { through_pool(s, t); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    zelvo_bench::add(key + "/tjDecompress2_1thread", one_turbo_thread)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  for (unsigned t : {1u, 2u, 4u, 8u})
    zelvo_bench::add("latency4k_at_60fps/threads:" + std::to_string(t), [t](benchmark::State &s) { latency_at_60(s, t); })
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  const int status = zelvo_bench::run_main(argc, argv);
  return g_failed ? 1 : status;
}
