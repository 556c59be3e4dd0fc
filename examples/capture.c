/* List the cameras, open the first, stream 640x480 for two seconds with a
 * frame callback, and save the last frame as an RGB image (frame.ppm).
 * Build: cc capture.c $(pkg-config --cflags --libs libzelvo) */
#include <libzelvo/libzelvo.h>
#include <stdio.h>
#include <unistd.h>

/* Runs on the stream's own thread; keeps an RGB copy of the latest frame. */
static void on_frame(zelvo_frame *frame, void *user) {
  zelvo_frame *rgb = user;
  if (zelvo_any2rgb(frame, rgb) == ZELVO_SUCCESS) printf("frame %u: %zu bytes\n", frame->sequence, frame->data_size);
}

static void save_ppm(const zelvo_frame *rgb, const char *path) {
  FILE *out = fopen(path, "wb");
  if (!out) return;
  fprintf(out, "P6\n%u %u\n255\n", rgb->width, rgb->height);
  fwrite(rgb->data, 1, rgb->data_size, out);
  fclose(out);
}

int main(void) {
  zelvo_context *ctx;
  zelvo_device **list, *dev;
  zelvo_device_handle *devh;
  zelvo_stream_ctrl_block ctrl;
  zelvo_frame *rgb;
  zelvo_error r = zelvo_init(&ctx, NULL);
  if (r != ZELVO_SUCCESS) {
    zelvo_perror(r, "zelvo_init");
    return 1;
  }
  if (zelvo_get_device_list(ctx, &list) == ZELVO_SUCCESS) {
    for (int i = 0; list[i]; i++)
      printf("camera %d: bus %u, address %u\n", i, zelvo_get_bus_number(list[i]), zelvo_get_device_address(list[i]));
    zelvo_free_device_list(list, 1);
  }

  r = zelvo_find_device(ctx, &dev, 0, 0, NULL); /* the first camera */
  if (r == ZELVO_SUCCESS) {
    r = zelvo_open(dev, &devh);
    if (r == ZELVO_SUCCESS) {
      rgb = zelvo_allocate_frame(0);
      r = zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_ANY, 640, 480, 0);
      if (r == ZELVO_SUCCESS) r = zelvo_start_streaming(devh, &ctrl, on_frame, rgb, 0);
      if (r == ZELVO_SUCCESS) {
        sleep(2);
        zelvo_stop_streaming(devh); /* from here on no callback touches rgb */
        if (rgb->data_size) save_ppm(rgb, "frame.ppm");
      }
      zelvo_free_frame(rgb);
      zelvo_close(devh);
    }
    zelvo_unref_device(dev);
  }
  if (r != ZELVO_SUCCESS) zelvo_perror(r, "capture");
  zelvo_exit(ctx);
  return r == ZELVO_SUCCESS ? 0 : 1;
}
