// Payload assembly against its bandwidth limit: one YUYV frame cut into
// 3072-byte isochronous payloads (12-byte headers with presentation time and
// source clock, EOF on the last) goes through the frame assembler, whose sink
// trades buffers as a stream's does; the anchor copies the same image bytes
// out of the same payloads with memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "assembler.h"
#include "libzelvo/libzelvo.h"
#include "ratio.h"

namespace {

constexpr size_t kPayload = 3072;
constexpr size_t kHeader = 12;

struct cut_frame {
  std::vector<uint8_t> bytes;  // payloads back to back
  std::vector<size_t> lengths;
  size_t image_bytes = 0;
};

cut_frame cut(size_t image_bytes, uint8_t fid) {
  cut_frame f;
  f.image_bytes = image_bytes;
  for (size_t done = 0; done < image_bytes;) {
    size_t n = std::min(kPayload - kHeader, image_bytes - done);
    bool last = done + n == image_bytes;
    f.bytes.push_back(uint8_t(kHeader));
    f.bytes.push_back(uint8_t(0x0C | fid | (last ? 0x02 : 0)));
    f.bytes.insert(f.bytes.end(), kHeader - 2, 0x55);
    for (size_t i = 0; i < n; ++i) f.bytes.push_back(uint8_t((done + i) * 13));
    f.lengths.push_back(kHeader + n);
    done += n;
  }
  return f;
}

// An assembler with a stream's buffers and a sink that trades them, as the
// stream's completed-frame slot does.
struct bench_assembler {
  bench_assembler() : image{std::vector<uint8_t>(kImageCapacity), std::vector<uint8_t>(kImageCapacity)},
                      meta{std::vector<uint8_t>(kMetaCapacity), std::vector<uint8_t>(kMetaCapacity)} {
    a.attach(image[0].data(), kImageCapacity, meta[0].data(), kMetaCapacity, &counters,
             zelvo::frame_sink{complete, this});
    ready_image = image[1].data();
    ready_meta = meta[1].data();
  }
  static void complete(void *context, zelvo::frame_assembler &frame) {
    auto *self = static_cast<bench_assembler *>(context);
    self->ready_bytes = frame.image_bytes;
    std::swap(frame.image, self->ready_image);
    std::swap(frame.meta, self->ready_meta);
  }
  static constexpr size_t kImageCapacity = ZELVO_FRAME_BUF_BYTES;
  static constexpr size_t kMetaCapacity = ZELVO_META_BUF_BYTES;
  std::vector<uint8_t> image[2], meta[2];
  zelvo_stream_counters counters{};
  zelvo::frame_assembler a{};
  uint8_t *ready_image = nullptr, *ready_meta = nullptr;
  size_t ready_bytes = 0;
};

void assembly(benchmark::State &state, size_t width, size_t height) {
  // Every frame ends with its EOF, so the same bytes serve for every frame.
  cut_frame f = cut(width * height * 2, 0);
  bench_assembler b;
  const zelvo::payload_arrival at{};
  for (auto _ : state) {
    const uint8_t *p = f.bytes.data();
    for (size_t len : f.lengths) {
      b.a.process(p, len, at);
      p += len;
    }
    benchmark::DoNotOptimize(b.ready_image);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.image_bytes));
  if (b.ready_bytes != f.image_bytes) state.SkipWithError("frame not assembled");
}

// The frame path trades two assembly buffers, so the anchor writes to two
// alternating destinations as well: the same memory traffic.
void copy_out(benchmark::State &state, size_t width, size_t height) {
  cut_frame f = cut(width * height * 2, 0);
  std::vector<uint8_t> out[2] = {std::vector<uint8_t>(f.image_bytes), std::vector<uint8_t>(f.image_bytes)};
  int which = 0;
  for (auto _ : state) {
    const uint8_t *p = f.bytes.data();
    uint8_t *o = out[which].data();
    for (size_t len : f.lengths) {
      std::memcpy(o, p + kHeader, len - kHeader);
      o += len - kHeader;
      p += len;
    }
    which ^= 1;
    benchmark::DoNotOptimize(o);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.image_bytes));
}

}  // namespace

int main(int argc, char **argv) {
  for (auto [w, h] : {std::pair<size_t, size_t>{640, 480}, {1920, 1080}}) {
    std::string name = "assembly/" + std::to_string(w) + "x" + std::to_string(h);
    zelvo_bench::add(name + "/ours", [w = w, h = h](benchmark::State &s) { assembly(s, w, h); });
    zelvo_bench::add(name + "/memcpy", [w = w, h = h](benchmark::State &s) { copy_out(s, w, h); });
  }
  return zelvo_bench::run_main(argc, argv);
}
