/*
 * Picks the answer to an HTTP request by its path first and its method second. Requests come in at
 * route, which handles the paths of the whole server itself and hands those of one camera to
 * camera_route, with the /cam/N part cut off; paths without that part go to the first camera.
 * Replies are built here or by the API and stream functions, and a path that nothing matches ends
 * in a 404. The code needs at least one camera in the server's list.
 */
#include "routes.h"

#include <cstdlib>
#include <cstring>

#include "api.h"
#include "camera.h"
#include "frame_slot.h"
#include "http_reply.h"
#include "http_server.h"
#include "page_files.h"
#include "stream_client.h"

namespace zelvo_serve {

namespace {

bool is_read(const std::string &method) { return method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD; }

// HTTP wants a 405 to carry an Allow header, so the same list goes into the text and the header.
MHD_Result wrong_method(MHD_Connection *c, const std::string &method, const char *allow) {
  return reply_error(c, MHD_HTTP_METHOD_NOT_ALLOWED, method + " is not allowed here; use " + allow,
                     {{MHD_HTTP_HEADER_ALLOW, allow}});
}

MHD_Result not_found(MHD_Connection *c, const std::string &url) {
  return reply_error(c, MHD_HTTP_NOT_FOUND, "no such path: " + url);
}

MHD_Result snapshot(camera &cam, MHD_Connection *c) {
  frame_ptr f = cam.slot().latest();
  if (!f)
    return reply_error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "no frame from the camera yet",
                       {{MHD_HTTP_HEADER_RETRY_AFTER, "1"}});
  // The bytes are copied into the reply while f still holds the frame.
  return reply(c, MHD_HTTP_OK, std::string(reinterpret_cast<const char *>(f->jpeg()), f->jpeg_size), "image/jpeg");
}

MHD_Result page_file_reply(MHD_Connection *c, const char *name, const std::string &url) {
  const page_file *f = find_page_file(name);
  if (!f) return not_found(c, url);
  return reply(c, MHD_HTTP_OK, std::string(reinterpret_cast<const char *>(f->data), f->size), f->content_type);
}

// "stream" or "snapshot" from ?action=, or "".
std::string action_of(MHD_Connection *c) {
  // A missing action gives null, turned into an empty string here, so callers treat ?action= like
  // no action.
  const char *a = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "action");
  return a ? a : "";
}

// The paths below one camera: "/stream", "/api/controls/brightness", ...
MHD_Result camera_route(http_server &server, camera &cam, MHD_Connection *c, const std::string &url,
                        const std::string &path, const std::string &method, const std::string &body) {
  static const std::string kControls = "/api/controls/";
  if (path == "/stream" || path == "/snapshot") {
    if (!is_read(method)) return wrong_method(c, method, "GET, HEAD");
    return path == "/stream" ? start_stream(server, cam, c) : snapshot(cam, c);
  }
  if (path == "/api/controls" || path == "/api/formats" || path == "/api/stats") {
    if (!is_read(method)) return wrong_method(c, method, "GET, HEAD");
    if (path == "/api/controls") return controls_reply(cam, c);
    return path == "/api/formats" ? formats_reply(cam, c) : stats_reply(server, cam, c);
  }
  // The name must have at least one character: /api/controls/ alone falls through to the 404.
  if (path.compare(0, kControls.size(), kControls) == 0 && path.size() > kControls.size()) {
    const std::string name = path.substr(kControls.size());
    if (is_read(method)) return control_reply(cam, c, name);
    // The method is checked before the token, so a POST gets a 405 and not a 401; reads need no
    // token at all.
    if (method != MHD_HTTP_METHOD_PUT) return wrong_method(c, method, "GET, HEAD, PUT");
    std::string why;
    if (!server.writes_allowed(c, &why))
      return reply_error(c, MHD_HTTP_UNAUTHORIZED, why, {{MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer"}});
    return set_control_reply(cam, c, name, body);
  }
  return not_found(c, url);
}

// "/cam/N..." -> N and the rest; false when N is no number.
bool split_camera(const std::string &url, size_t *index, std::string *rest) {
  const char *p = url.c_str() + 5;  // after "/cam/"
  // strtoul would also take spaces and a sign, so the first character must be a digit.
  if (*p < '0' || *p > '9') return false;
  char *end = nullptr;
  const unsigned long n = std::strtoul(p, &end, 10);
  // /cam/1/stream gives 1 and /stream, /cam/1 gives 1 and an empty rest, /cam/1x is refused. A
  // number too large for strtoul comes back as its maximum, which route then finds out of range.
  if (*end != '\0' && *end != '/') return false;
  *index = n;
  *rest = end;
  return true;
}

}  // namespace

MHD_Result route(http_server &server, MHD_Connection *c, const std::string &url, const std::string &method,
                 const std::string &body) {
  const std::vector<camera *> &cams = server.cameras();
  if (url == "/") {
    const std::string action = action_of(c);
    if (action.empty()) return is_read(method) ? page_file_reply(c, "index.html", url) : wrong_method(c, method, "GET, HEAD");
    // /?action=stream becomes the path /stream of the first camera, so both forms share the method
    // checks. server::start makes sure there is one.
    if (action == "stream" || action == "snapshot") return camera_route(server, *cams[0], c, url, "/" + action, method, body);
    return reply_error(c, MHD_HTTP_BAD_REQUEST, "unknown action \"" + action + "\"; use stream or snapshot");
  }
  if (url.compare(0, 5, "/cam/") == 0) {
    size_t index = 0;
    std::string rest;
    if (!split_camera(url, &index, &rest)) return not_found(c, url);
    if (index >= cams.size())
      return reply_error(c, MHD_HTTP_NOT_FOUND, "no camera " + std::to_string(index) + "; there are " +
                                                    std::to_string(cams.size()));
    if (rest.empty())  // the page's relative links need the slash
      return reply(c, MHD_HTTP_MOVED_PERMANENTLY, "", "text/plain", {{MHD_HTTP_HEADER_LOCATION, url + "/"}});
    if (rest == "/") {
      const std::string action = action_of(c);
      if (!action.empty()) return camera_route(server, *cams[index], c, url, "/" + action, method, body);
      return is_read(method) ? page_file_reply(c, "camera.html", url) : wrong_method(c, method, "GET, HEAD");
    }
    return camera_route(server, *cams[index], c, url, rest, method, body);
  }
  if (url.compare(0, 8, "/static/") == 0) {
    if (!is_read(method)) return wrong_method(c, method, "GET, HEAD");
    return page_file_reply(c, url.c_str() + 8, url);
  }
  // Must come before the last line, where camera_route would answer this path with a 404.
  if (url == "/api/cameras") {
    if (!is_read(method)) return wrong_method(c, method, "GET, HEAD");
    return cameras_reply(server, c);
  }
  return camera_route(server, *cams[0], c, url, url, method, body);
}

}  // namespace zelvo_serve
