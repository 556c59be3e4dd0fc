/*
 * capture_demo: stream from the first camera, convert a few frames to RGB
 * and write them as PPM images, printing their sizes and the frame rate.
 *
 *   capture_demo [frames, default 5] [output directory, default .]
 *
 * It asks for the first frame size of the camera's first format, at any
 * frame rate, and fetches frames by polling.
 */
#include <libzelvo/libzelvo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Writes a binary PPM, three bytes per pixel with no row padding, and returns 0 only if the whole
   image reached the file. */
static int write_ppm(const char *path, const zelvo_frame *rgb) {
  FILE *f = fopen(path, "wb");
  if (!f) return -1;
  fprintf(f, "P6\n%u %u\n255\n", rgb->width, rgb->height);
  /* The cast makes the product a size_t; 640x480 gives 921600 bytes. */
  size_t bytes = (size_t)rgb->width * rgb->height * 3;
  /* The size check comes first, so fwrite never reads past the data the frame reports. */
  int ok = bytes <= rgb->data_size && fwrite(rgb->data, 1, bytes, f) == bytes;
  /* fclose runs even after a short write, so the file is always closed, and its own result counts
     because buffered bytes may only fail to reach the disk here. */
  return fclose(f) == 0 && ok ? 0 : -1;
}

static double seconds(zelvo_timespec t) { return (double)t.tv_sec + (double)t.tv_nsec / 1e9; }

int main(int argc, char **argv) {
  int wanted = argc > 1 ? atoi(argv[1]) : 5;
  const char *dir = argc > 2 ? argv[2] : ".";
  /* atoi gives 0 for text that is not a number, so such an argument still yields one frame. */
  if (wanted < 1) wanted = 1;

  /* These start as NULL so that the cleanup at out can tell which were acquired, whichever step
     jumped there. */
  zelvo_context *ctx = NULL;
  zelvo_device *dev = NULL;
  zelvo_device_handle *devh = NULL;
  zelvo_stream_handle *strmh = NULL;
  zelvo_frame *rgb = NULL;
  /* Stays 1 until the loop has written every frame, so each jump to out reports failure. */
  int status = 1;

  zelvo_error err = zelvo_init(&ctx, NULL);
  if (err != ZELVO_SUCCESS) {
    zelvo_perror(err, "zelvo_init");
    return 1;
  }
  err = zelvo_find_device(ctx, &dev, 0, 0, NULL);
  if (err != ZELVO_SUCCESS) {
    zelvo_perror(err, "no camera found");
    goto out;
  }
  err = zelvo_open(dev, &devh);
  if (err != ZELVO_SUCCESS) {
    zelvo_perror(err, "zelvo_open");
    goto out;
  }

  const zelvo_format_desc *format = zelvo_get_format_descs(devh);
  if (!format || !format->frames) {
    fprintf(stderr, "the camera describes no frame sizes\n");
    goto out;
  }
  const zelvo_frame_desc *size = format->frames;
  zelvo_stream_ctrl_block ctrl;
  memset(&ctrl, 0, sizeof ctrl);
  err = zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_ANY, size->wWidth, size->wHeight, 0);
  if (err != ZELVO_SUCCESS) {
    zelvo_perror(err, "negotiation");
    goto out;
  }
  zelvo_print_stream_ctrl(&ctrl, stdout);

  err = zelvo_stream_open_ctrl(devh, &strmh, &ctrl);
  if (err == ZELVO_SUCCESS) err = zelvo_stream_start(strmh, NULL, NULL, 0);
  if (err != ZELVO_SUCCESS) {
    zelvo_perror(err, "starting the stream");
    goto out;
  }

  rgb = zelvo_allocate_frame(0);
  if (!rgb) goto out;
  double first = 0, last = 0;
  uint32_t first_sequence = 0, last_sequence = 0;
  int written = 0;
  while (written < wanted) {
    zelvo_frame *frame = NULL;
    /* One second at most per wait; a camera that sends nothing ends the demo. */
    err = zelvo_stream_get_frame(strmh, &frame, 1000000);
    if (err == ZELVO_ERROR_TIMEOUT) {
      fprintf(stderr, "no frame within a second\n");
      goto out;
    }
    if (err != ZELVO_SUCCESS) {
      zelvo_perror(err, "zelvo_stream_get_frame");
      goto out;
    }
    /* Success without a frame is not counted; the loop just waits again. */
    if (!frame) continue;
    /* The first frame fixes the start of the measured interval; each later one moves its end. */
    if (written == 0) {
      first = seconds(frame->completed_time);
      first_sequence = frame->sequence;
    }
    last = seconds(frame->completed_time);
    last_sequence = frame->sequence;

    err = zelvo_any2rgb(frame, rgb);
    if (err != ZELVO_SUCCESS) {
      zelvo_perror(err, "conversion to RGB");
      goto out;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/frame-%02d.ppm", dir, written);
    if (write_ppm(path, rgb) != 0) {
      perror(path);
      goto out;
    }
    printf("frame %u: %ux%u, %zu bytes received, written to %s\n", frame->sequence, frame->width, frame->height,
           frame->data_size, path);
    written++;
  }
  /* One frame spans no interval, and equal times would divide by zero. The rate uses the sequence
     difference, not the number of files, so frames skipped while writing still count: sequence 10
     to 18 over 0.5 s gives 16.0, even with five files written. */
  if (written > 1 && last > first)
    printf("%d frames, %.1f frames per second (sequence %u to %u)\n", written,
           (double)(last_sequence - first_sequence) / (last - first), first_sequence, last_sequence);
  status = 0;

/* Success and failure both end here, releasing in reverse order of acquisition: the stream before
   its device handle, the context last. */
out:
  if (rgb) zelvo_free_frame(rgb);
  if (strmh) zelvo_stream_close(strmh);
  if (devh) zelvo_close(devh);
  if (dev) zelvo_unref_device(dev);
  zelvo_exit(ctx);
  return status;
}
