// Control discovery: the description of every typed control (fields, units,
// named values), and what emulated cameras with full, partial and empty
// bmControls bitmaps, or without the units, report through it. The bitmap
// bits, units and named values expected here are written down from the USB
// Video Class layouts, not read back from the library's table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "camera_bench.h"
#include "emu.h"
#include "internal.h"
#include "libzelvo/libzelvo.h"
#include "setup_text.h"

namespace {

using zelvo_emu::Bytes;
using zelvo_emu::ControlRecord;
using zelvo_test::setup_text;

// Copies the library's array into a vector for range loops. The copies keep the library's name and
// unit pointers but not their own addresses, so a test that compares descriptor addresses has to
// call zelvo_control_descs itself.
std::vector<zelvo_control_desc> all_descs() {
  size_t n = 0;
  const zelvo_control_desc *d = zelvo_control_descs(&n);
  return {d, d + n};
}

// ---------------------------------------------------------------- the table, without a device

// The bmControls bit of every control: camera terminal (D0 scanning mode ...
// D21 region of interest) and processing unit (D0 brightness ... D18
// contrast auto), processing unit (D0 brightness ... D18 contrast auto) and
// encoding unit (bit n for selector n + 1: D0 select layer ... D19 error
// resiliency); the selector unit and the interface have no bitmap.
const std::map<std::string, int> kExpectedBits = {
    {"scanning_mode", 0}, {"ae_mode", 1}, {"ae_priority", 2}, {"exposure_abs", 3}, {"exposure_rel", 4},
    {"focus_abs", 5}, {"focus_rel", 6}, {"iris_abs", 7}, {"iris_rel", 8}, {"zoom_abs", 9}, {"zoom_rel", 10},
    {"pantilt_abs", 11}, {"pantilt_rel", 12}, {"roll_abs", 13}, {"roll_rel", 14}, {"focus_auto", 17},
    {"privacy", 18}, {"focus_simple_range", 19}, {"digital_window", 20}, {"digital_roi", 21},
    {"brightness", 0}, {"contrast", 1}, {"hue", 2}, {"saturation", 3}, {"sharpness", 4}, {"gamma", 5},
    {"white_balance_temperature", 6}, {"white_balance_component", 7}, {"backlight_compensation", 8},
    {"gain", 9}, {"power_line_frequency", 10}, {"hue_auto", 11}, {"white_balance_temperature_auto", 12},
    {"white_balance_component_auto", 13}, {"digital_multiplier", 14}, {"digital_multiplier_limit", 15},
    {"analog_video_standard", 16}, {"analog_video_lock_status", 17}, {"contrast_auto", 18},
    {"eu_select_layer", 0}, {"eu_profile_toolset", 1}, {"eu_video_resolution", 2},
    {"eu_min_frame_interval", 3}, {"eu_slice_mode", 4}, {"eu_rate_control_mode", 5},
    {"eu_average_bitrate", 6}, {"eu_cpb_size", 7}, {"eu_peak_bitrate", 8}, {"eu_quantization_params", 9},
    {"eu_sync_ref_frame", 10}, {"eu_ltr_buffer", 11}, {"eu_ltr_picture", 12}, {"eu_ltr_validation", 13},
    {"eu_level_idc_limit", 14}, {"eu_sei_payload_type", 15}, {"eu_qp_range", 16}, {"eu_priority", 17},
    {"eu_start_or_stop_layer", 18}, {"eu_error_resiliency", 19},
    {"input_select", -1}, {"request_error_code", -1}, {"power_mode", -1},
};

// Walks the internal table and the public descriptors in step: descriptor i must mirror row i, and
// the power mode, which has no row, comes one past them. That is where rows + 1 comes from, and
// why a new table row needs no change here.
TEST(ControlDescs, CoverTheTypedTableAndThePowerMode) {
  size_t rows = 0;
  const zelvo::control_def *table = zelvo::control_table(&rows);
  std::vector<zelvo_control_desc> descs = all_descs();
  // Fatal, because the loop below indexes descs by table row and would run past the end of a
  // shorter vector.
  ASSERT_EQ(descs.size(), rows + 1);
  for (size_t i = 0; i < rows; ++i) {
    SCOPED_TRACE(table[i].stem);
    const zelvo_control_desc &d = descs[i];
    EXPECT_STREQ(d.name, table[i].stem);
    EXPECT_EQ(d.selector, table[i].selector);
    EXPECT_EQ(d.length, table[i].length);
    // Also fatal: the field loop runs to d.field_count but reads table[i].fields with the same
    // index.
    ASSERT_EQ(d.field_count, table[i].field_count);
    for (size_t f = 0; f < d.field_count; ++f) {
      EXPECT_EQ(d.fields[f].offset, table[i].fields[f].offset);
      EXPECT_EQ(d.fields[f].width, table[i].fields[f].width);
      EXPECT_EQ(d.fields[f].is_signed, table[i].fields[f].is_signed);
      ASSERT_NE(d.fields[f].name, nullptr);
      EXPECT_GT(std::strlen(d.fields[f].name), 0u);
      // A field without a unit carries an empty string, not null. UnitsOfTheMeasuredFields depends
      // on this, since it builds a std::string from each unit pointer.
      EXPECT_NE(d.fields[f].unit, nullptr);
    }
    // Translates the internal entity enum to the public one. An entity missing from this map stops
    // the test at the count check, before at() could throw.
    const std::map<zelvo::control_entity, zelvo_control_entity> entities = {
        {zelvo::control_entity::CT, ZELVO_CONTROL_ENTITY_CAMERA_TERMINAL},
        {zelvo::control_entity::PU, ZELVO_CONTROL_ENTITY_PROCESSING_UNIT},
        {zelvo::control_entity::SU, ZELVO_CONTROL_ENTITY_SELECTOR_UNIT},
        {zelvo::control_entity::VC, ZELVO_CONTROL_ENTITY_INTERFACE},
        {zelvo::control_entity::EU, ZELVO_CONTROL_ENTITY_ENCODING_UNIT}};
    ASSERT_TRUE(entities.count(table[i].entity));
    EXPECT_EQ(d.entity, entities.at(table[i].entity));
  }
  const zelvo_control_desc &pm = descs.back();
  EXPECT_STREQ(pm.name, "power_mode");
  EXPECT_EQ(pm.entity, ZELVO_CONTROL_ENTITY_INTERFACE);
  EXPECT_EQ(pm.selector, 0x01);
  EXPECT_EQ(pm.length, 1);
  EXPECT_EQ(pm.field_count, 1);
}

// Checks the lookup in both directions: each listed name finds a descriptor of that name, and near
// misses find none.
TEST(ControlDescs, FoundByNameOnly) {
  std::set<std::string> names;
  for (const zelvo_control_desc &d : all_descs()) {
    // insert() reports false in .second when the name was already there, so a duplicate name fails
    // here. With duplicates a lookup by name could reach only one of the two controls.
    EXPECT_TRUE(names.insert(d.name).second) << d.name;
    const zelvo_control_desc *found = zelvo_find_control_desc(d.name);
    ASSERT_NE(found, nullptr) << d.name;
    EXPECT_STREQ(found->name, d.name);
  }
  // The near misses rule out loose matching: a trailing space, extra underscores, a getter's full
  // function name, and "exposure", which is only the beginning of "exposure_abs" and
  // "exposure_rel".
  for (const char *unknown : {"", "brightness ", "brightness__", "zelvo_get_brightness", "exposure"})
    EXPECT_EQ(zelvo_find_control_desc(unknown), nullptr) << unknown;
  EXPECT_EQ(zelvo_find_control_desc(nullptr), nullptr);
  size_t n = 0;
  // The count pointer may be null, and both calls must give the same address. Other tests rely on
  // that fixed array when they compare desc pointers.
  EXPECT_EQ(zelvo_control_descs(nullptr), zelvo_control_descs(&n));
}

// Compares both ways. A descriptor without an entry in kExpectedBits fails at the find, and an
// entry without a descriptor shows up as a size difference at the end. A new control therefore
// needs its bit written into that map.
TEST(ControlDescs, BitmapBitsFollowTheStandard) {
  std::set<std::string> seen;
  for (const zelvo_control_desc &d : all_descs()) {
    auto it = kExpectedBits.find(d.name);
    ASSERT_NE(it, kExpectedBits.end()) << d.name << " has no expected bit";
    EXPECT_EQ(zelvo::control_bitmap_bit(d.name), it->second) << d.name;
    seen.insert(d.name);
  }
  EXPECT_EQ(seen.size(), kExpectedBits.size());
  // -2 means the name is unknown, which differs from -1, the answer for a known control whose
  // entity has no bitmap, such as input_select.
  EXPECT_EQ(zelvo::control_bitmap_bit("no_such_control"), -2);
}

// The whole vector of units is compared, so a case also fixes the number of fields: digital_roi
// must have exactly five, four in pixels and a last one without a unit.
TEST(ControlDescs, UnitsOfTheMeasuredFields) {
  struct {
    const char *control;
    std::vector<std::string> units;
  } cases[] = {
      {"exposure_abs", {"100 us"}},
      {"white_balance_temperature", {"K"}},
      {"pantilt_abs", {"arcsec", "arcsec"}},
      {"roll_abs", {"degree"}},
      {"focus_abs", {"mm"}},
      {"hue", {"0.01 degree"}},
      {"gamma", {"0.01"}},
      {"iris_abs", {"0.01 f-stop"}},
      {"digital_roi", {"px", "px", "px", "px", ""}},
      {"brightness", {""}},
      {"zoom_rel", {"", "", ""}},
      {"eu_video_resolution", {"px", "px"}},
      {"eu_min_frame_interval", {"100 ns"}},
      {"eu_average_bitrate", {"bit/s"}},
      {"eu_peak_bitrate", {"bit/s"}},
  };
  for (const auto &c : cases) {
    const zelvo_control_desc *d = zelvo_find_control_desc(c.control);
    ASSERT_NE(d, nullptr) << c.control;
    std::vector<std::string> units;
    for (size_t f = 0; f < d->field_count; ++f) units.push_back(d->fields[f].unit);
    EXPECT_EQ(units, c.units) << c.control;
  }
  // The field names are checked by position as well. For white_balance_component, blue comes
  // before red, which is the order in which values are passed to and from the by-name calls.
  const zelvo_control_desc *exposure = zelvo_find_control_desc("exposure_abs");
  EXPECT_STREQ(exposure->fields[0].name, "exposure");
  const zelvo_control_desc *wb = zelvo_find_control_desc("white_balance_component");
  EXPECT_STREQ(wb->fields[0].name, "blue");
  EXPECT_STREQ(wb->fields[1].name, "red");
}

// In each case, bits tells whether the values are flags that can be combined or codes that exclude
// each other, and field is the index of the field they describe. For digital_roi that is field 4,
// after the four pixel fields; for digital_window it is field 5.
TEST(ControlDescs, NamedValuesOfCodesAndBitmaps) {
  struct {
    const char *control;
    bool bits;
    unsigned field;
    std::vector<std::pair<int64_t, std::string>> names;
  } cases[] = {
      {"scanning_mode", false, 0, {{0, "interlaced"}, {1, "progressive"}}},
      {"ae_mode", true, 0, {{1, "manual"}, {2, "auto"}, {4, "shutter priority"}, {8, "aperture priority"}}},
      {"ae_priority", false, 0, {{0, "constant frame rate"}, {1, "variable frame rate"}}},
      {"focus_simple_range", false, 0, {{0, "full range"}, {1, "macro"}, {2, "people"}, {3, "scene"}}},
      {"privacy", false, 0, {{0, "open"}, {1, "closed"}}},
      {"power_line_frequency", false, 0, {{0, "disabled"}, {1, "50 Hz"}, {2, "60 Hz"}, {3, "auto"}}},
      {"analog_video_standard",
       false,
       0,
       {{0, "none"},
        {1, "NTSC 525/60"},
        {2, "PAL 625/50"},
        {3, "SECAM 625/50"},
        {4, "NTSC 625/50"},
        {5, "PAL 525/60"}}},
      {"analog_video_lock_status", false, 0, {{0, "locked"}, {1, "not locked"}}},
      {"digital_window", true, 5, {{1, "video frames"}, {2, "milliseconds"}}},
      {"digital_roi",
       true,
       4,
       {{0x01, "auto exposure"},
        {0x02, "auto iris"},
        {0x04, "auto white balance"},
        {0x08, "auto focus"},
        {0x10, "auto face detect"},
        {0x20, "auto detect and track"},
        {0x40, "image stabilization"},
        {0x80, "higher quality"}}},
  };
  // Collects the controls that have cases, so that the last loop can require every remaining
  // control to have no names at all. Giving names to another control means adding a case here.
  std::set<std::string> named;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.control);
    named.insert(c.control);
    const zelvo_control_desc *d = zelvo_find_control_desc(c.control);
    ASSERT_NE(d, nullptr);
    // Fatal, since the loop below reads through this pointer.
    ASSERT_NE(d->value_names, nullptr);
    EXPECT_EQ(bool(d->value_names_are_bits), c.bits);
    EXPECT_EQ(d->value_names_field, c.field);
    // Gathered in the library's order and compared as a vector, so the order of the names counts
    // too, not just the set of them.
    std::vector<std::pair<int64_t, std::string>> got;
    for (size_t i = 0; i < d->value_name_count; ++i) got.emplace_back(d->value_names[i].value, d->value_names[i].name);
    EXPECT_EQ(got, c.names);
  }
  // Every other control is a plain number.
  for (const zelvo_control_desc &d : all_descs()) {
    if (named.count(d.name)) continue;
    EXPECT_EQ(d.value_names, nullptr) << d.name;
    EXPECT_EQ(d.value_name_count, 0u) << d.name;
  }
  // The header's constants are the same values.
  EXPECT_EQ(ZELVO_AE_MODE_APERTURE_PRIORITY, 8);
  EXPECT_EQ(ZELVO_POWER_LINE_FREQUENCY_60HZ, 2);
  EXPECT_EQ(ZELVO_ROI_HIGHER_QUALITY, 0x80);
  EXPECT_EQ(ZELVO_ANALOG_VIDEO_STANDARD_PAL_525_60, 5);
}

// ---------------------------------------------------------------- on emulated cameras

constexpr uint8_t kVcIf = 0, kVsIf = 1;
// Entity ids used both to build the descriptors and to check unit_id and wIndex. They are distinct
// and nonzero; entity 0 stands for the VideoControl interface itself.
constexpr uint8_t kCtId = 2, kPuId = 5, kSuId = 6, kXu1Id = 8, kXu2Id = 9, kOtId = 10;
// The two GUIDs differ only in their last byte, 0x1F against 0x20, so a lookup that compared fewer
// than 16 bytes would mix the units up.
const zelvo_emu::uvc::Guid kXu1Guid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                       0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const zelvo_emu::uvc::Guid kXu2Guid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                       0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x20};

// What one emulated camera offers. The pid must be unique among the layouts: the fixture keys its
// maps by it, and the serial string is made from it.
struct camera_layout {
  uint16_t pid;
  bool camera_terminal;      // else an input terminal that is no camera
  Bytes ct_controls;
  bool processing_unit;
  Bytes pu_controls;
  bool selector_unit;
  bool extension_units;
};

// Builds the descriptors for a layout. The variable source holds the id of the last entity added,
// and each optional unit takes its input from it and then replaces it, so the chain to the output
// terminal stays connected whichever units are left out. With everything present it runs 2, 5, 6,
// 8, 9, 10.
zelvo_emu::DeviceSpec camera(const camera_layout &l) {
  zelvo_emu::ConfigBuilder c;
  c.config().iad(kVcIf, 2).vc_interface(kVcIf).vc_header(0x0110, 48000000, {kVsIf});
  if (l.camera_terminal)
    c.camera_terminal(kCtId, l.ct_controls);
  else
    c.input_terminal(kCtId, 0x0202);
  uint8_t source = kCtId;
  if (l.processing_unit) {
    c.processing_unit(kPuId, source, l.pu_controls);
    source = kPuId;
  }
  if (l.selector_unit) {
    c.selector_unit(kSuId, {source});
    source = kSuId;
  }
  if (l.extension_units) {
    // The second extension unit is fed by the first instead of by source, which puts the two in
    // series.
    c.extension_unit(kXu1Id, kXu1Guid, 2, {source}, {0x03});
    c.extension_unit(kXu2Id, kXu2Guid, 1, {kXu1Id}, {0x01});
    source = kXu2Id;
  }
  c.output_terminal(kOtId, source);
  // The smallest streaming side that makes this a complete camera: one YUY2 format with one
  // 640x480 frame at an interval of 333333 units of 100 ns, about 30 frames per second. The
  // endpoint is only in alternate setting 1.
  c.vs_interface(kVsIf, 0)
      .vs_input_header(0x81, kOtId)
      .format_uncompressed(1, zelvo_emu::uvc::GUID_YUY2)
      .frame({1, 640, 480, {333333}});
  c.vs_interface(kVsIf, 1).iso_endpoint(0x81, 0x0400);
  zelvo_emu::DeviceDescriptor d;
  d.idProduct = l.pid;
  zelvo_emu::DeviceSpec spec = zelvo_emu::DeviceSpec::from_bytes(d.bytes(), c.build());
  // The pid is printed in decimal, so 0x0D01 gives the serial "DISC3329" and each layout has a
  // serial of its own.
  spec.with_strings("Zelvo", "Discovery Camera", "DISC" + std::to_string(l.pid));
  return spec;
}

// Sets exactly the bits that have a control or lie between them: 0x3F in the third byte ends the
// camera terminal's bitmap at D21, and 0x07 ends the processing unit's at D18.
const camera_layout kFull{0x0D01, true, {0xFF, 0xFF, 0x3F}, true, {0xFF, 0xFF, 0x07}, true, true};
// AE mode (D1), exposure absolute (D3), focus auto (D17), focus simple range
// (D19); brightness (D0), contrast (D1), power line frequency (D10), contrast
// auto (D18): bits of every byte, and the irregular ones.
const camera_layout kPartial{0x0D02, true, {0x0A, 0x00, 0x0A}, true, {0x03, 0x04, 0x04}, false, false};
// Both units exist, but no bit is set, so their controls are listed as not present. The processing
// unit's bitmap has only two bytes here, so contrast auto (D18) lies beyond its end and must count
// as absent too.
const camera_layout kEmpty{0x0D03, true, {0x00, 0x00, 0x00}, true, {0x00, 0x00}, false, false};
// Has an input terminal that is no camera and none of the optional units, so the controls of those
// units are not even listed.
const camera_layout kNoUnits{0x0D04, false, {}, false, {}, false, false};

// The VideoControl interface's own controls: no bitmap, there on every camera.
const std::set<std::string> kInterface = {"request_error_code", "power_mode"};

// The eight controls whose bits kPartial sets, plus the two interface controls. For the camera
// terminal, 0x0A in byte 0 gives D1 and D3, and 0x0A in byte 2 gives D17 and D19. Keep this set in
// step with the bitmaps in kPartial.
const std::set<std::string> kPartialPresent = {"ae_mode",    "exposure_abs",       "focus_auto",
                                               "focus_simple_range", "brightness", "contrast",
                                               "power_line_frequency", "contrast_auto", "request_error_code",
                                               "power_mode"};

// Result of one zelvo_list_controls call with the controls copied out. The desc pointers lead into
// the library's descriptor array, not into the freed result. A pointer returned by find() is good
// only until controls is changed or the listing is replaced.
struct listing {
  zelvo_error result = ZELVO_ERROR_OTHER;
  std::vector<zelvo_control_info> controls;
  const zelvo_control_info *find(const std::string &name) const {
    for (const zelvo_control_info &c : controls)
      if (name == c.desc->name) return &c;
    return nullptr;
  }
  std::set<std::string> present() const {
    std::set<std::string> out;
    for (const zelvo_control_info &c : controls)
      if (c.present) out.insert(c.desc->name);
    return out;
  }
  // Includes controls that are not present: a control is listed when the camera has its entity,
  // and present says whether the bitmap advertises it.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const zelvo_control_info &c : controls) out.insert(c.desc->name);
    return out;
  }
};

// Wraps the C call and its ownership rule: on success the array belongs to the caller and is
// released with free(). After a failure raw is not touched, and controls stays empty.
listing list(zelvo_device_handle *devh, int query) {
  listing out;
  zelvo_control_info *raw = nullptr;
  size_t n = 0;
  out.result = zelvo_list_controls(devh, query, &raw, &n);
  if (out.result == ZELVO_SUCCESS) {
    out.controls.assign(raw, raw + n);
    std::free(raw);
  }
  return out;
}

// Each byte takes two digits, a space and the terminator, which fills buf exactly. The space after
// the last byte stays, so the expected strings in the tests end in one as well.
std::string hex(const Bytes &bytes) {
  std::string s;
  char buf[4];
  for (uint8_t b : bytes) {
    snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  return s;
}

// Packs a request the way UVC addresses a control: the selector in the high byte of wValue, the
// entity in the high byte of wIndex and the interface in its low byte. Selector 0x0D on entity 2
// gives wValue 0x0D00 and wIndex 0x0200.
std::string vc_setup(uint8_t type, uint8_t request, uint8_t selector, uint8_t entity, unsigned length) {
  return setup_text(type, request, uint16_t(selector << 8), uint16_t(entity << 8 | kVcIf), uint16_t(length));
}

// The setup packets of the class requests in the log.
std::vector<std::string> class_setups(const zelvo_emu::Device &cam) {
  std::vector<std::string> out;
  // The mask drops the direction bit, so 0xA1 (to the host) and 0x21 (to the camera) both match.
  // Standard requests, such as those for descriptors, are left out, and the order of the log is
  // kept.
  for (const ControlRecord &r : cam.control_log())
    if ((r.setup.bmRequestType & 0x7F) == 0x21) out.push_back(setup_text(r.setup));
  return out;
}

// Puts the four cameras on one bench, because some tests compare answers across layouts. Cameras
// and handles are found by pid; a camera is opened only when a test asks for it, and TearDown
// closes whatever is open.
class Discovery : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, so close_all()
    // must cope with a bench that never started.
    if (!bench_.start()) GTEST_SKIP() << "needs the umockdev preload";
    for (const camera_layout *l : {&kFull, &kPartial, &kEmpty, &kNoUnits}) cams_[l->pid] = &bench_.add(camera(*l));
    ASSERT_TRUE(bench_.init());
  }
  void TearDown() override { bench_.close_all(); }

  // Opens the camera once (later calls give the same handle); its control
  // log starts empty.
  zelvo_device_handle *open(const camera_layout &l) {
    // A reference to the map slot: operator[] creates it as null on first use, and hold_open then
    // writes the handle straight into the map, where the next call finds it.
    zelvo_device_handle *&devh = handles_[l.pid];
    if (!devh) {
      ::testing::AssertionResult opened = bench_.hold_open(cam(l), &devh);
      // ASSERT macros need a function returning void, so the failure is recorded here and null
      // returned. Callers therefore check the handle with ASSERT_NE before using it.
      EXPECT_TRUE(opened);
      if (!opened) return devh = nullptr;
    }
    // Also done for a handle that was already open. This drops the requests made while opening, so
    // what a test finds in the log comes from its own calls.
    cam(l).clear_control_log();
    return devh;
  }
  zelvo_emu::Device &cam(const camera_layout &l) { return *cams_.at(l.pid); }

  zelvo_test::camera_bench bench_;
  std::map<uint16_t, zelvo_emu::Device *> cams_;
  std::map<uint16_t, zelvo_device_handle *> handles_;
};

// Runs the listing with query 0 on all four layouts. What is listed depends on which entities
// exist, and what is present on their bitmaps; neither may cost a single control transfer.
TEST_F(Discovery, PresenceFollowsTheBitmapsWithoutAskingTheCamera) {
  // These cameras have no encoding unit, so its controls are not listed.
  std::set<std::string> every;
  for (const zelvo_control_desc &d : all_descs())
    if (d.entity != ZELVO_CONTROL_ENTITY_ENCODING_UNIT) every.insert(d.name);
  std::set<std::string> ct_pu_and_interface;
  for (const zelvo_control_desc &d : all_descs())
    if (d.entity != ZELVO_CONTROL_ENTITY_SELECTOR_UNIT && d.entity != ZELVO_CONTROL_ENTITY_ENCODING_UNIT)
      ct_pu_and_interface.insert(d.name);

  struct {
    const camera_layout *layout;
    std::set<std::string> listed, present;
  } cases[] = {
      {&kFull, every, every},
      {&kPartial, ct_pu_and_interface, kPartialPresent},
      {&kEmpty, ct_pu_and_interface, kInterface},
      // Without the units only the interface's own controls are left.
      {&kNoUnits, kInterface, kInterface},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.layout->pid);
    zelvo_device_handle *devh = open(*c.layout);
    ASSERT_NE(devh, nullptr);
    listing l = list(devh, 0);
    ASSERT_EQ(l.result, ZELVO_SUCCESS);
    EXPECT_EQ(l.names(), c.listed);
    EXPECT_EQ(l.present(), c.present);
    EXPECT_TRUE(cam(*c.layout).control_log().empty());
    // Table order, each control with its entity's id and nothing answered.
    size_t table_size = 0;
    // Taken from the library and not from all_descs(), because the checks below compare addresses
    // with info.desc, and a copied vector would have different ones.
    const zelvo_control_desc *table = zelvo_control_descs(&table_size);
    const zelvo_control_desc *previous = nullptr;
    for (const zelvo_control_info &info : l.controls) {
      ASSERT_TRUE(info.desc >= table && info.desc < table + table_size);
      // Addresses that strictly increase prove table order and also that no control is listed
      // twice.
      EXPECT_TRUE(previous == nullptr || info.desc > previous);
      previous = info.desc;
      EXPECT_EQ(info.answered, 0u);
      // The ids the layouts were built with; an interface control falls through to 0.
      uint8_t id = info.desc->entity == ZELVO_CONTROL_ENTITY_CAMERA_TERMINAL   ? kCtId
                   : info.desc->entity == ZELVO_CONTROL_ENTITY_PROCESSING_UNIT ? kPuId
                   : info.desc->entity == ZELVO_CONTROL_ENTITY_SELECTOR_UNIT   ? kSuId
                                                                               : 0;
      EXPECT_EQ(info.unit_id, id) << info.desc->name;
    }
  }
}

// Entity 0 is the interface.
struct request {
  uint8_t entity;
  const char *control;
  uint8_t req;
};

// Scripts the camera's answers, runs one query, and then checks both sides: the exact sequence of
// requests sent and the values decoded from the replies. The arguments of define are, in order,
// entity, selector, then the replies to GET_CUR, GET_MIN, GET_MAX, GET_RES and GET_DEF, and last
// the GET_INFO byte.
TEST_F(Discovery, QueryAsksOnlyWhatTheBitmapAdvertisesAndReadsTheAnswers) {
  zelvo_device_handle *devh = open(kPartial);
  ASSERT_NE(devh, nullptr);
  zelvo_emu::UvcModel &m = cam(kPartial).uvc();
  // Little-endian encoders for the scripted replies. Negative values come out in two's complement:
  // le16(-5) is FB FF and le16(-64) is C0 FF.
  auto le16 = [](int v) { return Bytes{uint8_t(v), uint8_t(v >> 8)}; };
  auto le32 = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  // AE mode: GET_RES is the bitmap of the modes the camera supports.
  m.define(kCtId, 0x02, {0x08}, {0x01}, {0x08}, {0x09}, {0x08}, 0x03);
  // Exposure while auto exposure is on: disabled, updated by the camera.
  m.define(kCtId, 0x04, le32(156), le32(3), le32(2047), le32(1), le32(156), 0x0F);
  m.define(kCtId, 0x08, {0x01}, {0x00}, {0x01}, {0x01}, {0x01}, 0x03 | 0x20);
  // Focus simple range: an empty GET_MIN reply is no answer.
  m.define(kCtId, 0x12, {0x00}, {}, {0x03}, {0x01}, {0x00}, 0x13);
  // Brightness, signed, without an answer to GET_RES.
  m.define(kPuId, 0x02, le16(-5), le16(-64), le16(64), le16(1), le16(0), 0x03);
  // Has to come after define, which has just given GET_RES an answer of 1. The stall replaces it,
  // so the case below expects no HAS_RES flag and a resolution of 0.
  m.stall(kPuId, 0x02, zelvo_emu::uvc::GET_RES);
  m.define(kPuId, 0x03, le16(32), le16(0), le16(95), le16(1), le16(32), 0x03);
  // Power line frequency says it answers no GET: its ranges are not asked for.
  m.define(kPuId, 0x05, {0x01}, {0x00}, {0x03}, {0x01}, {0x02}, 0x02);
  // Contrast auto and the power mode stall everything.
  cam(kPartial).clear_control_log();

  listing l = list(devh, 1);
  ASSERT_EQ(l.result, ZELVO_SUCCESS);
  EXPECT_EQ(l.present(), kPartialPresent);

  // Exactly these requests, in table order, and none for what the bitmaps lack.
  std::vector<std::string> expected;
  // The order in which the library asks about one control; the comparison below is sensitive to
  // it.
  const uint8_t all[] = {ZELVO_GET_INFO, ZELVO_GET_MIN, ZELVO_GET_MAX, ZELVO_GET_RES, ZELVO_GET_DEF};
  for (const zelvo_control_desc &d : all_descs()) {
    if (!kPartialPresent.count(d.name)) continue;
    uint8_t entity = d.entity == ZELVO_CONTROL_ENTITY_CAMERA_TERMINAL   ? kCtId
                     : d.entity == ZELVO_CONTROL_ENTITY_PROCESSING_UNIT ? kPuId
                                                                        : 0;
    // A stalled GET_INFO does not end the questions: contrast_auto and the interface controls
    // answer nothing, yet each still gets all five requests. Only a GET_INFO that arrives without
    // the GET bit does, as for power_line_frequency.
    for (uint8_t req : all) {
      if (std::string(d.name) == "power_line_frequency" && req != ZELVO_GET_INFO) continue;
      // GET_INFO is one byte for any control, while the other requests use the control's own
      // length, for example 4 for exposure_abs.
      expected.push_back(vc_setup(0xA1, req, d.selector, entity, req == ZELVO_GET_INFO ? 1 : d.length));
    }
  }
  EXPECT_EQ(class_setups(cam(kPartial)), expected);

  // Expected results for the first field of each control. An answered value of 0x1F means that all
  // five requests were answered. For ae_mode the resolution 9 is a bitmap, manual (1) plus
  // aperture priority (8), not a step size.
  struct {
    const char *control;
    uint32_t answered;
    uint8_t capabilities;
    int64_t min, max, res, def;
  } cases[] = {
      {"ae_mode", 0x1F, 0x03, 1, 8, 9, 8},
      {"exposure_abs", 0x1F, ZELVO_CONTROL_CAP_GET | ZELVO_CONTROL_CAP_SET | ZELVO_CONTROL_CAP_DISABLED |
                                 ZELVO_CONTROL_CAP_AUTO_UPDATE,
       3, 2047, 1, 156},
      {"focus_auto", 0x1F, ZELVO_CONTROL_CAP_GET | ZELVO_CONTROL_CAP_SET | ZELVO_CONTROL_CAP_INCOMPATIBLE, 0, 1, 1, 1},
      {"focus_simple_range",
       ZELVO_CONTROL_HAS_INFO | ZELVO_CONTROL_HAS_MAX | ZELVO_CONTROL_HAS_RES | ZELVO_CONTROL_HAS_DEF,
       ZELVO_CONTROL_CAP_GET | ZELVO_CONTROL_CAP_SET | ZELVO_CONTROL_CAP_ASYNC, 0, 3, 1, 0},
      {"brightness", ZELVO_CONTROL_HAS_INFO | ZELVO_CONTROL_HAS_MIN | ZELVO_CONTROL_HAS_MAX | ZELVO_CONTROL_HAS_DEF,
       0x03, -64, 64, 0, 0},
      {"contrast", 0x1F, 0x03, 0, 95, 1, 32},
      {"power_line_frequency", ZELVO_CONTROL_HAS_INFO, ZELVO_CONTROL_CAP_SET, 0, 0, 0, 0},
      {"contrast_auto", 0, 0, 0, 0, 0, 0},
      {"request_error_code", 0, 0, 0, 0, 0, 0},
      {"power_mode", 0, 0, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.control);
    const zelvo_control_info *info = l.find(c.control);
    ASSERT_NE(info, nullptr);
    // The flags are what separates a real zero from a missing one: contrast answered a minimum of
    // 0, while the 0 in brightness's resolution only means that GET_RES stalled.
    EXPECT_EQ(info->answered, c.answered);
    EXPECT_EQ(info->capabilities, c.capabilities);
    // Unanswered values stay zero.
    EXPECT_EQ(info->min[0], c.min);
    EXPECT_EQ(info->max[0], c.max);
    EXPECT_EQ(info->res[0], c.res);
    EXPECT_EQ(info->def[0], c.def);
  }
  // The absent ones were listed without answers.
  for (const zelvo_control_info &info : l.controls)
    if (!info.present) {
      EXPECT_EQ(info.answered, 0u) << info.desc->name;
    }
}

// With both bitmaps at zero, the only controls left to query are those of the interface. Nothing
// is scripted for this camera, and the listing still succeeds.
TEST_F(Discovery, QueryOnEmptyBitmapsAsksOnlyTheInterface) {
  zelvo_device_handle *devh = open(kEmpty);
  ASSERT_NE(devh, nullptr);
  listing l = list(devh, 1);
  ASSERT_EQ(l.result, ZELVO_SUCCESS);
  // Five requests to each interface control, entity 0: selectors 1 and 2.
  std::vector<std::string> setups = class_setups(cam(kEmpty));
  // Five requests for two controls, so ten. As many for a control of the camera terminal or
  // processing unit would break the count.
  ASSERT_EQ(setups.size(), 5u * kInterface.size());
  for (const std::string &s : setups) {
    // In the setup text wValue starts at offset 6 and wIndex at offset 11. An index of 0000 is
    // entity 0 on interface 0, and the values 0100 and 0200 are selectors 1 and 2.
    EXPECT_EQ(s.substr(11, 4), "0000") << s;
    EXPECT_TRUE(s.substr(6, 4) == "0100" || s.substr(6, 4) == "0200") << s;
  }
}

// The single-control call must give the same answers as the listing. Unlike the listing, which
// shows an absent control as not present, it returns an error for one.
TEST_F(Discovery, OneControlByName) {
  zelvo_device_handle *devh = open(kPartial);
  ASSERT_NE(devh, nullptr);
  zelvo_emu::UvcModel &m = cam(kPartial).uvc();
  // The replies are little-endian: 9C is 156, and FF 07 is 0x07FF, which is 2047.
  m.define(kCtId, 0x04, {0x9C, 0, 0, 0}, {3, 0, 0, 0}, {0xFF, 0x07, 0, 0}, {1, 0, 0, 0}, {0x9C, 0, 0, 0}, 0x0F);
  cam(kPartial).clear_control_log();

  zelvo_control_info info;
  ASSERT_EQ(zelvo_get_control_info(devh, "exposure_abs", &info), ZELVO_SUCCESS);
  EXPECT_STREQ(info.desc->name, "exposure_abs");
  EXPECT_EQ(info.unit_id, kCtId);
  EXPECT_EQ(info.present, 1);
  EXPECT_EQ(info.answered, 0x1Fu);
  EXPECT_EQ(info.capabilities, 0x0F);
  EXPECT_EQ(info.min[0], 3);
  EXPECT_EQ(info.max[0], 2047);
  EXPECT_EQ(class_setups(cam(kPartial)).size(), 5u);

  // Unknown, absent from the bitmap, or on a unit the camera lacks: nothing
  // is sent and nothing written.
  struct {
    const camera_layout *layout;
    const char *control;
    zelvo_error result;
  } refused[] = {
      {&kPartial, "no_such_control", ZELVO_ERROR_NOT_FOUND},
      {&kPartial, "gain", ZELVO_ERROR_NOT_SUPPORTED},
      {&kPartial, "input_select", ZELVO_ERROR_NOT_SUPPORTED},
      {&kEmpty, "brightness", ZELVO_ERROR_NOT_SUPPORTED},
      {&kNoUnits, "exposure_abs", ZELVO_ERROR_NOT_SUPPORTED},
      {&kNoUnits, "brightness", ZELVO_ERROR_NOT_SUPPORTED},
  };
  // NOT_FOUND is for a name the library does not know. NOT_SUPPORTED covers both a clear bitmap
  // bit and a missing unit.
  for (const auto &c : refused) {
    SCOPED_TRACE(c.control);
    // open() returns the same handle for a layout seen before but empties its log, so the check at
    // the end of the loop concerns this call alone.
    zelvo_device_handle *h = open(*c.layout);
    ASSERT_NE(h, nullptr);
    zelvo_control_info untouched;
    // Fills the structure with a pattern that no result would have, so that even a partial write
    // shows up in the comparison.
    std::memset(&untouched, 0xAB, sizeof untouched);
    zelvo_control_info out = untouched;
    EXPECT_EQ(zelvo_get_control_info(h, c.control, &out), c.result);
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);
    EXPECT_TRUE(cam(*c.layout).control_log().empty());
  }
}

// Reading and writing by name go straight to the camera without looking at the bitmap, unlike
// zelvo_get_control_info. Counts, ranges of the field types and names are checked first, so a bad
// call sends nothing.
TEST_F(Discovery, ValuesByNameTakeTheTypedRequestsPath) {
  zelvo_device_handle *devh = open(kPartial);
  ASSERT_NE(devh, nullptr);
  zelvo_emu::Device &d = cam(kPartial);

  // A control the bitmap lacks is still asked, as the typed call would.
  d.uvc().set(kPuId, 0x0C, ZELVO_GET_CUR, {0x01, 0x02, 0x03, 0x04});
  d.clear_control_log();
  // Starts at -1 so that a field left unwritten is noticed. The four reply bytes split into two
  // 16-bit fields, 01 02 giving 0x0201 and 03 04 giving 0x0403.
  int64_t wb[2] = {-1, -1};
  EXPECT_EQ(zelvo_get_control_value(devh, "white_balance_component", wb, 2, ZELVO_GET_CUR), ZELVO_SUCCESS);
  EXPECT_EQ(wb[0], 0x0201);
  EXPECT_EQ(wb[1], 0x0403);
  EXPECT_EQ(class_setups(d), std::vector<std::string>{vc_setup(0xA1, 0x81, 0x0C, kPuId, 4)});

  // F6 FF is 0xFFF6, which reads as -10 only if the field is sign-extended to 64 bits; without
  // that it would be 65526.
  d.uvc().set(kPuId, 0x02, ZELVO_GET_MIN, {0xF6, 0xFF});
  int64_t brightness = 0;
  EXPECT_EQ(zelvo_get_control_value(devh, "brightness", &brightness, 1, ZELVO_GET_MIN), ZELVO_SUCCESS);
  EXPECT_EQ(brightness, -10);

  // Failures leave the values alone.
  d.uvc().set(kPuId, 0x02, ZELVO_GET_MAX, {0x01});
  // A marker value. The next two calls fail in different ways and must both leave it in place.
  brightness = 77;
  // The reply has one byte where brightness needs two. The call returns the number of bytes
  // received, 1, so callers must test for ZELVO_SUCCESS and not just for a negative code.
  EXPECT_EQ(zelvo_get_control_value(devh, "brightness", &brightness, 1, ZELVO_GET_MAX), 1);
  EXPECT_EQ(zelvo_get_control_value(devh, "gain", &brightness, 1, ZELVO_GET_CUR), ZELVO_ERROR_PIPE);
  EXPECT_EQ(brightness, 77);

  d.clear_control_log();
  const int64_t pantilt[2] = {-1, 256};
  // Accepts any SET_CUR and passes everything else on to the model. It stays installed, so it also
  // serves the focus_rel write further down.
  d.on_control([](const zelvo_emu::Setup &s, const Bytes &) {
    return s.bRequest == ZELVO_SET_CUR ? zelvo_emu::Reply::ok() : zelvo_emu::Reply::pass();
  });
  EXPECT_EQ(zelvo_set_control_value(devh, "pantilt_abs", pantilt, 2), ZELVO_SUCCESS);
  // The setter asks the ranges first; this camera answers none, so the values go as given.
  std::vector<ControlRecord> log;
  // Only the writes are counted, since the range requests that precede them are in the log as
  // well.
  for (const ControlRecord &r : d.control_log())
    if (r.setup.bRequest == ZELVO_SET_CUR) log.push_back(r);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(setup_text(log[0].setup), vc_setup(0x21, 0x01, 0x0D, kCtId, 8));
  // Two signed 32-bit fields, little-endian: -1 is FF FF FF FF and 256 is 00 01 00 00.
  EXPECT_EQ(hex(log[0].data), "FF FF FF FF 00 01 00 00 ");

  // The outermost values of a control that mixes signedness: the first byte is signed, so -128 is
  // sent as 80, and the second is unsigned, so 255 is sent as FF.
  const int64_t limits[] = {-128, 255};
  EXPECT_EQ(zelvo_set_control_value(devh, "focus_rel", limits, 2), ZELVO_SUCCESS);
  // The last record in the log is the write itself, because the range requests come before it.
  EXPECT_EQ(hex(d.control_log().back().data), "80 FF ");

  // Refused before anything is sent.
  d.clear_control_log();
  // Values one step outside the field types, then wrong counts, then an unknown name. Brightness
  // is a signed 16-bit field (-32768 to 32767) and exposure_abs an unsigned 32-bit one, so both -1
  // and 2^32 are refused. A wrong count is refused in both directions, one value for pantilt_abs
  // and two for brightness.
  struct {
    const char *control;
    std::vector<int64_t> values;
    size_t count;
    zelvo_error result;
  } refused[] = {
      {"brightness", {32768}, 1, ZELVO_ERROR_INVALID_PARAM},
      {"brightness", {-32769}, 1, ZELVO_ERROR_INVALID_PARAM},
      {"exposure_abs", {-1}, 1, ZELVO_ERROR_INVALID_PARAM},
      {"exposure_abs", {int64_t(1) << 32}, 1, ZELVO_ERROR_INVALID_PARAM},
      {"focus_rel", {-129, 0}, 2, ZELVO_ERROR_INVALID_PARAM},
      {"focus_rel", {0, 256}, 2, ZELVO_ERROR_INVALID_PARAM},
      {"pantilt_abs", {0}, 1, ZELVO_ERROR_INVALID_PARAM},
      {"brightness", {0, 0}, 2, ZELVO_ERROR_INVALID_PARAM},
      {"no_such_control", {0}, 1, ZELVO_ERROR_NOT_FOUND},
  };
  for (const auto &c : refused)
    EXPECT_EQ(zelvo_set_control_value(devh, c.control, c.values.data(), c.count), c.result) << c.control;
  int64_t two[2] = {5, 5};
  // Reading needs the exact field count too: a larger buffer than the control has fields is an
  // error, not a partial fill.
  EXPECT_EQ(zelvo_get_control_value(devh, "brightness", two, 2, ZELVO_GET_CUR), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_get_control_value(devh, "nope", two, 1, ZELVO_GET_CUR), ZELVO_ERROR_NOT_FOUND);
  EXPECT_EQ(two[0], 5);
  EXPECT_TRUE(d.control_log().empty());

  // The power mode too is reached by name, on the interface.
  d.uvc().set(0, 0x01, ZELVO_GET_CUR, {0x1B});
  // The power mode has no row in the typed table, so this read shows that the by-name path covers
  // the extra descriptor as well.
  int64_t mode = 0;
  EXPECT_EQ(zelvo_get_control_value(devh, "power_mode", &mode, 1, ZELVO_GET_CUR), ZELVO_SUCCESS);
  EXPECT_EQ(mode, 0x1B);
}

// Looks units up by their 16-byte GUID on a camera with two of them, then on one with none, where
// the result is null and not an error code.
TEST_F(Discovery, ExtensionUnitsByGuid) {
  zelvo_device_handle *devh = open(kFull);
  ASSERT_NE(devh, nullptr);
  const zelvo_extension_unit *first = zelvo_find_extension_unit(devh, kXu1Guid.data());
  const zelvo_extension_unit *second = zelvo_find_extension_unit(devh, kXu2Guid.data());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->bUnitID, kXu1Id);
  EXPECT_EQ(second->bUnitID, kXu2Id);
  // Changes the first byte, while the two real GUIDs differ in the last, so a match has to take
  // both ends into account.
  zelvo_emu::uvc::Guid other = kXu1Guid;
  other[0] ^= 0x80;
  EXPECT_EQ(zelvo_find_extension_unit(devh, other.data()), nullptr);
  EXPECT_EQ(zelvo_find_extension_unit(devh, nullptr), nullptr);

  zelvo_device_handle *none = open(kPartial);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(zelvo_find_extension_unit(none, kXu1Guid.data()), nullptr);
}

// After the unplug a query must report the lost device instead of returning a list with nothing
// answered, which is what stalled requests give.
TEST_F(Discovery, AGoneCameraFailsTheQueryAndWritesNothing) {
  zelvo_device_handle *devh = open(kPartial);
  ASSERT_NE(devh, nullptr);
  cam(kPartial).unplug();
  // Marker values that are compared but never dereferenced. They show that a failed call leaves
  // both outputs alone, so a caller must not free the pointer after an error.
  zelvo_control_info *raw = reinterpret_cast<zelvo_control_info *>(uintptr_t(0x1234));
  size_t n = 4321;
  EXPECT_EQ(zelvo_list_controls(devh, 1, &raw, &n), ZELVO_ERROR_NO_DEVICE);
  EXPECT_EQ(raw, reinterpret_cast<zelvo_control_info *>(uintptr_t(0x1234)));
  EXPECT_EQ(n, 4321u);
  zelvo_control_info info;
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(zelvo_get_control_info(devh, "brightness", &info), ZELVO_ERROR_NO_DEVICE);
  // One byte stands for the whole structure: unit_id would have been filled in by any result.
  EXPECT_EQ(info.unit_id, 0xAB);
  // Without a query nothing goes to the camera, so it still lists.
  listing l = list(devh, 0);
  EXPECT_EQ(l.result, ZELVO_SUCCESS);
  EXPECT_EQ(l.present(), kPartialPresent);
}

// Each required pointer is null in turn, with the remaining arguments valid, so that a refusal can
// only come from the null. A null handle given to zelvo_find_extension_unit yields null, as that
// function has no error code to return.
TEST_F(Discovery, NullArgumentsAreRefused) {
  zelvo_device_handle *devh = open(kPartial);
  ASSERT_NE(devh, nullptr);
  zelvo_control_info *raw = nullptr;
  size_t n = 0;
  zelvo_control_info info;
  int64_t v = 0;
  EXPECT_EQ(zelvo_list_controls(nullptr, 0, &raw, &n), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_list_controls(devh, 0, nullptr, &n), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_list_controls(devh, 0, &raw, nullptr), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_get_control_info(devh, nullptr, &info), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_get_control_info(devh, "brightness", nullptr), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_get_control_value(devh, "brightness", nullptr, 1, ZELVO_GET_CUR), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_set_control_value(nullptr, "brightness", &v, 1), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_find_extension_unit(nullptr, kXu1Guid.data()), nullptr);
  EXPECT_TRUE(cam(kPartial).control_log().empty());
}

// ---------------------------------------------------------------- the encoding unit

// The emulated UVC 1.5 camera with its encoding unit's bmControls replaced by
// `bits`, so that the bit of each control shows.
zelvo_emu::DeviceSpec uvc15_with_eu_bitmap(uint32_t bits) {
  // Starts from the ready-made UVC 1.5 camera and patches its descriptor bytes. The separate pid
  // and serial tell it apart from the unpatched camera on the same bench.
  zelvo_emu::CameraOptions o;
  o.pid = 0x0D15;
  o.serial = "EU0001";
  zelvo_emu::DeviceSpec s = zelvo_emu::uvc15_camera(o);
  Bytes &config = s.configs.at(0);
  // Steps from descriptor to descriptor by the length in the first byte. A length of zero ends the
  // walk, as it would otherwise never advance, and i + 13 <= size keeps the bytes read and patched
  // below within the buffer.
  for (size_t i = 0; i + 13 <= config.size() && config[i] != 0; i += config[i])
    if (config[i] == 13 && config[i + 1] == 0x24 && config[i + 2] == 0x07 && config[i + 3] == zelvo_emu::UVC15_EU_ID) {
      // The bitmap is three bytes at offset 7, lowest first. The value 0x090140 used by the test
      // below becomes 40 01 09.
      for (size_t b = 0; b < 3; ++b) config[i + 7 + b] = uint8_t(bits >> (8 * b));
      return s;
    }
  // Without this a missing descriptor would go unnoticed and the test would run on an unpatched
  // camera.
  ADD_FAILURE() << "the UVC 1.5 camera has no encoding unit descriptor";
  return s;
}

// Compares the full encoding unit with one that advertises four controls. Both must list all 20
// encoding unit controls; only presence, and with it the requests a query sends, may differ.
TEST(EncodingUnitDiscovery, ControlsFollowTheEncodingUnitsBitmap) {
  zelvo_test::camera_bench bench;
  if (!bench.start()) GTEST_SKIP() << "needs the umockdev preload";
  // Average bit rate (selector 0x07, D6), peak bit rate (0x09, D8), QP range
  // (0x11, D16), error resiliency (0x14, D19): bits of every byte.
  const uint32_t thin = 1u << 6 | 1u << 8 | 1u << 16 | 1u << 19;
  zelvo_emu::Device &full = bench.add(zelvo_emu::uvc15_camera());
  zelvo_emu::Device &partial = bench.add(uvc15_with_eu_bitmap(thin));
  ASSERT_TRUE(bench.init());

  std::set<std::string> eu_controls;
  for (const zelvo_control_desc &d : all_descs())
    if (d.entity == ZELVO_CONTROL_ENTITY_ENCODING_UNIT) eu_controls.insert(d.name);
  // Bits D0 to D19 give 20 controls, which also matches selectors 0x01 to 0x14 in the loop below.
  ASSERT_EQ(eu_controls.size(), 20u);
  const std::set<std::string> thin_present = {"eu_average_bitrate", "eu_peak_bitrate", "eu_qp_range",
                                              "eu_error_resiliency"};
  struct {
    zelvo_emu::Device *cam;
    const std::set<std::string> &present;
    std::set<uint8_t> asked;  // the selectors a query sends to the encoding unit
  } cases[] = {
      {&full, eu_controls, {}},
      {&partial, thin_present, {0x07, 0x09, 0x11, 0x14}},
  };
  // The full camera is asked about every selector, 0x01 to 0x14. Filling the set here saves
  // writing the 20 values into the table.
  for (uint8_t sel = 0x01; sel <= 0x14; ++sel) cases[0].asked.insert(sel);

  for (auto &c : cases) {
    SCOPED_TRACE(c.cam == &full ? "every control" : "four controls");
    zelvo_device_handle *devh = nullptr;
    ASSERT_TRUE(bench.hold_open(*c.cam, &devh));
    c.cam->clear_control_log();
    listing l = list(devh, 0);
    ASSERT_EQ(l.result, ZELVO_SUCCESS);
    EXPECT_TRUE(c.cam->control_log().empty());
    std::set<std::string> listed, present;
    for (const zelvo_control_info &info : l.controls) {
      if (info.desc->entity != ZELVO_CONTROL_ENTITY_ENCODING_UNIT) continue;
      listed.insert(info.desc->name);
      if (info.present) present.insert(info.desc->name);
      EXPECT_EQ(info.unit_id, zelvo_emu::UVC15_EU_ID) << info.desc->name;
    }
    EXPECT_EQ(listed, eu_controls);
    EXPECT_EQ(present, c.present);

    // A query asks the encoding unit about the advertised controls only, and
    // reads their answers.
    l = list(devh, 1);
    ASSERT_EQ(l.result, ZELVO_SUCCESS);
    std::set<uint8_t> asked;
    // Keeps only class requests to the encoding unit on the control interface; the query also asks
    // the other entities. Collecting selectors in a set drops the repeats, since each control gets
    // several requests.
    for (const ControlRecord &r : c.cam->control_log())
      if ((r.setup.bmRequestType & 0x7F) == 0x21 && r.setup.entity() == zelvo_emu::UVC15_EU_ID &&
          r.setup.interface() == zelvo_emu::DEFAULT_VC_IF)
        asked.insert(r.setup.selector());
    EXPECT_EQ(asked, c.asked);
    // Points into l.controls, so l must not be assigned again while it is in use. Average bit rate
    // is present on both cameras, so the same answers are expected in both rounds.
    const zelvo_control_info *bitrate = l.find("eu_average_bitrate");
    ASSERT_NE(bitrate, nullptr);
    const uint32_t all = ZELVO_CONTROL_HAS_INFO | ZELVO_CONTROL_HAS_MIN | ZELVO_CONTROL_HAS_MAX |
                         ZELVO_CONTROL_HAS_RES | ZELVO_CONTROL_HAS_DEF;
    EXPECT_EQ(bitrate->answered, all);
    EXPECT_EQ(bitrate->capabilities, ZELVO_CONTROL_CAP_GET | ZELVO_CONTROL_CAP_SET);
    EXPECT_EQ(bitrate->min[0], 64000);
    EXPECT_EQ(bitrate->max[0], 4000000);
    EXPECT_EQ(bitrate->res[0], 1000);
    EXPECT_EQ(bitrate->def[0], 2000000);
    // The control that separates the two cameras: its bit D7 is set on the full one and clear on
    // the other, where it is listed with no answers.
    const zelvo_control_info *cpb = l.find("eu_cpb_size");
    ASSERT_NE(cpb, nullptr);
    EXPECT_EQ(cpb->answered, c.present.count("eu_cpb_size") ? all : 0u);
  }
}

}  // namespace
