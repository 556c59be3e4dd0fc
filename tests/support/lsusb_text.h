// Descriptor bytes rebuilt from `lsusb -v` text, for tests that check the
// library against real cameras known only by such dumps.
//
// Every printed descriptor becomes its bytes again, field by field in
// printed order, sized by the field's name (b/i: 1, w/id/bcd: 2, t: 3,
// dw: 4, guid: 16, bmControls/bmaControls: bControlSize) and then fitted to
// its bLength: lsusb prints fields past the end of a short descriptor
// (from whatever follows), and those bytes are dropped. Descriptors printed
// as hex are taken as printed. Restored on the way:
// - the 5-byte class-specific VideoControl interrupt endpoint descriptor
//   and SuperSpeed endpoint companions, which lsusb does not print whole;
// - bNumCompressionPatterns, which older lsusb prints as
//   bNumImageSizePatterns: the bCompression lines give the count;
// - GUIDs, printed in wire byte order by older lsusb and as mixed-endian
//   GUID strings by newer ones (one convention per file, told by the
//   standard suffix of format GUIDs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvo_test {

struct lsusb_field {
  std::string name;
  int index = -1;  // the n of "name( n)" or "name[ n]"
  std::string value;
};

struct lsusb_descriptor {
  std::string kind;  // the printed heading, e.g. "VideoStreaming Interface Descriptor"; "hex" for hex lines
  std::vector<lsusb_field> fields;
  bool printed_as_hex = false;  // bytes from offset 0 or 3 printed as hex: no fields past those
  std::vector<uint8_t> data;    // the rebuilt descriptor

  uint8_t type() const { return data.size() > 1 ? data[1] : 0; }
  uint8_t subtype() const { return data.size() > 2 ? data[2] : 0; }
  const lsusb_field *field(const std::string &name, int index = -1) const;
  bool has(const std::string &name, int index = -1) const { return field(name, index) != nullptr; }
  // The leading number of a field's value (decimal, 0x hex, or d.dd BCD for
  // bcd* fields); 0 when absent.
  uint64_t num(const std::string &name, int index = -1) const;
  size_t count(const std::string &name) const;  // indexed lines of that name
};

enum class guid_order { unknown, wire, mixed };

struct lsusb_device {
  lsusb_descriptor device;
  std::vector<std::vector<lsusb_descriptor>> configs;  // descriptors in printed order, header first
  guid_order order = guid_order::unknown;

  std::vector<uint8_t> device_bytes() const { return device.data; }
  std::vector<uint8_t> config_bytes(size_t index = 0) const;
  // The 16 bytes of a printed GUID in the file's order (mixed when unknown).
  std::vector<uint8_t> guid_bytes(const std::string &printed) const;
};

bool parse_lsusb(const std::string &text, lsusb_device &out, std::string *error = nullptr);

}  // namespace zelvo_test
