// The library's mutex, written so that Clang's thread-safety analysis can
// follow it (-Wthread-safety), with pthreads underneath: the timed poll needs
// pthread_cond_timedwait on the wall clock.
//
// Lock order, outermost first: a thread that holds one of these takes only
// those below it.
//   1. the context's hot-plug lock (held while the application's hot-plug
//      callback runs, which may open and close devices)
//   2. a device handle's lock (its stream list and interface claims)
//   3. a stream's lock (stream_record.h)
//   4. the context's deadline lock (deadlines.h)
// The context's own lock (open handles, the event thread) is taken under the
// hot-plug lock at most, and no lock of the library is taken under it: a
// close joins the event thread while holding it.
#pragma once

#include <pthread.h>
#include <time.h>

#if defined(__clang__)
#define ZELVO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZELVO_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) ZELVO_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY ZELVO_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) ZELVO_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) ZELVO_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) ZELVO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZELVO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZELVO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELVO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

namespace zelvo {

// Zero-filled storage is a valid, not yet initialised mutex: records that
// hold one are allocated with calloc and call init() before first use.
class CAPABILITY("mutex") mutex {
 public:
  bool init() { return pthread_mutex_init(&native_, nullptr) == 0; }
  // A mutex that its holder may take again, for a lock held across a
  // callback of the application that may call back into the library.
  bool init_recursive() {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    const bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                    pthread_mutex_init(&native_, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
  }
  void destroy() { pthread_mutex_destroy(&native_); }
  void lock() ACQUIRE() { pthread_mutex_lock(&native_); }
  void unlock() RELEASE() { pthread_mutex_unlock(&native_); }
  // Waits on `cond`, which is signalled under this mutex.
  void wait(pthread_cond_t &cond) REQUIRES(this) { pthread_cond_wait(&cond, &native_); }
  // The same with a deadline on the wall clock: 0, ETIMEDOUT or another error.
  int wait_until(pthread_cond_t &cond, const timespec &deadline) REQUIRES(this) {
    return pthread_cond_timedwait(&cond, &native_, &deadline);
  }
  // For code that pairs the lock with pthread calls of its own (tests).
  pthread_mutex_t *native() { return &native_; }

 private:
  // A mutex made as a C++ object needs no init(); one in calloc-ed storage does.
  pthread_mutex_t native_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a mutex for a scope.
class SCOPED_CAPABILITY scoped_lock {
 public:
  explicit scoped_lock(mutex &m) ACQUIRE(m) : mutex_(m) { mutex_.lock(); }
  ~scoped_lock() RELEASE() { mutex_.unlock(); }
  scoped_lock(const scoped_lock &) = delete;
  scoped_lock &operator=(const scoped_lock &) = delete;

 private:
  mutex &mutex_;
};

}  // namespace zelvo
