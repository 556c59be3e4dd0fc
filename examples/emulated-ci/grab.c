/*
 * Polls a fixed number of frames from the first camera and reports the outcome in one final line.
 * Each stage runs only while r is still success, so the first failure skips the rest and falls
 * through to the shared report and cleanup. Before each stage, step is set to the words that the
 * failure line will start with.
 */
#include "grab.h"

#include <libzelvo/libzelvo.h>

int grab(int count, int width, int height, FILE *out) {
  zelvo_context *ctx = NULL;
  zelvo_device *dev = NULL;
  zelvo_device_handle *devh = NULL;
  zelvo_stream_handle *strmh = NULL;
  zelvo_stream_ctrl_block ctrl;
  zelvo_frame *frame = NULL;
  int got = 0;
  const char *step = "zelvo_init";
  zelvo_error r = zelvo_init(&ctx, NULL);
  if (r == ZELVO_SUCCESS) {
    step = "no camera";
    r = zelvo_find_device(ctx, &dev, 0, 0, NULL);
  }
  if (r == ZELVO_SUCCESS) {
    step = "open";
    r = zelvo_open(dev, &devh);
  }
  if (r == ZELVO_SUCCESS) {
    step = "negotiate";
    r = zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_ANY, width, height, 0);
  }
  if (r == ZELVO_SUCCESS) {
    step = "open stream";
    r = zelvo_stream_open_ctrl(devh, &strmh, &ctrl);
  }
  if (r == ZELVO_SUCCESS) {
    step = "start";
    r = zelvo_stream_start(strmh, NULL, NULL, 0);
  }
  /* A count of zero or less skips the loop and reports success with 0 frames. */
  while (r == ZELVO_SUCCESS && got < count) {
    step = "stream";
    r = zelvo_stream_get_frame(strmh, &frame, 2000000); /* 2 s */
    if (r == ZELVO_SUCCESS && frame) {
      ++got;
      /* The frame is already counted here, so a wrong size in the first one reports failure after
         1 frames. */
      if (frame->width != (uint32_t)width || frame->height != (uint32_t)height) {
        fprintf(out, "frame %d is %ux%u\n", got, frame->width, frame->height);
        r = ZELVO_ERROR_OTHER;
      }
    }
  }
  if (r == ZELVO_SUCCESS)
    fprintf(out, "grabbed %d frames of %dx%d\n", got, width, height);
  else
    fprintf(out, "%s failed after %d frames: %s\n", step, got, zelvo_strerror(r));
  if (strmh) zelvo_stream_close(strmh);
  if (devh) zelvo_close(devh);
  if (dev) zelvo_unref_device(dev);
  if (ctx) zelvo_exit(ctx);
  return r == ZELVO_SUCCESS ? 0 : 1;
}
