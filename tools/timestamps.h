// zelvo-capture --timestamps: one CSV line per delivered frame with its
// sequence number, its capture time (empty when the library could not
// recover one), its completion time and its flags.
#pragma once

#include <libzelvo/libzelvo.h>

#include <cstdio>
#include <string>

namespace zelvo_tools {

// "sequence,capture_time,completed_time,flags"
std::string timestamp_csv_header();
// "12,2345.678901234,2345.701234567,0x0c": times in seconds of
// CLOCK_MONOTONIC, flags in hex.
std::string timestamp_csv_line(const zelvo_frame &f);

// The file: created (or truncated) with its header line by open; lines are
// added from the frame callback and flushed at close.
class timestamp_file {
 public:
  timestamp_file() = default;
  timestamp_file(const timestamp_file &) = delete;
  timestamp_file &operator=(const timestamp_file &) = delete;
  ~timestamp_file();
  // Throws tool_error when the file can't be written.
  void open(const std::string &path);
  bool is_open() const { return file_ != nullptr; }
  void add(const zelvo_frame &f);
  void close();  // throws tool_error when a write failed

 private:
  std::string path_;
  FILE *file_ = nullptr;
  bool failed_ = false;
};

}  // namespace zelvo_tools
