// Writes include/libzelvo/control_functions.h: the typed control getters and
// setters of the table in libzelvo/controls.h as plain declarations with
// their documentation, so that readers (and Doxygen) see real prototypes
// instead of a macro expansion. The library defines the functions from the
// same table; the test control_decls_in_step fails when this output and the
// checked-in header differ (`cmake --build build --target control-decls`
// rewrites it).
#include <libzelvo/libzelvo.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Both members are spellings taken from the table by the preprocessor, so a type appears in the
// generated header exactly as the table writes it.
struct field {
  std::string type, name;
};
struct row {
  std::string stem;
  std::vector<field> fields;
};

// The offset is left out because field_text takes offsets, widths and units from the library's
// descriptor at run time. Only the C type and the name come from here, and print_row pairs the two
// sources by field index, so both must list a control's fields in the same order.
#define ZELVO_GEN_FIELD_(type, name, offset) field{#type, #name}
#define ZELVO_GEN_ROW_(entity, stem, selector, length, ...) row{#stem, {ZELVO_PP_MAP(ZELVO_GEN_FIELD_, __VA_ARGS__)}},
// Array order is table order, and main prints in that order. The same table therefore gives the
// same text on each run, which a comparison with the checked-in header depends on.
const row kRows[] = {ZELVO_CONTROLS(ZELVO_GEN_ROW_)};
#undef ZELVO_GEN_ROW_
#undef ZELVO_GEN_FIELD_

// The interface case breaks out to the final return, which also serves a value outside the enum,
// so the result is never null.
const char *entity_text(zelvo_control_entity e) {
  switch (e) {
    case ZELVO_CONTROL_ENTITY_CAMERA_TERMINAL: return "the camera terminal";
    case ZELVO_CONTROL_ENTITY_PROCESSING_UNIT: return "the first processing unit";
    case ZELVO_CONTROL_ENTITY_SELECTOR_UNIT: return "the first selector unit";
    case ZELVO_CONTROL_ENTITY_ENCODING_UNIT: return "the first encoding unit";
    case ZELVO_CONTROL_ENTITY_EXTENSION_UNIT: return "an extension unit";
    case ZELVO_CONTROL_ENTITY_INTERFACE: break;
  }
  return "the VideoControl interface";
}

// "16-bit signed, in 0.01 degree", and the named values when the field has them.
std::string field_text(const zelvo_control_desc &d, size_t i) {
  // The index is not checked here; the caller must keep it below the number of fields in the
  // descriptor.
  const zelvo_control_field_desc &f = d.fields[i];
  std::string s = std::to_string(8 * f.width) + "-bit " + (f.is_signed ? "signed" : "unsigned");
  if (*f.unit) s += std::string(", in units of ") + f.unit;
  // The range is inclusive: a field of width 4 at offset 2 reads "bytes 2 to 5", while a one-byte
  // field there reads "byte 2".
  if (f.width == 1)
    s += ", byte " + std::to_string(f.offset);
  else
    s += ", bytes " + std::to_string(f.offset) + " to " + std::to_string(f.offset + f.width - 1);
  // Value names belong to a single field of the control, so the other fields of the same control
  // get no list.
  if (d.value_names && d.value_names_field == i) {
    s += d.value_names_are_bits ? "; a bitmap of:" : "; one of:";
    for (size_t n = 0; n < d.value_name_count; ++n) {
      char v[32];
      // The buffer has room for either form: a 64-bit value takes at most 20 characters in
      // decimal, sign included, plus the leading space and the terminator.
      std::snprintf(v, sizeof v, d.value_names_are_bits ? " 0x%02llx" : " %lld",
                    static_cast<long long>(d.value_names[n].value));
      // The comma goes before each entry but the first, and the space is already part of v, giving
      // text such as "one of: 1 first, 2 second".
      s += std::string(n ? "," : "") + v + " " + d.value_names[n].name;
    }
  }
  return s;
}

// One documentation paragraph, " * " first, wrapped at 100 columns with the
// continuation lines indented under the text.
void comment(const std::string &text, size_t indent = 0) {
  // The " * " prefix takes three of the 100 columns, which leaves 97 for indent and text.
  const size_t width = 100 - 3;
  std::string line, pad(indent, ' ');
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    // With an indent of 7, the first line holds up to 97 characters of text and later ones 90.
    size_t room = width - (first ? 0 : indent);
    if (text.size() - start <= room) {
      line = text.substr(start);
      start = text.size();
    } else {
      // Searching from start + room, one past the last column, lets a line of exactly room
      // characters through when a space follows it.
      size_t cut = text.rfind(' ', start + room);
      // No usable space means the next word is longer than the line. It is then left whole and
      // overflows. Taking the space just before start instead would set start to its old value
      // again, and the loop would not end.
      if (cut == std::string::npos || cut <= start) cut = text.find(' ', start + room);
      if (cut == std::string::npos) cut = text.size();
      line = text.substr(start, cut - start);
      // Skips the space at the cut. After a cut at the end of the text, start lies beyond the size
      // and the loop stops.
      start = cut + 1;
    }
    std::printf(" * %s%s\n", first ? "" : pad.c_str(), line.c_str());
    first = false;
  }
}

// A prototype, its parameters wrapped at 110 columns.
void prototype(const std::string &head, const std::vector<std::string> &params) {
  // Needs at least one parameter, since the closing ");" is attached to the last one; print_row
  // always passes devh.
  std::string line = head + "(";
  for (size_t i = 0; i < params.size(); ++i) {
    std::string p = params[i] + (i + 1 < params.size() ? "," : ");");
    // The 1 counts the joining space: 90 columns plus a 19-character parameter make 110 and stay,
    // one more wraps. The test for a comma keeps the first parameter on the line of the opening
    // parenthesis, however long the head is.
    if (line.size() + 1 + p.size() > 110 && line.back() == ',') {
      std::printf("%s\n", line.c_str());
      line = "    " + p;
    } else {
      line += (line.back() == '(' ? "" : " ") + p;
    }
  }
  std::printf("%s\n", line.c_str());
}

std::string bytes_text(unsigned n) { return n == 1 ? "the byte" : "all " + std::to_string(n) + " bytes"; }

// Prints the getter and then the setter of one control, both documented from the same descriptor,
// so their field texts agree.
void print_row(const row &r) {
  const zelvo_control_desc *d = zelvo_find_control_desc(r.stem.c_str());
  // The opening of the header is already on its way to standard output at this point, so the exit
  // status is what tells the caller that the output is incomplete.
  if (!d) {
    std::fprintf(stderr, "gen-control-decls: no description of %s\n", r.stem.c_str());
    std::exit(1);
  }
  // Shared by both brief lines, for example "control 0x0A of the camera terminal, 4 bytes".
  char where[160];
  std::snprintf(where, sizeof where, "control 0x%02X of %s, %u byte%s", d->selector, entity_text(d->entity),
                d->length, d->length == 1 ? "" : "s");

  std::printf("/**\n");
  // The indent of 7 is the length of "@brief " and of "@param ", so continuation lines start under
  // the text after the tag.
  comment("@brief Reads the " + r.stem + " control (" + where + ").", 7);
  std::printf(" *\n * @param devh an open device.\n");
  for (size_t i = 0; i < r.fields.size(); ++i)
    comment("@param[out] " + r.fields[i].name + " " + field_text(*d, i) + "; written only on ZELVO_SUCCESS.", 7);
  comment("@param req_code the request, sent as given: ZELVO_GET_CUR, ZELVO_GET_MIN, ZELVO_GET_MAX, ZELVO_GET_RES or "
          "ZELVO_GET_DEF.", 7);
  comment("@return ZELVO_SUCCESS when " + bytes_text(d->length) + " came; see @ref typed_controls for the rest.", 7);
  std::printf(" */\n");
  std::vector<std::string> params{"zelvo_device_handle *devh"};
  // The getter takes a pointer per field, with the request code last; the setter below takes the
  // same fields by value and has no request code.
  for (const field &f : r.fields) params.push_back(f.type + " *" + f.name);
  params.push_back("zelvo_req_code req_code");
  prototype("ZELVO_API zelvo_error zelvo_get_" + r.stem, params);

  std::printf("/**\n");
  comment("@brief Writes the " + r.stem + " control with SET_CUR (" + where + ").", 7);
  std::printf(" *\n * @param devh an open device.\n");
  for (size_t i = 0; i < r.fields.size(); ++i) comment("@param " + r.fields[i].name + " " + field_text(*d, i) + ".", 7);
  comment("@return ZELVO_SUCCESS when " + bytes_text(d->length) + " went out; see @ref typed_controls for the rest.",
          7);
  std::printf(" */\n");
  // Assigning a new list drops the getter's parameters, so the pointers and req_code don't leak
  // into the setter.
  params = {"zelvo_device_handle *devh"};
  for (const field &f : r.fields) params.push_back(f.type + " " + f.name);
  prototype("ZELVO_API zelvo_error zelvo_set_" + r.stem, params);
  std::printf("\n");
}

}  // namespace

// The header goes to standard output and errors go to stderr, so the output can be redirected to a
// file or compared as it is.
int main() {
  std::printf(
      "/*\n"
      " * The typed control functions of libzelvo: one getter and one setter per row\n"
      " * of the control table in libzelvo/controls.h, written out as plain\n"
      " * declarations. Generated by tools/gen-control-decls.cpp from that table; do\n"
      " * not edit (cmake --build build --target control-decls rewrites it, and the\n"
      " * test control_decls_in_step fails while it differs from the table).\n"
      " *\n"
      " * Included by libzelvo.h, not meant to be included on its own.\n"
      " */\n"
      "#ifndef LIBZELVO_CONTROL_FUNCTIONS_H\n"
      "#define LIBZELVO_CONTROL_FUNCTIONS_H\n\n"
      "/**\n"
      " * @defgroup typed_controls Typed controls\n"
      " * @brief One getter and one setter per standard control, by the control's name.\n"
      " *\n"
      " * A getter sends the request it is given (GET_CUR, GET_MIN, GET_MAX, GET_RES or\n"
      " * GET_DEF) to the control's entity and decodes the little-endian fields of the\n"
      " * reply into its outputs, in the order of the data stage; a setter encodes its\n"
      " * values the same way and sends SET_CUR. Values pass bit for bit: the library\n"
      " * does not check them against the camera's GET_MIN and GET_MAX.\n"
      " *\n"
      " * Results: ZELVO_SUCCESS when the whole control moved (a getter writes its\n"
      " * outputs only then, all of them); the byte count of a partial reply (positive);\n"
      " * ZELVO_ERROR_IO for an empty reply; ZELVO_ERROR_PIPE when the camera stalls\n"
      " * (it lacks the control or refuses the request or value); another negative\n"
      " * libusb code when the transfer fails (ZELVO_ERROR_NO_DEVICE once it is\n"
      " * unplugged); ZELVO_ERROR_NOT_SUPPORTED, with nothing sent, when the device has\n"
      " * no entity of the control's kind. The request goes out whether or not the\n"
      " * entity's bmControls bitmap advertises the control (some cameras answer\n"
      " * controls they do not advertise); zelvo_list_controls() tells what it\n"
      " * advertises.\n"
      " *\n"
      " * Threads: each call blocks until its control transfer completes, at most the\n"
      " * handle's request time limit (ZELVO_ERROR_TIMEOUT after it), and takes no lock\n"
      " * of the library's; it may be made while the device is open, under the thread\n"
      " * and callback rules of the library (@ref threads_and_callbacks).\n"
      " * @{\n"
      " */\n\n");
  // The rows must come between the "@{" printed above and the "@}" below, or the functions fall
  // outside the typed_controls group.
  for (const row &r : kRows) print_row(r);
  std::printf("/** @} */\n\n#endif /* LIBZELVO_CONTROL_FUNCTIONS_H */\n");
  return 0;
}
