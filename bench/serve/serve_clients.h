// The viewers of the serving benchmark, in a process of their own so that
// their reading is not counted as the server's CPU: N sockets read on one
// thread for a while, every multipart part recorded with its arrival time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace serve_bench {

struct received_part {
  int client;
  int64_t arrived_ns;    // CLOCK_MONOTONIC, when its last byte was read
  uint64_t key;          // FNV-1a of the JPEG: which frame it was
  int64_t timestamp_ns;  // its X-Timestamp header (the frame's completion), 0 without one
};

// Runs in the child: connects `clients` sockets to 127.0.0.1:port (sending
// `request` on each first, when not empty), reads for `seconds`, and prints
// one line per part: "client arrived_ns key timestamp_ns". Returns the exit status.
int run_clients(uint16_t port, int clients, double seconds, const std::string &request);

// Parses what run_clients printed.
std::vector<received_part> parse_parts(const std::string &text);

uint64_t frame_key(const uint8_t *data, size_t size);
int64_t monotonic_ns();

}  // namespace serve_bench
