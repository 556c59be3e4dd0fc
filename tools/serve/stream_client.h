// One client of /stream: a multipart/x-mixed-replace response whose content
// reader hands out the camera's frames as the client's socket takes them.
//
// The reader holds the one frame it is sending. When that frame is out, it
// takes the camera's newest one; when the client has every frame already,
// it suspends the connection and leaves a wake-up in the camera's slot, so a
// waiting client costs no thread and no polling. A client that reads slowly
// is written to only when its socket has room, and skips to the newest frame
// each time it finishes one: it never holds back the camera or anyone else.
#pragma once

#include <microhttpd.h>

namespace zelvo_serve {

class camera;
class http_server;

// Queues the stream response on `c`; a 503 when the server has its maximum
// of streams open.
MHD_Result start_stream(http_server &server, camera &cam, MHD_Connection *c);

}  // namespace zelvo_serve
