// Values by name checked against the camera: integers clamped to the
// camera's range and rounded to its step, menu values it does not offer and
// get-only controls refused with nothing sent, V4L2 names with V4L2's menu
// numbering, the offered menu entries, and "disabled" following the
// automatic modes. The camera here states its ranges as a typical webcam
// does; the emulator refuses out-of-range writes as such a camera would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera_bench.h"
#include "emu.h"
#include "libzelvo/libzelvo.h"

namespace {

using zelvo_emu::Bytes;

constexpr uint8_t kCt = 1, kPu = 2, kOt = 3;

Bytes le(int64_t v, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A webcam: AE mode (manual and aperture priority only), AE priority,
// exposure, focus and auto focus, pan/tilt, privacy; brightness with a step
// of 4, white balance and its automatic mode, power line frequency without
// "auto" (UVC 1.1), the analog lock status (get-only).
zelvo_emu::DeviceSpec webcam() {
  zelvo_emu::ConfigBuilder c;
  c.config().iad(0, 2).vc_interface(0).vc_header(0x0110, 48000000, {1});
  c.camera_terminal(kCt, {0x2E, 0x08, 0x06});
  c.processing_unit(kPu, kCt, {0x41, 0x14, 0x02});
  c.output_terminal(kOt, kPu);
  c.vs_interface(1, 0).vs_input_header(0x81, kOt).format_uncompressed(1, zelvo_emu::uvc::GUID_YUY2).frame(
      {1, 640, 480, {333333}});
  c.vs_interface(1, 1).iso_endpoint(0x81, 0x0400);
  zelvo_emu::DeviceDescriptor d;
  d.idProduct = 0x0E01;
  zelvo_emu::DeviceSpec s = zelvo_emu::DeviceSpec::from_bytes(d.bytes(), c.build());
  s.with_strings("Zelvo", "Webcam", "VALUES1");
  s.controls = {
      {kCt, 0x02, {0x08}, {0x01}, {0x08}, {0x09}, {0x08}, 0x03, true},            // AE mode
      {kCt, 0x03, {0x00}, {0x00}, {0x01}, {0x01}, {0x00}, 0x03},                  // AE priority
      {kCt, 0x04, le(156, 4), le(3, 4), le(2047, 4), le(1, 4), le(156, 4), 0x0B},  // exposure
      {kCt, 0x08, {0x01}, {0x00}, {0x01}, {0x01}, {0x01}, 0x03},                  // focus auto
      {kCt, 0x06, le(10, 2), le(0, 2), le(250, 2), le(5, 2), le(10, 2), 0x0B},    // focus
      {kCt, 0x0D, cat({le(0, 4), le(7200, 4)}), cat({le(-180000, 4), le(-180000, 4)}),
       cat({le(180000, 4), le(180000, 4)}), cat({le(3600, 4), le(3600, 4)}), cat({le(0, 4), le(0, 4)}), 0x03, false,
       {4, 4}},                                                                   // pan/tilt
      {kCt, 0x11, {0x00}, {0x00}, {0x01}, {0x01}, {0x00}, 0x03},                  // privacy
      {kPu, 0x02, le(0, 2), le(-64, 2), le(64, 2), le(4, 2), le(0, 2), 0x03},     // brightness
      {kPu, 0x0B, {0x01}, {0x00}, {0x01}, {0x01}, {0x01}, 0x03},                  // white balance auto
      {kPu, 0x0A, le(4600, 2), le(2800, 2), le(6500, 2), le(10, 2), le(4600, 2), 0x0B},  // white balance
      {kPu, 0x05, {0x01}, {0x00}, {0x02}, {0x01}, {0x01}, 0x03},                  // power line frequency
      {kPu, 0x12, {0x00}, {}, {}, {}, {}, 0x01},                                  // analog lock status
  };
  s.auto_rules = {{kCt, 0x02, 0x02 | 0x08, kCt, 0x04}, {kCt, 0x08, 0x01, kCt, 0x06}, {kPu, 0x0B, 0x01, kPu, 0x0A}};
  return s;
}

class ControlValues : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bench_.start()) GTEST_SKIP() << "needs the umockdev preload";
    cam_ = &bench_.add(webcam());
    ASSERT_TRUE(bench_.init());
    ASSERT_TRUE(bench_.hold_open(*cam_, &devh_));
  }
  // The SET_CUR data stages the camera received since the log was cleared.
  std::vector<Bytes> writes() const {
    std::vector<Bytes> out;
    for (const zelvo_emu::ControlRecord &r : cam_->control_log())
      if (r.setup.bRequest == ZELVO_SET_CUR && !r.stalled) out.push_back(r.data);
    return out;
  }
  bool disabled(const char *name) {
    zelvo_control_info info;
    EXPECT_EQ(zelvo_get_control_info(devh_, name, &info), ZELVO_SUCCESS) << name;
    return (info.capabilities & ZELVO_CONTROL_CAP_DISABLED) != 0;
  }

  zelvo_test::camera_bench bench_;
  zelvo_emu::Device *cam_ = nullptr;
  zelvo_device_handle *devh_ = nullptr;
};

TEST_F(ControlValues, SetByNameClampsRoundsRefusesAndSaysWhatWasApplied) {
  struct row {
    const char *name;
    std::vector<int64_t> values;
    zelvo_error result;
    Bytes sent;                     // the data stage; empty: nothing sent
    std::vector<int64_t> applied;   // what the call says and a read by the same name gives
    const char *message;            // the refusal, or nullptr
  } rows[] = {
      // Clamped to min and max, rounded to the step from min (brightness: -64..64 by 4).
      {"brightness", {300}, ZELVO_SUCCESS, le(64, 2), {64}, nullptr},
      {"brightness", {-100}, ZELVO_SUCCESS, le(-64, 2), {-64}, nullptr},
      {"brightness", {7}, ZELVO_SUCCESS, le(8, 2), {8}, nullptr},
      {"brightness", {5}, ZELVO_SUCCESS, le(4, 2), {4}, nullptr},
      {"BrightNess", {-2}, ZELVO_SUCCESS, le(0, 2), {0}, nullptr},
      {"white balance temperature", {3333}, ZELVO_SUCCESS, le(3330, 2), {3330}, nullptr},
      // V4L2 names; pan and tilt are one field each of pan/tilt, the other kept.
      {"exposure_time_absolute", {5000}, ZELVO_SUCCESS, le(2047, 4), {2047}, nullptr},
      {"pan_absolute", {100000}, ZELVO_SUCCESS, cat({le(100800, 4), le(7200, 4)}), {100800}, nullptr},
      {"tilt_absolute", {-999999}, ZELVO_SUCCESS, cat({le(100800, 4), le(-180000, 4)}), {-180000}, nullptr},
      {"exposure_dynamic_framerate", {1}, ZELVO_SUCCESS, {0x01}, {1}, nullptr},
      // Menus: only what the camera offers; auto_exposure in V4L2's numbering.
      {"auto_exposure", {1}, ZELVO_SUCCESS, {0x01}, {1}, nullptr},
      {"auto_exposure", {3}, ZELVO_SUCCESS, {0x08}, {3}, nullptr},
      {"auto_exposure", {2}, ZELVO_ERROR_INVALID_PARAM, {}, {3},
       "auto_exposure: 2 (shutter priority) is not offered by this camera; it offers 1 (manual), 3 (aperture "
       "priority)"},
      {"auto_exposure", {0}, ZELVO_ERROR_INVALID_PARAM, {}, {3},
       "auto_exposure: 0 (auto) is not offered by this camera; it offers 1 (manual), 3 (aperture priority)"},
      {"ae_mode", {0x04}, ZELVO_ERROR_INVALID_PARAM, {}, {0x08},
       "ae_mode: 4 (shutter priority) is not offered by this camera; it offers 1 (manual), 8 (aperture priority)"},
      {"ae_mode", {0x09}, ZELVO_ERROR_INVALID_PARAM, {}, {0x08},
       "ae_mode: 9 is not offered by this camera; it offers 1 (manual), 8 (aperture priority)"},
      {"ae_mode", {0x01}, ZELVO_SUCCESS, {0x01}, {0x01}, nullptr},
      {"power_line_frequency", {3}, ZELVO_ERROR_INVALID_PARAM, {}, {1},
       "power_line_frequency: 3 (auto) is not offered by this camera; it offers 0 (disabled), 1 (50 Hz), 2 (60 Hz)"},
      {"power_line_frequency", {2}, ZELVO_SUCCESS, {0x02}, {2}, nullptr},
      // Get-only controls: refused, nothing sent.
      {"analog_video_lock_status", {1}, ZELVO_ERROR_ACCESS, {}, {0}, "analog_video_lock_status is read-only"},
      {"request_error_code", {0}, ZELVO_ERROR_ACCESS, {}, {0}, "request_error_code is read-only"},
      // A value its field cannot carry.
      {"privacy", {256}, ZELVO_ERROR_INVALID_PARAM, {}, {0},
       "privacy: 256 does not fit its 8-bit unsigned field privacy"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " = " + std::to_string(r.values[0]));
    cam_->clear_control_log();
    std::vector<int64_t> applied(r.values.size(), -12345);
    char message[200] = "untouched";
    EXPECT_EQ(zelvo_apply_control_value(devh_, r.name, r.values.data(), r.values.size(), applied.data(), message,
                                        sizeof message),
              r.result);
    const std::vector<Bytes> sent = writes();
    if (r.sent.empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_STREQ(message, r.message);
      EXPECT_EQ(applied, std::vector<int64_t>(r.values.size(), -12345)) << "written only on success";
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], r.sent);
      EXPECT_EQ(applied, r.applied);
      EXPECT_STREQ(message, "untouched");
    }
    // The camera took it (or kept what it had): a read by the same name says so.
    std::vector<int64_t> now(r.values.size(), 0);
    ASSERT_EQ(zelvo_get_control_value(devh_, r.name, now.data(), now.size(), ZELVO_GET_CUR), ZELVO_SUCCESS);
    EXPECT_EQ(now, r.applied);
  }
  // zelvo_set_control_value checks the same way, without saying what it applied.
  const int64_t big = 1000;
  EXPECT_EQ(zelvo_set_control_value(devh_, "brightness", &big, 1), ZELVO_SUCCESS);
  int64_t now = 0;
  EXPECT_EQ(zelvo_get_control_value(devh_, "brightness", &now, 1, ZELVO_GET_CUR), ZELVO_SUCCESS);
  EXPECT_EQ(now, 64);
  const int64_t shutter = 2;
  EXPECT_EQ(zelvo_set_control_value(devh_, "auto_exposure", &shutter, 1), ZELVO_ERROR_INVALID_PARAM);
  // The typed setters still send what they are given; this camera refuses it as a real one does.
  EXPECT_EQ(zelvo_set_brightness(devh_, 300), ZELVO_ERROR_PIPE);
  uint8_t code = 0;
  EXPECT_EQ(zelvo_get_request_error_code(devh_, &code, ZELVO_GET_CUR), ZELVO_SUCCESS);
  EXPECT_EQ(code, 0x04) << "out of range";
  // Off the step, and auto-exposure modes its GET_RES does not offer (one bit each).
  struct refused {
    const char *what;
    zelvo_error result;
  } typed[] = {{"brightness 6", zelvo_set_brightness(devh_, 6)},
               {"ae_mode shutter priority", zelvo_set_ae_mode(devh_, 0x04)},
               {"ae_mode manual + aperture priority", zelvo_set_ae_mode(devh_, 0x09)},
               {"ae_mode 0", zelvo_set_ae_mode(devh_, 0x00)}};
  for (const refused &t : typed) EXPECT_EQ(t.result, ZELVO_ERROR_PIPE) << t.what;
  EXPECT_EQ(zelvo_set_ae_mode(devh_, 0x01), ZELVO_SUCCESS);
  EXPECT_EQ(zelvo_set_brightness(devh_, -60), ZELVO_SUCCESS);
}

TEST_F(ControlValues, MenusListOnlyWhatTheCameraOffers) {
  struct row {
    const char *name;
    std::vector<std::pair<int64_t, std::string>> offered;
  } rows[] = {
      {"ae_mode", {{0x01, "manual"}, {0x08, "aperture priority"}}},
      {"auto_exposure", {{1, "manual"}, {3, "aperture priority"}}},
      {"power_line_frequency", {{0, "disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}},
      {"privacy", {{0, "open"}, {1, "closed"}}},
      {"focus_auto", {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    zelvo_control_value_name *values = nullptr;
    size_t n = 99;
    ASSERT_EQ(zelvo_list_control_values(devh_, r.name, &values, &n), ZELVO_SUCCESS);
    std::vector<std::pair<int64_t, std::string>> got;
    for (size_t i = 0; i < n; ++i) got.emplace_back(values[i].value, values[i].name);
    std::free(values);
    EXPECT_EQ(got, r.offered);
  }
  zelvo_control_value_name *values = nullptr;
  size_t n = 0;
  EXPECT_EQ(zelvo_list_control_values(devh_, "gain", &values, &n), ZELVO_ERROR_NOT_SUPPORTED) << "not advertised";
  EXPECT_EQ(zelvo_list_control_values(devh_, "nope", &values, &n), ZELVO_ERROR_NOT_FOUND);

  // The alias's info speaks its numbering: the offered range, a step of one.
  zelvo_control_info info;
  ASSERT_EQ(zelvo_get_control_info(devh_, "auto_exposure", &info), ZELVO_SUCCESS);
  EXPECT_STREQ(info.desc->name, "auto_exposure");
  EXPECT_EQ(info.min[0], 1);
  EXPECT_EQ(info.max[0], 3);
  EXPECT_EQ(info.def[0], 3);
  ASSERT_EQ(zelvo_get_control_info(devh_, "tilt_absolute", &info), ZELVO_SUCCESS);
  EXPECT_EQ(info.desc->field_count, 1u);
  EXPECT_EQ(info.min[0], -180000);
  EXPECT_EQ(info.res[0], 3600);
  EXPECT_EQ(info.min[1], 0);
}

TEST_F(ControlValues, DisabledFollowsTheAutomaticModes) {
  struct step {
    const char *mode;
    int64_t value;
    const char *governed;
    bool disabled;
  } steps[] = {
      {"ae_mode", 0x01, "exposure_abs", false},          {"auto_exposure", 3, "exposure_time_absolute", true},
      {"auto_exposure", 1, "exposure_abs", false},       {"focus_auto", 0, "focus_abs", false},
      {"focus_automatic_continuous", 1, "focus_absolute", true},
      {"white_balance_automatic", 0, "white_balance_temperature", false},
      {"white_balance_temperature_auto", 1, "white_balance_temperature", true},
  };
  EXPECT_TRUE(disabled("exposure_abs")) << "aperture priority at start";
  for (const step &s : steps) {
    SCOPED_TRACE(std::string(s.mode) + " = " + std::to_string(s.value));
    ASSERT_EQ(zelvo_set_control_value(devh_, s.mode, &s.value, 1), ZELVO_SUCCESS);
    EXPECT_EQ(disabled(s.governed), s.disabled);
    // The mode names what it governs.
    const zelvo_control_desc *mode = zelvo_find_control_desc(s.mode);
    ASSERT_NE(mode, nullptr);
    ASSERT_NE(mode->governs, nullptr);
    const zelvo_control_desc *governed = zelvo_find_control_desc(s.governed);
    const char *native = governed->alias_of ? governed->alias_of->name : governed->name;
    bool named = false;
    for (const char *const *g = mode->governs; *g; ++g) named |= std::strcmp(*g, native) == 0;
    EXPECT_TRUE(named) << native;
  }
}

TEST(ControlNames, OneSpellingRuleAndTheV4l2Names) {
  struct row {
    const char *name;
    const char *native;  // the library's row it reaches
    int field;
  } rows[] = {
      {"auto_exposure", "ae_mode", -1},
      {"Exposure-Time-Absolute", "exposure_abs", -1},
      {"exposure_dynamic_framerate", "ae_priority", -1},
      {"focus_absolute", "focus_abs", -1},
      {"focus automatic continuous", "focus_auto", -1},
      {"zoom_absolute", "zoom_abs", -1},
      {"pan_absolute", "pantilt_abs", 0},
      {"TILT_ABSOLUTE", "pantilt_abs", 1},
      {"white_balance_automatic", "white_balance_temperature_auto", -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const zelvo_control_desc *d = zelvo_find_control_desc(r.name);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->alias_of, nullptr);
    EXPECT_STREQ(d->alias_of->name, r.native);
    EXPECT_EQ(d->alias_of, zelvo_find_control_desc(r.native));
    EXPECT_EQ(d->alias_field, r.field);
    EXPECT_EQ(d->field_count, r.field < 0 ? d->alias_of->field_count : 1);
  }
  // The V4L2 names that are the library's own stay its own rows.
  for (const char *same : {"brightness", "contrast", "saturation", "hue", "gamma", "gain", "sharpness",
                           "backlight_compensation", "power_line_frequency", "white_balance_temperature",
                           "privacy"}) {
    const zelvo_control_desc *d = zelvo_find_control_desc(same);
    ASSERT_NE(d, nullptr) << same;
    EXPECT_EQ(d->alias_of, nullptr) << same;
  }
  EXPECT_EQ(zelvo_find_control_desc("BRIGHTNESS"), zelvo_find_control_desc("brightness"));
  EXPECT_EQ(zelvo_find_control_desc("white balance-temperature_AUTO"),
            zelvo_find_control_desc("white_balance_temperature_auto"));
  size_t aliases = 0;
  const zelvo_control_desc *table = zelvo_control_aliases(&aliases);
  ASSERT_GE(aliases, 9u);
  for (size_t i = 0; i < aliases; ++i) EXPECT_EQ(zelvo_find_control_desc(table[i].name), &table[i]);

  // Value names, in the named control's numbering.
  struct value_row {
    const char *control, *value;
    zelvo_error result;
    int64_t number;
  } values[] = {
      {"auto_exposure", "Manual", ZELVO_SUCCESS, 1},
      {"auto_exposure", "aperture_priority", ZELVO_SUCCESS, 3},
      {"auto_exposure", "auto", ZELVO_SUCCESS, 0},
      {"ae_mode", "APERTURE-priority", ZELVO_SUCCESS, 8},
      {"ae_mode", "Shutter Priority", ZELVO_SUCCESS, 4},
      {"power_line_frequency", "50 hz", ZELVO_SUCCESS, 1},
      {"digital_roi", "auto-focus", ZELVO_SUCCESS, 0x08},
      {"ae_mode", "bogus", ZELVO_ERROR_NOT_FOUND, -7},
      {"brightness", "manual", ZELVO_ERROR_NOT_FOUND, -7},
      {"nope", "manual", ZELVO_ERROR_NOT_FOUND, -7},
  };
  for (const value_row &v : values) {
    int64_t n = -7;
    EXPECT_EQ(zelvo_control_value_by_name(v.control, v.value, &n), v.result) << v.control << " " << v.value;
    EXPECT_EQ(n, v.number) << v.control << " " << v.value;
  }
  int64_t n = 0;
  EXPECT_EQ(zelvo_control_value_by_name(nullptr, "x", &n), ZELVO_ERROR_INVALID_PARAM);
  // Get-only in the standard, whatever the camera.
  for (const char *ro : {"request_error_code", "analog_video_lock_status", "analog_video_standard"})
    EXPECT_TRUE(zelvo_find_control_desc(ro)->read_only) << ro;
  EXPECT_FALSE(zelvo_find_control_desc("brightness")->read_only);
}

}  // namespace
