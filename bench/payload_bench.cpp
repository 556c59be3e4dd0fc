// Payload assembly against its bandwidth limit: one YUYV frame cut into
// 3072-byte isochronous payloads (12-byte headers with presentation time and
// source clock, EOF on the last) goes through _zelvo_process_payload; the
// anchor copies the same image bytes out of the same payloads with memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hand_stream.h"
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

void assembly(benchmark::State &state, size_t width, size_t height) {
  // Every frame ends with its EOF, so the same bytes serve for every frame.
  cut_frame f = cut(width * height * 2, 0);
  zelvo_test::hand_stream hs;
  for (auto _ : state) {
    const uint8_t *p = f.bytes.data();
    for (size_t len : f.lengths) {
      _zelvo_process_payload(hs.s, p, len);
      p += len;
    }
    benchmark::DoNotOptimize(hs.s->ready_buf);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.image_bytes));
  if (hs.s->ready_bytes != f.image_bytes) state.SkipWithError("frame not assembled");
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
