// Cameras that encode on board: the UVC 1.5 encoding unit, H.264 and VP8
// format and frame descriptors, the emulator's reading of them, the UVC 1.5
// profile, and real H.264 access units made by the x264 program. Nothing here
// touches a running device (h264_stream.cpp does), so the fuzzers' seed
// writer links it without the rest of the emulator.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "emu_internal.h"

// Builds the descriptors and control values of a camera with an onboard encoder, reads such
// descriptors back, and produces the H.264 pictures it can stream. The format methods of
// ConfigBuilder remember which kind of frame follows, so each codec_frame() must come after its
// format; parse_codec_descriptor() expects the same order and the same byte offsets. For video,
// h264_access_units() draws raw pictures into a temporary file, has run_program() start x264 on
// it, and cuts the result into one piece per picture. Results are cached for the life of the
// process behind one lock.
extern char** environ;

namespace zelvo_emu {

using namespace detail;

// ---------------------------------------------------------------- descriptors

ConfigBuilder& ConfigBuilder::encoding_unit(uint8_t id, uint8_t source, uint32_t bmControls,
                                            uint32_t bmControlsRuntime) {
  // The 7 bytes here and two bitmaps of 3 bytes make the stated length of 13. The bitmaps go out
  // low byte first and bits 24 to 31 are dropped: 0x0001FF becomes FF 01 00.
  Bytes b{13, 0x24, uvc::VC_ENCODING_UNIT, id, source, 0, 3};
  for (uint32_t bitmap : {bmControls, bmControlsRuntime})
    b.insert(b.end(), {uint8_t(bitmap), uint8_t(bitmap >> 8), uint8_t(bitmap >> 16)});
  return add(Kind::Other, b);
}

ConfigBuilder& ConfigBuilder::format_h264(uint8_t index, uint8_t default_frame, bool simulcast) {
  // codec_frame() reads this to choose the subtype and layout of the frames that follow, so it
  // stays in force until the next format.
  frame_subtype_ = uvc::VS_FRAME_H264;
  format_bpp_ = 0;
  // One-slice pictures, IDR and non-IDR sync frames, no resolution scaling,
  // CBR and VBR; 245 thousand macroblocks per second for one stream.
  Bytes b{52, 0x24, simulcast ? uvc::VS_FORMAT_H264_SIMULCAST : uvc::VS_FORMAT_H264, index, 0, default_frame,
          1, 0x01, 0x03, 0, 0, 0x03};
  // The 12 bytes above and 20 words of 2 bytes make the 52 bytes stated in the first one. Only the
  // first word, the rate for one stream, is nonzero.
  for (int i = 0; i < 20; ++i) put16(b, i == 0 ? 245 : 0);
  return add(Kind::Format, b);
}

ConfigBuilder& ConfigBuilder::format_vp8(uint8_t index, uint8_t default_frame, bool simulcast) {
  frame_subtype_ = uvc::VS_FRAME_VP8;
  format_bpp_ = 0;
  Bytes b{13, 0x24, simulcast ? uvc::VS_FORMAT_VP8_SIMULCAST : uvc::VS_FORMAT_VP8, index, 0, default_frame,
          1, 1, 0x03, 0, 0x02};
  // These 2 bytes complete the 11 above to the stated length of 13.
  put16(b, 245);
  return add(Kind::Format, b);
}

ConfigBuilder& ConfigBuilder::codec_frame(const CodecFrameSpec& c) {
  const FrameSpec& f = c.frame;
  const bool discrete = !f.intervals.empty();
  // Without an explicit default, the first listed interval is used, or the minimum for a
  // continuous range.
  const uint32_t def = f.default_interval ? f.default_interval : (discrete ? f.intervals[0] : f.min_interval);
  Bytes b{0, 0x24, frame_subtype_, f.index};
  put16(b, f.width);
  put16(b, f.height);
  if (frame_subtype_ == uvc::VS_FRAME_H264) {
    put16(b, 1);  // square samples
    put16(b, 1);
    put16(b, c.profile);
    b.push_back(c.level);
    put16(b, 0);  // wConstrainedToolset
    put32(b, c.usages);
    put16(b, c.capabilities);
    put32(b, 0);  // bmSVCCapabilities
    put32(b, 0);  // bmMVCCapabilities
  } else {
    put32(b, c.usages);
    put16(b, c.capabilities);
    put32(b, 0);  // bmScalabilityCapabilities
  }
  put32(b, c.min_bit_rate);
  put32(b, c.max_bit_rate);
  put32(b, def);
  // The count 0 marks a continuous range, given by minimum, maximum and step instead of a list.
  b.push_back(discrete ? uint8_t(f.intervals.size()) : 0);
  put_intervals(b, f);
  // The length is known only now. The fixed part is 44 bytes for H.264 and 31 for VP8, so an H.264
  // frame with two intervals has 44 + 2 * 4 = 52.
  b[0] = uint8_t(b.size());
  return add(Kind::Frame, b);
}

namespace detail {

// Returns true when the descriptor is one of the codec kinds, even if it is too short or has no
// format to belong to and is skipped; false leaves it to the caller. The caller must ensure at
// least 3 bytes, as the subtype is read before any check of len.
bool parse_codec_descriptor(const uint8_t* d, size_t len, StreamingInfo& vs, FormatInfo*& format, bool& frames_ok) {
  const uint8_t sub = d[2];
  if (codec_format(sub)) {
    const bool h264 = sub == uvc::VS_FORMAT_H264 || sub == uvc::VS_FORMAT_H264_SIMULCAST;
    if (len < (h264 ? 52u : 13u)) return true;
    FormatInfo f;
    f.index = d[3];
    f.subtype = sub;
    f.guid = h264 ? uvc::GUID_H264 : uvc::GUID_VP80;
    f.bpp = 16;  // so that a frame's dwMaxVideoFrameSize is that of a YUY2 picture
    f.default_frame = d[5];
    vs.formats.push_back(f);
    // Adding a format may move the vector's elements, so the pointer is taken anew after each one.
    // Frames that follow are added through it.
    format = &vs.formats.back();
    frames_ok = true;
    return true;
  }
  if (sub != uvc::VS_FRAME_H264 && sub != uvc::VS_FRAME_VP8) return false;
  // The offset of the first interval. The count is the byte before it and the default interval the
  // 4 bytes before that: for H.264 at 43 and 39.
  const size_t at = sub == uvc::VS_FRAME_H264 ? 44 : 31;
  if (len < at || !format || !frames_ok) return true;
  FrameInfo fr;
  fr.index = d[3];
  fr.width = get16(d + 4);
  fr.height = get16(d + 6);
  fr.default_interval = get32(d + at - 5);
  const uint8_t n = d[at - 1];
  if (n) {
    // The count is not relied on alone: intervals that would run past the end of the descriptor
    // are left out.
    for (size_t k = 0, p = at; k < n && p + 4 <= len; ++k, p += 4) fr.intervals.push_back(get32(d + p));
  } else if (at + 12 <= len) {
    fr.min_interval = get32(d + at);
    fr.max_interval = get32(d + at + 4);
    fr.step = get32(d + at + 8);
  }
  // For 640x480 at 16 bits per pixel this is 614400 bytes.
  fr.max_buffer = uint32_t(fr.width) * fr.height * format->bpp / 8;
  format->frames.push_back(fr);
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------- the camera

DeviceSpec uvc15_camera(CameraOptions o) {
  // The options are a copy, so the version can be overridden here without touching the caller's.
  o.bcdUVC = 0x0150;
  DeviceDescriptor dd;
  dd.idVendor = o.vid;
  dd.idProduct = o.pid;
  // Adds the frames of the format that was added last. Intervals are in units of 100 ns: 333333 is
  // 30 frames per second, 666666 is 15.
  auto frames = [](ConfigBuilder& c, bool two) {
    CodecFrameSpec small;
    small.frame = {1, 320, 240, {333333, 666666}};
    c.codec_frame(small);
    if (!two) return;
    CodecFrameSpec large;
    large.frame = {2, 640, 480, {333333, 666666}};
    large.profile = 0x6400;  // high
    large.level = 31;
    large.usages = 0x00010003;
    c.codec_frame(large);
  };
  ConfigBuilder c;
  c.config()
      .iad(0, 2)
      .vc_interface(DEFAULT_VC_IF)
      .vc_header(o.bcdUVC, o.clock, {DEFAULT_VS_IF})
      .camera_terminal(DEFAULT_CT_ID, {0x0A, 0x00, 0x00})
      .processing_unit(DEFAULT_PU_ID, DEFAULT_CT_ID, {0x03, 0x00})
      .encoding_unit(UVC15_EU_ID, DEFAULT_PU_ID, UVC15_EU_CONTROLS, UVC15_EU_RUNTIME)
      .output_terminal(DEFAULT_OT_ID, UVC15_EU_ID)
      .status_endpoint(DEFAULT_STATUS_EP)
      .vs_interface(DEFAULT_VS_IF, 0)
      .vs_input_header(DEFAULT_VIDEO_EP, DEFAULT_OT_ID, 0, 0, 0)
      .format_h264(1, 1);
  frames(c, true);
  c.color_matching().format_frame_based(2, uvc::GUID_H264, 16, 1, 1);
  c.frame({1, 320, 180, {333333, 666666}}).frame({2, 640, 360, {333333, 666666}});
  c.color_matching().format_vp8(3, 1);
  frames(c, false);
  c.format_h264(4, 1, true);
  frames(c, false);
  c.format_frame_based(5, uvc::GUID_HEVC, 16, 1, 1).frame({1, 320, 240, {333333, 666666}});
  // A bulk endpoint belongs to alternate setting 0, which is still the open one here, so no
  // further settings are added. The isochronous settings state 1024 bytes times 1, 2 and 3 per
  // microframe: bits 11 and 12 of the packet size count the extra transactions, so 0x1400 means 3
  // * 1024.
  if (o.bulk) {
    c.bulk_endpoint(DEFAULT_VIDEO_EP, 512);
  } else {
    c.vs_interface(DEFAULT_VS_IF, 1).iso_endpoint(DEFAULT_VIDEO_EP, 0x0400);
    c.vs_interface(DEFAULT_VS_IF, 2).iso_endpoint(DEFAULT_VIDEO_EP, 0x0C00);
    c.vs_interface(DEFAULT_VS_IF, 3).iso_endpoint(DEFAULT_VIDEO_EP, 0x1400);
  }
  DeviceSpec s = DeviceSpec::from_bytes(dd.bytes(), c.build());
  s.with_strings(o.manufacturer, o.product, o.serial);
  // Every encoding unit control, with values an H.264 encoder might state:
  // (selector, current = default, minimum, maximum, resolution).
  auto le = [](uint64_t v, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(v >> (8 * i));
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  struct eu_values {
    uint8_t selector;
    Bytes cur, min, max, res;
    // The widths of the parts of a composite value, in order; they add up to its length, such as 2
    // + 2 + 1 for the 5 bytes of the profile control. A control that is a single number leaves the
    // list empty.
    std::vector<uint8_t> fields = {};
  };
  const std::vector<eu_values> eu = {
      {0x01, le(0, 2), le(0, 2), le(0, 2), le(1, 2)},                                   // layer 0
      {0x02, cat({le(0x4240, 2), le(0, 2), le(0, 1)}), cat({le(0x4240, 2), le(0, 2), le(0, 1)}),
       cat({le(0x6400, 2), le(0xFFFF, 2), le(0xFF, 1)}), cat({le(1, 2), le(1, 2), le(1, 1)}), {2, 2, 1}},  // profile
      {0x03, cat({le(640, 2), le(480, 2)}), cat({le(320, 2), le(240, 2)}), cat({le(640, 2), le(480, 2)}),
       cat({le(16, 2), le(16, 2)}), {2, 2}},                                            // resolution
      {0x04, le(333333, 4), le(333333, 4), le(10000000, 4), le(1, 4)},                  // min frame interval
      {0x05, cat({le(0, 2), le(0, 2)}), cat({le(0, 2), le(0, 2)}), cat({le(3, 2), le(0xFFFF, 2)}),
       cat({le(1, 2), le(1, 2)}), {2, 2}},                                              // slice mode
      {0x06, le(1, 1), le(1, 1), le(3, 1), le(1, 1)},                                   // rate control: VBR
      {0x07, le(2000000, 4), le(64000, 4), le(4000000, 4), le(1000, 4)},                // average bit rate
      {0x08, le(2000000, 4), le(64000, 4), le(8000000, 4), le(1000, 4)},                // CPB size
      {0x09, le(3000000, 4), le(64000, 4), le(4000000, 4), le(1000, 4)},                // peak bit rate
      {0x0A, cat({le(26, 2), le(28, 2), le(30, 2)}), cat({le(0, 2), le(0, 2), le(0, 2)}),
       cat({le(51, 2), le(51, 2), le(51, 2)}), cat({le(1, 2), le(1, 2), le(1, 2)}), {2, 2, 2}},  // QP
      {0x0B, cat({le(0, 1), le(30, 2), le(0, 1)}), cat({le(0, 1), le(0, 2), le(0, 1)}),
       cat({le(3, 1), le(0xFFFF, 2), le(1, 1)}), cat({le(1, 1), le(1, 2), le(1, 1)}), {1, 2, 1}},  // sync frames
      {0x0C, cat({le(0, 1), le(0, 1)}), cat({le(0, 1), le(0, 1)}), cat({le(2, 1), le(2, 1)}),
       cat({le(1, 1), le(1, 1)}), {1, 1}},                                              // LTR buffers
      {0x0D, cat({le(0, 1), le(0, 1)}), cat({le(0, 1), le(0, 1)}), cat({le(1, 1), le(2, 1)}),
       cat({le(1, 1), le(1, 1)}), {1, 1}},                                              // LTR picture
      {0x0E, le(0, 2), le(0, 2), le(3, 2), le(1, 2)},                                   // LTR validation
      {0x0F, le(31, 1), le(10, 1), le(41, 1), le(1, 1)},                                // level limit
      {0x10, le(0, 8), le(0, 8), le(0x3F, 8), le(1, 8)},                                // SEI messages
      {0x11, cat({le(10, 1), le(51, 1)}), cat({le(0, 1), le(0, 1)}), cat({le(51, 1), le(51, 1)}),
       cat({le(1, 1), le(1, 1)}), {1, 1}},                                              // QP range
      {0x12, le(0, 1), le(0, 1), le(63, 1), le(1, 1)},                                  // priority
      {0x13, le(1, 1), le(0, 1), le(1, 1), le(1, 1)},                                   // layer running
      {0x14, le(0, 2), le(0, 2), le(0x0F, 2), le(1, 2)},                                // error resiliency
  };
  // The current value is passed twice, the second time as the default.
  for (const eu_values& c : eu)
    s.controls.push_back({UVC15_EU_ID, c.selector, c.cur, c.min, c.max, c.res, c.cur, 0x03, false, c.fields});
  return s;
}

// ---------------------------------------------------------------- H.264 from x264

namespace {

// Planar 4:2:0 pictures: a diagonal gradient that moves, a bright square that
// crosses the picture, and chroma that drifts, so the encoder has motion to code.
Bytes moving_pictures(uint16_t w, uint16_t h, int frames) {
  // For 320x240 this is 76800 bytes of luma and two planes of 19200, 115200 per picture. The
  // halves are exact only for even sizes, which h264_access_units() insists on.
  const size_t luma = size_t(w) * h, chroma = size_t(w / 2) * (h / 2);
  Bytes out;
  out.reserve((luma + 2 * chroma) * size_t(frames));
  for (int f = 0; f < frames; ++f) {
    // The square moves 7 pixels right and 3 down per picture and wraps before it would leave the
    // picture: at width 320, picture 50 has it at 350 % 288 = 62. In a picture of 32 pixels or
    // less it stays at 0, and the modulus of 1 avoids a division by zero.
    const int bx = (f * 7) % (w > 32 ? w - 32 : 1), by = (f * 3) % (h > 32 ? h - 32 : 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool box = x >= bx && x < bx + 32 && y >= by && y < by + 32;
        // The mask keeps the gradient within 16 to 143, so the square at 235 stands out
        // everywhere.
        out.push_back(box ? 235 : uint8_t(16 + ((x + y + 4 * f) & 0x7F)));
      }
    // The second plane's y - f turns negative, and the remainder keeps that sign. The values then
    // range from 81 to 175, which still fits a byte.
    for (int plane = 0; plane < 2; ++plane)
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) out.push_back(uint8_t(128 + (plane ? y - f : x + f) % 48));
  }
  return out;
}

// Cuts an Annex B stream at its access unit delimiters (x264 --aud puts one
// in front of every picture).
std::vector<Bytes> split_at_delimiters(const Bytes& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    // The low 5 bits of the byte after a start code are the NAL unit type, and 9 is the access
    // unit delimiter.
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 9) {
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);  // keep a 4-byte start code whole
      i += 3;
    }
  }
  std::vector<Bytes> units;
  // Each unit runs up to the next delimiter, the last one to the end of the stream. Bytes before
  // the first delimiter belong to no unit, and a stream without delimiters gives an empty list.
  for (size_t k = 0; k < starts.size(); ++k)
    units.emplace_back(s.begin() + long(starts[k]), s.begin() + long(k + 1 < starts.size() ? starts[k + 1] : s.size()));
  return units;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/zelvo-h264-XXXXXX";
  // mkdtemp() replaces the six X in the string itself. An empty result means failure; otherwise
  // the caller has to remove the directory.
  return mkdtemp(&t[0]) ? t : std::string();
}

}  // namespace

// Returns one access unit per picture, or an empty list with the reason in *error, if error is
// given.
std::vector<Bytes> h264_access_units(uint16_t width, uint16_t height, int frames, int keyint, std::string* error) {
  static std::mutex lock;
  static std::map<std::string, std::vector<Bytes>> cache;
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return std::vector<Bytes>{};
  };
  if (width < 16 || height < 16 || width % 2 || height % 2 || frames < 1 || keyint < 1)
    return fail("unusable picture size or count");
  const std::string key = std::to_string(width) + "x" + std::to_string(height) + "/" + std::to_string(frames) +
                          "/" + std::to_string(keyint);
  // Held during the encoding too, so a second caller with the same key waits and then finds the
  // result in the cache instead of running x264 again.
  std::lock_guard<std::mutex> guard(lock);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;

  const std::string dir = temp_dir();
  if (dir.empty()) return fail("no temporary directory");
  const std::string raw = dir + "/in.yuv", coded = dir + "/out.264";
  {
    // The block closes the file before x264 starts, so all buffered data is on disk by then.
    const Bytes pictures = moving_pictures(width, height, frames);
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(pictures.data()), std::streamsize(pictures.size()));
  }
  // Fixed GOP without B-frames or scene cuts: an IDR every `keyint` pictures,
  // one slice each, as a camera's encoder makes them.
  const ProgramResult r = run_program({"x264", "--quiet", "--preset", "ultrafast", "--tune", "zerolatency",
                                       "--profile", "baseline", "--aud", "--bframes", "0", "--keyint",
                                       std::to_string(keyint), "--min-keyint", std::to_string(keyint),
                                       "--no-scenecut", "--threads", "1", "--fps", "30", "--input-csp", "i420",
                                       "--input-res", std::to_string(width) + "x" + std::to_string(height),
                                       "--frames", std::to_string(frames), "-o", coded, raw});
  const int rc = r.status;
  const std::string log_text = r.err;
  Bytes stream;
  {
    const std::string text = slurp(coded);
    stream.assign(text.begin(), text.end());
  }
  // Cleaned up before the result is judged, so a failed run leaves no files behind either. rmdir()
  // removes only empty directories, hence the files first.
  std::remove(raw.c_str());
  std::remove(coded.c_str());
  rmdir(dir.c_str());
  if (rc != 0 || stream.empty()) return fail("x264 failed (status " + std::to_string(rc) + "): " + log_text);
  std::vector<Bytes> units = split_at_delimiters(stream);
  // Callers count on one unit per picture, so a stream that splits into any other number is an
  // error.
  if (int(units.size()) != frames)
    return fail("x264 made " + std::to_string(units.size()) + " access units, not " + std::to_string(frames));
  // Only successes get here, so after a failure the next call tries again.
  cache[key] = units;
  return units;
}

// Runs a program found through PATH and waits for it to end. The status is its exit code, or 128
// plus the signal that killed it: 137 for signal 9. If it cannot be started, err says why; for an
// empty argv or without a temporary directory the result is left as it was constructed.
ProgramResult run_program(const std::vector<std::string>& argv) {
  ProgramResult r;
  if (argv.empty()) return r;
  const std::string dir = temp_dir();
  if (dir.empty()) return r;
  const std::string out = dir + "/stdout", err = dir + "/stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to files rather than pipes, because nothing is read until the program has ended; a
  // full pipe would block the program while waitpid() waits for it.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env;
  // Without LD_PRELOAD the child does not load the emulator or umockdev into itself. The rest of
  // the environment is passed on.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv, cenv;
  // The pointers lead into the strings of args and env, so both vectors must be complete before
  // this and stay unchanged until the spawn. The null at the end of each array is what ends it for
  // posix_spawnp().
  for (std::string& a : args) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  for (std::string& e : env) cenv.push_back(&e[0]);
  cenv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) {
    int st = 0;
    // A signal that arrives in this process can interrupt the wait; giving up then would leave the
    // child unreaped and st without its result.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  } else {
    // posix_spawnp() returns the error number itself and does not report it through errno.
    r.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
  }
  if (rc == 0) {
    // Read before the files are removed below, and only if the program ran, so that the message
    // about a failed start is not overwritten.
    r.out = slurp(out);
    r.err = slurp(err);
  }
  std::remove(out.c_str());
  std::remove(err.c_str());
  rmdir(dir.c_str());
  return r;
}

}  // namespace zelvo_emu
