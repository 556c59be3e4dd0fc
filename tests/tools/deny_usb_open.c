/* Preloaded in front of a tool to play a user without permission on the USB
 * device nodes: the program's opens of /dev/bus/usb/... fail with EACCES, as
 * the kernel answers for a node the user may not write. It must come before
 * an emulator's preload, which sees the same path first; the emulator's own
 * files (elsewhere) and everything else go to the next open(). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

static int denied(const char *path) { return path && strncmp(path, "/dev/bus/usb/", 13) == 0; }

#define FORWARD_OPEN(name)                                     \
  int name(const char *path, int flags, ...) {                 \
    static int (*next)(const char *, int, ...);                \
    mode_t mode = 0;                                           \
    if (flags & (O_CREAT | O_TMPFILE)) {                       \
      va_list ap;                                              \
      va_start(ap, flags);                                     \
      mode = va_arg(ap, mode_t);                               \
      va_end(ap);                                              \
    }                                                          \
    if (denied(path)) {                                        \
      errno = EACCES;                                          \
      return -1;                                               \
    }                                                          \
    if (!next) next = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
    return next(path, flags, mode);                            \
  }

FORWARD_OPEN(open)
FORWARD_OPEN(open64)

/* The fortified entry points that callers built with _FORTIFY_SOURCE use. */
int __open_2(const char *path, int flags) { return open(path, flags); }
int __open64_2(const char *path, int flags) { return open64(path, flags); }
