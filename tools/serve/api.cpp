/*
 * Builds the JSON replies of the HTTP interface for the camera list, formats, statistics and
 * controls. Handlers that need the device go through with_camera, which runs a function on the
 * open handle and turns its answer, or a zelvo::error, into the reply. The camera list and the
 * statistics are built from counters and state kept by the camera and server objects, so they are
 * answered with status 200 while a camera is unplugged too.
 */
#include "api.h"

#include <functional>

#include "../modes.h"
#include "camera.h"
#include "controls_api.h"
#include "http_reply.h"
#include "http_server.h"

namespace zelvo_serve {

using nlohmann::json;

namespace {

// Runs fn on the open camera; 503 while it is unplugged, 504 when it stops
// answering, 502 for other failures of the device.
MHD_Result with_camera(camera &cam, MHD_Connection *c, const std::function<api_answer(const zelvo::device_handle &)> &fn) {
  // This answer stands when with_device returns without running the function; otherwise the
  // function's result or the handler below replaces it.
  api_answer a{MHD_HTTP_SERVICE_UNAVAILABLE, {{"error", "the camera is unplugged"}}};
  try {
    cam.with_device([&](const zelvo::device_handle &h) { a = fn(h); });
  } catch (const zelvo::error &e) {
    // A device lost in the middle of a call gets the same status as one that was already gone, but
    // with the library's error text.
    unsigned status = MHD_HTTP_BAD_GATEWAY;
    if (e.code() == ZELVO_ERROR_TIMEOUT) status = MHD_HTTP_GATEWAY_TIMEOUT;
    if (e.code() == ZELVO_ERROR_NO_DEVICE) status = MHD_HTTP_SERVICE_UNAVAILABLE;
    a = {status, {{"error", std::string("the camera failed: ") + e.what()}}};
  }
  // The reply is queued after with_device has returned, so sending it does not depend on the
  // device handle.
  return reply_json(c, a.status, a.body);
}

}  // namespace

MHD_Result cameras_reply(http_server &server, MHD_Connection *c) {
  json out = json::array();
  const std::vector<camera *> &cams = server.cameras();
  for (size_t n = 0; n < cams.size(); ++n) {
    const camera_stats s = cams[n]->stats();
    // The number in the path is the camera's position in the server's list, so the links hold only
    // while that order stays the same.
    const std::string base = "/cam/" + std::to_string(n) + "/";
    out.push_back({{"index", n},
                   {"title", cams[n]->title()},
                   {"serial", cams[n]->serial()},
                   {"connected", s.connected},
                   {"format", s.format},
                   {"width", s.width},
                   {"height", s.height},
                   {"page", base},
                   {"stream", base + "stream"},
                   {"snapshot", base + "snapshot"}});
  }
  return reply_json(c, MHD_HTTP_OK, {{"cameras", out}});
}

MHD_Result formats_reply(camera &cam, MHD_Connection *c) {
  // Taken before the device is opened for the call, so "current" describes the stream as it was
  // just before the formats were read.
  const camera_stats s = cam.stats();
  return with_camera(cam, c, [&](const zelvo::device_handle &h) {
    json formats = json::array();
    for (const zelvo_format_desc &f : h.formats()) {
      json frames = json::array();
      for (const zelvo_frame_desc &fr : zelvo::frames_of(f)) {
        json rates = json::array();
        // A zero interval is reported as 0.0, since dividing by it would give infinity, which JSON
        // can't express. An interval of 666666 gives about 15.
        for (uint32_t iv : zelvo::intervals_of(fr)) rates.push_back(iv ? 1e7 / iv : 0.0);
        frames.push_back({{"width", fr.wWidth}, {"height", fr.wHeight}, {"fps", rates}});
      }
      formats.push_back({{"format", zelvo::format_name(zelvo_get_frame_format(&f))}, {"frames", frames}});
    }
    return api_answer{MHD_HTTP_OK,
                      {{"formats", formats}, {"current", {{"format", s.format}, {"width", s.width}, {"height", s.height}}}}};
  });
}

MHD_Result stats_reply(http_server &server, camera &cam, MHD_Connection *c) {
  const camera_stats s = cam.stats();
  size_t samples = 0;
  // The first call also fills samples, which lets a client judge how much the percentiles are
  // worth.
  const double p50 = cam.latencies().percentile_ms(50, &samples), p99 = cam.latencies().percentile_ms(99);
  // The values for clients, frames_sent and frames_held are not taken from this camera, so they
  // must not be added up over several cameras.
  json j = {{"connected", s.connected},
            {"format", s.format},
            {"width", s.width},
            {"height", s.height},
            {"fps", s.fps},
            {"frames_captured", s.captured},
            {"frames_published", s.published},
            {"encode_skipped", s.encode_skipped},
            {"encode_failed", s.encode_failed},
            {"reconnects", s.reconnects},
            {"clients", server.streams()},
            {"frames_sent", server.frames_sent()},
            {"frames_held", frame_census::alive()},
            {"latency_ms", {{"p50", p50}, {"p99", p99}, {"samples", samples}}}};
  // The "stream" object is left out when there are no such statistics, so clients must treat it as
  // optional.
  if (s.has_stream_stats) {
    const zelvo_stream_stats &t = s.stream;
    j["stream"] = {{"payloads", t.payloads},           {"empty_payloads", t.empty_payloads},
                   {"error_payloads", t.error_payloads}, {"failed_packets", t.failed_packets},
                   {"frames_delivered", t.frames_delivered}, {"frames_flagged", t.frames_flagged},
                   {"frames_dropped", t.frames_dropped}, {"sequence_gaps", t.sequence_gaps},
                   {"bytes", t.bytes_received}};
  }
  return reply_json(c, MHD_HTTP_OK, j);
}

MHD_Result controls_reply(camera &cam, MHD_Connection *c) {
  return with_camera(cam, c, [](const zelvo::device_handle &h) { return list_controls(h); });
}

MHD_Result control_reply(camera &cam, MHD_Connection *c, const std::string &name) {
  return with_camera(cam, c, [&](const zelvo::device_handle &h) { return get_control(h, name); });
}

MHD_Result set_control_reply(camera &cam, MHD_Connection *c, const std::string &name, const std::string &body) {
  // The body is handed on unparsed; put_control decides the status and the answer, and with_camera
  // steps in only for device errors.
  return with_camera(cam, c, [&](const zelvo::device_handle &h) { return put_control(h, name, body); });
}

}  // namespace zelvo_serve
