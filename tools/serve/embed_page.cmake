# Writes the page's files into one C++ source, so the tool serves them with
# nothing to install beside it.
#   cmake -DOUT=page_files.cpp -DFILES="a.html;b.js" -P embed_page.cmake
set(body "")
set(table "")
set(n 0)
foreach(path ${FILES})
  get_filename_component(name ${path} NAME)
  get_filename_component(ext ${path} EXT)
  set(type "application/octet-stream")
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  endif()
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kFile${n}[] = {${bytes}};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", kFile${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT} "// Written by embed_page.cmake from tools/serve/page/: do not edit.\n"
  "#include \"page_files.h\"\n#include <cstring>\nnamespace zelvo_serve {\nnamespace {\n${body}"
  "const page_file kFiles[] = {\n${table}};\n}  // namespace\n"
  "const page_file *find_page_file(const char *name) {\n"
  "  for (const page_file &f : kFiles)\n    if (std::strcmp(f.name, name) == 0) return &f;\n"
  "  return nullptr;\n}\n}  // namespace zelvo_serve\n")
