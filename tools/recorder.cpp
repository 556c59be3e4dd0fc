#include "recorder.h"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common.h"

namespace fs = std::filesystem;

namespace zelvo_tools {

namespace {

// Extensions are lowercase with their dot, since container_for_path compares them after
// lowercasing. Unused slots are null and get skipped there.
struct container_row {
  container kind;
  const char *name;
  const char *extensions[3];
};
// The one table behind names, parsing and extension lookup, so a new container needs a row here
// and a case in holds.
const container_row kContainers[] = {
    {container::files, "files", {}},
    {container::mjpeg, "mjpeg", {".mjpeg", ".mjpg"}},
    {container::yuv, "yuv", {".yuv", ".raw"}},
    {container::h264, "h264", {".h264", ".264"}},
    {container::hevc, "hevc", {".hevc", ".h265", ".265"}},
};

// Whether a one-file container holds frames of this format as they came.
bool holds(container c, zelvo_frame_format f) {
  switch (c) {
    case container::mjpeg:
      return f == ZELVO_FRAME_FORMAT_MJPEG;
    case container::h264:
      return f == ZELVO_FRAME_FORMAT_H264;
    case container::hevc:
      return f == ZELVO_FRAME_FORMAT_HEVC;
    case container::yuv:
      // Compressed frames are no raw video; VP8 has no elementary stream
      // without a container around its frames, so it has no recording here.
      return f != ZELVO_FRAME_FORMAT_MJPEG && f != ZELVO_FRAME_FORMAT_H264 && f != ZELVO_FRAME_FORMAT_HEVC &&
             f != ZELVO_FRAME_FORMAT_VP8 && f != ZELVO_FRAME_FORMAT_ANY;
    case container::files:
      return true;
  }
  // Reached for a value outside the enumeration, which holds nothing.
  return false;
}

// Closes the file when an exception leaves a writer early. It ignores the result of fclose, so the
// success paths release the pointer and close by hand to see late errors.
struct file_closer {
  void operator()(FILE *f) const {
    if (f) std::fclose(f);
  }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

[[noreturn]] void write_failed(const std::string &what, int err) {
  throw tool_error("can't write " + what + ": " + std::strerror(err));
}

void write_raw(const fs::path &path, const zelvo::frame &f) {
  file_ptr out(std::fopen(path.c_str(), "wb"));
  if (!out) write_failed(path.string(), errno);
  if (f.size() && std::fwrite(f.data(), 1, f.size(), out.get()) != f.size()) write_failed(path.string(), errno);
  // Buffered bytes may reach the disk only now, so a full disk can first show up here. release()
  // gives up ownership beforehand; otherwise the file would be closed twice.
  if (std::fclose(out.release()) != 0) write_failed(path.string(), errno);
}

// What a PNG image is made of; the rows belong to the caller.
struct png_picture {
  uint32_t width, height;
  int color_type, bit_depth;
  bool bgr, swap16;
  png_bytepp rows;
};

// The part of writing a PNG that libpng may leave by longjmp. It calls
// setjmp itself and holds nothing but what it was given, so no local of its
// own is live across the jump; whatever needs cleaning up lives in the caller.
bool encode_png(FILE *out, const png_picture &pic) {
  // Null handlers select libpng's own, which print the error and longjmp to the point set below.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Both pointers are set before this call and stay unchanged until they are destroyed, so they
  // still hold good values when libpng jumps back here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, out);
  png_set_compression_level(png, 1);  // speed over size: keep up with the camera
  png_set_IHDR(png, info, pic.width, pic.height, pic.bit_depth, pic.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Both transformations are set after the header and before the rows. The file is declared as
  // ordinary RGB or grey, and libpng reorders the samples on the way out.
  if (pic.bgr) png_set_bgr(png);
  // PNG stores 16-bit samples high byte first, while the pixels passed in are little-endian.
  if (pic.swap16) png_set_swap(png);
  png_write_rows(png, pic.rows, pic.height);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Rows of 8-bit RGB, BGR or grey, or 16-bit little-endian grey.
void write_png(const fs::path &path, const uint8_t *pixels, uint32_t width, uint32_t height, std::size_t stride,
               int color_type, int bit_depth, bool bgr, bool swap16) {
  std::vector<png_bytep> rows(height);
  // libpng's row type isn't const, although writing just reads the rows. The pointers refer to the
  // caller's pixels, which have to stay alive until encode_png returns.
  for (uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(pixels + y * stride);
  file_ptr out(std::fopen(path.c_str(), "wb"));
  if (!out) write_failed(path.string(), errno);
  if (!encode_png(out.get(), {width, height, color_type, bit_depth, bgr, swap16, rows.data()}))
    throw tool_error("can't write " + path.string() + ": PNG encoding failed (disk full?)");
  // Flushing pushes the last buffered bytes out while the stream is still open, so a failure is
  // reported before the closing step.
  if (std::fflush(out.get()) != 0 || std::ferror(out.get())) write_failed(path.string(), errno);
  if (std::fclose(out.release()) != 0) write_failed(path.string(), errno);
}

// open_sink asks this before creating anything. It has to agree with save_png, which sends formats
// other than grey and BGR through to_rgb.
bool png_supported(zelvo_frame_format f) {
  switch (f) {
    case ZELVO_FRAME_FORMAT_YUYV:
    case ZELVO_FRAME_FORMAT_UYVY:
    case ZELVO_FRAME_FORMAT_MJPEG:
    case ZELVO_FRAME_FORMAT_RGB:
    case ZELVO_FRAME_FORMAT_BGR:
    case ZELVO_FRAME_FORMAT_GRAY8:
    case ZELVO_FRAME_FORMAT_GRAY16:
      return true;
    default:
      return false;
  }
}

// Converts as needed and writes one PNG. zelvo::error from a conversion
// (a corrupt frame) passes to the caller.
void save_png(const fs::path &path, const zelvo::frame &f) {
  const uint32_t w = f.width(), h = f.height();
  switch (f.format()) {
    case ZELVO_FRAME_FORMAT_GRAY8:
    case ZELVO_FRAME_FORMAT_GRAY16:
    case ZELVO_FRAME_FORMAT_BGR: {
      const int bpp = f.format() == ZELVO_FRAME_FORMAT_GRAY8 ? 1 : f.format() == ZELVO_FRAME_FORMAT_GRAY16 ? 2 : 3;
      // A row stride of zero means tightly packed rows: 640 pixels wide gives 640 bytes for GRAY8,
      // 1280 for GRAY16 and 1920 for BGR.
      const std::size_t stride = f.row_stride() ? f.row_stride() : std::size_t(w) * bpp;
      // Checked before write_png opens the file, so a truncated frame neither reads past its
      // buffer nor leaves a broken image. For 640x480 GRAY16 the minimum is 614400 bytes.
      if (f.size() < stride * h)
        throw zelvo::error(ZELVO_ERROR_OTHER, "short frame: " + std::to_string(f.size()) + " bytes");
      if (f.format() == ZELVO_FRAME_FORMAT_BGR)
        write_png(path, f.data(), w, h, stride, PNG_COLOR_TYPE_RGB, 8, true, false);
      else
        write_png(path, f.data(), w, h, stride, PNG_COLOR_TYPE_GRAY, bpp * 8, false, bpp == 2);
      return;
    }
    default: {
      zelvo::frame rgb = f.to_rgb();
      // The rows are written with a stride of three bytes per pixel, so the converted frame must
      // hold at least that many for its whole area.
      if (rgb.size() < std::size_t(rgb.width()) * rgb.height() * 3)
        throw zelvo::error(ZELVO_ERROR_OTHER, "short frame");
      write_png(path, rgb.data(), rgb.width(), rgb.height(), std::size_t(rgb.width()) * 3, PNG_COLOR_TYPE_RGB, 8,
                false, false);
    }
  }
}

// One file per frame in a directory: NAME-000001.png, or with raw the bytes
// as they came, NAME-000001.<format>.
class files_sink : public frame_sink {
 public:
  files_sink(const sink_options &o) : dir_(o.output), prefix_(o.prefix), raw_(o.raw) {}

  bool write(const zelvo::frame &f) override {
    char num[32];
    // Numbers start at 1, and the dot before the extension is part of the format. Six digits is a
    // minimum width; frame 1000000 simply gets a longer name.
    std::snprintf(num, sizeof num, "-%06llu.", (unsigned long long)written_ + 1);
    const std::string name = prefix_ + num + (raw_ ? zelvo::format_name(f.format()) : "png");
    if (raw_)
      write_raw(dir_ / name, f);
    else
      save_png(dir_ / name, f);
    // Counted after the file is complete. A frame whose conversion throws uses up no number, and
    // the next good frame takes it.
    ++written_;
    if (first_.empty()) first_ = name;
    last_ = name;
    return true;
  }
  // Nothing is left to do, because the writers close each file before returning.
  void finish() override {}
  // Three frames read "3 files (NAME-000001.png ... NAME-000003.png) to DIR"; a single frame shows
  // one name.
  std::string written_text() const override {
    return std::to_string(written_) + (written_ == 1 ? " file (" : " files (") + first_ +
           (written_ > 1 ? " ... " + last_ : "") + ") to " + dir_.string();
  }

 private:
  fs::path dir_;
  std::string prefix_, first_, last_;
  bool raw_;
};

// Every frame's bytes as they came, one after the other, into one file or
// standard output. A pipe gets each frame as soon as it is whole.
class stream_sink : public frame_sink {
 public:
  stream_sink(FILE *out, bool owned, std::string name) : out_(out), owned_(owned), name_(std::move(name)) {}
  // Covers a capture that ends by an exception before finish. A stream that isn't owned, such as
  // stdout, stays open.
  ~stream_sink() override {
    if (owned_ && out_) std::fclose(out_);
  }

  // Must not follow finish, which clears out_. The counters move after a successful flush, so the
  // summary leaves out a frame that was cut short.
  bool write(const zelvo::frame &f) override {
    if (f.size() && std::fwrite(f.data(), 1, f.size(), out_) != f.size()) return failed(errno);
    if (std::fflush(out_) != 0) return failed(errno);
    bytes_ += f.size();
    ++written_;
    return true;
  }
  void finish() override {
    if (!out_) return;
    FILE *f = out_;
    // Cleared before closing, so neither the destructor nor a second finish touches the file
    // again, even if write_failed throws below.
    out_ = nullptr;
    const bool ok = owned_ ? std::fclose(f) == 0 : std::fflush(f) == 0;
    // A broken pipe on standard output is accepted here for the same reason as in failed().
    if (!ok && !(errno == EPIPE && !owned_)) write_failed(name_, errno);
  }
  // Two 640x480 frames of two bytes per pixel read "2 frames (1228800 bytes) to out.yuv".
  std::string written_text() const override {
    return std::to_string(written_) + (written_ == 1 ? " frame (" : " frames (") + std::to_string(bytes_) +
           " bytes) to " + name_;
  }

 private:
  // A reader that closed its end of the pipe wants no more: not an error.
  bool failed(int err) {
    if (err == EPIPE && !owned_) return false;
    write_failed(name_, err);
  }

  FILE *out_;
  bool owned_;
  std::string name_;
  uint64_t bytes_ = 0;
};

}  // namespace

std::string container_list() {
  std::string s;
  for (const container_row &r : kContainers) s += std::string(s.empty() ? "" : ", ") + r.name;
  return s;
}

const char *container_name(container c) {
  for (const container_row &r : kContainers)
    if (r.kind == c) return r.name;
  return "?";
}

// Names must match exactly, including case; the error lists the known ones from the same table.
container parse_container(const std::string &name) {
  for (const container_row &r : kContainers)
    if (name == r.name) return r.kind;
  throw usage_error("unknown container \"" + name + "\"; known: " + container_list());
}

namespace {

std::string lowercase_extension(const std::string &path) {
  std::string ext = fs::path(path).extension().string();
  for (char &c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// ".mjpeg, .mjpg, .yuv, ..."
std::string extension_list() {
  std::string s;
  for (const container_row &r : kContainers)
    for (const char *e : r.extensions)
      if (e) s += std::string(s.empty() ? "" : ", ") + e;
  return s;
}

// A path that names a directory of per-frame files without a doubt: one that
// is there already, or one written with a trailing '/'.
bool plainly_a_directory(const std::string &path) {
  std::error_code ec;
  return (!path.empty() && path.back() == '/') || fs::is_directory(path, ec);
}

}  // namespace

std::optional<container> container_for_path(const std::string &path) {
  if (path == "-") return std::nullopt;
  const std::string ext = lowercase_extension(path);
  if (ext.empty()) return std::nullopt;
  for (const container_row &r : kContainers)
    for (const char *e : r.extensions)
      if (e && ext == e) return r.kind;
  return std::nullopt;
}

void check_output(const sink_options &o) {
  // "v.ivf" is a recording in a container this tool does not write, not a
  // directory to fill with PNG files.
  if (o.kind || o.output == "-" || container_for_path(o.output) || lowercase_extension(o.output).empty() ||
      plainly_a_directory(o.output))
    return;
  throw usage_error("--output " + o.output + ": unknown extension \"" + fs::path(o.output).extension().string() +
                    "\"; known: " + extension_list() +
                    " (or a directory for one file per frame: an existing one, or a path ending in /)");
}

// The yuv answer is a fallback and not a promise: VP8 ends up there too, though holds refuses it.
// Callers have to check the result with holds, as open_sink does.
container stream_container_for(zelvo_frame_format f) {
  for (container c : {container::mjpeg, container::h264, container::hevc})
    if (holds(c, f)) return c;
  return container::yuv;
}

std::unique_ptr<frame_sink> open_sink(const sink_options &o, zelvo_frame_format stream_format) {
  const bool to_stdout = o.output == "-";
  // An explicit container wins. Without one, "-" follows the frame format, "out.mjpg" follows its
  // extension, and "shots" becomes a directory of files.
  container kind = o.kind ? *o.kind
                          : to_stdout ? stream_container_for(stream_format)
                                      : container_for_path(o.output).value_or(container::files);
  const char *format = zelvo::format_name(stream_format);

  if (kind == container::files) {
    if (to_stdout)
      throw usage_error("-o - writes one stream to standard output; --container files needs a directory");
    if (!o.raw && !png_supported(stream_format))
      throw tool_error(std::string("can't write ") + format +
                       " frames as PNG; use --raw to write them as they come, or choose another --format");
    std::error_code ec;
    // A directory that already exists is no error here, so repeated captures can share one. The
    // check that follows covers a path that is something else.
    fs::create_directories(o.output, ec);
    if (ec) throw tool_error("can't create the output directory " + o.output + ": " + ec.message());
    if (!fs::is_directory(o.output)) throw tool_error(o.output + " is not a directory");
    return std::make_unique<files_sink>(o);
  }

  if (o.png_given)
    throw usage_error(std::string("--png writes one image per frame; the ") + container_name(kind) +
                      " container keeps the frames as they came");
  // Comes before the next check so that the advice given there names a container that really holds
  // the format.
  if (!holds(stream_container_for(stream_format), stream_format))
    throw tool_error(std::string("the camera sends ") + format +
                     " frames, which no one-file recording holds; write them with --raw into a directory");
  if (!holds(kind, stream_format))
    throw tool_error(std::string("the camera sends ") + format + " frames, which a " + container_name(kind) +
                     " recording can't hold; record them as " + container_name(stream_container_for(stream_format)) +
                     " (e.g. -o out." + container_name(stream_container_for(stream_format)) + ")");
  if (to_stdout) {
    // Checked after the format tests and before the stream sink exists, so no raw frame bytes
    // reach a terminal.
    if (isatty(STDOUT_FILENO))
      throw tool_error("standard output is a terminal; pipe it into a program (e.g. | ffplay -) or redirect it");
    // A reader that goes away must end the capture, not kill it.
    std::signal(SIGPIPE, SIG_IGN);
    return std::make_unique<stream_sink>(stdout, false, "standard output");
  }
  // "wb" empties an existing file, so this comes after the checks above: a refused combination
  // leaves an earlier recording intact.
  FILE *f = std::fopen(o.output.c_str(), "wb");
  if (!f) write_failed(o.output, errno);
  // The sink now owns the file and closes it in finish or, failing that, in its destructor.
  return std::make_unique<stream_sink>(f, true, o.output);
}

}  // namespace zelvo_tools
