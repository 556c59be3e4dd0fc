// Descriptions of real cameras: the `lsusb -v` dumps and raw descriptor
// captures of the shared real-camera collection, rebuilt into bytes and
// described without a device. Each description must hold what its dump
// states: the expected model here is read from the printed fields (or, for
// descriptors printed as hex, from their bytes by the standard's layouts)
// and compared with the library's records.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "emu.h"
#include "internal.h"
#include "lsusb_text.h"
#include "usb_config.h"

using namespace zelvo_test;

namespace {

// The root of the shared data. Tests that find no dumps or captures under it are skipped, so a
// checkout without the collection still passes.
const std::string kShared = ZELVO_SHARED_DIR;

// Takes the whole file in one go. A file that can't be opened gives an empty string, not an error.
std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives bare file names, without the directory; dump::load puts the path back. A missing directory
// gives an empty list, which the callers turn into a skip.
std::vector<std::string> lsusb_files() {
  std::vector<std::string> out;
  DIR *dir = opendir((kShared + "/realcams").c_str());
  if (!dir) return out;
  while (dirent *e = readdir(dir)) {
    const std::string name = e->d_name;
    // rfind with position 0 is a test for the prefix. The size check comes before substr because
    // size() - 4 would wrap round for a shorter name.
    if (name.rfind("lsusb-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".txt") out.push_back(name);
  }
  closedir(dir);
  // readdir promises no order; sorting keeps the order of tests and messages the same on each
  // machine.
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Reading a descriptor's fields, printed or from its bytes
// ---------------------------------------------------------------------------

// The fields of one class-specific descriptor: lsusb's printed values, or
// for descriptors printed as hex, the bytes at the standard's offsets.
class fields {
 public:
  // Keeps a reference and a pointer, so the descriptor and the device must outlive this object.
  // The device may be null as long as the descriptor is printed as hex, since it is used just to
  // turn printed GUIDs into bytes. The flag chooses the layout, because subtype numbers overlap:
  // 0x05 is a processing unit in a control interface and an uncompressed frame in a streaming one.
  fields(const lsusb_descriptor &d, const lsusb_device *dev, bool vc) : d_(d), dev_(dev), vc_(vc) {}

  size_t length() const { return d_.data.size(); }
  uint8_t subtype() const { return d_.subtype(); }

  // One lookup for both sources: printed fields are found by name, hex ones by the offset that
  // locate gives. An index picks an element of a repeated field, and -1 stands for a field without
  // elements. For a hex descriptor, a name unknown to its subtype gives 0.
  uint64_t num(const std::string &name, int index = -1) const {
    if (!d_.printed_as_hex) {
      // lsusb spells this field with a capital P in some descriptors, and the pin count in the
      // next line without "In". Both are accepted so that callers can use one name.
      if (name == "bEndpointAddress" && !d_.has(name) && d_.has("bEndPointAddress")) return d_.num("bEndPointAddress");
      if (name == "bNrInPins" && !d_.has(name)) return d_.num("bNrPins");
      return d_.num(name, index);
    }
    size_t offset = 0, size = 0;
    if (!locate(name, index, offset, size)) return 0;
    return le(offset, size);
  }
  // Gives the 16 bytes in wire order. For a printed GUID the field has to be present, and the
  // device does the conversion because the byte order of the text depends on the dump. A hex
  // descriptor too short for the GUID gives zeros.
  std::vector<uint8_t> guid(const std::string &name) const {
    if (!d_.printed_as_hex) return dev_->guid_bytes(d_.field(name)->value);
    size_t offset = 0, size = 0;
    std::vector<uint8_t> g(16, 0);
    if (locate(name, -1, offset, size) && offset + 16 <= d_.data.size())
      std::copy_n(d_.data.begin() + long(offset), 16, g.begin());
    return g;
  }
  // How many elements a repeated field has: the number of printed lines, or for hex the count that
  // the descriptor itself states.
  size_t count(const std::string &name) const {
    if (!d_.printed_as_hex) return d_.count(name);
    // The interface numbers fill the header from byte 12 to its end, so a header of 13 bytes lists
    // one.
    if (name == "baInterfaceNr") return length() > 12 ? length() - 12 : 0;
    // A type of 0 means a continuous range, which fits: there are no discrete intervals to count.
    if (name == "dwFrameInterval") return size_t(num("bFrameIntervalType"));
    if (name == "wWidth" || name == "wHeight") return size_t(num("bNumImageSizePatterns"));
    // The number of compression patterns follows the image sizes of 4 bytes each: with two sizes
    // it is at 5 + 8 = 13.
    if (name == "bCompression") return size_t(le(5 + 4 * num("bNumImageSizePatterns"), 1));
    if (name == "bmControls") return size_t(num("bControlSize"));
    return 0;
  }
  // The bitmap of a terminal or unit as one number (first 8 bytes).
  uint64_t bitmap() const {
    // The bitmap may be given byte by byte or as one printed number. Bytes are put together with
    // the lowest first, so 0x0E, 0x20 gives 0x200E. Stopping at 8 bytes keeps the shift below 64.
    if (d_.printed_as_hex || d_.count("bmControls") > 0) {
      uint64_t v = 0;
      const size_t n = std::min<size_t>(count("bmControls"), 8);
      for (size_t i = 0; i < n; ++i) v |= (num("bmControls", int(i)) & 0xFF) << (8 * i);
      return v;
    }
    return num("bmControls");
  }

 private:
  // Reads little-endian and takes bytes past the end as 0, so locate need not check the length:
  // 0x10, 0x01 gives 0x0110. The size must not exceed 8.
  uint64_t le(uint64_t offset, size_t size) const {
    uint64_t v = 0;
    for (size_t i = 0; i < size && offset + i < d_.data.size(); ++i) v |= uint64_t(d_.data[offset + i]) << (8 * i);
    return v;
  }
  // Translates a field name into offset and size for this subtype. It returns false for a name the
  // subtype doesn't have, and it doesn't check that the offset lies inside the descriptor.
  bool locate(const std::string &n, int i, size_t &off, size_t &size) const {
    // Control fields whose offset needs no look at the subtype. They are searched after the cases
    // below, which depend on the subtype or on an index.
    static const std::map<std::string, std::pair<size_t, size_t>> vc_fixed = {
        {"bcdUVC", {3, 2}},        {"dwClockFrequency", {7, 4}},
        {"bTerminalID", {3, 1}},   {"wTerminalType", {4, 2}},
        {"wObjectiveFocalLengthMin", {8, 2}}, {"wObjectiveFocalLengthMax", {10, 2}},
        {"wOcularFocalLength", {12, 2}},
    };
    const uint8_t st = subtype();
    // Returns true so that a match can be written as a single return statement.
    auto fixed = [&](size_t o, size_t s) {
      off = o;
      size = s;
      return true;
    };
    if (vc_) {
      if (n == "baInterfaceNr") return fixed(12 + size_t(i), 1);
      if (n == "bUnitID") return fixed(3, 1);
      if (st == 0x02 && n == "bControlSize") return fixed(14, 1);
      if (st == 0x02 && n == "bmControls") return fixed(15 + size_t(i), 1);
      if (st == 0x05 && n == "bSourceID") return fixed(4, 1);
      if (st == 0x05 && n == "bControlSize") return fixed(7, 1);
      if (st == 0x05 && n == "bmControls") return fixed(8 + size_t(i), 1);
      if (st == 0x06 && n == "guidExtensionCode") return fixed(4, 16);
      if (st == 0x06 && n == "bNrInPins") return fixed(21, 1);
      // The list of source pins lies before this field and moves it: with one pin, bControlSize is
      // at 22 + 1 = 23 and the bitmap starts at 24.
      if (st == 0x06 && n == "bControlSize") return fixed(22 + le(21, 1), 1);
      if (st == 0x06 && n == "bmControls") return fixed(23 + le(21, 1) + size_t(i), 1);
      auto it = vc_fixed.find(n);
      if (it == vc_fixed.end()) return false;
      return fixed(it->second.first, it->second.second);
    }
    switch (st) {
      case 0x01:
        if (n == "bEndpointAddress") return fixed(6, 1);
        if (n == "bTerminalLink") return fixed(8, 1);
        if (n == "bStillCaptureMethod") return fixed(9, 1);
        return false;
      case 0x03:
        if (n == "bEndpointAddress") return fixed(3, 1);
        if (n == "bNumImageSizePatterns") return fixed(4, 1);
        if (n == "wWidth") return fixed(5 + 4 * size_t(i), 2);
        if (n == "wHeight") return fixed(7 + 4 * size_t(i), 2);
        // Two image sizes take bytes 5 to 12 and the pattern count byte 13, so the first pattern
        // is at 6 + 4 * 2 = 14.
        if (n == "bCompression") return fixed(6 + 4 * le(4, 1) + size_t(i), 1);
        return false;
      case 0x04:
      case 0x06:
      case 0x10: {
        const bool mjpeg = st == 0x06;
        if (n == "bFormatIndex") return fixed(3, 1);
        if (n == "bNumFrameDescriptors") return fixed(4, 1);
        if (n == "guidFormat" && !mjpeg) return fixed(5, 16);
        if (n == "bBitsPerPixel" && !mjpeg) return fixed(21, 1);
        // The other two formats carry a 16-byte GUID and the bits per pixel from byte 5 on, so
        // their shared tail starts at 5 + 16 + 1 = 22. MJPEG has a single byte there, and its tail
        // starts at 6.
        const size_t base = mjpeg ? 6 : 22;
        if (n == "bDefaultFrameIndex") return fixed(base, 1);
        if (n == "bAspectRatioX") return fixed(base + 1, 1);
        if (n == "bAspectRatioY") return fixed(base + 2, 1);
        if (n == "bmInterlaceFlags") return fixed(base + 3, 1);
        if (n == "bCopyProtect") return fixed(base + 4, 1);
        if (n == "bVariableSize" && st == 0x10) return fixed(27, 1);
        return false;
      }
      case 0x05:
      case 0x07:
      case 0x11: {
        // A frame-based frame has no buffer size at 17, so the default interval and the interval
        // type come 4 bytes earlier. Its dwBytesPerLine at 22 makes up for that, and the interval
        // table starts at 26 in all three layouts.
        const bool fb = st == 0x11;
        if (n == "bFrameIndex") return fixed(3, 1);
        if (n == "bmCapabilities") return fixed(4, 1);
        if (n == "wWidth") return fixed(5, 2);
        if (n == "wHeight") return fixed(7, 2);
        if (n == "dwMinBitRate") return fixed(9, 4);
        if (n == "dwMaxBitRate") return fixed(13, 4);
        if (n == "dwMaxVideoFrameBufferSize" && !fb) return fixed(17, 4);
        if (n == "dwDefaultFrameInterval") return fixed(fb ? 17 : 21, 4);
        if (n == "bFrameIntervalType") return fixed(fb ? 21 : 25, 1);
        if (n == "dwBytesPerLine" && fb) return fixed(22, 4);
        if (n == "dwMinFrameInterval") return fixed(26, 4);
        if (n == "dwMaxFrameInterval") return fixed(30, 4);
        if (n == "dwFrameIntervalStep") return fixed(34, 4);
        // The same bytes as the minimum, maximum and step above: the third discrete interval is at
        // 26 + 8 = 34, where a continuous frame has its step. The reader must look at
        // bFrameIntervalType first and ask for the matching names.
        if (n == "dwFrameInterval") return fixed(26 + 4 * size_t(i), 4);
        return false;
      }
    }
    return false;
  }

  const lsusb_descriptor &d_;
  const lsusb_device *dev_;
  bool vc_;
};

// ---------------------------------------------------------------------------
// The expected description
// ---------------------------------------------------------------------------

struct exp_frame {
  // An interval_type of 0 means that min, max and step hold a range; another value is the number
  // of entries in intervals. Fields that a subtype doesn't have stay 0, and compare expects 0 for
  // them in the library's record too.
  uint8_t subtype, index, caps, interval_type;
  uint16_t width, height;
  uint32_t min_bit_rate, max_bit_rate, max_buffer, default_interval, bytes_per_line, min, max, step;
  // Holds just the stated intervals. The library's list ends in an extra 0, which compare adds
  // before it checks.
  std::vector<uint32_t> intervals;
  // Codec frames (H.264, VP8), from their bytes.
  uint16_t sar_w, sar_h, profile, toolset, codec_caps;
  uint8_t level;
  uint32_t usages, svc, mvc, scalability;
};
struct exp_still {
  uint8_t endpoint;
  // Width and height in the descriptor's order; the library numbers the same sizes from 1.
  std::vector<std::pair<uint16_t, uint16_t>> sizes;
  std::vector<uint8_t> compression;
};
struct exp_format {
  // These members have no initial values, so a format must be created with {} or filled by
  // codec_format_from_bytes, which clears it first.
  uint8_t subtype, index, frames_announced, bpp, default_frame, aspect_x, aspect_y, interlace, copy_protect, variable;
  uint8_t config_delay, slice_modes, partitions, sync_types, scaling, rate_modes;
  std::vector<uint16_t> max_mb_per_sec;  // 20 values
  std::vector<uint8_t> guid;
  // Frames and stills belong to the format descriptor that came before them, as in the library's
  // linked lists.
  std::vector<exp_frame> frames;
  std::vector<exp_still> stills;
};
struct exp_streaming {
  uint8_t number = 0, endpoint = 0, terminal_link = 0, still_method = 0;
  std::vector<exp_format> formats;
};
struct exp_terminal {
  uint8_t id;
  uint16_t fmin, fmax, ocular;
  uint64_t bitmap;
};
struct exp_unit {
  // Shared by four kinds of unit. The source stays 0 for selector and extension units, where
  // compare doesn't look at it, and the GUID is filled for extension units alone.
  uint8_t id, source;
  uint64_t bitmap;
  std::vector<uint8_t> guid;
};
struct expected {
  // When this is an error, the rest may be half filled: compare stops after the return code.
  zelvo_error rc = ZELVO_SUCCESS;
  uint16_t bcd = 0;
  uint32_t clock = 0;
  uint8_t endpoint = 0, number = 0;
  // False when the dump doesn't show which byte order its GUIDs are printed in; compare then
  // leaves the extension units' GUIDs out.
  bool xu_guids_known = true;
  std::vector<exp_terminal> terminals;
  std::vector<exp_unit> processing, selectors, extensions;
  // Runs parallel to encoding below: entry i of both describes the same unit, so the two must grow
  // together.
  std::vector<std::pair<uint64_t, uint64_t>> encoding_bitmaps;  // bmControls, bmControlsRuntime of each
  std::vector<exp_unit> encoding;
  std::vector<exp_streaming> streaming;
};

// Little-endian bytes of a descriptor, 0 past its end.
uint64_t le_at(const std::vector<uint8_t> &d, size_t offset, size_t size) {
  uint64_t v = 0;
  // The limit of 8 matters for control bitmaps, whose size comes from the descriptor and may be
  // larger. Further bytes are dropped, since a shift by 64 or more is undefined.
  for (size_t i = 0; i < size && i < 8 && offset + i < d.size(); ++i) v |= uint64_t(d[offset + i]) << (8 * i);
  return v;
}

// The GUIDs codec format descriptors stand for.
std::vector<uint8_t> fourcc_guid(const char *code) {
  // Four characters and the fixed tail of the standard format GUIDs: "H264" gives 48 32 36 34
  // followed by the twelve bytes below. The code must have at least four characters.
  std::vector<uint8_t> g = {uint8_t(code[0]), uint8_t(code[1]), uint8_t(code[2]), uint8_t(code[3]),
                            0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  return g;
}

// An H.264 or VP8 format from its bytes, as the codec payload layouts place
// the fields; false when it is too short to be one.
bool codec_format_from_bytes(const std::vector<uint8_t> &d, exp_format &fmt) {
  // Reads the subtype before any length check, so the caller must pass at least 3 bytes;
  // cs_descriptors sees to that.
  const uint8_t st = d[2];
  const bool h264 = st == 0x13 || st == 0x15;
  // The minimum ends with the macroblock rates: 12 + 20 * 2 = 52 for H.264 and 11 + 2 = 13 for
  // VP8.
  if (d.size() < (h264 ? 52u : 13u)) return false;
  fmt = exp_format{};
  fmt.subtype = st;
  fmt.index = d[3];
  fmt.frames_announced = d[4];
  fmt.default_frame = d[5];
  fmt.config_delay = d[6];
  fmt.guid = fourcc_guid(h264 ? "H264" : "VP80");
  // Always 20 entries, like the library's array, so the comparison works for VP8 as well, where
  // the first is filled and 19 stay 0.
  fmt.max_mb_per_sec.assign(20, 0);
  if (h264) {
    fmt.slice_modes = d[7];
    fmt.sync_types = d[8];
    fmt.scaling = d[9];
    fmt.rate_modes = d[11];
    for (size_t i = 0; i < 20; ++i) fmt.max_mb_per_sec[i] = uint16_t(le_at(d, 12 + 2 * i, 2));
  } else {
    fmt.partitions = d[7];
    fmt.sync_types = d[8];
    fmt.scaling = d[9];
    fmt.rate_modes = d[10];
    fmt.max_mb_per_sec[0] = uint16_t(le_at(d, 11, 2));
  }
  return true;
}

bool codec_frame_from_bytes(const std::vector<uint8_t> &d, exp_frame &fr) {
  const bool h264 = d[2] == 0x14;
  // The offset of the interval table. The interval type is the byte before it, and the bit rates
  // and default interval are counted back from it, so one set of lines serves both layouts: the
  // minimum bit rate is at 44 - 13 = 31 for H.264 and at 31 - 13 = 18 for VP8.
  const size_t at = h264 ? 44 : 31;
  if (d.size() < at) return false;
  fr = exp_frame{};
  fr.subtype = d[2];
  fr.index = d[3];
  fr.width = uint16_t(le_at(d, 4, 2));
  fr.height = uint16_t(le_at(d, 6, 2));
  fr.interval_type = d[at - 1];
  // The table needs 4 bytes for each interval, or 12 for a continuous range. An H.264 frame with
  // 30 intervals must have at least 44 + 120 = 164 bytes, and a shorter one is dropped whole.
  if (d.size() < at + (fr.interval_type ? 4u * fr.interval_type : 12u)) return false;
  if (h264) {
    fr.sar_w = uint16_t(le_at(d, 8, 2));
    fr.sar_h = uint16_t(le_at(d, 10, 2));
    fr.profile = uint16_t(le_at(d, 12, 2));
    fr.level = d[14];
    fr.toolset = uint16_t(le_at(d, 15, 2));
    fr.usages = uint32_t(le_at(d, 17, 4));
    fr.codec_caps = uint16_t(le_at(d, 21, 2));
    fr.svc = uint32_t(le_at(d, 23, 4));
    fr.mvc = uint32_t(le_at(d, 27, 4));
  } else {
    fr.usages = uint32_t(le_at(d, 8, 4));
    fr.codec_caps = uint16_t(le_at(d, 12, 2));
    fr.scalability = uint32_t(le_at(d, 14, 4));
  }
  fr.min_bit_rate = uint32_t(le_at(d, at - 13, 4));
  fr.max_bit_rate = uint32_t(le_at(d, at - 9, 4));
  fr.default_interval = uint32_t(le_at(d, at - 5, 4));
  if (fr.interval_type == 0) {
    fr.min = uint32_t(le_at(d, at, 4));
    fr.max = uint32_t(le_at(d, at + 4, 4));
    fr.step = uint32_t(le_at(d, at + 8, 4));
  }
  // Runs zero times for a continuous range, so intervals stays empty there.
  for (size_t i = 0; i < fr.interval_type; ++i) fr.intervals.push_back(uint32_t(le_at(d, at + 4 * i, 4)));
  return true;
}

// An alternate setting as libusb files it: the class-specific descriptors
// before its first endpoint, and those after its endpoints.
struct altsetting {
  // The pointers here lead into the descriptor list given to positions, which must stay alive and
  // unchanged while they are used.
  const lsusb_descriptor *iface = nullptr;
  std::vector<const lsusb_descriptor *> own, behind_endpoints;
  const lsusb_descriptor *first_endpoint = nullptr;
};

// Turns the flat list into interfaces, each with its alternate settings, in the order in which
// they appear. The outer index is therefore a position, which can differ from bInterfaceNumber.
std::vector<std::vector<altsetting>> positions(const std::vector<lsusb_descriptor> &descs) {
  std::vector<std::vector<altsetting>> out;
  altsetting *cur = nullptr;
  for (const auto &d : descs) {
    if (d.type() == 0x04) {
      const uint8_t number = d.data[2];
      // A new interface begins when the number differs from that of the last group, so the
      // alternates of one interface have to follow each other directly.
      if (out.empty() || out.back().front().iface->data[2] != number) out.emplace_back();
      out.back().push_back({});
      // Taken again after each push_back, which may have moved the elements the old pointer led
      // to.
      cur = &out.back().back();
      cur->iface = &d;
      continue;
    }
    // Descriptors before the first interface, such as the configuration header, belong to no
    // alternate setting.
    if (!cur) continue;
    if (d.type() == 0x05) {
      // Just the first endpoint is remembered. What follows it or a later one goes into
      // behind_endpoints, with no note of which.
      if (!cur->first_endpoint) cur->first_endpoint = &d;
      continue;
    }
    (cur->first_endpoint ? cur->behind_endpoints : cur->own).push_back(&d);
  }
  return out;
}

// The class-specific interface descriptors of an alternate setting, in order.
std::vector<const lsusb_descriptor *> cs_descriptors(const altsetting &alt) {
  // The interface's own descriptors come first and then those behind its endpoints, so a camera
  // that puts its formats after the endpoint reads the same as the others. At least 3 bytes are
  // required, which lets the callers read the subtype unchecked.
  std::vector<const lsusb_descriptor *> out;
  for (auto *list : {&alt.own, &alt.behind_endpoints})
    for (const lsusb_descriptor *d : *list)
      if (d->type() == 0x24 && d->data.size() >= 3) out.push_back(d);
  return out;
}

// Builds the expected streaming interface for one entry of the control header. The number n is
// used as a position among the interfaces, not looked up as a bInterfaceNumber, and one that is
// out of range adds nothing.
void expect_streaming(const lsusb_device *dev, const std::vector<std::vector<altsetting>> &pos, size_t n,
                      expected &e) {
  if (n >= pos.size()) return;
  // The class-specific descriptors are read from the first alternate setting; the others are not
  // looked at.
  const altsetting &alt = pos[n].front();
  exp_streaming s;
  s.number = alt.iface->data[2];
  for (const lsusb_descriptor *d : cs_descriptors(alt)) {
    const fields f(*d, dev, false);
    const size_t len = f.length();
    switch (f.subtype()) {
      case 0x01:
        // A break on a short descriptor skips just that one, and the rest of the interface is
        // still read.
        if (len < 10) break;
        // Keeps the direction bit and the endpoint number and clears the reserved bits between
        // them: 0x81 stays 0x81.
        s.endpoint = uint8_t(f.num("bEndpointAddress") & 0x8F);
        s.terminal_link = uint8_t(f.num("bTerminalLink"));
        s.still_method = uint8_t(f.num("bStillCaptureMethod"));
        break;
      case 0x04:
      case 0x06:
      case 0x10: {
        const uint8_t st = f.subtype();
        // The last field must fit: 11 bytes for MJPEG, 27 for uncompressed, and 28 for frame-based
        // because of bVariableSize at 27.
        if (len < (st == 0x06 ? 11u : st == 0x04 ? 27u : 28u)) break;
        exp_format fmt{};
        fmt.subtype = st;
        fmt.index = uint8_t(f.num("bFormatIndex"));
        fmt.frames_announced = uint8_t(f.num("bNumFrameDescriptors"));
        if (st == 0x06) {
          // An MJPEG descriptor carries no GUID, so the record is expected to hold the four
          // letters and zeros, without the standard tail.
          fmt.guid = {'M', 'J', 'P', 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        } else {
          fmt.guid = f.guid("guidFormat");
          fmt.bpp = uint8_t(f.num("bBitsPerPixel"));
        }
        fmt.default_frame = uint8_t(f.num("bDefaultFrameIndex"));
        fmt.aspect_x = uint8_t(f.num("bAspectRatioX"));
        fmt.aspect_y = uint8_t(f.num("bAspectRatioY"));
        fmt.interlace = uint8_t(f.num("bmInterlaceFlags"));
        fmt.copy_protect = uint8_t(f.num("bCopyProtect"));
        if (st == 0x10) fmt.variable = uint8_t(f.num("bVariableSize"));
        // Formats without these rates hold 20 zeros, so that compare needs no special case.
        fmt.max_mb_per_sec.assign(20, 0);
        s.formats.push_back(fmt);
        break;
      }
      case 0x13:
      case 0x15:
      case 0x16:
      case 0x18: {
        exp_format fmt;
        // A format that is too short is left out, and frames that follow it go to the format
        // before it.
        if (codec_format_from_bytes(d->data, fmt)) s.formats.push_back(fmt);
        break;
      }
      case 0x14:
      case 0x17: {
        exp_frame fr;
        if (!s.formats.empty() && codec_frame_from_bytes(d->data, fr)) s.formats.back().frames.push_back(fr);
        break;
      }
      case 0x05:
      case 0x07:
      case 0x11: {
        // A frame needs a format to belong to, and 26 bytes so that the interval type at 21 or 25
        // is really there.
        if (s.formats.empty() || len < 26) break;
        exp_frame fr{};
        fr.subtype = f.subtype();
        fr.interval_type = uint8_t(f.num("bFrameIntervalType"));
        // Three intervals and a continuous range both need 26 + 12 = 38 bytes; five intervals need
        // 46.
        if (len < 26 + (fr.interval_type ? 4u * fr.interval_type : 12u)) break;
        fr.index = uint8_t(f.num("bFrameIndex"));
        fr.caps = uint8_t(f.num("bmCapabilities"));
        fr.width = uint16_t(f.num("wWidth"));
        fr.height = uint16_t(f.num("wHeight"));
        fr.min_bit_rate = uint32_t(f.num("dwMinBitRate"));
        fr.max_bit_rate = uint32_t(f.num("dwMaxBitRate"));
        fr.default_interval = uint32_t(f.num("dwDefaultFrameInterval"));
        // The frame-based layout has a line size where the others have a buffer size; the one that
        // is missing stays 0.
        if (fr.subtype == 0x11)
          fr.bytes_per_line = uint32_t(f.num("dwBytesPerLine"));
        else
          fr.max_buffer = uint32_t(f.num("dwMaxVideoFrameBufferSize"));
        if (fr.interval_type == 0) {
          fr.min = uint32_t(f.num("dwMinFrameInterval"));
          fr.max = uint32_t(f.num("dwMaxFrameInterval"));
          fr.step = uint32_t(f.num("dwFrameIntervalStep"));
        }
        for (int i = 0; i < fr.interval_type; ++i) fr.intervals.push_back(uint32_t(f.num("dwFrameInterval", i)));
        s.formats.back().frames.push_back(fr);
        break;
      }
      case 0x03: {
        if (s.formats.empty() || len < 5) break;
        exp_still st{};
        st.endpoint = uint8_t(f.num("bEndpointAddress"));
        const size_t sizes = size_t(f.num("bNumImageSizePatterns"));
        // The bCompression lines are the true count (older lsusb misprints
        // bNumCompressionPatterns).
        const size_t comps = f.count("bCompression");
        // With two sizes and one pattern, 6 + 8 + 1 = 15 bytes are needed. A still descriptor that
        // ends sooner is dropped.
        if (len < 6 + 4 * sizes + comps) break;
        for (size_t i = 0; i < sizes; ++i)
          st.sizes.push_back({uint16_t(f.num("wWidth", int(i))), uint16_t(f.num("wHeight", int(i)))});
        for (size_t i = 0; i < comps; ++i) st.compression.push_back(uint8_t(f.num("bCompression", int(i))));
        s.formats.back().stills.push_back(st);
        break;
      }
      default:
        break;
    }
  }
  // Added even when no format was found, so the number of streaming interfaces still has to agree
  // with the library's.
  e.streaming.push_back(s);
}

// Works out what the library should report, without calling it: it finds the control interface,
// reads its descriptors in order, and follows the header to the streaming interfaces. A refusal
// ends it at once with the error code set. The device is null for raw captures, whose descriptors
// are all hex.
expected expect(const lsusb_device *dev, const std::vector<lsusb_descriptor> &descs, uint16_t vendor,
                uint16_t product) {
  expected e;
  e.xu_guids_known = !dev || dev->order != guid_order::unknown;
  // These two products declare their control interface with the vendor class 0xFF. The struct
  // described tests the same ids for the library's flag, so a change here has to be made there
  // too.
  const bool vendor_exception = vendor == 0x199E && (product == 0x8101 || product == 0x8102);
  const auto pos = positions(descs);
  const altsetting *vc = nullptr;
  // The first control interface wins. Class and subclass are read from its first alternate
  // setting.
  for (size_t i = 0; i < pos.size() && !vc; ++i) {
    const lsusb_descriptor &d = *pos[i].front().iface;
    const uint8_t cls = d.data[5], sub = d.data[6];
    if ((cls == 0x0E && sub == 0x01) || (vendor_exception && cls == 0xFF && sub == 0x01)) {
      vc = &pos[i].front();
      // The position in the list, which compare checks against the bInterfaceNumber of the
      // library's record.
      e.number = uint8_t(i);
    }
  }
  if (!vc) {
    e.rc = ZELVO_ERROR_INVALID_DEVICE;
    return e;
  }
  // The interface must also announce an endpoint. Without one the address stays 0.
  if (vc->first_endpoint && vc->iface->data[4] > 0) e.endpoint = vc->first_endpoint->data[2];
  for (const lsusb_descriptor *d : cs_descriptors(*vc)) {
    const fields f(*d, dev, true);
    const size_t len = f.length();
    const uint8_t st = f.subtype();
    // A subtype outside 0x01 to 0x07 makes the whole device refused, not just this descriptor.
    if (st == 0x00 || st > 0x07) {
      e.rc = ZELVO_ERROR_INVALID_DEVICE;
      return e;
    }
    if (st == 0x01 && len >= 12) {
      e.bcd = uint16_t(f.num("bcdUVC"));
      // The clock is taken for versions 1.00 and 1.0a, stays 0 for 1.10 and 1.50, and another
      // version ends the description as not supported.
      if (e.bcd == 0x0100 || e.bcd == 0x010A) {
        e.clock = uint32_t(f.num("dwClockFrequency"));
      } else if (e.bcd != 0x0110 && e.bcd != 0x0150) {
        e.rc = ZELVO_ERROR_NOT_SUPPORTED;
        return e;
      }
      // The list of interfaces runs to the end of the header, so its length decides how many are
      // described.
      for (size_t i = 12; i < len; ++i) expect_streaming(dev, pos, d->data[i], e);
    } else if (st == 0x02 && f.num("wTerminalType") == 0x0201 && len >= 15 + f.num("bControlSize")) {
      // Input terminals of another type than 0x0201, the camera, are left out; compare expects the
      // library to list camera terminals alone.
      e.terminals.push_back({uint8_t(f.num("bTerminalID")), uint16_t(f.num("wObjectiveFocalLengthMin")),
                             uint16_t(f.num("wObjectiveFocalLengthMax")), uint16_t(f.num("wOcularFocalLength")),
                             f.bitmap()});
    } else if (st == 0x04 && len >= 4) {
      e.selectors.push_back({uint8_t(f.num("bUnitID")), 0, 0, {}});
    } else if (st == 0x05 && len >= 8 + f.num("bControlSize")) {
      e.processing.push_back({uint8_t(f.num("bUnitID")), uint8_t(f.num("bSourceID")), f.bitmap(), {}});
    } else if (st == 0x06 && len >= 23 + f.num("bNrInPins") + f.num("bControlSize")) {
      e.extensions.push_back({uint8_t(f.num("bUnitID")), 0, f.bitmap(), f.guid("guidExtensionCode")});
    } else if (st == 0x07 && len >= 7 && len >= 7 + 2 * size_t(d->data[6])) {
      // lsusb prints the encoding unit as hex: bUnitID, bSourceID, iEncoding,
      // bControlSize, bmControls, bmControlsRuntime.
      const size_t n = d->data[6];
      // With a control size of 3 the first bitmap is in bytes 7 to 9 and the second in 10 to 12,
      // which is the 7 + 2 * 3 = 13 bytes checked above.
      e.encoding.push_back({d->data[3], d->data[4], le_at(d->data, 7, n), {}});
      e.encoding_bitmaps.push_back({le_at(d->data, 7, n), le_at(d->data, 7 + n, n)});
    }
  }
  return e;
}

template <typename T>
std::vector<const T *> as_vector(const T *head) {
  // Copies the pointers of a linked list so that it can be counted and indexed; a null head gives
  // an empty vector. The nodes still belong to the library's description.
  std::vector<const T *> out;
  for (; head; head = head->next) out.push_back(head);
  return out;
}

// Walks the library's records and the expected ones side by side. The counts are asserted before a
// list is indexed, so a missing or extra entry stops the comparison instead of reading past the
// end.
void compare(const expected &e, zelvo_error rc, const zelvo_device_info *info) {
  ASSERT_EQ(rc, e.rc);
  // Where a refusal was expected and came, there is no description to look at, and info may be
  // null.
  if (rc != ZELVO_SUCCESS) return;
  const zelvo_control_interface &ci = info->control_interface;
  EXPECT_EQ(ci.bcdUVC, e.bcd);
  EXPECT_EQ(ci.dwClockFrequency, e.clock);
  EXPECT_EQ(ci.bEndpointAddress, e.endpoint);
  EXPECT_EQ(ci.bInterfaceNumber, e.number);

  const auto terms = as_vector(ci.input_terminals);
  ASSERT_EQ(terms.size(), e.terminals.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    SCOPED_TRACE("camera terminal " + std::to_string(i));
    EXPECT_EQ(terms[i]->bTerminalID, e.terminals[i].id);
    EXPECT_EQ(terms[i]->wTerminalType, ZELVO_ITT_CAMERA);
    EXPECT_EQ(terms[i]->wObjectiveFocalLengthMin, e.terminals[i].fmin);
    EXPECT_EQ(terms[i]->wObjectiveFocalLengthMax, e.terminals[i].fmax);
    EXPECT_EQ(terms[i]->wOcularFocalLength, e.terminals[i].ocular);
    EXPECT_EQ(terms[i]->bmControls, e.terminals[i].bitmap);
  }
  const auto pus = as_vector(ci.processing_units);
  ASSERT_EQ(pus.size(), e.processing.size());
  for (size_t i = 0; i < pus.size(); ++i) {
    SCOPED_TRACE("processing unit " + std::to_string(i));
    EXPECT_EQ(pus[i]->bUnitID, e.processing[i].id);
    EXPECT_EQ(pus[i]->bSourceID, e.processing[i].source);
    EXPECT_EQ(pus[i]->bmControls, e.processing[i].bitmap);
  }
  const auto sus = as_vector(ci.selector_units);
  ASSERT_EQ(sus.size(), e.selectors.size());
  for (size_t i = 0; i < sus.size(); ++i) EXPECT_EQ(sus[i]->bUnitID, e.selectors[i].id);
  const auto xus = as_vector(ci.extension_units);
  ASSERT_EQ(xus.size(), e.extensions.size());
  for (size_t i = 0; i < xus.size(); ++i) {
    SCOPED_TRACE("extension unit " + std::to_string(i));
    EXPECT_EQ(xus[i]->bUnitID, e.extensions[i].id);
    EXPECT_EQ(xus[i]->bmControls, e.extensions[i].bitmap);
    // Without a known byte order the bytes of the printed GUID can't be told, so the id and the
    // bitmap have to do.
    if (e.xu_guids_known) {
      EXPECT_EQ(std::vector<uint8_t>(xus[i]->guidExtensionCode, xus[i]->guidExtensionCode + 16), e.extensions[i].guid);
    }
  }

  const auto eus = as_vector(ci.encoding_units);
  ASSERT_EQ(eus.size(), e.encoding.size());
  for (size_t i = 0; i < eus.size(); ++i) {
    SCOPED_TRACE("encoding unit " + std::to_string(i));
    EXPECT_EQ(eus[i]->bUnitID, e.encoding[i].id);
    EXPECT_EQ(eus[i]->bSourceID, e.encoding[i].source);
    EXPECT_EQ(eus[i]->bmControls, e.encoding_bitmaps[i].first);
    EXPECT_EQ(eus[i]->bmControlsRuntime, e.encoding_bitmaps[i].second);
  }

  const auto vss = as_vector(info->streaming_interfaces);
  ASSERT_EQ(vss.size(), e.streaming.size());
  for (size_t i = 0; i < vss.size(); ++i) {
    SCOPED_TRACE("streaming interface " + std::to_string(i));
    const exp_streaming &es = e.streaming[i];
    // Records point back to their parent, and the same check is made for formats, frames and
    // stills. A wrong pointer would mislead code that starts from a frame.
    EXPECT_EQ(vss[i]->device_info, info);
    EXPECT_EQ(vss[i]->bInterfaceNumber, es.number);
    EXPECT_EQ(vss[i]->bEndpointAddress, es.endpoint);
    EXPECT_EQ(vss[i]->bTerminalLink, es.terminal_link);
    EXPECT_EQ(vss[i]->bStillCaptureMethod, es.still_method);
    const auto fmts = as_vector(vss[i]->formats);
    ASSERT_EQ(fmts.size(), es.formats.size());
    for (size_t j = 0; j < fmts.size(); ++j) {
      SCOPED_TRACE("format " + std::to_string(j));
      const exp_format &ef = es.formats[j];
      const zelvo_format_desc *f = fmts[j];
      EXPECT_EQ(f->streaming_interface, vss[i]);
      EXPECT_EQ(f->bDescriptorSubtype, ef.subtype);
      EXPECT_EQ(f->bFormatIndex, ef.index);
      EXPECT_EQ(f->bNumFrameDescriptors, ef.frames_announced);
      EXPECT_EQ(std::vector<uint8_t>(f->guidFormat, f->guidFormat + 16), ef.guid);
      EXPECT_EQ(f->bBitsPerPixel, ef.bpp);
      EXPECT_EQ(f->bDefaultFrameIndex, ef.default_frame);
      EXPECT_EQ(f->bAspectRatioX, ef.aspect_x);
      EXPECT_EQ(f->bAspectRatioY, ef.aspect_y);
      EXPECT_EQ(f->bmInterlaceFlags, ef.interlace);
      EXPECT_EQ(f->bCopyProtect, ef.copy_protect);
      EXPECT_EQ(f->bVariableSize, ef.variable);
      EXPECT_EQ(f->bMaxCodecConfigDelay, ef.config_delay);
      EXPECT_EQ(f->bmSupportedSliceModes, ef.slice_modes);
      EXPECT_EQ(f->bSupportedPartitionCount, ef.partitions);
      EXPECT_EQ(f->bmSupportedSyncFrameTypes, ef.sync_types);
      EXPECT_EQ(f->bResolutionScaling, ef.scaling);
      EXPECT_EQ(f->bmSupportedRateControlModes, ef.rate_modes);
      EXPECT_EQ(std::vector<uint16_t>(f->wMaxMBperSec, f->wMaxMBperSec + 20), ef.max_mb_per_sec);
      const auto frames = as_vector(f->frames);
      ASSERT_EQ(frames.size(), ef.frames.size());
      for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const exp_frame &x = ef.frames[k];
        const zelvo_frame_desc *fr = frames[k];
        EXPECT_EQ(fr->format, f);
        EXPECT_EQ(fr->bDescriptorSubtype, x.subtype);
        EXPECT_EQ(fr->bFrameIndex, x.index);
        EXPECT_EQ(fr->bmCapabilities, x.caps);
        EXPECT_EQ(fr->wWidth, x.width);
        EXPECT_EQ(fr->wHeight, x.height);
        EXPECT_EQ(fr->dwMinBitRate, x.min_bit_rate);
        EXPECT_EQ(fr->dwMaxBitRate, x.max_bit_rate);
        EXPECT_EQ(fr->dwMaxVideoFrameBufferSize, x.max_buffer);
        EXPECT_EQ(fr->dwDefaultFrameInterval, x.default_interval);
        EXPECT_EQ(fr->dwBytesPerLine, x.bytes_per_line);
        EXPECT_EQ(fr->bFrameIntervalType, x.interval_type);
        EXPECT_EQ(fr->dwMinFrameInterval, x.min);
        EXPECT_EQ(fr->dwMaxFrameInterval, x.max);
        EXPECT_EQ(fr->dwFrameIntervalStep, x.step);
        EXPECT_EQ(fr->wSARwidth, x.sar_w);
        EXPECT_EQ(fr->wSARheight, x.sar_h);
        EXPECT_EQ(fr->wProfile, x.profile);
        EXPECT_EQ(fr->bLevelIDC, x.level);
        EXPECT_EQ(fr->wConstrainedToolset, x.toolset);
        EXPECT_EQ(fr->bmSupportedUsages, x.usages);
        EXPECT_EQ(fr->bmCodecCapabilities, x.codec_caps);
        EXPECT_EQ(fr->bmSVCCapabilities, x.svc);
        EXPECT_EQ(fr->bmMVCCapabilities, x.mvc);
        EXPECT_EQ(fr->bmScalabilityCapabilities, x.scalability);
        if (x.interval_type == 0) {
          EXPECT_EQ(fr->discrete_intervals, nullptr);
        } else {
          ASSERT_NE(fr->discrete_intervals, nullptr);
          // Reads one entry past the count on purpose, to check the closing 0: two intervals of
          // 333333 and 666666 must be stored as 333333, 666666, 0.
          std::vector<uint32_t> got(fr->discrete_intervals, fr->discrete_intervals + x.interval_type + 1);
          std::vector<uint32_t> want = x.intervals;
          want.push_back(0);
          EXPECT_EQ(got, want);
        }
      }
      const auto stills = as_vector(f->still_frames);
      ASSERT_EQ(stills.size(), ef.stills.size());
      for (size_t k = 0; k < stills.size(); ++k) {
        SCOPED_TRACE("still " + std::to_string(k));
        const exp_still &x = ef.stills[k];
        EXPECT_EQ(stills[k]->format, f);
        EXPECT_EQ(stills[k]->bEndpointAddress, x.endpoint);
        const auto sizes = as_vector(stills[k]->image_sizes);
        ASSERT_EQ(sizes.size(), x.sizes.size());
        for (size_t m = 0; m < sizes.size(); ++m) {
          // Sizes are numbered from 1, so the first has index 1.
          EXPECT_EQ(sizes[m]->size_index, m + 1);
          EXPECT_EQ(sizes[m]->wWidth, x.sizes[m].first);
          EXPECT_EQ(sizes[m]->wHeight, x.sizes[m].second);
        }
        ASSERT_EQ(stills[k]->bNumCompressionPattern, x.compression.size());
        // No patterns means no array at all, where an array for zero entries would be a
        // difference.
        if (x.compression.empty()) {
          EXPECT_EQ(stills[k]->bCompression, nullptr);
        } else {
          EXPECT_EQ(std::vector<uint8_t>(stills[k]->bCompression, stills[k]->bCompression + x.compression.size()),
                    x.compression);
        }
      }
    }
  }
}

// A description built from configuration bytes, released at scope end.
struct described {
  usb_config cfg;
  // Released in the destructor's body, which runs before cfg is destroyed, so the configuration
  // bytes still exist at that time. Two copies of this object would release the same description
  // twice.
  zelvo_device_info *info = nullptr;
  // Starts as an error, so a configuration that doesn't parse can't pass for a described one.
  zelvo_error rc = ZELVO_ERROR_OTHER;
  described(const std::vector<uint8_t> &bytes, uint16_t vendor, uint16_t product) {
    std::string error;
    const bool ok = cfg.parse(bytes, &error);
    // An EXPECT, because googletest's ASSERT macros can't be used in a constructor; the if below
    // does the stopping.
    EXPECT_TRUE(ok) << error;
    if (ok)
      rc = _zelvo_describe_config(cfg.get(), vendor == 0x199E && (product == 0x8101 || product == 0x8102), &info);
  }
  ~described() { _zelvo_free_described_config(info); }
};

struct dump {
  lsusb_device dev;
  uint16_t vendor = 0, product = 0;
  // A failed parse is recorded here as a test failure, so callers can go on to the next file
  // without reporting it again.
  bool load(const std::string &file) {
    std::string error;
    const bool ok = parse_lsusb(read_text(kShared + "/realcams/" + file), dev, &error);
    EXPECT_TRUE(ok) << error;
    vendor = uint16_t(dev.device.num("idVendor"));
    product = uint16_t(dev.device.num("idProduct"));
    return ok;
  }
};

// Splits raw configuration bytes into descriptors, all "printed as hex".
std::vector<lsusb_descriptor> split(const std::vector<uint8_t> &bytes) {
  std::vector<lsusb_descriptor> out;
  // Steps by the length byte of each descriptor. A length below 2 ends the loop, as 0 would never
  // move on, and so does one that reaches past the end.
  for (size_t i = 0; i + 2 <= bytes.size() && bytes[i] >= 2 && i + bytes[i] <= bytes.size(); i += bytes[i]) {
    lsusb_descriptor d;
    d.kind = "hex";
    // This flag sends fields to the byte offsets and keeps it from using the device, which raw
    // captures don't have.
    d.printed_as_hex = true;
    d.data.assign(bytes.begin() + long(i), bytes.begin() + long(i + bytes[i]));
    out.push_back(d);
  }
  return out;
}

// Counts both the interface and the format from 0, in list order, not by bInterfaceNumber or
// bFormatIndex. Past the end of either list it gives null.
const zelvo_format_desc *nth_format(const zelvo_device_info *info, size_t vs, size_t n) {
  const zelvo_streaming_interface *s = info->streaming_interfaces;
  for (; s && vs; --vs) s = s->next;
  if (!s) return nullptr;
  const zelvo_format_desc *f = s->formats;
  for (; f && n; --n) f = f->next;
  return f;
}

template <typename T>
size_t length_of(const T *head) {
  size_t n = 0;
  for (; head; head = head->next) ++n;
  return n;
}

}  // namespace

// Every dump rebuilds into exactly wTotalLength bytes, which libusb's way of
// filing them accepts with bNumInterfaces interfaces.
TEST(RealCameras, DumpsRebuildIntoWholeConfigurations) {
  const auto files = lsusb_files();
  if (files.empty()) GTEST_SKIP() << "no real-camera dumps in " << kShared;
  // An exact count, so that a collection with a dump missing or added is noticed here.
  EXPECT_EQ(files.size(), 28u);
  for (const auto &file : files) {
    SCOPED_TRACE(file);
    dump d;
    if (!d.load(file)) continue;
    for (size_t c = 0; c < d.dev.configs.size(); ++c) {
      SCOPED_TRACE(c);
      const std::vector<uint8_t> bytes = d.dev.config_bytes(c);
      // Makes sure the 9-byte configuration header is there before the total length and interface
      // count are read from it.
      ASSERT_GE(bytes.size(), 9u);
      // wTotalLength is little-endian: bytes 0x3A, 0x02 stand for 0x023A, which is 570.
      const size_t total = size_t(bytes[2] | (bytes[3] << 8));
      // The Imaging Source camera ends in junk, the last 50 bytes of which
      // lsusb did not print.
      if (file == "lsusb-imagingsource-199e-8302.txt")
        EXPECT_EQ(bytes.size() + 50, total);
      else
        EXPECT_EQ(bytes.size(), total);
      usb_config cfg;
      std::string error;
      ASSERT_TRUE(cfg.parse(bytes, &error)) << error;
      // Byte 4 of the header is bNumInterfaces, so the parser must have found as many interfaces
      // as the camera announces.
      EXPECT_EQ(cfg.get()->bNumInterfaces, bytes[4]);
    }
  }
}

// The heart of it: each camera's description, in each configuration, holds
// what its dump states (or the build is refused where the rules refuse it).
TEST(RealCameras, DescriptionsMatchTheDumps) {
  const auto files = lsusb_files();
  if (files.empty()) GTEST_SKIP() << "no real-camera dumps in " << kShared;
  // These two counts are checked after the loop, so that a run in which the cameras were refused,
  // or the GUID check met nothing, can't pass.
  size_t refused = 0, standard_guids = 0;
  for (const auto &file : files) {
    SCOPED_TRACE(file);
    dump d;
    if (!d.load(file)) continue;
    // The later configurations too: the FaceTime HD keeps its H.264 mode in its second.
    for (size_t c = 1; c < d.dev.configs.size(); ++c) {
      SCOPED_TRACE("configuration " + std::to_string(c));
      // The first configuration is left to the code below, which also needs its description for
      // further checks.
      described more(d.dev.config_bytes(c), d.vendor, d.product);
      compare(expect(&d.dev, d.dev.configs[c], d.vendor, d.product), more.rc, more.info);
    }
    const expected e = expect(&d.dev, d.dev.configs[0], d.vendor, d.product);
    described b(d.dev.config_bytes(0), d.vendor, d.product);
    compare(e, b.rc, b.info);
    if (e.rc != ZELVO_SUCCESS) ++refused;
    // compare has already judged the error code, and without a description there are no lists to
    // walk.
    if (b.rc != ZELVO_SUCCESS) continue;
    // Every accepted camera offers something to stream, and standard format
    // GUIDs come out in wire order (…-0000-0010-8000-00aa00389b71 as a GUID
    // string is 10 00 80 00 00 aa 00 38 9b 71 from byte 6 on), whichever
    // way the dump printed them.
    ASSERT_NE(b.info->streaming_interfaces, nullptr);
    EXPECT_NE(b.info->streaming_interfaces->formats, nullptr);
    // The last eight bytes of a standard format GUID have the same order in text and on the wire,
    // so they identify one even if the fields before them were swapped.
    static const uint8_t tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    for (auto *vs = b.info->streaming_interfaces; vs; vs = vs->next)
      for (auto *f = vs->formats; f; f = f->next)
        if (std::memcmp(f->guidFormat + 8, tail, 8) == 0) {
          // Bytes 6 and 7 come from a 16-bit field of 0x0010... in wire order they must read 10
          // 00, and a GUID left in text order would show 00 10.
          EXPECT_EQ(f->guidFormat[6], 0x10);
          EXPECT_EQ(f->guidFormat[7], 0x00);
          ++standard_guids;
        }
  }
  // Every camera of the collection is one the library describes, the
  // encoding ones included.
  EXPECT_EQ(refused, 0u);
  EXPECT_GT(standard_guids, 20u);
}

// The colour-matching descriptor after each format, as the dump prints it:
// its three codes (the standard's defaults for a format without one) and
// lsusb's names for them.
TEST(RealCameras, ColorMatchingAsTheDumpsStateIt) {
  const auto files = lsusb_files();
  if (files.empty()) GTEST_SKIP() << "no real-camera dumps in " << kShared;
  // Removes spaces from both names before they are compared, so a difference in spacing doesn't
  // count.
  auto strip = [](std::string t) {
    t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
    return t;
  };
  size_t described_formats = 0, named = 0;
  for (const auto &file : files) {
    SCOPED_TRACE(file);
    dump d;
    if (!d.load(file)) continue;
    // (interface, bFormatIndex) -> the codes of the colour-matching descriptor after it.
    std::map<std::pair<int, int>, std::array<int, 3>> stated;
    // The format seen last, which the next colour-matching descriptor belongs to; -1 means none
    // yet.
    std::pair<int, int> format{-1, -1};
    int vs_interface = -1;
    for (const lsusb_descriptor &desc : d.dev.configs[0]) {
      const std::vector<uint8_t> &b = desc.data;
      // Each interface descriptor switches the reading on or off: its number is kept for a
      // streaming interface (class 0x0E, subclass 0x02), and -1 makes the next line pass over
      // everything else.
      if (b.size() >= 7 && b[1] == 0x04) vs_interface = b[5] == 0x0E && b[6] == 0x02 ? b[2] : -1;
      if (vs_interface < 0 || b.size() < 4 || b[1] != 0x24) continue;
      static const std::set<uint8_t> kFormats = {0x04, 0x06, 0x0A, 0x0C, 0x10, 0x12, 0x13, 0x15, 0x16, 0x18};
      // The interface number is part of the key because two streaming interfaces may use the same
      // format index.
      if (kFormats.count(b[2])) format = {vs_interface, b[3]};
      if (b[2] != ZELVO_VS_COLORFORMAT || b.size() < 6 || format.first < 0) continue;
      stated[format] = {b[3], b[4], b[5]};
      const struct {
        const char *field;
        zelvo_color_aspect aspect;
        uint8_t code;
      } names[] = {{"bColorPrimaries", ZELVO_COLOR_PRIMARIES, b[3]},
                   {"bTransferCharacteristics", ZELVO_COLOR_TRANSFER, b[4]},
                   {"bMatrixCoefficients", ZELVO_COLOR_MATRIX, b[5]}};
      for (const auto &n : names) {
        // A descriptor printed as hex has no such field, so its codes are still checked below, but
        // its names are not.
        const lsusb_field *f = desc.field(n.field);
        if (!f) continue;
        // The name stands in parentheses after the number. Searching for the last closing one
        // keeps names that contain parentheses whole.
        const size_t open = f->value.find('('), close = f->value.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        EXPECT_EQ(strip(zelvo_color_matching_name(n.aspect, n.code)), strip(f->value.substr(open + 1, close - open - 1)))
            << n.field << " " << int(n.code);
        ++named;
      }
    }
    described b(d.dev.config_bytes(0), d.vendor, d.product);
    if (b.rc != ZELVO_SUCCESS) continue;
    for (auto *vs = b.info->streaming_interfaces; vs; vs = vs->next)
      for (auto *f = vs->formats; f; f = f->next) {
        uint8_t p = 0, t = 0, m = 0;
        const int has = zelvo_get_color_matching(f, &p, &t, &m);
        // The library's records have to be found under the same pair of interface number and
        // format index.
        auto it = stated.find({vs->bInterfaceNumber, f->bFormatIndex});
        // A format without the descriptor must give 1, 1, 4 and a return value of 0, so a caller
        // can tell defaults from what the camera stated.
        const std::array<int, 3> want = it != stated.end() ? it->second : std::array<int, 3>{1, 1, 4};
        EXPECT_EQ(has, it != stated.end() ? 1 : 0) << "interface " << int(vs->bInterfaceNumber) << " format "
                                                    << int(f->bFormatIndex);
        EXPECT_EQ((std::array<int, 3>{p, t, m}), want)
            << "interface " << int(vs->bInterfaceNumber) << " format " << int(f->bFormatIndex);
        described_formats += it != stated.end();
      }
  }
  // Lower bounds for what was really compared: without them, dumps read as having no colour
  // descriptors would pass in silence.
  EXPECT_GT(described_formats, 20u);
  EXPECT_GT(named, 60u);
}

// The UVC 1.5 cameras that encode on board, with the facts their dumps state
// (the encoding unit and the H.264 descriptors are printed as hex).
TEST(RealCameras, EncodingCamerasAndTheirH264Modes) {
  if (lsusb_files().empty()) GTEST_SKIP() << "no real-camera dumps in " << kShared;
  struct codec_case {
    const char *file;
    size_t config;
    bool encoding_unit;  // 0x0b from 0x04, bmControls and bmControlsRuntime 0x3ecd
    // Interface and format are positions from 0 for nth_format, and frames is the number of frames
    // that format must have.
    size_t vs, format, frames;
    uint16_t width, height, profile;
    uint8_t level;
    uint32_t max_bit_rate;
    size_t intervals;
  };
  const std::vector<codec_case> cases = {
      {"lsusb-microsoft-surface-pro3-07be.txt", 0, true, 1, 0, 22, 1920, 1080, 0x4240, 41, 22000000, 2},
      {"lsusb-microsoft-surface-pro3-07bf.txt", 0, true, 1, 0, 22, 1920, 1080, 0x4240, 41, 22000000, 2},
      {"lsusb-apple-facetime-hd-8600-macbookpro2016.txt", 1, false, 0, 0, 2, 1280, 720, 0x4d00, 51, 20000000, 30},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    dump d;
    ASSERT_TRUE(d.load(c.file));
    // Guards the index below: the FaceTime case uses configuration 1, which exists just when the
    // dump holds at least two.
    ASSERT_GT(d.dev.configs.size(), c.config);
    described b(d.dev.config_bytes(c.config), d.vendor, d.product);
    ASSERT_EQ(b.rc, ZELVO_SUCCESS);
    EXPECT_EQ(b.info->control_interface.bcdUVC, 0x0150);
    const zelvo_encoding_unit *eu = b.info->control_interface.encoding_units;
    if (c.encoding_unit) {
      ASSERT_NE(eu, nullptr);
      // There is exactly one encoding unit.
      EXPECT_EQ(eu->next, nullptr);
      EXPECT_EQ(eu->bUnitID, 0x0b);
      EXPECT_EQ(eu->bSourceID, 0x04);
      EXPECT_EQ(eu->bmControls, 0x3ecdu);
      EXPECT_EQ(eu->bmControlsRuntime, 0x3ecdu);
    } else {
      EXPECT_EQ(eu, nullptr);
    }
    const zelvo_format_desc *f = nth_format(b.info, c.vs, c.format);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bDescriptorSubtype, ZELVO_VS_FORMAT_H264);
    EXPECT_EQ(_format_from_guid(f->guidFormat), ZELVO_FRAME_FORMAT_H264);
    ASSERT_EQ(length_of(f->frames), c.frames);
    // The figures in the case describe the first frame. The others are compared field by field in
    // DescriptionsMatchTheDumps.
    const zelvo_frame_desc *fr = f->frames;
    EXPECT_EQ(fr->bDescriptorSubtype, ZELVO_VS_FRAME_H264);
    EXPECT_EQ(fr->wWidth, c.width);
    EXPECT_EQ(fr->wHeight, c.height);
    EXPECT_EQ(fr->wProfile, c.profile);
    EXPECT_EQ(fr->bLevelIDC, c.level);
    EXPECT_EQ(fr->dwMaxBitRate, c.max_bit_rate);
    // Intervals count units of 100 ns, so 333333 is 33.3 ms, or 30 frames a second.
    EXPECT_EQ(fr->dwDefaultFrameInterval, 333333u);
    ASSERT_EQ(fr->bFrameIntervalType, c.intervals);
    EXPECT_EQ(fr->discrete_intervals[0], 333333u);
    // The entry after the last interval is the closing 0; with 2 intervals that is index 2.
    EXPECT_EQ(fr->discrete_intervals[c.intervals], 0u);
  }
}

// The three bulk cameras whose streaming descriptors follow the endpoint
// (lsusb prints them as "INTERFACE CLASS" hex): counts as their README states.
TEST(RealCameras, BulkCamerasWithDescriptorsBehindTheEndpoint) {
  if (lsusb_files().empty()) GTEST_SKIP() << "no real-camera dumps in " << kShared;
  struct bulk_case {
    const char *file;
    std::vector<std::pair<uint8_t, size_t>> formats;  // subtype, frames
    // The sum over the camera's formats, as the loop below adds them up.
    size_t stills;
  };
  const std::vector<bulk_case> cases = {
      {"lsusb-realtek-5602-dell-xps12-bulk.txt", {{0x04, 10}, {0x06, 10}}, 2},
      {"lsusb-chicony-b42a-bulk.txt", {{0x04, 8}, {0x06, 8}}, 3},
      {"lsusb-microdia-670c-bulk.txt", {{0x06, 3}, {0x04, 6}}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    dump d;
    ASSERT_TRUE(d.load(c.file));
    described b(d.dev.config_bytes(0), d.vendor, d.product);
    ASSERT_EQ(b.rc, ZELVO_SUCCESS);
    // The bytes really sit under the endpoint, not the interface.
    const libusb_interface_descriptor &alt = b.cfg.get()->interface[1].altsetting[0];
    // If the parser filed the bytes under the interface, the description could be right without
    // the path behind the endpoint having been used.
    EXPECT_EQ(alt.extra_length, 0);
    ASSERT_EQ(alt.bNumEndpoints, 1);
    EXPECT_GT(alt.endpoint[0].extra_length, 0);

    const zelvo_streaming_interface *vs = b.info->streaming_interfaces;
    ASSERT_NE(vs, nullptr);
    // The address in the streaming header must name the endpoint that really stands in the
    // descriptor list.
    EXPECT_EQ(vs->bEndpointAddress, alt.endpoint[0].bEndpointAddress);
    ASSERT_EQ(length_of(vs->formats), c.formats.size());
    size_t stills = 0;
    for (size_t i = 0; i < c.formats.size(); ++i) {
      const zelvo_format_desc *f = nth_format(b.info, 0, i);
      EXPECT_EQ(f->bDescriptorSubtype, c.formats[i].first);
      EXPECT_EQ(length_of(f->frames), c.formats[i].second);
      stills += length_of(f->still_frames);
    }
    EXPECT_EQ(stills, c.stills);
  }
}

// Raw captures of two more devices, with the facts their README states.
TEST(RealCameras, RawFixtures) {
  struct fixture_case {
    const char *name;
    uint16_t vendor, product, bcd;
    // May be empty, as for the C310: the loop over it then does nothing, and compare alone checks
    // the formats.
    std::vector<std::pair<uint8_t, size_t>> formats;
  };
  const std::vector<fixture_case> cases = {
      {"logitech-c310", 0x046D, 0x081B, 0x0100, {}},
      {"uvc-gadget-18ec-3290", 0x18EC, 0x3290, 0x0110, {{0x04, 19}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = kShared + "/fixtures/desc-" + c.name;
    const auto device = read_file(base + "-device.bin");
    const auto config = read_file(base + "-config.bin");
    // A skip leaves the whole test and not just this case, so both captures are needed for the
    // test to finish.
    if (device.empty() || config.empty()) GTEST_SKIP() << "no fixtures in " << kShared;
    ASSERT_EQ(device.size(), 18u);
    // The ids are little-endian at bytes 8 and 10 of the device descriptor: 0x6D, 0x04 is vendor
    // 0x046D. This shows that the capture belongs to the device named in the case.
    EXPECT_EQ(device[8] | (device[9] << 8), c.vendor);
    EXPECT_EQ(device[10] | (device[11] << 8), c.product);
    described b(config, c.vendor, c.product);
    // The bytes go two ways: split and expect read them with the tables above, and described has
    // the library read them.
    compare(expect(nullptr, split(config), c.vendor, c.product), b.rc, b.info);
    ASSERT_EQ(b.rc, ZELVO_SUCCESS);
    EXPECT_EQ(b.info->control_interface.bcdUVC, c.bcd);
    for (size_t i = 0; i < c.formats.size(); ++i) {
      const zelvo_format_desc *f = nth_format(b.info, 0, i);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->bDescriptorSubtype, c.formats[i].first);
      EXPECT_EQ(length_of(f->frames), c.formats[i].second);
    }
  }
}

// The gadget numbers all its frames 1: kept as the device states it.
TEST(RealCameras, GadgetKeepsItsDuplicateFrameIndices) {
  const auto config = read_file(kShared + "/fixtures/desc-uvc-gadget-18ec-3290-config.bin");
  if (config.empty()) GTEST_SKIP() << "no fixtures in " << kShared;
  described b(config, 0x18EC, 0x3290);
  ASSERT_EQ(b.rc, ZELVO_SUCCESS);
  const zelvo_format_desc *f = nth_format(b.info, 0, 0);
  ASSERT_NE(f, nullptr);
  // Nineteen frames under one index show that the library neither merges nor renumbers frames that
  // share it.
  ASSERT_EQ(length_of(f->frames), 19u);
  for (auto *fr = f->frames; fr; fr = fr->next) EXPECT_EQ(fr->bFrameIndex, 1);
}

// ---------------------------------------------------------------------------
// End to end: the same cameras as emulated devices, read by the real libusb
// ---------------------------------------------------------------------------

namespace {

// libusb's own filing of the bytes must be the test parser's, or the pure
// tests above would prove nothing about devices.
void expect_same_filing(const libusb_config_descriptor *real, const libusb_config_descriptor *ours) {
  auto same_bytes = [](const unsigned char *a, int na, const unsigned char *b, int nb) {
    // A null pointer counts as no bytes, so null and a pointer with length 0 are the same.
    return std::vector<uint8_t>(a, a + (a ? na : 0)) == std::vector<uint8_t>(b, b + (b ? nb : 0));
  };
  ASSERT_EQ(real->bNumInterfaces, ours->bNumInterfaces);
  EXPECT_TRUE(same_bytes(real->extra, real->extra_length, ours->extra, ours->extra_length));
  for (int i = 0; i < real->bNumInterfaces; ++i) {
    SCOPED_TRACE("interface " + std::to_string(i));
    const libusb_interface &ri = real->interface[i], &oi = ours->interface[i];
    ASSERT_EQ(ri.num_altsetting, oi.num_altsetting);
    for (int a = 0; a < ri.num_altsetting; ++a) {
      SCOPED_TRACE("alt " + std::to_string(a));
      const libusb_interface_descriptor &ra = ri.altsetting[a], &oa = oi.altsetting[a];
      EXPECT_EQ(ra.bInterfaceNumber, oa.bInterfaceNumber);
      EXPECT_EQ(ra.bInterfaceClass, oa.bInterfaceClass);
      EXPECT_TRUE(same_bytes(ra.extra, ra.extra_length, oa.extra, oa.extra_length));
      ASSERT_EQ(ra.bNumEndpoints, oa.bNumEndpoints);
      for (int e = 0; e < ra.bNumEndpoints; ++e) {
        EXPECT_EQ(ra.endpoint[e].bEndpointAddress, oa.endpoint[e].bEndpointAddress);
        EXPECT_TRUE(same_bytes(ra.endpoint[e].extra, ra.endpoint[e].extra_length, oa.endpoint[e].extra,
                               oa.endpoint[e].extra_length));
      }
    }
  }
}

// Gives these tests a suite name of their own on top of the shared fixture.
class EmulatedRealCameras : public device_fixture::EmulatedCameras {};

}  // namespace

// Every dump and fixture as an emulated device: libusb files the bytes as
// the test parser does, and zelvo_get_device_info, through libusb and the
// device summary, builds the description the dump states.
TEST_F(EmulatedRealCameras, DescriptionsThroughLibusb) {
  // What one emulated device needs, with the description expected for it. The expectation holds
  // values and no pointers into the dump, so moving a camera into the vector doesn't disturb it.
  struct camera {
    std::string name;
    std::vector<uint8_t> device, config;
    std::vector<std::vector<uint8_t>> more_configs;
    expected want;
    std::unique_ptr<lsusb_device> dev;
  };
  std::vector<camera> cams;
  for (const auto &file : lsusb_files()) {
    dump d;
    if (!d.load(file)) continue;
    camera c;
    c.name = file;
    c.device = d.dev.device_bytes();
    c.config = d.dev.config_bytes(0);
    // The Imaging Source dump lacks the end of its junk: state the length
    // that is there, so libusb reads no more than exists.
    c.config[2] = uint8_t(c.config.size());
    // The high byte of the length: for 570 bytes, 0x3A goes into byte 2 and 0x02 here. A dump that
    // is complete gets back the value it had.
    c.config[3] = uint8_t(c.config.size() >> 8);
    for (size_t k = 1; k < d.dev.configs.size(); ++k) c.more_configs.push_back(d.dev.config_bytes(k));
    c.dev = std::make_unique<lsusb_device>(d.dev);
    c.want = expect(c.dev.get(), c.dev->configs[0], d.vendor, d.product);
    cams.push_back(std::move(c));
  }
  for (const char *name : {"logitech-c310", "uvc-gadget-18ec-3290"}) {
    camera c;
    c.name = name;
    c.device = read_file(kShared + "/fixtures/desc-" + name + "-device.bin");
    c.config = read_file(kShared + "/fixtures/desc-" + name + "-config.bin");
    // A capture that is missing is left out without a failure, and the dumps are still tested.
    if (c.device.size() != 18 || c.config.empty()) continue;
    c.want = expect(nullptr, split(c.config), uint16_t(c.device[8] | c.device[9] << 8),
                    uint16_t(c.device[10] | c.device[11] << 8));
    cams.push_back(std::move(c));
  }
  if (cams.empty()) GTEST_SKIP() << "no real-camera data in " << kShared;

  std::vector<zelvo_emu::Device *> emulated;
  // Devices are added in the order of cams, so entry i of both vectors is the same camera in the
  // loop further down.
  for (const auto &c : cams) {
    zelvo_emu::DeviceSpec spec = zelvo_emu::DeviceSpec::from_bytes(c.device, c.config);
    // The later configurations are emulated as well, but the comparisons below read the first.
    for (const auto &more : c.more_configs) spec.configs.push_back(more);
    emulated.push_back(&add_spec(std::move(spec), c.name));
  }
  // Called once the devices have been added, so that the library's device list can hold them all.
  init();
  for (size_t i = 0; i < cams.size(); ++i) {
    SCOPED_TRACE(cams[i].name);
    zelvo_device *dev = find(*emulated[i]);
    if (!dev) continue;
    libusb_config_descriptor *real = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(dev->usb_device, 0, &real), 0);
    usb_config ours;
    // The same bytes through the test's own parser, so a difference can come just from how libusb
    // files them.
    ASSERT_TRUE(ours.parse(cams[i].config));
    expect_same_filing(real, ours.get());
    libusb_free_config_descriptor(real);

    zelvo_device_info *info = nullptr;
    const zelvo_error rc = zelvo_get_device_info(dev, &info);
    compare(cams[i].want, rc, info);
    // A failed assertion in compare leaves compare alone, so the description is released here in
    // that case too.
    if (rc == ZELVO_SUCCESS) {
      ASSERT_NE(info->config_descriptor, nullptr);
      EXPECT_EQ(info->config_descriptor->bNumInterfaces, cams[i].config[4]);
      zelvo_free_device_info(info);
    } else {
      // On an error the caller gets no description and has nothing to release.
      EXPECT_EQ(info, nullptr);
    }
    // Gives back the reference to the device that find returned, after the description built from
    // it has been released.
    zelvo_unref_device(dev);
  }
}
