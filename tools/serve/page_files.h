// The web page's files, compiled into the tool from tools/serve/page/.
#pragma once

#include <cstddef>

namespace zelvo_serve {

struct page_file {
  const char *name;  // "camera.html", "app.js", ...
  const char *content_type;
  const unsigned char *data;
  size_t size;
};

// The file of that name, or null.
const page_file *find_page_file(const char *name);

}  // namespace zelvo_serve
