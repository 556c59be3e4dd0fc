// Configuration descriptors from raw bytes, for tests that build descriptions
// without a device: libusb has no public parser for bytes it did not read
// itself, so this one files every byte where libusb 1.0 files it (class and
// vendor descriptors go to the `extra` of the configuration, interface or
// endpoint descriptor before them).
#pragma once

#include <libusb.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace zelvo_test {

class usb_config {
 public:
  usb_config() = default;
  usb_config(const usb_config &) = delete;
  usb_config &operator=(const usb_config &) = delete;

  // Parses a whole configuration descriptor (wTotalLength bytes or fewer).
  // Returns false, with a reason in `error`, where libusb would fail too.
  bool parse(const std::vector<uint8_t> &bytes, std::string *error = nullptr);
  const libusb_config_descriptor *get() const { return &config_; }

 private:
  struct altsetting {
    libusb_interface_descriptor desc{};
    std::vector<libusb_endpoint_descriptor> endpoints;
  };
  const unsigned char *keep(const uint8_t *begin, const uint8_t *end);

  libusb_config_descriptor config_{};
  std::vector<std::vector<altsetting>> parsed_;
  std::vector<libusb_interface> interfaces_;
  std::deque<std::vector<libusb_interface_descriptor>> alt_arrays_;
  std::deque<std::vector<uint8_t>> extras_;
};

// The bytes of a file, empty when it can't be read.
std::vector<uint8_t> read_file(const std::string &path);

}  // namespace zelvo_test
