// Waiting for something another thread (the library's event thread, the
// emulated camera) makes true.
#pragma once

#include <chrono>
#include <thread>

namespace zelvo_test {

// Polls `pred` until it holds or `limit` passed; returns its last value.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zelvo_test
