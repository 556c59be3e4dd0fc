// The command line of zelvo-serve.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "server.h"

namespace zelvo_serve {

using zelvo_tools::usage_error;

namespace {

// The defaults named in this text repeat the initial values in serve_options, such as quality 85
// and encoders 2, so a change to one needs the other.
void usage(FILE *out) {
  std::fputs(
      "Usage: zelvo-serve [OPTIONS]\n"
      "Serves cameras over HTTP: a live MJPEG stream, snapshots, a web page with the camera's\n"
      "controls, and a JSON API.\n"
      "  -c, --camera N|VID:PID[:SERIAL]  a camera to serve (repeat for several; default: the first)\n"
      "      --serial S      the camera with this serial number (repeatable)\n"
      "  -l, --listen ADDR:PORT  where to listen (default 127.0.0.1:8080; [::]:PORT for IPv6)\n"
      "  -f, --format NAME   mjpeg, yuyv, uyvy, nv12, gray8, uncompressed, any (default: any)\n"
      "  -s, --size WxH      frame size (default: the format's default)\n"
      "  -r, --fps RATE      frame rate (default: the frame's default)\n"
      "  -q, --quality Q     JPEG quality for raw cameras, 1 to 100 (default 85)\n"
      "      --encoders N    JPEG encoding threads per raw camera (default 2)\n"
      "      --token TOKEN   the token that write calls must carry (Authorization: Bearer TOKEN);\n"
      "                      required for writes when listening beyond loopback\n"
      "      --token-file F  the token, from the first line of a file\n"
      "      --max-streams N open streams at once, over all cameras (default 128)\n"
      "      --quiet         no status line\n"
      "  -h, --help          this text\n"
      "URLs: /stream and /snapshot (also /?action=stream, /?action=snapshot), /cam/N/ for camera\n"
      "N's page, /cam/N/stream, /cam/N/api/controls, /cam/N/api/formats, /cam/N/api/stats.\n",
      out);
}

// Takes the first line and cuts carriage returns and spaces off its end, in any mix: a line of
// abc, a space and a carriage return gives abc. Spaces in front and tabs stay part of the token.
std::string read_token_file(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw usage_error("can't read the token file \"" + path + "\"");
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // Tested after trimming, so a first line of nothing but spaces is refused like an empty file,
  // even if a token stands on the second line.
  if (line.empty()) throw usage_error("the token file \"" + path + "\" is empty");
  return line;
}

}  // namespace

// Walks the arguments once, from left to right. Cameras add up in the order given, -c and --serial
// alike, and that order becomes their number in /cam/N/. For other options the last one wins, and
// --token and --token-file count as one since they fill the same field. Values are checked as they
// are met, so the first bad one throws.
serve_options parse_options(int argc, char **argv) {
  // Options without a short letter are numbered from 256, above every character value, so they
  // can't clash with a letter in the switch.
  enum { OPT_SERIAL = 256, OPT_TOKEN, OPT_TOKEN_FILE, OPT_ENCODERS, OPT_MAX_STREAMS, OPT_QUIET };
  static const option opts[] = {{"camera", required_argument, nullptr, 'c'},
                                {"serial", required_argument, nullptr, OPT_SERIAL},
                                {"listen", required_argument, nullptr, 'l'},
                                {"format", required_argument, nullptr, 'f'},
                                {"size", required_argument, nullptr, 's'},
                                {"fps", required_argument, nullptr, 'r'},
                                {"quality", required_argument, nullptr, 'q'},
                                {"encoders", required_argument, nullptr, OPT_ENCODERS},
                                {"token", required_argument, nullptr, OPT_TOKEN},
                                {"token-file", required_argument, nullptr, OPT_TOKEN_FILE},
                                {"max-streams", required_argument, nullptr, OPT_MAX_STREAMS},
                                {"quiet", no_argument, nullptr, OPT_QUIET},
                                {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};
  serve_options o;
  opterr = 0;
  // getopt keeps its place in a global, so a second call in the same process must set it back to
  // the first argument.
  optind = 1;
  int c;
  // The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
  // option; both land in the default case.
  while ((c = getopt_long(argc, argv, ":c:l:f:s:r:q:h", opts, nullptr)) != -1) {
    switch (c) {
      case 'c':
        o.cameras.push_back(zelvo_tools::parse_device_choice(optarg));
        break;
      case OPT_SERIAL: {
        // A fresh choice each time, so every --serial names a camera of its own and is not merged
        // with an earlier -c.
        std::optional<zelvo_tools::device_choice> choice;
        zelvo_tools::add_serial(choice, std::string(optarg));
        o.cameras.push_back(*choice);
        break;
      }
      case 'l':
        o.http.listen = parse_listen(optarg);
        break;
      case 'f': {
        std::optional<zelvo_frame_format> f = zelvo::parse_format(optarg);
        if (!f || *f == ZELVO_FRAME_FORMAT_RGB)
          throw usage_error(std::string("unknown format \"") + optarg + "\"; known: " + zelvo_tools::format_list());
        o.mode.format = *f;
        break;
      }
      case 's':
        zelvo_tools::parse_size(optarg, &o.mode.width, &o.mode.height);
        break;
      case 'r':
        o.mode.fps = int(zelvo_tools::parse_number(optarg, "--fps"));
        if (o.mode.fps <= 0) throw usage_error("--fps must be at least 1");
        break;
      case 'q':
        o.quality = int(zelvo_tools::parse_number(optarg, "--quality"));
        if (o.quality < 1 || o.quality > 100) throw usage_error("--quality must be 1 to 100");
        break;
      case OPT_ENCODERS:
        o.encoders = int(zelvo_tools::parse_number(optarg, "--encoders"));
        if (o.encoders < 1 || o.encoders > 64) throw usage_error("--encoders must be 1 to 64");
        break;
      case OPT_TOKEN:
        o.http.token = optarg;
        // An empty argument is refused here as an empty file is in read_token_file, so neither
        // option can leave the token blank.
        if (o.http.token.empty()) throw usage_error("--token wants a non-empty token");
        break;
      case OPT_TOKEN_FILE:
        o.http.token = read_token_file(optarg);
        break;
      case OPT_MAX_STREAMS:
        o.http.max_streams = unsigned(zelvo_tools::parse_number(optarg, "--max-streams"));
        if (o.http.max_streams < 1) throw usage_error("--max-streams must be at least 1");
        break;
      case OPT_QUIET:
        o.quiet = true;
        break;
      case 'h':
        usage(stdout);
        // Ends the process on the spot: arguments after --help are not looked at.
        std::exit(0);
      default:
        zelvo_tools::bad_option(c, argv[optind - 1]);
    }
  }
  // getopt_long moves operands behind the options, so after the loop optind is the index of the
  // first one.
  zelvo_tools::no_operands(argc, argv, optind);
  // A connection per stream, and room for the page, the API and snapshots.
  o.http.max_connections = o.http.max_streams + 64;
  return o;
}

}  // namespace zelvo_serve
