/*
 * Turns raw configuration bytes into linked libusb structs in one forward pass over a bounded
 * cursor. Each interface or endpoint read is followed by a sweep over class and vendor
 * descriptors, whose bytes are copied aside as its `extra`. The pass collects alternate settings
 * in `parsed_`; the arrays libusb's structs point to are built only afterwards, because a vector
 * that still grows may move its elements. Past the header, a descriptor whose bLength runs beyond
 * the end stops the pass but keeps what came before it, while undersized lengths and excessive
 * counts fail with a reason.
 */
#include "usb_config.h"

#include <fstream>
#include <iterator>

namespace zelvo_test {

namespace {

constexpr uint8_t DT_DEVICE = 0x01, DT_CONFIG = 0x02, DT_INTERFACE = 0x04, DT_ENDPOINT = 0x05;

// Only these four types end a run of extras; an interface association (0x0B) or a class-specific
// 0x24 is stepped over.
bool is_proper(uint8_t type) {
  return type == DT_INTERFACE || type == DT_ENDPOINT || type == DT_CONFIG || type == DT_DEVICE;
}

// Reads byte by byte, so `p` needs no alignment: 00 04 gives 0x0400, 1024.
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

struct cursor {
  const uint8_t *p;
  size_t size;
  // Unchecked: callers make sure that `n` is at most `size`, which would otherwise wrap around.
  void skip(size_t n) {
    p += n;
    size -= n;
  }
};

// Steps over class and vendor descriptors up to the next "proper" one.
// Returns false on a bLength below 2; `truncated` when one runs past the end.
bool skip_extra(cursor &c, bool &truncated, std::string *error) {
  truncated = false;
  // A single leftover byte can't hold a length and a type, so it ends the sweep without an error.
  while (c.size >= 2) {
    if (c.p[0] < 2) {
      if (error) *error = "extra descriptor with bLength below 2";
      return false;
    }
    if (c.p[0] > c.size) {
      // The cursor stays on the cut descriptor, so the caller's extra covers just the whole ones
      // before it.
      truncated = true;
      return true;
    }
    if (is_proper(c.p[1])) break;
    c.skip(c.p[0]);
  }
  return true;
}

}  // namespace

// Copies the range, so `extra` does not depend on the caller's buffer. A deque leaves its elements
// in place when it grows at the end, which keeps the pointers handed out earlier valid.
const unsigned char *usb_config::keep(const uint8_t *begin, const uint8_t *end) {
  if (begin == end) return nullptr;
  extras_.emplace_back(begin, end);
  return extras_.back().data();
}

bool usb_config::parse(const std::vector<uint8_t> &bytes, std::string *error) {
  cursor c{bytes.data(), bytes.size()};
  // The size test comes first because the others read the header's bytes.
  if (c.size < LIBUSB_DT_CONFIG_SIZE || c.p[1] != DT_CONFIG || c.p[0] < LIBUSB_DT_CONFIG_SIZE ||
      c.p[0] > c.size) {
    if (error) *error = "bad configuration header";
    return false;
  }
  config_.bLength = c.p[0];
  config_.bDescriptorType = c.p[1];
  config_.wTotalLength = le16(c.p + 2);
  config_.bNumInterfaces = c.p[4];
  config_.bConfigurationValue = c.p[5];
  config_.iConfiguration = c.p[6];
  config_.bmAttributes = c.p[7];
  config_.MaxPower = c.p[8];
  if (config_.bNumInterfaces > 32) {
    if (error) *error = "too many interfaces";
    return false;
  }
  // Bytes after wTotalLength are ignored; a larger wTotalLength leaves the real size as the bound.
  if (config_.wTotalLength < c.size) c.size = config_.wTotalLength;
  if (c.size < config_.bLength) {  // wTotalLength shorter than the header itself
    if (error) *error = "bad configuration header";
    return false;
  }
  c.skip(config_.bLength);

  parsed_.assign(config_.bNumInterfaces, {});
  int found = 0;
  bool done = false;
  for (int i = 0; i < config_.bNumInterfaces && !done; ++i) {
    const uint8_t *begin = c.p;
    bool truncated;
    if (!skip_extra(c, truncated, error)) return false;
    if (truncated) break;
    // Only the first run found here is kept: extras after an interface have already gone to that
    // interface or its endpoints.
    if (c.p != begin && !config_.extra) {
      config_.extra = keep(begin, c.p);
      config_.extra_length = int(c.p - begin);
    }
    // One interface: its alternate settings, consecutive and of one number.
    int number = -1;
    size_t parsed_here = 0;
    while (c.size >= 2) {
      if (c.p[1] != DT_INTERFACE || c.p[0] > c.size) break;
      if (c.p[0] < LIBUSB_DT_INTERFACE_SIZE) {
        if (error) *error = "short interface descriptor";
        return false;
      }
      // Another number belongs to the next round: with interfaces 0/alt 0, 0/alt 1, 1/alt 0, the
      // third stays under the cursor.
      if (number != -1 && c.p[2] != number) break;
      altsetting alt;
      libusb_interface_descriptor &d = alt.desc;
      d.bLength = c.p[0];
      d.bDescriptorType = c.p[1];
      d.bInterfaceNumber = c.p[2];
      d.bAlternateSetting = c.p[3];
      d.bNumEndpoints = c.p[4];
      d.bInterfaceClass = c.p[5];
      d.bInterfaceSubClass = c.p[6];
      d.bInterfaceProtocol = c.p[7];
      d.iInterface = c.p[8];
      if (d.bNumEndpoints > 32) {
        if (error) *error = "too many endpoints";
        return false;
      }
      if (number == -1) number = d.bInterfaceNumber;
      const size_t before = c.size;
      c.skip(d.bLength);
      const uint8_t *extra = c.p;
      if (!skip_extra(c, truncated, error)) return false;
      d.extra = keep(extra, c.p);
      d.extra_length = int(c.p - extra);
      for (int e = 0; e < d.bNumEndpoints && !truncated; ++e) {
        if (c.size < 2) {
          if (error) *error = "endpoint descriptor missing";
          return false;
        }
        // Fewer endpoints than declared is no error as long as another descriptor follows; the
        // count is corrected below.
        if (c.p[1] != DT_ENDPOINT || c.p[0] > c.size) break;
        if (c.p[0] < LIBUSB_DT_ENDPOINT_SIZE) {
          if (error) *error = "short endpoint descriptor";
          return false;
        }
        libusb_endpoint_descriptor ep{};
        ep.bLength = c.p[0];
        ep.bDescriptorType = c.p[1];
        ep.bEndpointAddress = c.p[2];
        ep.bmAttributes = c.p[3];
        ep.wMaxPacketSize = le16(c.p + 4);
        ep.bInterval = c.p[6];
        if (ep.bLength >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE) {
          ep.bRefresh = c.p[7];
          ep.bSynchAddress = c.p[8];
        }
        c.skip(ep.bLength);
        const uint8_t *ep_extra = c.p;
        if (!skip_extra(c, truncated, error)) return false;
        alt.endpoints.push_back(ep);
        alt.endpoints.back().extra = keep(ep_extra, c.p);
        alt.endpoints.back().extra_length = int(c.p - ep_extra);
      }
      // Two declared but one present gives 1, so the count matches the array.
      d.bNumEndpoints = uint8_t(alt.endpoints.size());
      parsed_[i].push_back(std::move(alt));
      parsed_here += before - c.size;
      if (truncated) break;
    }
    // An accepted interface takes at least its own descriptor's bytes, so zero means that none was
    // found.
    if (parsed_here == 0) {
      done = true;
      break;
    }
    ++found;
  }
  config_.bNumInterfaces = uint8_t(found);

  interfaces_.assign(found, {});
  for (int i = 0; i < found; ++i) {
    alt_arrays_.emplace_back();
    auto &alts = alt_arrays_.back();
    for (auto &a : parsed_[i]) {
      alts.push_back(a.desc);
      // `parsed_` no longer changes here, so the endpoint arrays stay where these pointers lead.
      alts.back().endpoint = a.endpoints.empty() ? nullptr : a.endpoints.data();
    }
    // Taken once `alts` is complete; later rounds add to the deque without moving this vector.
    interfaces_[i].altsetting = alts.data();
    interfaces_[i].num_altsetting = int(alts.size());
  }
  config_.interface = interfaces_.empty() ? nullptr : interfaces_.data();
  return true;
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zelvo_test
