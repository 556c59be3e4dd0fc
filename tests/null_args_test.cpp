// Every exported function called with NULL for its pointers: release
// functions do nothing, the others refuse with ZELVO_ERROR_INVALID_PARAM (or
// answer NULL or 0), and nothing crashes. The list is checked against the
// shared library's exported symbols, so a new function can't be left out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>

#include "libzelvo/libzelvo.h"
#include "open_camera.h"

namespace {

// Sits at namespace scope, so the captureless lambdas that ROW makes can name it without a
// capture.
constexpr zelvo_error INVALID = ZELVO_ERROR_INVALID_PARAM;

using check = std::function<void()>;

// Stringizes the function's name as the key and wraps the rest in a captureless lambda, so
// ROW(zelvo_exit, zelvo_exit(nullptr)) becomes {"zelvo_exit", [] { zelvo_exit(nullptr); }}. The
// body is variadic because commas inside braces, as in a packet's initializer, would otherwise
// split it into several macro arguments. The key must be the exact symbol name, since the export
// test compares it with what nm prints.
#define ROW(fn, ...) {#fn, [] { __VA_ARGS__; }}

// The typed controls: the getter with a NULL handle and NULL outputs, the
// setter with a NULL handle.
#define ZELVO_NULL_OUT_(type, name, offset) (type *)nullptr
// A zero cast to the field's own type. The value doesn't matter: the NULL handle has to be refused
// whatever the setter is given.
#define ZELVO_ZERO_IN_(type, name, offset) (type)0
// Makes two rows for a control, one for its getter and one for its setter, with one argument for
// each field in the variadic part. It ends in a comma, which is why the use of ZELVO_CONTROLS
// inside the table has none after it. The entity, selector and length come with the list's entries
// and are not used here.
#define ZELVO_CONTROL_ROWS_(entity, stem, selector, length, ...)                                             \
  ROW(zelvo_get_##stem,                                                                                     \
      EXPECT_EQ(zelvo_get_##stem(nullptr, ZELVO_PP_MAP(ZELVO_NULL_OUT_, __VA_ARGS__), ZELVO_GET_CUR), INVALID)), \
      ROW(zelvo_set_##stem, EXPECT_EQ(zelvo_set_##stem(nullptr, ZELVO_PP_MAP(ZELVO_ZERO_IN_, __VA_ARGS__)), INVALID)),

// The single list behind two tests: one compares its keys with the exported symbols, the other
// runs its bodies. It is built on the first call and handed out by reference, and building it runs
// none of the checks.
const std::map<std::string, check> &table() {
  // A map, so rows run in the order of their names and not in the order written here. Two rows
  // under one name would leave just one of them, so a function's different NULL cases belong
  // together in one body, as the row for zelvo_free_device_list does.
  static const std::map<std::string, check> rows = {
      // Context, event thread, errors.
      ROW(zelvo_init, EXPECT_EQ(zelvo_init(nullptr, nullptr), INVALID)),
      ROW(zelvo_init_with_flags, EXPECT_EQ(zelvo_init_with_flags(nullptr, nullptr, 0), INVALID)),
      ROW(zelvo_wrap, EXPECT_EQ(zelvo_wrap(nullptr, 0, nullptr), INVALID)),
      ROW(zelvo_set_hotplug_callback, EXPECT_EQ(zelvo_set_hotplug_callback(nullptr, nullptr, nullptr, 0), INVALID)),
      ROW(zelvo_exit, zelvo_exit(nullptr)),
      ROW(zelvo_start_handler_thread, zelvo_start_handler_thread(nullptr)),
      ROW(_zelvo_handle_events, EXPECT_EQ(_zelvo_handle_events(nullptr), nullptr)),
      ROW(zelvo_perror, testing::internal::CaptureStderr(); zelvo_perror(ZELVO_ERROR_IO, nullptr);
          EXPECT_EQ(testing::internal::GetCapturedStderr(), "I/O error (-1)\n")),
      // Enumeration.
      ROW(zelvo_get_device_list, EXPECT_EQ(zelvo_get_device_list(nullptr, nullptr), INVALID)),
      ROW(zelvo_free_device_list, zelvo_free_device_list(nullptr, 1); zelvo_free_device_list(nullptr, 0)),
      ROW(zelvo_ref_device, zelvo_ref_device(nullptr)),
      ROW(zelvo_unref_device, zelvo_unref_device(nullptr)),
      ROW(zelvo_get_device, EXPECT_EQ(zelvo_get_device(nullptr), nullptr)),
      ROW(zelvo_find_device, EXPECT_EQ(zelvo_find_device(nullptr, nullptr, 0, 0, nullptr), INVALID)),
      ROW(zelvo_find_devices, EXPECT_EQ(zelvo_find_devices(nullptr, nullptr, 0, 0, nullptr), INVALID)),
      ROW(zelvo_get_bus_number, EXPECT_EQ(zelvo_get_bus_number(nullptr), 0)),
      ROW(zelvo_get_device_address, EXPECT_EQ(zelvo_get_device_address(nullptr), 0)),
      ROW(zelvo_get_device_descriptor, EXPECT_EQ(zelvo_get_device_descriptor(nullptr, nullptr), INVALID)),
      ROW(zelvo_free_device_descriptor, zelvo_free_device_descriptor(nullptr)),
      // Description building.
      ROW(zelvo_free_device_info, zelvo_free_device_info(nullptr)),
      ROW(zelvo_get_device_info, EXPECT_EQ(zelvo_get_device_info(nullptr, nullptr), INVALID)),
      ROW(zelvo_scan_control, EXPECT_EQ(zelvo_scan_control(nullptr, nullptr), INVALID)),
      ROW(zelvo_parse_vc, EXPECT_EQ(zelvo_parse_vc(nullptr, nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vc_header, EXPECT_EQ(zelvo_parse_vc_header(nullptr, nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vc_input_terminal, EXPECT_EQ(zelvo_parse_vc_input_terminal(nullptr, nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vc_selector_unit, EXPECT_EQ(zelvo_parse_vc_selector_unit(nullptr, nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vc_processing_unit,
          EXPECT_EQ(zelvo_parse_vc_processing_unit(nullptr, nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vc_extension_unit, EXPECT_EQ(zelvo_parse_vc_extension_unit(nullptr, nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vc_encoding_unit, EXPECT_EQ(zelvo_parse_vc_encoding_unit(nullptr, nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_scan_streaming, EXPECT_EQ(zelvo_scan_streaming(nullptr, nullptr, 1), INVALID)),
      ROW(zelvo_parse_vs, EXPECT_EQ(zelvo_parse_vs(nullptr, nullptr, nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vs_input_header, EXPECT_EQ(zelvo_parse_vs_input_header(nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vs_format_uncompressed,
          EXPECT_EQ(zelvo_parse_vs_format_uncompressed(nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vs_format_mjpeg, EXPECT_EQ(zelvo_parse_vs_format_mjpeg(nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vs_frame_format, EXPECT_EQ(zelvo_parse_vs_frame_format(nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vs_frame_uncompressed,
          EXPECT_EQ(zelvo_parse_vs_frame_uncompressed(nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vs_frame_frame, EXPECT_EQ(zelvo_parse_vs_frame_frame(nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vs_still_image_frame, EXPECT_EQ(zelvo_parse_vs_still_image_frame(nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vs_format_codec, EXPECT_EQ(zelvo_parse_vs_format_codec(nullptr, nullptr, 64), INVALID)),
      ROW(zelvo_parse_vs_frame_codec, EXPECT_EQ(zelvo_parse_vs_frame_codec(nullptr, nullptr, 64), INVALID)),
      // Open, close, claims, accessors.
      ROW(zelvo_open, EXPECT_EQ(zelvo_open(nullptr, nullptr), INVALID)),
      ROW(zelvo_close, zelvo_close(nullptr)),
      ROW(zelvo_free_devh, zelvo_free_devh(nullptr)),
      ROW(zelvo_claim_if, EXPECT_EQ(zelvo_claim_if(nullptr, 1), INVALID)),
      ROW(zelvo_release_if, EXPECT_EQ(zelvo_release_if(nullptr, 1), INVALID)),
      ROW(zelvo_already_open, EXPECT_EQ(zelvo_already_open(nullptr, nullptr), 0)),
      ROW(zelvo_num_devices, EXPECT_EQ(zelvo_num_devices(nullptr), 0)),
      ROW(zelvo_get_libusb_handle, EXPECT_EQ(zelvo_get_libusb_handle(nullptr), nullptr)),
      ROW(zelvo_get_input_terminals, EXPECT_EQ(zelvo_get_input_terminals(nullptr), nullptr)),
      ROW(zelvo_get_output_terminals, EXPECT_EQ(zelvo_get_output_terminals(nullptr), nullptr)),
      ROW(zelvo_get_camera_terminal, EXPECT_EQ(zelvo_get_camera_terminal(nullptr), nullptr)),
      ROW(zelvo_get_selector_units, EXPECT_EQ(zelvo_get_selector_units(nullptr), nullptr)),
      ROW(zelvo_get_processing_units, EXPECT_EQ(zelvo_get_processing_units(nullptr), nullptr)),
      ROW(zelvo_get_extension_units, EXPECT_EQ(zelvo_get_extension_units(nullptr), nullptr)),
      ROW(zelvo_get_encoding_units, EXPECT_EQ(zelvo_get_encoding_units(nullptr), nullptr)),
      ROW(zelvo_get_format_descs, EXPECT_EQ(zelvo_get_format_descs(nullptr), nullptr)),
      // Status.
      ROW(zelvo_set_status_callback, zelvo_set_status_callback(nullptr, nullptr, nullptr)),
      ROW(zelvo_set_button_callback, zelvo_set_button_callback(nullptr, nullptr, nullptr)),
      ROW(_zelvo_status_callback, _zelvo_status_callback(nullptr)),
      ROW(zelvo_process_status_xfer, zelvo_process_status_xfer(nullptr, nullptr)),
      ROW(zelvo_process_control_status, unsigned char packet[8] = {1, 2, 3, 0, 0, 0, 0, 0};
          zelvo_process_control_status(nullptr, nullptr, 8); zelvo_process_control_status(nullptr, packet, 8)),
      ROW(zelvo_process_streaming_status, unsigned char packet[8] = {2, 1, 0, 1, 0, 0, 0, 0};
          zelvo_process_streaming_status(nullptr, nullptr, 8); zelvo_process_streaming_status(nullptr, packet, 8)),
      // Generic controls.
      ROW(zelvo_get_ctrl_len, EXPECT_EQ(zelvo_get_ctrl_len(nullptr, 1, 2), INVALID)),
      ROW(zelvo_get_ctrl, EXPECT_EQ(zelvo_get_ctrl(nullptr, 1, 2, nullptr, 2, ZELVO_GET_CUR), INVALID)),
      ROW(zelvo_set_ctrl, EXPECT_EQ(zelvo_set_ctrl(nullptr, 1, 2, nullptr, 2), INVALID)),
      ROW(zelvo_get_power_mode, EXPECT_EQ(zelvo_get_power_mode(nullptr, nullptr, ZELVO_GET_CUR), INVALID)),
      ROW(zelvo_set_power_mode, EXPECT_EQ(zelvo_set_power_mode(nullptr, ZELVO_VC_VIDEO_POWER_MODE_FULL), INVALID)),
      ZELVO_CONTROLS(ZELVO_CONTROL_ROWS_)
      // Control discovery.
      ROW(zelvo_control_descs, EXPECT_NE(zelvo_control_descs(nullptr), nullptr)),
      ROW(zelvo_find_control_desc, EXPECT_EQ(zelvo_find_control_desc(nullptr), nullptr)),
      ROW(zelvo_list_controls, EXPECT_EQ(zelvo_list_controls(nullptr, 1, nullptr, nullptr), INVALID)),
      ROW(zelvo_get_control_info, EXPECT_EQ(zelvo_get_control_info(nullptr, nullptr, nullptr), INVALID)),
      ROW(zelvo_get_control_value,
          EXPECT_EQ(zelvo_get_control_value(nullptr, nullptr, nullptr, 1, ZELVO_GET_CUR), INVALID)),
      ROW(zelvo_set_control_value, EXPECT_EQ(zelvo_set_control_value(nullptr, nullptr, nullptr, 1), INVALID)),
      ROW(zelvo_control_aliases, EXPECT_NE(zelvo_control_aliases(nullptr), nullptr)),
      ROW(zelvo_apply_control_value,
          EXPECT_EQ(zelvo_apply_control_value(nullptr, nullptr, nullptr, 1, nullptr, nullptr, 0), INVALID)),
      ROW(zelvo_control_value_by_name, EXPECT_EQ(zelvo_control_value_by_name(nullptr, nullptr, nullptr), INVALID)),
      ROW(zelvo_list_control_values,
          EXPECT_EQ(zelvo_list_control_values(nullptr, nullptr, nullptr, nullptr), INVALID)),
      ROW(zelvo_find_extension_unit, EXPECT_EQ(zelvo_find_extension_unit(nullptr, nullptr), nullptr)),
      // Formats and negotiation.
      ROW(_format_covers_guid, EXPECT_EQ(_format_covers_guid(ZELVO_FRAME_FORMAT_YUYV, nullptr), 0)),
      ROW(_format_from_guid, EXPECT_EQ(_format_from_guid(nullptr), ZELVO_FRAME_FORMAT_ANY)),
      ROW(zelvo_get_frame_format, EXPECT_EQ(zelvo_get_frame_format(nullptr), ZELVO_FRAME_FORMAT_ANY)),
      ROW(zelvo_frame_format_matches, EXPECT_EQ(zelvo_frame_format_matches(ZELVO_FRAME_FORMAT_ANY, nullptr), 0)),
      ROW(zelvo_find_frame_desc, EXPECT_EQ(zelvo_find_frame_desc(nullptr, 1, 1), nullptr)),
      ROW(zelvo_query_stream_ctrl, EXPECT_EQ(zelvo_query_stream_ctrl(nullptr, nullptr, 1, ZELVO_GET_CUR), INVALID)),
      ROW(zelvo_probe_stream_ctrl, EXPECT_EQ(zelvo_probe_stream_ctrl(nullptr, nullptr), INVALID)),
      ROW(zelvo_get_stream_ctrl_format_size,
          EXPECT_EQ(zelvo_get_stream_ctrl_format_size(nullptr, nullptr, ZELVO_FRAME_FORMAT_ANY, 640, 480, 30), INVALID)),
      ROW(zelvo_query_still_ctrl, EXPECT_EQ(zelvo_query_still_ctrl(nullptr, nullptr, 1, ZELVO_GET_CUR), INVALID)),
      ROW(zelvo_probe_still_ctrl, EXPECT_EQ(zelvo_probe_still_ctrl(nullptr, nullptr), INVALID)),
      ROW(zelvo_get_still_ctrl_format_size,
          EXPECT_EQ(zelvo_get_still_ctrl_format_size(nullptr, nullptr, nullptr, 640, 480), INVALID)),
      ROW(zelvo_trigger_still, EXPECT_EQ(zelvo_trigger_still(nullptr, nullptr), INVALID)),
      // Streams.
      ROW(zelvo_stream_open_ctrl, EXPECT_EQ(zelvo_stream_open_ctrl(nullptr, nullptr, nullptr), INVALID)),
      ROW(zelvo_stream_ctrl, EXPECT_EQ(zelvo_stream_ctrl(nullptr, nullptr), INVALID)),
      ROW(zelvo_stream_start, EXPECT_EQ(zelvo_stream_start(nullptr, nullptr, nullptr, 0), INVALID)),
      ROW(zelvo_stream_start_iso, EXPECT_EQ(zelvo_stream_start_iso(nullptr, nullptr, nullptr), INVALID)),
      ROW(zelvo_stream_get_frame, EXPECT_EQ(zelvo_stream_get_frame(nullptr, nullptr, 0), INVALID)),
      ROW(zelvo_stream_stop, EXPECT_EQ(zelvo_stream_stop(nullptr), INVALID)),
      ROW(zelvo_stream_close, zelvo_stream_close(nullptr)),
      ROW(zelvo_start_streaming, EXPECT_EQ(zelvo_start_streaming(nullptr, nullptr, nullptr, nullptr, 0), INVALID)),
      ROW(zelvo_start_iso_streaming, EXPECT_EQ(zelvo_start_iso_streaming(nullptr, nullptr, nullptr, nullptr), INVALID)),
      ROW(zelvo_stop_streaming, zelvo_stop_streaming(nullptr)),
      ROW(zelvo_find_frame_desc_stream, EXPECT_EQ(zelvo_find_frame_desc_stream(nullptr, 1, 1), nullptr)),
      ROW(zelvo_stream_get_info, EXPECT_EQ(zelvo_stream_get_info(nullptr, nullptr), INVALID)),
      // Capture times.
      ROW(zelvo_stream_get_clock_state, EXPECT_EQ(zelvo_stream_get_clock_state(nullptr, nullptr), INVALID)),
      ROW(zelvo_stream_set_header_log, EXPECT_EQ(zelvo_stream_set_header_log(nullptr, 4), INVALID)),
      ROW(zelvo_stream_get_header_log, EXPECT_EQ(zelvo_stream_get_header_log(nullptr, nullptr, nullptr), INVALID)),
      ROW(zelvo_stream_set_drop_flagged, EXPECT_EQ(zelvo_stream_set_drop_flagged(nullptr, 1), INVALID)),
      ROW(zelvo_stream_get_stats, EXPECT_EQ(zelvo_stream_get_stats(nullptr, nullptr), INVALID)),
      ROW(zelvo_stream_set_end_callback, EXPECT_EQ(zelvo_stream_set_end_callback(nullptr, nullptr, nullptr), INVALID)),
      // Request time limits, stalls, quirks.
      ROW(zelvo_set_request_timeout, EXPECT_EQ(zelvo_set_request_timeout(nullptr, 100), INVALID)),
      ROW(zelvo_get_request_timeout, EXPECT_EQ(zelvo_get_request_timeout(nullptr), 0u)),
      ROW(zelvo_set_explain_stalls, EXPECT_EQ(zelvo_set_explain_stalls(nullptr, 1), INVALID)),
      ROW(zelvo_get_last_request_error, EXPECT_EQ(zelvo_get_last_request_error(nullptr, nullptr), INVALID)),
      ROW(zelvo_add_quirk, EXPECT_EQ(zelvo_add_quirk(nullptr), INVALID)),
      ROW(zelvo_get_quirks, EXPECT_EQ(zelvo_get_quirks(nullptr), 0u)),
      // Frames and conversions.
      ROW(zelvo_free_frame, zelvo_free_frame(nullptr)),
      ROW(zelvo_ensure_frame_size, EXPECT_EQ(zelvo_ensure_frame_size(nullptr, 16), INVALID)),
      ROW(zelvo_duplicate_frame, EXPECT_EQ(zelvo_duplicate_frame(nullptr, nullptr), INVALID)),
      ROW(zelvo_yuyv2rgb, EXPECT_EQ(zelvo_yuyv2rgb(nullptr, nullptr), INVALID)),
      ROW(zelvo_yuyv2bgr, EXPECT_EQ(zelvo_yuyv2bgr(nullptr, nullptr), INVALID)),
      ROW(zelvo_uyvy2rgb, EXPECT_EQ(zelvo_uyvy2rgb(nullptr, nullptr), INVALID)),
      ROW(zelvo_uyvy2bgr, EXPECT_EQ(zelvo_uyvy2bgr(nullptr, nullptr), INVALID)),
      ROW(zelvo_yuyv2y, EXPECT_EQ(zelvo_yuyv2y(nullptr, nullptr), INVALID)),
      ROW(zelvo_yuyv2uv, EXPECT_EQ(zelvo_yuyv2uv(nullptr, nullptr), INVALID)),
      ROW(zelvo_any2rgb, EXPECT_EQ(zelvo_any2rgb(nullptr, nullptr), INVALID)),
      ROW(zelvo_any2bgr, EXPECT_EQ(zelvo_any2bgr(nullptr, nullptr), INVALID)),
      ROW(zelvo_mjpeg2rgb, EXPECT_EQ(zelvo_mjpeg2rgb(nullptr, nullptr), INVALID)),
      ROW(zelvo_mjpeg2gray, EXPECT_EQ(zelvo_mjpeg2gray(nullptr, nullptr), INVALID)),
      // Diagnostics print their refusal to the stream given (or stderr).
      ROW(zelvo_print_stream_ctrl, zelvo_print_stream_ctrl(nullptr, nullptr)),
      ROW(zelvo_print_diag, testing::internal::CaptureStderr(); zelvo_print_diag(nullptr, nullptr);
          EXPECT_EQ(testing::internal::GetCapturedStderr(), "zelvo_print_diag: Device not configured!\n")),
      ROW(zelvo_print_frameformats, testing::internal::CaptureStdout(); zelvo_print_frameformats(nullptr);
          EXPECT_EQ(testing::internal::GetCapturedStdout(), "zelvo_print_frameformats: Device not configured!\n")),
  };
  return rows;
}

// Exported functions that take no pointer at all, or none they must follow.
const std::set<std::string> kNoPointers = {"zelvo_strerror", "_get_format_entry", "zelvo_allocate_frame",
                                           "zelvo_request_error_text"};

// Asks nm for the library's dynamic symbols and keeps the functions. Each failure on the way, from
// a shell that won't start to an nm that finds nothing, ends in an empty set, which the caller has
// to treat as an error.
std::set<std::string> exported_functions() {
  std::set<std::string> names;
  // The single quotes keep a library path with spaces together as one argument for the shell that
  // popen starts.
  const std::string cmd = std::string("nm -D --defined-only '") + ZELVO_SHARED_LIBRARY + "'";
  // NULL here means that the pipe or the process could not be made. A missing nm still gives a
  // valid pipe, just one without symbol lines.
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char type = 0;
    // One byte more than the 399 characters the scan below may store, for the closing NUL.
    char name[400];
    unsigned long long addr = 0;
    // A line such as "0000000000012a40 T zelvo_init" fills all three fields and is kept. 'T' marks
    // a global symbol in the code section, so exported data, weak symbols and lines of another
    // shape drop out.
    if (std::sscanf(line, "%llx %c %399s", &addr, &type, name) == 3 && type == 'T') names.insert(name);
  }
  // The exit status is not looked at: an nm that failed shows up as missing names.
  pclose(p);
  return names;
}

// Compares the two lists in both directions, so that neither a new export without a row nor a row
// whose function is no longer exported goes unnoticed.
TEST(NullArguments, EveryExportedFunctionIsInTheTable) {
  const std::set<std::string> exported = exported_functions();
  // With an empty set the first loop below would pass without looking at anything, and the second
  // would report each row in turn. Stopping here gives the one real cause.
  ASSERT_FALSE(exported.empty()) << "nm found no functions in " << ZELVO_SHARED_LIBRARY;
  // A name may be in the table or in kNoPointers. Adding it to the latter takes it out of the NULL
  // calls, so that is right just for functions with no pointer to follow.
  for (const std::string &name : exported)
    EXPECT_TRUE(table().count(name) || kNoPointers.count(name))
        << name << " is exported but has no NULL row: add one to the table";
  // The other direction covers the table alone. A stale name in kNoPointers would not be reported.
  for (const auto &row : table()) EXPECT_TRUE(exported.count(row.first)) << row.first << " is not exported";
}

// Runs the rows one after another in this process. Rows for release functions hold no expectation
// and pass by returning; a crash would end the run, and the rows after it in name order would not
// be reached.
TEST(NullArguments, RefusedOrIgnoredWithoutACrash) {
  for (const auto &row : table()) {
    // The expectations sit inside lambdas built by macros, so the trace tells which function a
    // failure belongs to.
    SCOPED_TRACE(row.first);
    row.second();
  }
}

// Values outside an enumeration, as a C caller may pass any int: refused,
// and the sanitizer build sees no invalid enumeration load. The calls go
// through the C signature with an int, as a C caller's do, so that the test
// itself never holds such a value in an enumeration variable.
template <typename R, typename... A>
auto with_ints(R (*fn)(A...)) {
  // Rebuilds the parameter list with int32_t in place of each enumeration and leaves other types
  // and the return type alone: a function taking (zelvo_frame_format, const uint8_t *) is called
  // as one taking (int32_t, const uint8_t *). This relies on the platform passing these
  // enumerations the way it passes a 32-bit int.
  return reinterpret_cast<R (*)(std::conditional_t<std::is_enum<A>::value, int32_t, A>...)>(fn);
}

// Takes values just below and at the end of the format list, some beyond it and both limits of
// int32_t. Each goes through a conversion, a copy, the lookups and the error text.
TEST(NullArguments, EnumerationValuesOutOfRange) {
  for (int32_t raw : {-1, int32_t(ZELVO_FRAME_FORMAT_COUNT), 31, 32, 1000, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(raw);
    zelvo_frame in{};
    // Puts the four bytes in place without converting them to the enumeration type. The field has
    // to be four bytes wide for this to fill it exactly.
    std::memcpy(&in.frame_format, &raw, sizeof raw);
    in.width = 2;
    in.height = 2;
    // Two by two pixels at two bytes each are 8 bytes, so size and data fit a YUYV image and the
    // format value is what remains to be refused.
    uint8_t pixels[8] = {};
    in.data = pixels;
    in.data_size = sizeof pixels;
    // One output frame serves the five calls for this value, and a new one is made for the next
    // value.
    zelvo_frame *out = zelvo_allocate_frame(0);
    // The converters for any format look at the value to choose a conversion and answer that they
    // have none, while the two below, made for one input format, call the same frame an invalid
    // parameter.
    EXPECT_EQ(zelvo_any2rgb(&in, out), ZELVO_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(zelvo_any2bgr(&in, out), ZELVO_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(zelvo_yuyv2rgb(&in, out), INVALID);
    EXPECT_EQ(zelvo_mjpeg2rgb(&in, out), INVALID);
    // A copy doesn't need to understand the format, so it has to succeed where the conversions
    // refuse.
    EXPECT_EQ(zelvo_duplicate_frame(&in, out), ZELVO_SUCCESS);
    int32_t copied;
    // Read back as raw bytes for the same reason it was written so: loading the field as an
    // enumeration would be the invalid load the sanitizer looks for.
    std::memcpy(&copied, &out->frame_format, sizeof copied);
    EXPECT_EQ(copied, raw) << "a copy keeps the value it was given";
    zelvo_free_frame(out);
    EXPECT_EQ(with_ints(&_get_format_entry)(raw), nullptr);
    // A genuine YUY2 format GUID in wire order, so the 0 expected below can't be put down to a
    // malformed GUID.
    const uint8_t guid[16] = {'Y', 'U', 'Y', '2', 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71};
    EXPECT_EQ(with_ints(&_format_covers_guid)(raw, guid), 0);
    // With NULL pointers the answer is the invalid parameter. The same call on an open camera, in
    // the last test, answers ZELVO_ERROR_INVALID_MODE for a bad format.
    EXPECT_EQ(with_ints(&zelvo_get_stream_ctrl_format_size)(nullptr, nullptr, raw, 640, 480, 30), INVALID);
    // ZELVO_ERROR_IO is -1, the first value of the list, and has a text of its own, so that value
    // is left out of this check.
    if (raw != ZELVO_ERROR_IO) {
      EXPECT_STREQ(with_ints(&zelvo_strerror)(raw), "Unknown error");
    }
  }
}

// With a real handle, a getter with NULL outputs is refused before any
// request goes out: the answer would have nowhere to go. Likewise generic
// access with a NULL buffer and the power mode without an output.
TEST(NullArguments, OutputsOfAnOpenCameraRefusedWithoutARequest) {
  // The emulated camera can't be opened without the preload, so the test is skipped there and not
  // failed.
  if (!zelvo_emu::Bench::available()) GTEST_SKIP() << "needs the umockdev preload";
  zelvo_test::open_camera camera;
  ASSERT_TRUE(camera.open(zelvo_emu::default_camera()));
  zelvo_device_handle *devh = camera.devh();
  // The camera must have both the terminal and the unit. Otherwise a getter might fail for want of
  // its entity, and the result would say nothing about the NULL outputs.
  ASSERT_NE(zelvo_get_camera_terminal(devh), nullptr);
  ASSERT_NE(zelvo_get_processing_units(devh), nullptr);
// Like the getter rows of the table, but the handle is a parameter, because it is known only at
// run time and a captureless lambda can't hold it. The macro is undefined again once the array is
// built.
#define ZELVO_GETTER_ROW_(entity, stem, selector, length, ...) \
  {#stem, [](zelvo_device_handle *h) { return zelvo_get_##stem(h, ZELVO_PP_MAP(ZELVO_NULL_OUT_, __VA_ARGS__), ZELVO_GET_CUR); }},
  // Captureless lambdas convert to plain function pointers, so the pairs need no std::function.
  // The entries' trailing commas are allowed in the initializer.
  const std::pair<const char *, zelvo_error (*)(zelvo_device_handle *)> getters[] = {ZELVO_CONTROLS(ZELVO_GETTER_ROW_)};
#undef ZELVO_GETTER_ROW_
  for (const auto &g : getters) EXPECT_EQ(g.second(devh), INVALID) << g.first;
  // The length of 2 claims a buffer that isn't there, so the refusal must come from the pointer
  // and not from an empty transfer.
  EXPECT_EQ(zelvo_get_ctrl(devh, 1, 2, nullptr, 2, ZELVO_GET_CUR), INVALID);
  EXPECT_EQ(zelvo_set_ctrl(devh, 1, 2, nullptr, 2), INVALID);
  EXPECT_EQ(zelvo_get_power_mode(devh, nullptr, ZELVO_GET_CUR), INVALID);
  // An error code alone could also come from a camera that turned the request down. The empty log
  // shows that the refusal was made on the host, and also that opening the camera left no control
  // request in it.
  EXPECT_TRUE(camera.cam().control_log().empty()) << camera.cam().control_log().size() << " requests went out";

  // A format value outside the enumeration negotiates nothing.
  zelvo_stream_ctrl_block ctrl{};
  // Handle and block are valid here, so the format is what gets judged: 1000 lies above the
  // enumeration and -7 below it. The log has already been read, so these two calls have no part in
  // that check.
  EXPECT_EQ(with_ints(&zelvo_get_stream_ctrl_format_size)(devh, &ctrl, 1000, 640, 480, 30), ZELVO_ERROR_INVALID_MODE);
  EXPECT_EQ(with_ints(&zelvo_get_stream_ctrl_format_size)(devh, &ctrl, -7, 640, 480, 30), ZELVO_ERROR_INVALID_MODE);
}

}  // namespace
