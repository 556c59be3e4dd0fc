// Control requests, generic access and the typed camera terminal, processing
// unit and selector unit controls.
//
// The expectations below are written down from the USB Video Class layouts,
// apart from the library's table: every typed control is checked against
// them, first in the pure table and codec, then on the wire of an emulated
// camera.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <type_traits>
#include <vector>

#include "camera_bench.h"
#include "emu.h"
#include "setup_text.h"
#include "internal.h"
#include "libzelvo/libzelvo.h"

namespace {

using zelvo::control_entity;

// ---------------------------------------------------------------- the typed functions, by their own prototypes

// Width and signedness of one parameter, read off the function's type.
struct param_shape {
  // In bytes. For a getter output this is the size of what the pointer points at, so uint16_t *
  // and uint16_t both give 2.
  unsigned width;
  bool is_signed;
  // Tells getter outputs (true) apart from setter arguments and the request code (false), which
  // width alone can't do.
  bool pointer;
};

// Strips one pointer level before measuring, so getter and setter parameters can be held against
// the same expected field; the pointer flag keeps what the stripping loses.
template <typename A>
param_shape shape_of() {
  using V = std::remove_pointer_t<A>;
  return {unsigned(sizeof(V)), std::is_signed<V>::value, std::is_pointer<A>::value};
}

// A getter zelvo_error (devh, T1 *, ..., Tn *, zelvo_req_code), called with
// the outputs in int64_t form: `values` goes in as the outputs' initial
// contents and comes back with whatever the getter left in them.
template <auto F>
struct getter_adapter;
// Matching on the function pointer's type deduces A... from the prototype itself, so the widths
// tested are those the header declares and not a second hand-written list.
template <typename... A, zelvo_error (*F)(zelvo_device_handle *, A...)>
struct getter_adapter<F> {
  // The pack still contains the trailing request code, hence the minus one: for
  // zelvo_get_focus_rel the pack has three types and kOutputs is 2.
  static constexpr size_t kOutputs = sizeof...(A) - 1;
  using args = std::tuple<A...>;
  // call() passes the request code separately after kOutputs pointers. A prototype with another
  // order has to stop the build here, since dropping the last type would otherwise hide a real
  // output.
  static_assert(std::is_same<std::tuple_element_t<kOutputs, args>, zelvo_req_code>::value,
                "the request code comes last");

  // Does the work with the output indexes 0 to kOutputs-1 as a pack, so one body serves any number
  // of outputs.
  template <size_t... I>
  static zelvo_error call(zelvo_device_handle *devh, int64_t *values, zelvo_req_code req,
                          std::index_sequence<I...>) {
    static_assert((std::is_pointer<std::tuple_element_t<I, args>>::value && ...), "outputs are pointers");
    // Each output gets a local of its exact type, preloaded with the caller's value. If the getter
    // writes nothing, the same value is copied back, which is how the tests can see that outputs
    // were left alone.
    std::tuple<std::remove_pointer_t<std::tuple_element_t<I, args>>...> outs{
        static_cast<std::remove_pointer_t<std::tuple_element_t<I, args>>>(values[I])...};
    zelvo_error r = F(devh, &std::get<I>(outs)..., req);
    ((values[I] = int64_t(std::get<I>(outs))), ...);
    return r;
  }
  // The plain signature that fits typed_functions::get. Taking the address of the overloaded name
  // in TYPED selects this one by the pointer's type.
  static zelvo_error call(zelvo_device_handle *devh, int64_t *values, zelvo_req_code req) {
    return call(devh, values, req, std::make_index_sequence<kOutputs>());
  }
  // Covers the whole pack, request code included, so the list is one longer than the control's
  // field list.
  static std::vector<param_shape> shapes() { return {shape_of<A>()...}; }
};

// The setter counterpart of getter_adapter: there is no request code to split off, so each
// parameter after the handle is a field value.
template <auto F>
struct setter_adapter;
template <typename... A, zelvo_error (*F)(zelvo_device_handle *, A...)>
struct setter_adapter<F> {
  template <size_t... I>
  static zelvo_error call(zelvo_device_handle *devh, const int64_t *values, std::index_sequence<I...>) {
    // Narrows each int64_t to the parameter's type. The caller has to supply at least as many
    // values as the setter has parameters; nothing here checks it.
    return F(devh, static_cast<A>(values[I])...);
  }
  static zelvo_error call(zelvo_device_handle *devh, const int64_t *values) {
    return call(devh, values, std::make_index_sequence<sizeof...(A)>());
  }
  static std::vector<param_shape> shapes() { return {shape_of<A>()...}; }
};

// Gives functions with different prototypes one common form, so that a single loop over kExpected
// can call and inspect them all.
struct typed_functions {
  // `values` is both input and output and needs one element per field.
  zelvo_error (*get)(zelvo_device_handle *, int64_t *values, zelvo_req_code);
  zelvo_error (*set)(zelvo_device_handle *, const int64_t *values);
  std::vector<param_shape> (*getter_shapes)();
  std::vector<param_shape> (*setter_shapes)();
};

// Pastes the stem into both public names, so a row whose getter or setter isn't declared fails to
// compile rather than being skipped at run time.
#define TYPED(stem)                                                                              \
  typed_functions {                                                                              \
    &getter_adapter<&zelvo_get_##stem>::call, &setter_adapter<&zelvo_set_##stem>::call,         \
        &getter_adapter<&zelvo_get_##stem>::shapes, &setter_adapter<&zelvo_set_##stem>::shapes \
  }

// A few shapes spelt out in full, as an application would call them.
static_assert(std::is_same<decltype(&zelvo_get_pantilt_rel),
                           zelvo_error (*)(zelvo_device_handle *, int8_t *, uint8_t *, int8_t *, uint8_t *,
                                           zelvo_req_code)>::value,
              "");
// Six parameters of the same type: swapping two of them would still compile, so the order is left
// to the wire checks further down.
static_assert(std::is_same<decltype(&zelvo_set_digital_window),
                           zelvo_error (*)(zelvo_device_handle *, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                                           uint16_t)>::value,
              "");
static_assert(std::is_same<decltype(&zelvo_get_white_balance_component),
                           zelvo_error (*)(zelvo_device_handle *, uint16_t *, uint16_t *, zelvo_req_code)>::value,
              "");
static_assert(std::is_same<decltype(&zelvo_set_brightness), zelvo_error (*)(zelvo_device_handle *, int16_t)>::value,
              "");

// ---------------------------------------------------------------- expectations

struct expected_field {
  // Bytes from the start of the data stage. Fields need not be aligned: eu_sync_ref_frame has a
  // two-byte field at offset 1.
  unsigned offset;
  unsigned width;
  bool is_signed;
};

struct expected_control {
  // Joins three things: the row of the library's table, the function names pasted by TYPED, and
  // the trace shown when a check fails.
  const char *stem;
  control_entity entity;
  uint8_t selector;
  // Size of the whole data stage in bytes, which is also the wLength expected on the wire.
  unsigned length;
  // Wire order, "offset:type" with type u8/s8/u16/s16/u32/s32.
  const char *fields;
  typed_functions fn;

  // Splits `fields` at white space and reads each token around its colon: "1:u16" becomes offset
  // 1, unsigned, width 2. The result keeps the string's order, which the tests take as argument
  // order too. A malformed token would make std::stoul throw.
  std::vector<expected_field> parsed() const {
    std::vector<expected_field> out;
    std::istringstream in(fields);
    std::string token;
    while (in >> token) {
      size_t colon = token.find(':');
      expected_field f;
      f.offset = unsigned(std::stoul(token.substr(0, colon)));
      f.is_signed = token[colon + 1] == 's';
      // The type names give bits, the checks work in bytes: "s32" gives 32 / 8 = 4.
      f.width = unsigned(std::stoul(token.substr(colon + 2))) / 8;
      out.push_back(f);
    }
    return out;
  }
};

constexpr control_entity CT = control_entity::CT;
constexpr control_entity PU = control_entity::PU;
constexpr control_entity SU = control_entity::SU;
constexpr control_entity EU = control_entity::EU;
constexpr control_entity VC = control_entity::VC;

// Row order has an effect: the getter and setter tests derive their byte patterns from the row's
// position, and the getter test its request code as well. Inserting a row therefore shifts the
// data used for the rows after it, though not what is being checked.
const expected_control kExpected[] = {
    // Camera terminal
    {"scanning_mode", CT, 0x01, 1, "0:u8", TYPED(scanning_mode)},
    {"ae_mode", CT, 0x02, 1, "0:u8", TYPED(ae_mode)},
    {"ae_priority", CT, 0x03, 1, "0:u8", TYPED(ae_priority)},
    {"exposure_abs", CT, 0x04, 4, "0:u32", TYPED(exposure_abs)},
    {"exposure_rel", CT, 0x05, 1, "0:s8", TYPED(exposure_rel)},
    {"focus_abs", CT, 0x06, 2, "0:u16", TYPED(focus_abs)},
    {"focus_rel", CT, 0x07, 2, "0:s8 1:u8", TYPED(focus_rel)},
    {"focus_simple_range", CT, 0x12, 1, "0:u8", TYPED(focus_simple_range)},
    {"focus_auto", CT, 0x08, 1, "0:u8", TYPED(focus_auto)},
    {"iris_abs", CT, 0x09, 2, "0:u16", TYPED(iris_abs)},
    {"iris_rel", CT, 0x0A, 1, "0:u8", TYPED(iris_rel)},
    {"zoom_abs", CT, 0x0B, 2, "0:u16", TYPED(zoom_abs)},
    {"zoom_rel", CT, 0x0C, 3, "0:s8 1:u8 2:u8", TYPED(zoom_rel)},
    {"pantilt_abs", CT, 0x0D, 8, "0:s32 4:s32", TYPED(pantilt_abs)},
    {"pantilt_rel", CT, 0x0E, 4, "0:s8 1:u8 2:s8 3:u8", TYPED(pantilt_rel)},
    {"roll_abs", CT, 0x0F, 2, "0:s16", TYPED(roll_abs)},
    {"roll_rel", CT, 0x10, 2, "0:s8 1:u8", TYPED(roll_rel)},
    {"privacy", CT, 0x11, 1, "0:u8", TYPED(privacy)},
    {"digital_window", CT, 0x13, 12, "0:u16 2:u16 4:u16 6:u16 8:u16 10:u16", TYPED(digital_window)},
    {"digital_roi", CT, 0x14, 10, "0:u16 2:u16 4:u16 6:u16 8:u16", TYPED(digital_roi)},
    // Processing unit
    {"backlight_compensation", PU, 0x01, 2, "0:u16", TYPED(backlight_compensation)},
    {"brightness", PU, 0x02, 2, "0:s16", TYPED(brightness)},
    {"contrast", PU, 0x03, 2, "0:u16", TYPED(contrast)},
    {"contrast_auto", PU, 0x13, 1, "0:u8", TYPED(contrast_auto)},
    {"gain", PU, 0x04, 2, "0:u16", TYPED(gain)},
    {"power_line_frequency", PU, 0x05, 1, "0:u8", TYPED(power_line_frequency)},
    {"hue", PU, 0x06, 2, "0:s16", TYPED(hue)},
    {"hue_auto", PU, 0x10, 1, "0:u8", TYPED(hue_auto)},
    {"saturation", PU, 0x07, 2, "0:u16", TYPED(saturation)},
    {"sharpness", PU, 0x08, 2, "0:u16", TYPED(sharpness)},
    {"gamma", PU, 0x09, 2, "0:u16", TYPED(gamma)},
    {"white_balance_temperature", PU, 0x0A, 2, "0:u16", TYPED(white_balance_temperature)},
    {"white_balance_temperature_auto", PU, 0x0B, 1, "0:u8", TYPED(white_balance_temperature_auto)},
    {"white_balance_component", PU, 0x0C, 4, "0:u16 2:u16", TYPED(white_balance_component)},
    {"white_balance_component_auto", PU, 0x0D, 1, "0:u8", TYPED(white_balance_component_auto)},
    {"digital_multiplier", PU, 0x0E, 2, "0:u16", TYPED(digital_multiplier)},
    {"digital_multiplier_limit", PU, 0x0F, 2, "0:u16", TYPED(digital_multiplier_limit)},
    {"analog_video_standard", PU, 0x11, 1, "0:u8", TYPED(analog_video_standard)},
    {"analog_video_lock_status", PU, 0x12, 1, "0:u8", TYPED(analog_video_lock_status)},
    // Selector unit
    {"input_select", SU, 0x01, 1, "0:u8", TYPED(input_select)},
    // VideoControl interface
    {"request_error_code", VC, 0x02, 1, "0:u8", TYPED(request_error_code)},
    // Encoding unit
    {"eu_select_layer", EU, 0x01, 2, "0:u16", TYPED(eu_select_layer)},
    {"eu_profile_toolset", EU, 0x02, 5, "0:u16 2:u16 4:u8", TYPED(eu_profile_toolset)},
    {"eu_video_resolution", EU, 0x03, 4, "0:u16 2:u16", TYPED(eu_video_resolution)},
    {"eu_min_frame_interval", EU, 0x04, 4, "0:u32", TYPED(eu_min_frame_interval)},
    {"eu_slice_mode", EU, 0x05, 4, "0:u16 2:u16", TYPED(eu_slice_mode)},
    {"eu_rate_control_mode", EU, 0x06, 1, "0:u8", TYPED(eu_rate_control_mode)},
    {"eu_average_bitrate", EU, 0x07, 4, "0:u32", TYPED(eu_average_bitrate)},
    {"eu_cpb_size", EU, 0x08, 4, "0:u32", TYPED(eu_cpb_size)},
    {"eu_peak_bitrate", EU, 0x09, 4, "0:u32", TYPED(eu_peak_bitrate)},
    {"eu_quantization_params", EU, 0x0A, 6, "0:u16 2:u16 4:u16", TYPED(eu_quantization_params)},
    {"eu_sync_ref_frame", EU, 0x0B, 4, "0:u8 1:u16 3:u8", TYPED(eu_sync_ref_frame)},
    {"eu_ltr_buffer", EU, 0x0C, 2, "0:u8 1:u8", TYPED(eu_ltr_buffer)},
    {"eu_ltr_picture", EU, 0x0D, 2, "0:u8 1:u8", TYPED(eu_ltr_picture)},
    {"eu_ltr_validation", EU, 0x0E, 2, "0:u16", TYPED(eu_ltr_validation)},
    {"eu_level_idc_limit", EU, 0x0F, 1, "0:u8", TYPED(eu_level_idc_limit)},
    {"eu_sei_payload_type", EU, 0x10, 8, "0:u64", TYPED(eu_sei_payload_type)},
    {"eu_qp_range", EU, 0x11, 2, "0:u8 1:u8", TYPED(eu_qp_range)},
    {"eu_priority", EU, 0x12, 1, "0:u8", TYPED(eu_priority)},
    {"eu_start_or_stop_layer", EU, 0x13, 1, "0:u8", TYPED(eu_start_or_stop_layer)},
    {"eu_error_resiliency", EU, 0x14, 2, "0:u16", TYPED(eu_error_resiliency)},
};

// Independent little-endian codec over the expected layout.
int64_t expected_decode(const expected_field &f, const uint8_t *data) {
  // Sums in an unsigned 64-bit value, so that the eight-byte field of eu_sei_payload_type can be
  // shifted into place without signed overflow.
  uint64_t v = 0;
  for (unsigned b = 0; b < f.width; ++b) v += uint64_t(data[f.offset + b]) << (8 * b);
  // Two's complement by arithmetic: bytes F6 FF give 65526, which is at least 32768, so the result
  // is 65526 - 65536 = -10. The shift by 8 * width has to stay below 64, so this holds for signed
  // fields narrower than eight bytes, as the table's are; unsigned ones skip the branch.
  if (f.is_signed && v >= (uint64_t(1) << (8 * f.width - 1))) return int64_t(v) - (int64_t(1) << (8 * f.width));
  return int64_t(v);
}

// Needs one value per field, in the order parsed() returns them. Bytes not covered by a field
// would stay zero.
std::vector<uint8_t> expected_encode(const expected_control &e, const std::vector<int64_t> &values) {
  std::vector<uint8_t> out(e.length, 0);
  std::vector<expected_field> fields = e.parsed();
  for (size_t i = 0; i < fields.size(); ++i) {
    // The conversion to unsigned keeps the two's complement bits, so -10 in a two-byte field is
    // written as F6 FF.
    uint64_t v = uint64_t(values[i]);
    for (unsigned b = 0; b < fields[i].width; ++b) out[fields[i].offset + b] = uint8_t(v >> (8 * b));
  }
  return out;
}

// A data stage whose every byte differs and whose fields have their top bit
// set, so byte order, offsets and sign extension all show.
std::vector<uint8_t> pattern_bytes(unsigned length, uint8_t seed) {
  std::vector<uint8_t> out(length);
  // Seed 0 gives 81 94 A7 BA and so on, wrapping at 256. Because the step 0x13 is odd, no value
  // repeats within 256 bytes, and a swapped or misplaced byte changes the decoded result.
  for (unsigned i = 0; i < length; ++i) out[i] = uint8_t(0x81 + seed + 0x13 * i);
  return out;
}

// In-range values for each field with the top bit set: negative for signed
// fields, above the signed range for unsigned ones.
std::vector<int64_t> pattern_values(const expected_control &e, int seed) {
  std::vector<int64_t> out;
  int i = 0;
  for (const expected_field &f : e.parsed()) {
    uint64_t raw = 0;
    // Byte position, field index and seed all enter each byte, cut to eight bits, so swapped bytes
    // or swapped fields give a different encoding.
    for (unsigned b = 0; b < f.width; ++b) raw |= uint64_t(uint8_t(0x11 * (b + 1) + 0x07 * i + seed)) << (8 * b);
    // Forces the top bit whatever the sum was. For brightness with seed 3 the bytes are 14 and 25,
    // raw is 0x2514, and this makes it 0xA514.
    raw |= uint64_t(0x80) << (8 * (f.width - 1));
    // A signed field is moved into its negative range: 0xA514 becomes 42260 - 65536 = -23276. For
    // the unsigned eight-byte field the int64_t comes out negative, but it carries the same bits
    // and turns back into the intended value when cast to uint64_t.
    out.push_back(f.is_signed ? int64_t(raw) - (int64_t(1) << (8 * f.width)) : int64_t(raw));
    ++i;
  }
  return out;
}

// Comparing text instead of vectors makes a failed check print readable bytes. Every byte is
// followed by a space, so expected literals need the trailing one as well.
std::string hex(const std::vector<uint8_t> &bytes) {
  std::string s;
  // Two digits, the space and the terminating zero fill it exactly.
  char buf[4];
  for (uint8_t b : bytes) {
    snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  return s;
}


// Compares the text of the stem, not the pointer. A stem the table lacks gives nullptr, so callers
// assert on the result before they dereference it.
const zelvo::control_def *library_row(const std::string &stem) {
  size_t count = 0;
  const zelvo::control_def *table = zelvo::control_table(&count);
  for (size_t i = 0; i < count; ++i)
    if (stem == table[i].stem) return &table[i];
  return nullptr;
}

// ---------------------------------------------------------------- the table and the codec, without a device

TEST(ControlTable, HoldsExactlyTheStandardControls) {
  size_t count = 0;
  const zelvo::control_def *table = zelvo::control_table(&count);
  std::set<std::string> library_stems, expected_stems;
  // insert() reports false for a stem already in the set, so a duplicate row fails here; the
  // comparison of sets below could not see it.
  for (size_t i = 0; i < count; ++i) EXPECT_TRUE(library_stems.insert(table[i].stem).second) << table[i].stem;
  for (const expected_control &e : kExpected) expected_stems.insert(e.stem);
  // Equality works in both directions: a control missing from the library and one unknown to the
  // expectations both fail.
  EXPECT_EQ(library_stems, expected_stems);
}

TEST(ControlTable, RowsMatchTheStandardLayouts) {
  for (const expected_control &e : kExpected) {
    SCOPED_TRACE(e.stem);
    const zelvo::control_def *row = library_row(e.stem);
    // A fatal check, because the lines below dereference the row. It ends the whole test, so later
    // controls go unchecked until this one is found.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->entity, e.entity);
    EXPECT_EQ(row->selector, e.selector);
    EXPECT_EQ(row->length, e.length);
    std::vector<expected_field> fields = e.parsed();
    // Has to hold before the loop, which indexes the library's fields by the expected count.
    ASSERT_EQ(row->field_count, fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(row->fields[i].offset, fields[i].offset);
      EXPECT_EQ(row->fields[i].width, fields[i].width);
      EXPECT_EQ(row->fields[i].is_signed, fields[i].is_signed);
    }
  }
}

TEST(ControlTable, PrototypesTakeOneArgumentPerFieldInWireOrder) {
  for (const expected_control &e : kExpected) {
    SCOPED_TRACE(e.stem);
    std::vector<expected_field> fields = e.parsed();
    // Shapes come from the compiled prototypes, so this test needs neither a device nor the
    // library's table.
    std::vector<param_shape> get = e.fn.getter_shapes(), set = e.fn.setter_shapes();
    ASSERT_EQ(get.size(), fields.size() + 1);  // and the request code, last (checked at compile time)
    ASSERT_EQ(set.size(), fields.size());
    // Stops before the getter's last shape, the request code, which has no field to be compared
    // with.
    for (size_t i = 0; i < fields.size(); ++i) {
      SCOPED_TRACE(i);
      // An output must be a pointer and a setter's argument a plain value; width and signedness
      // then have to agree with the same field in both.
      EXPECT_TRUE(get[i].pointer);
      EXPECT_EQ(get[i].width, fields[i].width);
      EXPECT_EQ(get[i].is_signed, fields[i].is_signed);
      EXPECT_FALSE(set[i].pointer);
      EXPECT_EQ(set[i].width, fields[i].width);
      EXPECT_EQ(set[i].is_signed, fields[i].is_signed);
    }
  }
}

TEST(ControlCodec, DecodesAndEncodesEveryRowLikeTheStandard) {
  for (const expected_control &e : kExpected) {
    SCOPED_TRACE(e.stem);
    const zelvo::control_def *row = library_row(e.stem);
    ASSERT_NE(row, nullptr);
    std::vector<expected_field> fields = e.parsed();
    // Two patterns per row, so a decoder that ignored its input could not match both.
    for (uint8_t seed : {0, 0x40}) {
      std::vector<uint8_t> wire = pattern_bytes(e.length, seed);
      // Sized for the largest row the library allows, since the decoder writes one element per
      // field.
      int64_t decoded[zelvo::kMaxControlFields] = {};
      zelvo::control_decode(*row, wire.data(), decoded);
      for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(decoded[i], expected_decode(fields[i], wire.data())) << i;
    }
    std::vector<int64_t> values = pattern_values(e, 3);
    // Filled with a value other than zero, so a byte the encoder fails to write shows up as EE in
    // the comparison.
    std::vector<uint8_t> encoded(e.length, 0xEE);
    zelvo::control_encode(*row, values.data(), encoded.data());
    EXPECT_EQ(hex(encoded), hex(expected_encode(e, values)));
  }
}

TEST(ControlCodec, SignExtendsOnlySignedFields) {
  const zelvo::control_def *roll_rel = library_row("roll_rel");  // s8, u8
  const zelvo::control_def *brightness = library_row("brightness");  // s16
  const zelvo::control_def *exposure = library_row("exposure_abs");  // u32
  const zelvo::control_def *pantilt = library_row("pantilt_abs");  // s32, s32
  ASSERT_TRUE(roll_rel && brightness && exposure && pantilt);
  int64_t v[zelvo::kMaxControlFields];
  // One buffer serves three controls, each reading just its own length: roll_rel takes two bytes,
  // exposure_abs four and pantilt_abs all eight.
  const uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00};
  zelvo::control_decode(*roll_rel, ff, v);
  EXPECT_EQ(v[0], -1);
  // The same byte FF as in v[0], but in an unsigned field, so it must not turn into -1.
  EXPECT_EQ(v[1], 255);
  // Little-endian 0xFFF6, which is -10 as a signed 16-bit number.
  const uint8_t minus_ten[2] = {0xF6, 0xFF};
  zelvo::control_decode(*brightness, minus_ten, v);
  EXPECT_EQ(v[0], -10);
  zelvo::control_decode(*exposure, ff, v);
  // Four FF bytes in an unsigned field stay 4294967295, while the same four bytes read as
  // pantilt_abs's first field below are -1.
  EXPECT_EQ(v[0], 0xFFFFFFFF);
  zelvo::control_decode(*pantilt, ff, v);
  EXPECT_EQ(v[0], -1);
  // Bytes 00 01 00 00 at offset 4: only the second byte is set, giving 1 * 256.
  EXPECT_EQ(v[1], 256);
}

TEST(ControlRequest, SetupStageForm) {
  using zelvo::control_direction;
  // The first six members are the arguments, the rest the expected setup packet. Selector 0x0B
  // goes to the high byte of wValue (0x0B00); entity 0x05 and interface 0x02 share wIndex as
  // 0x0502. bmRequestType follows from the direction and not from the request code.
  struct {
    control_direction dir;
    uint8_t request, entity, selector, iface;
    uint16_t length;
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex;
  } cases[] = {
      {control_direction::read, ZELVO_GET_CUR, 0x05, 0x0B, 0x02, 2, 0xA1, 0x81, 0x0B00, 0x0502},
      {control_direction::read, ZELVO_GET_DEF, 0xFF, 0xFF, 0xFF, 0xFFFF, 0xA1, 0x87, 0xFF00, 0xFFFF},
      // A getter sends whatever code it is given, SET_CUR included.
      {control_direction::read, ZELVO_SET_CUR, 0x01, 0x02, 0x00, 1, 0xA1, 0x01, 0x0200, 0x0100},
      {control_direction::write, ZELVO_SET_CUR, 0x00, 0x01, 0x03, 1, 0x21, 0x01, 0x0100, 0x0003},
  };
  for (const auto &c : cases) {
    zelvo::control_setup s = zelvo::make_control_setup(c.dir, c.request, c.entity, c.selector, c.iface, c.length);
    EXPECT_EQ(s.bmRequestType, c.bmRequestType);
    EXPECT_EQ(s.bRequest, c.bRequest);
    EXPECT_EQ(s.wValue, c.wValue);
    EXPECT_EQ(s.wIndex, c.wIndex);
    EXPECT_EQ(s.wLength, c.length);
  }
}

TEST(ControlRequest, TypedResultNeverCallsAShortTransferSuccess) {
  // Covers the four outcomes: a full transfer is success, a partial one gives its positive count,
  // zero bytes is an I/O error, and a negative transfer result comes out as the matching error.
  struct {
    int transferred;
    size_t length;
    int result;
  } cases[] = {
      {2, 2, ZELVO_SUCCESS},  {12, 12, ZELVO_SUCCESS},   {1, 2, 1},
      {11, 12, 11},           {0, 2, ZELVO_ERROR_IO},    {0, 1, ZELVO_ERROR_IO},
      {-9, 2, ZELVO_ERROR_PIPE}, {-4, 1, ZELVO_ERROR_NO_DEVICE}, {-99, 4, ZELVO_ERROR_OTHER},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zelvo::control_result(c.transferred, c.length), c.result) << c.transferred << "/" << c.length;
}

// ---------------------------------------------------------------- on the emulated camera

using zelvo_emu::Bytes;
using zelvo_emu::ControlRecord;
using zelvo_emu::Reply;

// Interface 0 is a vendor interface, so the VideoControl interface number in
// wIndex is not zero; entity IDs are unlike each other and the interface.
constexpr uint8_t kVcIf = 1, kVsIf = 2;
// The numbers don't follow the order in the chain, so an entity found by position or by smallest
// ID would be noticed. The "other" units have the higher IDs but come first in the descriptors of
// the two-unit camera.
constexpr uint8_t kCtId = 3, kSuId = 4, kPuId = 5, kOtherPuId = 6, kOtId = 7, kEuId = 8, kOtherEuId = 9;

// Which entities a test camera describes; control_camera() turns this into descriptors.
struct camera_layout {
  // When false the camera still has an input terminal with ID kCtId, only of another type, so the
  // rest of the chain keeps a valid source.
  bool camera_terminal;
  std::vector<uint8_t> processing_units;  // in descriptor order
  bool selector_unit;
  std::vector<uint8_t> encoding_units = {};  // in descriptor order; a UVC 1.5 camera when any
};

// Links the entities into one chain, each taking the previous one as its source. With everything
// present and one unit of each kind this gives 3 -> 5 -> 4 -> 8 -> 7, that is camera terminal,
// processing, selector, encoding unit and output terminal.
zelvo_emu::DeviceSpec control_camera(uint16_t pid, const camera_layout &layout) {
  zelvo_emu::ConfigBuilder c;
  c.config().interface(0, 0, 0xFF, 0x00).iad(kVcIf, 2).vc_interface(kVcIf);
  // The version in the header is binary-coded decimal, 1.10 or 1.50. Encoding units belong to UVC
  // 1.5, so their presence selects the higher one.
  c.vc_header(layout.encoding_units.empty() ? 0x0110 : 0x0150, 48000000, {kVsIf});
  if (layout.camera_terminal)
    c.camera_terminal(kCtId, {0xFF, 0xFF, 0x07});
  else
    c.input_terminal(kCtId, 0x0202);  // an input terminal, but not a camera
  // ID of the last entity added so far. Every unit has to update it, otherwise the next one would
  // bypass that unit.
  uint8_t source = kCtId;
  for (uint8_t pu : layout.processing_units) {
    c.processing_unit(pu, source, {0xFF, 0xFF, 0x07});
    source = pu;
  }
  if (layout.selector_unit) {
    c.selector_unit(kSuId, {source});
    source = kSuId;
  }
  for (uint8_t eu : layout.encoding_units) {
    c.encoding_unit(eu, source, 0x0FFFFF, 0x0007C0);
    source = eu;
  }
  c.output_terminal(kOtId, source);
  // A minimal streaming interface: one format with one 640x480 frame size at 333333 units of 100
  // ns, about 30 frames a second. The control tests don't stream from it.
  c.vs_interface(kVsIf, 0)
      .vs_input_header(0x81, kOtId)
      .format_uncompressed(1, zelvo_emu::uvc::GUID_YUY2)
      .frame({1, 640, 480, {333333}});
  c.vs_interface(kVsIf, 1).iso_endpoint(0x81, 0x0400);
  zelvo_emu::DeviceDescriptor d;
  d.idVendor = 0x1d6b;
  d.idProduct = pid;
  zelvo_emu::DeviceSpec spec = zelvo_emu::DeviceSpec::from_bytes(d.bytes(), c.build());
  // The serial number contains the decimal product ID, for example CTRL3073 for 0x0C01, so the
  // cameras on the bench differ in it.
  spec.with_strings("Zelvo", "Control Camera", "CTRL" + std::to_string(pid));
  return spec;
}

using zelvo_test::setup_text;

// A request to control `selector` of unit or terminal `entity` on the
// VideoControl interface.
std::string vc_setup_text(uint8_t type, uint8_t request, uint8_t selector, uint8_t entity, unsigned length) {
  // Multiplying by 256 puts the selector and the entity in the high bytes. Brightness on unit 5
  // gives wValue 0x0200 and wIndex 0x0501, the low byte being kVcIf.
  return setup_text(type, request, uint16_t(selector * 256), uint16_t(entity * 256 + kVcIf), uint16_t(length));
}

// Values no reply of the tests decodes to, for seeing untouched outputs.
std::vector<int64_t> sentinels(const expected_control &e) {
  std::vector<int64_t> out;
  for (const expected_field &f : e.parsed()) {
    int64_t v = 0;
    // Every byte is 0x11, so a two-byte field holds 0x1111. The top bit is clear, so the value is
    // positive in signed and unsigned types alike and survives getter_adapter's narrowing and
    // widening unchanged.
    for (unsigned b = 0; b < f.width; ++b) v |= int64_t(0x11) << (8 * b);
    out.push_back(v);
  }
  return out;
}

// Entities of kTwoPus differ, so this mapping is for the full camera. The VideoControl interface
// itself is addressed as entity 0.
uint8_t entity_id(control_entity entity) {
  return entity == CT ? kCtId : entity == PU ? kPuId : entity == SU ? kSuId : entity == EU ? kEuId : 0;
}

// Every GET request code the tests use; the getter test steps through them by row.
const zelvo_req_code kGetCodes[] = {ZELVO_GET_CUR, ZELVO_GET_MIN, ZELVO_GET_MAX, ZELVO_GET_RES,
                                    ZELVO_GET_LEN, ZELVO_GET_INFO, ZELVO_GET_DEF};

// Puts three emulated cameras on one bench for each test. A test calls open() for the camera it
// wants, then answer() to set the reply, makes its library call and looks at the control log.
class ControlsOnCamera : public testing::Test {
 protected:
  // The IDs have to stay consecutive and start at kFull, because cam() turns them into an index by
  // subtraction.
  static constexpr uint16_t kFull = 0x0C01, kTwoPus = 0x0C02, kNoPu = 0x0C03;

  void SetUp() override {
    // A skip here returns from SetUp() and keeps the test body from running, so the null entries
    // of cams_ are not used. TearDown() still runs.
    if (!bench_.start()) GTEST_SKIP() << "needs the umockdev preload";
    cams_[0] = &bench_.add(control_camera(kFull, {true, {kPuId}, true, {kEuId}}));
    // Descriptor order puts unit 6 before unit 5, encoding unit 9 before 8.
    cams_[1] = &bench_.add(control_camera(kTwoPus, {false, {kOtherPuId, kPuId}, false, {kOtherEuId, kEuId}}));
    // Leaves out encoding_units, whose default is empty, so this camera describes itself as
    // version 1.10.
    cams_[2] = &bench_.add(control_camera(kNoPu, {true, {}, true}));
    ASSERT_TRUE(bench_.init());
  }
  // Handles returned by open() are owned by the bench, so tests don't close them themselves.
  void TearDown() override { bench_.close_all(); }

  // Opens the camera with this product id; its control log starts empty and
  // every class request to an interface gets `reply` until answer() is called again.
  zelvo_device_handle *open(uint16_t pid) {
    zelvo_device_handle *devh = nullptr;
    ::testing::AssertionResult opened = bench_.hold_open(cam(pid), &devh);
    // ASSERT_ macros return without a value and so can't be used in a function that returns a
    // handle. The failure is recorded here, and the caller stops on the null pointer.
    EXPECT_TRUE(opened);
    if (!opened) return nullptr;
    // Drops whatever opening the camera put in the log, so tests count their own requests only.
    cam(pid).clear_control_log();
    return devh;
  }
  // 0x0C02 - 0x0C01 = 1 selects cams_[1]. An ID outside the three constants would index past the
  // array.
  zelvo_emu::Device &cam(uint16_t pid) { return *cams_[pid - kFull]; }

  // Replaces the previous reply instead of adding to it, and empties the log last. After a call,
  // control_log()[0] is therefore the first request made since.
  void answer(uint16_t pid, Reply reply) {
    zelvo_emu::Device &d = cam(pid);
    d.clear_responders();
    // The reply is captured by value because the responder stays installed after this function has
    // returned.
    d.on_control([reply](const zelvo_emu::Setup &s, const Bytes &) {
      // Masking off the direction bit makes 0xA1 and 0x21 both 0x21, so class requests to an
      // interface match in either direction. Others, such as a standard 0x80 request, are passed
      // on.
      if ((s.bmRequestType & 0x7F) != 0x21) return Reply::pass();
      return reply;
    });
    d.clear_control_log();
  }

  zelvo_test::camera_bench bench_;
  // Points at devices added to bench_, indexed through cam(); the fixture doesn't delete them.
  zelvo_emu::Device *cams_[3] = {};
};

TEST_F(ControlsOnCamera, EveryGetterSendsItsRequestAndDecodesTheReply) {
  zelvo_device_handle *devh = open(kFull);
  ASSERT_NE(devh, nullptr);
  size_t n = 0;
  for (const expected_control &e : kExpected) {
    SCOPED_TRACE(e.stem);
    // Seven codes in turn: row 0 uses GET_CUR, row 6 GET_DEF, and row 7 starts again. This shows
    // that the code is forwarded as given and that the length stays the control's own for each of
    // them.
    zelvo_req_code req = kGetCodes[n % (sizeof kGetCodes / sizeof kGetCodes[0])];
    // The post-increment comes after the request code was chosen from n, so both use the same row
    // number. The changing seed keeps a left-over reply from passing for the next one.
    std::vector<uint8_t> reply = pattern_bytes(e.length, uint8_t(n++));
    answer(kFull, Reply::bytes(reply));
    std::vector<int64_t> values = sentinels(e);
    EXPECT_EQ(e.fn.get(devh, values.data(), req), ZELVO_SUCCESS);
    std::vector<ControlRecord> log = cam(kFull).control_log();
    // One call must cause exactly one transfer, with no extra query before it. It is fatal because
    // log[0] is read next.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(setup_text(log[0].setup), vc_setup_text(0xA1, req, e.selector, entity_id(e.entity), e.length));
    EXPECT_EQ(hex(log[0].data), hex(reply));
    std::vector<expected_field> fields = e.parsed();
    for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(values[i], expected_decode(fields[i], reply.data())) << i;
  }
}

TEST_F(ControlsOnCamera, EverySetterSendsSetCurWithTheEncodedValues) {
  zelvo_device_handle *devh = open(kFull);
  ASSERT_NE(devh, nullptr);
  int n = 0;
  for (const expected_control &e : kExpected) {
    SCOPED_TRACE(e.stem);
    answer(kFull, Reply::ok());
    // The seed changes with the row, so data left from an earlier setter would not match.
    std::vector<int64_t> values = pattern_values(e, n++);
    EXPECT_EQ(e.fn.set(devh, values.data()), ZELVO_SUCCESS);
    std::vector<ControlRecord> log = cam(kFull).control_log();
    ASSERT_EQ(log.size(), 1u);
    // A setter has no request code parameter, so 0x01, SET_CUR, is expected for every row.
    EXPECT_EQ(setup_text(log[0].setup), vc_setup_text(0x21, 0x01, e.selector, entity_id(e.entity), e.length));
    EXPECT_EQ(hex(log[0].data), hex(expected_encode(e, values)));
  }
}

TEST_F(ControlsOnCamera, StallsArePassedThroughAndOutputsLeftAlone) {
  zelvo_device_handle *devh = open(kFull);
  ASSERT_NE(devh, nullptr);
  for (const expected_control &e : kExpected) {
    SCOPED_TRACE(e.stem);
    answer(kFull, Reply::stall());
    std::vector<int64_t> values = sentinels(e);
    EXPECT_EQ(e.fn.get(devh, values.data(), ZELVO_GET_CUR), ZELVO_ERROR_PIPE);
    // A failed getter must not write any output, not even with zeros.
    EXPECT_EQ(values, sentinels(e));
    values = pattern_values(e, 0);
    EXPECT_EQ(e.fn.set(devh, values.data()), ZELVO_ERROR_PIPE);
    std::vector<ControlRecord> log = cam(kFull).control_log();
    // Getter first, setter second. Both must have reached the device and been stalled there,
    // rather than being refused in the library.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].stalled && log[1].stalled);
  }
}

TEST_F(ControlsOnCamera, ShortAndEmptyRepliesNeverSucceed) {
  zelvo_device_handle *devh = open(kFull);
  ASSERT_NE(devh, nullptr);
  for (const expected_control &e : kExpected) {
    // One byte too few and nothing at all. The set merges the two when the control is one byte
    // long; a four-byte control is tried with 3 and 0.
    for (unsigned got : std::set<unsigned>{e.length - 1, 0u}) {
      SCOPED_TRACE(std::string(e.stem) + " with " + std::to_string(got) + " bytes");
      answer(kFull, Reply::bytes(pattern_bytes(got, 0)));
      std::vector<int64_t> values = sentinels(e);
      // A partial reply is reported by its count; an empty one, which as a
      // count would read as success, is an I/O error.
      EXPECT_EQ(e.fn.get(devh, values.data(), ZELVO_GET_CUR), got ? int(got) : ZELVO_ERROR_IO);
      // Holds for the partial reply too: fields that did arrive complete are not handed out.
      EXPECT_EQ(values, sentinels(e));
      // A short reply must not make the library ask again.
      EXPECT_EQ(cam(kFull).control_log().size(), 1u);
    }
  }
}

TEST_F(ControlsOnCamera, TheFirstProcessingAndEncodingUnitsAreAddressed) {
  zelvo_device_handle *devh = open(kTwoPus);
  ASSERT_NE(devh, nullptr);
  for (const expected_control &e : kExpected) {
    if (e.entity != PU && e.entity != EU) continue;
    // The first in descriptor order, although unit 6 and encoding unit 9 have the higher IDs.
    // Choosing the lowest ID or the last unit would address 5 or 8.
    const uint8_t first = e.entity == PU ? kOtherPuId : kOtherEuId;
    SCOPED_TRACE(e.stem);
    std::vector<uint8_t> reply = pattern_bytes(e.length, 7);
    answer(kTwoPus, Reply::bytes(reply));
    std::vector<int64_t> values = sentinels(e);
    EXPECT_EQ(e.fn.get(devh, values.data(), ZELVO_GET_CUR), ZELVO_SUCCESS);
    values = pattern_values(e, 1);
    EXPECT_EQ(e.fn.set(devh, values.data()), ZELVO_SUCCESS);
    std::vector<ControlRecord> log = cam(kTwoPus).control_log();
    // The reply stays installed for both calls, so the log holds the getter's request and then the
    // setter's.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(setup_text(log[0].setup), vc_setup_text(0xA1, 0x81, e.selector, first, e.length));
    EXPECT_EQ(setup_text(log[1].setup), vc_setup_text(0x21, 0x01, e.selector, first, e.length));
  }
}

TEST_F(ControlsOnCamera, AMissingEntityGetsNoRequest) {
  // VideoControl interface controls are in neither set, since they need no unit or terminal and
  // have to work on both cameras.
  struct {
    uint16_t pid;
    std::set<control_entity> missing;
  } cases[] = {{kTwoPus, {CT, SU}}, {kNoPu, {PU, EU}}};
  for (const auto &c : cases) {
    zelvo_device_handle *devh = open(c.pid);
    ASSERT_NE(devh, nullptr);
    // Twelve bytes is the length of digital_window, the longest control in the table, so no getter
    // for an entity that is present can come up short.
    answer(c.pid, Reply::bytes(pattern_bytes(12, 0)));
    for (const expected_control &e : kExpected) {
      if (!c.missing.count(e.entity)) continue;
      SCOPED_TRACE(e.stem);
      std::vector<int64_t> values = sentinels(e);
      EXPECT_EQ(e.fn.get(devh, values.data(), ZELVO_GET_CUR), ZELVO_ERROR_NOT_SUPPORTED);
      EXPECT_EQ(values, sentinels(e));
      values = pattern_values(e, 0);
      EXPECT_EQ(e.fn.set(devh, values.data()), ZELVO_ERROR_NOT_SUPPORTED);
      // The error has to come from the library's knowledge of the descriptors, before any
      // transfer. The camera would have answered, so a request sent anyway would show here.
      EXPECT_TRUE(cam(c.pid).control_log().empty());
    }
    // The entities the device does have are reached as usual.
    for (const expected_control &e : kExpected) {
      if (c.missing.count(e.entity)) continue;
      std::vector<int64_t> values = sentinels(e);
      EXPECT_EQ(e.fn.get(devh, values.data(), ZELVO_GET_CUR), ZELVO_SUCCESS) << e.stem;
    }
    EXPECT_FALSE(cam(c.pid).control_log().empty());
  }
}

TEST_F(ControlsOnCamera, ExamplesFromTheStandardLayouts) {
  zelvo_device_handle *devh = open(kFull);
  ASSERT_NE(devh, nullptr);
  zelvo_emu::Device &d = cam(kFull);

  // Low byte first: 0xFFF6 is -10 in the signed 16-bit output.
  answer(kFull, Reply::bytes({0xF6, 0xFF}));
  int16_t brightness = 0;
  EXPECT_EQ(zelvo_get_brightness(devh, &brightness, ZELVO_GET_CUR), ZELVO_SUCCESS);
  EXPECT_EQ(brightness, -10);

  answer(kFull, Reply::bytes({0xFF, 0x00, 0x01}));
  int8_t zoom = 0;
  // `digital` starts at 9 because the reply holds 0 for it; starting at 0 would not show whether
  // it was written.
  uint8_t digital = 9, speed = 0;
  EXPECT_EQ(zelvo_get_zoom_rel(devh, &zoom, &digital, &speed, ZELVO_GET_CUR), ZELVO_SUCCESS);
  EXPECT_EQ(zoom, -1);
  EXPECT_EQ(digital, 0);
  EXPECT_EQ(speed, 1);

  answer(kFull, Reply::ok());
  // -1 fills the first four bytes with FF, and 256 puts a single 01 in the second byte of the
  // second field.
  EXPECT_EQ(zelvo_set_pantilt_abs(devh, -1, 256), ZELVO_SUCCESS);
  ASSERT_EQ(d.control_log().size(), 1u);
  EXPECT_EQ(d.control_log()[0].setup.wValue, 0x0D00);
  EXPECT_EQ(hex(d.control_log()[0].data), "FF FF FF FF 00 01 00 00 ");

  answer(kFull, Reply::ok());
  EXPECT_EQ(zelvo_set_digital_roi(devh, 1, 2, 3, 4, 0x0102), ZELVO_SUCCESS);
  // The last argument, 0x0102, appears as 02 01, which shows the byte order as well as the
  // position.
  EXPECT_EQ(hex(d.control_log()[0].data), "01 00 02 00 03 00 04 00 02 01 ");

  // GET_INFO answers one byte, whatever the control's length.
  answer(kFull, Reply::bytes({0x03}));
  uint16_t focal = 0x1111;
  // The getter still asks for zoom_abs's two bytes, so a one-byte answer counts as partial: the
  // result is the count 1, not success, and `focal` keeps its value.
  EXPECT_EQ(zelvo_get_zoom_abs(devh, &focal, ZELVO_GET_INFO), 1);
  EXPECT_EQ(focal, 0x1111);
  EXPECT_EQ(d.control_log()[0].setup.bRequest, 0x86);

  answer(kFull, Reply::bytes({1, 2, 3, 4}));
  uint16_t blue = 0, red = 0;
  EXPECT_EQ(zelvo_get_white_balance_component(devh, &blue, &red, ZELVO_GET_CUR), ZELVO_SUCCESS);
  // The first pair of bytes, 01 02, belongs to blue and reads as 0x0201; the second pair goes to
  // red.
  EXPECT_EQ(blue, 0x0201);
  EXPECT_EQ(red, 0x0403);
}

TEST_F(ControlsOnCamera, GenericAccessReachesAnyEntityAndSelector) {
  zelvo_device_handle *devh = open(kFull);
  ASSERT_NE(devh, nullptr);
  zelvo_emu::Device &d = cam(kFull);

  // Replies to a length query and the result wanted for each: two bytes are read as a
  // little-endian number, so 0A 00 is 10.
  struct {
    Reply reply;
    int result;
  } lengths[] = {
      {Reply::bytes({0x0A, 0x00}), 10},
      {Reply::bytes({0xFF, 0xFF}), 65535},
      {Reply::bytes({0x0A}), ZELVO_ERROR_IO},  // half a length is no length
      {Reply::bytes({}), ZELVO_ERROR_IO},
      {Reply::stall(), ZELVO_ERROR_PIPE},
  };
  for (const auto &c : lengths) {
    answer(kFull, c.reply);
    // The camera describes no entity 0x42, and still the request is sent with the numbers as
    // given.
    EXPECT_EQ(zelvo_get_ctrl_len(devh, 0x42, 0x17), c.result);
    ASSERT_EQ(d.control_log().size(), 1u);
    EXPECT_EQ(setup_text(d.control_log()[0].setup), vc_setup_text(0xA1, 0x85, 0x17, 0x42, 2));
  }

  // Raw bytes, the byte count as the result, any request code, no checks
  // against the description.
  answer(kFull, Reply::bytes({0x34, 0x12}));
  // Longer than the first read and filled with EE, so a write past the requested two bytes would
  // show.
  uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(zelvo_get_ctrl(devh, 0x42, 0x17, buf, 2, ZELVO_GET_RES), 2);
  EXPECT_EQ(hex({buf, buf + 4}), "34 12 EE EE ");
  EXPECT_EQ(setup_text(d.control_log()[0].setup), vc_setup_text(0xA1, 0x84, 0x17, 0x42, 2));

  answer(kFull, Reply::bytes({0x56}));
  // Asks for four bytes and gets one. Unlike in the typed getters, the data that did arrive is
  // stored, and the count tells the caller how much of the buffer is new.
  EXPECT_EQ(zelvo_get_ctrl(devh, kPuId, 0x02, buf, 4, ZELVO_GET_CUR), 1);
  EXPECT_EQ(buf[0], 0x56);
  // Still the byte from the previous read, since the reply held just one.
  EXPECT_EQ(buf[1], 0x12);

  answer(kFull, Reply::stall());
  EXPECT_EQ(zelvo_get_ctrl(devh, kPuId, 0x02, buf, 2, ZELVO_GET_CUR), ZELVO_ERROR_PIPE);

  answer(kFull, Reply::ok());
  uint8_t out[3] = {1, 2, 3};
  // Entity 0 addresses the interface itself. Success is the number of bytes sent, here 3, and not
  // ZELVO_SUCCESS.
  EXPECT_EQ(zelvo_set_ctrl(devh, 0, 0x09, out, 3), 3);
  EXPECT_EQ(setup_text(d.control_log()[0].setup), vc_setup_text(0x21, 0x01, 0x09, 0, 3));
  EXPECT_EQ(hex(d.control_log()[0].data), "01 02 03 ");

  answer(kFull, Reply::stall());
  EXPECT_EQ(zelvo_set_ctrl(devh, kCtId, 0x02, out, 1), ZELVO_ERROR_PIPE);

  // wLength can't carry these lengths: refused before anything is sent.
  answer(kFull, Reply::bytes(pattern_bytes(64, 0)));
  // Cut to 16 bits, -1 would become 65535 and both 65536 and -65536 would become 0, so an
  // unchecked length would send a different request from the one asked for.
  for (int len : {-1, -65536, 65536}) {
    EXPECT_EQ(zelvo_get_ctrl(devh, kPuId, 0x02, buf, len, ZELVO_GET_CUR), ZELVO_ERROR_INVALID_PARAM) << len;
    EXPECT_EQ(zelvo_set_ctrl(devh, kPuId, 0x02, out, len), ZELVO_ERROR_INVALID_PARAM) << len;
  }
  EXPECT_TRUE(d.control_log().empty());
}

TEST_F(ControlsOnCamera, PowerModeAddressesTheInterfaceItself) {
  zelvo_device_handle *devh = open(kFull);
  ASSERT_NE(devh, nullptr);
  zelvo_emu::Device &d = cam(kFull);
  // Copies the enum's bytes into an integer, so that fill patterns which are no named mode can be
  // compared and printed.
  auto bits = [](const zelvo_device_power_mode &m) {
    uint32_t v;
    std::memcpy(&v, &m, sizeof v);
    return v;
  };
  zelvo_device_power_mode mode;
  // Has no zero byte, so it shows both whether the output was written and whether all four bytes
  // were.
  const uint32_t untouched = 0x5A5A5A5A;
  std::memcpy(&mode, &untouched, sizeof mode);

  answer(kFull, Reply::bytes({0x80}));
  EXPECT_EQ(zelvo_get_power_mode(devh, &mode, ZELVO_GET_DEF), ZELVO_SUCCESS);
  // The reply is one byte and the output four. Had just the low byte been stored, the result would
  // be 0x5A5A5A80.
  EXPECT_EQ(bits(mode), 0x80u);  // zero-extended
  // Selector 1 in wValue, entity 0 and interface 1 in wIndex, and a length of one byte.
  EXPECT_EQ(setup_text(d.control_log()[0].setup), "A1 87 0100 0001 0001");

  std::memcpy(&mode, &untouched, sizeof mode);
  // An empty reply and a stall must give different errors, and both leave `mode` as it was.
  for (Reply r : {Reply::bytes({}), Reply::stall()}) {
    answer(kFull, r);
    EXPECT_EQ(zelvo_get_power_mode(devh, &mode, ZELVO_GET_CUR),
              r.kind == Reply::Stall ? ZELVO_ERROR_PIPE : ZELVO_ERROR_IO);
    EXPECT_EQ(bits(mode), untouched);
  }

  answer(kFull, Reply::ok());
  EXPECT_EQ(zelvo_set_power_mode(devh, ZELVO_VC_VIDEO_POWER_MODE_DEVICE_DEPENDENT), ZELVO_SUCCESS);
  EXPECT_EQ(setup_text(d.control_log()[0].setup), "21 01 0100 0001 0001");
  // A single byte goes out, matching the wLength of 1 above, although the argument is an enum.
  EXPECT_EQ(hex(d.control_log()[0].data), "1B ");

  answer(kFull, Reply::stall());
  EXPECT_EQ(zelvo_set_power_mode(devh, ZELVO_VC_VIDEO_POWER_MODE_FULL), ZELVO_ERROR_PIPE);
}

}  // namespace
