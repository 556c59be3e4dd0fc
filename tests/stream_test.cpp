// The streaming engine's pure core on a stream handle made by hand: payload
// parsing and frame assembly, the transfer completion's packet walk and
// release, and delivery by polling and by the callback thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hand_stream.h"
#include "internal.h"
#include "list.h"
#include "wait.h"

// The failed-growth tests ask for impossible sizes.
#include "allocator_may_fail.h"

namespace {

using zelvo_test::hand_stream;
using zelvo_test::has_waiter;
using zelvo_test::wait_until;
using bytes = std::vector<uint8_t>;

// Deterministic image bytes: byte i of run `seed`.
bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed * 31 + i * 7);
  return b;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A payload with a header of `header_len` bytes: flags at byte 1, bytes 2.. of
// the header numbered 0xA0, 0xA1, ... so metadata is recognisable.
bytes payload(uint8_t header_len, uint8_t flags, const bytes &image) {
  bytes p(header_len);
  if (header_len > 0) p[0] = header_len;
  if (header_len > 1) p[1] = flags;
  for (size_t i = 2; i < header_len; ++i) p[i] = uint8_t(0xA0 + i);
  return cat({p, image});
}

struct frame_seen {
  uint32_t sequence;
  bytes image;
  bytes meta;
};

// Feeds payloads one by one and records every frame they complete.
std::vector<frame_seen> feed(hand_stream &hs, const std::vector<bytes> &payloads) {
  std::vector<frame_seen> frames;
  uint32_t seen = hs.s->ready.sequence;
  for (const auto &p : payloads) {
    _zelvo_process_payload(hs.s, p.data(), p.size());
    if (hs.s->ready.sequence != seen) {
      seen = hs.s->ready.sequence;
      frames.push_back({seen, bytes(hs.s->ready.buf, hs.s->ready.buf + hs.s->ready.bytes),
                        bytes(hs.s->ready.meta_buf, hs.s->ready.meta_buf + hs.s->ready.meta_bytes)});
    }
  }
  return frames;
}

bytes fill_image(const hand_stream &hs) { return bytes(hs.s->assembly.image, hs.s->assembly.image + hs.s->assembly.image_bytes); }
bytes fill_meta(const hand_stream &hs) {
  return bytes(hs.s->assembly.meta, hs.s->assembly.meta + hs.s->assembly.meta_bytes);
}

const bytes A = pattern(100, 1), B = pattern(50, 2), C = pattern(70, 3), D = pattern(9, 4);
const bytes kTag = {0x11, 0x22, 0x33, 0x44, 0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xFA, 0xCE};
const bytes kTag11(kTag.begin(), kTag.end() - 1);

struct assembly_case {
  const char *name;
  bool isight;
  std::vector<bytes> payloads;
  std::vector<frame_seen> frames;  // completed, in order
  bytes pending_image;             // gathered for the frame in progress afterwards
  bytes pending_meta;
  uint8_t last_fid;
};

std::vector<assembly_case> assembly_cases() {
  return {
      {"pts_and_scr_in_12_bytes_leave_no_metadata", false, {payload(12, 0x0C | 0x02, A)}, {{1, A, {}}}, {}, {}, 0},
      {"bytes_after_pts_and_scr_are_metadata",
       false,
       {payload(20, 0x0C | 0x02, A)},
       {{1, A, {0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3}}},
       {},
       {},
       0},
      {"bytes_after_pts_alone_are_metadata", false, {payload(10, 0x04 | 0x02, A)}, {{1, A, {0xA6, 0xA7, 0xA8, 0xA9}}}, {}, {}, 0},
      {"two_byte_header_has_no_metadata", false, {payload(2, 0x02, A)}, {{1, A, {}}}, {}, {}, 0},
      {"time_fields_longer_than_the_header_give_no_metadata", false, {payload(4, 0x0C | 0x02, A)}, {{1, A, {}}}, {}, {}, 0},
      // Header lengths 0 and 1: no header is parsed, so bytes that look like
      // flags (0x03: FID and EOF) neither complete nor toggle anything.
      {"header_length_0_is_all_image", false, {cat({{0x00, 0x03}, A}), cat({{0x00, 0x02}, B})}, {}, cat({{0x00, 0x03}, A, {0x00, 0x02}, B}), {}, 0},
      {"header_length_1_gives_image_from_offset_1", false, {cat({{0x01, 0x03}, A})}, {}, cat({{0x03}, A}), {}, 0},
      {"payload_shorter_than_its_header_is_dropped", false, {bytes{12, 0x02, 0, 0}, payload(2, 0x00, A)}, {}, A, {}, 0},
      {"fid_toggle_completes_the_frame_before_the_payload",
       false,
       {payload(2, 0x00, A), payload(2, 0x00, B), payload(2, 0x01, C)},
       {{1, cat({A, B}), {}}},
       C,
       {},
       1},
      {"fid_change_with_nothing_gathered_completes_nothing", false, {payload(2, 0x01, A)}, {}, A, {}, 1},
      {"eof_completes_and_the_toggled_next_payload_starts_afresh",
       false,
       {payload(2, 0x02, A), payload(2, 0x01, B), payload(2, 0x03, C)},
       {{1, A, {}}, {2, cat({B, C}), {}}},
       {},
       {},
       1},
      {"eof_on_a_header_only_payload_completes_the_frame", false, {payload(2, 0x00, A), payload(2, 0x02, {})}, {{1, A, {}}}, {}, {}, 0},
      {"eof_on_a_header_only_payload_with_nothing_gathered_completes_nothing", false, {payload(2, 0x02, {})}, {}, {}, {}, 0},
      {"error_bit_drops_the_payload_and_keeps_the_fid",
       false,
       {payload(2, 0x00, A), payload(6, 0x40 | 0x01 | 0x02, B), payload(2, 0x00, C)},
       {},
       cat({A, C}),
       {},
       0},
      {"metadata_of_several_payloads_adds_up",
       false,
       {payload(4, 0x00, A), payload(5, 0x02, B)},
       {{1, cat({A, B}), {0xA2, 0xA3, 0xA2, 0xA3, 0xA4}}},
       {},
       {},
       0},
      // iSight: only payloads tagged at offset 2 or 3 are headers; all else
      // is image from byte 0, even when it starts like a header.
      {"isight_13_bytes_are_image", true, {cat({{12, 0x01}, pattern(11, 5)})}, {}, cat({{12, 0x01}, pattern(11, 5)}), {}, 0},
      // 14 bytes can hold the tag only at offset 2; these hold its first 11
      // bytes at offset 3.
      {"isight_untagged_14_bytes_are_image", true, {cat({{12, 0x01, 0x00}, kTag11})}, {}, cat({{12, 0x01, 0x00}, kTag11}), {}, 0},
      // A header's bytes beyond the flags (the tag among them) are metadata,
      // as in any header.
      {"isight_tag_at_2_is_a_header", true, {cat({{14, 0x01}, kTag})}, {}, {}, kTag, 1},
      {"isight_tag_at_3_ends_a_frame_and_discards_its_tail",
       true,
       {A, cat({{15, 0x01, 0x00}, kTag, pattern(15, 6)}), B},
       {{1, A, {}}},
       B,
       cat({{0x00}, kTag}),
       1},
      {"isight_header_eof_has_no_effect", true, {A, cat({{14, 0x02}, kTag})}, {}, A, kTag, 0},
      {"isight_header_with_error_bit_keeps_the_fid", true, {A, cat({{14, 0x41}, kTag}), B}, {}, cat({A, B}), {}, 0},
      {"isight_header_longer_than_payload_is_dropped", true, {A, cat({{40, 0x01}, kTag}), B}, {}, cat({A, B}), {}, 0},
  };
}

class Assembly : public testing::TestWithParam<assembly_case> {};

TEST_P(Assembly, Frames) {
  const assembly_case &c = GetParam();
  hand_stream hs(c.isight);
  auto frames = feed(hs, c.payloads);
  ASSERT_EQ(frames.size(), c.frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].sequence, c.frames[i].sequence) << "frame " << i;
    EXPECT_EQ(frames[i].image, c.frames[i].image) << "frame " << i;
    EXPECT_EQ(frames[i].meta, c.frames[i].meta) << "frame " << i;
  }
  EXPECT_EQ(fill_image(hs), c.pending_image);
  EXPECT_EQ(fill_meta(hs), c.pending_meta);
  EXPECT_EQ(hs.s->assembly.last_fid, c.last_fid);
  EXPECT_EQ(hs.s->assembly.sequence, c.frames.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Payloads, Assembly, testing::ValuesIn(assembly_cases()),
                         [](const testing::TestParamInfo<assembly_case> &info) { return std::string(info.param.name); });

TEST(Assembly, ZeroLengthPayloadChangesNothing) {
  hand_stream hs;
  _zelvo_process_payload(hs.s, A.data(), 0);
  EXPECT_EQ(hs.s->assembly.image_bytes, 0u);
  EXPECT_EQ(hs.s->ready.sequence, 0u);
}

// The frame assembled becomes the completed one as it lies: the assembler
// goes on in another buffer of the pool, and a completed frame nobody took
// gives its buffer back to the assembler.
TEST(Assembly, SwapTradesBuffersAndStampsTheFrame) {
  hand_stream hs;
  uint8_t *fill = hs.s->assembly.image;
  uint8_t *fill_meta = hs.s->assembly.meta;
  timespec before{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  hs.complete(A, {1, 2, 3});
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_EQ(hs.s->ready.buf, fill);
  EXPECT_EQ(hs.s->ready.meta_buf, fill_meta);
  EXPECT_NE(hs.s->assembly.image, fill);
  EXPECT_NE(hs.s->assembly.meta, fill_meta);
  uint8_t *second = hs.s->assembly.image, *second_meta = hs.s->assembly.meta;
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second_meta, nullptr);
  EXPECT_EQ(hs.s->ready.bytes, A.size());
  EXPECT_EQ(hs.s->ready.meta_bytes, 3u);
  EXPECT_EQ(hs.s->ready.sequence, 1u);
  EXPECT_EQ(hs.s->assembly.sequence, 2u);
  EXPECT_EQ(hs.s->assembly.image_bytes, 0u);
  EXPECT_EQ(hs.s->assembly.meta_bytes, 0u);
  auto ns = [](const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  int64_t stamp = hs.s->ready.time.tv_sec * 1000000000 + hs.s->ready.time.tv_nsec;
  EXPECT_GE(stamp, ns(before));
  EXPECT_LE(stamp, ns(after));
  // Frame 1 was never delivered: frame 2 takes its place, and frame 1's
  // buffer is where frame 3 is assembled.
  hs.complete(B);
  EXPECT_EQ(hs.s->ready.buf, second);
  EXPECT_EQ(hs.s->ready.sequence, 2u);
  EXPECT_EQ(hs.s->assembly.image, fill);
  EXPECT_EQ(hs.s->assembly.meta, fill_meta);
}

// A frame whose image bytes run past the 16 MiB buffer is dropped whole, its
// sequence number left as a gap; nothing is written past the buffer (ASan
// checks that), and the next frame is delivered normally.
TEST(Assembly, OversizedFrameIsDroppedWithoutOverrun) {
  hand_stream hs;
  const size_t chunk = 1 << 20;
  bytes big = payload(2, 0x00, pattern(chunk, 7));
  std::vector<bytes> payloads(16, big);               // exactly fills the buffer
  payloads.push_back(payload(2, 0x00, pattern(1, 8)));  // one byte too many
  payloads.push_back(payload(2, 0x02, A));            // EOF: the frame ends, dropped
  payloads.push_back(payload(2, 0x03, B));            // the next one goes out
  auto frames = feed(hs, payloads);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sequence, 2u);
  EXPECT_EQ(frames[0].image, B);
  EXPECT_EQ(hs.s->assembly.sequence, 3u);
}

TEST(Assembly, FrameOfExactlyTheBufferSizeIsKept) {
  hand_stream hs;
  bytes big = payload(2, 0x00, pattern(1 << 20, 7));
  std::vector<bytes> payloads(15, big);
  payloads.push_back(payload(2, 0x02, pattern(1 << 20, 7)));
  auto frames = feed(hs, payloads);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].image.size(), size_t(ZELVO_FRAME_BUF_BYTES));
}

// An oversized frame ended by a FID toggle before it gathered a byte (its
// first payload alone was too large) still counts as a frame in progress.
TEST(Assembly, OversizedFirstPayloadEndsAtTheToggle) {
  hand_stream hs;
  hs.s->assembly.image_bytes = ZELVO_FRAME_BUF_BYTES - 10;  // as if 16 MiB - 10 had arrived
  auto frames = feed(hs, {payload(2, 0x00, pattern(11, 1)), payload(2, 0x01, A), payload(2, 0x00, B)});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sequence, 2u);
  EXPECT_EQ(frames[0].image, A);
}

// Metadata beyond 4096 bytes is cut off; the image still goes out.
TEST(Assembly, MetadataBeyondItsBufferIsTruncated) {
  hand_stream hs;
  std::vector<bytes> payloads(20, payload(255, 0x00, D));  // 253 metadata bytes each: 5060
  payloads.push_back(payload(2, 0x02, D));
  auto frames = feed(hs, payloads);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].meta.size(), size_t(ZELVO_META_BUF_BYTES));
  EXPECT_EQ(frames[0].image.size(), 21 * D.size());
  EXPECT_EQ(frames[0].meta[253], 0xA2);  // the second payload's first metadata byte
}

/* ------------------------------------------------------------------------ */
/* Transfer completion                                                      */
/* ------------------------------------------------------------------------ */

// 32 packets, each a payload with a one-byte image equal to its index and an
// EOF, so every packet processed is one frame; packet 5 failed.
TEST(Completion, IsoPacketsAreProcessedInOrderSkippingFailedOnes) {
  hand_stream hs;
  const int packets = 32;
  const size_t stride = 8;
  libusb_transfer *t = hs.occupy_slot(3, packets, packets * stride);
  libusb_set_iso_packet_lengths(t, stride);
  for (int k = 0; k < packets; ++k) {
    uint8_t *p = t->buffer + k * stride;
    p[0] = 2;
    p[1] = uint8_t(0x02 | (k & 1));
    p[2] = uint8_t(k);
    t->iso_packet_desc[k].actual_length = 3;
    t->iso_packet_desc[k].status = k == 5 ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_COMPLETED;
  }
  t->status = LIBUSB_TRANSFER_COMPLETED;
  _zelvo_stream_callback(t);  // stream not running: processed, then released
  EXPECT_EQ(hs.s->ready.sequence, 31u);  // 31 packets completed a frame each
  EXPECT_EQ(hs.s->ready.bytes, 1u);
  EXPECT_EQ(hs.s->ready.buf[0], 31);  // the last packet was processed last
  EXPECT_EQ(hs.s->slots.transfers[3], nullptr);
}

// The order itself: image bytes of packets without EOF concatenate into one
// frame, so the frame shows exactly which packets went in and in what order.
TEST(Completion, IsoPacketOrderIsVisibleInTheFrame) {
  hand_stream hs;
  const int packets = 32;
  const size_t stride = 8;
  libusb_transfer *t = hs.occupy_slot(0, packets, packets * stride);
  libusb_set_iso_packet_lengths(t, stride);
  bytes expected;
  for (int k = 0; k < packets; ++k) {
    uint8_t *p = t->buffer + k * stride;
    p[0] = 2;
    p[1] = 0x00;
    p[2] = uint8_t(k);
    p[3] = uint8_t(0x80 | k);
    t->iso_packet_desc[k].actual_length = 4;
    t->iso_packet_desc[k].status = k == 5 ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_COMPLETED;
    if (k != 5) expected.insert(expected.end(), {uint8_t(k), uint8_t(0x80 | k)});
  }
  t->status = LIBUSB_TRANSFER_COMPLETED;
  _zelvo_stream_callback(t);
  EXPECT_EQ(fill_image(hs), expected);
}

TEST(Completion, IsoPacketClaimingMoreThanItsLengthIsClamped) {
  hand_stream hs;
  libusb_transfer *t = hs.occupy_slot(0, 2, 16);
  libusb_set_iso_packet_lengths(t, 8);
  t->buffer[0] = 2;
  t->buffer[8] = 2;
  t->iso_packet_desc[0].actual_length = 100;  // a lying device or backend
  t->iso_packet_desc[1].actual_length = 3;
  t->iso_packet_desc[0].status = t->iso_packet_desc[1].status = LIBUSB_TRANSFER_COMPLETED;
  t->status = LIBUSB_TRANSFER_COMPLETED;
  _zelvo_stream_callback(t);
  EXPECT_EQ(hs.s->assembly.image_bytes, 6u + 1u);
}

TEST(Completion, BulkTransferIsOnePayload) {
  hand_stream hs;
  libusb_transfer *t = hs.occupy_slot(7, 0, 64);
  bytes p = payload(12, 0x0C | 0x02, pattern(40, 9));
  std::memcpy(t->buffer, p.data(), p.size());
  t->actual_length = int(p.size());
  t->status = LIBUSB_TRANSFER_COMPLETED;
  _zelvo_stream_callback(t);
  EXPECT_EQ(hs.s->ready.sequence, 1u);
  EXPECT_EQ(bytes(hs.s->ready.buf, hs.s->ready.buf + hs.s->ready.bytes), pattern(40, 9));
  EXPECT_EQ(hs.s->slots.transfers[7], nullptr);
}

// Transfers that come back for good on a running stream (a failure once the
// retry budget is spent, a cancel, a vanished device) are released; the
// reason is kept so that a poller learns why nothing more can come.
struct release_case {
  libusb_transfer_status status;
  zelvo_error lost;
};

class Release : public testing::TestWithParam<release_case> {};

TEST_P(Release, RunningStreamReleasesAndRemembersWhy) {
  hand_stream hs;
  hs.run();
  hs.spend_retries();
  libusb_transfer *keep = hs.occupy_slot(0);
  libusb_transfer *t = hs.occupy_slot(1, 0, 64);
  t->buffer[0] = 2;
  t->buffer[1] = 0x02;
  t->actual_length = 10;
  t->status = GetParam().status;
  _zelvo_stream_callback(t);
  EXPECT_EQ(hs.s->slots.transfers[1], nullptr);
  EXPECT_EQ(hs.s->slots.transfers[0], keep);
  EXPECT_EQ(hs.s->slots.lost_error, GetParam().lost);
  EXPECT_EQ(hs.s->ready.sequence, 0u) << "a failed transfer is not processed";
}

INSTANTIATE_TEST_SUITE_P(Statuses, Release,
                         testing::Values(release_case{LIBUSB_TRANSFER_ERROR, ZELVO_ERROR_IO},
                                         release_case{LIBUSB_TRANSFER_CANCELLED, ZELVO_ERROR_IO},
                                         release_case{LIBUSB_TRANSFER_NO_DEVICE, ZELVO_ERROR_NO_DEVICE}));

// Once a vanished device was seen, a later plain failure does not hide it.
TEST(Completion, NoDeviceReasonIsSticky) {
  hand_stream hs;
  hs.run();
  hs.spend_retries();
  hs.occupy_slot(0);
  libusb_transfer *a = hs.occupy_slot(1);
  libusb_transfer *b = hs.occupy_slot(2);
  a->status = LIBUSB_TRANSFER_NO_DEVICE;
  b->status = LIBUSB_TRANSFER_ERROR;
  _zelvo_stream_callback(a);
  _zelvo_stream_callback(b);
  EXPECT_EQ(hs.s->slots.lost_error, ZELVO_ERROR_NO_DEVICE);
}

// After stop cleared `running`, every completion, whatever its status,
// releases its transfer and wakes the waiting stop.
TEST(Completion, CompletionsAfterStopReleaseAndWake) {
  hand_stream hs;
  for (int i = 0; i < 3; ++i) hs.occupy_slot(i * 10);
  const libusb_transfer_status statuses[] = {LIBUSB_TRANSFER_COMPLETED, LIBUSB_TRANSFER_TIMED_OUT,
                                             LIBUSB_TRANSFER_STALL};
  std::atomic<int> wakeups{0};
  std::atomic<bool> empty{false};
  std::thread waiter([&] {
    pthread_mutex_lock(hs.s->lock.native());
    while (hs.s->slots.transfers[0] || hs.s->slots.transfers[10] || hs.s->slots.transfers[20]) {
      pthread_cond_wait(&hs.s->frame_cond, hs.s->lock.native());
      wakeups++;
    }
    empty = true;
    pthread_mutex_unlock(hs.s->lock.native());
  });
  for (int i = 0; i < 3; ++i) {
    // Completions that come while stop waits (a thread started late would
    // find the slots empty and never wait at all).
    EXPECT_TRUE(wait_until([&] { return has_waiter(hs.s->frame_cond); }));
    libusb_transfer *t;
    {
      pthread_mutex_lock(hs.s->lock.native());
      t = hs.s->slots.transfers[i * 10];
      pthread_mutex_unlock(hs.s->lock.native());
    }
    t->status = statuses[i];
    _zelvo_stream_callback(t);
  }
  waiter.join();
  EXPECT_TRUE(empty);
  EXPECT_GE(wakeups.load(), 1);
  EXPECT_EQ(hs.s->slots.lost_error, ZELVO_SUCCESS) << "releases of a stopped stream are no loss";
}

/* ------------------------------------------------------------------------ */
/* Filling the delivered frame                                              */
/* ------------------------------------------------------------------------ */

struct stride_case {
  zelvo_frame_format format;
  size_t stride;
};

class Stride : public testing::TestWithParam<stride_case> {};

TEST_P(Stride, ByFormat) {
  hand_stream hs;
  hs.s->stream_format = GetParam().format;
  hs.complete(A);
  pthread_mutex_lock(hs.s->lock.native());
  ASSERT_EQ(_zelvo_populate_frame(hs.s), ZELVO_SUCCESS);
  pthread_mutex_unlock(hs.s->lock.native());
  EXPECT_EQ(hs.s->delivered.frame.row_stride, GetParam().stride);
  EXPECT_EQ(hs.s->delivered.frame.frame_format, GetParam().format);
}

INSTANTIATE_TEST_SUITE_P(Formats, Stride,
                         testing::Values(stride_case{ZELVO_FRAME_FORMAT_YUYV, 1280}, stride_case{ZELVO_FRAME_FORMAT_UYVY, 0},
                                         stride_case{ZELVO_FRAME_FORMAT_BGR, 1920}, stride_case{ZELVO_FRAME_FORMAT_NV12, 640},
                                         stride_case{ZELVO_FRAME_FORMAT_RGB, 0}, stride_case{ZELVO_FRAME_FORMAT_MJPEG, 0},
                                         stride_case{ZELVO_FRAME_FORMAT_GRAY8, 0}));

zelvo_error populate(hand_stream &hs) {
  pthread_mutex_lock(hs.s->lock.native());
  zelvo_error r = _zelvo_populate_frame(hs.s);
  pthread_mutex_unlock(hs.s->lock.native());
  return r;
}

TEST(Populate, CopiesTheCompletedFrame) {
  hand_stream hs;
  hs.complete(A, {9, 8, 7});
  ASSERT_EQ(populate(hs), ZELVO_SUCCESS);
  const zelvo_frame &f = hs.s->delivered.frame;
  EXPECT_EQ(f.width, 640u);
  EXPECT_EQ(f.height, 480u);
  EXPECT_EQ(f.sequence, 1u);
  EXPECT_EQ(f.data_size, A.size());
  EXPECT_EQ(bytes(static_cast<uint8_t *>(f.data), static_cast<uint8_t *>(f.data) + f.data_size), A);
  EXPECT_EQ(f.metadata_size, 3u);
  EXPECT_EQ(bytes(static_cast<uint8_t *>(f.metadata), static_cast<uint8_t *>(f.metadata) + 3), bytes({9, 8, 7}));
  EXPECT_EQ(f.completed_time.tv_sec, hs.s->ready.time.tv_sec);
  EXPECT_EQ(f.completed_time.tv_nsec, hs.s->ready.time.tv_nsec);
  EXPECT_EQ(f.owns_data, 1);
  EXPECT_EQ(f.user_ref, 0u);
  EXPECT_EQ(f.user_time.tv_sec, 0);
}

// The delivered frame is the completed buffer itself, not a copy; its size
// follows each frame.
TEST(Populate, TheDeliveredFrameIsTheCompletedBufferAndSizesFollowTheFrame) {
  hand_stream hs;
  hs.complete(A);
  uint8_t *completed = hs.s->ready.buf;
  ASSERT_EQ(populate(hs), ZELVO_SUCCESS);
  EXPECT_EQ(hs.s->delivered.frame.data, completed) << "no copy";
  hs.complete(D);
  completed = hs.s->ready.buf;
  ASSERT_EQ(populate(hs), ZELVO_SUCCESS);
  EXPECT_EQ(hs.s->delivered.frame.data, completed) << "no copy";
  EXPECT_EQ(hs.s->delivered.frame.data_size, D.size());
  EXPECT_EQ(std::memcmp(hs.s->delivered.frame.data, D.data(), D.size()), 0);
  bytes larger = pattern(5000, 3);
  hs.complete(larger);
  ASSERT_EQ(populate(hs), ZELVO_SUCCESS);
  EXPECT_EQ(hs.s->delivered.frame.data_size, larger.size());
  EXPECT_EQ(std::memcmp(hs.s->delivered.frame.data, larger.data(), larger.size()), 0);
}

// Metadata that comes and goes: each delivered frame shows its own (in its
// own buffer, not a copy), a frame without any shows none.
TEST(Populate, EachFrameCarriesOnlyItsOwnMetadata) {
  hand_stream hs;
  const bytes long_meta = pattern(12, 4), short_meta = pattern(3, 9);
  const struct {
    const bytes *image;
    bytes meta;
  } frames[] = {{&A, long_meta}, {&B, {}}, {&D, {}}, {&A, short_meta}, {&B, {}}, {&D, long_meta}};
  uint32_t sequence = 0;
  for (const auto &f : frames) {
    SCOPED_TRACE(++sequence);
    hs.complete(*f.image, f.meta);
    uint8_t *completed_meta = hs.s->ready.meta_buf;
    ASSERT_EQ(populate(hs), ZELVO_SUCCESS);
    const zelvo_frame &out = hs.s->delivered.frame;
    EXPECT_EQ(out.sequence, sequence);
    ASSERT_EQ(out.metadata_size, f.meta.size());
    if (f.meta.empty()) {
      EXPECT_EQ(out.metadata, nullptr);
      continue;
    }
    ASSERT_NE(out.metadata, nullptr);
    EXPECT_EQ(bytes(static_cast<uint8_t *>(out.metadata), static_cast<uint8_t *>(out.metadata) + out.metadata_size),
              f.meta);
    EXPECT_EQ(out.metadata, completed_meta) << "no copy";
  }
}

// Two streaming interfaces with the same format and frame indexes: a stream
// on the second is sized by the second's frame descriptor.
TEST(Populate, SizesFromTheStreamsOwnInterface) {
  hand_stream hs;
  zelvo_device_info info{};
  zelvo_streaming_interface second{};
  zelvo_format_desc fmt2{};
  zelvo_frame_desc frame2{};
  second.bInterfaceNumber = 2;
  hand_stream::add_frame(&second, fmt2, frame2, 1, 1, 320, 240);
  zelvo::list_append(info.streaming_interfaces, &hs.vs_);
  zelvo::list_append(info.streaming_interfaces, &second);
  hs.s->streaming_interface = &second;
  hs.complete(A);
  ASSERT_EQ(populate(hs), ZELVO_SUCCESS);
  EXPECT_EQ(hs.s->delivered.frame.width, 320u);
  EXPECT_EQ(hs.s->delivered.frame.height, 240u);
  EXPECT_EQ(zelvo_find_frame_desc_stream(hs.s, 1, 1), &frame2);
}

TEST(Populate, FindFrameDescStreamWalksFormatsAndIndexes) {
  hand_stream hs;
  zelvo_format_desc fmt2{}, fmt3{};
  zelvo_frame_desc f21{}, f22{}, f31{};
  hand_stream::add_frame(&hs.vs_, fmt2, f21, 2, 1, 1, 1);
  fmt3.bFormatIndex = 2;  // a second format with index 2, searched after the first
  hand_stream::add_frame(&hs.vs_, fmt3, f31, 2, 3, 1, 1);
  f22.format = &fmt2;
  f22.bFrameIndex = 2;
  zelvo::list_append(fmt2.frames, &f22);
  EXPECT_EQ(zelvo_find_frame_desc_stream(hs.s, 1, 1), &hs.frame_);
  EXPECT_EQ(zelvo_find_frame_desc_stream(hs.s, 2, 2), &f22);
  EXPECT_EQ(zelvo_find_frame_desc_stream(hs.s, 2, 3), &f31);
  EXPECT_EQ(zelvo_find_frame_desc_stream(hs.s, 2, 4), nullptr);
  EXPECT_EQ(zelvo_find_frame_desc_stream(hs.s, 257, 1), nullptr);
  EXPECT_EQ(zelvo_find_frame_desc_stream(hs.s, 1, 257), nullptr);
  EXPECT_EQ(zelvo_find_frame_desc_stream(nullptr, 1, 1), nullptr);
}

// A buffer that can't grow: no frame is handed out smaller than it says;
// the previous delivery stays as it was.
TEST(Populate, FailedGrowthLeavesThePreviousFrameIntact) {
  hand_stream hs;
  hs.complete(A, {1, 2});
  ASSERT_EQ(populate(hs), ZELVO_SUCCESS);
  zelvo_frame before = hs.s->delivered.frame;
  {
    pthread_mutex_lock(hs.s->lock.native());
    hs.s->ready.bytes = SIZE_MAX / 2;  // no allocator can satisfy this
    hs.s->ready.sequence = 2;
    pthread_mutex_unlock(hs.s->lock.native());
  }
  EXPECT_EQ(populate(hs), ZELVO_ERROR_NO_MEM);
  EXPECT_EQ(hs.s->delivered.frame.data, before.data);
  EXPECT_EQ(hs.s->delivered.frame.data_size, before.data_size);
  EXPECT_EQ(hs.s->delivered.frame.sequence, 1u);
  EXPECT_EQ(std::memcmp(hs.s->delivered.frame.data, A.data(), A.size()), 0);
  {
    pthread_mutex_lock(hs.s->lock.native());
    hs.s->ready.bytes = 4;
    hs.s->ready.meta_bytes = SIZE_MAX / 2;
    pthread_mutex_unlock(hs.s->lock.native());
  }
  EXPECT_EQ(populate(hs), ZELVO_ERROR_NO_MEM);
  EXPECT_EQ(hs.s->delivered.frame.data_size, before.data_size);
  EXPECT_EQ(hs.s->delivered.frame.metadata_size, 2u);
  EXPECT_EQ(hs.s->delivered.frame.sequence, 1u);
}

/* ------------------------------------------------------------------------ */
/* Polling                                                                  */
/* ------------------------------------------------------------------------ */

// A running stream with transfers in flight (never submitted, but their
// slots are what tells a live stream from a dead one).
class Polling : public testing::Test {
 protected:
  void SetUp() override {
    hs.run();
    hs.spend_retries();
    hs.occupy_slot(0);
    hs.occupy_slot(1);
  }
  // Runs `fn` on another thread once a poll waits for the stream's wake-up.
  void when_waiting(std::function<void()> fn) {
    helper = std::thread([this, fn] {
      EXPECT_TRUE(wait_until([&] { return has_waiter(hs.s->frame_cond); })) << "the poll never waited";
      fn();
    });
  }
  void TearDown() override {
    if (helper.joinable()) helper.join();
  }
  hand_stream hs;
  std::thread helper;
  zelvo_frame *frame = reinterpret_cast<zelvo_frame *>(1);
};

TEST_F(Polling, NoWaitWithoutAFrameReturnsNull) {
  EXPECT_EQ(zelvo_stream_get_frame(hs.s, &frame, -1), ZELVO_SUCCESS);
  EXPECT_EQ(frame, nullptr);
}

TEST_F(Polling, SameFrameIsNeverReturnedTwice) {
  hs.complete(A);
  ASSERT_EQ(zelvo_stream_get_frame(hs.s, &frame, -1), ZELVO_SUCCESS);
  ASSERT_EQ(frame, &hs.s->delivered.frame);
  EXPECT_EQ(frame->sequence, 1u);
  EXPECT_EQ(frame->data_size, A.size());
  EXPECT_EQ(zelvo_stream_get_frame(hs.s, &frame, -1), ZELVO_SUCCESS);
  EXPECT_EQ(frame, nullptr);
}

TEST_F(Polling, LatestFrameWinsAndSkippedOnesShowAsAGap) {
  hs.complete(A);
  ASSERT_EQ(zelvo_stream_get_frame(hs.s, &frame, -1), ZELVO_SUCCESS);
  ASSERT_NE(frame, nullptr);
  uint32_t first = frame->sequence;
  hs.complete(B);
  hs.complete(C);
  hs.complete(D);
  ASSERT_EQ(zelvo_stream_get_frame(hs.s, &frame, 0), ZELVO_SUCCESS);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->sequence, first + 3);
  EXPECT_EQ(bytes(static_cast<uint8_t *>(frame->data), static_cast<uint8_t *>(frame->data) + frame->data_size), D);
}

TEST_F(Polling, UnlimitedWaitReturnsTheFrameThatWakesIt) {
  when_waiting([this] { hs.complete(B); });
  ASSERT_EQ(zelvo_stream_get_frame(hs.s, &frame, 0), ZELVO_SUCCESS);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->sequence, 1u);
}

TEST_F(Polling, UnlimitedWaitWokenByAReleasedTransferReturnsNull) {
  when_waiting([this] {
    libusb_transfer *t;
    pthread_mutex_lock(hs.s->lock.native());
    t = hs.s->slots.transfers[1];
    pthread_mutex_unlock(hs.s->lock.native());
    t->status = LIBUSB_TRANSFER_ERROR;
    _zelvo_stream_callback(t);
  });
  EXPECT_EQ(zelvo_stream_get_frame(hs.s, &frame, 0), ZELVO_SUCCESS);
  EXPECT_EQ(frame, nullptr);
}

TEST_F(Polling, TimedWaitReturnsTheFrameThatArrives) {
  when_waiting([this] { hs.complete(C); });
  ASSERT_EQ(zelvo_stream_get_frame(hs.s, &frame, 20000000), ZELVO_SUCCESS);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->data_size, C.size());
}

TEST_F(Polling, TimedWaitWithoutWakeUpTimesOut) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zelvo_stream_get_frame(hs.s, &frame, 500000), ZELVO_ERROR_TIMEOUT);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(frame, nullptr);
  EXPECT_GE(waited, std::chrono::milliseconds(490));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

// A time limit whose microseconds carry into the next second.
TEST_F(Polling, TimedWaitAcrossASecondBoundary) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zelvo_stream_get_frame(hs.s, &frame, 999999), ZELVO_ERROR_TIMEOUT);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(990));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
}

// Below -1 the time limit has already passed: no wait, a timeout, but a
// frame that is there is still handed over.
TEST_F(Polling, TimeoutsBelowMinusOneDoNotWait) {
  for (int32_t t : {-2, -1000, INT32_MIN}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zelvo_stream_get_frame(hs.s, &frame, t), ZELVO_ERROR_TIMEOUT) << t;
    EXPECT_EQ(frame, nullptr);
    // At once (the bound leaves room for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
  hs.complete(A);
  ASSERT_EQ(zelvo_stream_get_frame(hs.s, &frame, -5), ZELVO_SUCCESS);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->sequence, 1u);
}

TEST_F(Polling, RefusedWhenNotRunningOrWithACallback) {
  zelvo_frame *untouched = reinterpret_cast<zelvo_frame *>(1);
  hs.halt();
  EXPECT_EQ(zelvo_stream_get_frame(hs.s, &frame, -1), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(frame, untouched);
  hs.run();
  hs.s->caller.callback = [](zelvo_frame *, void *) {};
  EXPECT_EQ(zelvo_stream_get_frame(hs.s, &frame, -1), ZELVO_ERROR_CALLBACK_EXISTS);
  EXPECT_EQ(frame, untouched);
  hs.s->caller.callback = nullptr;
  EXPECT_EQ(zelvo_stream_get_frame(nullptr, &frame, -1), ZELVO_ERROR_INVALID_PARAM);
  EXPECT_EQ(zelvo_stream_get_frame(hs.s, nullptr, -1), ZELVO_ERROR_INVALID_PARAM);
}

TEST_F(Polling, StopWakesAWaitingPoll) {
  when_waiting([this] {
    hs.halt();
    pthread_mutex_lock(hs.s->lock.native());
    pthread_cond_broadcast(&hs.s->frame_cond);
    pthread_mutex_unlock(hs.s->lock.native());
  });
  EXPECT_EQ(zelvo_stream_get_frame(hs.s, &frame, 0), ZELVO_SUCCESS);
  EXPECT_EQ(frame, nullptr);
}

// A poll that saw the stream running but reaches the lock only after stop
// has finished (its last broadcast already gone) must not wait for a wake-up
// that nobody will send.
TEST_F(Polling, PollArrivingJustAfterStopDoesNotWait) {
  pthread_mutex_lock(hs.s->lock.native());
  std::atomic<bool> returned{false};
  zelvo_error result = ZELVO_ERROR_OTHER;
  std::thread poller([&] {
    result = zelvo_stream_get_frame(hs.s, &frame, 0);
    returned = true;
  });
  // Past its first look at the stream, the poller waits for the lock.
  const bool poller_blocked = wait_until([&] { return has_waiter(*hs.s->lock.native()); });
  hs.halt();  // what stop does, all of it while the poller waits for the lock
  pthread_cond_broadcast(&hs.s->frame_cond);
  pthread_mutex_unlock(hs.s->lock.native());
  bool hung = !wait_until([&] { return returned.load(); });
  while (!returned) {  // free a poller that waits anyway, so the test can end
    pthread_mutex_lock(hs.s->lock.native());
    pthread_cond_broadcast(&hs.s->frame_cond);
    pthread_mutex_unlock(hs.s->lock.native());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  poller.join();
  EXPECT_TRUE(poller_blocked) << "the poller never reached the lock";
  EXPECT_FALSE(hung) << "the poll waited past the end of the stream";
  EXPECT_EQ(result, ZELVO_SUCCESS);
  EXPECT_EQ(frame, nullptr);
}

TEST_F(Polling, FailedGrowthIsReportedAndTheFrameStaysPending) {
  hs.complete(A);
  pthread_mutex_lock(hs.s->lock.native());
  size_t real = hs.s->ready.bytes;
  hs.s->ready.bytes = SIZE_MAX / 2;
  pthread_mutex_unlock(hs.s->lock.native());
  EXPECT_EQ(zelvo_stream_get_frame(hs.s, &frame, -1), ZELVO_ERROR_NO_MEM);
  EXPECT_EQ(frame, nullptr);
  pthread_mutex_lock(hs.s->lock.native());
  hs.s->ready.bytes = real;
  pthread_mutex_unlock(hs.s->lock.native());
  ASSERT_EQ(zelvo_stream_get_frame(hs.s, &frame, -1), ZELVO_SUCCESS);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->sequence, 1u);
}

// Every transfer gone for good: a poll of any kind says why at once instead
// of waiting for a frame that can never come. A frame completed before the
// end is still handed over first.
TEST_F(Polling, DeadStreamReportsInsteadOfWaiting) {
  hs.complete(A);
  for (int slot : {0, 1}) {
    libusb_transfer *t = hs.s->slots.transfers[slot];
    t->status = slot == 0 ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_NO_DEVICE;
    _zelvo_stream_callback(t);
  }
  ASSERT_EQ(zelvo_stream_get_frame(hs.s, &frame, 0), ZELVO_SUCCESS);
  ASSERT_NE(frame, nullptr);
  // The timed poll may wait 20 s: one that waits out its time is told from
  // one that returns at once with room for a loaded machine.
  for (int32_t t : {0, -1, 20000000, -7}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zelvo_stream_get_frame(hs.s, &frame, t), ZELVO_ERROR_NO_DEVICE) << t;
    EXPECT_EQ(frame, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// The last transfer going away while a poll waits without limit ends that
// wait with the error.
TEST_F(Polling, LastReleaseEndsAnUnlimitedWaitWithAnError) {
  hs.s->slots.transfers[0]->status = LIBUSB_TRANSFER_ERROR;
  _zelvo_stream_callback(hs.s->slots.transfers[0]);
  when_waiting([this] {
    libusb_transfer *t;
    pthread_mutex_lock(hs.s->lock.native());
    t = hs.s->slots.transfers[1];
    pthread_mutex_unlock(hs.s->lock.native());
    t->status = LIBUSB_TRANSFER_ERROR;
    _zelvo_stream_callback(t);
  });
  EXPECT_EQ(zelvo_stream_get_frame(hs.s, &frame, 0), ZELVO_ERROR_IO);
  EXPECT_EQ(frame, nullptr);
}

/* ------------------------------------------------------------------------ */
/* Callback thread                                                          */
/* ------------------------------------------------------------------------ */

struct callback_log {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<uint32_t> sequences;
  std::vector<size_t> sizes;
  std::atomic<bool> on_callback_thread{true};
  pthread_t thread{};
  // A callback as slow as the test makes it: while `gated`, each call, once
  // it has begun (`begun` counts them), lasts until the test hands it one of
  // the `permits`.
  bool gated = false;
  int permits = 0;
  size_t begun = 0;
};

void log_frame(zelvo_frame *frame, void *arg) {
  auto *log = static_cast<callback_log *>(arg);
  if (!pthread_equal(pthread_self(), log->thread)) log->on_callback_thread = false;
  std::unique_lock<std::mutex> guard(log->mutex);
  ++log->begun;
  log->cond.notify_all();
  log->cond.wait(guard, [&] { return !log->gated || log->permits > 0; });
  if (log->gated) --log->permits;
  log->sequences.push_back(frame->sequence);
  log->sizes.push_back(frame->data_size);
  log->cond.notify_all();
}

class CallbackThread : public testing::Test {
 protected:
  void start() {
    hs.run();
    hs.s->caller.callback = log_frame;
    hs.s->caller.arg = &log;
    ASSERT_EQ(pthread_create(&hs.s->caller.thread, nullptr, _zelvo_user_caller, hs.s), 0);
    log.thread = hs.s->caller.thread;
  }
  void stop() {
    hs.halt();
    pthread_mutex_lock(hs.s->lock.native());
    pthread_cond_broadcast(&hs.s->frame_cond);
    pthread_mutex_unlock(hs.s->lock.native());
    pthread_join(hs.s->caller.thread, nullptr);
  }
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> guard(log.mutex);
    return log.cond.wait_for(guard, zelvo_test::kPatience, [&] { return log.sequences.size() >= count; });
  }
  // Waits until `count` calls have begun.
  bool wait_begun(size_t count) {
    std::unique_lock<std::mutex> guard(log.mutex);
    return log.cond.wait_for(guard, zelvo_test::kPatience, [&] { return log.begun >= count; });
  }
  // Lets one call, or with `all` every call from now on, end.
  void release(bool all = false) {
    std::lock_guard<std::mutex> guard(log.mutex);
    if (all) log.gated = false;
    ++log.permits;
    log.cond.notify_all();
  }
  hand_stream hs;
  callback_log log;
};

TEST_F(CallbackThread, DeliversEachFrameOnItsOwnThread) {
  start();
  for (int i = 0; i < 5; ++i) {
    hs.complete(pattern(10 + i, uint8_t(i)));
    ASSERT_TRUE(wait_for(size_t(i + 1)));
  }
  stop();
  EXPECT_EQ(log.sequences, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(log.sizes, (std::vector<size_t>{10, 11, 12, 13, 14}));
  EXPECT_TRUE(log.on_callback_thread);
}

// A slow callback skips frames: the sequence rises with gaps, never repeats.
// The callback is busy with one frame while the next seven complete.
TEST_F(CallbackThread, SlowCallbackSeesIncreasingSequencesWithGaps) {
  log.gated = true;
  start();
  for (int i = 0; i < 40; ++i) {
    hs.complete(pattern(8, uint8_t(i)));
    if (i % 8 == 0) {
      ASSERT_TRUE(wait_begun(size_t(i / 8 + 1)));
    }
    if (i % 8 == 7) release();
  }
  release(/*all=*/true);
  {
    // The last frame is always delivered eventually.
    std::unique_lock<std::mutex> guard(log.mutex);
    ASSERT_TRUE(log.cond.wait_for(guard, zelvo_test::kPatience,
                                  [&] { return !log.sequences.empty() && log.sequences.back() == 40; }));
  }
  stop();
  ASSERT_GE(log.sequences.size(), 2u);
  EXPECT_LT(log.sequences.size(), 40u);
  for (size_t i = 1; i < log.sequences.size(); ++i) EXPECT_GT(log.sequences[i], log.sequences[i - 1]);
}

TEST_F(CallbackThread, EndsWhenTheStreamStopsWithoutAFrame) {
  start();
  EXPECT_TRUE(wait_until([&] { return has_waiter(hs.s->frame_cond); }));
  stop();  // joins: would hang if the waiting thread missed the stop
  EXPECT_TRUE(log.sequences.empty());
}

TEST_F(CallbackThread, FrameThatCannotBeCopiedIsSkipped) {
  start();
  hs.complete(A);
  ASSERT_TRUE(wait_for(1));
  {
    pthread_mutex_lock(hs.s->lock.native());
    hs.s->ready.bytes = SIZE_MAX / 2;
    hs.s->ready.sequence = 2;
    pthread_cond_broadcast(&hs.s->frame_cond);
    // The callback thread, woken (or back from the callback), needs the lock...
    EXPECT_TRUE(wait_until([&] { return has_waiter(*hs.s->lock.native()); }));
    pthread_mutex_unlock(hs.s->lock.native());
  }
  // ... then fails to copy frame 2 and waits again.
  EXPECT_TRUE(wait_until([&] { return has_waiter(hs.s->frame_cond); }));
  hs.s->assembly.sequence = 3;  // number 2 went to the frame that could not be copied
  hs.complete(B);
  ASSERT_TRUE(wait_for(2));
  stop();
  EXPECT_EQ(log.sequences, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(log.sizes, (std::vector<size_t>{A.size(), B.size()}));
}

}  // namespace
