/* List the cameras, open the first, stream 640x480 for two seconds with a
 * frame callback, and save the last frame as an RGB image (frame.ppm).
 * Build: cc capture.c $(pkg-config --cflags --libs libzelvo) */
#include <libzelvo/libzelvo.h>
#include <stdio.h>
#include <unistd.h>

static void on_frame(zelvo_frame *frame, void *user) {
  zelvo_frame *rgb = user; /* the callback runs on the stream's own thread */
  if (zelvo_any2rgb(frame, rgb) == ZELVO_SUCCESS) printf("frame %u: %zu bytes\n", frame->sequence, frame->data_size);
}

int main(void) {
  zelvo_context *ctx;
  zelvo_device **list, *dev;
  zelvo_device_handle *devh;
  zelvo_stream_ctrl_block ctrl;
  zelvo_frame *rgb = zelvo_allocate_frame(0);
  zelvo_error r = zelvo_init(&ctx, NULL);
  if (r < 0) return zelvo_perror(r, "zelvo_init"), 1;

  if (zelvo_get_device_list(ctx, &list) == ZELVO_SUCCESS) {
    for (int i = 0; list[i]; i++)
      printf("camera %d: bus %u, address %u\n", i, zelvo_get_bus_number(list[i]), zelvo_get_device_address(list[i]));
    zelvo_free_device_list(list, 1);
  }
  if ((r = zelvo_find_device(ctx, &dev, 0, 0, NULL)) < 0) return zelvo_perror(r, "zelvo_find_device"), 1;
  if ((r = zelvo_open(dev, &devh)) < 0) return zelvo_perror(r, "zelvo_open"), 1;
  zelvo_print_diag(devh, stdout);

  r = zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_ANY, 640, 480, 0);
  if (r == ZELVO_SUCCESS) r = zelvo_start_streaming(devh, &ctrl, on_frame, rgb, 0);
  if (r == ZELVO_SUCCESS) {
    sleep(2);
    zelvo_stop_streaming(devh); /* after this, no callback touches rgb */
    FILE *out = fopen("frame.ppm", "wb");
    if (out && rgb->data_size) {
      fprintf(out, "P6\n%u %u\n255\n", rgb->width, rgb->height);
      fwrite(rgb->data, 1, rgb->data_size, out);
    }
    if (out) fclose(out);
  } else {
    zelvo_perror(r, "streaming");
  }
  zelvo_close(devh);
  zelvo_unref_device(dev);
  zelvo_exit(ctx);
  zelvo_free_frame(rgb);
  return r == ZELVO_SUCCESS ? 0 : 1;
}
