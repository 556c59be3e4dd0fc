// Waiting for something another thread (the library's event thread, the
// emulated camera) makes true.
#pragma once

#include <pthread.h>

#include <chrono>
#include <thread>

namespace zelvo_test {

// How long a wait for something that must happen may take before the test
// gives up. A wait returns as soon as its condition holds, so this only
// bounds a hang; it is generous because a loaded machine running the
// suites under a sanitizer may be many times slower than a developer's.
constexpr std::chrono::milliseconds kPatience{20000};

// Polls `pred` until it holds or `limit` passed; returns its last value.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether a thread waits on `cond`. glibc counts the waiters of a condition
// variable in __wrefs, in steps of 8, from before a waiter lets its mutex go
// until it has been woken: once this holds, a broadcast reaches the waiter.
// Tests use it to act only once a thread really waits, not after a sleep
// that a slow machine may not have let the thread get that far in.
inline bool has_waiter(pthread_cond_t &cond) {
  return __atomic_load_n(&cond.__data.__wrefs, __ATOMIC_ACQUIRE) >= 8;
}

// Whether a thread is blocked locking `mutex`, which someone else holds: the
// lock word of a plain glibc mutex is 2 from the moment a thread waits for it.
inline bool has_waiter(pthread_mutex_t &mutex) {
  return __atomic_load_n(&mutex.__data.__lock, __ATOMIC_ACQUIRE) == 2;
}

}  // namespace zelvo_test
