// Descriptor builder, device specs, fixtures and the emulator's own parser.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "emu_internal.h"

namespace zelvo_emu {

using namespace detail;

namespace uvc {
// {XXXXXXXX-0000-0010-8000-00AA00389B71} with the FourCC in front.
#define ZELVO_FOURCC_GUID(a, b, c, d) \
  Guid{a, b, c, d, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}
const Guid GUID_YUY2 = ZELVO_FOURCC_GUID('Y', 'U', 'Y', '2');
const Guid GUID_UYVY = ZELVO_FOURCC_GUID('U', 'Y', 'V', 'Y');
const Guid GUID_NV12 = ZELVO_FOURCC_GUID('N', 'V', '1', '2');
const Guid GUID_MJPG = ZELVO_FOURCC_GUID('M', 'J', 'P', 'G');
const Guid GUID_H264 = ZELVO_FOURCC_GUID('H', '2', '6', '4');
const Guid GUID_VP80 = ZELVO_FOURCC_GUID('V', 'P', '8', '0');
const Guid GUID_HEVC = ZELVO_FOURCC_GUID('H', 'E', 'V', 'C');
#undef ZELVO_FOURCC_GUID
}  // namespace uvc

// The fields go out in wire order and add up to the 18 in the length byte. with_ids() and
// with_strings() later patch this layout in place, at offsets 8 and 10 for the ids and 14 to 16
// for the string indexes.
Bytes DeviceDescriptor::bytes() const {
  Bytes b{18, 0x01};
  put16(b, bcdUSB);
  b.insert(b.end(), {bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0});
  put16(b, idVendor);
  put16(b, idProduct);
  put16(b, bcdDevice);
  b.insert(b.end(), {iManufacturer, iProduct, iSerialNumber, bNumConfigurations});
  return b;
}

// ---------------------------------------------------------------- ConfigBuilder

ConfigBuilder& ConfigBuilder::add(Kind kind, Bytes bytes) {
  // A configuration descriptor has to come first, because build() patches its totals at the front
  // of the output. A chain that starts with something else gets a default one here.
  if (items_.empty() && kind != Kind::Config) config();
  items_.push_back({kind, std::move(bytes)});
  return *this;
}

ConfigBuilder& ConfigBuilder::config(uint8_t value, uint8_t attributes, uint8_t max_power) {
  // The zeros at offsets 2 to 4 hold the total length and the interface count, which build() fills
  // in once every item is known.
  items_.push_back({Kind::Config, {9, 0x02, 0, 0, 0, value, 0, attributes, max_power}});
  return *this;
}

ConfigBuilder& ConfigBuilder::iad(uint8_t first, uint8_t count, uint8_t cls, uint8_t sub,
                                  uint8_t iFunction) {
  return add(Kind::Iad, {8, 0x0B, first, count, cls, sub, 0x00, iFunction});
}

ConfigBuilder& ConfigBuilder::interface(uint8_t number, uint8_t alt, uint8_t cls, uint8_t sub,
                                        uint8_t proto, uint8_t iInterface) {
  // The endpoint count at offset 4 stays 0 until build() counts the endpoint items that follow
  // this one.
  return add(Kind::Interface, {9, 0x04, number, alt, 0, cls, sub, proto, iInterface});
}

ConfigBuilder& ConfigBuilder::endpoint(uint8_t address, uint8_t attributes,
                                       uint16_t wMaxPacketSize, uint8_t interval) {
  Bytes b{7, 0x05, address, attributes};
  put16(b, wMaxPacketSize);
  b.push_back(interval);
  return add(Kind::Endpoint, b);
}

ConfigBuilder& ConfigBuilder::ss_companion(uint8_t max_burst, uint8_t attributes,
                                           uint16_t bytes_per_interval) {
  // Call this straight after the endpoint it describes: parse_config() attaches a companion to the
  // last endpoint seen in the current alternate setting.
  Bytes b{6, 0x30, max_burst, attributes};
  put16(b, bytes_per_interval);
  return add(Kind::Other, b);
}

// Raw bytes are stored as Kind::Other, so build() adds their size to the enclosing totals but
// never counts them as an interface, endpoint, format or frame, whatever type byte they carry.
ConfigBuilder& ConfigBuilder::raw(Bytes bytes) { return add(Kind::Other, std::move(bytes)); }

ConfigBuilder& ConfigBuilder::vc_interface(uint8_t number, uint8_t iInterface) {
  return interface(number, 0, 0x0E, 0x01, 0x00, iInterface);
}

ConfigBuilder& ConfigBuilder::vc_header(uint16_t bcdUVC, uint32_t clock,
                                        std::vector<uint8_t> streaming) {
  // Remembered because processing_unit() picks its layout by this version, so the header has to be
  // added before the processing unit.
  bcdUVC_ = bcdUVC;
  Bytes b{uint8_t(12 + streaming.size()), 0x24, uvc::VC_HEADER};
  put16(b, bcdUVC);
  // Placeholder for the total length at offset 5; build() replaces it with the size of the whole
  // class-specific run.
  put16(b, 0);
  put32(b, clock);
  b.push_back(uint8_t(streaming.size()));
  b.insert(b.end(), streaming.begin(), streaming.end());
  return add(Kind::VcHeader, b);
}

ConfigBuilder& ConfigBuilder::input_terminal(uint8_t id, uint16_t type, Bytes extra) {
  Bytes b{uint8_t(8 + extra.size()), 0x24, uvc::VC_INPUT_TERMINAL, id};
  put16(b, type);
  b.insert(b.end(), {0x00, 0x00});  // bAssocTerminal, iTerminal
  b.insert(b.end(), extra.begin(), extra.end());
  return add(Kind::Other, b);
}

ConfigBuilder& ConfigBuilder::camera_terminal(uint8_t id, Bytes bmControls, uint16_t focal_min,
                                              uint16_t focal_max, uint16_t ocular) {
  // The fields after the common terminal part take 7 bytes plus the control bitmap. Three bitmap
  // bytes give 10 here, and input_terminal() adds its 8 for a descriptor of 18 bytes.
  Bytes extra;
  put16(extra, focal_min);
  put16(extra, focal_max);
  put16(extra, ocular);
  extra.push_back(uint8_t(bmControls.size()));
  extra.insert(extra.end(), bmControls.begin(), bmControls.end());
  return input_terminal(id, 0x0201, extra);
}

ConfigBuilder& ConfigBuilder::processing_unit(uint8_t id, uint8_t source, Bytes bmControls,
                                              uint16_t max_multiplier, uint8_t video_standards) {
  // bmVideoStandards exists from UVC 1.1 on.
  const bool standards = bcdUVC_ >= 0x0110;
  // Two control bytes make 11 bytes before UVC 1.1 and 12 from then on. The length and the
  // optional last byte depend on the same flag and must change together.
  Bytes b{uint8_t(9 + bmControls.size() + (standards ? 1 : 0)), 0x24, uvc::VC_PROCESSING_UNIT, id,
          source};
  put16(b, max_multiplier);
  b.push_back(uint8_t(bmControls.size()));
  b.insert(b.end(), bmControls.begin(), bmControls.end());
  b.push_back(0);  // iProcessing
  if (standards) b.push_back(video_standards);
  return add(Kind::Other, b);
}

ConfigBuilder& ConfigBuilder::selector_unit(uint8_t id, std::vector<uint8_t> sources) {
  Bytes b{uint8_t(6 + sources.size()), 0x24, uvc::VC_SELECTOR_UNIT, id,
          uint8_t(sources.size())};
  b.insert(b.end(), sources.begin(), sources.end());
  b.push_back(0);  // iSelector
  return add(Kind::Other, b);
}

ConfigBuilder& ConfigBuilder::extension_unit(uint8_t id, const uvc::Guid& guid,
                                             uint8_t num_controls, std::vector<uint8_t> sources,
                                             Bytes bmControls) {
  // The 24 fixed bytes include the 16 of the GUID and the three count bytes; one source and two
  // control bytes make 27.
  Bytes b{uint8_t(24 + sources.size() + bmControls.size()), 0x24, uvc::VC_EXTENSION_UNIT, id};
  b.insert(b.end(), guid.begin(), guid.end());
  b.push_back(num_controls);
  b.push_back(uint8_t(sources.size()));
  b.insert(b.end(), sources.begin(), sources.end());
  b.push_back(uint8_t(bmControls.size()));
  b.insert(b.end(), bmControls.begin(), bmControls.end());
  b.push_back(0);  // iExtension
  return add(Kind::Other, b);
}

ConfigBuilder& ConfigBuilder::output_terminal(uint8_t id, uint8_t source, uint16_t type) {
  Bytes b{9, 0x24, uvc::VC_OUTPUT_TERMINAL, id};
  put16(b, type);
  b.insert(b.end(), {0x00, source, 0x00});
  return add(Kind::Other, b);
}

ConfigBuilder& ConfigBuilder::status_endpoint(uint8_t address, uint16_t wMaxPacketSize,
                                              uint8_t interval) {
  // The class-specific endpoint descriptor has to follow the interrupt endpoint it extends. Add
  // both while the control interface is the current one, since parse_config() looks for the status
  // endpoint there.
  endpoint(address, 0x03, wMaxPacketSize, interval);
  Bytes b{5, 0x25, 0x03};
  put16(b, wMaxPacketSize);
  return add(Kind::Other, b);
}

ConfigBuilder& ConfigBuilder::vs_interface(uint8_t number, uint8_t alt, uint8_t iInterface) {
  return interface(number, alt, 0x0E, 0x02, 0x00, iInterface);
}

ConfigBuilder& ConfigBuilder::vs_input_header(uint8_t endpoint, uint8_t terminal_link,
                                              uint8_t still_method, uint8_t trigger_support,
                                              uint8_t trigger_usage, Bytes bmaControls,
                                              uint8_t bmInfo) {
  // bNumFormats and the bmaControls size are settled in build(), when the formats are known.
  Bytes b{13, 0x24, uvc::VS_INPUT_HEADER, 0};
  put16(b, 0);
  // The trailing 1 is the size of one bmaControls entry. build() relies on it when it pads the
  // array with one byte per format.
  b.insert(b.end(), {endpoint, bmInfo, terminal_link, still_method, trigger_support,
                     trigger_usage, 1});
  b.insert(b.end(), bmaControls.begin(), bmaControls.end());
  b[0] = uint8_t(b.size());
  return add(Kind::VsHeader, b);
}

ConfigBuilder& ConfigBuilder::format_uncompressed(uint8_t index, const uvc::Guid& guid,
                                                  uint8_t bpp, uint8_t default_frame) {
  // frame() takes its descriptor subtype and its bits per pixel from the format added last, so
  // each format must be followed by its own frames before the next format starts.
  frame_subtype_ = uvc::VS_FRAME_UNCOMPRESSED;
  format_bpp_ = bpp;
  Bytes b{27, 0x24, uvc::VS_FORMAT_UNCOMPRESSED, index, 0};
  b.insert(b.end(), guid.begin(), guid.end());
  b.insert(b.end(), {bpp, default_frame, 0, 0, 0, 0});
  return add(Kind::Format, b);
}

ConfigBuilder& ConfigBuilder::format_mjpeg(uint8_t index, uint8_t default_frame, uint8_t flags) {
  frame_subtype_ = uvc::VS_FRAME_MJPEG;
  // Compressed frames have no fixed pixel size; 16 bits per pixel serves to size the buffer, so
  // 640x480 gets 614400 bytes. parse_config() assumes the same figure.
  format_bpp_ = 16;
  return add(Kind::Format,
             {11, 0x24, uvc::VS_FORMAT_MJPEG, index, 0, flags, default_frame, 0, 0, 0, 0});
}

ConfigBuilder& ConfigBuilder::format_frame_based(uint8_t index, const uvc::Guid& guid, uint8_t bpp,
                                                 uint8_t default_frame, uint8_t variable_size) {
  frame_subtype_ = uvc::VS_FRAME_FRAME_BASED;
  format_bpp_ = bpp;
  Bytes b{28, 0x24, uvc::VS_FORMAT_FRAME_BASED, index, 0};
  b.insert(b.end(), guid.begin(), guid.end());
  b.insert(b.end(), {bpp, default_frame, 0, 0, 0, 0, variable_size});
  return add(Kind::Format, b);
}

ConfigBuilder& ConfigBuilder::frame(const FrameSpec& f) {
  const bool frame_based = frame_subtype_ == uvc::VS_FRAME_FRAME_BASED;
  const bool discrete = !f.intervals.empty();
  // Bytes in one uncompressed frame: 640 * 480 * 16 / 8 = 614400. The bit rates and the default
  // buffer size below are derived from it.
  const uint32_t size = uint32_t(f.width) * f.height * format_bpp_ / 8;
  // With no default given, the first listed interval is used, or the minimum when the intervals
  // are a continuous range.
  const uint32_t def = f.default_interval ? f.default_interval
                                          : (discrete ? f.intervals[0] : f.min_interval);
  Bytes b{0, 0x24, frame_subtype_, f.index, f.capabilities};
  put16(b, f.width);
  put16(b, f.height);
  put32(b, size * 8);        // dwMinBitRate: one frame per second
  put32(b, size * 8 * 30);   // dwMaxBitRate
  // Frame-based descriptors have no buffer size field and carry bytes per line after the interval
  // count instead. Both layouts therefore reach the interval data at offset 26, which
  // parse_config() depends on.
  if (!frame_based) put32(b, f.max_buffer ? f.max_buffer : size);
  put32(b, def);
  // A count of 0 marks a continuous range, which is read back as minimum, maximum and step; any
  // other count announces a list of that many intervals.
  b.push_back(discrete ? uint8_t(f.intervals.size()) : 0);
  if (frame_based) put32(b, f.bytes_per_line);
  put_intervals(b, f);
  // The length is known only now that the intervals are appended. Three discrete intervals give 26
  // + 12 = 38.
  b[0] = uint8_t(b.size());
  return add(Kind::Frame, b);
}

ConfigBuilder& ConfigBuilder::still_frame(uint8_t endpoint,
                                          std::vector<std::pair<uint16_t, uint16_t>> sizes,
                                          Bytes compression) {
  // Added after a format's frames. As Kind::Other it does not end the frame count that build()
  // makes for the format.
  Bytes b{0, 0x24, uvc::VS_STILL_IMAGE_FRAME, endpoint, uint8_t(sizes.size())};
  for (auto& s : sizes) {
    put16(b, s.first);
    put16(b, s.second);
  }
  b.push_back(uint8_t(compression.size()));
  b.insert(b.end(), compression.begin(), compression.end());
  b[0] = uint8_t(b.size());
  return add(Kind::Other, b);
}

ConfigBuilder& ConfigBuilder::color_matching(uint8_t primaries, uint8_t transfer, uint8_t matrix) {
  return add(Kind::Other, {6, 0x24, uvc::VS_COLORFORMAT, primaries, transfer, matrix});
}

ConfigBuilder& ConfigBuilder::iso_endpoint(uint8_t address, uint16_t wMaxPacketSize,
                                           uint8_t interval) {
  return endpoint(address, 0x05, wMaxPacketSize, interval);  // isochronous, asynchronous
}

ConfigBuilder& ConfigBuilder::bulk_endpoint(uint8_t address, uint16_t wMaxPacketSize) {
  return endpoint(address, 0x02, wMaxPacketSize, 0);
}

ConfigBuilder& ConfigBuilder::fix_total_length(uint16_t value) {
  // The override belongs to the item added last, so call this directly after that item. It takes
  // effect for the configuration, the control header and the streaming input header; other kinds
  // ignore it. On an empty builder nothing happens.
  if (!items_.empty()) items_.back().fixed_total = value;
  return *this;
}

ConfigBuilder& ConfigBuilder::fix_count(uint8_t value) {
  // Works like fix_total_length(), for the interface count of a configuration, the endpoint count
  // of an interface, the format count of an input header or the frame count of a format. It lets a
  // test describe a device whose counts do not match its descriptors.
  if (!items_.empty()) items_.back().fixed_count = value;
  return *this;
}

Bytes ConfigBuilder::build() const {
  // All patching is done on a copy, so build() can be called repeatedly and the chain can be
  // extended in between.
  std::vector<Item> items = items_;
  if (items.empty() || items[0].kind != Kind::Config) items.insert(items.begin(), {Kind::Config, {9, 0x02, 0, 0, 0, 1, 0, 0x80, 250}});
  auto is_cs = [](const Item& it) { return it.bytes.size() >= 2 && it.bytes[1] == 0x24; };
  std::vector<int> interface_numbers;
  for (size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    // The result is one past the last item of the run, or items.size() when nothing stops it. The
    // stopping item itself is excluded.
    auto until = [&](auto stop) {  // items after i up to the first that stops
      size_t j = i + 1;
      while (j < items.size() && !stop(items[j])) ++j;
      return j;
    };
    auto set_count = [&](size_t off, int computed) {
      // A negative fixed_count means no override; otherwise the fixed value wins, even when it is
      // 0. Items too short to hold the field are left unchanged.
      if (it.bytes.size() > off) it.bytes[off] = uint8_t(it.fixed_count >= 0 ? it.fixed_count : computed);
    };
    auto set_total = [&](size_t off, size_t computed) {
      if (it.bytes.size() > off + 1)
        set16(&it.bytes[off], uint16_t(it.fixed_total >= 0 ? it.fixed_total : computed));
    };
    switch (it.kind) {
      case Kind::Interface: {
        if (it.bytes.size() > 2) {
          int n = it.bytes[2];
          bool seen = false;
          // Alternate settings repeat their interface number, and the configuration counts
          // interfaces, not settings. Each number is therefore recorded once: interface 0 plus
          // interface 1 with four settings gives 2.
          for (int x : interface_numbers) seen |= x == n;
          if (!seen) interface_numbers.push_back(n);
        }
        // The next interface item, which may be another alternate setting of the same interface,
        // ends the run, so each setting gets its own endpoint count.
        size_t end = until([](const Item& x) { return x.kind == Kind::Interface || x.kind == Kind::Iad; });
        int eps = 0;
        for (size_t j = i + 1; j < end; ++j) eps += items[j].kind == Kind::Endpoint;
        set_count(4, eps);
        break;
      }
      case Kind::VcHeader: {
        size_t end = i + 1;
        // The run ends at the first endpoint or interface, which keeps the status endpoint and its
        // class-specific companion out of the total.
        while (end < items.size() && (is_cs(items[end]) || items[end].kind == Kind::Other) &&
               items[end].kind != Kind::Endpoint)
          ++end;
        // Only the class-specific run counts; raw bytes inside it count too.
        size_t total = 0;
        // The sum starts at the header itself. The default camera's control descriptors at a
        // version below 1.1 give 13 + 18 + 11 + 9 = 51.
        for (size_t j = i; j < end; ++j) total += items[j].bytes.size();
        set_total(5, total);
        break;
      }
      case Kind::VsHeader: {
        // Formats, frames, still image and colour descriptors all belong to the header's total,
        // while the endpoint after them does not.
        size_t end = until([](const Item& x) {
          return x.kind == Kind::Interface || x.kind == Kind::Iad || x.kind == Kind::Endpoint;
        });
        size_t total = 0;
        int formats = 0;
        for (size_t j = i; j < end; ++j) {
          total += items[j].bytes.size();
          formats += items[j].kind == Kind::Format;
        }
        // bmaControls: one byte per format.
        if (it.bytes.size() >= 13) {
          size_t have = it.bytes.size() - 13;
          // The sum above used the old header size, so the padding is added to it. A header of 13
          // bytes with two formats grows to 15, and the total grows by 2. An array that is already
          // long enough is kept as it is.
          if (have < size_t(formats)) {
            it.bytes.resize(13 + formats, 0);
            total += formats - have;
          }
          it.bytes[0] = uint8_t(it.bytes.size());
        }
        set_count(3, formats);
        set_total(4, total);
        break;
      }
      case Kind::Format: {
        // Still image and colour descriptors are Kind::Other and are passed over, so frames added
        // after them still count for this format.
        size_t end = until([](const Item& x) { return x.kind != Kind::Frame && x.kind != Kind::Other; });
        int frames = 0;
        for (size_t j = i + 1; j < end; ++j) {
          if (items[j].kind == Kind::Format) break;
          frames += items[j].kind == Kind::Frame;
        }
        set_count(4, frames);
        break;
      }
      default:
        break;
    }
  }
  Bytes out;
  for (auto& it : items) out.insert(out.end(), it.bytes.begin(), it.bytes.end());
  // The configuration is patched last, in the joined output, because padding an input header
  // changes the overall size. The item's own bytes were already copied, so changing them here
  // would have no effect.
  Item& cfg = items[0];
  if (out.size() >= 9) {
    set16(&out[2], uint16_t(cfg.fixed_total >= 0 ? cfg.fixed_total : out.size()));
    out[4] = uint8_t(cfg.fixed_count >= 0 ? cfg.fixed_count : int(interface_numbers.size()));
  }
  return out;
}

// ---------------------------------------------------------------- DeviceSpec

DeviceSpec DeviceSpec::from_bytes(Bytes device, Bytes config) {
  // The bytes are stored as given, without parsing or checking, so captured or deliberately
  // malformed descriptors stay exactly as they are.
  DeviceSpec s;
  s.device = std::move(device);
  s.configs.push_back(std::move(config));
  return s;
}

DeviceSpec& DeviceSpec::with_strings(std::string manufacturer, std::string product,
                                     std::string serial) {
  // Use the indexes the device descriptor names; give it 1, 2, 3 where it has none.
  uint8_t idx[3] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) {
    // A device descriptor shorter than 18 bytes has no index fields to read or patch; the strings
    // are then filed under 1, 2 and 3.
    if (device.size() >= 18) {
      // Index 0 means that the device has no such string, so it must be replaced before a host
      // would ask for one.
      if (!device[14 + i]) device[14 + i] = uint8_t(i + 1);
      idx[i] = device[14 + i];
    }
  }
  strings[idx[0]] = std::move(manufacturer);
  strings[idx[1]] = std::move(product);
  strings[idx[2]] = std::move(serial);
  return *this;
}

DeviceSpec& DeviceSpec::with_ids(uint16_t vid, uint16_t pid) {
  // The ids occupy bytes 8 to 11; a shorter descriptor is left unchanged.
  if (device.size() >= 12) {
    set16(&device[8], vid);
    set16(&device[10], pid);
  }
  return *this;
}

static bool read_file(const std::string& path, Bytes* out) {
  // Failure means that the file could not be opened. An empty file succeeds and yields no bytes.
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool load_fixture(const std::string& dir, const std::string& name, DeviceSpec* out) {
  Bytes dev, cfg;
  // Both files are read into locals first, so *out keeps its old value when either one cannot be
  // opened.
  if (!read_file(dir + "/" + name + "-device.bin", &dev) ||
      !read_file(dir + "/" + name + "-config.bin", &cfg))
    return false;
  *out = DeviceSpec::from_bytes(std::move(dev), std::move(cfg));
  return true;
}

CameraOptions many_settings_camera() {
  CameraOptions o;
  // These are raw wMaxPacketSize values: bits 0 to 10 give the packet size and bits 11 and 12 the
  // extra transactions per microframe. 0x0C00 is 2 * 1024 = 2048 bytes and 0x1400 is 3 * 1024 =
  // 3072.
  o.iso_packet_sizes = {0x0080, 0x0100, 0x0200, 0x0320, 0x0400, 0x0C00, 0x1400};
  return o;
}

DeviceSpec default_camera(const CameraOptions& o) {
  DeviceDescriptor dd;
  dd.idVendor = o.vid;
  dd.idProduct = o.pid;
  ConfigBuilder c;
  // The order of this chain matters: the control header sets the version for the processing unit,
  // each format sets up the frames after it, and endpoints join the interface setting added last.
  c.config()
      .iad(0, 2)
      .vc_interface(DEFAULT_VC_IF)
      .vc_header(o.bcdUVC, o.clock, {DEFAULT_VS_IF})
      .camera_terminal(DEFAULT_CT_ID, {0x0A, 0x00, 0x00})        // AE mode, exposure time abs
      .processing_unit(DEFAULT_PU_ID, DEFAULT_CT_ID, {0x03, 0x00}) // brightness, contrast
      .output_terminal(DEFAULT_OT_ID, DEFAULT_PU_ID)
      .status_endpoint(DEFAULT_STATUS_EP)
      .vs_interface(DEFAULT_VS_IF, 0)
      .vs_input_header(DEFAULT_VIDEO_EP, DEFAULT_OT_ID, 2, 1, 0)
      .format_uncompressed(1, uvc::GUID_YUY2, 16, 1)
      .frame({1, 640, 480, {333333, 666666, 1000000}})
      .frame({2, 320, 240, {333333, 666666}})
      .still_frame(0, {{640, 480}, {320, 240}})
      .color_matching()
      .format_mjpeg(2, 1)
      .frame({1, 640, 480, {333333, 666666}})
      .frame({2, 1280, 720, {333333, 666666}})
      .still_frame(0, {{1280, 720}})
      .color_matching();
  if (o.bulk) {
    // The last interface added is setting 0 of the streaming interface, so the bulk endpoint lands
    // there and no further settings are needed.
    c.bulk_endpoint(DEFAULT_VIDEO_EP, 512);
  } else {
    uint8_t alt = 1;
    // Settings are numbered from 1 in the order of the sizes. Setting 0 keeps no endpoint, so an
    // idle camera reserves no periodic bandwidth.
    for (uint16_t size : o.iso_packet_sizes) c.vs_interface(DEFAULT_VS_IF, alt++).iso_endpoint(DEFAULT_VIDEO_EP, size);
  }
  DeviceSpec s = DeviceSpec::from_bytes(dd.bytes(), c.build());
  s.with_strings(o.manufacturer, o.product, o.serial);
  auto le16 = [](int v) { return Bytes{uint8_t(v & 0xFF), uint8_t((v >> 8) & 0xFF)}; };
  auto le32 = [](uint32_t v) {
    return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  };
  // Each control has its own width: one byte for AE mode, four for exposure and two for brightness
  // and contrast, all little-endian. The 0x09 of AE mode is the bits 0x01 and 0x08 combined.
  s.controls = {
      {DEFAULT_CT_ID, 0x02, {0x08}, {0x01}, {0x08}, {0x09}, {0x08}, 0x03, true},     // AE mode: manual, aperture priority
      {DEFAULT_CT_ID, 0x04, le32(156), le32(3), le32(2047), le32(1), le32(156), 0x0F},  // exposure
      {DEFAULT_PU_ID, 0x02, le16(128), le16(0), le16(255), le16(1), le16(128), 0x03},   // brightness
      {DEFAULT_PU_ID, 0x03, le16(32), le16(0), le16(95), le16(1), le16(32), 0x03},      // contrast
  };
  // Exposure time is the camera's own in auto and aperture priority mode.
  s.auto_rules = {{DEFAULT_CT_ID, 0x02, 0x02 | 0x08, DEFAULT_CT_ID, 0x04}};
  return s;
}

// ---------------------------------------------------------------- parsing

namespace detail {

Bytes string_descriptor(const std::string& utf8) {
  Bytes b{0, 0x03};
  // USB strings are UTF-16LE behind a one-byte length, so longer text is cut at 254 bytes, that is
  // 126 code units after the two header bytes.
  for (size_t i = 0; i < utf8.size() && b.size() + 2 <= 254;) {
    uint32_t c = uint8_t(utf8[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Strips the marker bits of a UTF-8 lead byte, leaving 5, 4 or 3 payload bits. For C3 A9 this
    // gives 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
    if (extra) c &= 0x3F >> extra;
    ++i;
    for (int k = 0; k < extra && i < utf8.size(); ++k, ++i) c = (c << 6) | (uint8_t(utf8[i]) & 0x3F);
    // Characters above 0xFFFF would need a surrogate pair; each becomes one question mark instead.
    if (c > 0xFFFF) c = '?';
    put16(b, uint16_t(c));
  }
  b[0] = uint8_t(b.size());
  return b;
}

// Walks the descriptors by their length bytes and keeps the current interface setting and format
// as context for those that follow. A malformed length ends the walk, and whatever was found
// before it is still returned.
ConfigInfo parse_config(const Bytes& cfg) {
  ConfigInfo info;
  if (cfg.size() >= 9) info.value = cfg[5];
  int cur_if = -1;
  AltInfo* alt = nullptr;
  FormatInfo* format = nullptr;
  bool frames_ok = false;  // frame descriptors belong to the format just seen
  size_t pos = 0;
  while (pos + 2 <= cfg.size()) {
    const uint8_t len = cfg[pos];
    // A length below 2 cannot cover the header, and 0 would never advance. A descriptor running
    // past the end is dropped, so the reads below need only check len.
    if (len < 2 || pos + len > cfg.size()) break;
    const uint8_t* d = &cfg[pos];
    const uint8_t type = d[1];
    if (type == 0x04 && len >= 9) {
      cur_if = d[2];
      info.interfaces[cur_if].push_back({d[3], d[5], d[6], {}});
      // Taken again after every push_back, because growing the vector may move its elements. The
      // same holds for the format pointer below.
      alt = &info.interfaces[cur_if].back();
      if (alt->cls == 0x0E && alt->subclass == 0x01 && info.vc_interface < 0) info.vc_interface = cur_if;
      // Frames may not attach to a format from an earlier interface setting.
      format = nullptr;
    } else if (type == 0x05 && len >= 7 && alt) {
      EndpointInfo ep;
      ep.address = d[2];
      ep.attributes = d[3];
      ep.wMaxPacketSize = get16(d + 4);
      ep.interval = d[6];
      alt->endpoints.push_back(ep);
      // The first interrupt IN endpoint on the first control interface is the status endpoint;
      // later ones do not replace it.
      if (cur_if == info.vc_interface && ep.type() == 3 && (ep.address & 0x80) && !info.status_endpoint)
        info.status_endpoint = ep.address;
    } else if (type == 0x30 && len >= 6 && alt && !alt->endpoints.empty()) {
      alt->endpoints.back().ss_bytes_per_interval = get16(d + 4);
    } else if (type == 0x24 && len >= 3 && alt && alt->cls == 0x0E) {
      const uint8_t sub = d[2];
      if (alt->subclass == 0x01) {
        if (sub == uvc::VC_HEADER && len >= 12) {
          info.bcdUVC = get16(d + 3);
          info.clock = get32(d + 7);
        }
      } else if (alt->subclass == 0x02) {
        // Keyed by interface number, so all alternate settings of one streaming interface share
        // one entry.
        StreamingInfo& vs = info.streaming[cur_if];
        if (sub == uvc::VS_INPUT_HEADER && len >= 13) {
          vs.endpoint = d[6];
          vs.terminal_link = d[8];
          vs.still_method = d[9];
        } else if ((sub == uvc::VS_FORMAT_UNCOMPRESSED && len >= 27) ||
                   (sub == uvc::VS_FORMAT_FRAME_BASED && len >= 28) ||
                   (sub == uvc::VS_FORMAT_MJPEG && len >= 11)) {
          FormatInfo f;
          f.index = d[3];
          f.subtype = sub;
          if (sub == uvc::VS_FORMAT_MJPEG) {
            // MJPEG format descriptors carry no GUID, so one is supplied and callers can treat all
            // formats alike.
            f.guid = uvc::GUID_MJPG;
            f.bpp = 16;
            f.default_frame = d[6];
          } else {
            std::copy(d + 5, d + 21, f.guid.begin());
            f.bpp = d[21];
            f.default_frame = d[22];
          }
          vs.formats.push_back(f);
          format = &vs.formats.back();
          frames_ok = true;
        } else if ((sub == uvc::VS_FRAME_UNCOMPRESSED || sub == uvc::VS_FRAME_MJPEG ||
                    sub == uvc::VS_FRAME_FRAME_BASED) && len >= 26 && format && frames_ok) {
          FrameInfo fr;
          fr.index = d[3];
          fr.width = get16(d + 5);
          fr.height = get16(d + 7);
          const bool fb = sub == uvc::VS_FRAME_FRAME_BASED;
          size_t at = 26;
          uint8_t n;
          if (fb) {
            fr.default_interval = get32(d + 17);
            n = d[21];
          } else {
            fr.max_buffer = get32(d + 17);
            fr.default_interval = get32(d + 21);
            n = d[25];
          }
          if (n) {
            // The list is bounded by the descriptor's length as well as its count: a count of 3 in
            // 34 bytes yields two intervals.
            for (uint8_t k = 0; k < n && at + 4 <= len; ++k, at += 4) fr.intervals.push_back(get32(d + at));
          } else if (at + 12 <= len) {
            fr.min_interval = get32(d + at);
            fr.max_interval = get32(d + at + 4);
            fr.step = get32(d + at + 8);
          }
          // Covers frame-based descriptors, which have no buffer size field, and others that
          // report 0.
          if (!fr.max_buffer) fr.max_buffer = uint32_t(fr.width) * fr.height * format->bpp / 8;
          format->frames.push_back(fr);
        } else if (parse_codec_descriptor(d, len, vs, format, frames_ok)) {
        } else if (sub == uvc::VS_STILL_IMAGE_FRAME && len >= 5 && format) {
          const uint8_t n = d[4];
          // A later still image descriptor for the same format replaces the earlier sizes.
          format->still_sizes.clear();
          for (size_t k = 0; k < n && 5 + 4 * k + 4 <= len; ++k)
            format->still_sizes.push_back({get16(d + 5 + 4 * k), get16(d + 7 + 4 * k)});
        }
      }
    }
    // Unknown types are skipped whole by their own length.
    pos += len;
  }
  return info;
}

}  // namespace detail
}  // namespace zelvo_emu
