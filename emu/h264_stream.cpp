// A camera's video as real H.264: the access units of h264_access_units() at
// the size of whatever H.264 mode the host committed.
#include "emu_internal.h"

namespace zelvo_emu {

using namespace detail;

void stream_h264(Device& d, uint8_t vs_if) {
  constexpr int kCycle = 30;
  // Encoded now, so the first frames of a stream are not late.
  const ConfigInfo& info = device_config(d);
  auto it = info.streaming.find(vs_if);
  if (it != info.streaming.end())
    for (const FormatInfo& f : it->second.formats)
      if (f.guid == uvc::GUID_H264)
        for (const FrameInfo& fr : f.frames) (void)h264_access_units(fr.width, fr.height, kCycle, kCycle);
  Device* dev = &d;
  d.video(vs_if).content([dev, vs_if](uint32_t n) {
    const Bytes commit = dev->uvc().commit(vs_if);
    const ConfigInfo& cfg = device_config(*dev);
    auto vs = cfg.streaming.find(vs_if);
    const FormatInfo* f = vs == cfg.streaming.end() || commit.size() < 4 ? nullptr : vs->second.format(commit[2]);
    const FrameInfo* fr = f ? f->frame(commit[3]) : nullptr;
    if (!fr || f->guid != uvc::GUID_H264) return VideoSource::pattern(n, fr ? fr->max_buffer / 8 : 1000);
    const std::vector<Bytes> units = h264_access_units(fr->width, fr->height, kCycle, kCycle);
    return units.empty() ? VideoSource::pattern(n, 1000) : units[n % kCycle];
  });
}

}  // namespace zelvo_emu
