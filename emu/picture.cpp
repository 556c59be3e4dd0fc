// The test picture of VideoSource::picture(): what a person looking at the
// frames of an emulated camera sees.
#include <algorithm>
#include <cstdio>  // before jpeglib.h
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "emu_internal.h"

namespace zelvo_emu {
namespace detail {

namespace {

// 75 % colour bars, left to right.
const uint8_t kBars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                             {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};

// 3 x 5 digits, rows top to bottom.
const char* const kDigits[10] = {
    "111101101101111", "010110010010111", "111001111100111", "111001111001111", "101101111001001",
    "111100111001111", "111100111101111", "111001001001001", "111101111101111", "111101111001111",
};

struct Rgb {
  int w, h;
  Bytes px;
  // One row of the rectangle pixel by pixel, the others copied from it: a
  // 4K picture is 8 million pixels.
  void fill(int x0, int y0, int x1, int y1, const uint8_t* c) {
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, w), y1 = std::min(y1, h);
    if (x0 >= x1 || y0 >= y1) return;
    uint8_t* first = &px[(size_t(y0) * w + x0) * 3];
    for (int x = x0; x < x1; ++x) std::copy(c, c + 3, first + size_t(x - x0) * 3);
    const size_t bytes = size_t(x1 - x0) * 3;
    for (int y = y0 + 1; y < y1; ++y) std::memcpy(&px[(size_t(y) * w + x0) * 3], first, bytes);
  }
};

// Bars over the upper two thirds; below, on black, a white box that crosses
// the picture once per cycle and the frame's place in the cycle as two digits.
Rgb render(int w, int h, uint32_t phase) {
  Rgb img{w, h, Bytes(size_t(w) * h * 3)};
  const uint8_t black[3] = {0, 0, 0}, white[3] = {255, 255, 255};
  const int band = h * 2 / 3, gap = std::max(h / 24, 1);
  for (int i = 0; i < 8; ++i) img.fill(w * i / 8, 0, w * (i + 1) / 8, band, kBars[i]);
  img.fill(0, band, w, h, black);
  const int box = std::max(h / 10, 1);
  const int x = w > box ? int(phase * uint32_t(w - box) / (kPictureCycle - 1)) : 0;
  img.fill(x, band + gap, x + box, band + gap + box, white);
  const int cell = std::max(h / 48, 1), top = band + 2 * gap + box;
  const unsigned digits[2] = {phase / 10 % 10, phase % 10};
  for (int d = 0; d < 2; ++d)
    for (int i = 0; i < 15; ++i)
      if (kDigits[digits[d]][i] == '1') {
        const int cx = gap + (d * 4 + i % 3) * cell, cy = top + i / 3 * cell;
        img.fill(cx, cy, cx + cell, cy + cell, white);
      }
  return img;
}

uint8_t clamp8(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); }

// BT.601, limited range (Y 16..235, U and V 16..240) as cameras send it, or
// full range as in JPEG; a pair of pixels shares its chroma.
Bytes pack422(const Rgb& img, bool uyvy, bool full_range) {
  const double luma = full_range ? 1.0 : 219.0 / 255.0, chroma = full_range ? 1.0 : 224.0 / 255.0;
  const double black = full_range ? 0 : 16;
  const size_t n = size_t(img.w) * img.h;
  Bytes out(n * 2);
  for (size_t i = 0; i < n; i += 2) {
    const uint8_t* p[2] = {&img.px[i * 3], &img.px[std::min(i + 1, n - 1) * 3]};
    double y[2], u = 0, v = 0;
    for (int k = 0; k < 2; ++k) {
      const double r = p[k][0], g = p[k][1], b = p[k][2];
      y[k] = 0.299 * r + 0.587 * g + 0.114 * b;
      u += (-0.168736 * r - 0.331264 * g + 0.5 * b) / 2;
      v += (0.5 * r - 0.418688 * g - 0.081312 * b) / 2;
    }
    uint8_t q[4];
    q[uyvy ? 1 : 0] = clamp8(black + luma * y[0]);
    q[uyvy ? 3 : 2] = clamp8(black + luma * y[1]);
    q[uyvy ? 0 : 1] = clamp8(chroma * u + 128);
    q[uyvy ? 2 : 3] = clamp8(chroma * v + 128);
    std::copy(q, q + std::min<size_t>(4, out.size() - i * 2), &out[i * 2]);
  }
  return out;
}

// 4:2:2 with the standard Huffman tables, as webcams encode.
Bytes encode_jpeg(const Rgb& img) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = JDIMENSION(img.w);
  c.image_height = JDIMENSION(img.h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  c.comp_info[0].h_samp_factor = 2;
  c.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&img.px[size_t(c.next_scanline) * img.w * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(buf, buf + len);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

// Many webcams send no DHT segment and rely on the standard tables.
void drop_huffman_tables(Bytes& jpeg) {
  size_t p = 2;  // after SOI
  while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF && jpeg[p + 1] != 0xDA) {
    const size_t len = 2 + (size_t(jpeg[p + 2]) << 8 | jpeg[p + 3]);
    if (jpeg[p + 1] == 0xC4)
      jpeg.erase(jpeg.begin() + long(p), jpeg.begin() + long(std::min(p + len, jpeg.size())));
    else
      p += len;
  }
}

Bytes make_jpeg(int w, int h, uint32_t phase) {
  Bytes jpeg = encode_jpeg(render(w, h, phase));
  if (phase % 2) drop_huffman_tables(jpeg);
  return jpeg;
}

// Encoded once per size for all cameras, the whole cycle at the first frame
// of that size and on a few threads: a 4K JPEG takes about 25 ms to make, so
// encoding frame by frame would hold a 60 fps camera back for its first cycle.
Bytes cached_jpeg(int w, int h, uint32_t phase) {
  static std::mutex mu;
  static std::map<std::pair<int, int>, std::vector<Bytes>> cache;
  std::lock_guard<std::mutex> lock(mu);
  std::vector<Bytes>& cycle = cache[{w, h}];
  if (cycle.empty()) {
    cycle.resize(kPictureCycle);
    const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&cycle, w, h, t, threads] {
        for (uint32_t p = t; p < kPictureCycle; p += threads) cycle[p] = make_jpeg(w, h, p);
      });
    for (auto& th : pool) th.join();
  }
  return cycle[phase];
}

}  // namespace

Bytes picture(const FormatInfo& f, const FrameInfo& fr, uint32_t frame, bool full_range) {
  const int w = fr.width, h = fr.height;
  const uint32_t phase = frame % kPictureCycle;
  if (w == 0 || h == 0) return {};
  const bool mjpeg = f.subtype == uvc::VS_FORMAT_MJPEG ||
                     (f.subtype == uvc::VS_FORMAT_FRAME_BASED && f.guid == uvc::GUID_MJPG);
  if (mjpeg) return cached_jpeg(w, h, phase);
  if (f.subtype != uvc::VS_FORMAT_UNCOMPRESSED) return {};
  if (f.guid == uvc::GUID_YUY2) return pack422(render(w, h, phase), false, full_range);
  if (f.guid == uvc::GUID_UYVY) return pack422(render(w, h, phase), true, full_range);
  return {};
}

}  // namespace detail
}  // namespace zelvo_emu
