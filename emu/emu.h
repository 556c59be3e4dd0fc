// zelvo_emu: an emulated USB Video Class camera for tests, benchmarks and demos.
//
// The real libusb (Linux backend) talks to devices defined here through umockdev:
// umockdev's testbed provides sysfs/udev entries and the /dev/bus/usb node, and
// this library answers the usbdevfs ioctls on that node. The process must run
// with libumockdev-preload.so in LD_PRELOAD (umockdev-wrapper does that).
//
//   zelvo_emu::Bench bench;                          // before libusb_init
//   auto& cam = bench.add(zelvo_emu::default_camera());
//   ... libusb_init / zelvo_init, enumerate, open ...
//   cam.uvc().set(DEFAULT_CT_ID, 0x04 /* exposure time */, uvc::GET_CUR, {1, 0, 0, 0});
//   cam.on_request(0xA1, uvc::GET_CUR, 0x0200, 0x0200, [](auto&, auto&) { return Reply::stall(); });
//   cam.queue_status({0x01, 0x02, 0x00, 0x02, 0x00, 0x10});
//   cam.video().fps(30).frames(5);                   // payloads on the streaming endpoint
//   cam.control_log();                               // every setup packet and data stage
//   cam.unplug();                                    // device gone: ENODEV, URBs reap -ESHUTDOWN
//   cam.video().clock({.frequency = 1000000, .drift_ppm = 300});  // PTS/SCR from the camera's clock
//   cam.jitter({.max = 4ms, .bus_paced = true});    // host completions late by 0..4 ms
//   cam.video().capture_times();                     // when each frame was really taken
//
// Descriptors:
//   ConfigBuilder writes a configuration descriptor in call order and fills in
//   the counts and total lengths (config wTotalLength, bNumInterfaces,
//   bNumEndpoints, VC/VS header wTotalLength, bNumFormats,
//   bNumFrameDescriptors) unless a test fixes them; raw() inserts any bytes,
//   so malformed descriptors are easy. DeviceSpec holds device descriptor,
//   configuration bytes, strings and bus placement; load_fixture() reads the
//   captured .bin files; default_camera() is a YUYV+MJPEG camera with a camera
//   terminal, a processing unit and a status endpoint.
//
// Control requests (the SETUP of every control URB and of USBDEVFS_CONTROL)
// go through, in order: per-request responders (on_request), general
// responders (on_control, newest first), the standard requests (descriptors,
// strings with LANGID table, configuration, interface, status, features), the
// UVC model (UvcModel: byte map keyed by (entity, selector, request), probe and
// commit state of every streaming interface, still probe/commit/trigger), and
// finally a stall.
//
// Endpoints: IN data comes from the endpoint's queue (queue_in) first, then
// from its Source: video() installs the UVC payload generator (VideoSource)
// on a streaming endpoint, set_source any other. An IN URB stays pending
// until its data is there; the emulator decides at reap time. OUT data is
// recorded (out_data). Faults: fail_submit, fail_transfers, unplug.
//
// ZELVO_EMU_TRACE=1 in the environment prints every ioctl with its result.
//
// The emulator puts its own poll() in front of libc's, so that libusb's event
// loop sleeps until an URB of an emulated node can be reaped (umockdev's node
// would otherwise always poll ready and the loop would spin).
//
// Threads: the ioctls are answered on umockdev's worker thread, URBs may also
// be settled in the poll() of libusb's event thread. Every public method is
// safe to call from any thread; responders and sources run with the device
// lock held (they may call the Device's methods, not block on other threads).
//
// Programs that are not tests: Bench::start_default_cameras(n) in-process, or
// tools/zelvo-emu-run [--cameras N] [--fps R] [--bulk] [--frames N]
// [--unplug-after N] [--replug FRAMES:MS] [--profile uvc15|4k] -- program args..., which
// preloads libzelvo_emu_preload.so so that any program sees N default cameras
// streaming the test picture (VideoSource::picture) at the negotiated frame rate.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zelvo_emu {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- constants
namespace uvc {
enum : uint8_t {
  SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83,
  GET_RES = 0x84, GET_LEN = 0x85, GET_INFO = 0x86, GET_DEF = 0x87,
};
enum : uint8_t {  // VideoStreaming interface control selectors
  VS_PROBE_CONTROL = 0x01, VS_COMMIT_CONTROL = 0x02,
  VS_STILL_PROBE_CONTROL = 0x03, VS_STILL_COMMIT_CONTROL = 0x04,
  VS_STILL_IMAGE_TRIGGER_CONTROL = 0x05,
};
enum : uint8_t {  // class-specific descriptor subtypes
  VC_HEADER = 0x01, VC_INPUT_TERMINAL = 0x02, VC_OUTPUT_TERMINAL = 0x03,
  VC_SELECTOR_UNIT = 0x04, VC_PROCESSING_UNIT = 0x05, VC_EXTENSION_UNIT = 0x06,
  VS_INPUT_HEADER = 0x01, VS_STILL_IMAGE_FRAME = 0x03,
  VS_FORMAT_UNCOMPRESSED = 0x04, VS_FRAME_UNCOMPRESSED = 0x05,
  VS_FORMAT_MJPEG = 0x06, VS_FRAME_MJPEG = 0x07, VS_COLORFORMAT = 0x0D,
  VS_FORMAT_FRAME_BASED = 0x10, VS_FRAME_FRAME_BASED = 0x11,
  VC_ENCODING_UNIT = 0x07,
  VS_FORMAT_H264 = 0x13, VS_FRAME_H264 = 0x14, VS_FORMAT_H264_SIMULCAST = 0x15,
  VS_FORMAT_VP8 = 0x16, VS_FRAME_VP8 = 0x17, VS_FORMAT_VP8_SIMULCAST = 0x18,
};
// Payload header bits.
enum : uint8_t {
  HDR_FID = 0x01, HDR_EOF = 0x02, HDR_PTS = 0x04, HDR_SCR = 0x08,
  HDR_STI = 0x20, HDR_ERR = 0x40, HDR_EOH = 0x80,
};
using Guid = std::array<uint8_t, 16>;
extern const Guid GUID_YUY2, GUID_UYVY, GUID_NV12, GUID_MJPG, GUID_H264, GUID_VP80, GUID_HEVC;
}  // namespace uvc

enum class Speed { Low, Full, High, Super, SuperPlus };

// ---------------------------------------------------------------- descriptors
struct DeviceDescriptor {
  uint16_t bcdUSB = 0x0200;
  uint8_t bDeviceClass = 0xEF, bDeviceSubClass = 0x02, bDeviceProtocol = 0x01;  // IAD
  uint8_t bMaxPacketSize0 = 64;
  uint16_t idVendor = 0x1d6b, idProduct = 0x0102, bcdDevice = 0x0100;
  uint8_t iManufacturer = 1, iProduct = 2, iSerialNumber = 3;
  uint8_t bNumConfigurations = 1;
  Bytes bytes() const;
};

// One frame descriptor (uncompressed, MJPEG or frame-based: the type follows
// the format it is added under). Empty `intervals` means continuous.
struct FrameSpec {
  uint8_t index = 1;
  uint16_t width = 640, height = 480;
  std::vector<uint32_t> intervals = {333333};
  uint32_t min_interval = 333333, max_interval = 666666, step = 333333;  // continuous
  uint32_t default_interval = 0;   // 0: first interval / min_interval
  uint32_t max_buffer = 0;         // 0: width * height * bpp / 8 (not for frame-based)
  uint32_t bytes_per_line = 0;     // frame-based only
  uint8_t capabilities = 0;
};

struct CodecFrameSpec;

// Writes a configuration descriptor in call order.
class ConfigBuilder {
 public:
  ConfigBuilder& config(uint8_t value = 1, uint8_t attributes = 0x80, uint8_t max_power = 250);
  ConfigBuilder& iad(uint8_t first, uint8_t count, uint8_t cls = 0x0E, uint8_t sub = 0x03,
                     uint8_t iFunction = 0);
  ConfigBuilder& interface(uint8_t number, uint8_t alt, uint8_t cls, uint8_t sub,
                           uint8_t proto = 0, uint8_t iInterface = 0);
  ConfigBuilder& endpoint(uint8_t address, uint8_t attributes, uint16_t wMaxPacketSize,
                          uint8_t interval = 1);
  ConfigBuilder& ss_companion(uint8_t max_burst, uint8_t attributes, uint16_t bytes_per_interval);
  ConfigBuilder& raw(Bytes bytes);   // any bytes, counted in the enclosing totals

  // VideoControl
  ConfigBuilder& vc_interface(uint8_t number = 0, uint8_t iInterface = 0);
  ConfigBuilder& vc_header(uint16_t bcdUVC, uint32_t clock, std::vector<uint8_t> streaming);
  ConfigBuilder& camera_terminal(uint8_t id, Bytes bmControls, uint16_t focal_min = 0,
                                 uint16_t focal_max = 0, uint16_t ocular = 0);
  ConfigBuilder& input_terminal(uint8_t id, uint16_t type, Bytes extra = {});
  ConfigBuilder& processing_unit(uint8_t id, uint8_t source, Bytes bmControls,
                                 uint16_t max_multiplier = 0, uint8_t video_standards = 0);
  ConfigBuilder& selector_unit(uint8_t id, std::vector<uint8_t> sources);
  ConfigBuilder& extension_unit(uint8_t id, const uvc::Guid& guid, uint8_t num_controls,
                                std::vector<uint8_t> sources, Bytes bmControls);
  ConfigBuilder& output_terminal(uint8_t id, uint8_t source, uint16_t type = 0x0101);
  // Interrupt IN endpoint followed by the class-specific interrupt endpoint.
  ConfigBuilder& status_endpoint(uint8_t address = 0x83, uint16_t wMaxPacketSize = 16,
                                 uint8_t interval = 8);

  // VideoStreaming
  ConfigBuilder& vs_interface(uint8_t number, uint8_t alt = 0, uint8_t iInterface = 0);
  // bmaControls: one byte per format (bControlSize 1); filled with zeros when short.
  ConfigBuilder& vs_input_header(uint8_t endpoint, uint8_t terminal_link, uint8_t still_method = 0,
                                 uint8_t trigger_support = 0, uint8_t trigger_usage = 0,
                                 Bytes bmaControls = {}, uint8_t bmInfo = 0);
  ConfigBuilder& format_uncompressed(uint8_t index, const uvc::Guid& guid, uint8_t bpp = 16,
                                     uint8_t default_frame = 1);
  ConfigBuilder& format_mjpeg(uint8_t index, uint8_t default_frame = 1, uint8_t flags = 1);
  ConfigBuilder& format_frame_based(uint8_t index, const uvc::Guid& guid, uint8_t bpp = 16,
                                    uint8_t default_frame = 1, uint8_t variable_size = 1);
  ConfigBuilder& frame(const FrameSpec& f);
  ConfigBuilder& still_frame(uint8_t endpoint, std::vector<std::pair<uint16_t, uint16_t>> sizes,
                             Bytes compression = {});
  ConfigBuilder& color_matching(uint8_t primaries = 1, uint8_t transfer = 1, uint8_t matrix = 4);
  // Isochronous IN endpoint; wMaxPacketSize may carry the high-bandwidth bits 11-12.
  ConfigBuilder& iso_endpoint(uint8_t address, uint16_t wMaxPacketSize, uint8_t interval = 1);
  ConfigBuilder& bulk_endpoint(uint8_t address, uint16_t wMaxPacketSize = 512);

  // Fix a computed field of the descriptor written last (for malformed tests):
  // the value replaces what build() would compute.
  ConfigBuilder& fix_total_length(uint16_t value);   // config, VC header or VS header
  ConfigBuilder& fix_count(uint8_t value);           // bNumInterfaces/bNumEndpoints/bNumFormats/bNumFrameDescriptors

  Bytes build() const;

  // UVC 1.5 codec descriptors (uvc15.cpp): the encoding unit (bControlSize 3),
  // H.264 and VP8 formats (or their simulcast forms) and their frames.
  ConfigBuilder& encoding_unit(uint8_t id, uint8_t source, uint32_t bmControls, uint32_t bmControlsRuntime);
  ConfigBuilder& format_h264(uint8_t index, uint8_t default_frame = 1, bool simulcast = false);
  ConfigBuilder& format_vp8(uint8_t index, uint8_t default_frame = 1, bool simulcast = false);
  ConfigBuilder& codec_frame(const CodecFrameSpec& f);  // H.264 or VP8, after the format

 private:
  enum class Kind { Config, Iad, Interface, Endpoint, VcHeader, VsHeader, Format, Frame, Other };
  struct Item {
    Kind kind;
    Bytes bytes;
    int fixed_total = -1;
    int fixed_count = -1;
  };
  ConfigBuilder& add(Kind kind, Bytes bytes);
  std::vector<Item> items_;
  uint8_t frame_subtype_ = uvc::VS_FRAME_UNCOMPRESSED;
  uint8_t format_bpp_ = 16;
  uint16_t bcdUVC_ = 0x0110;
};

// A frame of an H.264 or VP8 format: the common fields, then the codec's.
struct CodecFrameSpec {
  FrameSpec frame;                 // index, size, intervals (no max_buffer, bytes_per_line, capabilities)
  uint16_t profile = 0x4240;       // H.264: profile_idc << 8 | constraint flags (constrained baseline)
  uint8_t level = 30;              // H.264
  uint32_t usages = 0x00000001;    // bmSupportedUsages: real-time
  uint16_t capabilities = 0;
  uint32_t min_bit_rate = 100000, max_bit_rate = 4000000;
};

// A control of the UVC model's byte map, preset when the device is added.
struct ControlDef {
  uint8_t entity, selector;
  Bytes cur, min, max, res, def;
  uint8_t info = 0x03;
  // GET_RES is a bitmap of the values it takes, one bit each (the auto-exposure
  // mode); otherwise SET_CUR must lie within GET_MIN..GET_MAX on a GET_RES step.
  bool res_is_bitmap = false;
  // The widths of its fields in wire order, each checked on its own; empty:
  // one number of the whole length.
  std::vector<uint8_t> fields = {};
};

// An automatic mode and a control it takes over: while the mode's current
// value has a bit of `auto_bits`, the governed control's GET_INFO shows it
// disabled (D2), as real cameras do.
struct AutoRule {
  uint8_t entity, selector;        // the mode (its first byte is looked at)
  uint8_t auto_bits;               // values that are automatic for the governed control
  uint8_t governed_entity, governed_selector;
};

struct DeviceSpec {
  Bytes device;                           // device descriptor (18 bytes, or anything)
  std::vector<Bytes> configs;             // full configuration descriptors
  std::map<uint8_t, std::string> strings; // index -> text (UTF-8, ASCII expected)
  std::vector<uint16_t> langids = {0x0409};
  Speed speed = Speed::High;
  int busnum = 0, devnum = 0;             // 0: assigned by the Bench (bus 1; addresses as the kernel's,
                                          // 2..127 per bus round robin, a removed device's free again)
  std::map<int, std::string> drivers;     // interface -> bound kernel driver
  uint32_t bulk_payload_size = 0;         // dwMaxPayloadTransferSize offered for bulk streaming (0: 16384)
  bool full_range_yuv = false;            // the test picture's YUV in full range (as JPEG), not 16..235
  uint32_t probe_clock = 0;               // dwClockFrequency of the probe block (0: the VC header's)
  std::vector<ControlDef> controls;       // preset byte map of the UVC model
  // The device streams the test picture at the negotiated frame rate from
  // the moment it is added, as a real camera would, until the test first
  // asks for its video(): that call hands over a fresh source (the byte
  // pattern, as fast as taken) for the test to set up. false: no video until
  // video() is called.
  bool stream_picture = false;
  std::vector<AutoRule> auto_rules;       // the UVC model's automatic modes

  static DeviceSpec from_bytes(Bytes device, Bytes config);
  DeviceSpec& with_strings(std::string manufacturer, std::string product, std::string serial);
  DeviceSpec& with_ids(uint16_t vid, uint16_t pid);  // patches the device descriptor
};

// Reads <dir>/<name>-device.bin and <dir>/<name>-config.bin; false if missing.
bool load_fixture(const std::string& dir, const std::string& name, DeviceSpec* out);

// A camera: IAD, VC interface 0 (UVC `bcdUVC`, camera terminal 1, processing
// unit 2, output terminal 3, status endpoint 0x83), VS interface 1 (endpoint
// 0x81) with YUYV 640x480/320x240 and MJPEG 640x480/1280x720 formats, a still
// frame descriptor, and isochronous alternate settings 1..3 of 1024, 2048 and
// 3072 bytes per microframe (or one bulk alternate setting when `bulk`).
struct CameraOptions {
  uint16_t bcdUVC = 0x0110;
  uint16_t vid = 0x1d6b, pid = 0x0102;
  std::string manufacturer = "Zelvo", product = "Emulated Camera", serial = "ZELVO0001";
  bool bulk = false;
  uint32_t clock = 48000000;
  // wMaxPacketSize (with the high-bandwidth bits) of isochronous alternate
  // settings 1, 2, ...: 1024, 2x1024 and 3x1024 bytes per microframe.
  std::vector<uint16_t> iso_packet_sizes = {0x0400, 0x0C00, 0x1400};
  // DeviceSpec::stream_picture: the camera sends its test picture without
  // further set-up; false keeps it silent until the test calls video().
  bool stream_picture = true;
  // The controls of a typical webcam (webcam.cpp) instead of AE mode, exposure,
  // brightness and contrast alone.
  bool webcam_controls = false;
  // The test picture's YUYV/UYVY in full range instead of limited (16..235)
  // as cameras send it; either way with a colour-matching descriptor (BT.601).
  bool full_range_yuv = false;
};
// A camera with the many small settings real ones have: 128, 256, 512, 800,
// 1024, 2x1024 and 3x1024 bytes per microframe.
CameraOptions many_settings_camera();
DeviceSpec default_camera(const CameraOptions& o = {});
// default_camera() with webcam_controls: the camera terminal's and processing
// unit's bmControls and their controls, with ranges and steps as webcams state
// them: AE mode (manual and aperture priority; GET_RES 0x09), AE priority,
// exposure 3..2047, focus 0..250 by 5 and auto focus, pan/tilt +-180000 by
// 3600, privacy; brightness -64..64 by 4, contrast 0..95, hue -180..180,
// saturation 0..100, white balance 2800..6500 K by 10 and its auto mode, power
// line frequency 0..2 (no auto), the analog lock status (get-only). Automatic
// modes govern exposure, focus and white balance.
Bytes webcam_ct_controls();  // bmControls of the camera terminal
Bytes webcam_pu_controls();  // and of the processing unit
void add_webcam_controls(DeviceSpec& spec, uint8_t ct_id, uint8_t pu_id);
// Entity ids of default_camera().
enum : uint8_t { DEFAULT_CT_ID = 1, DEFAULT_PU_ID = 2, DEFAULT_OT_ID = 3 };
enum : uint8_t { DEFAULT_VC_IF = 0, DEFAULT_VS_IF = 1, DEFAULT_VIDEO_EP = 0x81, DEFAULT_STATUS_EP = 0x83 };

// A UVC 1.5 camera that encodes on board: VC interface 0 (camera terminal 1,
// processing unit 2, encoding unit 4 with every control, output terminal 3),
// VS interface 1 (endpoint 0x81, isochronous alternate settings as
// default_camera's) with
//   format 1  H.264 (VS_FORMAT_H264):         frame 1 320x240, frame 2 640x480
//   format 2  frame-based H.264 (its GUID):   frame 1 320x180, frame 2 640x360
//   format 3  VP8:                            frame 1 320x240
//   format 4  H.264 simulcast:                frame 1 320x240
//   format 5  frame-based HEVC:               frame 1 320x240
// every frame at 30 and 15 fps. The encoding unit's controls are preset in
// the byte map (UVC15_EU_CONTROLS lists their selectors and lengths).
DeviceSpec uvc15_camera(CameraOptions o = {});
enum : uint8_t { UVC15_EU_ID = 4 };

// The encoding unit's bmControls and bmControlsRuntime in uvc15_camera().
constexpr uint32_t UVC15_EU_CONTROLS = 0x0FFFFF, UVC15_EU_RUNTIME = 0x0007C0;

// A SuperSpeed camera (bcdUSB 3.0, Speed::Super) of the current high end,
// entities and interfaces as default_camera's:
//   format 1  MJPEG:  frame 1 3840x2160, frame 2 1920x1080, at 60 and 30 fps
//   format 2  YUYV:   frame 1 3840x2160 at 30 and 15 fps, frame 2 1920x1080 at 60 and 30 fps
// over isochronous alternate settings 1..3 of 16, 32 and 48 packets of 1024
// bytes per 125 us interval (SuperSpeed companions), or one bulk endpoint of
// 1024-byte packets when `bulk`.
DeviceSpec uvc4k_camera(CameraOptions o = {});

// Real H.264 access units (Annex B, one per frame, the first an IDR with its
// parameter sets), encoded at test time by the x264 program from a moving
// picture; every `keyint` frames an IDR. Empty when x264 is missing or fails
// (`error` says why). Encoded once per argument set.
std::vector<Bytes> h264_access_units(uint16_t width, uint16_t height, int frames, int keyint = 10,
                                     std::string* error = nullptr);
// The same in HEVC, made by the x265 program: every IDR with its VPS, SPS
// and PPS, an access unit delimiter before every picture.
std::vector<Bytes> hevc_access_units(uint16_t width, uint16_t height, int frames, int keyint = 10,
                                     std::string* error = nullptr);

class Device;
// Makes the camera's video real H.264 or HEVC at whatever H.264 or HEVC mode
// is committed: access units of h264_access_units() or hevc_access_units() at
// the committed frame's size, in a cycle of 30 that starts with an IDR. Other
// formats keep the pattern.
void stream_encoded_video(Device& d, uint8_t vs_if = DEFAULT_VS_IF);

// Runs a program found on PATH (x264, x265, ffprobe, ffmpeg) to its end, without the
// preloads of this process (umockdev's, a sanitizer runtime), stdin empty.
struct ProgramResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it could not start
  std::string out, err;
};
ProgramResult run_program(const std::vector<std::string>& argv);

// ---------------------------------------------------------------- buses
// Each bus has a speed and a budget of periodic payload bytes per service
// interval (125 us microframe at high and SuperSpeed, 1 ms frame at full and
// low speed). An isochronous alternate setting costs its endpoints' bytes per
// interval, averaged over their period (bInterval); interrupt endpoints are
// not counted. Where the bus refuses a setting that does not fit:
//   AtSetInterface (xHCI): SETINTERFACE fails with ENOSPC, the old setting stays;
//   AtFirstSubmit (EHCI): SETINTERFACE succeeds, the endpoint's first
//   SUBMITURB fails with ENOSPC until the setting fits.
// Alternate setting 0, RELEASEINTERFACE, closing the node and unplugging give
// the bandwidth back. Devices sit on the bus of their DeviceSpec::busnum; a
// bus that was not set runs at the speed of the device on it.
enum class Refusal { AtSetInterface, AtFirstSubmit };
struct BusOptions {
  Speed speed = Speed::High;
  size_t budget = 0;  // 0: default_budget(speed)
  Refusal refusal = Refusal::AtSetInterface;
};
// 80% of the interval for periodic transfers: 6000 bytes per microframe at
// high speed, 1200 per frame at full speed (150 at low speed); SuperSpeed
// 90% of 5 Gb/s per microframe: 56250.
size_t default_budget(Speed s);

// ---------------------------------------------------------------- control requests
struct Setup {
  uint8_t bmRequestType = 0, bRequest = 0;
  uint16_t wValue = 0, wIndex = 0, wLength = 0;
  bool in() const { return bmRequestType & 0x80; }
  uint8_t selector() const { return wValue >> 8; }
  uint8_t entity() const { return wIndex >> 8; }
  uint8_t interface() const { return wIndex & 0xFF; }
};

struct Reply {
  enum Kind { Data, Stall, Pass, Silent, Held };
  Kind kind = Data;
  Bytes data;       // IN: reply bytes, cut to wLength (fewer = short reply, none = zero-length)
  uint8_t request_error = 0;  // with Stall: the request error code; 0: the device's (request_error_code)
  static Reply bytes(Bytes b) { return {Data, std::move(b)}; }
  static Reply ok() { return {Data, {}}; }
  static Reply stall() { return {Stall, {}}; }
  // A stall with the request error code it leaves (0x04 out of range, ...).
  static Reply stall(uint8_t request_error) { return {Stall, {}, request_error}; }
  static Reply pass() { return {Pass, {}}; }   // not mine: try the next stage
  static Reply silent() { return {Silent, {}}; }  // never answered: the URB waits until discarded
  static Reply held() { return {Held, {}}; }  // answered when the test says: Device::answer_held
};
using Responder = std::function<Reply(const Setup&, const Bytes& out_data)>;

struct ControlRecord {
  Setup setup;
  Bytes data;          // OUT: the data stage sent; IN: the bytes returned
  bool stalled = false;
};

class Device;
class UvcModel;
class VideoSource;
namespace detail {
Reply uvc_class_request(UvcModel& m, const Setup& s, const Bytes& out);
void device_still_triggered(Device& d, uint8_t vs_if);
}

// The default UVC camera behind class requests.
class UvcModel {
 public:
  // Byte map: the reply to (entity, selector, request). Entity 0 means the
  // VideoControl interface itself. SET_CUR on a mapped control stores into
  // its GET_CUR entry; GET_LEN defaults to the size of GET_CUR, GET_INFO to 0x03.
  void set(uint8_t entity, uint8_t selector, uint8_t request, Bytes value);
  void define(uint8_t entity, uint8_t selector, Bytes cur, Bytes min, Bytes max, Bytes res,
              Bytes def, uint8_t info = 0x03);
  void stall(uint8_t entity, uint8_t selector, uint8_t request);  // this request stalls
  // Behaviour of a real camera (uvc_controls.cpp): SET_CUR of a defined
  // control outside GET_MIN..GET_MAX or off the GET_RES step stalls with
  // request error code 0x04 (out of range) and changes nothing (controls of
  // 1, 2 or 4 bytes per field, signed when GET_MIN > GET_MAX read unsigned);
  // one whose GET_RES is a bitmap takes only single bits of it; automatic modes
  // disable what they govern. check_ranges(false) accepts any value again.
  void res_is_bitmap(uint8_t entity, uint8_t selector);
  void field_widths(uint8_t entity, uint8_t selector, std::vector<uint8_t> widths);
  void auto_rule(const AutoRule& rule);
  void check_ranges(bool on);
  Bytes get(uint8_t entity, uint8_t selector, uint8_t request) const;
  // The same for requests to any interface (wIndex = entity << 8 | iface), e.g.
  // a streaming interface's probe: mapped entries win over the probe model.
  void set_at(uint16_t wIndex, uint8_t selector, uint8_t request, Bytes value);
  void stall_at(uint16_t wIndex, uint8_t selector, uint8_t request);
  void clear();  // drop the byte map (the probe state stays)

  // Probe/commit blocks (wire layout, length by bcdUVC) of streaming interface `vs_if`.
  Bytes probe(uint8_t vs_if) const;
  Bytes commit(uint8_t vs_if) const;
  bool committed(uint8_t vs_if) const;
  Bytes still_probe(uint8_t vs_if) const;
  Bytes still_commit(uint8_t vs_if) const;
  int still_triggers(uint8_t vs_if) const;
  // Replace the block the device answers to GET_MIN/MAX/DEF/RES of the probe.
  void set_probe_limit(uint8_t vs_if, uint8_t request, Bytes block);
  // dwMaxPayloadTransferSize the device states (default: the largest
  // isochronous packet size, or DeviceSpec::bulk_payload_size for bulk).
  void set_payload_size(uint8_t vs_if, uint32_t bytes);
  uint32_t payload_size(uint8_t vs_if) const;
  size_t probe_length() const;   // 26, 34 or 48 by bcdUVC
  // Misbehaviour: probe and commit blocks of this version's length, whatever
  // the descriptors state (0: theirs); a block of another length stalls.
  void speak_uvc(uint16_t bcdUVC);

 private:
  friend class Device;
  friend Reply detail::uvc_class_request(UvcModel&, const Setup&, const Bytes&);
  struct Entry { Bytes value; bool stall = false; };
  struct Vs {
    Bytes probe, commit, still_probe, still_commit;
    bool committed = false;
    int triggers = 0;
    std::map<uint8_t, Bytes> limits;
    uint32_t payload = 0;
  };
  Vs& vs(uint8_t vs_if);
  const Vs* find_vs(uint8_t vs_if) const;
  Bytes negotiate(uint8_t vs_if, const Bytes& in) const;
  Bytes still_negotiate(uint8_t vs_if, const Bytes& in) const;
  Reply streaming_request(const Setup& s, const Bytes& out);
  uint16_t vc_index(uint8_t entity) const;
  Reply refuse_value(const Setup& s, const Bytes& out) const;  // stall(0x04), or pass when acceptable
  void apply_auto_rules();
  std::map<uint32_t, Entry> map_;
  std::set<uint32_t> bitmap_res_;  // keys (wIndex, selector) of bitmap controls
  std::map<uint32_t, std::vector<uint8_t>> widths_;  // keys (wIndex, selector): field widths
  std::vector<AutoRule> auto_rules_;
  bool check_ranges_ = true;
  std::map<uint8_t, Vs> vs_;
  Device* dev_ = nullptr;
  uint16_t speak_uvc_ = 0;
};

// ---------------------------------------------------------------- clocks
// The camera's own clock (clock.cpp): the STC its payload headers carry, with
// a frequency, an offset and a drift against the host, and the bus's frame
// number (1 kHz, 11 bits) that goes beside it in the source clock field. The
// host clock is steady_clock (CLOCK_MONOTONIC).
struct DeviceClock {
  uint32_t frequency = 0;        // ticks per second of nominal rate; 0: the one the device states
                                 // (VC header, or the probe's dwClockFrequency from UVC 1.5)
  double drift_ppm = 0;          // the real rate is frequency * (1 + drift_ppm / 1e6)
  uint32_t offset = 0x9E3779B9;  // STC at the clock's origin
  uint16_t sof_offset = 0;       // frame number at the origin
  std::chrono::microseconds capture_delay{0};  // from the capture of a frame to its first payload
};

// Host-side completion jitter: every data URB of an IN endpoint waits a random
// 0..max before it can be reaped, now and then a burst instead. URBs of an
// endpoint still reap in order, so a late one holds back those behind it.
struct Jitter {
  std::chrono::microseconds max{0};
  double burst_chance = 0;                   // per URB
  std::chrono::microseconds burst{20000};
  uint32_t seed = 1;
  // Isochronous packets go out one per service interval, bulk transfers at
  // 40 MB/s, each URB's after the previous one's, and an URB completes once
  // its last byte has gone (else an URB is all there at once, at the moment
  // it is filled).
  bool bus_paced = false;
};

// The device's time keeping; frequency resolved.
class ClockModel {
 public:
  ClockModel() = default;
  ClockModel(const DeviceClock& c, uint32_t frequency, Clock::time_point origin);
  uint32_t stc(Clock::time_point t) const;
  uint16_t sof(Clock::time_point t) const;
  uint32_t frequency() const { return frequency_; }
  Clock::duration capture_delay() const { return delay_; }
 private:
  uint32_t frequency_ = 0, offset_ = 0;
  double rate_ = 0;  // ticks per ns
  uint16_t sof_offset_ = 0;
  Clock::duration delay_{};
  Clock::time_point origin_{};
};

// ---------------------------------------------------------------- endpoints
struct Packet {
  Bytes data;
  int status = 0;  // 0, or a negative errno as the kernel reports it (-EPIPE stall, -EPROTO, -EOVERFLOW, -ENODEV...)
};

// Produces IN data for an endpoint. Called at reap time with the device lock held.
class Source {
 public:
  virtual ~Source() = default;
  // Fill `out` with at most `max_len` bytes for one transfer (bulk, interrupt)
  // or one packet (isochronous). Return false when nothing is there yet; for
  // a packet after the first of an URB that makes it an empty packet.
  virtual bool next(Packet& out, size_t max_len, Clock::time_point now) = 0;
  // Called before the first next() of each URB the emulator tries to fill.
  virtual void begin_transfer() {}
  // Called before each next() with when that data is on the bus: for
  // isochronous packet k of n, (n - 1 - k) service intervals before `now`.
  virtual void on_bus_at(Clock::time_point) {}
  // When data will be there next (for the reaper's wait); max() if unknown.
  virtual Clock::time_point due() const { return Clock::time_point::max(); }
};

// Cuts frames into UVC payloads with real headers at the packet size of the
// selected alternate setting (isochronous: bytes per interval incl. the
// high-bandwidth multiplier, one payload per packet) or at the committed
// dwMaxPayloadTransferSize (bulk: one payload per transfer, only after a
// commit). Frame contents are deterministic: pattern() by default, or what
// content() returns, so tests compare delivered frames byte for byte. For
// people looking at the frames, picture() shows colour bars, a box that moves
// across and the frame's number within a 30-frame cycle instead, in the
// committed format and size: YUY2 and UYVY packed, MJPEG as JPEG images
// (encoded once per size and frame of the cycle, every other one without a
// DHT segment); other formats keep the pattern. A still
// image trigger makes the next frame a still image: the still commit's
// dwMaxVideoFrameSize bytes of pattern(), every payload with the still bit.
class VideoSource : public Source {
 public:
  struct Header {
    bool pts = true, scr = true;  // carry dwPresentationTime / scrSourceClock
    bool eof = true;              // set EOF on the last payload of each frame
    Bytes extra;                  // further header bytes (metadata) in every payload
  };
  using Content = std::function<Bytes(uint32_t frame)>;
  using Hook = std::function<void(uint32_t frame, uint32_t index, Packet& payload)>;

  VideoSource& fps(double rate);            // pacing; 0 (default): as fast as possible; <0: the committed interval
  VideoSource& frames(int64_t count);       // stop after this many frames (-1: endless)
  VideoSource& frame_size(size_t bytes);    // default: width x height x bpp / 8 of the committed (else probed) frame
  VideoSource& content(Content c);          // e.g. a fixed JPEG: [](uint32_t) { return jpeg; }
  VideoSource& picture(bool on = true);     // the test picture where content() is not set
  VideoSource& header(Header h);
  VideoSource& isight(bool on = true);      // iSight style: a tagged header payload, then bare data
  VideoSource& hook(Hook h);                // sees (and may change) every payload before it goes out
  // Faults, by frame number (from 0) and payload index within the frame.
  VideoSource& error_payload(uint32_t frame, uint32_t index);             // error bit set
  VideoSource& packet_status(uint32_t frame, uint32_t index, int status); // iso packet status, e.g. -EPROTO
  VideoSource& unplug_after(uint32_t frames);                             // device gone after that many frames
  VideoSource& restart();                   // frame numbering and FID from 0 again
  // PTS and SCR from this clock (set before streaming; by default the
  // device's stated frequency with no drift, from when the source was made).
  VideoSource& clock(const DeviceClock& c);
  // The true capture instant of every frame sent since the last restart(),
  // by frame number.
  std::vector<Clock::time_point> capture_times() const;
  ClockModel clock_model() const;
  // Misbehaviours of real cameras (misbehave.cpp).
  VideoSource& lose_payload(uint32_t frame, uint32_t index);  // made but never sent, as a lost packet
  VideoSource& stuck_fid(bool on = true);   // FID never toggles
  VideoSource& eof_alone(bool on = true);   // EOF only on a header-only payload after the frame's last data

  uint32_t frames_sent() const;             // frames whose last payload went out (stills included)
  // Frame numbers passed over: because the frame before took longer on the
  // bus than its frame interval (paced isochronous streams: one packet per
  // service interval, so a setting too small for the frame delays the next),
  // or because a change of alternate setting cut the frame in progress off.
  uint32_t frames_skipped() const;
  uint32_t stills_sent() const;             // still images sent after a trigger (method 2)
  uint64_t payloads_sent() const;
  Bytes frame_bytes(uint32_t frame) const;  // what frame `frame` contains
  static Bytes pattern(uint32_t frame, size_t size);

  bool next(Packet& out, size_t max_len, Clock::time_point now) override;
  void begin_transfer() override { first_packet_ = true; }
  void on_bus_at(Clock::time_point t) override { bus_at_ = t; }
  Clock::time_point due() const override;

 private:
  friend class Device;
  VideoSource(Device* dev, uint8_t vs_if) : dev_(dev), vs_if_(vs_if) {}
  size_t default_frame_size() const;
  Bytes picture_bytes(uint32_t frame) const;  // empty: no picture (off, or not for this format)
  double rate() const;
  uint32_t next_frame_after(uint32_t packets) const;
  void interrupt();  // drop the frame in progress (its number is passed over)
  void append_image(Bytes& payload, size_t n);  // the next n bytes of the frame
  Device* dev_;
  uint8_t vs_if_;
  double fps_ = 0;
  int64_t limit_ = -1;
  size_t frame_size_ = 0;
  Content content_;
  bool picture_ = false;
  Header header_;
  bool isight_ = false;
  Hook hook_;
  std::map<std::pair<uint32_t, uint32_t>, int> faults_;  // status, or 1 for the error bit
  std::set<std::pair<uint32_t, uint32_t>> lost_;
  bool stuck_fid_ = false, eof_alone_ = false, eof_pending_ = false;
  void finish_frame();
  int64_t unplug_after_ = -1;
  // Progress.
  uint32_t frame_ = 0, index_ = 0, skipped_ = 0;
  uint64_t payloads_ = 0;
  size_t offset_ = 0, size_ = 0;             // within the frame in progress, its size
  bool in_frame_ = false;
  uint8_t fid_ = 0;
  Bytes data_;                              // the frame from content(); empty: pattern()
  Clock::time_point start_{};
  bool started_ = false;
  bool first_packet_ = false;
  bool still_ = false;                      // the frame in progress is a still image
  uint32_t stills_pending_ = 0, stills_ = 0;
  bool clock_set_ = false;
  DeviceClock clock_spec_;
  Clock::time_point clock_origin_{};
  ClockModel clock_;
  Clock::time_point bus_at_{};
  std::vector<Clock::time_point> captures_;
  uint32_t pts_ = 0;                        // of the frame in progress
  const ClockModel& model();                // clock_, resolved on first use
  friend void detail::device_still_triggered(Device&, uint8_t);
};

// One emulated device. Owned by the Bench; references stay valid until the Bench goes.
class Device {
 public:
  ~Device();
  const DeviceSpec& spec() const { return spec_; }
  int busnum() const { return spec_.busnum; }
  int devnum() const { return spec_.devnum; }
  std::string syspath() const { return syspath_; }
  std::string devnode() const;

  // Control requests.
  void on_request(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                  Responder r);
  void on_control(Responder r);
  void clear_responders();
  UvcModel& uvc() { return uvc_; }
  // Requests a responder answered with Reply::held() wait, their URBs
  // pending, until the test answers them all with `r` (Data or Stall; logged
  // then), so that it can act while a caller is inside a request. A close or
  // unplug drops them as it drops any URB.
  size_t held_requests() const;
  void answer_held(const Reply& r);
  std::vector<ControlRecord> control_log() const;
  void clear_control_log();

  // Interfaces.
  bool claimed(int iface) const;
  int alt_setting(int iface) const;
  bool driver_bound(int iface) const;
  std::string driver(int iface) const;
  void set_driver(int iface, std::string name);  // "" unbinds
  // Uses of an interface (SETINTERFACE, URB, interface request) that the
  // process had not claimed; the kernel claims for it and warns.
  int unclaimed_uses() const;

  // Endpoints.
  void queue_in(uint8_t ep, Bytes data, int status = 0);
  void queue_status(Bytes packet);            // on the VideoControl interrupt endpoint
  void set_source(uint8_t ep, std::shared_ptr<Source> s);
  std::vector<Bytes> out_data(uint8_t ep) const;
  // The UVC payload generator of streaming interface vs_if (0xFF: the first),
  // created on first use and installed as the source of its endpoint. The
  // first call replaces the test picture of a DeviceSpec::stream_picture
  // device with a fresh source.
  VideoSource& video(uint8_t vs_if = 0xFF);
  size_t pending_urbs(int ep = -1) const;     // URBs submitted and not reaped yet
  uint64_t urbs_submitted(int ep = -1) const;

  // Faults.
  void fail_submit(int nth, int err, int ep = -1);   // the nth SUBMITURB from now (1 = next) fails
  void fail_transfers(uint8_t ep, int status, int count = 1);  // next URBs complete with status
  void jitter(const Jitter& j);                    // host-side completion delays of IN data URBs
  void unplug();                                   // device removed
  // The device goes at the nth usbdevfs call from now (1 = next) other than
  // a reap, before answering it: a removal at a chosen step of a sequence
  // (0: at none). calls_until_unplug() is what is left of the count.
  void unplug_at_call(int nth);
  int calls_until_unplug() const;
  // Misbehaviours (misbehave.cpp). The endpoint halts: its URBs complete
  // stalled (-EPIPE) until it has been cleared (CLEAR_HALT) `clears` times
  // (-1: never recovers; 0: works again).
  void stall_endpoint(uint8_t ep, int clears);
  uint64_t halts_cleared(uint8_t ep) const;
  // What VC_REQUEST_ERROR_CODE_CONTROL reports after a class request stalls
  // (default 0x06, invalid control); a request that succeeds resets it to 0.
  void request_error_code(uint8_t code);
  bool plugged() const;

  // Endpoint facts from the descriptors.
  uint8_t status_endpoint() const { return status_ep_; }
  uint8_t streaming_endpoint(uint8_t vs_if) const;
  int interface_of_endpoint(uint8_t ep) const;
  size_t packet_size(uint8_t vs_if) const;   // bytes per iso interval of the selected alt (0 for alt 0)
  bool bulk_streaming(uint8_t vs_if) const;
  uint8_t first_streaming_interface() const;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  friend class Bench;
  friend class UvcModel;
  explicit Device(DeviceSpec spec);
  DeviceSpec spec_;
  std::string syspath_;
  UvcModel uvc_;
  uint8_t status_ep_ = 0;
  std::unique_ptr<Impl> impl_;
};

// The umockdev testbed with its devices. Create it before libusb_init and keep
// it until libusb_exit. Only one Bench at a time per process.
class Bench {
 public:
  Bench();
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  Device& add(DeviceSpec spec);      // also sends the "add" uevent
  void remove(Device& d);            // unplug + remove from sysfs; its address is free again
  std::vector<Device*> devices() const;
  std::string root_dir() const;      // the testbed's directory (UMOCKDEV_DIR)

  // Buses (see BusOptions): set before or while streaming.
  void set_bus(int busnum, const BusOptions& o);
  BusOptions bus(int busnum) const;
  size_t bus_reserved(int busnum) const;  // periodic bytes per service interval held now
  // The usbfs memory limit on buffer bytes of URBs in flight, for the whole
  // process (default 16 MiB, as the kernel's usbfs_memory_mb; 0: none): a
  // SUBMITURB over it fails with ENOMEM.
  void set_usbfs_memory_limit(size_t bytes);
  size_t usbfs_memory_in_use() const;

  // True when the umockdev preload is active in this process.
  static bool available();
  // For programs that are not tests: a process-wide Bench with `n` default
  // cameras (serials ZELVO0001...) showing the test picture, created once
  // and kept until exit.
  static Bench& start_default_cameras(int n = 2);
  // The same from the caller's camera options (bulk, vendor id, strings):
  // serials ZELVO0001..., product ids counting up from the one given; all on
  // bus 1 (`shared`) or one bus each (buses 1..n), every bus with `bus` as
  // its options.
  static Bench& start_default_cameras(int n, const CameraOptions& base, bool shared = true,
                                      const BusOptions& bus = BusOptions{});

  struct Impl;
 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo_emu
