// The bandwidth arithmetic on its own: bytes per interval, real need, the
// order of settings, transfer sizing and the memory floor.
#include <gtest/gtest.h>

#include <vector>

#include "bandwidth.h"

namespace {

namespace bw = zelvo::bandwidth;
using bw::alt_endpoint;
using bw::bus_speed;

// The last field, -1, means no companion byte count, so the bytes per interval must come from
// wMaxPacketSize.
alt_endpoint iso(uint8_t alt, uint16_t wMaxPacketSize, uint8_t bInterval = 1) {
  return {alt, true, wMaxPacketSize, bInterval, -1};
}
// wMaxPacketSize stays at 1024 whatever the count, so a result other than 1024 can only come from
// the companion's figure. A stated 0 is a real value, unlike -1, and yields 0 bytes.
alt_endpoint ss(uint8_t alt, uint16_t bytes_per_interval) { return {alt, true, 1024, 1, bytes_per_interval}; }
// Models a setting without an isochronous endpoint, as alternate 0 usually is.
alt_endpoint none(uint8_t alt) { return {alt, false, 0, 0, -1}; }

// Bits 0 to 10 of wMaxPacketSize hold the packet size and bits 11 and 12 the additional
// transactions. 0x1320 is thus 0x320 = 800 bytes with 2 extra transactions, 3 x 800 = 2400.
TEST(BandwidthMath, BytesPerInterval) {
  struct row {
    alt_endpoint ep;
    size_t bytes;
  } rows[] = {
      {iso(1, 0x0400), 1024},  {iso(2, 0x0C00), 2048},  {iso(3, 0x1400), 3072}, {iso(4, 0x1320), 2400},
      {iso(5, 0x1FFF), 8188},  // the reserved multiplier value 3 reads as four transactions of 2047
      {ss(6, 49152), 49152},   {ss(7, 0), 0},           {none(8), 0},
  };
  // The cast makes gtest print a number; a uint8_t would print as a character.
  for (const auto &r : rows) EXPECT_EQ(bw::bytes_per_interval(r.ep), r.bytes) << int(r.ep.alt_setting);
}

// The period is 2^(bInterval - 1) frames or microframes: 4 on high speed means every 8th
// microframe, 8000 / 8 = 1000. At full speed 16 would give 1000 / 32768, which truncates to 0,
// hence the floor of 1.
TEST(BandwidthMath, IntervalsPerSecondFollowSpeedAndPeriod) {
  EXPECT_EQ(bw::intervals_per_second(bus_speed::high, 1), 8000u);
  EXPECT_EQ(bw::intervals_per_second(bus_speed::super, 1), 8000u);
  EXPECT_EQ(bw::intervals_per_second(bus_speed::high, 4), 1000u);
  EXPECT_EQ(bw::intervals_per_second(bus_speed::full, 1), 1000u);
  EXPECT_EQ(bw::intervals_per_second(bus_speed::full, 16), 1u) << "never 0 for a known speed";
  EXPECT_EQ(bw::intervals_per_second(bus_speed::high, 0), 8000u) << "out-of-range bInterval reads as 1";
  EXPECT_EQ(bw::intervals_per_second(bus_speed::high, 200), 8000u);
  EXPECT_EQ(bw::intervals_per_second(bus_speed::unknown, 1), 0u);
}

TEST(BandwidthMath, RealNeed) {
  // 320x240 YUYV at 30 fps on a high-speed bus: 153600 * 30 / 8000 = 576 (a hair more at
  // 333333 x 100 ns, rounded up), plus the header.
  EXPECT_EQ(bw::real_need(153600, 333333, 8000), 577u + 12u);
  // 640x480 at 30 fps: 2304 + 12.
  EXPECT_EQ(bw::real_need(614400, 333333, 8000), 2305u + 12u);
  // Full speed: 1000 frames a second.
  EXPECT_EQ(bw::real_need(38400, 1000000, 1000), 384u + 12u);
  // Rounded up, never down.
  EXPECT_EQ(bw::real_need(1, 10000000, 8000), 1u + 12u);
  // Unknown inputs give no figure.
  EXPECT_EQ(bw::real_need(0, 333333, 8000), 0u);
  EXPECT_EQ(bw::real_need(153600, 0, 8000), 0u);
  // Zero intervals per second is what an unknown speed yields, so that case ends up here as "no
  // figure" and not as a division by zero.
  EXPECT_EQ(bw::real_need(153600, 333333, 0), 0u);
  // The extremes a device may state stay finite.
  EXPECT_EQ(bw::real_need(0xFFFFFFFFu, 1, 1), size_t(0xFFFFFFFFull * 10000000ull) + 12u);
}

// Runs the planner and turns its result, indexes into eps in the order to try them, into alternate
// setting numbers. The two differ whenever the settings aren't numbered by position.
std::vector<uint8_t> order_of(const std::vector<alt_endpoint> &eps, size_t requested, bus_speed speed,
                              uint32_t frame, uint32_t interval) {
  bw::alt_plan plan = bw::plan_alternates(eps.data(), eps.size(), requested, speed, frame, interval);
  std::vector<uint8_t> alts;
  for (int i = 0; i < plan.count; ++i) alts.push_back(eps[size_t(plan.order[i])].alt_setting);
  return alts;
}

TEST(BandwidthMath, PlanTriesTheFirstCoveringSettingThenTheSmallestCoveringTheNeed) {
  // Bytes per interval here are 0, 128, 256, 512, 800, 1024, 2048 and 3072. 320x240 at 30 fps
  // needs 577 + 12 = 589, so 800 in setting 4 is the smallest that will do.
  const std::vector<alt_endpoint> many = {none(0),         iso(1, 0x0080), iso(2, 0x0100), iso(3, 0x0200),
                                          iso(4, 0x0320),  iso(5, 0x0400), iso(6, 0x0C00), iso(7, 0x1400)};
  struct row {
    const char *what;
    size_t requested;
    uint32_t frame;
    uint32_t interval;
    bus_speed speed;
    // Expected settings in the order tried. When the first choice is also the smallest covering
    // the need, it is listed once, as with a request of 700.
    std::vector<uint8_t> alts;
  } rows[] = {
      {"320x240 asking 3072 steps to 800", 3072, 153600, 333333, bus_speed::high, {7, 4}},
      {"640x480 needs 2316: 3072 is the only one", 3072, 614400, 333333, bus_speed::high, {7}},
      {"a lowered request is the first choice", 700, 153600, 333333, bus_speed::high, {4}},
      {"a request below the need steps nowhere", 300, 153600, 333333, bus_speed::high, {3}},
      {"no frame size: no step-down", 3072, 0, 333333, bus_speed::high, {7}},
      {"no frame interval: no step-down", 3072, 153600, 0, bus_speed::high, {7}},
      {"unknown speed: no step-down", 3072, 153600, 333333, bus_speed::unknown, {7}},
      {"15 fps needs 300: 512", 3072, 153600, 666666, bus_speed::high, {7, 3}},
      {"nothing covers the request", 4000, 153600, 333333, bus_speed::high, {}},
      {"a request of 0 takes the first setting with bytes", 0, 153600, 333333, bus_speed::high, {1}},
  };
  for (const auto &r : rows) EXPECT_EQ(order_of(many, r.requested, r.speed, r.frame, r.interval), r.alts) << r.what;
}

TEST(BandwidthMath, PlanKeepsDescriptorOrderForTheFirstChoiceAndUsesEachSettingsPeriod) {
  // Descending order: the first covering setting is the largest.
  const std::vector<alt_endpoint> descending = {none(0), iso(1, 0x1400), iso(2, 0x0400), iso(3, 0x0320)};
  // Setting 1 comes first in descriptor order and covers 800 with 3072; the step-down then passes
  // over 1024 for 800, the smallest above the need of 589.
  EXPECT_EQ(order_of(descending, 800, bus_speed::high, 153600, 333333), (std::vector<uint8_t>{1, 3}));
  // A setting served every 8th microframe needs eight times the bytes per interval.
  const std::vector<alt_endpoint> periodic = {none(0), iso(1, 0x0320, 4), iso(2, 0x1400, 4), iso(3, 0x1400)};
  // At 1000 intervals a second the need is 4609 + 12 = 4621 bytes, more than setting 2's 3072.
  // Setting 3 does cover its own need of 589, but with the same 3072 bytes as the first choice,
  // and is not added.
  EXPECT_EQ(order_of(periodic, 3072, bus_speed::high, 153600, 333333), (std::vector<uint8_t>{2}))
      << "800 bytes every 8th microframe cover 100 a microframe, not the 588 needed";
  // SuperSpeed companions decide.
  const std::vector<alt_endpoint> super = {none(0), ss(1, 1024), ss(2, 8192), ss(3, 24576)};
  // The need is 6913 + 12 = 6925 bytes, so 8192 is the step-down and 1024 is too small.
  EXPECT_EQ(order_of(super, 24576, bus_speed::super, 1843200, 333333), (std::vector<uint8_t>{3, 2}));
}

// Packets per transfer are the frame size over the bytes per interval, rounded up and held to 32,
// then cut where needed so that two transfers fit. With 49152 bytes, 10 packets make 491520 and
// two transfers 983040, while 11 would need 1081344, over 1 MiB.
TEST(BandwidthMath, IsochronousLayoutFillsAFrameWithinTheMemoryCap) {
  struct row {
    size_t bytes;
    uint32_t frame;
    int packets;
    int transfers;
  } rows[] = {
      {800, 153600, 32, 40},      // 25600-byte transfers: 1 MiB holds 40
      {3072, 614400, 32, 10},     // 98304-byte transfers: 10
      {3072, 5000, 2, 100},       // a small frame needs two packets: all 100 fit
      {3072, 0, 32, 10},          // unknown frame size: the largest transfers
      {49152, 614400, 10, 2},     // 13 packets would leave room for one transfer only
      {65535, 0xFFFFFFFF, 8, 2},  // the largest companion still gets two transfers
  };
  for (const auto &r : rows) {
    bw::transfer_layout l{};
    ASSERT_TRUE(bw::iso_layout(r.bytes, r.frame, l)) << r.bytes;
    EXPECT_EQ(l.packets, r.packets) << r.bytes << " " << r.frame;
    EXPECT_EQ(l.transfers, r.transfers) << r.bytes << " " << r.frame;
    EXPECT_EQ(l.length, size_t(l.packets) * r.bytes);
    EXPECT_LE(l.length * size_t(l.transfers), size_t(ZELVO_STREAM_ISO_TRANSFER_MEMORY));
  }
  bw::transfer_layout l{};
  EXPECT_FALSE(bw::iso_layout(0, 153600, l));
}

// A payload larger than the frame is cut to the frame plus header room, rounded up to the 512-byte
// packet: 614400 becomes 614912. Six such transfers take 3689472 bytes; a seventh would pass the
// cap. Small payloads stop at 100 transfers instead.
TEST(BandwidthMath, BulkLayoutIsBoundedWhateverTheDeviceStates) {
  struct row {
    const char *what;
    uint32_t payload, frame;
    bool ok;
    size_t length;
    int transfers;
  } rows[] = {
      {"an ordinary payload stays as stated", 16384, 614400, true, 16384, 100},
      {"64 MiB payloads shrink to the frame", 64u << 20, 614400, true, 614912, 6},
      {"0x7FFFFFFF shrinks to the frame", 0x7FFFFFFF, 153600, true, 154112, 27},
      {"a whole 1080p frame per payload: one transfer", 4147200, 4147200, true, 4147200, 1},
      {"no frame size and a huge payload: refused", 0x7FFFFFFF, 0, false, 0, 0},
      {"a frame beyond the cap: refused", 64u << 20, 8u << 20, false, 0, 0},
      {"no payload size: refused", 0, 614400, false, 0, 0},
  };
  for (const auto &r : rows) {
    bw::transfer_layout l{};
    // Asserted, not expected, because the checks below read a layout that is only meaningful when
    // the call's result matches the row.
    ASSERT_EQ(bw::bulk_layout(r.payload, r.frame, 512, l), r.ok) << r.what;
    if (!r.ok) continue;
    EXPECT_EQ(l.length, r.length) << r.what;
    EXPECT_EQ(l.transfers, r.transfers) << r.what;
    // Zero packets marks a bulk layout.
    EXPECT_EQ(l.packets, 0) << r.what;
    EXPECT_LE(l.length * size_t(l.transfers), size_t(ZELVO_STREAM_TRANSFER_MEMORY)) << r.what;
  }
}

// Each step must keep length equal to packets times bytes per interval and leave the transfer
// count alone, so the total memory halves each time.
TEST(BandwidthMath, ShrinkHalvesPacketsDownToOne) {
  bw::transfer_layout l{};
  ASSERT_TRUE(bw::iso_layout(800, 153600, l));
  std::vector<int> seen;
  // The starting 32 isn't recorded, since a count is pushed only after a successful step. The loop
  // relies on shrink returning false once a single packet is left.
  while (bw::shrink(l)) {
    seen.push_back(l.packets);
    EXPECT_EQ(l.length, size_t(l.packets) * 800);
    EXPECT_EQ(l.transfers, 40);
  }
  EXPECT_EQ(seen, (std::vector<int>{16, 8, 4, 2, 1}));
  bw::transfer_layout bulk{};
  ASSERT_TRUE(bw::bulk_layout(16384, 614400, 512, bulk));
  EXPECT_FALSE(bw::shrink(bulk)) << "bulk transfers hold whole payloads";
}

}  // namespace
