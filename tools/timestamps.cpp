// zelvo-capture --timestamps (see timestamps.h).
#include "timestamps.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "common.h"

namespace zelvo_tools {

namespace {

std::string seconds(const zelvo_timespec &t) {
  char buf[48];
  // The nanoseconds are padded to nine digits so that they read as a decimal fraction: 5 s and
  // 1234567 ns give "5.001234567", not "5.1234567".
  std::snprintf(buf, sizeof buf, "%" PRId64 ".%09" PRId64, t.tv_sec, t.tv_nsec);
  return buf;
}

}  // namespace

std::string timestamp_csv_header() { return "sequence,capture_time,completed_time,flags"; }

std::string timestamp_csv_line(const zelvo_frame &f) {
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%02x", unsigned(f.flags));
  // Without the flag the field is left empty but its comma stays, so completed_time keeps its
  // column.
  return std::to_string(f.sequence) + "," +
         ((f.flags & ZELVO_FRAME_FLAG_CAPTURE_TIME) ? seconds(f.capture_time) : std::string()) + "," +
         seconds(f.completed_time) + "," + flags;
}

timestamp_file::~timestamp_file() {
  if (file_) std::fclose(file_);
}

void timestamp_file::open(const std::string &path) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) throw tool_error("can't write " + path + ": " + std::strerror(errno));
  // A failed write is only remembered here and in add; close reports it.
  if (std::fprintf(file_, "%s\n", timestamp_csv_header().c_str()) < 0) failed_ = true;
}

void timestamp_file::add(const zelvo_frame &f) {
  if (file_ && std::fprintf(file_, "%s\n", timestamp_csv_line(f).c_str()) < 0) failed_ = true;
}

void timestamp_file::close() {
  if (!file_) return;
  // fclose stands first so that the file is closed even after an earlier failure; clearing file_
  // before the throw keeps the destructor from closing it again.
  const bool bad = std::fclose(file_) != 0 || failed_;
  file_ = nullptr;
  if (bad) throw tool_error("can't write " + path_ + ": the timestamps are incomplete");
}

}  // namespace zelvo_tools
