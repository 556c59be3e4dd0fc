// Little-endian field access for descriptors, requests and payloads. Bytes
// are combined one by one, so the result is the same on any host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvo {

inline uint16_t get_le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Reads n (0..8) bytes as one little-endian number; bytes past the eighth are dropped.
inline uint64_t get_le_bits(const uint8_t *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}
// Writes the low n (0..8) bytes of v, low byte first.
inline void put_le_bits(uint8_t *p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n && i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put_le16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_le32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// A bounded view over untrusted bytes: reads past the end yield `false`
// instead of touching memory that is not there.
class byte_view {
 public:
  byte_view(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  size_t size() const { return size_; }
  const uint8_t *data() const { return data_; }
  bool has(size_t offset, size_t count) const { return offset <= size_ && count <= size_ - offset; }
  bool u8(size_t offset, uint8_t &out) const {
    if (!has(offset, 1)) return false;
    out = data_[offset];
    return true;
  }
  bool u16(size_t offset, uint16_t &out) const {
    if (!has(offset, 2)) return false;
    out = get_le16(data_ + offset);
    return true;
  }
  bool u32(size_t offset, uint32_t &out) const {
    if (!has(offset, 4)) return false;
    out = get_le32(data_ + offset);
    return true;
  }

 private:
  const uint8_t *data_;
  size_t size_;
};

}  // namespace zelvo
