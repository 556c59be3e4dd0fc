// For benchmarks that stream from the emulated camera in their own process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "emu.h"

namespace zelvo_bench {

// The emulated camera needs umockdev's preload: without it, the program runs
// itself again under umockdev-wrapper (once). Returns only when the preload
// is there, or with an error status when it cannot be had.
inline int ensure_umockdev_preload(int argc, char **argv) {
  if (zelvo_emu::Bench::available()) return 0;
  if (std::getenv("ZELVO_BENCH_REEXEC")) {
    std::fprintf(stderr, "umockdev's preload is still missing under umockdev-wrapper\n");
    return 1;
  }
  setenv("ZELVO_BENCH_REEXEC", "1", 1);
  std::vector<char *> args = {const_cast<char *>("umockdev-wrapper")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp(args[0], args.data());
  std::perror("umockdev-wrapper");
  return 1;
}

// ZELVO_BENCH_USBFS_MEMORY=BYTES caps the emulated usbfs memory of a
// benchmark's cameras, as zelvo-emu-run --usbfs-memory does for programs under
// the launcher. Below one transfer no stream can start; the test that every
// benchmark fails loudly runs them so. Call it on every Bench a benchmark makes.
inline void apply_environment(zelvo_emu::Bench &bench) {
  if (const char *limit = std::getenv("ZELVO_BENCH_USBFS_MEMORY"))
    bench.set_usbfs_memory_limit(std::strtoul(limit, nullptr, 10));
}

}  // namespace zelvo_bench
