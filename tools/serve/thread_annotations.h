// Clang's thread-safety analysis for the server's locks: a mutex that the
// analysis knows, a scoped holder, and the attributes that say which lock
// guards which field. Under other compilers the attributes vanish.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define SERVE_TSA(x) __attribute__((x))
#else
#define SERVE_TSA(x)
#endif

#define SERVE_CAPABILITY(x) SERVE_TSA(capability(x))
#define SERVE_SCOPED_CAPABILITY SERVE_TSA(scoped_lockable)
#define SERVE_GUARDED_BY(x) SERVE_TSA(guarded_by(x))
#define SERVE_PT_GUARDED_BY(x) SERVE_TSA(pt_guarded_by(x))
#define SERVE_REQUIRES(...) SERVE_TSA(requires_capability(__VA_ARGS__))
#define SERVE_ACQUIRE(...) SERVE_TSA(acquire_capability(__VA_ARGS__))
#define SERVE_RELEASE(...) SERVE_TSA(release_capability(__VA_ARGS__))
#define SERVE_EXCLUDES(...) SERVE_TSA(locks_excluded(__VA_ARGS__))

namespace zelvo_serve {

class SERVE_CAPABILITY("mutex") mutex {
 public:
  void lock() SERVE_ACQUIRE() { m_.lock(); }
  void unlock() SERVE_RELEASE() { m_.unlock(); }
  std::mutex &native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a mutex for a scope; wait() lets a condition variable release it.
class SERVE_SCOPED_CAPABILITY lock_guard {
 public:
  explicit lock_guard(mutex &m) SERVE_ACQUIRE(m) : lock_(m.native()) {}
  ~lock_guard() SERVE_RELEASE() {}
  template <class Pred>
  void wait(std::condition_variable &cv, Pred pred) {
    cv.wait(lock_, pred);
  }
  template <class Duration, class Pred>
  bool wait_for(std::condition_variable &cv, Duration d, Pred pred) {
    return cv.wait_for(lock_, d, pred);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace zelvo_serve
