// Where zelvo-capture puts the frames it receives: a sink per kind of output.
// One file per frame in a directory (PNG images or the bytes as they came), or
// one file, or standard output, holding every frame's bytes as they came, one
// after the other: an MJPEG stream, raw video, an H.264 or HEVC elementary
// stream. New kinds of output are new sinks; the capture loop only sees
// frame_sink.
#pragma once

#include <libzelvo/zelvo.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zelvo_tools {

enum class container { files, mjpeg, yuv, h264, hevc };

// "files, mjpeg, yuv, h264, hevc"
std::string container_list();
const char *container_name(container c);
// Throws usage_error for a name that is none of them.
container parse_container(const std::string &name);
// The container an output path asks for by its extension: .mjpeg/.mjpg,
// .yuv/.raw, .h264/.264, .hevc/.h265/.265; nothing for "-" (standard output)
// or any other path. open_sink takes a path without an extension, an
// existing directory or a path ending in '/' as a directory of per-frame
// files; check_output refuses any other extension.
std::optional<container> container_for_path(const std::string &path);
struct sink_options;
// Throws usage_error for an output path with an extension that is no
// recording's, unless --container names the kind or the path is plainly a
// directory (it exists, or ends in '/').
void check_output(const sink_options &o);
// The single-file container that keeps frames of this format as they come.
container stream_container_for(zelvo_frame_format f);

struct sink_options {
  std::string output = ".";           // directory, file, or "-" for standard output
  std::optional<container> kind;      // --container; else from the path, else files
  std::string prefix = "frame";       // per-frame file names
  bool raw = false;                   // per-frame: the bytes as they came, not PNG
  bool png_given = false;             // --png was asked for explicitly
};

class frame_sink {
 public:
  virtual ~frame_sink() = default;
  // Writes one frame. Returns false when the reader of standard output has
  // gone (a closed pipe): nothing more can be written, and that is no error.
  // Throws tool_error when the output fails, zelvo::error when the frame
  // can't be converted (a corrupt frame; the next one may be fine).
  virtual bool write(const zelvo::frame &f) = 0;
  // Flushes and closes. Throws tool_error on failure.
  virtual void finish() = 0;
  // What was written, for the closing line: "3 files (frame-000001.png ...
  // frame-000003.png) to shots", "3 frames (45120 bytes) to clip.mjpeg".
  virtual std::string written_text() const = 0;
  uint64_t frames_written() const { return written_; }

 protected:
  uint64_t written_ = 0;
};

// Checks the output against the stream's format and opens it (creating the
// directory or the file). Throws usage_error for contradicting options,
// tool_error for an output that can't hold or can't take these frames.
std::unique_ptr<frame_sink> open_sink(const sink_options &o, zelvo_frame_format stream_format);

}  // namespace zelvo_tools
