// A C++ program of a library user, built with find_package(zelvo).
#include <libzelvo/zelvo.hpp>

#include <cstdio>

int main() {
  try {
    zelvo::context ctx;
    std::size_t n = ctx.devices().size();
    std::printf("c++ consumer: %zu camera(s)\n", n);
    throw zelvo::error(ZELVO_ERROR_ACCESS, "probe");
  } catch (const zelvo::error &e) {
    std::printf("c++ consumer: %s\n", e.what());
    return e.code() == ZELVO_ERROR_ACCESS ? 0 : 1;
  }
}
