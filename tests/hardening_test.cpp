// Inputs that the fuzzers (fuzz/) found to break something, replayed through
// the code that broke, so that each fix stays fixed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usb_config.h"

namespace {

// The configuration parser of the tests and fuzzers must refuse what libusb
// refuses; a wTotalLength below the header's own bLength made it step past
// the end of its input.
TEST(FuzzFindings, ConfigurationParserRefusesTotalLengthBelowHeader) {
  struct {
    const char *name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"total 5 of 9", {0x09, 0x02, 0x05, 0x00, 0x01, 0x15, 0x1e, 0x16, 0x24, 0x07, 0x56, 0x56}},
      {"total 0", {0x09, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32}},
      {"total 8", {0x09, 0x02, 0x08, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32}},
  };
  for (auto &c : cases) {
    zelvo_test::usb_config cfg;
    std::string error;
    EXPECT_FALSE(cfg.parse(c.bytes, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  // The header alone, with a matching total, is a configuration without interfaces.
  zelvo_test::usb_config empty;
  EXPECT_TRUE(empty.parse({0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32}));
  EXPECT_EQ(empty.get()->bNumInterfaces, 0);
}

}  // namespace
