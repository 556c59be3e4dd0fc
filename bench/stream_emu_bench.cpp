// Streaming end to end through the emulated camera: the real libusb, the
// library's event thread, payload assembly and the callback thread, for
// YUYV streams of 640x480 and 320x240 that the camera sends as fast as the
// emulation lets it. Reports frames per second, CPU time per frame (the whole
// process, and the library's two threads alone: the event thread that runs
// libusb and the assembly, and the callback thread that copies frames out)
// and the delay from a frame's completion to its callback.
//
// The anchor is plain libusb reading the same stream and only counting frame
// ends. The emulator runs in the same process, so the process CPU time includes
// the emulated device; the per-thread figures are the library's share. The
// program re-runs itself under umockdev-wrapper when the preload is missing.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bandwidth.h"
#include "emu.h"
#include "internal.h"
#include "emu_bench.h"
#include "ratio.h"

namespace {

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  return cpu_seconds(clock);
}

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct run_log {
  std::mutex mutex;
  std::vector<double> delays_us;
  std::atomic<uint32_t> frames{0};
  std::atomic<uint32_t> last_sequence{0};
  std::atomic<bool> bad_size{false};
  size_t expected_size = 0;
  pthread_t callback_thread{};
  std::atomic<bool> have_thread{false};
};

void on_frame(zelvo_frame *frame, void *arg) {
  auto *log = static_cast<run_log *>(arg);
  int64_t now = monotonic_ns();
  int64_t done = frame->completed_time.tv_sec * 1000000000 + frame->completed_time.tv_nsec;
  if (!log->have_thread.exchange(true)) log->callback_thread = pthread_self();
  if (frame->data_size != log->expected_size) log->bad_size = true;
  {
    std::lock_guard<std::mutex> guard(log->mutex);
    log->delays_us.push_back(double(now - done) / 1000.0);
  }
  log->last_sequence = frame->sequence;
  log->frames++;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// One stream per benchmark run: negotiate, start with the callback, let the
// camera send `frames` frames, stop. The timer is left alone once an error is
// set (the benchmark library allows no pause or resume after one).
void stream(benchmark::State &state, int width, int height) {
  const uint32_t frames = 60;
  for (auto _ : state) {
    state.PauseTiming();
    zelvo_emu::Bench bench;
    zelvo_bench::apply_environment(bench);
    zelvo_emu::Device &cam = bench.add(zelvo_emu::default_camera());
    zelvo_context *ctx = nullptr;
    zelvo_device *dev = nullptr;
    zelvo_device_handle *devh = nullptr;
    zelvo_stream_ctrl_block ctrl{};
    if (zelvo_init(&ctx, nullptr) || zelvo_find_device(ctx, &dev, 0, 0, nullptr) || zelvo_open(dev, &devh) ||
        zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, width, height, 0)) {
      state.SkipWithError("could not open and negotiate the emulated camera");
      break;
    }
    run_log log;
    log.expected_size = size_t(width) * size_t(height) * 2;
    zelvo_emu::VideoSource &video = cam.video();
    video.fps(0).frames(0);  // held back until the stream runs
    state.ResumeTiming();

    double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    double event0 = thread_cpu_seconds(ctx->event_thread);
    int64_t t0 = monotonic_ns();
    if (const zelvo_error e = zelvo_start_streaming(devh, &ctrl, on_frame, &log, 0)) {
      state.SkipWithError((std::string("the stream did not start: ") + zelvo_strerror(e)).c_str());
      zelvo_close(devh);
      zelvo_unref_device(dev);
      zelvo_exit(ctx);
      break;
    }
    video.frames(frames);
    while (video.frames_sent() < frames || log.last_sequence.load() < frames) {
      if (monotonic_ns() - t0 > int64_t(60) * 1000000000) {
        state.SkipWithError("the stream stalled");
        break;
      }
      usleep(200);
    }
    int64_t t1 = monotonic_ns();
    double event1 = thread_cpu_seconds(ctx->event_thread);
    double callback_cpu = log.have_thread ? thread_cpu_seconds(log.callback_thread) : 0;
    double process1 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    if (!state.error_occurred()) state.PauseTiming();

    zelvo_stop_streaming(devh);
    zelvo_close(devh);
    zelvo_unref_device(dev);
    zelvo_exit(ctx);
    if (log.bad_size) state.SkipWithError("a frame arrived with the wrong size");

    double seconds = double(t1 - t0) * 1e-9;
    double n = double(frames);
    state.counters["fps"] = n / seconds;
    state.counters["delivered"] = double(log.frames.load());
    state.counters["process_cpu_ms_per_frame"] = (process1 - process0) * 1e3 / n;
    state.counters["event_thread_cpu_ms_per_frame"] = (event1 - event0) * 1e3 / n;
    state.counters["callback_thread_cpu_ms_per_frame"] = callback_cpu * 1e3 / double(std::max(1u, log.frames.load()));
    {
      std::lock_guard<std::mutex> guard(log.mutex);
      state.counters["delay_us_p50"] = percentile(log.delays_us, 0.5);
      state.counters["delay_us_p99"] = percentile(log.delays_us, 0.99);
      state.counters["delay_us_max"] = percentile(log.delays_us, 1.0);
    }
    if (!state.error_occurred()) state.ResumeTiming();
  }
}

// The anchor: plain libusb on the same emulated stream (the same isochronous
// transfers of 32 packets at 3072 bytes as the library sets up, the same event loop),
// only counting the frame ends in the payload headers. What ours costs beyond
// it is payload parsing, assembly, the buffer exchange and delivery.
struct raw_stream {
  std::atomic<uint32_t> frames{0};
  std::atomic<int> stop{0};
  std::atomic<int> in_flight{0};
};

void LIBUSB_CALL raw_done(libusb_transfer *t) {
  auto *raw = static_cast<raw_stream *>(t->user_data);
  if (t->status == LIBUSB_TRANSFER_COMPLETED) {
    size_t stride = t->iso_packet_desc[0].length;
    for (int k = 0; k < t->num_iso_packets; ++k) {
      const libusb_iso_packet_descriptor &p = t->iso_packet_desc[k];
      const uint8_t *payload = t->buffer + size_t(k) * stride;
      if (p.status == LIBUSB_TRANSFER_COMPLETED && p.actual_length >= 2 && payload[0] >= 2 && payload[0] < p.actual_length &&
          (payload[1] & 0x02))
        raw->frames++;
    }
  }
  if (!raw->stop && libusb_submit_transfer(t) == 0) return;
  raw->in_flight--;
}

void raw_libusb(benchmark::State &state, int width, int height) {
  const uint32_t frames = 60;
  for (auto _ : state) {
    state.PauseTiming();
    zelvo_emu::Bench bench;
    zelvo_bench::apply_environment(bench);
    zelvo_emu::Device &cam = bench.add(zelvo_emu::default_camera());
    libusb_context *usb = nullptr;
    libusb_device_handle *h = nullptr;
    if (libusb_init(&usb) || !(h = libusb_open_device_with_vid_pid(usb, 0x1d6b, 0x0102)) ||
        libusb_claim_interface(h, zelvo_emu::DEFAULT_VS_IF) ||
        libusb_set_interface_alt_setting(h, zelvo_emu::DEFAULT_VS_IF, 3)) {
      state.SkipWithError("could not open the emulated camera with libusb");
      break;
    }
    zelvo_emu::VideoSource &video = cam.video();
    video.frame_size(size_t(width) * size_t(height) * 2).fps(0).frames(0);
    raw_stream raw;
    std::vector<libusb_transfer *> transfers;
    const int packets = 32, packet = 3072;
    zelvo::bandwidth::transfer_layout layout{};
    zelvo::bandwidth::iso_layout(packet, uint32_t(width * height * 2), layout);
    for (int i = 0; i < layout.transfers; ++i) {
      libusb_transfer *t = libusb_alloc_transfer(packets);
      auto *buffer = static_cast<unsigned char *>(std::malloc(size_t(packets) * packet));
      libusb_fill_iso_transfer(t, h, zelvo_emu::DEFAULT_VIDEO_EP, buffer, packets * packet, packets, raw_done, &raw,
                               ZELVO_STREAM_TIMEOUT_MS);
      libusb_set_iso_packet_lengths(t, packet);
      transfers.push_back(t);
    }
    pthread_t events;
    struct loop_arg {
      libusb_context *usb;
      raw_stream *raw;
    } arg{usb, &raw};
    pthread_create(
        &events, nullptr,
        [](void *p) -> void * {
          auto *a = static_cast<loop_arg *>(p);
          while (!a->raw->stop || a->raw->in_flight > 0) {
            timeval tv{0, 10000};
            libusb_handle_events_timeout(a->usb, &tv);
          }
          return nullptr;
        },
        &arg);
    state.ResumeTiming();

    double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    double event0 = thread_cpu_seconds(events);
    int64_t t0 = monotonic_ns();
    for (auto *t : transfers)
      if (libusb_submit_transfer(t) == 0) raw.in_flight++;
    const bool started = raw.in_flight > 0;
    if (!started) state.SkipWithError("no transfer could be submitted");
    video.frames(frames);
    while (started && raw.frames.load() < frames) {
      if (monotonic_ns() - t0 > int64_t(60) * 1000000000) {
        state.SkipWithError("the stream stalled");
        break;
      }
      usleep(200);
    }
    int64_t t1 = monotonic_ns();
    double event1 = thread_cpu_seconds(events);
    double process1 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    if (!state.error_occurred()) state.PauseTiming();

    raw.stop = 1;
    for (auto *t : transfers) libusb_cancel_transfer(t);
    pthread_join(events, nullptr);
    for (auto *t : transfers) {
      std::free(t->buffer);
      libusb_free_transfer(t);
    }
    libusb_release_interface(h, zelvo_emu::DEFAULT_VS_IF);
    libusb_close(h);
    libusb_exit(usb);

    double n = double(frames);
    state.counters["fps"] = n / (double(t1 - t0) * 1e-9);
    state.counters["process_cpu_ms_per_frame"] = (process1 - process0) * 1e3 / n;
    state.counters["event_thread_cpu_ms_per_frame"] = (event1 - event0) * 1e3 / n;
    if (!state.error_occurred()) state.ResumeTiming();
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (int rc = zelvo_bench::ensure_umockdev_preload(argc, argv)) return rc;
  for (auto [w, h] : {std::pair<int, int>{640, 480}, {320, 240}}) {
    std::string name = "stream/yuyv_" + std::to_string(w) + "x" + std::to_string(h);
    zelvo_bench::add(name + "/ours", [w = w, h = h](benchmark::State &s) { stream(s, w, h); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
    zelvo_bench::add(name + "/libusb", [w = w, h = h](benchmark::State &s) { raw_libusb(s, w, h); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  return zelvo_bench::run_main(argc, argv);
}
