// Payload assembly against its bandwidth limit: one YUYV frame cut into
// 3072-byte isochronous payloads (12-byte headers with presentation time and
// source clock, EOF on the last) goes through _zelvo_process_payload; the
// anchor copies the same image bytes out of the same payloads with memcpy.
// The ratio line at the end is assembly time over memcpy time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hand_stream.h"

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

void BM_Assembly(benchmark::State &state) {
  size_t width = size_t(state.range(0)), height = size_t(state.range(1));
  cut_frame frames[2] = {cut(width * height * 2, 0), cut(width * height * 2, 1)};
  zelvo_test::hand_stream hs;
  int which = 0;
  for (auto _ : state) {
    const cut_frame &f = frames[which];
    const uint8_t *p = f.bytes.data();
    for (size_t len : f.lengths) {
      _zelvo_process_payload(hs.s, p, len);
      p += len;
    }
    which ^= 1;
    benchmark::DoNotOptimize(hs.s->ready_buf);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frames[0].image_bytes));
  if (hs.s->ready_bytes != frames[0].image_bytes) state.SkipWithError("frame not assembled");
}

void BM_Memcpy(benchmark::State &state) {
  size_t width = size_t(state.range(0)), height = size_t(state.range(1));
  cut_frame f = cut(width * height * 2, 0);
  std::vector<uint8_t> out(f.image_bytes);
  for (auto _ : state) {
    const uint8_t *p = f.bytes.data();
    uint8_t *o = out.data();
    for (size_t len : f.lengths) {
      std::memcpy(o, p + kHeader, len - kHeader);
      o += len - kHeader;
      p += len;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.image_bytes));
}

BENCHMARK(BM_Assembly)->Args({640, 480})->Args({1920, 1080});
BENCHMARK(BM_Memcpy)->Args({640, 480})->Args({1920, 1080});

// Prints the usual table, then assembly time over memcpy time per size.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      std::string name = run.benchmark_name();
      auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      times_[name.substr(slash)][name.substr(0, slash)] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (auto &[size, by_name] : times_) {
      if (!by_name.count("BM_Assembly") || !by_name.count("BM_Memcpy")) continue;
      std::printf("ratio assembly/memcpy %s: %.2f\n", size.c_str(), by_name["BM_Assembly"] / by_name["BM_Memcpy"]);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
