/*
 * The typed camera controls of libzelvo, as one table.
 *
 * Each row of ZELVO_CONTROLS is one control of the camera terminal (CT), the
 * first processing unit (PU), the first selector unit (SU), the VideoControl
 * interface itself (VC) or the first encoding unit (EU):
 *
 *   X(entity, stem, selector, length, field, ...)
 *
 * with one field per value of the control's data stage, in wire order, as
 * (C type, parameter name, byte offset). The type gives the field's width and
 * signedness. Every row becomes a getter
 *
 *   zelvo_error zelvo_get_<stem>(zelvo_device_handle *devh, <type> *<name>...,
 *                                zelvo_req_code req_code);
 *
 * and a setter
 *
 *   zelvo_error zelvo_set_<stem>(zelvo_device_handle *devh, <type> <name>...);
 *
 * declared in libzelvo.h. Adding a control is adding a row here, a line to
 * ZELVO_CONTROL_META below (its bmControls bit and the units of its fields),
 * and, when its values are codes or bitmaps, their names to
 * ZELVO_CONTROL_VALUE_NAMES; the library does not build while they disagree.
 * Control discovery (zelvo_control_descs, zelvo_list_controls) is built from
 * the three.
 *
 * Plain C99 preprocessor; included by libzelvo.h, not meant to be included on
 * its own.
 */
#ifndef LIBZELVO_CONTROLS_H
#define LIBZELVO_CONTROLS_H

/* Applies m to each parenthesised tuple of the arguments (1 to 6 of them),
 * separating the results by commas. */
#define ZELVO_PP_CAT(a, b) ZELVO_PP_CAT_(a, b)
/* The paste needs its own level because ## takes its operands as written, before macros in them
   are expanded. Going through ZELVO_PP_CAT expands them first, so ZELVO_PP_MAP_ and a count of 2
   give ZELVO_PP_MAP_2. Pasted directly, the result would be the meaningless name
   ZELVO_PP_MAP_ZELVO_PP_NARG. */
#define ZELVO_PP_CAT_(a, b) a##b
/* Counts its arguments by pushing the falling numbers to the right, so that the seventh place
   holds the count. Two tuples give t1, t2, 6, 5, 4, 3, 2, and the seventh is 2. The closing 0 is
   never the answer: with one argument it is what remains for the variadic part of ZELVO_PP_NARG_,
   which C99 wants non-empty. */
#define ZELVO_PP_NARG(...) ZELVO_PP_NARG_(__VA_ARGS__, 6, 5, 4, 3, 2, 1, 0)
/* Commas inside parentheses do not split macro arguments, so (uint16_t, blue, 0) counts as one.
   Six is the limit: with seven tuples n would be the seventh tuple itself and no ZELVO_PP_MAP_
   name would come out. A longer row needs another parameter here, a 7 in ZELVO_PP_NARG, and a
   seventh member in both families below. An empty list counts as 1, so a row needs at least one
   field. */
#define ZELVO_PP_NARG_(_1, _2, _3, _4, _5, _6, n, ...) n
/* Picks the family member by the number of tuples and passes it m and the tuples unchanged. m is
   handed over as a bare name, which is not expanded until a parenthesis follows it. m must not use
   ZELVO_PP_MAP itself, because the preprocessor does not expand a macro again inside its own
   expansion. */
#define ZELVO_PP_MAP(m, ...) ZELVO_PP_CAT(ZELVO_PP_MAP_, ZELVO_PP_NARG(__VA_ARGS__))(m, __VA_ARGS__)
/* There is no parenthesis around a because the tuple brings its own: m next to (uint8_t, mode, 0)
   reads as the call m(uint8_t, mode, 0) when the result is scanned again. So m must take exactly
   as many parameters as the tuple has items, which is three for the fields of ZELVO_CONTROLS. */
#define ZELVO_PP_MAP_1(m, a) m a
/* Commas stand between the results and not after the last, so the output fits a parameter list as
   it is. With ZELVO_CONTROL_OUT_PARAM_ and the fields of white_balance_component it gives uint16_t
   *blue, uint16_t *red. */
#define ZELVO_PP_MAP_2(m, a, b) m a, m b
#define ZELVO_PP_MAP_3(m, a, b, c) m a, m b, m c
/* The order of the tuples is kept, so the parameters of a generated function follow the wire order
   of the row. For pantilt_rel that is pan_rel, pan_speed, tilt_rel, tilt_speed, at bytes 0 to 3.
   Reordering the fields of a row changes the signature of its getter and setter, and callers
   passing plain integers might still compile. */
#define ZELVO_PP_MAP_4(m, a, b, c, d) m a, m b, m c, m d
#define ZELVO_PP_MAP_5(m, a, b, c, d, e) m a, m b, m c, m d, m e
/* The longest member, needed by digital_window with its six fields. That row also shows how a
   length follows from the fields: the last one starts at byte 10 and takes two bytes, which makes
   12. */
#define ZELVO_PP_MAP_6(m, a, b, c, d, e, f) m a, m b, m c, m d, m e, m f
/* The same without separators. */
#define ZELVO_PP_EACH(m, ...) ZELVO_PP_CAT(ZELVO_PP_EACH_, ZELVO_PP_NARG(__VA_ARGS__))(m, __VA_ARGS__)
/* For an m whose expansion ends itself, such as a statement with its own semicolon, where a comma
   between the results would be in the way. */
#define ZELVO_PP_EACH_1(m, a) m a
/* For the two fields of eu_qp_range this yields m(uint8_t, min_qp, 0) m(uint8_t, max_qp, 1). Any
   separator has to come from m. */
#define ZELVO_PP_EACH_2(m, a, b) m a m b
#define ZELVO_PP_EACH_3(m, a, b, c) m a m b m c
#define ZELVO_PP_EACH_4(m, a, b, c, d) m a m b m c m d
#define ZELVO_PP_EACH_5(m, a, b, c, d, e) m a m b m c m d m e
/* Chosen by the same count as ZELVO_PP_MAP_6, so both families must reach the same number of
   fields. */
#define ZELVO_PP_EACH_6(m, a, b, c, d, e, f) m a m b m c m d m e m f

/* clang-format off */
#define ZELVO_CONTROLS(X)                                                                          \
  /* Camera terminal */                                                                            \
  X(CT, scanning_mode,   0x01, 1, (uint8_t, mode, 0))                                              \
  X(CT, ae_mode,         0x02, 1, (uint8_t, mode, 0))                                              \
  X(CT, ae_priority,     0x03, 1, (uint8_t, priority, 0))                                          \
  X(CT, exposure_abs,    0x04, 4, (uint32_t, exposure, 0))                                         \
  X(CT, exposure_rel,    0x05, 1, (int8_t, step, 0))                                               \
  X(CT, focus_abs,       0x06, 2, (uint16_t, focus, 0))                                            \
  X(CT, focus_rel,       0x07, 2, (int8_t, focus_rel, 0), (uint8_t, speed, 1))                     \
  X(CT, focus_simple_range, 0x12, 1, (uint8_t, focus, 0))                                          \
  X(CT, focus_auto,      0x08, 1, (uint8_t, state, 0))                                             \
  X(CT, iris_abs,        0x09, 2, (uint16_t, iris, 0))                                             \
  X(CT, iris_rel,        0x0A, 1, (uint8_t, iris_rel, 0))                                          \
  X(CT, zoom_abs,        0x0B, 2, (uint16_t, focal_length, 0))                                     \
  X(CT, zoom_rel,        0x0C, 3, (int8_t, zoom_rel, 0), (uint8_t, digital_zoom, 1),               \
                                  (uint8_t, speed, 2))                                             \
  X(CT, pantilt_abs,     0x0D, 8, (int32_t, pan, 0), (int32_t, tilt, 4))                           \
  X(CT, pantilt_rel,     0x0E, 4, (int8_t, pan_rel, 0), (uint8_t, pan_speed, 1),                   \
                                  (int8_t, tilt_rel, 2), (uint8_t, tilt_speed, 3))                 \
  X(CT, roll_abs,        0x0F, 2, (int16_t, roll, 0))                                              \
  X(CT, roll_rel,        0x10, 2, (int8_t, roll_rel, 0), (uint8_t, speed, 1))                      \
  X(CT, privacy,         0x11, 1, (uint8_t, privacy, 0))                                           \
  X(CT, digital_window,  0x13, 12, (uint16_t, window_top, 0), (uint16_t, window_left, 2),          \
                                   (uint16_t, window_bottom, 4), (uint16_t, window_right, 6),      \
                                   (uint16_t, num_steps, 8), (uint16_t, num_steps_units, 10))      \
  X(CT, digital_roi,     0x14, 10, (uint16_t, roi_top, 0), (uint16_t, roi_left, 2),                \
                                   (uint16_t, roi_bottom, 4), (uint16_t, roi_right, 6),            \
                                   (uint16_t, auto_controls, 8))                                   \
  /* Processing unit */                                                                            \
  X(PU, backlight_compensation, 0x01, 2, (uint16_t, backlight_compensation, 0))                    \
  X(PU, brightness,      0x02, 2, (int16_t, brightness, 0))                                        \
  X(PU, contrast,        0x03, 2, (uint16_t, contrast, 0))                                         \
  X(PU, contrast_auto,   0x13, 1, (uint8_t, contrast_auto, 0))                                     \
  X(PU, gain,            0x04, 2, (uint16_t, gain, 0))                                             \
  X(PU, power_line_frequency, 0x05, 1, (uint8_t, power_line_frequency, 0))                         \
  X(PU, hue,             0x06, 2, (int16_t, hue, 0))                                               \
  X(PU, hue_auto,        0x10, 1, (uint8_t, hue_auto, 0))                                          \
  X(PU, saturation,      0x07, 2, (uint16_t, saturation, 0))                                       \
  X(PU, sharpness,       0x08, 2, (uint16_t, sharpness, 0))                                        \
  X(PU, gamma,           0x09, 2, (uint16_t, gamma, 0))                                            \
  X(PU, white_balance_temperature, 0x0A, 2, (uint16_t, temperature, 0))                            \
  X(PU, white_balance_temperature_auto, 0x0B, 1, (uint8_t, temperature_auto, 0))                   \
  X(PU, white_balance_component, 0x0C, 4, (uint16_t, blue, 0), (uint16_t, red, 2))                 \
  X(PU, white_balance_component_auto, 0x0D, 1, (uint8_t, white_balance_component_auto, 0))         \
  X(PU, digital_multiplier, 0x0E, 2, (uint16_t, multiplier_step, 0))                               \
  X(PU, digital_multiplier_limit, 0x0F, 2, (uint16_t, multiplier_limit, 0))                        \
  X(PU, analog_video_standard, 0x11, 1, (uint8_t, video_standard, 0))                              \
  X(PU, analog_video_lock_status, 0x12, 1, (uint8_t, status, 0))                                   \
  /* Selector unit */                                                                              \
  X(SU, input_select,    0x01, 1, (uint8_t, selector, 0))                                        \
  /* VideoControl interface: why the last request stalled (read only; */                          \
  /* zelvo_request_error_text gives its meaning) */                                                \
  X(VC, request_error_code, 0x02, 1, (uint8_t, code, 0))                                           \
  ZELVO_ENCODING_UNIT_CONTROLS(X)

/* Encoding unit: the controls of on-board H.264 and VP8 encoders. */
#define ZELVO_ENCODING_UNIT_CONTROLS(X)                                                            \
  X(EU, eu_select_layer, 0x01, 2, (uint16_t, layer_or_view_id, 0))                                 \
  X(EU, eu_profile_toolset, 0x02, 5, (uint16_t, profile, 0), (uint16_t, constrained_toolset, 2),   \
                                     (uint8_t, settings, 4))                                       \
  X(EU, eu_video_resolution, 0x03, 4, (uint16_t, width, 0), (uint16_t, height, 2))                 \
  X(EU, eu_min_frame_interval, 0x04, 4, (uint32_t, frame_interval, 0))                             \
  X(EU, eu_slice_mode,   0x05, 4, (uint16_t, slice_mode, 0), (uint16_t, slice_config_setting, 2))  \
  X(EU, eu_rate_control_mode, 0x06, 1, (uint8_t, rate_control_mode, 0))                            \
  X(EU, eu_average_bitrate, 0x07, 4, (uint32_t, average_bitrate, 0))                               \
  X(EU, eu_cpb_size,     0x08, 4, (uint32_t, cpb_size, 0))                                         \
  X(EU, eu_peak_bitrate, 0x09, 4, (uint32_t, peak_bitrate, 0))                                     \
  X(EU, eu_quantization_params, 0x0A, 6, (uint16_t, qp_prime_i, 0), (uint16_t, qp_prime_p, 2),     \
                                         (uint16_t, qp_prime_b, 4))                                \
  X(EU, eu_sync_ref_frame, 0x0B, 4, (uint8_t, sync_frame_type, 0), (uint16_t, sync_frame_interval, 1), \
                                    (uint8_t, gradual_decoder_refresh, 3))                         \
  X(EU, eu_ltr_buffer,   0x0C, 2, (uint8_t, num_host_control_ltr_buffers, 0), (uint8_t, trust_mode, 1)) \
  X(EU, eu_ltr_picture,  0x0D, 2, (uint8_t, put_at_position, 0), (uint8_t, ltr_mode, 1))           \
  X(EU, eu_ltr_validation, 0x0E, 2, (uint16_t, valid_ltrs, 0))                                     \
  X(EU, eu_level_idc_limit, 0x0F, 1, (uint8_t, level_idc, 0))                                      \
  X(EU, eu_sei_payload_type, 0x10, 8, (uint64_t, sei_messages, 0))                                 \
  X(EU, eu_qp_range,     0x11, 2, (uint8_t, min_qp, 0), (uint8_t, max_qp, 1))                      \
  X(EU, eu_priority,     0x12, 1, (uint8_t, priority, 0))                                          \
  X(EU, eu_start_or_stop_layer, 0x13, 1, (uint8_t, update, 0))                                     \
  X(EU, eu_error_resiliency, 0x14, 2, (uint16_t, error_resiliency_features, 0))
/* clang-format on */

/* What the rows mean, one line per row of ZELVO_CONTROLS, keyed by its stem
 * (the library does not build while a row has no line here, or a line no row):
 *
 *   M(stem, bit, (unit, ...))
 *
 * bit: the control's bit in its entity's bmControls bitmap (in the encoding
 * unit's, bit n stands for selector n + 1), or -1 for an entity without a bitmap (the selector unit, the VideoControl interface),
 * whose controls exist with their entity. One unit per field, in field order:
 * what one step of the value is, "" for a plain number or a code. */
/* clang-format off */
#define ZELVO_CONTROL_META(M)                                                                      \
  /* Camera terminal */                                                                            \
  M(scanning_mode,          0, (""))                                                               \
  M(ae_mode,                1, (""))                                                               \
  M(ae_priority,            2, (""))                                                               \
  M(exposure_abs,           3, ("100 us"))                                                         \
  M(exposure_rel,           4, (""))                                                               \
  M(focus_abs,              5, ("mm"))                                                             \
  M(focus_rel,              6, ("", ""))                                                           \
  M(focus_simple_range,    19, (""))                                                               \
  M(focus_auto,            17, (""))                                                               \
  M(iris_abs,               7, ("0.01 f-stop"))                                                    \
  M(iris_rel,               8, (""))                                                               \
  M(zoom_abs,               9, (""))                                                               \
  M(zoom_rel,              10, ("", "", ""))                                                       \
  M(pantilt_abs,           11, ("arcsec", "arcsec"))                                               \
  M(pantilt_rel,           12, ("", "", "", ""))                                                   \
  M(roll_abs,              13, ("degree"))                                                         \
  M(roll_rel,              14, ("", ""))                                                           \
  M(privacy,               18, (""))                                                               \
  M(digital_window,        20, ("px", "px", "px", "px", "", ""))                                   \
  M(digital_roi,           21, ("px", "px", "px", "px", ""))                                       \
  /* Processing unit */                                                                            \
  M(backlight_compensation, 8, (""))                                                               \
  M(brightness,             0, (""))                                                               \
  M(contrast,               1, (""))                                                               \
  M(contrast_auto,         18, (""))                                                               \
  M(gain,                   9, (""))                                                               \
  M(power_line_frequency,  10, (""))                                                               \
  M(hue,                    2, ("0.01 degree"))                                                    \
  M(hue_auto,              11, (""))                                                               \
  M(saturation,             3, (""))                                                               \
  M(sharpness,              4, (""))                                                               \
  M(gamma,                  5, ("0.01"))                                                           \
  M(white_balance_temperature, 6, ("K"))                                                           \
  M(white_balance_temperature_auto, 12, (""))                                                      \
  M(white_balance_component, 7, ("", ""))                                                          \
  M(white_balance_component_auto, 13, (""))                                                        \
  M(digital_multiplier,    14, (""))                                                               \
  M(digital_multiplier_limit, 15, (""))                                                            \
  M(analog_video_standard, 16, (""))                                                               \
  M(analog_video_lock_status, 17, (""))                                                            \
  /* Selector unit */                                                                              \
  M(input_select,          -1, (""))                                                               \
  /* VideoControl interface */                                                                     \
  M(request_error_code,    -1, (""))                                                               \
  /* Encoding unit */                                                                              \
  M(eu_select_layer,        0, (""))                                                               \
  M(eu_profile_toolset,     1, ("", "", ""))                                                       \
  M(eu_video_resolution,    2, ("px", "px"))                                                       \
  M(eu_min_frame_interval,  3, ("100 ns"))                                                         \
  M(eu_slice_mode,          4, ("", ""))                                                           \
  M(eu_rate_control_mode,   5, (""))                                                               \
  M(eu_average_bitrate,     6, ("bit/s"))                                                          \
  M(eu_cpb_size,            7, (""))                                                               \
  M(eu_peak_bitrate,        8, ("bit/s"))                                                          \
  M(eu_quantization_params, 9, ("", "", ""))                                                       \
  M(eu_sync_ref_frame,     10, ("", "ms", ""))                                                     \
  M(eu_ltr_buffer,         11, ("", ""))                                                           \
  M(eu_ltr_picture,        12, ("", ""))                                                           \
  M(eu_ltr_validation,     13, (""))                                                               \
  M(eu_level_idc_limit,    14, (""))                                                               \
  M(eu_sei_payload_type,   15, (""))                                                               \
  M(eu_qp_range,           16, ("", ""))                                                           \
  M(eu_priority,           17, (""))                                                               \
  M(eu_start_or_stop_layer, 18, (""))                                                              \
  M(eu_error_resiliency,   19, (""))
/* clang-format on */

/* Named values of the controls whose values are codes or bitmaps. Each is a
 * constant below and a line of ZELVO_CONTROL_VALUE_NAMES:
 *
 *   N(stem, field, kind, constant, "name")
 *
 * field: the index of the field the name is a value of; kind: CODE (the field
 * holds one of the values) or BITS (the field is a bitmap and each value is
 * one bit of it); constant: the name of the constant without ZELVO_. The lines
 * of one stem stay together. */
#define ZELVO_SCANNING_MODE_INTERLACED 0
/* A code: the field holds 0 or 1 as a whole. The row in ZELVO_CONTROL_VALUE_NAMES refers to the
   constant as SCANNING_MODE_PROGRESSIVE, without the prefix, so a renamed constant must be renamed
   there too. */
#define ZELVO_SCANNING_MODE_PROGRESSIVE 1
/* The auto exposure modes are single bits, not a count, which is why the values go 1, 2, 4, 8. A
   value read as a bitmap may name several of them: 0x06 is auto and shutter priority together.
   Test them with a mask, and give a new mode a bit of its own. */
#define ZELVO_AE_MODE_MANUAL 0x01
#define ZELVO_AE_MODE_AUTO 0x02
#define ZELVO_AE_MODE_SHUTTER_PRIORITY 0x04
#define ZELVO_AE_MODE_APERTURE_PRIORITY 0x08
/* Back to codes, for the one-byte field of ae_priority. 0 keeps the frame rate constant, and 1
   lets it vary, so that auto exposure can use longer exposure times than the nominal rate allows. */
#define ZELVO_AE_PRIORITY_CONSTANT_FRAME_RATE 0
#define ZELVO_AE_PRIORITY_VARIABLE_FRAME_RATE 1
/* Four codes in sequence, to be compared for equality. A mask would mix them up, since people (2)
   and scene (3) share a bit, and the full range is 0, which no mask can find. */
#define ZELVO_FOCUS_SIMPLE_RANGE_FULL 0
#define ZELVO_FOCUS_SIMPLE_RANGE_MACRO 1
#define ZELVO_FOCUS_SIMPLE_RANGE_PEOPLE 2
#define ZELVO_FOCUS_SIMPLE_RANGE_SCENE 3
/* The field tells whether the shutter is closed, so 0 means that the camera can see and a non-zero
   value means that it cannot. */
#define ZELVO_PRIVACY_OPEN 0
#define ZELVO_PRIVACY_CLOSED 1
/* Values of num_steps_units, which is field 5 of digital_window and lies at byte 10. They say how
   to read num_steps, field 4: a count of 30 is 30 video frames with 0x01 and 30 milliseconds with
   0x02. That is why ZELVO_CONTROL_META gives num_steps no fixed unit. The numbers in the name
   table are field indexes, not byte offsets. */
#define ZELVO_DIGITAL_WINDOW_STEPS_IN_FRAMES 0x01
#define ZELVO_DIGITAL_WINDOW_STEPS_IN_MILLISECONDS 0x02
/* Bits of auto_controls, which is field 4 of digital_roi, after the four edges of the region, and
   lies at byte 8. They can be combined: auto exposure with auto focus is 0x01 | 0x08, or 0x09. A
   caller changing one of them should start from the current value, because the setter takes the
   whole field and the edges along with it. */
#define ZELVO_ROI_AUTO_EXPOSURE 0x01
#define ZELVO_ROI_AUTO_IRIS 0x02
#define ZELVO_ROI_AUTO_WHITE_BALANCE 0x04
#define ZELVO_ROI_AUTO_FOCUS 0x08
#define ZELVO_ROI_AUTO_FACE_DETECT 0x10
#define ZELVO_ROI_AUTO_DETECT_AND_TRACK 0x20
#define ZELVO_ROI_IMAGE_STABILIZATION 0x40
/* The highest bit with a name. The field is a uint16_t, so 0x100 and above still fit, but a value
   kept in eight bits would lose them. */
#define ZELVO_ROI_HIGHER_QUALITY 0x80
/* Codes, not frequencies: 50 Hz is set with 1 and 60 Hz with 2, and passing 50 or 60 would send a
   number that has no name here. */
#define ZELVO_POWER_LINE_FREQUENCY_DISABLED 0
#define ZELVO_POWER_LINE_FREQUENCY_50HZ 1
#define ZELVO_POWER_LINE_FREQUENCY_60HZ 2
/* A code of its own and not 50 Hz and 60 Hz combined, although 1 | 2 is also 3. The row is marked
   CODE for that reason; as BITS, the value would be read as both frequencies. */
#define ZELVO_POWER_LINE_FREQUENCY_AUTO 3
/* Codes for the signal of an analog input. The numbers in a name are scan lines and fields per
   second. */
#define ZELVO_ANALOG_VIDEO_STANDARD_NONE 0
#define ZELVO_ANALOG_VIDEO_STANDARD_NTSC_525_60 1
#define ZELVO_ANALOG_VIDEO_STANDARD_PAL_625_50 2
#define ZELVO_ANALOG_VIDEO_STANDARD_SECAM_625_50 3
/* The colour system alone does not settle the code: NTSC appears with 525/60 as 1 and with 625/50
   as 4, and PAL with 625/50 as 2 and with 525/60 as 5. Code that maps a standard to a value has to
   look at both parts. */
#define ZELVO_ANALOG_VIDEO_STANDARD_NTSC_625_50 4
#define ZELVO_ANALOG_VIDEO_STANDARD_PAL_525_60 5
/* Zero is the good state here, so using the status as a truth value gives the opposite of locked.
   Compare it with the constant instead. */
#define ZELVO_ANALOG_VIDEO_LOCKED 0
#define ZELVO_ANALOG_VIDEO_NOT_LOCKED 1

/* clang-format off */
#define ZELVO_CONTROL_VALUE_NAMES(N)                                                               \
  N(scanning_mode, 0, CODE, SCANNING_MODE_INTERLACED, "interlaced")                                \
  N(scanning_mode, 0, CODE, SCANNING_MODE_PROGRESSIVE, "progressive")                              \
  N(ae_mode, 0, BITS, AE_MODE_MANUAL, "manual")                                                    \
  N(ae_mode, 0, BITS, AE_MODE_AUTO, "auto")                                                        \
  N(ae_mode, 0, BITS, AE_MODE_SHUTTER_PRIORITY, "shutter priority")                                \
  N(ae_mode, 0, BITS, AE_MODE_APERTURE_PRIORITY, "aperture priority")                              \
  N(ae_priority, 0, CODE, AE_PRIORITY_CONSTANT_FRAME_RATE, "constant frame rate")                  \
  N(ae_priority, 0, CODE, AE_PRIORITY_VARIABLE_FRAME_RATE, "variable frame rate")                  \
  N(focus_simple_range, 0, CODE, FOCUS_SIMPLE_RANGE_FULL, "full range")                            \
  N(focus_simple_range, 0, CODE, FOCUS_SIMPLE_RANGE_MACRO, "macro")                                \
  N(focus_simple_range, 0, CODE, FOCUS_SIMPLE_RANGE_PEOPLE, "people")                              \
  N(focus_simple_range, 0, CODE, FOCUS_SIMPLE_RANGE_SCENE, "scene")                                \
  N(privacy, 0, CODE, PRIVACY_OPEN, "open")                                                        \
  N(privacy, 0, CODE, PRIVACY_CLOSED, "closed")                                                    \
  N(digital_window, 5, BITS, DIGITAL_WINDOW_STEPS_IN_FRAMES, "video frames")                       \
  N(digital_window, 5, BITS, DIGITAL_WINDOW_STEPS_IN_MILLISECONDS, "milliseconds")                 \
  N(digital_roi, 4, BITS, ROI_AUTO_EXPOSURE, "auto exposure")                                      \
  N(digital_roi, 4, BITS, ROI_AUTO_IRIS, "auto iris")                                              \
  N(digital_roi, 4, BITS, ROI_AUTO_WHITE_BALANCE, "auto white balance")                            \
  N(digital_roi, 4, BITS, ROI_AUTO_FOCUS, "auto focus")                                            \
  N(digital_roi, 4, BITS, ROI_AUTO_FACE_DETECT, "auto face detect")                                \
  N(digital_roi, 4, BITS, ROI_AUTO_DETECT_AND_TRACK, "auto detect and track")                      \
  N(digital_roi, 4, BITS, ROI_IMAGE_STABILIZATION, "image stabilization")                          \
  N(digital_roi, 4, BITS, ROI_HIGHER_QUALITY, "higher quality")                                    \
  N(power_line_frequency, 0, CODE, POWER_LINE_FREQUENCY_DISABLED, "disabled")                      \
  N(power_line_frequency, 0, CODE, POWER_LINE_FREQUENCY_50HZ, "50 Hz")                             \
  N(power_line_frequency, 0, CODE, POWER_LINE_FREQUENCY_60HZ, "60 Hz")                             \
  N(power_line_frequency, 0, CODE, POWER_LINE_FREQUENCY_AUTO, "auto")                              \
  N(analog_video_standard, 0, CODE, ANALOG_VIDEO_STANDARD_NONE, "none")                            \
  N(analog_video_standard, 0, CODE, ANALOG_VIDEO_STANDARD_NTSC_525_60, "NTSC 525/60")              \
  N(analog_video_standard, 0, CODE, ANALOG_VIDEO_STANDARD_PAL_625_50, "PAL 625/50")                \
  N(analog_video_standard, 0, CODE, ANALOG_VIDEO_STANDARD_SECAM_625_50, "SECAM 625/50")            \
  N(analog_video_standard, 0, CODE, ANALOG_VIDEO_STANDARD_NTSC_625_50, "NTSC 625/50")              \
  N(analog_video_standard, 0, CODE, ANALOG_VIDEO_STANDARD_PAL_525_60, "PAL 525/60")                \
  N(analog_video_lock_status, 0, CODE, ANALOG_VIDEO_LOCKED, "locked")                              \
  N(analog_video_lock_status, 0, CODE, ANALOG_VIDEO_NOT_LOCKED, "not locked")
/* clang-format on */

/* The getter's and the setter's signature of a row, for the prototypes in
 * libzelvo.h and the definitions in the library alike. */
#define ZELVO_CONTROL_OUT_PARAM_(type, name, offset) type *name
/* The setter's counterpart takes each value directly instead of through a pointer. The offset
   plays no part in a signature, but it is the third item of the tuple, so the macro must accept
   it. The type is used as written, so the sign of the field reaches the caller: pan is an int32_t,
   focus a uint16_t. */
#define ZELVO_CONTROL_IN_PARAM_(type, name, offset) type name
/* No semicolon at the end, so that the same text can head a prototype or a function body.
   ZELVO_PP_MAP leaves no comma after its last result, hence the one written before req_code. The
   row focus_rel becomes zelvo_get_focus_rel(zelvo_device_handle *devh, int8_t *focus_rel, uint8_t
   *speed, zelvo_req_code req_code). Field names turn into parameter names, so they must differ
   within a row, and none may be devh or req_code. */
#define ZELVO_CONTROL_GETTER_(stem, ...)                                                                   \
  ZELVO_API zelvo_error zelvo_get_##stem(zelvo_device_handle *devh,                                         \
                                         ZELVO_PP_MAP(ZELVO_CONTROL_OUT_PARAM_, __VA_ARGS__),               \
                                         zelvo_req_code req_code)
/* Like the getter, but without a request code: pantilt_abs becomes
   zelvo_set_pantilt_abs(zelvo_device_handle *devh, int32_t pan, int32_t tilt). All fields of a
   control are passed in one call, so to change just the tilt a caller must also supply the pan.
   The macro sees no access rights, so a setter is declared even for request_error_code, which the
   table calls read only. */
#define ZELVO_CONTROL_SETTER_(stem, ...)                                                                   \
  ZELVO_API zelvo_error zelvo_set_##stem(zelvo_device_handle *devh,                                         \
                                         ZELVO_PP_MAP(ZELVO_CONTROL_IN_PARAM_, __VA_ARGS__))
/* Made to be passed to ZELVO_CONTROLS as X, giving two prototypes per row. It takes the full row
   but uses just the stem and the fields; entity, selector and length do not show in a signature.
   The semicolons are here because the table puts nothing between its rows. ZELVO_API and the types
   zelvo_error, zelvo_device_handle and zelvo_req_code must be known where the table is expanded,
   not where this macro is defined. */
#define ZELVO_DECLARE_CONTROL_(entity, stem, selector, length, ...)                                        \
  ZELVO_CONTROL_GETTER_(stem, __VA_ARGS__);                                                                \
  ZELVO_CONTROL_SETTER_(stem, __VA_ARGS__);

#endif /* LIBZELVO_CONTROLS_H */
