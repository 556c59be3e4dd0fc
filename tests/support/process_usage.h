// What the process holds, for tests that repeat something many times and
// check that nothing of it stays: threads, file descriptors, heap bytes in
// use, and address space outside the heap (where the stacks of threads that
// were never joined stay).
#pragma once

#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wait.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELVO_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELVO_SANITIZED_HEAP 1
#endif
#endif
#ifdef ZELVO_SANITIZED_HEAP
// The sanitizers' allocator replaces malloc's, and keeps its own counts.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
extern "C" size_t __sanitizer_get_heap_size(void);
#endif

namespace zelvo_test {

// Bytes the process has allocated and not freed, from whichever allocator
// is in charge (with glibc's, large blocks that it maps by themselves too).
inline size_t heap_in_use() {
#ifdef ZELVO_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The process's address space less what the allocator holds for the heap
// (in use, cached or in quarantine): thread stacks, libraries, other maps.
inline size_t mapped_outside_heap() {
  size_t kib = 0;
  if (FILE *f = std::fopen("/proc/self/status", "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "VmSize:", 7) == 0) kib = std::strtoull(line + 7, nullptr, 10);
    std::fclose(f);
  }
#ifdef ZELVO_SANITIZED_HEAP
  const size_t heap = __sanitizer_get_heap_size();
#else
  const struct mallinfo2 m = mallinfo2();
  const size_t heap = m.arena + m.hblkhd;
#endif
  const size_t total = kib * 1024;
  return total > heap ? total - heap : 0;
}

// Entries of a /proc directory for which `keep` holds.
template <typename Keep>
int proc_entries(const char *dir, Keep keep) {
  DIR *d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.' && keep(e->d_name)) ++n;
  closedir(d);
  return n;
}

// Threads, without the ones GLib starts for itself on first use (the
// emulator's testbed sends its uevents through GLib).
inline int thread_count() {
  return proc_entries("/proc/self/task", [](const char *tid) {
    const std::string path = std::string("/proc/self/task/") + tid + "/comm";
    FILE *f = std::fopen(path.c_str(), "r");
    char name[32] = {};
    if (f) {
      if (!std::fgets(name, sizeof name, f)) name[0] = 0;
      std::fclose(f);
    }
    return std::strncmp(name, "gmain", 5) != 0 && std::strncmp(name, "gdbus", 5) != 0 &&
           std::strncmp(name, "pool-", 5) != 0;
  });
}

inline int fd_count() {
  return proc_entries("/proc/self/fd", [](const char *) { return true; });
}

// The emulator's helpers come and go on their own; a thread (or file
// descriptor) that the library failed to release stays.
template <typename Count>
bool settles_at_most(Count count, int baseline) {
  return wait_until([&] { return count() <= baseline; });
}

}  // namespace zelvo_test
