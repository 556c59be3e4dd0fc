// Streams: negotiation, a pump thread that polls the library and keeps the
// newest frames in a bounded queue, iteration that waits without the GIL,
// and still capture through a running stream.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

#include "zelvo_py.h"

namespace zelvo_py {

using steady = std::chrono::steady_clock;

struct StreamCore {
  std::shared_ptr<CameraCore> cam;
  zelvo_stream_handle *strmh = nullptr;
  zelvo_stream_ctrl_block ctrl{};
  FormatInfo format;  // the committed format, with the committed frame size alone in `frames`
  std::shared_ptr<FramePool> pool;
  std::shared_ptr<std::atomic<unsigned>> lent = std::make_shared<std::atomic<unsigned>>(0);  // lent frames alive
  unsigned lend_limit = 0;  // the stream's pool size
  bool copy = false;        // every frame copied into a record of our own
  size_t depth = 4;
  double timeout = 5.0;  // seconds; < 0: none

  std::thread pump;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::deque<QueuedFrame> queue;
  bool ended = false;   // the pump is done: stopped, or the stream died
  bool closed = false;
  zelvo_error end_error = ZELVO_SUCCESS;
  uint64_t received = 0, dropped = 0;
  uint32_t last_sequence = 0;
  // A still image awaited by capture_still: the pump sets the first frame
  // that fits aside, so neither the queue's depth nor a slow reader can lose it.
  struct {
    bool active = false, by_size = false;
    size_t bytes = 0;          // by_size: the still's byte count
    uint32_t min_sequence = 0; // else: the first frame the camera began after the trigger
    QueuedFrame found;
  } still;

  // A stream that never started has no camera yet and nothing to stop.
  ~StreamCore() {
    if (!cam) return;
    // The lock is recursive, so this also works when the last reference is dropped by a thread
    // that already holds it. It is released before the members, and with them `cam`, are
    // destroyed.
    std::lock_guard<std::recursive_mutex> lock(cam->mu);
    stream_close_locked(*this);
  }

  // The delivered frame, kept without a copy (a buffer lent by the stream);
  // once the queue and the application hold as many as the stream lends, a
  // copy into a pooled record instead, so that a reader that keeps frames
  // never starves the stream.
  QueuedFrame take(zelvo_frame *delivered) {
    zelvo_frame *kept = nullptr;
    if (!copy && lent->load() < lend_limit && zelvo_stream_keep_frame(strmh, &kept) == ZELVO_SUCCESS) {
      ++*lent;
      std::shared_ptr<std::atomic<unsigned>> count = lent;
      return {kept, std::shared_ptr<zelvo_frame>(kept, [count](zelvo_frame *f) {
                zelvo_frame_release(f);
                --*count;
              })};
    }
    zelvo_frame *mine = pool->take();
    if (!mine || zelvo_duplicate_frame(delivered, mine) != ZELVO_SUCCESS) {
      pool->give(mine);
      return {};
    }
    return {mine, nullptr};
  }

  // The pump: the only thread that polls the stream. It runs no Python and
  // never takes the GIL; it keeps each delivered frame (the library's
  // delivered frame is overwritten by the next).
  void run() {
    while (!stopping.load()) {
      zelvo_frame *delivered = nullptr;
      zelvo_error r = zelvo_stream_get_frame(strmh, &delivered, 200000);
      if (stopping.load()) break;
      if (r == ZELVO_ERROR_TIMEOUT) continue;
      if (r != ZELVO_SUCCESS) {  // the stream lost its transfers: the device went away, or I/O failed
        std::lock_guard<std::mutex> lock(mu);
        end_error = r;
        break;
      }
      if (!delivered) continue;
      const QueuedFrame got = take(delivered);
      if (!got.frame) continue;
      const zelvo_frame *mine = got.frame;
      std::lock_guard<std::mutex> lock(mu);
      ++received;
      last_sequence = mine->sequence;
      if (still.active && (still.by_size ? mine->data_size == still.bytes : mine->sequence >= still.min_sequence)) {
        if (still.found.frame) drop_queued(still.found, *pool);
        still.found = got;
        still.active = false;
        cv.notify_all();
        continue;
      }
      // Drop-oldest: a slow reader finds the newest `depth` frames waiting.
      if (queue.size() >= depth) {
        drop_queued(queue.front(), *pool);
        queue.pop_front();
        ++dropped;
      }
      queue.push_back(got);
      cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
    cv.notify_all();
  }

  enum class got { frame, ended, closed, waiting };

  // Waits up to `slice` for a frame, without the GIL.
  got wait(steady::time_point until, QueuedFrame *out) {
    return without_gil([&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_until(lock, until, [&] { return !queue.empty() || ended || closed; });
      if (!queue.empty()) {
        *out = queue.front();
        queue.pop_front();
        return got::frame;
      }
      if (closed) return got::closed;
      if (ended) return got::ended;
      return got::waiting;
    });
  }

  // The next frame, waiting at most `seconds` (< 0: for ever). Checks for
  // signals every 50 ms, so Ctrl-C interrupts the wait. Raises StopIteration
  // once closed, the stream's error once it died, TimeoutError on time out.
  py::object next(double seconds) {
    const auto start = steady::now();
    const auto deadline = seconds < 0 ? steady::time_point::max()
                                      : start + std::chrono::duration_cast<steady::duration>(
                                                    std::chrono::duration<double>(seconds));
    for (;;) {
      const auto slice = std::min(deadline, steady::now() + std::chrono::milliseconds(50));
      QueuedFrame f;
      switch (wait(slice, &f)) {
        case got::frame:
          return make_frame(f, pool);
        case got::closed:
          throw py::stop_iteration();
        case got::ended:
          raise_error(end_error, "stream", "no more frames can come");
        case got::waiting:
          break;
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (steady::now() >= deadline) {
        char text[64];
        std::snprintf(text, sizeof text, "no frame within %.3g s", seconds);
        raise_error(ZELVO_ERROR_TIMEOUT, "stream", text);
      }
    }
  }
};

void stream_close_locked(StreamCore &s) {
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closed) return;
    s.closed = true;
  }
  s.stopping.store(true);
  // Stopping wakes the pump's poll; the pump ends before the stream is
  // closed, since a stream must not be closed under a waiting poll.
  if (s.strmh) zelvo_stream_stop(s.strmh);
  if (s.pump.joinable()) s.pump.join();
  if (s.strmh) zelvo_stream_close(s.strmh);
  s.strmh = nullptr;
  std::lock_guard<std::mutex> lock(s.mu);
  for (QueuedFrame &f : s.queue) drop_queued(f, *s.pool);
  s.queue.clear();
  if (s.still.found.frame) drop_queued(s.still.found, *s.pool);
  s.still.found = {};
  s.still.active = false;
  s.cv.notify_all();
}

namespace {

void close_stream(StreamCore &s) {
  without_gil([&] {
    std::lock_guard<std::recursive_mutex> lock(s.cam->mu);
    stream_close_locked(s);
  });
}

// Negotiates, opens and starts a stream with the camera's lock held.
zelvo_error start(CameraCore &cam, const request &r, std::shared_ptr<StreamCore> &out, const char *&where,
                  std::string &detail) {
  zelvo_device_handle *devh = cam.devh();
  std::vector<FormatInfo> formats = describe_formats(devh);
  int width = r.width, height = r.height;
  if (width < 0) {
    const FormatInfo *f = first_format(formats, r.family);
    const FrameSizeInfo *s = f ? default_size(*f) : nullptr;
    if (s) {
      width = s->width;
      height = s->height;
    }
  }
  auto s = std::make_shared<StreamCore>();
  where = "zelvo_get_stream_ctrl_format_size";
  // A rate asked for is the nearest the camera offers: negotiated for the
  // format that has it, at the frame's default interval first and then at
  // the interval chosen.
  const rate_choice rate = r.fps > 0 && width > 0 ? choose_rate(formats, r.family, width, height, r.fps) : rate_choice{};
  const zelvo_frame_format format = rate.format && rate.format->format > ZELVO_FRAME_FORMAT_COMPRESSED
                                        ? rate.format->format
                                        : r.family;
  zelvo_error err = width < 0 || (r.fps > 0 && !rate.interval)
                        ? ZELVO_ERROR_INVALID_MODE
                        : zelvo_get_stream_ctrl_format_size(devh, &s->ctrl, format, width, height, 0);
  if (err == ZELVO_SUCCESS && rate.interval && s->ctrl.dwFrameInterval != rate.interval) {
    where = "zelvo_probe_stream_ctrl";
    s->ctrl.bmHint = 0x0001;  // keep dwFrameInterval fixed
    s->ctrl.dwFrameInterval = rate.interval;
    err = zelvo_probe_stream_ctrl(devh, &s->ctrl);
  }
  if (err == ZELVO_ERROR_INVALID_MODE) {
    char at[48] = "";
    if (r.fps > 0) std::snprintf(at, sizeof at, " at %g fps", r.fps);
    detail = "no " + r.name + (width < 0 ? std::string() : " " + std::to_string(width) + "x" + std::to_string(height)) +
             at + "; the camera offers " + describe_modes(formats);
  }
  if (err != ZELVO_SUCCESS) return err;
  where = "zelvo_stream_open_ctrl";
  err = zelvo_stream_open_ctrl(devh, &s->strmh, &s->ctrl);
  if (err != ZELVO_SUCCESS) return err;
  // The queue and the frames the application holds keep buffers lent by
  // the stream; beyond that, frames are copied (see StreamCore::take).
  where = "zelvo_stream_set_frame_pool";
  s->lend_limit = unsigned(std::min<size_t>(r.depth + 4, ZELVO_STREAM_MAX_KEPT_FRAMES));
  err = zelvo_stream_set_frame_pool(s->strmh, s->lend_limit);
  if (err == ZELVO_SUCCESS && r.decode != ZELVO_FRAME_FORMAT_MJPEG) {
    where = "zelvo_stream_set_decode";
    err = zelvo_stream_set_decode(s->strmh, r.decode, r.threads, 0);
  }
  if (err == ZELVO_SUCCESS) {
    where = "zelvo_stream_start";
    err = zelvo_stream_start(s->strmh, nullptr, nullptr, 0);
  }
  if (err != ZELVO_SUCCESS) {
    zelvo_stream_close(s->strmh);
    s->strmh = nullptr;
    return err;
  }
  for (const FormatInfo &f : formats) {
    if (f.index != s->ctrl.bFormatIndex || f.interface_number != s->ctrl.bInterfaceNumber) continue;
    s->format = f;
    s->format.frames.clear();
    for (const FrameSizeInfo &fs : f.frames)
      if (fs.index == s->ctrl.bFrameIndex) s->format.frames.push_back(fs);
  }
  s->depth = r.depth;
  s->timeout = r.timeout;
  s->copy = r.copy;
  s->pool = std::make_shared<FramePool>(r.depth + 4);
  out = s;
  return ZELVO_SUCCESS;
}

class Stream {
 public:
  explicit Stream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
  StreamCore &core() { return *core_; }
  std::shared_ptr<StreamCore> shared() { return core_; }
  void close() { close_stream(*core_); }

  template <class T>
  T locked(T StreamCore::*field) {
    std::lock_guard<std::mutex> lock(core_->mu);
    // Copies one field under the lock, for members that other threads change. Waiting here with
    // the GIL held works because the pump never takes the GIL and wait drops `mu` before taking it
    // back.
    return (*core_).*field;
  }

 private:
  std::shared_ptr<StreamCore> core_;
};

}  // namespace

py::object open_stream(std::shared_ptr<CameraCore> cam, py::handle format, py::handle width, py::handle height,
                       py::handle fps, py::handle depth, py::handle timeout, py::handle decode, py::handle threads,
                       py::handle copy) {
  request r = parse(format, width, height, fps, depth, timeout, decode, threads, copy);
  std::shared_ptr<StreamCore> s;
  zelvo_error err = ZELVO_SUCCESS;
  const char *where = "";
  std::string detail;
  bool open = locked_call(*cam, [&](zelvo_device_handle *) {
    err = start(*cam, r, s, where, detail);
    if (err != ZELVO_SUCCESS) return;
    s->cam = cam;
    StreamCore *raw = s.get();
    s->pump = std::thread([raw] { raw->run(); });
    cam->streams.erase(std::remove_if(cam->streams.begin(), cam->streams.end(),
                                      [](const std::weak_ptr<StreamCore> &w) { return w.expired(); }),
                       cam->streams.end());
    cam->streams.push_back(s);
  });
  if (!open) raise_closed();
  if (err != ZELVO_SUCCESS) raise_error(err, where, detail);
  return py::cast(Stream(s));
}

py::object capture_still(std::shared_ptr<CameraCore> cam, py::handle format, py::handle width, py::handle height,
                         py::handle timeout) {
  if (width.is_none() != height.is_none()) throw py::value_error("give width and height together");
  const py::object format_name_given = format.is_none() ? py::str("any") : py::reinterpret_borrow<py::object>(format);
  const std::string want = lower(str_arg(format_name_given, "format"));
  const int asked_w = width.is_none() ? 0 : int(int_arg(width, "width", 1, 65535));
  const int asked_h = height.is_none() ? 0 : int(int_arg(height, "height", 1, 65535));
  const double limit = timeout_arg(timeout);
  // A running stream of this camera carries the still; else one runs for it.
  std::shared_ptr<StreamCore> s;
  py::object temporary;
  without_gil([&] {
    std::lock_guard<std::recursive_mutex> lock(cam->mu);
    for (auto &weak : cam->streams) {
      auto live = weak.lock();
      if (!live) continue;
      std::lock_guard<std::mutex> slock(live->mu);
      if (!live->closed && !live->ended && (want == "any" || want == format_name(live->format.format))) {
        s = live;
        break;
      }
    }
  });
  if (!s) {
    temporary = open_stream(cam, format_name_given, py::none(), py::none(), py::none(), py::int_(2), timeout,
                            py::none(), py::int_(1), py::bool_(false));
    s = temporary.cast<Stream &>().shared();
  }
  const FormatInfo &f = s->format;
  if (f.stills.empty()) {
    if (temporary) temporary.cast<Stream &>().close();
    raise_error(ZELVO_ERROR_NOT_SUPPORTED, "capture_still", std::string(format_name(f.format)) + " has no still sizes");
  }
  int w = f.stills.front().first, h = f.stills.front().second;
  if (asked_w) {
    w = asked_w;
    h = asked_h;
  }
  // The still comes as a frame of the stream, unmarked. An uncompressed
  // still of another size than the video is known by its byte count; else
  // it is the first frame the camera began after the trigger (the one in
  // progress at the trigger completes first).
  const FrameSizeInfo *video = f.frames.empty() ? nullptr : &f.frames.front();
  const size_t bpp = f.bits_per_pixel;
  zelvo_still_ctrl_block still{};
  zelvo_error err = ZELVO_SUCCESS;
  const char *where = "zelvo_get_still_ctrl_format_size";
  bool open = locked_call(*cam, [&](zelvo_device_handle *devh) {
    err = zelvo_get_still_ctrl_format_size(devh, &s->ctrl, &still, w, h);
    if (err != ZELVO_SUCCESS) return;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->still.found.frame) drop_queued(s->still.found, *s->pool);
      s->still.found = {};
      s->still.by_size = bpp && video && (video->width != w || video->height != h);
      s->still.bytes = size_t(w) * size_t(h) * bpp / 8;
      s->still.min_sequence = s->last_sequence + 2;
      s->still.active = true;
    }
    where = "zelvo_trigger_still";
    err = zelvo_trigger_still(devh, &still);
    if (err != ZELVO_SUCCESS) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->still.active = false;
    }
  });
  auto finish = [&] {
    if (temporary) temporary.cast<Stream &>().close();
  };
  if (!open) raise_closed();
  if (err != ZELVO_SUCCESS) {
    finish();
    raise_error(err, where, err == ZELVO_ERROR_INVALID_MODE ? "no still size " + std::to_string(w) + "x" + std::to_string(h)
                                                            : std::string());
  }

  const auto deadline = limit < 0 ? steady::time_point::max()
                                  : steady::now() + std::chrono::duration_cast<steady::duration>(
                                                        std::chrono::duration<double>(limit));
  QueuedFrame found;
  bool ended = false;
  for (;;) {
    without_gil([&] {
      std::unique_lock<std::mutex> lock(s->mu);
      s->cv.wait_until(lock, std::min(deadline, steady::now() + std::chrono::milliseconds(50)),
                       [&] { return s->still.found.frame || s->ended || s->closed; });
      found = s->still.found;
      s->still.found = {};
      ended = !found.frame && (s->ended || s->closed);
      if (!found.frame && (ended || steady::now() >= deadline)) s->still.active = false;
    });
    if (found.frame) break;
    if (ended) {
      zelvo_error why = s->end_error ? s->end_error : ZELVO_ERROR_INTERRUPTED;
      finish();
      raise_error(why, "capture_still", "the stream ended before the still came");
    }
    if (PyErr_CheckSignals() != 0) {
      without_gil([&] {
        std::lock_guard<std::mutex> lock(s->mu);
        s->still.active = false;
      });
      finish();
      throw py::error_already_set();
    }
    if (steady::now() >= deadline) {
      finish();
      raise_error(ZELVO_ERROR_TIMEOUT, "capture_still", "no still image came");
    }
  }
  // Relabelled at the still's size: the kept frame is the application's record.
  found.frame->width = uint32_t(w);
  found.frame->height = uint32_t(h);
  if (found.frame->row_stride) found.frame->row_stride = size_t(w) * bpp / 8;
  py::object result = make_frame(found, s->pool);
  finish();
  return result;
}

void init_streams(py::module_ &m) {
  py::class_<Stream>(m, "Stream", R"(A running stream: a context manager and an iterator of Frame.

    with cam.stream(format="yuyv", width=640, height=480, fps=30) as stream:
        for frame in stream:
            ...

Frames wait in a queue of `depth`; when it is full the oldest goes
(`dropped` counts them), so a slow reader never holds the camera back and
always gets recent frames. Waiting runs without the GIL and Ctrl-C
interrupts it. Iteration ends (StopIteration) once the stream is closed;
it raises NoDeviceError when the camera goes away and TimeoutError when no
frame comes within `timeout` seconds.)")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Stream &s, py::args) { s.close(); })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](Stream &s) { return s.core().next(s.core().timeout); })
      .def(
          "read",
          [](Stream &s, py::object timeout) {
            return s.core().next(timeout.is_none() ? s.core().timeout : timeout_arg(timeout));
          },
          py::arg("timeout") = py::none(),
          "The next frame, waiting at most `timeout` seconds (default: the stream's timeout).")
      .def("close", &Stream::close, "Stops the stream. Frames already taken stay valid.")
      .def_property_readonly("closed", [](Stream &s) { return s.locked(&StreamCore::closed); })
      .def_property_readonly("format", [](Stream &s) { return format_name(s.core().format.format); })
      .def_property_readonly("width", [](Stream &s) {
        return s.core().format.frames.empty() ? 0 : s.core().format.frames.front().width;
      })
      .def_property_readonly("height", [](Stream &s) {
        return s.core().format.frames.empty() ? 0 : s.core().format.frames.front().height;
      })
      .def_property_readonly("interval", [](Stream &s) { return s.core().ctrl.dwFrameInterval; },
                             "The negotiated frame interval in 100 ns units.")
      .def_property_readonly(
          "fps", [](Stream &s) { return nominal_fps(s.core().ctrl.dwFrameInterval); },
          "The negotiated frame rate, to the hundredth (30.0 for an interval of 333333).")
      .def_property_readonly("depth", [](Stream &s) { return s.core().depth; })
      .def_property(
          "timeout", [](Stream &s) -> py::object {
            if (s.core().timeout < 0) return py::none();
            return py::float_(s.core().timeout);
          },
          [](Stream &s, py::object t) { s.core().timeout = timeout_arg(t); },
          "Seconds iteration waits for a frame (None: for ever).")
      .def_property_readonly("received", [](Stream &s) { return s.locked(&StreamCore::received); },
                             "Frames the stream has taken from the camera.")
      .def_property_readonly("dropped", [](Stream &s) { return s.locked(&StreamCore::dropped); },
                             "Frames dropped from a full queue, oldest first.")
      .def("__repr__", [](Stream &s) {
        StreamCore &c = s.core();
        return "<zelvo.Stream " + std::string(format_name(c.format.format)) + " " +
               std::to_string(c.format.frames.empty() ? 0 : c.format.frames.front().width) + "x" +
               std::to_string(c.format.frames.empty() ? 0 : c.format.frames.front().height) + ">";
      });
}

}  // namespace zelvo_py
