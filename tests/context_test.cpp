// Library context: owned and caller-supplied libusb contexts, error texts.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "emu.h"
#include "internal.h"

// libusb_init as the library sees it: the executable's definition comes first
// in symbol lookup, so a test can make it fail with a code of its choice.
namespace {
std::atomic<int> g_libusb_init_result{0};  // 0: the real libusb_init runs
}  // namespace

extern "C" int libusb_init(libusb_context **ctx) {
  using fn = int (*)(libusb_context **);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "libusb_init"));
  if (int rc = g_libusb_init_result.load()) return rc;
  return real(ctx);
}

namespace {

struct error_text_case {
  int code;
  const char *text;
};

TEST(ErrorText, EveryCodeHasItsMessage) {
  const error_text_case cases[] = {
      {0, "Success"},           {-1, "I/O error"},       {-2, "Invalid parameter"},
      {-3, "Access denied"},    {-4, "No such device"},  {-5, "Not found"},
      {-6, "Busy"},             {-7, "Timeout"},         {-8, "Overflow"},
      {-9, "Pipe"},             {-10, "Interrupted"},    {-11, "Out of memory"},
      {-12, "Not supported"},   {-50, "Invalid device"}, {-51, "Invalid mode"},
      {-52, "Callback exists"}, {-53, "Not enough USB bandwidth"},
      // Codes without a row, -99 among them, are unknown.
      {-99, "Unknown error"},   {1, "Unknown error"},    {-13, "Unknown error"},
      {-49, "Unknown error"},   {-54, "Unknown error"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(zelvo_strerror(static_cast<zelvo_error>(c.code)), c.text) << "code " << c.code;
}

TEST(ErrorText, PerrorPrefixesOnlyANonEmptyMessage) {
  struct {
    const char *msg;
    zelvo_error err;
    const char *expected;
  } cases[] = {
      {nullptr, ZELVO_ERROR_PIPE, "Pipe (-9)\n"},
      {"", ZELVO_ERROR_NO_MEM, "Out of memory (-11)\n"},
      {"opening", ZELVO_ERROR_ACCESS, "opening: Access denied (-3)\n"},
      {"x", ZELVO_ERROR_OTHER, "x: Unknown error (-99)\n"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    zelvo_perror(c.err, c.msg);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
}

class ContextTest : public testing::Test {
 protected:
  // An owned context with one emulated camera opened straight through
  // libusb, so that the event thread has a handle to close.
  libusb_device_handle *init_with_open_camera(zelvo_context **ctx) {
    bench.add(zelvo_emu::default_camera());
    EXPECT_EQ(zelvo_init(ctx, nullptr), ZELVO_SUCCESS);
    libusb_device **list = nullptr;
    EXPECT_EQ(libusb_get_device_list((*ctx)->usb_context, &list), 1);
    libusb_device_handle *usb_handle = nullptr;
    EXPECT_EQ(libusb_open(list[0], &usb_handle), 0);
    libusb_free_device_list(list, 1);
    return usb_handle;
  }

  zelvo_emu::Bench bench;
};

TEST_F(ContextTest, OwnedContextIsCreatedWithoutAThread) {
  bench.add(zelvo_emu::default_camera());
  zelvo_context *ctx = nullptr;
  ASSERT_EQ(zelvo_init(&ctx, nullptr), ZELVO_SUCCESS);
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(ctx->usb_context, nullptr);
  EXPECT_EQ(ctx->owns_usb_context, 1);
  EXPECT_EQ(ctx->open_handles, nullptr);
  EXPECT_EQ(ctx->event_thread_running, 0);
  zelvo_exit(ctx);
}

// libusb's code comes back unchanged, nothing is written and nothing stays
// allocated (the sanitizer builds check the last).
TEST_F(ContextTest, FailingLibusbInitIsPassedOn) {
  for (int code : {LIBUSB_ERROR_IO, LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_NO_MEM, LIBUSB_ERROR_OTHER}) {
    SCOPED_TRACE(code);
    g_libusb_init_result = code;
    zelvo_context *ctx = reinterpret_cast<zelvo_context *>(0x1);
    EXPECT_EQ(zelvo_init(&ctx, nullptr), code);
    EXPECT_EQ(ctx, reinterpret_cast<zelvo_context *>(0x1));
  }
  g_libusb_init_result = 0;
  zelvo_context *ctx = nullptr;
  ASSERT_EQ(zelvo_init(&ctx, nullptr), ZELVO_SUCCESS);
  zelvo_exit(ctx);
}

TEST_F(ContextTest, CallerSuppliedContextStaysUsableAfterExit) {
  bench.add(zelvo_emu::default_camera());
  libusb_context *usb = nullptr;
  ASSERT_EQ(libusb_init(&usb), 0);
  zelvo_context *ctx = nullptr;
  ASSERT_EQ(zelvo_init(&ctx, usb), ZELVO_SUCCESS);
  EXPECT_EQ(ctx->usb_context, usb);
  EXPECT_EQ(ctx->owns_usb_context, 0);
  // Without an owned libusb context no event thread is ever started.
  zelvo_start_handler_thread(ctx);
  EXPECT_EQ(ctx->event_thread_running, 0);
  zelvo_exit(ctx);

  libusb_device **list = nullptr;
  ssize_t n = libusb_get_device_list(usb, &list);
  EXPECT_EQ(n, 1);
  libusb_free_device_list(list, 1);
  libusb_exit(usb);
}

TEST_F(ContextTest, EventLoopReturnsAtOnceWhenStopIsAlreadySet) {
  zelvo_context *ctx = nullptr;
  ASSERT_EQ(zelvo_init(&ctx, nullptr), ZELVO_SUCCESS);
  ctx->stop_event_thread = 1;
  EXPECT_EQ(_zelvo_handle_events(ctx), nullptr);
  zelvo_exit(ctx);
}

TEST_F(ContextTest, HandlerThreadStopsOnTheStopSequence) {
  zelvo_context *ctx = nullptr;
  libusb_device_handle *usb_handle = init_with_open_camera(&ctx);
  ASSERT_NE(usb_handle, nullptr);

  zelvo_start_handler_thread(ctx);
  ASSERT_EQ(ctx->event_thread_running, 1);
  EXPECT_EQ(ctx->stop_event_thread, 0);
  zelvo::close_usb_handle_stopping_events(ctx, usb_handle);  // returns only after the join
  EXPECT_EQ(ctx->event_thread_running, 0);
  EXPECT_EQ(ctx->stop_event_thread, 1);
  zelvo_exit(ctx);
}

// The starter is exported: called again while its thread runs, it keeps that
// thread instead of starting a second one that nothing would ever join.
TEST_F(ContextTest, HandlerThreadIsNotStartedTwice) {
  zelvo_context *ctx = nullptr;
  libusb_device_handle *usb_handle = init_with_open_camera(&ctx);
  ASSERT_NE(usb_handle, nullptr);

  zelvo_start_handler_thread(ctx);
  ASSERT_EQ(ctx->event_thread_running, 1);
  const pthread_t first = ctx->event_thread;
  zelvo_start_handler_thread(ctx);
  EXPECT_EQ(ctx->event_thread_running, 1);
  EXPECT_TRUE(pthread_equal(ctx->event_thread, first));
  zelvo::close_usb_handle_stopping_events(ctx, usb_handle);
  EXPECT_EQ(ctx->event_thread_running, 0);
  zelvo_exit(ctx);
}

}  // namespace
