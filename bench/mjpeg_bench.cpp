// MJPEG decoding against TurboJPEG's tjDecompress2 with TJFLAG_FASTDCT, on
// the same 4:2:2 frames (with and without DHT) at 1280x720 and 1920x1080,
// to RGB and to grey. Frames come from libjpeg's compressor at start-up.
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "jpeg_fixtures.h"
#include "ratio.h"

namespace {

// One picture with its output buffer and decoder handle. Both decoders write to the same out, so a
// result must be copied before the other runs. The frames hold raw pointers into jpg and out:
// resizing either vector, or copying a Case, would leave them pointing at the wrong storage.
struct Case {
  zelvo_test::Bytes jpg;
  int w, h;
  bool grey;
  std::vector<uint8_t> out;
  zelvo_frame in_frame{}, out_frame{};
  tjhandle tj;
  Case(zelvo_test::Bytes bytes, int width, int height, bool g)
      : jpg(std::move(bytes)), w(width), h(height), grey(g), tj(tjInitDecompress()) {
    // Rows are tightly packed: 1280x720 takes 2764800 bytes as RGB and 921600 as grey.
    out.assign(size_t(w) * size_t(h) * (grey ? 1 : 3), 0);
    in_frame.data = jpg.data();
    in_frame.data_size = jpg.size();
    in_frame.width = uint32_t(w);
    in_frame.height = uint32_t(h);
    in_frame.frame_format = ZELVO_FRAME_FORMAT_MJPEG;
    out_frame.data = out.data();  // caller-owned: no allocation in the loop
    out_frame.data_size = out.size();
  }
  bool ours() {
    return (grey ? zelvo_mjpeg2gray : zelvo_mjpeg2rgb)(&in_frame, &out_frame) == ZELVO_SUCCESS;
  }
  bool turbo() {
    // Pitch 0 tells TurboJPEG that rows follow each other without padding, which matches the size
    // of out.
    return tjDecompress2(tj, jpg.data(), jpg.size(), out.data(), w, 0, h, grey ? TJPF_GRAY : TJPF_RGB,
                         TJFLAG_FASTDCT) == 0;
  }
};

// The lambda keeps only the pointer, and runs later from run_main, so c must outlive registration.
void add(const std::string &name, Case *c, bool ours) {
  zelvo_bench::add(name, [c, ours](benchmark::State &state) {
    for (auto _ : state) {
      if (!(ours ? c->ours() : c->turbo())) {
        state.SkipWithError("decode failed");
        break;
      }
      benchmark::ClobberMemory();
    }
    // Counts compressed input only, so rates compare within one picture, not across sizes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c->jpg.size()));
  })->Unit(benchmark::kMicrosecond);
}

void register_all() {
  static std::vector<Case *> cases;
  const int sizes[][2] = {{1280, 720}, {1920, 1080}};
  for (const auto &s : sizes) {
    const zelvo_test::Bytes full = zelvo_test::compress(s[0], s[1], 2, 1, false, 85);
    const zelvo_test::Bytes bare = zelvo_test::with_tables(full, {});
    for (int dht = 1; dht >= 0; --dht) {
      for (bool grey : {false, true}) {
        Case *c = new Case(dht ? full : bare, s[0], s[1], grey);
        cases.push_back(c);
        // Same settings, same engine: the two must give the same pixels.
        const bool ok = c->ours();
        // Taken before turbo() overwrites out. If ours() failed, turbo() is not run and the line
        // below reports NO, yet both benchmarks are still registered.
        const std::vector<uint8_t> mine = c->out;
        const bool same = ok && c->turbo() && mine == c->out;
        const std::string key = std::string(grey ? "mjpeg2gray/" : "mjpeg2rgb/") + std::to_string(s[0]) + "x" +
                                std::to_string(s[1]) + (dht ? "/dht" : "/nodht") + "/";
        std::fprintf(stderr, "%s %zu bytes, output identical to tjDecompress2: %s\n", key.c_str(), c->jpg.size(),
                     same ? "yes" : "NO");
        add(key + "ours", c, true);
        add(key + "tjDecompress2_fastdct", c, false);
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Decodes every case once for the comparison, before run_main sees the flags.
  register_all();
  return zelvo_bench::run_main(argc, argv);
}
