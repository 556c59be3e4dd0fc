// Answers to HTTP requests: plain bodies, JSON, and errors as JSON with one
// clear message.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include <microhttpd.h>

namespace zelvo_serve {

using header_list = std::vector<std::pair<const char *, std::string>>;

// Queues a response with a copy of `body`.
MHD_Result reply(MHD_Connection *c, unsigned status, const std::string &body, const char *content_type,
                 const header_list &headers = {});
MHD_Result reply_json(MHD_Connection *c, unsigned status, const nlohmann::json &body);
// {"error": message}
MHD_Result reply_error(MHD_Connection *c, unsigned status, const std::string &message,
                       const header_list &headers = {});

}  // namespace zelvo_serve
