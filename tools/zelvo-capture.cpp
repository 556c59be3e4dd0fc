// zelvo-capture: streams from a camera and writes the frames as PNG images,
// as the raw bytes the camera sent, or as one recording (a file or a pipe).
#include "capture_state.h"
#include "common.h"
#include "modes.h"
#include "recorder.h"
#include "timestamps.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace zelvo_tools;
using steady = std::chrono::steady_clock;

namespace {

const char *const kTool = "zelvo-capture";
// The camera went away, or its stream ended by itself, before the capture was done.
constexpr int kExitStreamEnded = 3;

// The text is itself the printf format, so a percent sign added to it must be doubled.
void usage(FILE *out) {
  std::fprintf(out,
               "Usage: zelvo-capture [options]\n"
               "Streams from a USB video camera and writes the frames to files.\n"
               "\n"
               "Camera:\n"
               "  -d, --device N|VID:PID[:SERIAL]  camera by index (0 is the first) or by ids\n"
               "                                   (hexadecimal); default: the first camera\n"
               "      --serial SERIAL              camera with this serial number\n"
               "Mode:\n"
               "  -f, --format NAME   any (default), uncompressed, compressed, yuyv, uyvy, mjpeg,\n"
               "                      h264, hevc, vp8, gray8, gray16, nv12, bgr, by8, ba81, grbg, gbrg,\n"
               "                      rggb, bggr\n"
               "  -s, --size WxH      frame size; default: the format's default frame size\n"
               "  -r, --fps N         frame rate; default: the first the camera lists\n"
               "      --decode FMT    rgb, bgr or gray: an MJPEG stream's frames come decoded by the\n"
               "                      library's decoding threads, in camera order (files only)\n"
               "      --threads N     decoding threads for --decode (default 2, at most 64)\n"
               "Length:\n"
               "  -n, --frames N      stop after writing N frames (default 10)\n"
               "  -t, --seconds T     stop after T seconds (with --frames: whichever comes first)\n"
               "      --timeout T     give up when no frame arrives for T seconds (default 5)\n"
               "Output:\n"
               "  -o, --output PATH   a directory for one file per frame (created; default: .),\n"
               "                      one file recording every frame (out.mjpeg, out.yuv, out.h264,\n"
               "                      out.hevc), or - for that recording on standard output\n"
               "      --container C   files, mjpeg, yuv, h264 or hevc, whatever PATH is called;\n"
               "                      default: from PATH's extension (a directory: files), for -\n"
               "                      from the camera's format. Recordings keep the bytes as they came.\n"
               "      --prefix NAME   file names NAME-000001.png, ... (default: frame)\n"
               "      --png           write PNG images (default): yuyv, uyvy, mjpeg, bgr, gray8, gray16\n"
               "      --raw           write each frame's bytes as they came, NAME-000001.<format>\n"
               "      --timestamps FILE  a CSV line per frame received: sequence, capture_time (the\n"
               "                      camera's own time of capture, empty when unknown),\n"
               "                      completed_time (when the last byte arrived), flags\n"
               "  -q, --quiet         no progress line\n"
               "  -v, --verbose       say what the stream holds on the bus (setting, bytes, transfers)\n"
               "  -h, --help          this text\n"
               "      --version       the version, and exit\n"
               "\n"
               "The progress line shows the frames received, the frame rate, and the sequence\n"
               "numbers of frames the camera sent but that were dropped before delivery.\n"
               "Exit status: 0 when done, 1 on a failure, 2 on a bad command line, 3 when the\n"
               "camera was unplugged (or its stream ended by itself), 130 on Ctrl-C.\n"
               "Examples:\n"
               "  zelvo-capture -f mjpeg -n 100 -o clip.mjpeg\n"
               "  zelvo-capture -f mjpeg -t 10 -o - | ffplay -\n"
               "  zelvo-capture -f mjpeg -r 30 -t 10 -o - | ffmpeg -f mjpeg -framerate 30 -i - out.mp4\n");
}

// The command line after parsing, with the defaults for what was not given. Zero seconds means no
// time limit, and zero frames means no frame limit, which parse_options sets when the time alone
// decides.
struct options {
  std::optional<device_choice> device;
  std::optional<std::string> serial;
  mode_request mode;
  long frames = 10;
  // Tells a given -n 10 from the default 10: -t 5 alone sets frames to 0 and runs for the time, -t
  // 5 -n 10 stops at whichever comes first, and with neither option 10 frames end it.
  bool frames_given = false;
  double seconds = 0;
  double timeout = 5;
  sink_options sink;
  bool quiet = false;
  bool verbose = false;
  std::string timestamps;
  zelvo_frame_format decode = ZELVO_FRAME_FORMAT_MJPEG;  // MJPEG: frames as they come
  unsigned threads = 2;
};

// The whole argument must be a number: 2.5 passes, 2.5s stops at the s and is refused. Writing the
// test as not greater than zero also refuses NaN, and the limit of a million seconds keeps out
// infinity and values too large for the clock's durations.
double parse_seconds(const std::string &arg, const char *option) {
  char *end = nullptr;
  double v = std::strtod(arg.c_str(), &end);
  if (arg.empty() || *end != '\0' || !(v > 0) || v > 1e6)
    throw usage_error(std::string(option) + " wants a positive number of seconds, not \"" + arg + "\"");
  return v;
}

// Reads the options left to right, the last of a repeated option winning, then does the checks
// that need the whole line: the serial number is joined to the camera choice and the output
// options are looked at together. Throws usage_error for a bad value; --help exits at once.
options parse_options(int argc, char **argv) {
  enum { OPT_SERIAL = 256, OPT_TIMEOUT, OPT_PREFIX, OPT_PNG, OPT_RAW, OPT_CONTAINER, OPT_TIMESTAMPS, OPT_DECODE,
         OPT_THREADS };
  static const option opts[] = {{"device", required_argument, nullptr, 'd'},
                                {"serial", required_argument, nullptr, OPT_SERIAL},
                                {"format", required_argument, nullptr, 'f'},
                                {"size", required_argument, nullptr, 's'},
                                {"fps", required_argument, nullptr, 'r'},
                                {"frames", required_argument, nullptr, 'n'},
                                {"seconds", required_argument, nullptr, 't'},
                                {"timeout", required_argument, nullptr, OPT_TIMEOUT},
                                {"output", required_argument, nullptr, 'o'},
                                {"prefix", required_argument, nullptr, OPT_PREFIX},
                                {"png", no_argument, nullptr, OPT_PNG},
                                {"raw", no_argument, nullptr, OPT_RAW},
                                {"container", required_argument, nullptr, OPT_CONTAINER},
                                {"timestamps", required_argument, nullptr, OPT_TIMESTAMPS},
                                {"decode", required_argument, nullptr, OPT_DECODE},
                                {"threads", required_argument, nullptr, OPT_THREADS},
                                {"quiet", no_argument, nullptr, 'q'},
                                {"verbose", no_argument, nullptr, 'v'},
                                {"help", no_argument, nullptr, 'h'},
                                {"version", no_argument, nullptr, kVersionOption},
                                {nullptr, 0, nullptr, 0}};
  options o;
  opterr = 0;
  int c;
  // The leading colon has getopt_long return ':' for a missing argument and '?' for an unknown
  // option, and with opterr at 0 it prints nothing itself; bad_option gets both.
  while ((c = getopt_long(argc, argv, ":d:f:s:r:n:t:o:qvh", opts, nullptr)) != -1) {
    switch (c) {
      case 'd':
        o.device = parse_device_choice(optarg);
        break;
      case OPT_SERIAL:
        // Kept apart from the -d choice until the loop is over, so the two can come in either
        // order.
        o.serial = optarg;
        break;
      case 'f': {
        std::optional<zelvo_frame_format> f = zelvo::parse_format(optarg);
        if (!f || *f == ZELVO_FRAME_FORMAT_RGB)
          throw usage_error(std::string("unknown format \"") + optarg + "\"; known: " + format_list());
        o.mode.format = *f;
        break;
      }
      case 's':
        parse_size(optarg, &o.mode.width, &o.mode.height);
        break;
      case 'r':
        o.mode.fps = static_cast<int>(parse_number(optarg, "--fps"));
        if (o.mode.fps <= 0) throw usage_error("--fps must be at least 1");
        break;
      case 'n':
        o.frames = parse_number(optarg, "--frames");
        // Zero is refused here because inside the program it stands for no frame limit.
        if (o.frames <= 0) throw usage_error("--frames must be at least 1");
        o.frames_given = true;
        break;
      case 't':
        o.seconds = parse_seconds(optarg, "--seconds");
        break;
      case OPT_TIMEOUT:
        o.timeout = parse_seconds(optarg, "--timeout");
        break;
      case 'o':
        o.sink.output = optarg;
        if (o.sink.output.empty()) throw usage_error("--output wants a directory, a file or -");
        break;
      case OPT_CONTAINER:
        o.sink.kind = parse_container(optarg);
        break;
      case OPT_PREFIX:
        o.sink.prefix = optarg;
        if (o.sink.prefix.empty() || o.sink.prefix.find('/') != std::string::npos)
          throw usage_error("--prefix wants a file name without '/'");
        break;
      case OPT_PNG:
        // --png and --raw undo each other, so the later one counts; png_given marks PNG output
        // that was asked for, not just the default.
        o.sink.raw = false;
        o.sink.png_given = true;
        break;
      case OPT_RAW:
        o.sink.raw = true;
        o.sink.png_given = false;
        break;
      case OPT_TIMESTAMPS:
        o.timestamps = optarg;
        if (o.timestamps.empty()) throw usage_error("--timestamps wants a file name");
        break;
      case OPT_DECODE: {
        const std::string d = optarg;
        if (d == "rgb")
          o.decode = ZELVO_FRAME_FORMAT_RGB;
        else if (d == "bgr")
          o.decode = ZELVO_FRAME_FORMAT_BGR;
        else if (d == "gray" || d == "grey")
          o.decode = ZELVO_FRAME_FORMAT_GRAY8;
        else
          throw usage_error("--decode wants rgb, bgr or gray, not \"" + d + "\"");
        break;
      }
      case OPT_THREADS: {
        const long n = parse_number(optarg, "--threads");
        // Checked while still a signed long, so that a negative number can't turn into a huge
        // unsigned count.
        if (n < 1 || n > long(ZELVO_STREAM_MAX_DECODE_THREADS))
          throw usage_error("--threads must be between 1 and " + std::to_string(ZELVO_STREAM_MAX_DECODE_THREADS));
        o.threads = unsigned(n);
        break;
      }
      case 'q':
        o.quiet = true;
        break;
      case 'v':
        o.verbose = true;
        break;
      case 'h':
        usage(stdout);
        std::exit(0);
      case kVersionOption:
        print_version(kTool);
      default:
        bad_option(c, argv[optind - 1]);
    }
  }
  no_operands(argc, argv, optind);
  add_serial(o.device, o.serial);
  check_output(o.sink);
  // With only --seconds the time decides.
  if (o.seconds > 0 && !o.frames_given) o.frames = 0;
  return o;
}

// ---------------------------------------------------------------- capture

volatile std::sig_atomic_t g_interrupted = 0;
// A signal handler may do very little, so this one sets a flag that capture's loop looks at on
// each pass.
extern "C" void on_signal(int) { g_interrupted = 1; }

// The stream's counters at the end of a capture, on stderr.
void print_stream_stats(const zelvo::stream &s) {
  zelvo_stream_stats stats{};
  stats.size = sizeof stats;
  if (zelvo_stream_get_stats(s.get(), &stats) != ZELVO_SUCCESS) return;
  std::fprintf(stderr, "%s: %s\n", kTool, stats_text(stats).c_str());
}

// What ended the stream before the capture was done.
std::string ended_text(zelvo_error reason) {
  if (reason == ZELVO_ERROR_NO_DEVICE) return "the camera was unplugged";
  return std::string("the camera's stream ended: ") + zelvo_strerror(reason) + " (" +
         std::to_string(static_cast<int>(reason)) + ")";
}

// Runs one capture. The stream's callback hands frames to state, and the loop here takes them from
// its queue and writes them, so slow writing does not happen in the callback. The loop ends on a
// signal, the frame count, the time limit, a failure, a closed output or the end of the stream;
// then everything is shut down and summed up before the outcome becomes an exit status or a
// tool_error.
int capture(options o) {
  zelvo::context ctx;
  zelvo::device dev = select_device(ctx, o.device.value_or(device_choice{}));
  zelvo::device_handle cam = open_device(dev);

  // The mode comes first because the sink depends on the format the camera really settled on, not
  // on the one asked for.
  const zelvo_stream_ctrl_block ctrl = negotiate_mode(cam, o.mode);
  const zelvo_frame_desc *fd = zelvo_find_frame_desc(cam.get(), ctrl.bFormatIndex, ctrl.bFrameIndex);
  // fd can be null; the format then counts as any, and the message below falls back to the size
  // asked for.
  const zelvo_frame_format actual = fd && fd->format ? zelvo_get_frame_format(fd->format) : ZELVO_FRAME_FORMAT_ANY;
  const bool decoding = o.decode != ZELVO_FRAME_FORMAT_MJPEG;
  // Checked before open_sink, so a wrong mode ends the run before any output is opened.
  if (decoding && actual != ZELVO_FRAME_FORMAT_MJPEG)
    throw tool_error(std::string("--decode needs an MJPEG stream, and this one is ") + zelvo::format_name(actual) +
                     "; add -f mjpeg");
  std::unique_ptr<frame_sink> sink = open_sink(o.sink, decoding ? o.decode : actual);

  const bool tty = isatty(STDERR_FILENO);
  if (!o.quiet)
    std::fprintf(stderr, "%s: capturing %s %ux%u at %s fps from %s\n", kTool, zelvo::format_name(actual),
                 fd ? fd->wWidth : o.mode.width, fd ? fd->wHeight : o.mode.height, rate_text(ctrl.dwFrameInterval).c_str(),
                 describe(dev).c_str());
  if (!o.quiet && decoding)
    std::fprintf(stderr, "%s: decoding to %s on %u threads\n", kTool, zelvo::format_name(o.decode), o.threads);

  // state and timestamps are declared before the stream, so they are destroyed after it: the
  // callbacks reach them through a reference and pointers.
  capture_state state;
  state.wanted = static_cast<uint64_t>(o.frames);
  timestamp_file timestamps;
  if (!o.timestamps.empty()) {
    timestamps.open(o.timestamps);
    state.timestamps = &timestamps;
  }
  zelvo::stream s = cam.open_stream(ctrl);
  // Set before start, so a stream that ends right away is noticed too.
  zelvo_stream_set_end_callback(s.get(), &capture_state::on_end, &state);
  if (decoding) s.set_decode(o.decode, o.threads);
  s.start([&state](zelvo::frame_view f) { state.deliver(f); });
  if (o.verbose) {
    zelvo_stream_info info{};
    if (zelvo_stream_get_info(s.get(), &info) == ZELVO_SUCCESS)
      std::fprintf(stderr, "%s: %s\n", kTool, stream_info_text(info).c_str());
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  const auto start = steady::now();
  // No time limit becomes the latest time the clock knows, so the comparisons below need no
  // special case.
  const auto end = o.seconds > 0 ? start + std::chrono::duration_cast<steady::duration>(
                                               std::chrono::duration<double>(o.seconds))
                                 : steady::time_point::max();
  const auto patience = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(o.timeout));
  // Counting from the start gives the first frame the same patience as the later ones.
  auto last_frame = start;
  auto last_report = start;
  uint64_t undecodable = 0;
  int failed_in_a_row = 0;
  bool reader_gone = false;
  std::string failure;
  std::optional<zelvo_error> ended;

  // Counts frames written, not received, so frames that fail to decode don't use up the number
  // asked for.
  while (!g_interrupted && (o.frames == 0 || sink->frames_written() < static_cast<uint64_t>(o.frames))) {
    std::optional<zelvo::frame> f;
    {
      std::unique_lock<std::mutex> g(state.lock);
      // Waits at most 200 ms, so that a signal, the timeout and the progress line get their turn
      // even when no frame comes. A --seconds limit that is nearer cuts the wait short.
      auto wake = std::min(end, steady::now() + std::chrono::milliseconds(200));
      state.cond.wait_until(g, wake, [&] { return !state.queue.empty() || state.ended; });
      // The queue goes before ended: frames still waiting when the stream ends are written first,
      // one per pass.
      if (!state.queue.empty()) {
        f.emplace(std::move(state.queue.front()));
        state.queue.pop_front();
      } else if (state.ended) {
        ended = state.ended;  // every frame that came is written
      }
    }
    if (ended) break;
    const auto now = steady::now();
    if (f) {
      last_frame = now;
      try {
        // False means that whoever read standard output has closed it: a normal end, not a
        // failure.
        if (!sink->write(*f)) {
          reader_gone = true;
          break;
        }
        // One good frame starts the count again, so ten bad ones give up the capture only when
        // they come in a row.
        failed_in_a_row = 0;
      } catch (const zelvo::error &e) {
        {
          std::lock_guard<std::mutex> g(state.lock);
          ++state.unwritten;  // another frame may take its place
        }
        ++undecodable;  // a corrupt frame; the next one may be fine, but not forever
        if (++failed_in_a_row == 10) {
          failure = std::string("the camera's ") + zelvo::format_name(f->format()) +
                    " frames can't be converted to PNG (" + e.what() + "); --raw writes them as they come";
          break;
        }
      }
    } else if (now - last_frame >= patience) {
      // Without frames a pass comes about every 200 ms, so a timeout of 5 is noticed after 5 to
      // about 5.2 seconds. Since this comes before the --seconds check, -t 5 with the default
      // timeout and no frame at all ends as a failure, not as a capture that ran its time.
      char secs[32];
      std::snprintf(secs, sizeof secs, "%g", o.timeout);
      failure = state.seqs.received ? "the camera stopped sending frames (none for " + std::string(secs) + " s)"
                               : "no frame arrived from the camera within " + std::string(secs) + " s";
      break;
    }
    // Checked after the write, so a frame already taken from the queue is not lost when the time
    // runs out.
    if (now >= end) break;
    // A terminal gets its one line redrawn on every pass; a log or pipe gets a new line at most
    // once a second.
    if (!o.quiet && (tty || now - last_report >= std::chrono::seconds(1))) {
      std::lock_guard<std::mutex> g(state.lock);
      if (tty)
        std::fprintf(stderr, "\r%s  ", state.progress().c_str());
      else
        std::fprintf(stderr, "%s\n", state.progress().c_str());
      last_report = now;
    }
  }
  // The stream stops first, since its callback adds the timestamp lines and must not do so after
  // the file is closed.
  s.stop();
  timestamps.close();
  // From here Ctrl-C has its usual effect again, so a finish that takes long can still be broken
  // off.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sink->finish();

  std::string summary;
  {
    std::lock_guard<std::mutex> g(state.lock);
    summary = state.progress();
  }
  const uint64_t written = sink->frames_written();
  if (!o.quiet) {
    if (tty) std::fprintf(stderr, "\r");
    std::fprintf(stderr, "%s\n", summary.c_str());
    print_stream_stats(s);
    if (undecodable)
      std::fprintf(stderr, "%s: %llu frames could not be decoded and were not written\n", kTool,
                   (unsigned long long)undecodable);
    if (written) std::fprintf(stderr, "%s: wrote %s\n", kTool, sink->written_text().c_str());
    if (reader_gone) std::fprintf(stderr, "%s: the reader of standard output closed it; stopped\n", kTool);
  }
  // The order matters: a failure found in the loop comes before the stream's end, that before a
  // signal, and an empty result is an error when none of them applies. So Ctrl-C before the first
  // frame gives 130, not 1.
  if (!failure.empty()) throw tool_error(failure);
  if (ended) throw tool_error(ended_text(*ended), kExitStreamEnded);
  if (g_interrupted) return 130;
  if (!written && !reader_gone) throw tool_error("no frame could be written");
  return 0;
}

}  // namespace

// Parsing happens inside the lambda, so that run_tool also sees a usage_error thrown by it.
int main(int argc, char **argv) {
  return run_tool(kTool, [&] { return capture(parse_options(argc, argv)); });
}
