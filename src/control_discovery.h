// Control discovery inside the library: the rows of the discovery table
// (control_discovery.cpp), what a by-name call names (control_names.cpp) and
// the checks of values against a camera (control_values.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libzelvo/libzelvo.h"

namespace zelvo {

struct control_def;

inline constexpr size_t kNoControlRow = ~size_t(0);

// The discovery table: the typed control table, then the power mode.
size_t control_desc_count();
const zelvo_control_desc *control_desc_at(size_t row);
// The row of a description of that table; kNoControlRow for any other.
size_t control_row_of(const zelvo_control_desc *desc);
const control_def &control_def_at(size_t row);

// GET_INFO and the ranges of a row on this camera, as zelvo_get_control_info
// answers them; ZELVO_ERROR_NOT_SUPPORTED when the camera lacks its entity
// or, with `advertised_only`, its bitmap lacks the control (nothing sent).
zelvo_error control_query(zelvo_device_handle *devh, size_t row, bool advertised_only, zelvo_control_info &info);

// The one spelling rule of names: case-insensitive, with spaces, hyphens and
// underscores alike.
bool same_control_name(const char *a, const char *b);

// What a by-name call addresses: a row of the table, all its fields or one
// of them, in the camera's numbering or in V4L2's auto-exposure numbering.
struct control_binding {
  const zelvo_control_desc *desc;  // the row the caller named (an alias row for a V4L2 name)
  size_t row;                      // the table row it reaches
  int field;                       // -1: all of the row's fields; else the one
  bool v4l2_auto_exposure;         // values are V4L2's 0..3, the row's are bits
};
bool bind_control(const char *name, control_binding &binding);

// V4L2's auto-exposure menu number for an ae_mode bit and back; -1 when none.
int64_t v4l2_auto_exposure_from_bit(int64_t bit);
int64_t v4l2_auto_exposure_to_bit(int64_t number);

}  // namespace zelvo
