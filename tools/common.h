// What zelvo-info and zelvo-capture share: choosing a camera from the
// command line, opening it, and turning failures into messages that say what
// went wrong and what to do about it.
#pragma once

#include <libzelvo/zelvo.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo_tools {

// A failure with a complete message for the user; main prints it after the
// tool's name and exits with `status` (1 unless the tool gives a failure a
// status of its own).
struct tool_error : std::runtime_error {
  explicit tool_error(const std::string &message, int exit_status = 1)
      : std::runtime_error(message), status(exit_status) {}
  int status;
};

// A bad command line: printed with a pointer to --help, exit status 2.
struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Which camera: the first, an index into the list, or vendor:product with an
// optional serial number.
struct device_choice {
  std::optional<int> index;
  int vendor_id = 0;
  int product_id = 0;
  std::optional<std::string> serial;
  std::string text() const;  // as the user would write it
};

// Parses "N", "VID:PID" or "VID:PID:SERIAL" (ids in hex). Throws usage_error.
device_choice parse_device_choice(const std::string &arg);

// Folds --serial into the --device choice: alone it picks the first camera
// with that serial number, with VID:PID it narrows them (replacing a serial
// given there); it can't narrow an index. Throws usage_error.
void add_serial(std::optional<device_choice> &choice, const std::optional<std::string> &serial);

// getopt_long's ':' (the option `arg` lacks its value) or '?' (unknown
// option `arg`) as usage_error.
[[noreturn]] void bad_option(int c, const char *arg);

// Throws usage_error for the first argument left after the options (from
// index `first`, getopt's optind).
void no_operands(int argc, char **argv, int first);

// Every attached camera; throws tool_error when there is none.
std::vector<zelvo::device> all_devices(const zelvo::context &ctx);

// "1d6b:0102 (bus 1, address 2)"
std::string describe(const zelvo::device &dev);

// The device the choice names. Throws tool_error: no camera at all, index
// out of range, no camera with these ids.
zelvo::device select_device(const zelvo::context &ctx, const device_choice &choice);

// Opens the device; failures become tool_error with a hint (permissions,
// another program using the camera, ...).
zelvo::device_handle open_device(const zelvo::device &dev);

// Parses "WxH". Throws usage_error.
void parse_size(const std::string &arg, int *width, int *height);

// Parses a whole non-negative decimal number. Throws usage_error naming the option.
long parse_number(const std::string &arg, const char *option);

// Counts the frames a stream delivered and the sequence numbers missing
// between them (frames the camera completed but that never reached us).
struct sequence_tracker {
  uint64_t received = 0;
  uint64_t dropped = 0;
  std::vector<uint32_t> first_dropped;  // the first few missing numbers
  uint32_t last = 0;

  void add(uint32_t sequence);
  // "dropped 0", or "dropped 3 (seq 7 8 12)", with "..." past the first eight.
  std::string text() const;
};

// Why the camera stalled its latest stalled request, as its request error code
// read right after the stall said (open_device turns that on): "the camera
// reports: Invalid control (code 0x06)", or "" when the camera won't say.
std::string stall_reason(const zelvo::device_handle &cam);

// A stream's counters, for the end of a capture: one line of payloads and one
// of frames, and the reason when the stream ended by itself.
std::string stats_text(const zelvo_stream_stats &s);

// What a running stream holds, for --verbose:
// "interface 1, alternate setting 4: 800 bytes per interval (needs 589),
//  40 transfers of 32 packets (25600 bytes each)"; bulk streams name their
// transfers only.
std::string stream_info_text(const zelvo_stream_info &info);

// The value getopt_long gives for --version, which every tool takes, and
// its answer on standard output: "<tool> <version of the library>" (the
// library's version is the project's).
constexpr int kVersionOption = 0x7600;
[[noreturn]] void print_version(const char *tool);

// Runs a tool's body: prints "<tool>: <message>" for usage_error with a
// --help pointer (status 2), for tool_error (its status), and for
// zelvo::error or any other exception (status 1).
int run_tool(const char *tool, const std::function<int()> &body);

}  // namespace zelvo_tools
