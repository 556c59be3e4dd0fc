// zelvo-info: lists the attached cameras, or describes one: its full
// description and the current, minimum, maximum and default values of every
// control that it answers.
#include "common.h"

#include <getopt.h>

#include <cstdio>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

using namespace zelvo_tools;

namespace {

const char *const kTool = "zelvo-info";

void usage(FILE *out) {
  std::fprintf(out,
               "Usage: zelvo-info [--device N|VID:PID[:SERIAL]] [--serial SERIAL]\n"
               "Lists the USB video cameras; with --device, describes one of them.\n"
               "\n"
               "  -d, --device N          the camera with index N in the list (0 is the first)\n"
               "  -d, --device VID:PID    the first camera with these ids (hexadecimal),\n"
               "                          VID:PID:SERIAL also with this serial number\n"
               "  -s, --serial SERIAL     the camera with this serial number\n"
               "  -h, --help              this text\n"
               "      --version           the version, and exit\n"
               "\n"
               "The description is the library's diagnostic print of the camera's formats,\n"
               "frame sizes and rates, followed by its controls with their current, minimum,\n"
               "maximum and default values ('-' where the camera gives no answer).\n");
}

// One row of the library's control table, with its fields decoded generically.
struct field_def {
  const char *name;
  // Offset and width count bytes inside the control's reply. decode_field reads buf[offset] to
  // buf[offset + width - 1] without a bounds check, so a row must stay within the reply.
  int offset;
  int width;
  bool is_signed;
};
struct control_def {
  const char *entity;  // "CT", "PU", "SU" or "EU"
  const char *name;
  uint8_t selector;
  // Bytes asked for in each request, and also the exact count that a reply must have to be
  // decoded.
  int length;
  std::vector<field_def> fields;
};

// The width and the signedness both come from the C++ type named in the control table, so changing
// a type there changes how the bytes are decoded here.
#define ZELVO_INFO_FIELD(type, name, offset) \
  field_def { #name, offset, static_cast<int>(sizeof(type)), std::is_signed<type>::value }
// The comma at the end separates the rows when ZELVO_CONTROLS expands into the initializer list in
// control_table().
#define ZELVO_INFO_CONTROL(entity, stem, selector, length, ...) \
  control_def{#entity, #stem, selector, length, {ZELVO_PP_MAP(ZELVO_INFO_FIELD, __VA_ARGS__)}},

// Built on the first call and shared by later ones, so the returned reference stays valid until
// the program exits.
const std::vector<control_def> &control_table() {
  static const std::vector<control_def> table = {ZELVO_CONTROLS(ZELVO_INFO_CONTROL)};
  return table;
}

// Fields are little-endian, so the loop starts at the highest byte and shifts each lower one in.
// For example, the bytes 9c ff in a signed two-byte field give v = 0xff9c; bit 15 is set, so the
// upper 48 bits are filled with ones and the result is -100.
long long decode_field(const uint8_t *buf, const field_def &f) {
  unsigned long long v = 0;
  for (int i = f.width - 1; i >= 0; --i) v = (v << 8) | buf[f.offset + i];
  // An eight-byte field already fills v, and shifting by 64 would be undefined, hence the width
  // check.
  if (f.is_signed && f.width < 8 && (v >> (8 * f.width - 1)) & 1) v |= ~0ULL << (8 * f.width);
  return static_cast<long long>(v);
}

// The control's value for one request, or "-" when the camera doesn't answer
// it in full.
std::string read_value(const zelvo::device_handle &cam, uint8_t entity, const control_def &c, zelvo_req_code req,
                       bool *answered, int *result = nullptr) {
  // The request writes up to c.length bytes here, so no row of the table may have a length above
  // 64.
  uint8_t buf[64] = {};
  int n = zelvo_get_ctrl(cam.get(), entity, c.selector, buf, c.length, req);
  // Stored before the completeness check, so that the caller can tell a stall from other failures
  // or a short reply.
  if (result) *result = n;
  *answered = n == c.length;
  if (!*answered) return "-";
  std::string s;
  for (const field_def &f : c.fields) {
    if (!s.empty()) s += ' ';
    // A control with a single field prints as a bare number; with several, each value carries its
    // field's name, as in "a=1 b=2".
    if (c.fields.size() > 1) s += std::string(f.name) + "=";
    s += std::to_string(decode_field(buf, f));
  }
  return s;
}

void print_controls(const zelvo::device_handle &cam) {
  struct entity {
    const char *key;
    const char *label;
    bool present;
    uint8_t id;
    uint64_t bitmap;
    bool has_bitmap;
  };
  const zelvo_input_terminal *ct = cam.camera_terminal();
  // Only the first unit of each kind is queried. An empty list gives a null pointer, which the
  // table below turns into present = false and id 0.
  const zelvo_processing_unit *pu = cam.processing_units().empty() ? nullptr : &*cam.processing_units().begin();
  const zelvo_selector_unit *su = cam.selector_units().empty() ? nullptr : &*cam.selector_units().begin();
  const zelvo_encoding_unit *eu = cam.encoding_units().empty() ? nullptr : &*cam.encoding_units().begin();
  const entity entities[] = {
      {"CT", "Camera terminal", ct != nullptr, ct ? ct->bTerminalID : uint8_t(0), ct ? ct->bmControls : 0, true},
      {"PU", "Processing unit", pu != nullptr, pu ? pu->bUnitID : uint8_t(0), pu ? pu->bmControls : 0, true},
      {"SU", "Selector unit", su != nullptr, su ? su->bUnitID : uint8_t(0), 0, false},
      {"EU", "Encoding unit", eu != nullptr, eu ? eu->bUnitID : uint8_t(0), eu ? eu->bmControls : 0, true},
  };

  std::printf("Controls:\n");
  for (const entity &e : entities) {
    if (!e.present) {
      std::printf("  %s: none\n", e.label);
      continue;
    }
    std::printf("  %s %d", e.label, e.id);
    if (e.has_bitmap) std::printf(" (bmControls 0x%llx)", static_cast<unsigned long long>(e.bitmap));
    std::printf(":\n");
    // Counts the controls whose current value didn't arrive in full, whatever the cause.
    int silent = 0;
    std::map<std::string, int> stall_reasons;  // what the camera said after each stall
    for (const control_def &c : control_table()) {
      if (std::string(c.entity) != e.key) continue;
      bool ok = false;
      int result = 0;
      // The current value serves as the probe: if it fails, the other three requests are skipped
      // and the control is only counted.
      std::string cur = read_value(cam, e.id, c, ZELVO_GET_CUR, &ok, &result);
      if (!ok) {
        ++silent;
        if (result == ZELVO_ERROR_PIPE) {
          // Asked right after the stall, before another control request goes out, so that the
          // reason belongs to this control.
          std::string why = stall_reason(cam);
          if (!why.empty()) ++stall_reasons[why];
        }
        continue;
      }
      // From here on ok is ignored: a missing limit or default shows as "-" and the row is still
      // printed.
      std::string min = read_value(cam, e.id, c, ZELVO_GET_MIN, &ok);
      std::string max = read_value(cam, e.id, c, ZELVO_GET_MAX, &ok);
      std::string def = read_value(cam, e.id, c, ZELVO_GET_DEF, &ok);
      std::printf("    %-32s cur %s; min %s; max %s; default %s\n", c.name, cur.c_str(), min.c_str(), max.c_str(),
                  def.c_str());
    }
    if (silent) {
      // With five silent controls, three of them stalled for the same reason, this prints "(5
      // other controls: no answer; 3 stalled, reason)". The stalls can add up to less than the
      // total, because other errors and empty reasons aren't in the map.
      std::printf("    (%d other controls: no answer", silent);
      for (const auto &r : stall_reasons) std::printf("; %d stalled, %s", r.second, r.first.c_str());
      std::printf(")\n");
    }
  }
  for (const zelvo_extension_unit &xu : cam.extension_units()) {
    std::printf("  Extension unit %d: guid ", xu.bUnitID);
    for (uint8_t b : xu.guidExtensionCode) std::printf("%02x", b);
    std::printf(", bmControls 0x%llx (vendor controls: not decoded)\n",
                static_cast<unsigned long long>(xu.bmControls));
  }
}

// Returns a copy, which as a temporary lives until the end of the calling printf statement, long
// enough for c_str().
std::string text_or(const std::optional<std::string> &s, const char *fallback) { return s ? *s : fallback; }

int list_cameras(const zelvo::context &ctx) {
  std::vector<zelvo::device> all = all_devices(ctx);
  bool unreadable = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const zelvo::device &dev = all[i];
    zelvo::device_descriptor d = dev.descriptor();
    std::printf("%zu: %04x:%04x  bus %03u address %03u  %s / %s  serial %s\n", i, d.vendor_id, d.product_id,
                dev.bus_number(), dev.address(), text_or(d.manufacturer, "[no manufacturer]").c_str(),
                text_or(d.product, "[no product]").c_str(), text_or(d.serial_number, "[none]").c_str());
    // One missing string is ordinary; the hint about permissions needs all three to be absent from
    // the same camera.
    if (!d.manufacturer && !d.product && !d.serial_number) unreadable = true;
  }
  if (unreadable)
    std::printf("(a camera without any strings may not be accessible to this user; see the permissions of "
                "/dev/bus/usb)\n");
  return 0;
}

int describe_camera(const zelvo::context &ctx, const device_choice &choice) {
  zelvo::device dev = select_device(ctx, choice);
  zelvo::device_handle cam = open_device(dev);
  zelvo::device_descriptor d = dev.descriptor();
  std::printf("Camera %s: %s / %s, serial %s\n", describe(dev).c_str(),
              text_or(d.manufacturer, "[no manufacturer]").c_str(), text_or(d.product, "[no product]").c_str(),
              text_or(d.serial_number, "[none]").c_str());
  // Pushes the heading out before the library starts printing, so it is already visible if that
  // step fails.
  std::fflush(stdout);
  cam.print_diag(stdout);
  std::fflush(stdout);
  print_controls(cam);
  return 0;
}

int run(int argc, char **argv) {
  static const option opts[] = {{"device", required_argument, nullptr, 'd'},
                                {"serial", required_argument, nullptr, 's'},
                                {"help", no_argument, nullptr, 'h'},
                                {"version", no_argument, nullptr, kVersionOption},
                                {nullptr, 0, nullptr, 0}};
  std::optional<device_choice> choice;
  std::optional<std::string> serial;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":d:s:h", opts, nullptr)) != -1) {
    switch (c) {
      case 'd':
        choice = parse_device_choice(optarg);
        break;
      case 's':
        serial = optarg;
        break;
      case 'h':
        usage(stdout);
        return 0;
      case kVersionOption:
        print_version(kTool);
      default:
        bad_option(c, argv[optind - 1]);
    }
  }
  no_operands(argc, argv, optind);
  add_serial(choice, serial);

  zelvo::context ctx;
  return choice ? describe_camera(ctx, *choice) : list_cameras(ctx);
}

}  // namespace

int main(int argc, char **argv) {
  return run_tool(kTool, [&] { return run(argc, argv); });
}
