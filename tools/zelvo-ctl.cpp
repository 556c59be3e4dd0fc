// zelvo-ctl: a camera's controls and formats from the command line: list the
// controls with their ranges, defaults, current values and named values, read
// and write them by name, list the formats with every frame size and rate, as
// text or as JSON for scripts. Everything goes through the library's control
// discovery, so the names are those of the typed calls (zelvo_get_<name>) or
// their V4L2 names, and values are checked against the camera.
#include "common.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace zelvo_tools;

namespace {

// Prefixes each failure line on standard error, and is also handed to the version text and to the
// top-level runner in main().
const char *const kTool = "zelvo-ctl";

// The closing paragraph of this text is a promise that run() keeps: the order of the actions, the
// exit status of 1, and that one failed control does not stop the others. A new action or option
// has to be described here as well as in parse().
void usage(FILE *out) {
  std::fprintf(out,
               "Usage: zelvo-ctl [--device N|VID:PID[:SERIAL]] [--serial SERIAL] [--json] ACTION...\n"
               "Reads and writes a camera's controls, lists its controls and formats.\n"
               "\n"
               "  -l, --list-ctrls             the controls the camera advertises: fields, types, units,\n"
               "                               value, min, max, res, default, and the names of coded values\n"
               "  -C, -g, --get-ctrl NAME[,NAME]\n"
               "                               current values of these controls\n"
               "  -c, --set-ctrl NAME=VALUE[,NAME=VALUE]\n"
               "                               sets controls; a control of several fields takes them\n"
               "                               separated by ':' (pantilt_abs=3600:-7200); a coded value\n"
               "                               may be given by its name (power_line_frequency=50_hz),\n"
               "                               bits of a bitmap joined by '+'; integers are clamped to\n"
               "                               the camera's range and step, menu values it does not\n"
               "                               offer and read-only controls refused. Names are the\n"
               "                               library's or V4L2's (exposure_time_absolute,\n"
               "                               auto_exposure=1), without case, ' ', '-' and '_' alike\n"
               "      --list-formats-ext       formats with their frame sizes and frame rates\n"
               "  -j, --json                   one JSON object on standard output instead of text\n"
               "  -d, --device N               the camera with index N in zelvo-info's list (0 is the first)\n"
               "  -d, --device VID:PID         the first camera with these ids (hexadecimal),\n"
               "                               VID:PID:SERIAL also with this serial number\n"
               "  -s, --serial SERIAL          the camera with this serial number\n"
               "  -h, --help                   this text\n"
               "      --version                the version, and exit\n"
               "\n"
               "Actions run in this order: set, get, list controls, list formats. The exit status is 1\n"
               "when a control could not be read or written (the others are still done).\n");
}

// ---------------------------------------------------------------- values and names

const char *type_name(const zelvo_control_field_desc &f) {
  static const char *const names[2][4] = {{"u8", "u16", "u32", "u64"}, {"s8", "s16", "s32", "s64"}};
  // Widths are in bytes. One, two and four select the first three columns, and whatever else is
  // left takes the 64-bit one, so the index stays within the table.
  int w = f.width == 1 ? 0 : f.width == 2 ? 1 : f.width == 4 ? 2 : 3;
  return names[f.is_signed ? 1 : 0][w];
}

// A value name as one word for the command line: "50 Hz" is "50_hz".
std::string as_typed(const std::string &name) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char holds for bytes above 0x7F on many platforms. The result is used in error
  // messages, to show names in a form that needs no shell quoting.
  std::string k;
  for (char c : name) k += c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// A control has one table of value names at most, and it belongs to a single field. The other
// fields of the same control are shown and parsed as bare numbers.
bool has_names(const zelvo_control_desc &d, size_t field) {
  return d.value_names && d.value_name_count && d.value_names_field == field;
}

// "8 (aperture priority)", "1 (50 Hz)", "9 (manual, aperture priority)", "7".
std::string value_text(const zelvo_control_desc &d, size_t field, int64_t v) {
  // The number is kept even when a name is found, so the output can be fed back to --set-ctrl and
  // a value without a name still shows.
  std::string s = std::to_string(v);
  if (!has_names(d, field)) return s;
  std::string names;
  for (size_t i = 0; i < d.value_name_count; ++i) {
    const zelvo_control_value_name &n = d.value_names[i];
    // A bitmap matches each name whose bit is set, so 9 collects the names of bits 1 and 8 in the
    // order of the table. A menu value has to be equal to match. A bitmap of 0 matches nothing and
    // prints as a plain "0".
    bool hit = d.value_names_are_bits ? (v & n.value) != 0 : v == n.value;
    if (!hit) continue;
    names += (names.empty() ? "" : ", ") + std::string(n.name);
  }
  return names.empty() ? s : s + " (" + names + ")";
}

// "pan=1 tilt=2" for several fields, the value alone for one.
std::string values_text(const zelvo_control_desc &d, const std::vector<int64_t> &v) {
  // Expects one value for each field of the control: v is indexed by field number without a check
  // of its size.
  if (d.field_count == 1) return value_text(d, 0, v[0]);
  std::string s;
  for (size_t i = 0; i < d.field_count; ++i)
    s += (i ? " " : "") + std::string(d.fields[i].name) + "=" + value_text(d, i, v[i]);
  return s;
}

// Tells whether v can be stored in the field's width. A signed field of 2 bytes takes -32768 to
// 32767, an unsigned one of 1 byte takes 0 to 255. This is about the width alone; the camera's own
// minimum and maximum come into play later, when run() applies the value.
bool fits(const zelvo_control_field_desc &f, int64_t v) {
  // Must come before the shifts: with 8 bytes the last line would shift a 64-bit one by 64 places,
  // which is undefined.
  if (f.width >= 8) return true;
  const unsigned bits = 8u * f.width;
  if (f.is_signed) return v >= -(int64_t(1) << (bits - 1)) && v < (int64_t(1) << (bits - 1));
  return v >= 0 && v < (int64_t(1) << bits);
}

// Accepts an optional sign, then decimal digits or 0x and hexadecimal digits, with nothing before
// or after. Returns false, leaving *out alone, for text that is no such number or lies outside the
// range of a 64-bit signed integer. parse_field() takes false as the sign to try the text as a
// value name.
bool parse_integer(const std::string &s, int64_t *out) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  // Looks past the sign, so "-0x10" is seen as hexadecimal and becomes -16. With decimal as the
  // only other base, a leading zero does not mean octal: "010" is 10.
  bool hex = s.compare(i, 2, "0x") == 0 || s.compare(i, 2, "0X") == 0;
  const std::string digits = s.substr(i + (hex ? 2 : 0));
  // strtoll by itself would skip leading blanks and stop quietly at the first odd character, so
  // the digits are checked beforehand. A lone "-" or "0x" leaves no digits and is refused here.
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
    return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look too large.
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
  if (errno == ERANGE || *end) return false;
  *out = v;
  return true;
}

// One field's value: a number, or a name (bits joined by '+') where the
// field has named values, spelled as the library takes them.
int64_t parse_field(const zelvo_control_desc &d, size_t field, const std::string &text) {
  const zelvo_control_field_desc &f = d.fields[field];
  // The field is named in messages only when the control has several, as in "control field"; with
  // one field the control's name says enough.
  const std::string what = std::string(d.name) + (d.field_count > 1 ? std::string(" ") + f.name : std::string());
  int64_t v = 0;
  if (!parse_integer(text, &v)) {
    if (!has_names(d, field))
      throw usage_error(what + " wants a number, not \"" + text + "\"");
    v = 0;
    size_t start = 0;
    for (;;) {
      // Only a bitmap is split at '+'. For a menu the search is skipped and the whole text is
      // looked up as one name.
      size_t plus = d.value_names_are_bits ? text.find('+', start) : std::string::npos;
      const std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
      int64_t named = 0;
      // The lookup is by control name, not by field, which is enough because has_names() has
      // already made sure that this is the field the names belong to.
      if (zelvo_control_value_by_name(d.name, part.c_str(), &named) != ZELVO_SUCCESS) {
        // The message lists the whole table from the descriptor. No camera is open while options
        // are parsed, so what this camera offers cannot be known yet.
        std::string known;
        for (size_t i = 0; i < d.value_name_count; ++i) known += (i ? ", " : "") + as_typed(d.value_names[i].name);
        throw usage_error(what + ": no value named \"" + part + "\" (" + known + ")");
      }
      // Starting from 0, the OR leaves a single name's value as it is and joins several: names for
      // bits 1 and 8 give 9. Giving a name twice changes nothing.
      v |= named;
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
  }
  // Runs for named values as well as for numbers. For an unsigned field of 1 byte, 256 ends here
  // as a usage error and so never reaches the camera.
  if (!fits(f, v))
    throw usage_error(what + ": " + text + " does not fit its " + std::to_string(8 * f.width) + "-bit " +
                      (f.is_signed ? "signed" : "unsigned") + " field");
  return v;
}

// Turns an unknown name into a usage error so that callers need no null check. The result refers
// to the library's descriptor and is not a copy; parse() keeps its address, and aliases_of() and
// failed() compare such addresses. For a V4L2 name it can be an alias row, whose alias_of leads to
// the main one.
const zelvo_control_desc &known_control(const std::string &name) {
  const zelvo_control_desc *d = zelvo::find_control_desc(name);
  if (!d) throw usage_error("no control named \"" + name + "\" (zelvo-ctl --list-ctrls lists the camera's)");
  return *d;
}

// Keeps empty parts, so the result has one element more than there are separators and is never
// empty: "a,,b" gives "a", "" and "b", and "" gives one empty part. A stray separator thus shows
// up as an empty name or value in the callers and is not dropped silently.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// One parsed --set-ctrl item. It holds one value per field, in the order of the descriptor's
// fields, as parse_setting() ensures. The descriptor is referred to, not owned.
struct setting {
  const zelvo_control_desc *desc;
  std::vector<int64_t> values;
};

// Reads NAME=VALUE without touching the camera. "pantilt_abs=3600:-7200" is cut at the '=', the
// right side is split into "3600" and "-7200", the count is compared with the control's fields,
// and each part goes through parse_field() for the field at the same position.
setting parse_setting(const std::string &arg) {
  // The first '=' ends the name, so a further one would be part of the value. Position 0 means
  // that the name is empty.
  size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) throw usage_error("--set-ctrl wants NAME=VALUE, not \"" + arg + "\"");
  const zelvo_control_desc &d = known_control(arg.substr(0, eq));
  std::vector<std::string> parts = split(arg.substr(eq + 1), ':');
  // Has to precede the loop below, which uses the index of a part as the index of a field. The
  // message spells the expected form out of the field names, such as "pan:tilt".
  if (parts.size() != d.field_count) {
    std::string form;
    for (size_t i = 0; i < d.field_count; ++i) form += (i ? ":" : "") + std::string(d.fields[i].name);
    throw usage_error(std::string(d.name) + " takes " + std::to_string(d.field_count) + " value" +
                      (d.field_count > 1 ? "s" : "") + ": " + d.name + "=" + form);
  }
  setting s{&d, {}};
  for (size_t i = 0; i < parts.size(); ++i) s.values.push_back(parse_field(d, i, parts[i]));
  return s;
}

// ---------------------------------------------------------------- JSON

// A JSON text built in order: values are appended after their keys, commas
// where they belong.
class json {
 public:
  // Starts an object or array, itself a value of whatever encloses it, hence the comma first.
  // Brackets are not checked: the caller has to close with the matching one, and each open() needs
  // its close(), since close() takes one level off the stack.
  json &open(char bracket) {
    comma();
    out_ += bracket;
    first_.push_back(true);
    return *this;
  }
  json &close(char bracket) {
    out_ += bracket;
    first_.pop_back();
    return *this;
  }
  // The flag set at the end tells the next value that it follows a colon, so a key must be
  // followed by exactly one value or open().
  json &key(const std::string &k) {
    comma();
    string(k);
    out_ += ':';
    after_key_ = true;
    return *this;
  }
  json &str(const std::string &v) {
    comma();
    string(v);
    return *this;
  }
  json &num(int64_t v) {
    comma();
    out_ += std::to_string(v);
    return *this;
  }
  json &real(double v) {
    comma();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    out_ += buf;
    return *this;
  }
  json &boolean(bool v) {
    comma();
    out_ += v ? "true" : "false";
    return *this;
  }
  const std::string &text() const { return out_; }

 private:
  // Writes the comma, if one is due, before a key or value. The stack holds one flag for each open
  // bracket, true until something has been written in it. For {"a":1,"b":[2,3]}: "a" is first, so
  // no comma; 1 follows its key, so none; "b" gets one; the array starts with its own flag, so 2
  // gets none and 3 does.
  void comma() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // Outside all brackets there is nothing to separate; this is the case for the outermost
    // open().
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  void string(const std::string &s) {
    out_ += '"';
    // The unsigned type matters: with a signed char, bytes of UTF-8 text above 0x7F would be
    // negative, count as below 0x20 and be escaped wrongly. As it is they pass through unchanged.
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out_ += buf;
      } else {
        out_ += static_cast<char>(c);
      }
    }
    out_ += '"';
  }
  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// ---------------------------------------------------------------- the camera

// The camera's own reason for the handle's latest stall, read right after it
// (explain mode), or "" when it gives none.
std::string request_error(const zelvo::device_handle &cam) {
  // The code belongs to the latest stall on this handle, so another request in between could
  // replace it. That is why failed() asks for it before anything else.
  uint8_t code = 0;
  if (zelvo_get_last_request_error(cam.get(), &code) != ZELVO_SUCCESS) return "";
  return std::string(zelvo_request_error_text(code)) + " (request error code " + std::to_string(code) + ")";
}

// What is known about one control that could not be read or written. run() collects these and goes
// on, then reports them together, in the JSON and as lines on standard error.
struct failure {
  std::string control, action;
  zelvo_error code;
  bool advertised;          // the entity's bitmap has the control
  std::string camera_says;  // the camera's request error code, after a stall
  std::string reason = "";  // the library's, when it refused the value itself
  std::string text() const {
    std::string s = "can't " + action + " " + control + ": " + zelvo_strerror(code) + " (" +
                    std::to_string(static_cast<int>(code)) + ")";
    if (!reason.empty()) s += ": " + reason;
    if (code == ZELVO_ERROR_NOT_SUPPORTED) s += ": the camera has no unit for this control";
    // A stall can mean two things, and the entity's bitmap tells them apart: the camera has the
    // control but refused this request, or it never claimed to have it.
    if (code == ZELVO_ERROR_PIPE)
      s += advertised ? ": the camera refused the request" : ": the camera does not advertise this control";
    if (!camera_says.empty()) s += "; it says: " + camera_says;
    return s;
  }
};

// Builds the record for a failed request, to be called straight after it. The bitmap and the
// camera's reason are looked up only for a stall (ZELVO_ERROR_PIPE); with other codes the early
// return leaves advertised false, and neither the text nor the JSON then shows it.
failure failed(const zelvo::device_handle &cam, const zelvo_control_desc &d, const char *action, zelvo_error code,
               const std::string &reason = "") {
  failure f{d.name, action, code, false, "", reason};
  if (code != ZELVO_ERROR_PIPE) return f;
  f.camera_says = request_error(cam);
  // What the bitmap says costs no request.
  const zelvo_control_desc *row = d.alias_of ? d.alias_of : &d;
  // Rows are matched by address, so an alias has to be replaced by its main row first; the alias
  // itself would match no entry if the list carries main rows. When nothing matches, advertised
  // stays false.
  for (const zelvo_control_info &info : cam.controls(false))
    if (info.desc == row) f.advertised = info.present;
  return f;
}

// The V4L2 names of a control of the library's table.
std::vector<std::string> aliases_of(const zelvo_control_desc &d) {
  std::vector<std::string> out;
  size_t n = 0;
  const zelvo_control_desc *aliases = zelvo_control_aliases(&n);
  for (size_t i = 0; i < n; ++i)
    if (aliases[i].alias_of == &d) out.push_back(aliases[i].name);
  return out;
}

// Its own name and its V4L2 names: "ae_mode, auto_exposure".
std::string names_of(const zelvo_control_desc &d) {
  std::string s = d.name;
  for (const std::string &a : aliases_of(d)) s += ", " + a;
  return s;
}

// The named values of field `field` the camera offers, or all of them where it
// cannot say (bitmaps other than the auto-exposure mode).
std::vector<zelvo_control_value_name> offered_names(const zelvo::device_handle &cam, const zelvo_control_desc &d) {
  zelvo_control_value_name *values = nullptr;
  size_t n = 0;
  std::vector<zelvo_control_value_name> out;
  // On success the library hands over an allocated array; it is copied and then freed here. A
  // failed call or an empty list falls through to the full table, so the caller must only ask for
  // controls that have value names.
  if (zelvo_list_control_values(cam.get(), d.name, &values, &n) == ZELVO_SUCCESS && n) {
    out.assign(values, values + n);
    std::free(values);
    return out;
  }
  return std::vector<zelvo_control_value_name>(d.value_names, d.value_names + d.value_name_count);
}

const char *entity_label(zelvo_control_entity e) {
  switch (e) {
    case ZELVO_CONTROL_ENTITY_CAMERA_TERMINAL: return "Camera terminal";
    case ZELVO_CONTROL_ENTITY_PROCESSING_UNIT: return "Processing unit";
    case ZELVO_CONTROL_ENTITY_SELECTOR_UNIT: return "Selector unit";
    case ZELVO_CONTROL_ENTITY_ENCODING_UNIT: return "Encoding unit";
    case ZELVO_CONTROL_ENTITY_EXTENSION_UNIT: return "Extension unit";
    // Listed without a result of its own so that it shares the return below with values outside
    // the enumeration.
    case ZELVO_CONTROL_ENTITY_INTERFACE: break;
  }
  return "Interface";
}

// The same cases as entity_label(), in the spelling that scripts see as "entity" in the JSON.
// Changing a string here changes the output format.
const char *entity_key(zelvo_control_entity e) {
  switch (e) {
    case ZELVO_CONTROL_ENTITY_CAMERA_TERMINAL: return "camera_terminal";
    case ZELVO_CONTROL_ENTITY_PROCESSING_UNIT: return "processing_unit";
    case ZELVO_CONTROL_ENTITY_SELECTOR_UNIT: return "selector_unit";
    case ZELVO_CONTROL_ENTITY_ENCODING_UNIT: return "encoding_unit";
    case ZELVO_CONTROL_ENTITY_EXTENSION_UNIT: return "extension_unit";
    case ZELVO_CONTROL_ENTITY_INTERFACE: break;
  }
  return "interface";
}

// Names the set bits from the lowest up: 0x0B has bits 0, 1 and 3 and gives "get", "set" and
// "auto-update". Bits 6 and 7 have no name here and are ignored.
std::vector<std::string> capability_names(uint8_t caps) {
  static const char *const names[] = {"get", "set", "disabled", "auto-update", "async", "incompatible"};
  std::vector<std::string> out;
  for (unsigned b = 0; b < 6; ++b)
    if (caps & (1u << b)) out.push_back(names[b]);
  return out;
}

// A listed control with its current value, when the camera gives it.
struct listed_control {
  zelvo_control_info info;
  bool has_value = false;
  std::vector<int64_t> value;
  std::vector<zelvo_control_value_name> offered = {};
};

// Gathers everything both printers need, so the text and the JSON of a listing come from the same
// data and neither sends requests for controls itself. Controls that the camera does not advertise
// are left out.
std::vector<listed_control> list_controls(const zelvo::device_handle &cam) {
  std::vector<listed_control> out;
  for (const zelvo_control_info &info : cam.controls(true)) {
    if (!info.present) continue;
    listed_control c{info, false, {}};
    // A camera that says it answers no GET is not asked for the value.
    if (!(info.answered & ZELVO_CONTROL_HAS_INFO) || (info.capabilities & ZELVO_CONTROL_CAP_GET)) {
      try {
        c.value = cam.get_control(info.desc->name);
        c.has_value = true;
      } catch (const zelvo::error &e) {
        // One unreadable control only loses its value in the listing and does not count as a
        // failure for the exit status. A camera that is gone ends the listing, as each further
        // request would fail too.
        if (e.code() == ZELVO_ERROR_NO_DEVICE) throw;
      }
    }
    if (info.desc->value_names) c.offered = offered_names(cam, *info.desc);
    out.push_back(std::move(c));
  }
  return out;
}

void print_controls_text(const std::vector<listed_control> &controls) {
  const zelvo_control_desc *group = nullptr;
  int group_id = -1;
  for (const listed_control &c : controls) {
    const zelvo_control_desc &d = *c.info.desc;
    // A heading is printed whenever the entity or the unit id differs from the previous control's.
    // Both are compared because a camera can have several units of one kind. Controls of one unit
    // share a heading only if they are adjacent in the list.
    if (!group || group->entity != d.entity || group_id != c.info.unit_id) {
      if (d.entity == ZELVO_CONTROL_ENTITY_INTERFACE)
        std::printf("Interface:\n");
      else
        std::printf("%s %u:\n", entity_label(d.entity), c.info.unit_id);
      group = &d;
      group_id = c.info.unit_id;
    }
    std::string caps;
    if (c.info.answered & ZELVO_CONTROL_HAS_INFO) {
      for (const std::string &n : capability_names(c.info.capabilities)) caps += (caps.empty() ? "" : " ") + n;
      if (caps.empty()) caps = "no capabilities";
    } else {
      caps = "no GET_INFO answer";
    }
    std::printf("  %s (selector 0x%02x): %s\n", names_of(d).c_str(), d.selector, caps.c_str());
    for (size_t f = 0; f < d.field_count; ++f) {
      const zelvo_control_field_desc &fd = d.fields[f];
      std::string line = std::string("    ") + fd.name + " " + type_name(fd);
      if (*fd.unit) line += std::string(" in ") + fd.unit;
      std::string values;
      auto add = [&](const char *what, const std::string &v) { values += (values.empty() ? "" : ", ") + std::string(what) + " " + v; };
      // Each number appears only if the camera gave it, so a missing "min" means no answer and not
      // zero. A field with none of them prints "no values".
      if (c.has_value) add("value", value_text(d, f, c.value[f]));
      if (c.info.answered & ZELVO_CONTROL_HAS_MIN) add("min", std::to_string(c.info.min[f]));
      if (c.info.answered & ZELVO_CONTROL_HAS_MAX) add("max", std::to_string(c.info.max[f]));
      if (c.info.answered & ZELVO_CONTROL_HAS_RES) add("res", std::to_string(c.info.res[f]));
      if (c.info.answered & ZELVO_CONTROL_HAS_DEF) add("default", value_text(d, f, c.info.def[f]));
      std::printf("%s: %s\n", line.c_str(), values.empty() ? "no values" : values.c_str());
      if (has_names(d, f)) {
        std::string names;
        for (size_t i = 0; i < c.offered.size(); ++i) {
          // Room for the longest case: a negative 64-bit decimal has 20 characters and the
          // terminating zero.
          char v[24];
          if (d.value_names_are_bits)
            std::snprintf(v, sizeof v, "0x%02" PRIx64, static_cast<uint64_t>(c.offered[i].value));
          else
            std::snprintf(v, sizeof v, "%" PRId64, c.offered[i].value);
          names += (i ? ", " : "") + std::string(v) + " " + c.offered[i].name;
        }
        std::printf("      %s: %s\n", d.value_names_are_bits ? "bits" : "values", names.c_str());
      }
    }
  }
}

// Appends a "controls" member to the object the caller has open. Absent keys carry meaning: no
// "capabilities" means that GET_INFO was not answered, while an empty array means that it was
// answered with no bits named here; no "value" means that it was not read.
void controls_json(json &j, const std::vector<listed_control> &controls) {
  j.key("controls").open('[');
  for (const listed_control &c : controls) {
    const zelvo_control_desc &d = *c.info.desc;
    j.open('{');
    j.key("name").str(d.name);
    const std::vector<std::string> aliases = aliases_of(d);
    if (!aliases.empty()) {
      j.key("aliases").open('[');
      for (const std::string &a : aliases) j.str(a);
      j.close(']');
    }
    j.key("entity").str(entity_key(d.entity));
    j.key("unit_id").num(c.info.unit_id);
    j.key("selector").num(d.selector);
    if (c.info.answered & ZELVO_CONTROL_HAS_INFO) {
      j.key("capabilities").open('[');
      for (const std::string &n : capability_names(c.info.capabilities)) j.str(n);
      j.close(']');
    }
    j.key("fields").open('[');
    for (size_t f = 0; f < d.field_count; ++f) {
      j.open('{');
      j.key("name").str(d.fields[f].name);
      j.key("type").str(type_name(d.fields[f]));
      j.key("unit").str(d.fields[f].unit);
      if (c.has_value) j.key("value").num(c.value[f]);
      if (c.info.answered & ZELVO_CONTROL_HAS_MIN) j.key("min").num(c.info.min[f]);
      if (c.info.answered & ZELVO_CONTROL_HAS_MAX) j.key("max").num(c.info.max[f]);
      if (c.info.answered & ZELVO_CONTROL_HAS_RES) j.key("res").num(c.info.res[f]);
      if (c.info.answered & ZELVO_CONTROL_HAS_DEF) j.key("default").num(c.info.def[f]);
      if (has_names(d, f)) {
        // The key tells scripts how to read the numbers: "bits" are to be tested one by one,
        // "values" compared as a whole.
        j.key(d.value_names_are_bits ? "bits" : "values").open('[');
        for (const zelvo_control_value_name &n : c.offered) {
          j.open('{');
          j.key("value").num(n.value);
          j.key("name").str(n.name);
          j.close('}');
        }
        j.close(']');
      }
      j.close('}');
    }
    j.close(']');
    j.close('}');
  }
  j.close(']');
}

// ---------------------------------------------------------------- formats

std::string fourcc(const uint8_t guid[16]) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    if (guid[i] < 0x20 || guid[i] > 0x7E) return "";
    s += static_cast<char>(guid[i]);
  }
  return s;
}

std::string format_label(const zelvo_format_desc &f) {
  // MJPEG has its own descriptor subtype, so it is recognised by that and its GUID is not looked
  // at. The printers make the same exception for the "MJPG" code.
  if (f.bDescriptorSubtype == ZELVO_VS_FORMAT_MJPEG) return zelvo::format_name(ZELVO_FRAME_FORMAT_MJPEG);
  zelvo_frame_format ff = _format_from_guid(f.guidFormat);
  // The two generic formats are what remains when the GUID names nothing more precise, so they are
  // shown as "unknown".
  return ff == ZELVO_FRAME_FORMAT_UNCOMPRESSED || ff == ZELVO_FRAME_FORMAT_COMPRESSED ? "unknown"
                                                                                       : zelvo::format_name(ff);
}

// Frame intervals count units of 100 ns, so the rate is 10,000,000 divided by the interval. 333333
// gives "30.000", which is cut to "30."; and then to "30"; 333667 gives "29.970" and becomes
// "29.97". The trimming stops at the point at the latest, so zeros before it survive. An interval
// of 0 has no rate and gives "?".
std::string fps_text(uint32_t interval) {
  if (!interval) return "?";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", 1e7 / interval);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// The format list leads to one streaming interface, and its device information to the head of the
// list of all of them, from which the printers follow next. Without that information the format's
// own interface is the start. Null, for a camera without formats, makes the printers' loops end at
// once.
const zelvo_streaming_interface *first_streaming_interface(const zelvo::device_handle &cam) {
  const zelvo_format_desc *f = zelvo_get_format_descs(cam.get());
  if (!f || !f->streaming_interface || !f->streaming_interface->device_info) return f ? f->streaming_interface : nullptr;
  return f->streaming_interface->device_info->streaming_interfaces;
}

void print_formats_text(const zelvo::device_handle &cam) {
  for (const zelvo_streaming_interface *vs = first_streaming_interface(cam); vs; vs = vs->next) {
    std::printf("Streaming interface %u:\n", vs->bInterfaceNumber);
    for (const zelvo_format_desc &f : zelvo::make_range(vs->formats)) {
      std::string cc = f.bDescriptorSubtype == ZELVO_VS_FORMAT_MJPEG ? "MJPG" : fourcc(f.guidFormat);
      std::printf("  Format %u: %s", f.bFormatIndex, format_label(f).c_str());
      if (!cc.empty()) std::printf(" ('%s')", cc.c_str());
      if (f.bBitsPerPixel) std::printf(", %u bits per pixel", f.bBitsPerPixel);
      std::printf("\n");
      for (const zelvo_frame_desc &fr : zelvo::frames_of(f)) {
        std::printf("    %ux%u:", fr.wWidth, fr.wHeight);
        // Type 0 means a continuous range in place of a list of intervals. The longest interval is
        // the lowest rate, so the maximum goes first for the fps to rise: 333333 to 666666 reads
        // "15 to 30 fps", while the raw intervals keep their own order.
        if (fr.bFrameIntervalType == 0) {
          std::printf(" %s to %s fps (interval %u to %u step %u)\n", fps_text(fr.dwMaxFrameInterval).c_str(),
                      fps_text(fr.dwMinFrameInterval).c_str(), fr.dwMinFrameInterval, fr.dwMaxFrameInterval,
                      fr.dwFrameIntervalStep);
          continue;
        }
        bool first = true;
        for (uint32_t i : zelvo::intervals_of(fr)) {
          std::printf("%s %s fps (%u)", first ? "" : ",", fps_text(i).c_str(), i);
          first = false;
        }
        std::printf("\n");
      }
      for (const zelvo_still_frame_desc &still : zelvo::still_frames_of(f)) {
        std::printf("    still images:");
        for (const zelvo_still_frame_res &r : zelvo::make_range(still.image_sizes))
          std::printf(" %ux%u", r.wWidth, r.wHeight);
        std::printf("\n");
      }
      uint8_t primaries = 0, transfer = 0, matrix = 0;
      const int stated = zelvo_get_color_matching(&f, &primaries, &transfer, &matrix);
      std::printf("    colours: %s primaries, %s transfer, %s matrix%s\n",
                  zelvo_color_matching_name(ZELVO_COLOR_PRIMARIES, primaries),
                  zelvo_color_matching_name(ZELVO_COLOR_TRANSFER, transfer),
                  zelvo_color_matching_name(ZELVO_COLOR_MATRIX, matrix), stated ? "" : " (the standard's defaults)");
    }
  }
}

// Unlike the text, which groups formats under their streaming interface, the JSON is one flat
// array and each format carries its "interface" number. Intervals stay in the descriptor's units
// of 100 ns, without rounding to a rate.
void formats_json(json &j, const zelvo::device_handle &cam) {
  j.key("formats").open('[');
  for (const zelvo_streaming_interface *vs = first_streaming_interface(cam); vs; vs = vs->next) {
    for (const zelvo_format_desc &f : zelvo::make_range(vs->formats)) {
      j.open('{');
      j.key("interface").num(vs->bInterfaceNumber);
      j.key("index").num(f.bFormatIndex);
      j.key("format").str(format_label(f));
      std::string cc = f.bDescriptorSubtype == ZELVO_VS_FORMAT_MJPEG ? "MJPG" : fourcc(f.guidFormat);
      if (!cc.empty()) j.key("fourcc").str(cc);
      j.key("bits_per_pixel").num(f.bBitsPerPixel);
      {
        uint8_t primaries = 0, transfer = 0, matrix = 0;
        const int stated = zelvo_get_color_matching(&f, &primaries, &transfer, &matrix);
        j.key("colours").open('{');
        j.key("primaries").num(primaries);
        j.key("transfer").num(transfer);
        j.key("matrix").num(matrix);
        j.key("stated").boolean(stated == 1);
        j.close('}');
      }
      j.key("frames").open('[');
      for (const zelvo_frame_desc &fr : zelvo::frames_of(f)) {
        j.open('{');
        j.key("index").num(fr.bFrameIndex);
        j.key("width").num(fr.wWidth);
        j.key("height").num(fr.wHeight);
        j.key("default_interval").num(fr.dwDefaultFrameInterval);
        // A frame has either the three range keys or "intervals", never both, so a script can tell
        // the two kinds apart by which keys exist.
        if (fr.bFrameIntervalType == 0) {
          j.key("min_interval").num(fr.dwMinFrameInterval);
          j.key("max_interval").num(fr.dwMaxFrameInterval);
          j.key("interval_step").num(fr.dwFrameIntervalStep);
        } else {
          j.key("intervals").open('[');
          for (uint32_t i : zelvo::intervals_of(fr)) j.num(i);
          j.close(']');
        }
        j.close('}');
      }
      j.close(']');
      j.close('}');
    }
  }
  j.close(']');
}

// ---------------------------------------------------------------- the tool

struct options {
  std::optional<device_choice> choice;
  std::vector<setting> sets;
  std::vector<const zelvo_control_desc *> gets;
  bool list = false, formats = false, as_json = false;
};

// Turns the arguments into options or throws a usage error. Names, field counts and field widths
// are all checked here, before a camera is opened, so a mistake in the last setting keeps the
// first from being written.
options parse(int argc, char **argv) {
  // Options without a short letter need codes that no character can have, so that they cannot
  // collide with one in the switch.
  enum { kListFormats = 1000 };
  static const option opts[] = {{"device", required_argument, nullptr, 'd'},
                                {"serial", required_argument, nullptr, 's'},
                                {"list-ctrls", no_argument, nullptr, 'l'},
                                {"get-ctrl", required_argument, nullptr, 'g'},
                                {"set-ctrl", required_argument, nullptr, 'c'},
                                {"list-formats-ext", no_argument, nullptr, kListFormats},
                                {"json", no_argument, nullptr, 'j'},
                                {"help", no_argument, nullptr, 'h'},
                                {"version", no_argument, nullptr, kVersionOption},
                                {nullptr, 0, nullptr, 0}};
  options o;
  std::optional<std::string> serial;
  // Silences getopt's own messages. With the leading ':' in the option string a missing argument
  // comes back as ':' and an unknown option as '?', and both reach bad_option() through the
  // default case.
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, ":d:s:lg:C:c:jh", opts, nullptr)) != -1) {
    switch (c) {
      case 'd':
        o.choice = parse_device_choice(optarg);
        break;
      case 's':
        serial = optarg;
        break;
      case 'l':
        o.list = true;
        break;
      case 'g':
      case 'C':
        // The options can be repeated as well as given a list; the names add up in both cases.
        for (const std::string &name : split(optarg, ',')) o.gets.push_back(&known_control(name));
        break;
      case 'c':
        for (const std::string &s : split(optarg, ',')) o.sets.push_back(parse_setting(s));
        break;
      case kListFormats:
        o.formats = true;
        break;
      case 'j':
        o.as_json = true;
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
  // The serial number is held back until all options are read, so that --serial and --device
  // combine in either order.
  add_serial(o.choice, serial);
  if (!o.list && !o.formats && o.gets.empty() && o.sets.empty())
    throw usage_error("nothing to do: give --list-ctrls, --get-ctrl, --set-ctrl or --list-formats-ext");
  return o;
}

// Carries out the parsed actions on one camera. The results go two ways: text is printed as it
// comes, while the JSON is gathered in j and printed in one piece at the end. Settings come first,
// so values and listings show the state after them. Failures of single controls are collected;
// other errors leave as exceptions.
int run(int argc, char **argv) {
  const options o = parse(argc, argv);
  // Declared in the order of their dependence: C++ destroys them in reverse, so the handle goes
  // before the device and the device before the context, also when an exception is thrown.
  zelvo::context ctx;
  zelvo::device dev = select_device(ctx, o.choice.value_or(device_choice{}));
  zelvo::device_handle cam = open_device(dev);
  // A stall is followed at once by a read of the camera's reason.
  zelvo_set_explain_stalls(cam.get(), 1);

  std::vector<failure> failures;
  json j;
  // The object is built in text mode too, which keeps the branches below simple. As it is printed
  // only at the end, an exception leaves no half-written JSON on standard output.
  j.open('{');
  {
    zelvo::device_descriptor d = dev.descriptor();
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", d.vendor_id, d.product_id);
    j.key("camera").open('{');
    j.key("ids").str(ids);
    if (d.serial_number) j.key("serial").str(*d.serial_number);
    j.key("bus").num(dev.bus_number());
    j.key("address").num(dev.address());
    j.close('}');
  }

  if (!o.sets.empty()) {
    j.key("set").open('{');
    for (const setting &s : o.sets) {
      // Checked against the camera: what it took (clamped, on its step) goes to the JSON.
      std::vector<int64_t> applied(s.values.size());
      // Starts empty, so a failure for which the library writes no explanation adds none to the
      // message.
      char why[256] = "";
      zelvo_error e = zelvo_apply_control_value(cam.get(), s.desc->name, s.values.data(), s.values.size(),
                                                applied.data(), why, sizeof why);
      if (e != ZELVO_SUCCESS) {
        // First thing after the failure, as the camera's reason for a stall is good only until the
        // next request.
        failures.push_back(failed(cam, *s.desc, "set", e, why));
        // Ends the settings, since the remaining ones would fail in the same way. Other errors go
        // on with the next control.
        if (e == ZELVO_ERROR_NO_DEVICE) break;
        continue;
      }
      // Written only after success, so a refused control has no entry under "set" and appears
      // under "errors". The numbers are the applied ones, which can differ from those typed. Text
      // mode prints nothing for a successful setting.
      j.key(s.desc->name);
      if (applied.size() == 1) {
        j.num(applied[0]);
      } else {
        j.open('{');
        for (size_t i = 0; i < applied.size(); ++i) j.key(s.desc->fields[i].name).num(applied[i]);
        j.close('}');
      }
    }
    j.close('}');
  }

  if (!o.gets.empty()) {
    j.key("values").open('{');
    for (const zelvo_control_desc *d : o.gets) {
      try {
        std::vector<int64_t> v = cam.get_control(d->name);
        if (!o.as_json) std::printf("%s: %s\n", d->name, values_text(*d, v).c_str());
        // Comes after the read on purpose: if get_control() throws, no key has been written that
        // would lack its value.
        j.key(d->name);
        // A control with one field is a plain number, one with several an object with a member per
        // field, in the same form as under "set".
        if (v.size() == 1) {
          j.num(v[0]);
        } else {
          j.open('{');
          for (size_t i = 0; i < v.size(); ++i) j.key(d->fields[i].name).num(v[i]);
          j.close('}');
        }
      } catch (const zelvo::error &e) {
        failures.push_back(failed(cam, *d, "read", e.code()));
        if (e.code() == ZELVO_ERROR_NO_DEVICE) break;
      }
    }
    j.close('}');
  }

  if (o.list) {
    std::vector<listed_control> controls = list_controls(cam);
    if (o.as_json)
      controls_json(j, controls);
    else
      print_controls_text(controls);
  }

  if (o.formats) {
    if (o.as_json)
      formats_json(j, cam);
    else
      print_formats_text(cam);
  }

  if (!failures.empty()) {
    j.key("errors").open('[');
    for (const failure &f : failures) {
      j.open('{');
      j.key("control").str(f.control);
      j.key("action").str(f.action);
      j.key("code").num(f.code);
      j.key("message").str(zelvo_strerror(f.code));
      // Given only for a stall, the one case in which failed() looked the bitmap up. For other
      // codes a false here would be misleading.
      if (f.code == ZELVO_ERROR_PIPE) j.key("advertised").boolean(f.advertised);
      if (!f.camera_says.empty()) j.key("camera_says").str(f.camera_says);
      j.close('}');
    }
    j.close(']');
  }
  j.close('}');
  if (o.as_json) std::printf("%s\n", j.text().c_str());
  // Standard output may be buffered while standard error is not, so without the flush the failures
  // could appear ahead of the results when both go to the same place.
  std::fflush(stdout);
  for (const failure &f : failures) std::fprintf(stderr, "%s: %s\n", kTool, f.text().c_str());
  return failures.empty() ? 0 : 1;
}

}  // namespace

// Exceptions that leave run(), such as the usage errors thrown while parsing, pass out of the
// lambda into run_tool(), so there is no handler here.
int main(int argc, char **argv) {
  return run_tool(kTool, [&] { return run(argc, argv); });
}
