/* The C side of the Python module's benchmark: the loop a Python user writes
 * (take each frame of a stream, convert it to RGB), over the public interface,
 * timed the same way. Prints "frames N wall S cpu S" for the measured part.
 * Usage: python_peer FORMAT(yuyv|mjpeg) WIDTH HEIGHT FRAMES */
#include <libzelvo/libzelvo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double seconds(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* The next frame, converted; 0 on success. */
static int next_rgb(zelvo_stream_handle *strmh, zelvo_frame *rgb) {
  for (;;) {
    zelvo_frame *frame = NULL;
    zelvo_error r = zelvo_stream_get_frame(strmh, &frame, 1000000);
    if (r != ZELVO_SUCCESS) return zelvo_perror(r, "zelvo_stream_get_frame"), 1;
    if (!frame) continue;
    r = zelvo_any2rgb(frame, rgb);
    if (r != ZELVO_SUCCESS) return zelvo_perror(r, "zelvo_any2rgb"), 1;
    return 0;
  }
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: python_peer yuyv|mjpeg WIDTH HEIGHT FRAMES\n");
    return 2;
  }
  zelvo_frame_format format = strcmp(argv[1], "mjpeg") == 0 ? ZELVO_FRAME_FORMAT_MJPEG : ZELVO_FRAME_FORMAT_YUYV;
  int width = atoi(argv[2]), height = atoi(argv[3]), frames = atoi(argv[4]);
  zelvo_context *ctx;
  zelvo_device *dev;
  zelvo_device_handle *devh;
  zelvo_stream_handle *strmh;
  zelvo_stream_ctrl_block ctrl;
  zelvo_error r = zelvo_init(&ctx, NULL);
  if (r != ZELVO_SUCCESS) return zelvo_perror(r, "zelvo_init"), 1;
  int status = 1;
  if ((r = zelvo_find_device(ctx, &dev, 0, 0, NULL)) == ZELVO_SUCCESS) {
    if ((r = zelvo_open(dev, &devh)) == ZELVO_SUCCESS) {
      zelvo_frame *rgb = zelvo_allocate_frame(0);
      if ((r = zelvo_get_stream_ctrl_format_size(devh, &ctrl, format, width, height, 0)) == ZELVO_SUCCESS &&
          (r = zelvo_stream_open_ctrl(devh, &strmh, &ctrl)) == ZELVO_SUCCESS) {
        if ((r = zelvo_stream_start(strmh, NULL, NULL, 0)) == ZELVO_SUCCESS) {
          int failed = 0;
          for (int i = 0; i < 10 && !failed; ++i) failed = next_rgb(strmh, rgb); /* warm up, as the Python loop */
          double wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
          for (int i = 0; i < frames && !failed; ++i) failed = next_rgb(strmh, rgb);
          wall = seconds(CLOCK_MONOTONIC) - wall;
          cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
          if (!failed) {
            printf("frames %d wall %.6f cpu %.6f\n", frames, wall, cpu);
            status = 0;
          }
          zelvo_stream_stop(strmh);
        }
        zelvo_stream_close(strmh);
      }
      zelvo_free_frame(rgb);
      zelvo_close(devh);
    }
    zelvo_unref_device(dev);
  }
  if (r != ZELVO_SUCCESS) zelvo_perror(r, "python_peer");
  zelvo_exit(ctx);
  return status;
}
