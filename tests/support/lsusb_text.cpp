/*
 * Turns the text of one `lsusb -v` dump back into descriptor bytes in two passes. The first walks
 * the lines and collects blocks: a heading opens one, and the field lines after it are stored as
 * text under it. The GUID byte order is then settled over all blocks, because the bytes depend on
 * it. The second pass emits each block in printed order and carries the speed and the current
 * interface class forward from earlier blocks. With those it scales power values and appends
 * endpoint descriptors that were not printed by themselves.
 */
#include "lsusb_text.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace zelvo_test {

namespace {

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A token that isn't hex doesn't stop the loop: strtoul gives 0 for it, so it still adds a byte.
std::vector<uint8_t> parse_hex(const std::string &text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back(uint8_t(std::strtoul(tok.c_str(), nullptr, 16)));
  return out;
}

// Headings of descriptors that lsusb prints as fields.
const char *const kHeadings[] = {
    "Device Descriptor",
    "Configuration Descriptor",
    "Interface Association",
    "Interface Descriptor",
    "Endpoint Descriptor",
    "VideoControl Interface Descriptor",
    "VideoStreaming Interface Descriptor",
    "VideoControl Endpoint Descriptor",
    "AudioControl Interface Descriptor",
    "AudioStreaming Interface Descriptor",
    "AudioControl Endpoint Descriptor",
    "AudioStreaming Endpoint Descriptor",
    "HID Device Descriptor",
    "CDC Header",
    "CDC Union",
    "CDC Ethernet",
    "CDC NCM",
};

// CDC functional descriptors are printed without their first three bytes.
int cdc_subtype(const std::string &kind) {
  if (kind == "CDC Header") return 0x00;
  if (kind == "CDC Union") return 0x06;
  if (kind == "CDC Ethernet") return 0x0F;
  if (kind == "CDC NCM") return 0x1A;
  // Tells emit() that the block prints its own header bytes, so none are put in front.
  return -1;
}

bool is_heading(const std::string &content, std::string &kind) {
  if (content.empty() || content.back() != ':') return false;
  const std::string name = content.substr(0, content.size() - 1);
  for (const char *h : kHeadings)
    if (name == h) {
      kind = name;
      return true;
    }
  return false;
}

bool ends_dump(const std::string &content) {
  return starts_with(content, "Binary Object Store Descriptor") || starts_with(content, "Device Qualifier") ||
         starts_with(content, "Device Status");
}

// The brace admits GUID values, which are printed as "{...}".
bool numeric_start(const std::string &v) {
  return !v.empty() && (std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '{');
}

// "name  value ...", "name( n)  value", "name[ n]  value". Only names in the
// standard's notation (lower-case prefix) or MaxPower/Mult/MaxStreams, with
// a value that starts like a number, are fields; the rest are annotations.
bool parse_field(const std::string &content, lsusb_field &f) {
  size_t i = 0;
  while (i < content.size() && std::isalnum(static_cast<unsigned char>(content[i]))) ++i;
  if (i == 0) return false;
  f.name = content.substr(0, i);
  f.index = -1;
  const bool named = std::islower(static_cast<unsigned char>(f.name[0])) || f.name == "MaxPower" ||
                     f.name == "Mult" || f.name == "MaxStreams";
  if (!named) return false;
  size_t j = i;
  // An indexed name such as "baSourceID( 0)" yields index 0; atoi skips the padding blank inside
  // the brackets. Without brackets the index stays -1, which is how lookups tell a plain field
  // from an array element.
  if (j < content.size() && (content[j] == '(' || content[j] == '[')) {
    const char close = content[j] == '(' ? ')' : ']';
    size_t k = content.find(close, j);
    if (k == std::string::npos) return false;
    f.index = std::atoi(content.substr(j + 1, k - j - 1).c_str());
    j = k + 1;
  }
  // Text glued to the name, such as a colon, marks an annotation and not a field.
  if (j < content.size() && content[j] != ' ') return false;
  f.value = trim(content.substr(j));
  return numeric_start(f.value);
}

// Reads the number at the front and ignores what follows, so "0x0400  1x 1024 bytes" gives 0x0400.
uint64_t leading_number(const std::string &name, const std::string &value) {
  if (starts_with(name, "bcd")) {
    // "X.YZ" in binary-coded decimal.
    const size_t dot = value.find('.');
    if (dot == std::string::npos) return std::strtoull(value.c_str(), nullptr, 10);
    // Both halves are read as hex, since each BCD digit fills one nibble: "3.20" gives 3 << 8 |
    // 0x20 = 0x0320.
    const uint64_t major = std::strtoull(value.substr(0, dot).c_str(), nullptr, 16);
    const std::string minor = value.substr(dot + 1, 2);
    return (major << 8) | std::strtoull(minor.c_str(), nullptr, 16);
  }
  if (name == "dwClockFrequency" && value.find("MHz") != std::string::npos)
    return uint64_t(std::llround(std::strtod(value.c_str(), nullptr) * 1e6));
  if (starts_with(value, "0x")) return std::strtoull(value.c_str() + 2, nullptr, 16);
  return std::strtoull(value.c_str(), nullptr, 10);
}

bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "{aabbccdd-eeff-gghh-iijj-kkllmmnnoopp}" as 16 bytes, wire or mixed order.
std::vector<uint8_t> guid_from_text(const std::string &printed, guid_order order) {
  std::string hex;
  for (char c : printed)
    if (hex_digit(c)) hex += c;
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < hex.size() && b.size() < 16; i += 2)
    b.push_back(uint8_t(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  b.resize(16, 0);
  // Mixed order reverses the first group of four bytes and the two groups of two after it; the
  // last eight bytes stay. A printed "32595559-0000-0010-..." becomes 59 55 59 32 00 00 10 00. An
  // unknown order is handled as mixed.
  if (order != guid_order::wire) {
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
    std::swap(b[4], b[5]);
    std::swap(b[6], b[7]);
  }
  return b;
}

void put_le(std::vector<uint8_t> &out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

struct block {
  lsusb_descriptor d;
  bool has_tail = false;  // "Invalid desc subtype:" hex from offset 3
  std::vector<uint8_t> tail;
};

// The order of the tests matters, as the first matching prefix wins: "bcd", "bmControls" and
// "bmaControls" must come before the general "bm" and "b", and "id" before "i".
size_t field_size(const lsusb_field &f, size_t control_size) {
  const std::string &n = f.name;
  if (n == "MaxPower") return 1;
  if (starts_with(n, "guid")) return 16;
  if (starts_with(n, "bcd")) return 2;
  if (starts_with(n, "dw")) return 4;
  if (starts_with(n, "id")) return 2;
  if (starts_with(n, "bmEthernetStatistics")) return 4;
  // An indexed bmControls line stands for a single byte of the bitmap; an unindexed one holds the
  // whole bitmap.
  if (n == "bmControls") return f.index < 0 ? control_size : 1;
  if (n == "bmaControls") return control_size;
  if (starts_with(n, "bm") || starts_with(n, "b") || starts_with(n, "i")) return 1;
  if (starts_with(n, "w")) return 2;
  if (starts_with(n, "t")) return 3;
  return 1;
}

// The fields' bytes in printed order, then fitted to bLength.
std::vector<uint8_t> emit(const block &b, guid_order order, bool super_speed) {
  const lsusb_descriptor &d = b.d;
  std::vector<uint8_t> out;
  const int cdc = cdc_subtype(d.kind);
  if (cdc >= 0) {
    // The length byte starts as 0 and is filled in at the end, once all fields are in, because no
    // bLength is printed for these.
    out = {0, 0x24, uint8_t(cdc)};
  }
  if (b.has_tail) {
    // The header comes from the printed fields and the rest from the hex dump, so the result is
    // not fitted to bLength here.
    out = {uint8_t(d.num("bLength")), uint8_t(d.num("bDescriptorType")), uint8_t(d.num("bDescriptorSubtype"))};
    out.insert(out.end(), b.tail.begin(), b.tail.end());
    return out;
  }
  size_t control_size = 1;
  for (const lsusb_field &f : d.fields) {
    if (f.name == "bMaxBurst" || f.name == "Mult" || f.name == "MaxStreams") continue;  // the companion's
    // Takes effect for the control bitmaps printed after it in the same descriptor; until then
    // they count as one byte.
    if (f.name == "bControlSize") control_size = size_t(leading_number(f.name, f.value));
    const size_t size = field_size(f, control_size);
    if (starts_with(f.name, "guid")) {
      const auto g = guid_from_text(f.value, order);
      out.insert(out.end(), g.begin(), g.end());
      continue;
    }
    uint64_t v = leading_number(f.name, f.value);
    // Undoes the scaling of the printed milliamperes: "500mA" gives 250 in 2 mA units, and "896mA"
    // gives 112 in 8 mA units.
    if (f.name == "MaxPower") v /= super_speed ? 8 : 2;  // units of 8 or 2 mA
    if (f.name == "bNumCompressionPatterns") v = d.count("bCompression");
    put_le(out, v, size);
  }
  if (cdc >= 0) {
    out[0] = uint8_t(out.size());
    return out;
  }
  const size_t length = size_t(d.num("bLength"));
  // Cuts off surplus fields or pads with zeros. A block without a bLength field ends up empty.
  out.resize(length, 0);
  return out;
}

}  // namespace

const lsusb_field *lsusb_descriptor::field(const std::string &name, int index) const {
  for (const auto &f : fields)
    if (f.name == name && f.index == index) return &f;
  return nullptr;
}

// An absent field and a printed zero both give 0; use has() to tell them apart.
uint64_t lsusb_descriptor::num(const std::string &name, int index) const {
  const lsusb_field *f = field(name, index);
  return f ? leading_number(f->name, f->value) : 0;
}

size_t lsusb_descriptor::count(const std::string &name) const {
  size_t n = 0;
  for (const auto &f : fields)
    if (f.name == name && f.index >= 0) ++n;
  return n;
}

std::vector<uint8_t> lsusb_device::config_bytes(size_t index) const {
  std::vector<uint8_t> out;
  if (index >= configs.size()) return out;
  for (const auto &d : configs[index]) out.insert(out.end(), d.data.begin(), d.data.end());
  return out;
}

std::vector<uint8_t> lsusb_device::guid_bytes(const std::string &printed) const {
  return guid_from_text(printed, order);
}

bool parse_lsusb(const std::string &text, lsusb_device &out, std::string *error) {
  out = lsusb_device{};
  std::vector<block> blocks;
  std::istringstream in(text);
  std::string line;
  bool in_block = false, in_report = false;
  while (std::getline(in, line)) {
    const std::string content = trim(line);
    if (content.empty() || content[0] == '#' || starts_with(content, "Bus ")) continue;
    if (ends_dump(content)) break;
    std::string kind;
    if (is_heading(content, kind)) {
      blocks.push_back({});
      blocks.back().d.kind = kind;
      in_block = true;
      in_report = false;
      continue;
    }
    if (starts_with(content, "Report Descriptors")) {
      in_report = true;
      continue;
    }
    if (in_report || starts_with(content, "Warning:")) continue;
    const size_t colon = content.find(':');
    if (starts_with(content, "INTERFACE CLASS:") || starts_with(content, "** UNRECOGNIZED:")) {
      block b;
      b.d.kind = "hex";
      b.d.printed_as_hex = true;
      b.d.data = parse_hex(content.substr(colon + 1));
      // The first byte of a descriptor is its own length, so a cut or misread hex line shows up
      // here and fails the whole parse.
      if (b.d.data.empty() || b.d.data[0] != b.d.data.size()) {
        if (error) *error = "hex descriptor whose length byte disagrees: " + content;
        return false;
      }
      blocks.push_back(std::move(b));
      // Closes the block, so that later lines are not added as fields to the hex descriptor, which
      // is now the last one.
      in_block = false;
      continue;
    }
    if (!in_block) continue;
    block &b = blocks.back();
    const size_t invalid = content.find("Invalid desc subtype:");
    if (invalid != std::string::npos) {
      lsusb_field f;
      // The text before the hex may itself be a field, typically bDescriptorSubtype, which emit()
      // needs for the third header byte.
      if (invalid > 0 && parse_field(trim(content.substr(0, invalid)), f)) b.d.fields.push_back(f);
      b.has_tail = true;
      b.tail = parse_hex(content.substr(invalid + std::string("Invalid desc subtype:").size()));
      b.d.printed_as_hex = true;
      continue;
    }
    lsusb_field f;
    if (parse_field(content, f)) b.d.fields.push_back(f);
  }

  // One GUID convention per file, told by the standard format suffix.
  for (const auto &b : blocks)
    for (const auto &f : b.d.fields) {
      if (!starts_with(f.name, "guid")) continue;
      if (f.value.find("-0000-0010-8000-") != std::string::npos) out.order = guid_order::mixed;
      if (f.value.find("-0000-1000-8000-") != std::string::npos) out.order = guid_order::wire;
    }

  bool super_speed = false;
  uint8_t iface_class = 0, iface_subclass = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    block &b = blocks[i];
    if (b.d.kind != "hex") b.d.data = emit(b, out.order, super_speed);
    if (b.d.kind == "Device Descriptor") {
      // Set when the device descriptor is reached, so it applies to the MaxPower of the
      // configurations that follow it.
      super_speed = b.d.num("bcdUSB") >= 0x0300;
      out.device = b.d;
      continue;
    }
    if (b.d.kind == "Configuration Descriptor") out.configs.emplace_back();
    if (out.configs.empty()) {
      if (error) *error = "descriptor before any configuration: " + b.d.kind;
      return false;
    }
    auto &config = out.configs.back();
    if (b.d.kind == "Interface Descriptor") {
      // Remembered for the endpoints that follow, which don't state the class of their interface.
      iface_class = uint8_t(b.d.num("bInterfaceClass"));
      iface_subclass = uint8_t(b.d.num("bInterfaceSubClass"));
    }
    config.push_back(b.d);
    if (b.d.kind != "Endpoint Descriptor") continue;

    const uint64_t max_packet = b.d.num("wMaxPacketSize");
    const uint8_t attributes = uint8_t(b.d.num("bmAttributes"));
    if (b.d.has("bMaxBurst")) {
      const uint64_t burst = b.d.num("bMaxBurst");
      const uint64_t mult = b.d.num("Mult");
      const bool periodic = (attributes & 1) != 0;  // isochronous or interrupt
      lsusb_descriptor companion;
      companion.kind = "SuperSpeed Endpoint Companion";
      // The fourth byte holds Mult or, where that isn't printed, MaxStreams; with neither it is 0.
      companion.data = {6, 0x30, uint8_t(burst), uint8_t(b.d.has("Mult") ? mult : b.d.num("MaxStreams"))};
      // Bytes per interval for periodic endpoints: a packet size of 1024 with burst 3 and Mult 1
      // gives 1024 * 4 * 2 = 8192. The mask keeps only the size bits of wMaxPacketSize. Other
      // endpoints get 0.
      put_le(companion.data, periodic ? (max_packet & 0x7FF) * (burst + 1) * (mult + 1) : 0, 2);
      config.push_back(companion);
    }
    const bool next_is_vc_endpoint =
        i + 1 < blocks.size() && blocks[i + 1].d.kind == "VideoControl Endpoint Descriptor";
    // Applies to interrupt endpoints of a VideoControl interface (class 0x0E, subclass 0x01), and
    // only if the dump doesn't print the descriptor next, which would otherwise appear twice. A
    // packet size of 16 gives 05 25 03 10 00.
    if (iface_class == 0x0E && iface_subclass == 0x01 && (attributes & 3) == 3 && !next_is_vc_endpoint) {
      lsusb_descriptor cs;
      cs.kind = "VideoControl Endpoint Descriptor";
      cs.data = {5, 0x25, 0x03};
      put_le(cs.data, max_packet & 0x7FF, 2);
      config.push_back(cs);
    }
  }
  // A USB device descriptor is 18 bytes long. On failure `out` keeps what was rebuilt so far, so
  // callers must check the result before using it.
  if (out.device.data.size() != 18 || out.configs.empty()) {
    if (error) *error = "no device or configuration descriptor";
    return false;
  }
  return true;
}

}  // namespace zelvo_test
