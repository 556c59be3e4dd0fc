// zelvo-capture's hand-over from the stream's threads to the writer (the main
// thread): frames through a short queue that skips rather than grows, the
// counts for the progress line, and the end of the stream when the camera
// goes away.
#pragma once

#include <libzelvo/zelvo.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "common.h"
#include "timestamps.h"

namespace zelvo_tools {

struct capture_state {
  std::mutex lock;
  std::condition_variable cond;
  std::deque<zelvo::frame> queue;
  std::size_t capacity = 16;
  sequence_tracker seqs;
  uint64_t skipped = 0;  // the writer was too slow
  zelvo_timespec first_time{}, last_time{};
  // Frames wanted (0: no limit), queued, and queued but not written (corrupt):
  // once enough are on their way, later frames are neither queued nor
  // counted, so the summary's count is the count of frames the capture took.
  uint64_t wanted = 0, accepted = 0, unwritten = 0;
  timestamp_file *timestamps = nullptr;
  // Why the stream ended by itself (unplugged, endpoint stalled for good):
  // no frame will come any more.
  std::optional<zelvo_error> ended;

  // On the stream's callback thread.
  void deliver(zelvo::frame_view f) {
    // The delivered frame is the stream's own: copy it before the next one.
    std::optional<zelvo::frame> copy;
    {
      std::lock_guard<std::mutex> g(lock);
      if (wanted && accepted - unwritten >= wanted) return;
      note(f);
      if (timestamps) timestamps->add(*f.get());
      if (queue.size() >= capacity) {
        ++skipped;
        return;
      }
    }
    copy.emplace(f.copy());
    {
      std::lock_guard<std::mutex> g(lock);
      queue.push_back(std::move(*copy));
      ++accepted;
    }
    cond.notify_one();
  }

  // On the USB event thread, once, when the stream has lost its last transfer.
  static void on_end(zelvo_stream_handle *, zelvo_error reason, void *self) {
    auto *state = static_cast<capture_state *>(self);
    {
      std::lock_guard<std::mutex> g(state->lock);
      state->ended = reason;
    }
    state->cond.notify_one();
  }

  double fps() const {
    if (seqs.received < 2) return 0;
    double dt = double(last_time.tv_sec - first_time.tv_sec) + double(last_time.tv_nsec - first_time.tv_nsec) / 1e9;
    return dt > 0 ? double(seqs.received - 1) / dt : 0;
  }

  std::string progress() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "frames %llu, %.1f fps, ", (unsigned long long)seqs.received, fps());
    std::string s = buf + seqs.text();
    if (skipped) s += ", " + std::to_string(skipped) + " not written (writer busy)";
    return s;
  }

 private:
  void note(const zelvo::frame_view &f) {
    if (!seqs.received) first_time = f.completed_time();
    last_time = f.completed_time();
    seqs.add(f.sequence());
  }
};

}  // namespace zelvo_tools
