// JPEG test data made with libjpeg's compressor at run time, and edits of
// its marker segments (Huffman tables above all) for MJPEG tests and
// benchmarks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

namespace zelvo_test {

typedef std::vector<uint8_t> Bytes;

// A 4:2:2 (or other) JPEG of a synthetic picture with edges, gradients and
// texture, so that many Huffman codes occur.
inline Bytes compress(int w, int h, int h_samp, int v_samp, bool optimize, int quality = 85, bool grey = false) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.optimize_coding = optimize ? TRUE : FALSE;
  if (!grey) {
    c.comp_info[0].h_samp_factor = h_samp;
    c.comp_info[0].v_samp_factor = v_samp;
  }
  jpeg_start_compress(&c, TRUE);
  const int comps = grey ? 1 : 3;
  std::vector<JSAMPLE> row(size_t(w) * size_t(comps));
  uint32_t seed = 12345;
  while (c.next_scanline < c.image_height) {
    const int y = int(c.next_scanline);
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int noise = int((seed >> 16) & 31) - 16;
      const int block = ((x / 24) + (y / 16)) % 2 ? 60 : 0;
      int v[3] = {(x * 255) / w + noise, (y * 255) / h + block, ((x + y) * 3) % 256 - noise};
      for (int k = 0; k < comps; ++k) row[size_t(x * comps + k)] = JSAMPLE(v[k] < 0 ? 0 : v[k] > 255 ? 255 : v[k]);
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

// The marker segments of a JPEG up to its first SOS, and the rest.
struct Segment {
  uint8_t marker;
  Bytes payload;  // without the length field
};
struct Parsed {
  std::vector<Segment> head;  // after SOI, before SOS
  Bytes scan;                 // SOS marker onwards
};

inline Parsed parse(const Bytes &jpg) {
  Parsed p;
  size_t i = 2;  // after SOI
  while (i + 4 <= jpg.size()) {
    if (jpg[i] != 0xFF) break;  // not a marker: treat the rest as scan data
    const uint8_t marker = jpg[i + 1];
    if (marker == 0xDA) break;
    const size_t len = size_t(jpg[i + 2]) << 8 | jpg[i + 3];
    if (len < 2 || i + 2 + len > jpg.size()) break;
    p.head.push_back({marker, Bytes(jpg.begin() + long(i + 4), jpg.begin() + long(i + 2 + len))});
    i += 2 + len;
  }
  p.scan.assign(jpg.begin() + long(i), jpg.end());
  return p;
}

inline Bytes build(const Parsed &p) {
  Bytes out = {0xFF, 0xD8};
  for (const Segment &s : p.head) {
    const size_t len = s.payload.size() + 2;
    out.insert(out.end(), {0xFF, s.marker, uint8_t(len >> 8), uint8_t(len)});
    out.insert(out.end(), s.payload.begin(), s.payload.end());
  }
  out.insert(out.end(), p.scan.begin(), p.scan.end());
  return out;
}

// One Huffman table of a DHT segment: class (0 DC, 1 AC), slot, 16 counts
// and the symbols.
struct HuffTable {
  int cls, slot;
  Bytes bits;  // 16 counts
  Bytes values;
};

inline std::vector<HuffTable> tables_of(const Parsed &p) {
  std::vector<HuffTable> out;
  for (const Segment &s : p.head) {
    if (s.marker != 0xC4) continue;
    size_t i = 0;
    while (i < s.payload.size()) {
      HuffTable t;
      t.cls = s.payload[i] >> 4;
      t.slot = s.payload[i] & 15;
      t.bits.assign(s.payload.begin() + long(i + 1), s.payload.begin() + long(i + 17));
      size_t n = 0;
      for (uint8_t b : t.bits) n += b;
      t.values.assign(s.payload.begin() + long(i + 17), s.payload.begin() + long(i + 17 + n));
      out.push_back(t);
      i += 17 + n;
    }
  }
  return out;
}

inline Segment dht_of(const std::vector<HuffTable> &tables) {
  Segment s{0xC4, {}};
  for (const HuffTable &t : tables) {
    s.payload.push_back(uint8_t(t.cls << 4 | t.slot));
    s.payload.insert(s.payload.end(), t.bits.begin(), t.bits.end());
    s.payload.insert(s.payload.end(), t.values.begin(), t.values.end());
  }
  return s;
}

// The JPEG with its DHT segments replaced by one holding `tables` (none:
// no DHT at all), placed where the first DHT was.
inline Bytes with_tables(const Bytes &jpg, const std::vector<HuffTable> &tables) {
  Parsed p = parse(jpg);
  std::vector<Segment> head;
  bool placed = false;
  for (const Segment &s : p.head) {
    if (s.marker != 0xC4) {
      head.push_back(s);
    } else if (!placed) {
      if (!tables.empty()) head.push_back(dht_of(tables));
      placed = true;
    }
  }
  if (!placed && !tables.empty()) head.push_back(dht_of(tables));
  p.head = head;
  return build(p);
}

// The standard tables as libjpeg's compressor writes them by default.
inline std::vector<HuffTable> standard_tables() {
  static const std::vector<HuffTable> tables = tables_of(parse(compress(16, 16, 2, 1, false)));
  return tables;
}

}  // namespace zelvo_test
