// Which answer a request gets: the paths of zelvo-serve and their methods.
#pragma once

#include <string>

#include <microhttpd.h>

namespace zelvo_serve {

class http_server;

// Answers one request whose body (for PUT) is complete.
MHD_Result route(http_server &server, MHD_Connection *c, const std::string &url, const std::string &method,
                 const std::string &body);

}  // namespace zelvo_serve
