/*
 * Turns command-line text into a camera choice, opens the chosen camera and builds the messages
 * the tools print. An argument passes through parse_device_choice, then add_serial, and the result
 * goes to select_device and open_device. Failures on the way are thrown as usage_error or
 * tool_error, and run_tool catches them at the outermost level and turns them into an exit status.
 * Apart from sequence_tracker, which its caller keeps from frame to frame, the functions hold no
 * state between calls.
 */
#include "common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zelvo_tools {

namespace {

// The mask keeps the value to 16 bits, so the result is exactly four digits and fits the buffer: 5
// gives "0005".
std::string hex4(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
  return buf;
}

// Four characters at most keep the value within 16 bits, so strtol can't overflow here. The empty
// string needs its own test: strtol would consume nothing, leave `end` on the terminator and pass
// for a valid 0. `*out` is written only on success.
bool parse_hex_id(const std::string &s, int *out) {
  if (s.empty() || s.size() > 4) return false;
  char *end = nullptr;
  long v = std::strtol(s.c_str(), &end, 16);
  if (*end != '\0' || v < 0) return false;
  *out = static_cast<int>(v);
  return true;
}

// What to do about a failed open, or an empty string.
std::string open_hint(zelvo_error code, const zelvo::device &dev) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", dev.bus_number(), dev.address());
  std::string ids_rule;
  // The hint is built while an open failure is being reported, so a descriptor that can't be read
  // must not replace that error. The rule is then printed without its id part.
  try {
    zelvo::device_descriptor d = dev.descriptor();
    ids_rule = "ATTR{idVendor}==\"" + hex4(d.vendor_id) + "\", ATTR{idProduct}==\"" + hex4(d.product_id) + "\", ";
  } catch (const zelvo::error &) {
  }
  switch (code) {
    case ZELVO_ERROR_ACCESS:
      return std::string("hint: this user may not write to ") + node +
             ". Check the permissions of that device node: run as root, or add a udev rule such as\n"
             "  SUBSYSTEM==\"usb\", " + ids_rule + "MODE=\"0660\", GROUP=\"plugdev\"\n"
             "to /etc/udev/rules.d/, reload the rules (udevadm control --reload; udevadm trigger), "
             "and join that group";
    case ZELVO_ERROR_BUSY:
      return "hint: another program is using the camera, or a kernel driver holds it and can't be detached; "
             "close the other program and try again";
    case ZELVO_ERROR_NO_DEVICE:
      return "hint: the camera was unplugged, or it reset itself; plug it in again";
    case ZELVO_ERROR_INVALID_DEVICE:
      return "hint: the device has no usable VideoControl interface in its descriptors";
    case ZELVO_ERROR_NOT_SUPPORTED:
      return "hint: the device's USB Video Class version or interface layout is not supported";
    default:
      return "";
  }
}

}  // namespace

// An index wins over the other fields. Ids that are both 0 count as not given, so a choice with
// only a serial number reads: with serial number "X".
std::string device_choice::text() const {
  if (index) return "#" + std::to_string(*index);
  std::string s;
  if (vendor_id || product_id) s = hex4(vendor_id) + ":" + hex4(product_id);
  if (serial) s += std::string(s.empty() ? "" : " ") + "with serial number \"" + *serial + "\"";
  return s.empty() ? "(any)" : s;
}

device_choice parse_device_choice(const std::string &arg) {
  device_choice c;
  const std::string wanted =
      "--device wants an index (0, 1, ...) or VID:PID[:SERIAL] with hexadecimal ids, not \"" + arg + "\"";
  // An empty argument skips this branch on purpose: below it yields two empty ids, which
  // parse_hex_id refuses, so it ends in the same usage_error as other malformed text.
  if (!arg.empty() && arg.find(':') == std::string::npos) {
    // "1d6b" is a vendor id without its product id, not a bad index.
    if (arg.find_first_not_of("0123456789") != std::string::npos) throw usage_error(wanted);
    // The cast loses nothing, because parse_number refuses values above 0x7FFFFFFF.
    c.index = static_cast<int>(parse_number(arg, "--device"));
    return c;
  }
  // For "1d6b:0102:AB:1", `a` is 4 and `b` is 9, so the ids are "1d6b" and "0102" and the serial
  // number is "AB:1": colons after the second belong to it. Without a second colon the product id
  // runs to the end.
  std::size_t a = arg.find(':');
  std::size_t b = arg.find(':', a + 1);
  std::string vid = arg.substr(0, a);
  std::string pid = b == std::string::npos ? arg.substr(a + 1) : arg.substr(a + 1, b - a - 1);
  if (!parse_hex_id(vid, &c.vendor_id) || !parse_hex_id(pid, &c.product_id)) throw usage_error(wanted);
  if (b != std::string::npos) {
    c.serial = arg.substr(b + 1);
    if (c.serial->empty()) throw usage_error("--device " + arg + ": the serial number after the second ':' is empty");
  }
  return c;
}

void add_serial(std::optional<device_choice> &choice, const std::optional<std::string> &serial) {
  if (!serial) return;
  if (!choice) choice = device_choice{};
  // Tested before the serial number is stored, so a refused combination leaves the choice as it
  // was.
  if (choice->index) throw usage_error("--serial can't be combined with a camera index");
  choice->serial = serial;
}

void bad_option(int c, const char *arg) {
  if (c == ':') throw usage_error(std::string("option ") + arg + " needs a value");
  throw usage_error(std::string("unknown option ") + arg);
}

void no_operands(int argc, char **argv, int first) {
  if (first < argc) throw usage_error(std::string("unexpected argument \"") + argv[first] + "\"");
}

// Also used while an open failure is being reported, so an unreadable descriptor leaves the
// question marks in place instead of throwing a second error.
std::string describe(const zelvo::device &dev) {
  std::string ids = "????:????";
  try {
    zelvo::device_descriptor d = dev.descriptor();
    ids = hex4(d.vendor_id) + ":" + hex4(d.product_id);
  } catch (const zelvo::error &) {
  }
  return ids + " (bus " + std::to_string(dev.bus_number()) + ", address " + std::to_string(dev.address()) + ")";
}

std::vector<zelvo::device> all_devices(const zelvo::context &ctx) {
  std::vector<zelvo::device> all = ctx.devices();
  if (all.empty())
    throw tool_error(
        "no camera found: no USB video device is attached, or none is visible to this process "
        "(inside a container, /dev/bus/usb must be passed in)");
  return all;
}

// The full list is fetched even when ids or a serial number decide: it gives "no camera at all"
// its own message, and its size goes into the others. When several cameras match, the first one
// found is taken.
zelvo::device select_device(const zelvo::context &ctx, const device_choice &choice) {
  std::vector<zelvo::device> all = all_devices(ctx);
  if (choice.index) {
    if (*choice.index >= static_cast<int>(all.size()))
      throw tool_error("no camera " + choice.text() + ": " + std::to_string(all.size()) +
                       " found, numbered from 0 (zelvo-info lists them)");
    return all[static_cast<std::size_t>(*choice.index)];
  }
  std::vector<zelvo::device> hits =
      ctx.find_devices(choice.vendor_id, choice.product_id, choice.serial ? choice.serial->c_str() : nullptr);
  if (hits.empty())
    throw tool_error("no camera matches " + choice.text() + " (" + std::to_string(all.size()) +
                     " other found; zelvo-info lists them)");
  return hits.front();
}

zelvo::device_handle open_device(const zelvo::device &dev) {
  try {
    zelvo::device_handle cam = dev.open();
    // The tools say why a request stalled.
    zelvo_set_explain_stalls(cam.get(), 1);
    return cam;
  } catch (const zelvo::error &e) {
    // The library's error becomes a tool_error here, with its numeric code kept in the text. A
    // code without a hint adds no second line.
    std::string msg = "can't open camera " + describe(dev) + ": " + e.message() + " (" +
                      std::to_string(static_cast<int>(e.code())) + ")";
    std::string hint = open_hint(e.code(), dev);
    if (!hint.empty()) msg += "\n" + hint;
    throw tool_error(msg);
  }
}

// Splits at the first x only, so in "640x480x2" the rest "480x2" fails parse_number's digit test,
// as does an empty side. The outputs are written only once both numbers have passed.
void parse_size(const std::string &arg, int *width, int *height) {
  std::size_t x = arg.find_first_of("xX");
  if (x == std::string::npos) throw usage_error("--size wants WIDTHxHEIGHT, e.g. 640x480, not \"" + arg + "\"");
  long w = parse_number(arg.substr(0, x), "--size");
  long h = parse_number(arg.substr(x + 1), "--size");
  if (w <= 0 || h <= 0 || w > 65535 || h > 65535)
    throw usage_error("--size " + arg + ": width and height must be between 1 and 65535");
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
}

long parse_number(const std::string &arg, const char *option) {
  // Digits only: strtol by itself would also accept leading blanks and a sign.
  if (arg.empty() || arg.find_first_not_of("0123456789") != std::string::npos)
    throw usage_error(std::string(option) + " wants a whole number, not \"" + arg + "\"");
  // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise be taken
  // for this number's. The second test catches values that fit a 64-bit long but not an int, which
  // callers cast to.
  errno = 0;
  long v = std::strtol(arg.c_str(), nullptr, 10);
  if (errno == ERANGE || v > 0x7FFFFFFFL) throw usage_error(std::string(option) + " " + arg + " is too large");
  return v;
}

void sequence_tracker::add(uint32_t sequence) {
  // The first frame only sets the starting point, whatever its number. After 6, a 9 adds 2 to
  // `dropped` and lists 7 and 8. A repeated or lower number adds no drops, but it still becomes
  // `last` and counts as received.
  if (received && sequence > last + 1) {
    dropped += sequence - last - 1;
    // The size test also ends the loop, so a huge gap costs at most eight steps while `dropped`
    // still takes the whole gap.
    for (uint32_t s = last + 1; s < sequence && first_dropped.size() < 8; ++s) first_dropped.push_back(s);
  }
  last = sequence;
  ++received;
}

std::string sequence_tracker::text() const {
  std::string s = "dropped " + std::to_string(dropped);
  if (dropped) {
    s += " (seq";
    for (uint32_t q : first_dropped) s += " " + std::to_string(q);
    // More drops than listed numbers means the list was cut: 10 drops print eight numbers and then
    // "...".
    if (dropped > first_dropped.size()) s += " ...";
    s += ")";
  }
  return s;
}

std::string stream_info_text(const zelvo_stream_info &info) {
  char buf[256];
  const unsigned iface = info.interface_number, transfers = info.transfers, bytes = info.transfer_bytes;
  if (!info.isochronous) {
    std::snprintf(buf, sizeof buf, "interface %u, bulk: %u transfers of %u bytes", iface, transfers, bytes);
    return buf;
  }
  // Stays empty when the stream reports no need, which drops the parenthesis from the line.
  char need[32] = "";
  if (info.need_per_interval) std::snprintf(need, sizeof need, " (needs %u)", unsigned(info.need_per_interval));
  std::snprintf(buf, sizeof buf,
                "interface %u, alternate setting %u: %u bytes per interval%s, %u transfers of %u packets (%u bytes "
                "each)",
                iface, unsigned(info.altsetting), unsigned(info.bytes_per_interval), need, transfers,
                unsigned(info.packets_per_transfer), bytes);
  return buf;
}

// std::exit doesn't unwind the stack, so destructors of the caller's local objects don't run.
void print_version(const char *tool) {
  std::printf("%s %s\n", tool, zelvo_version());
  std::exit(0);
}

// Errors arrive here as exceptions, so the body's local objects are destroyed before the message
// is printed. The two specific handlers must come before std::exception, their common base, or it
// would take their place and the --help pointer and the error's own status would be lost.
int run_tool(const char *tool, const std::function<int()> &body) {
  try {
    return body();
  } catch (const usage_error &e) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", tool, e.what(), tool);
    return 2;
  } catch (const tool_error &e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
    return e.status;
  } catch (const std::exception &e) {
    // zelvo::error and anything else.
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
    return 1;
  }
}

std::string stall_reason(const zelvo::device_handle &cam) {
  uint8_t code = 0;
  // A code that can't be fetched gives an empty string, so callers can test for that before
  // printing.
  if (zelvo_get_last_request_error(cam.get(), &code) != ZELVO_SUCCESS) return "";
  char buf[96];
  std::snprintf(buf, sizeof buf, "the camera reports: %s (code 0x%02x)", zelvo_request_error_text(code), code);
  return buf;
}

std::string stats_text(const zelvo_stream_stats &s) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "payloads %llu (%llu empty, %llu with the error bit), failed packets %llu, bytes %llu\n"
                "frames delivered %llu, flagged %llu, dropped %llu, sequence gaps %llu",
                (unsigned long long)s.payloads, (unsigned long long)s.empty_payloads,
                (unsigned long long)s.error_payloads, (unsigned long long)s.failed_packets,
                (unsigned long long)s.bytes_received, (unsigned long long)s.frames_delivered,
                (unsigned long long)s.frames_flagged, (unsigned long long)s.frames_dropped,
                (unsigned long long)s.sequence_gaps);
  // Copied out before `buf` is used again for the optional line, which appears only when a retry
  // or a cleared stall was counted.
  std::string text = buf;
  if (s.transfer_retries || s.stall_clears) {
    std::snprintf(buf, sizeof buf, "\ntransfers retried %llu, stalls cleared %llu",
                  (unsigned long long)s.transfer_retries, (unsigned long long)s.stall_clears);
    text += buf;
  }
  // `end_reason` is read only when `ended` is set.
  if (s.ended) text += std::string("\nthe stream ended by itself: ") + zelvo_strerror(s.end_reason);
  return text;
}

}  // namespace zelvo_tools
