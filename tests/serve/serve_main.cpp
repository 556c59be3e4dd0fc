// The server tests' main: the emulated cameras exist before any libusb starts.
#include "serve_support.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  signal(SIGPIPE, SIG_IGN);
  if (!zelvo_emu::Bench::available()) {
    std::fprintf(stderr, "serve_test needs umockdev's preload (run it under umockdev-wrapper)\n");
    return 1;
  }
  serve_test::emulated();
  return RUN_ALL_TESTS();
}
