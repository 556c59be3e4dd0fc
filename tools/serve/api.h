// The JSON answers of /api/...: cameras, formats, stats and controls.
#pragma once

#include <string>

#include <microhttpd.h>

namespace zelvo_serve {

class camera;
class http_server;

MHD_Result cameras_reply(http_server &server, MHD_Connection *c);
MHD_Result formats_reply(camera &cam, MHD_Connection *c);
MHD_Result stats_reply(http_server &server, camera &cam, MHD_Connection *c);
MHD_Result controls_reply(camera &cam, MHD_Connection *c);
MHD_Result control_reply(camera &cam, MHD_Connection *c, const std::string &name);
MHD_Result set_control_reply(camera &cam, MHD_Connection *c, const std::string &name, const std::string &body);

}  // namespace zelvo_serve
