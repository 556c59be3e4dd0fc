// Frame records: allocation, sizing, duplication and release in both
// ownership modes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "caller_frame.h"
#include "internal.h"

// The out-of-memory test asks for an impossible size.
#include "allocator_may_fail.h"

namespace {

TEST(FrameTest, AllocateZeroSizeHasNoBufferAndIsLibraryOwned) {
  zelvo_frame *f = zelvo_allocate_frame(0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->data, nullptr);
  EXPECT_EQ(f->data_size, 0u);
  EXPECT_EQ(f->owns_data, 1);
  EXPECT_EQ(f->frame_format, ZELVO_FRAME_FORMAT_ANY);
  EXPECT_EQ(f->width, 0u);
  EXPECT_EQ(f->height, 0u);
  EXPECT_EQ(f->row_stride, 0u);
  EXPECT_EQ(f->sequence, 0u);
  EXPECT_EQ(f->completed_time.tv_sec, 0);
  EXPECT_EQ(f->completed_time.tv_nsec, 0);
  EXPECT_EQ(f->user_time.tv_sec, 0);
  EXPECT_EQ(f->user_time.tv_nsec, 0);
  EXPECT_EQ(f->user_ref, 0u);
  EXPECT_EQ(f->metadata, nullptr);
  EXPECT_EQ(f->metadata_size, 0u);

  // The first sizing allocates exactly what is asked for.
  ASSERT_EQ(zelvo_ensure_frame_size(f, 77), ZELVO_SUCCESS);
  ASSERT_NE(f->data, nullptr);
  EXPECT_EQ(f->data_size, 77u);
  std::memset(f->data, 0xAB, 77);  // the sanitizer build checks the size
  zelvo_free_frame(f);
}

TEST(FrameTest, AllocateWithSizeGivesWritableBuffer) {
  zelvo_frame *f = zelvo_allocate_frame(1000);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->data, nullptr);
  EXPECT_EQ(f->data_size, 1000u);
  EXPECT_EQ(f->owns_data, 1);
  std::memset(f->data, 1, 1000);
  zelvo_free_frame(f);
}

TEST(FrameTest, EnsureSizeOnOwnedFrameKeepsGrowsAndShrinks) {
  zelvo_frame *f = zelvo_allocate_frame(64);
  ASSERT_NE(f, nullptr);
  std::memset(f->data, 0x5A, 64);
  void *before = f->data;

  // Same size: nothing changes.
  ASSERT_EQ(zelvo_ensure_frame_size(f, 64), ZELVO_SUCCESS);
  EXPECT_EQ(f->data, before);
  EXPECT_EQ(f->data_size, 64u);

  // Smaller: shrinks to exactly that size, contents kept.
  ASSERT_EQ(zelvo_ensure_frame_size(f, 10), ZELVO_SUCCESS);
  EXPECT_EQ(f->data_size, 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<uint8_t *>(f->data)[i], 0x5A);

  // Larger: grows, the old bytes survive.
  ASSERT_EQ(zelvo_ensure_frame_size(f, 4096), ZELVO_SUCCESS);
  EXPECT_EQ(f->data_size, 4096u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<uint8_t *>(f->data)[i], 0x5A);
  std::memset(f->data, 0, 4096);

  // Zero: no buffer left, and the next call allocates afresh.
  ASSERT_EQ(zelvo_ensure_frame_size(f, 0), ZELVO_SUCCESS);
  EXPECT_EQ(f->data, nullptr);
  EXPECT_EQ(f->data_size, 0u);
  ASSERT_EQ(zelvo_ensure_frame_size(f, 5), ZELVO_SUCCESS);
  EXPECT_NE(f->data, nullptr);
  EXPECT_EQ(f->data_size, 5u);
  zelvo_free_frame(f);
}

TEST(FrameTest, EnsureSizeOnOwnedFrameReportsOutOfMemory) {
  zelvo_frame *f = zelvo_allocate_frame(16);
  ASSERT_NE(f, nullptr);
  // More than any allocator can give: the old buffer is released, none is left.
  ASSERT_EQ(zelvo_ensure_frame_size(f, SIZE_MAX / 2), ZELVO_ERROR_NO_MEM);
  EXPECT_EQ(f->data, nullptr);
  EXPECT_EQ(f->data_size, 0u);
  ASSERT_EQ(zelvo_ensure_frame_size(f, 8), ZELVO_SUCCESS);
  EXPECT_EQ(f->data_size, 8u);
  zelvo_free_frame(f);
}

// A caller that wants its own buffer allocates a record of size 0 and hangs
// its buffer on it.
struct CallerFrame {
  std::vector<uint8_t> buffer;
  zelvo_frame *frame;
  explicit CallerFrame(size_t capacity)
      : buffer(capacity), frame(zelvo_test::caller_frame(capacity ? buffer.data() : nullptr, capacity)) {}
  ~CallerFrame() { zelvo_free_frame(frame); }
};

TEST(FrameTest, EnsureSizeOnCallerFrameOnlyChecksCapacity) {
  CallerFrame c(100);
  EXPECT_EQ(zelvo_ensure_frame_size(c.frame, 100), ZELVO_SUCCESS);
  EXPECT_EQ(c.frame->data_size, 100u);
  EXPECT_EQ(c.frame->data, c.buffer.data());
  EXPECT_EQ(zelvo_ensure_frame_size(c.frame, 10), ZELVO_SUCCESS);
  EXPECT_EQ(c.frame->data_size, 100u);
  EXPECT_EQ(zelvo_ensure_frame_size(c.frame, 101), ZELVO_ERROR_NO_MEM);
  EXPECT_EQ(c.frame->data_size, 100u);
  EXPECT_EQ(c.frame->data, c.buffer.data());

  CallerFrame none(0);
  EXPECT_EQ(zelvo_ensure_frame_size(none.frame, 0), ZELVO_ERROR_NO_MEM);
}

// A frame with every field set, to see what duplication copies.
zelvo_frame *make_source(size_t bytes, size_t meta_bytes) {
  zelvo_frame *in = zelvo_allocate_frame(bytes);
  for (size_t i = 0; i < bytes; ++i) static_cast<uint8_t *>(in->data)[i] = uint8_t(i * 7 + 1);
  in->width = 8;
  in->height = 4;
  in->frame_format = ZELVO_FRAME_FORMAT_YUYV;
  in->row_stride = 16;
  in->sequence = 42;
  in->user_time = {11, 12};
  in->completed_time = {13, 14};
  in->user_ref = 0xfeed;
  if (meta_bytes) {
    in->metadata = std::malloc(meta_bytes);
    in->metadata_size = meta_bytes;
    for (size_t i = 0; i < meta_bytes; ++i) static_cast<uint8_t *>(in->metadata)[i] = uint8_t(0x80 + i);
  }
  return in;
}

void expect_same_header(const zelvo_frame *in, const zelvo_frame *out) {
  EXPECT_EQ(out->width, in->width);
  EXPECT_EQ(out->height, in->height);
  EXPECT_EQ(out->frame_format, in->frame_format);
  EXPECT_EQ(out->row_stride, in->row_stride);
  EXPECT_EQ(out->sequence, in->sequence);
  EXPECT_EQ(out->user_time.tv_sec, in->user_time.tv_sec);
  EXPECT_EQ(out->user_time.tv_nsec, in->user_time.tv_nsec);
  EXPECT_EQ(out->completed_time.tv_sec, in->completed_time.tv_sec);
  EXPECT_EQ(out->completed_time.tv_nsec, in->completed_time.tv_nsec);
  EXPECT_EQ(out->user_ref, in->user_ref);
}

TEST(FrameTest, DuplicateIntoOwnedFrameCopiesEverything) {
  zelvo_frame *in = make_source(64, 6);
  zelvo_frame *out = zelvo_allocate_frame(0);
  ASSERT_EQ(zelvo_duplicate_frame(in, out), ZELVO_SUCCESS);
  expect_same_header(in, out);
  EXPECT_EQ(out->owns_data, 1);
  ASSERT_EQ(out->data_size, 64u);
  EXPECT_NE(out->data, in->data);
  EXPECT_EQ(std::memcmp(out->data, in->data, 64), 0);
  ASSERT_EQ(out->metadata_size, 6u);
  EXPECT_NE(out->metadata, in->metadata);
  EXPECT_EQ(std::memcmp(out->metadata, in->metadata, 6), 0);
  zelvo_free_frame(in);
  zelvo_free_frame(out);
}

TEST(FrameTest, DuplicateIntoLargerCallerFrameKeepsCapacityAndTail) {
  zelvo_frame *in = make_source(64, 0);
  CallerFrame c(100);
  std::memset(c.buffer.data(), 0xEE, 100);
  ASSERT_EQ(zelvo_duplicate_frame(in, c.frame), ZELVO_SUCCESS);
  EXPECT_EQ(c.frame->data_size, 100u);
  EXPECT_EQ(c.frame->owns_data, 0);
  EXPECT_EQ(c.frame->data, c.buffer.data());
  EXPECT_EQ(std::memcmp(c.buffer.data(), in->data, 64), 0);
  for (size_t i = 64; i < 100; ++i) EXPECT_EQ(c.buffer[i], 0xEE) << i;
  expect_same_header(in, c.frame);
  zelvo_free_frame(in);
}

TEST(FrameTest, DuplicateIntoTooSmallCallerFrameChangesNothing) {
  zelvo_frame *in = make_source(64, 4);
  CallerFrame c(63);
  ASSERT_EQ(zelvo_duplicate_frame(in, c.frame), ZELVO_ERROR_NO_MEM);
  EXPECT_EQ(c.frame->width, 0u);
  EXPECT_EQ(c.frame->sequence, 0u);
  EXPECT_EQ(c.frame->metadata, nullptr);
  zelvo_free_frame(in);
}

// A copy's metadata is its input's: it grows and reuses the buffer while
// inputs have metadata, and an input without any leaves none behind (under
// AddressSanitizer the leak check also sees that the dropped buffer is freed).
TEST(FrameTest, DuplicateMetadataFollowsTheInputAndGoesWithAnInputWithout) {
  zelvo_frame *out = zelvo_allocate_frame(0);
  out->metadata = std::malloc(20);
  out->metadata_size = 20;
  std::memset(out->metadata, 0x11, 20);
  void *meta_before = out->metadata;

  // Ten bytes into a buffer recorded as 20: reused, recorded size follows.
  zelvo_frame *with_meta = make_source(8, 10);
  ASSERT_EQ(zelvo_duplicate_frame(with_meta, out), ZELVO_SUCCESS);
  EXPECT_EQ(out->metadata, meta_before);
  EXPECT_EQ(out->metadata_size, 10u);
  EXPECT_EQ(std::memcmp(out->metadata, with_meta->metadata, 10), 0);

  // Then 32 bytes: the buffer grows.
  zelvo_frame *more_meta = make_source(8, 32);
  ASSERT_EQ(zelvo_duplicate_frame(more_meta, out), ZELVO_SUCCESS);
  EXPECT_EQ(out->metadata_size, 32u);
  EXPECT_EQ(std::memcmp(out->metadata, more_meta->metadata, 32), 0);

  // Then none, by either sign of it (no buffer, or a buffer of size 0).
  zelvo_frame *plain = make_source(8, 0);
  zelvo_frame *empty_meta = make_source(8, 0);
  empty_meta->metadata = std::malloc(1);
  for (zelvo_frame *none : {plain, empty_meta}) {
    ASSERT_EQ(zelvo_duplicate_frame(more_meta, out), ZELVO_SUCCESS);
    ASSERT_EQ(zelvo_duplicate_frame(none, out), ZELVO_SUCCESS);
    EXPECT_EQ(out->metadata, nullptr);
    EXPECT_EQ(out->metadata_size, 0u);
  }
  // And some again.
  ASSERT_EQ(zelvo_duplicate_frame(with_meta, out), ZELVO_SUCCESS);
  EXPECT_EQ(out->metadata_size, 10u);
  EXPECT_EQ(std::memcmp(out->metadata, with_meta->metadata, 10), 0);

  std::free(empty_meta->metadata);  // size 0: zelvo_free_frame leaves it alone
  empty_meta->metadata = nullptr;
  for (zelvo_frame *f : {plain, empty_meta, with_meta, more_meta, out}) zelvo_free_frame(f);
}

// A caller's frame keeps its metadata buffer, which stays the caller's, but
// no longer states the earlier copy's bytes.
TEST(FrameTest, DuplicateWithoutMetadataIntoCallerFrameClearsItsSize) {
  zelvo_frame *with_meta = make_source(16, 5);
  zelvo_frame *plain = make_source(16, 0);
  CallerFrame c(16);
  ASSERT_EQ(zelvo_duplicate_frame(with_meta, c.frame), ZELVO_SUCCESS);
  void *buffer = c.frame->metadata;
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(zelvo_duplicate_frame(plain, c.frame), ZELVO_SUCCESS);
  EXPECT_EQ(c.frame->metadata, buffer);
  EXPECT_EQ(c.frame->metadata_size, 0u);
  ASSERT_EQ(zelvo_duplicate_frame(with_meta, c.frame), ZELVO_SUCCESS);  // grows the same buffer again
  EXPECT_EQ(c.frame->metadata_size, 5u);
  EXPECT_EQ(std::memcmp(c.frame->metadata, with_meta->metadata, 5), 0);
  std::free(c.frame->metadata);
  c.frame->metadata = nullptr;
  zelvo_free_frame(with_meta);
  zelvo_free_frame(plain);
}

TEST(FrameTest, DuplicateMetadataIntoCallerFrameIsTheCallersToRelease) {
  zelvo_frame *in = make_source(16, 5);
  CallerFrame c(16);
  ASSERT_EQ(zelvo_duplicate_frame(in, c.frame), ZELVO_SUCCESS);
  ASSERT_NE(c.frame->metadata, nullptr);
  EXPECT_EQ(c.frame->metadata_size, 5u);
  EXPECT_EQ(std::memcmp(c.frame->metadata, in->metadata, 5), 0);
  std::free(c.frame->metadata);  // zelvo_free_frame leaves it alone (the leak checker would see it otherwise)
  c.frame->metadata = nullptr;
  zelvo_free_frame(in);
}

TEST(FrameTest, DuplicateEmptyFrameAndIntoItself) {
  zelvo_frame *in = zelvo_allocate_frame(0);
  in->sequence = 3;
  zelvo_frame *out = zelvo_allocate_frame(32);
  ASSERT_EQ(zelvo_duplicate_frame(in, out), ZELVO_SUCCESS);
  EXPECT_EQ(out->data_size, 0u);
  EXPECT_EQ(out->data, nullptr);
  EXPECT_EQ(out->sequence, 3u);

  zelvo_frame *self = make_source(16, 2);
  ASSERT_EQ(zelvo_duplicate_frame(self, self), ZELVO_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t *>(self->data)[1], 8);
  zelvo_free_frame(self);
  zelvo_free_frame(in);
  zelvo_free_frame(out);
}

TEST(FrameTest, FreeCallerFrameReleasesNeitherBuffer) {
  // Under the sanitizer build a wrong free of these stack buffers aborts.
  uint8_t pixels[32];
  uint8_t meta[8];
  zelvo_frame *f = zelvo_test::caller_frame(pixels, sizeof pixels);
  f->metadata = meta;
  f->metadata_size = sizeof meta;
  zelvo_free_frame(f);
  zelvo_free_frame(nullptr);
}

}  // namespace
