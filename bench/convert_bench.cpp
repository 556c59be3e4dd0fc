// Packed YUV conversion against libyuv and against memcpy of the same bytes,
// at 640x480 and 1920x1080, all on the same input in one process.
//   libyuv_argb:     YUY2ToARGB / UYVYToARGB (single pass, 32-bit output)
//   libyuv_argb_raw: the same followed by ARGBToRAW (R,G,B bytes) or
//                    ARGBToRGB24 (B,G,R bytes) for the same 24-bit result
//   memcpy:          reads every input byte and writes every output byte
//   ours_*_path:     our SSE2 and portable kernels (yuyv2rgb only)
// libyuv decodes limited-range BT.601; our default formula is full range, so
// there only its speed is compared; the *_limited cases are the same encoding.
#include <libyuv.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "convert_kernels.h"
#include "internal.h"
#include "ratio.h"

namespace {

struct Size {
  int w, h;
};
const Size kSizes[] = {{640, 480}, {1920, 1080}};

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(7);
  for (auto &b : v) b = uint8_t(rng());
  return v;
}

// Copies the input into the output, wrapping around whichever is shorter,
// so that all input bytes are read and all output bytes written.
void copy_all(const uint8_t *in, size_t in_bytes, uint8_t *out, size_t out_bytes) {
  const size_t total = in_bytes > out_bytes ? in_bytes : out_bytes;
  for (size_t done = 0; done < total;) {
    const size_t from = done % in_bytes, to = done % out_bytes;
    size_t n = total - done;
    if (n > in_bytes - from) n = in_bytes - from;
    if (n > out_bytes - to) n = out_bytes - to;
    std::memcpy(out + to, in + from, n);
    done += n;
  }
}

typedef zelvo_error ConvertFn(zelvo_frame *, zelvo_frame *);

struct Op {
  const char *name;
  ConvertFn *ours;
  zelvo_frame_format in_format;
  int out_bpp;
};

// Limited-range BT.601 (as cameras send it): libyuv's YUY2ToARGB uses that
// encoding too, so here it is the same conversion.
zelvo_error yuyv2rgb_limited(zelvo_frame *in, zelvo_frame *out) {
  return zelvo_any2rgb_encoded(in, out, ZELVO_YUV_LIMITED_BT601);
}
zelvo_error uyvy2bgr_limited(zelvo_frame *in, zelvo_frame *out) {
  return zelvo_any2bgr_encoded(in, out, ZELVO_YUV_LIMITED_BT601);
}

const Op kOps[] = {
    {"yuyv2rgb", zelvo_yuyv2rgb, ZELVO_FRAME_FORMAT_YUYV, 3}, {"yuyv2bgr", zelvo_yuyv2bgr, ZELVO_FRAME_FORMAT_YUYV, 3},
    {"uyvy2rgb", zelvo_uyvy2rgb, ZELVO_FRAME_FORMAT_UYVY, 3}, {"uyvy2bgr", zelvo_uyvy2bgr, ZELVO_FRAME_FORMAT_UYVY, 3},
    {"yuyv2y", zelvo_yuyv2y, ZELVO_FRAME_FORMAT_YUYV, 1},     {"yuyv2uv", zelvo_yuyv2uv, ZELVO_FRAME_FORMAT_YUYV, 1},
    {"yuyv2rgb_limited", yuyv2rgb_limited, ZELVO_FRAME_FORMAT_YUYV, 3},
    {"uyvy2bgr_limited", uyvy2bgr_limited, ZELVO_FRAME_FORMAT_UYVY, 3},
};

// Buffers of one case, shared by ours and the anchors.
struct Case {
  Op op;
  Size size;
  std::vector<uint8_t> in, out, argb, planes;
  zelvo_frame in_frame{}, out_frame{};
  Case(const Op &o, Size s) : op(o), size(s) {
    const size_t pixels = size_t(s.w) * size_t(s.h);
    in = random_bytes(pixels * 2);
    out.assign(pixels * size_t(o.out_bpp), 0);
    argb.assign(pixels * 4, 0);
    planes.assign(pixels * 2, 0);
    in_frame.data = in.data();
    in_frame.data_size = in.size();
    in_frame.width = uint32_t(s.w);
    in_frame.height = uint32_t(s.h);
    in_frame.frame_format = o.in_format;
    out_frame.data = out.data();  // caller-owned: no allocation in the loop
    out_frame.data_size = out.size();
    out_frame.owns_data = 0;
  }
};

template <bool UYVY>
void to_argb(Case *k) {
  (UYVY ? libyuv::UYVYToARGB : libyuv::YUY2ToARGB)(k->in.data(), k->size.w * 2, k->argb.data(), k->size.w * 4,
                                                   k->size.w, k->size.h);
}

// libyuv's RAW is R,G,B in memory and its RGB24 is B,G,R.
template <bool UYVY, bool BGR>
void to_24(Case *k) {
  to_argb<UYVY>(k);
  (BGR ? libyuv::ARGBToRGB24 : libyuv::ARGBToRAW)(k->argb.data(), k->size.w * 4, k->out.data(), k->size.w * 3,
                                                  k->size.w, k->size.h);
}

void add(const std::string &name, Case *c, void (*body)(Case *)) {
  zelvo_bench::add(name, [c, body](benchmark::State &state) {
    for (auto _ : state) {
      body(c);
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c->in.size() + c->out.size()));
  })->Unit(benchmark::kMicrosecond);
}

void register_all() {
  static std::vector<Case *> cases;
  for (const Size &s : kSizes) {
    for (const Op &op : kOps) {
      Case *c = new Case(op, s);
      cases.push_back(c);
      const std::string key = std::string(op.name) + "/" + std::to_string(s.w) + "x" + std::to_string(s.h) + "/";
      add(key + "ours", c, [](Case *k) {
        if (k->op.ours(&k->in_frame, &k->out_frame) != ZELVO_SUCCESS) std::abort();
      });
      const bool uyvy = op.in_format == ZELVO_FRAME_FORMAT_UYVY;
      const std::string what = op.name;
      if (op.out_bpp == 3) {
        const bool bgr = what.find("bgr") != std::string::npos;
        add(key + "libyuv_argb", c, uyvy ? to_argb<true> : to_argb<false>);
        add(key + "libyuv_argb_raw", c,
            uyvy ? (bgr ? to_24<true, true> : to_24<true, false>) : (bgr ? to_24<false, true> : to_24<false, false>));
      } else if (what == "yuyv2y") {
        add(key + "libyuv_YUY2ToY", c, [](Case *k) {
          libyuv::YUY2ToY(k->in.data(), k->size.w * 2, k->out.data(), k->size.w, k->size.w, k->size.h);
        });
      } else {
        // No libyuv function keeps U and V interleaved at full width; its
        // planar split writes luma as well.
        add(key + "libyuv_YUY2ToI422", c, [](Case *k) {
          uint8_t *y = k->planes.data(), *u = y + k->size.w * k->size.h, *v = u + k->size.w * k->size.h / 2;
          libyuv::YUY2ToI422(k->in.data(), k->size.w * 2, y, k->size.w, u, k->size.w / 2, v, k->size.w / 2, k->size.w,
                             k->size.h);
        });
      }
      if (what == "yuyv2rgb") {
        // Our own slower paths, to show what the vector kernels gain.
        add(key + "ours_sse2_path", c, [](Case *k) {
          _zelvo_convert_kernels(ZELVO_CONVERT_SSE2)->yuyv2rgb(k->in.data(), k->out.data(), k->in.size() / 2);
        });
        add(key + "ours_scalar_path", c, [](Case *k) {
          _zelvo_convert_kernels(ZELVO_CONVERT_SCALAR)->yuyv2rgb(k->in.data(), k->out.data(), k->in.size() / 2);
        });
      }
      add(key + "memcpy", c, [](Case *k) { copy_all(k->in.data(), k->in.size(), k->out.data(), k->out.size()); });
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  return zelvo_bench::run_main(argc, argv);
}
