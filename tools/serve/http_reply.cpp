/*
 * Builds libmicrohttpd responses and queues them on the connection. The two JSON forms serialize
 * their value on one line, add a newline and go through reply(), which puts the no-store header on
 * all three kinds of answer.
 */
#include "http_reply.h"

namespace zelvo_serve {

MHD_Result reply(MHD_Connection *c, unsigned status, const std::string &body, const char *content_type,
                 const header_list &headers) {
  MHD_Response *r =
      MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  for (const auto &h : headers) MHD_add_response_header(r, h.first, h.second.c_str());
  const MHD_Result ok = MHD_queue_response(c, status, r);
  // The queued response holds its own reference, so this gives up ours, also when queueing failed.
  MHD_destroy_response(r);
  return ok;
}

MHD_Result reply_json(MHD_Connection *c, unsigned status, const nlohmann::json &body) {
  // Names and strings from the device may hold any bytes: replace what is not UTF-8.
  return reply(c, status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
               "application/json");
}

MHD_Result reply_error(MHD_Connection *c, unsigned status, const std::string &message, const header_list &headers) {
  // The nested braces make an object, {"error": message}, not an array.
  const nlohmann::json body = {{"error", message}};
  return reply(c, status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
               "application/json", headers);
}

}  // namespace zelvo_serve
