// The camera's controls as JSON, for GET /api/controls and PUT
// /api/controls/NAME, built on control discovery.
//
// A control reads as one of
//   {"name": "brightness", "type": "integer", "min", "max", "step", "default", "value", ...}
//   {"name": "ae_mode", "type": "menu", "menu": [{"value": 1, "name": "manual"}, ...], "value": 8, ...}
//   {"name": "focus_auto", "type": "boolean", "value": true, ...}
//   {"name": "pantilt_abs", "type": "compound", "fields": [{"name": "pan", "min", ...}, ...]}
// with "unit", "readonly", "disabled" and, where V4L2 has one, "v4l2_name".
// A write takes {"value": V} (a number, a menu entry's name, true/false) or
// {"values": [...]} for a compound control, and answers the control as it
// reads after the write.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include <libzelvo/zelvo.hpp>

namespace zelvo_serve {

struct api_answer {
  unsigned status;  // HTTP status
  nlohmann::json body;
};

// Every control the camera advertises.
api_answer list_controls(const zelvo::device_handle &cam);
// One control by its name or its V4L2 name.
api_answer get_control(const zelvo::device_handle &cam, const std::string &name);
// Checks and writes a value (`body` is the request's JSON text).
api_answer put_control(const zelvo::device_handle &cam, const std::string &name, const std::string &body);

}  // namespace zelvo_serve
