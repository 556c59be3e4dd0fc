#include "stream_client.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "camera.h"
#include "frame_slot.h"
#include "http_reply.h"
#include "http_server.h"

namespace zelvo_serve {

namespace {

// MHD's buffer per stream: frames go out in pieces of at most this size.
constexpr size_t kBlockBytes = 64 * 1024;

struct stream_client {
  http_server *server;
  camera *cam;
  MHD_Connection *conn;
  frame_ptr frame;  // being sent
  size_t offset = 0;
  uint64_t seen = 0, skipped = 0, sent = 0;
  frame_slot::waiter_token token;
};

ssize_t read_stream(void *cls, uint64_t, char *buf, size_t max) {
  auto *c = static_cast<stream_client *>(cls);
  if (!c->frame || c->offset == c->frame->part.size()) {
    uint64_t skipped = 0;
    frame_ptr next = c->cam->slot().next(
        &c->seen, &skipped, [c] { MHD_suspend_connection(c->conn); }, [c] { MHD_resume_connection(c->conn); },
        &c->token);
    if (!next) {
      if (c->cam->slot().closed()) return MHD_CONTENT_READER_END_OF_STREAM;
      c->frame.reset();
      return 0;  // suspended until the next frame
    }
    c->skipped += skipped;
    c->frame = std::move(next);
    c->offset = 0;
  }
  const served_frame &f = *c->frame;
  const size_t n = std::min(max, f.part.size() - c->offset);
  std::memcpy(buf, f.part.data() + c->offset, n);
  c->offset += n;
  if (c->offset == f.part.size()) {
    // Its last byte goes to the socket as this call returns. A client's
    // first frame was made before it came, so its age is no latency.
    if (c->sent && !f.no_signal && f.completed_ns) c->cam->latencies().add(monotonic_ns() - f.completed_ns);
    ++c->sent;
    c->server->frame_sent();
  }
  return ssize_t(n);
}

void free_stream(void *cls) {
  auto *c = static_cast<stream_client *>(cls);
  c->cam->slot().cancel(&c->token);
  c->server->stream_ends(c->sent);
  delete c;
}

}  // namespace

MHD_Result start_stream(http_server &server, camera &cam, MHD_Connection *conn) {
  if (!server.stream_begins())
    return reply_error(conn, MHD_HTTP_SERVICE_UNAVAILABLE, "too many streams open; try again later",
                       {{MHD_HTTP_HEADER_RETRY_AFTER, "5"}});
  auto *c = new stream_client{&server, &cam, conn, nullptr, 0, 0, 0, 0, {}};
  MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kBlockBytes, &read_stream, c, &free_stream);
  if (!r) {
    free_stream(c);
    return MHD_NO;
  }
  const std::string type = std::string("multipart/x-mixed-replace;boundary=") + kBoundary;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store, no-cache, must-revalidate");
  MHD_add_response_header(r, MHD_HTTP_HEADER_PRAGMA, "no-cache");
  // The stream ends with the connection: no chunked framing around the
  // parts, which some MJPEG readers do not expect.
  MHD_set_response_options(r, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
  const MHD_Result ok = MHD_queue_response(conn, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ok;
}

}  // namespace zelvo_serve
