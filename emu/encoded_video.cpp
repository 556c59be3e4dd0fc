// Video as cameras that encode on board send it: real H.264 and HEVC access
// units, made at test time by Debian's x264 and x265 programs from a moving
// picture, and a camera whose committed H.264 or HEVC mode streams them. Also
// the runner of such programs, without this process's preloads.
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
#include <map>
#include <mutex>

#include "emu_internal.h"

extern char** environ;

namespace zelvo_emu {

using namespace detail;

namespace {

// Planar 4:2:0 pictures: a diagonal gradient that moves, a bright square that
// crosses the picture, and chroma that drifts, so the encoder has motion to code.
Bytes moving_pictures(uint16_t w, uint16_t h, int frames) {
  const size_t luma = size_t(w) * h, chroma = size_t(w / 2) * (h / 2);
  Bytes out;
  out.reserve((luma + 2 * chroma) * size_t(frames));
  for (int f = 0; f < frames; ++f) {
    const int bx = (f * 7) % (w > 32 ? w - 32 : 1), by = (f * 3) % (h > 32 ? h - 32 : 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool box = x >= bx && x < bx + 32 && y >= by && y < by + 32;
        out.push_back(box ? 235 : uint8_t(16 + ((x + y + 4 * f) & 0x7F)));
      }
    for (int plane = 0; plane < 2; ++plane)
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) out.push_back(uint8_t(128 + (plane ? y - f : x + f) % 48));
  }
  return out;
}

// The two codecs: the encoder's command line, and how an access unit
// delimiter's NAL header reads (H.264: type 9 in the low five bits; HEVC:
// type 35 in bits 1..6 of the first of two header bytes).
enum class Codec { H264, HEVC };

bool is_delimiter(Codec c, uint8_t nal_header) {
  return c == Codec::H264 ? (nal_header & 0x1F) == 9 : ((nal_header >> 1) & 0x3F) == 35;
}

// Fixed GOP without B-frames or scene cuts: an IDR every `keyint` pictures
// with its parameter sets, an access unit delimiter before every picture, one
// slice each and one thread, as a camera's encoder makes them.
std::vector<std::string> encoder_command(Codec c, uint16_t w, uint16_t h, int frames, int keyint,
                                         const std::string& in, const std::string& out) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h), n = std::to_string(frames),
                    k = std::to_string(keyint);
  if (c == Codec::H264)
    return {"x264", "--quiet", "--preset", "ultrafast", "--tune", "zerolatency", "--profile", "baseline", "--aud",
            "--bframes", "0", "--keyint", k, "--min-keyint", k, "--no-scenecut", "--threads", "1", "--fps", "30",
            "--input-csp", "i420", "--input-res", size, "--frames", n, "-o", out, in};
  return {"x265", "--log-level", "error", "--preset", "ultrafast", "--tune", "zerolatency", "--aud",
          "--repeat-headers", "--no-open-gop", "--bframes", "0", "--keyint", k, "--min-keyint", k, "--no-scenecut",
          "--frame-threads", "1", "--pools", "none", "--no-wpp", "--fps", "30", "--input-csp", "i420",
          "--input-res", size, "--frames", n, "--input", in, "--output", out};
}

// Cuts an Annex B stream at its access unit delimiters.
std::vector<Bytes> split_at_delimiters(Codec c, const Bytes& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && is_delimiter(c, s[i + 3])) {
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);  // keep a 4-byte start code whole
      i += 3;
    }
  }
  std::vector<Bytes> units;
  for (size_t k = 0; k < starts.size(); ++k)
    units.emplace_back(s.begin() + long(starts[k]), s.begin() + long(k + 1 < starts.size() ? starts[k + 1] : s.size()));
  return units;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/zelvo-codec-XXXXXX";
  return mkdtemp(&t[0]) ? t : std::string();
}

std::vector<Bytes> access_units(Codec c, uint16_t width, uint16_t height, int frames, int keyint, std::string* error) {
  static std::mutex lock;
  static std::map<std::string, std::vector<Bytes>> cache;
  const char* encoder = c == Codec::H264 ? "x264" : "x265";
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return std::vector<Bytes>{};
  };
  if (width < 16 || height < 16 || width % 2 || height % 2 || frames < 1 || keyint < 1)
    return fail("unusable picture size or count");
  const std::string key = std::string(encoder) + "/" + std::to_string(width) + "x" + std::to_string(height) + "/" +
                          std::to_string(frames) + "/" + std::to_string(keyint);
  std::lock_guard<std::mutex> guard(lock);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;

  const std::string dir = temp_dir();
  if (dir.empty()) return fail("no temporary directory");
  const std::string raw = dir + "/in.yuv", coded = dir + "/out.bin";
  {
    const Bytes pictures = moving_pictures(width, height, frames);
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(pictures.data()), std::streamsize(pictures.size()));
  }
  const ProgramResult r = run_program(encoder_command(c, width, height, frames, keyint, raw, coded));
  Bytes stream;
  {
    const std::string text = slurp(coded);
    stream.assign(text.begin(), text.end());
  }
  std::remove(raw.c_str());
  std::remove(coded.c_str());
  rmdir(dir.c_str());
  if (r.status != 0 || stream.empty())
    return fail(std::string(encoder) + " failed (status " + std::to_string(r.status) + "): " + r.err);
  std::vector<Bytes> units = split_at_delimiters(c, stream);
  if (int(units.size()) != frames)
    return fail(std::string(encoder) + " made " + std::to_string(units.size()) + " access units, not " +
                std::to_string(frames));
  cache[key] = units;
  return units;
}

}  // namespace

std::vector<Bytes> h264_access_units(uint16_t width, uint16_t height, int frames, int keyint, std::string* error) {
  return access_units(Codec::H264, width, height, frames, keyint, error);
}

std::vector<Bytes> hevc_access_units(uint16_t width, uint16_t height, int frames, int keyint, std::string* error) {
  return access_units(Codec::HEVC, width, height, frames, keyint, error);
}

void stream_encoded_video(Device& d, uint8_t vs_if) {
  constexpr int kCycle = 30;
  // The codec of a format, if it is one of the two.
  auto codec_of = [](const FormatInfo& f, Codec* c) {
    if (f.guid == uvc::GUID_H264) *c = Codec::H264;
    else if (f.guid == uvc::GUID_HEVC) *c = Codec::HEVC;
    else return false;
    return true;
  };
  // Encoded now, so the first frames of a stream are not late.
  const ConfigInfo& info = device_config(d);
  auto it = info.streaming.find(vs_if);
  Codec c;
  if (it != info.streaming.end())
    for (const FormatInfo& f : it->second.formats)
      if (codec_of(f, &c))
        for (const FrameInfo& fr : f.frames) (void)access_units(c, fr.width, fr.height, kCycle, kCycle, nullptr);
  Device* dev = &d;
  d.video(vs_if).content([dev, vs_if, codec_of](uint32_t n) {
    const Bytes commit = dev->uvc().commit(vs_if);
    const ConfigInfo& cfg = device_config(*dev);
    auto vs = cfg.streaming.find(vs_if);
    const FormatInfo* f = vs == cfg.streaming.end() || commit.size() < 4 ? nullptr : vs->second.format(commit[2]);
    const FrameInfo* fr = f ? f->frame(commit[3]) : nullptr;
    Codec codec;
    if (!fr || !codec_of(*f, &codec)) return VideoSource::pattern(n, fr ? fr->max_buffer / 8 : 1000);
    const std::vector<Bytes> units = access_units(codec, fr->width, fr->height, kCycle, kCycle, nullptr);
    return units.empty() ? VideoSource::pattern(n, 1000) : units[n % kCycle];
  });
}

ProgramResult run_program(const std::vector<std::string>& argv) {
  ProgramResult r;
  if (argv.empty()) return r;
  const std::string dir = temp_dir();
  if (dir.empty()) return r;
  const std::string out = dir + "/stdout", err = dir + "/stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv, cenv;
  for (std::string& a : args) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  for (std::string& e : env) cenv.push_back(&e[0]);
  cenv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  } else {
    r.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
  }
  if (rc == 0) {
    r.out = slurp(out);
    r.err = slurp(err);
  }
  std::remove(out.c_str());
  std::remove(err.c_str());
  rmdir(dir.c_str());
  return r;
}

}  // namespace zelvo_emu
