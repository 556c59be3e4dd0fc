/* Stream from every attached camera at once and report, per camera, the
 * frame rate, the gaps in its sequence numbers and what its stream holds on
 * the bus. Cameras that share a bus compete for its periodic bandwidth: a
 * camera the bus has no room for says so (ZELVO_ERROR_NO_BANDWIDTH) and the
 * others go on.
 * Usage: multi_capture [SECONDS [WIDTHxHEIGHT [PAYLOAD]]]
 *   SECONDS   how long to stream (default 3)
 *   WxH       frame size, YUYV at 30 fps (default 320x240)
 *   PAYLOAD   bytes per interval to ask for instead of what the camera asks
 *             (a lowered dwMaxPayloadTransferSize: how MJPEG cameras share a bus)
 * Build: cc multi_capture.c $(pkg-config --cflags --libs libzelvo) */
#include <libzelvo/libzelvo.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define MAX_CAMERAS 16

struct camera {
  zelvo_device_handle *devh;
  zelvo_stream_handle *strmh;
  pthread_mutex_t lock;
  unsigned frames, gaps, last_sequence;
  double first_time, last_time;
};

static double seconds_of(zelvo_timespec t) { return (double)t.tv_sec + (double)t.tv_nsec / 1e9; }

/* Runs on each stream's own thread. */
static void on_frame(zelvo_frame *frame, void *user) {
  struct camera *cam = user;
  pthread_mutex_lock(&cam->lock);
  if (cam->frames == 0) cam->first_time = seconds_of(frame->completed_time);
  if (cam->frames && frame->sequence > cam->last_sequence + 1) cam->gaps += frame->sequence - cam->last_sequence - 1;
  cam->last_sequence = frame->sequence;
  cam->last_time = seconds_of(frame->completed_time);
  cam->frames++;
  pthread_mutex_unlock(&cam->lock);
}

int main(int argc, char **argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 3;
  int width = 320, height = 240;
  unsigned payload = argc > 3 ? (unsigned)strtoul(argv[3], NULL, 10) : 0;
  if (argc > 2 && sscanf(argv[2], "%dx%d", &width, &height) != 2) {
    fprintf(stderr, "usage: multi_capture [SECONDS [WIDTHxHEIGHT [PAYLOAD]]]\n");
    return 2;
  }
  zelvo_context *ctx;
  zelvo_error r = zelvo_init(&ctx, NULL);
  if (r != ZELVO_SUCCESS) {
    zelvo_perror(r, "zelvo_init");
    return 1;
  }
  static struct camera cams[MAX_CAMERAS];
  int count = 0, streaming = 0;
  zelvo_device **list;
  if (zelvo_get_device_list(ctx, &list) == ZELVO_SUCCESS) {
    for (int i = 0; list[i] && count < MAX_CAMERAS; i++) {
      struct camera *cam = &cams[count];
      zelvo_stream_ctrl_block ctrl;
      pthread_mutex_init(&cam->lock, NULL);
      printf("camera %d: bus %u, address %u: ", count, zelvo_get_bus_number(list[i]),
             zelvo_get_device_address(list[i]));
      count++;
      r = zelvo_open(list[i], &cam->devh);
      if (r == ZELVO_SUCCESS)
        r = zelvo_get_stream_ctrl_format_size(cam->devh, &ctrl, ZELVO_FRAME_FORMAT_YUYV, width, height, 30);
      if (r == ZELVO_SUCCESS && payload) ctrl.dwMaxPayloadTransferSize = payload;
      if (r == ZELVO_SUCCESS) r = zelvo_stream_open_ctrl(cam->devh, &cam->strmh, &ctrl);
      if (r == ZELVO_SUCCESS) r = zelvo_stream_start(cam->strmh, on_frame, cam, 0);
      if (r != ZELVO_SUCCESS) {
        printf("not streaming: %s\n", zelvo_strerror(r));
        continue;
      }
      zelvo_stream_info info;
      if (zelvo_stream_get_info(cam->strmh, &info) == ZELVO_SUCCESS)
        printf("alternate setting %u, %u bytes per interval (needs %u), %u transfers of %u packets\n",
               info.altsetting, info.bytes_per_interval, info.need_per_interval, info.transfers,
               info.packets_per_transfer);
      streaming++;
    }
    zelvo_free_device_list(list, 1);
  }
  if (count == 0) printf("no camera found\n");
  if (streaming) {
    struct timespec pause = {seconds, 0};
    nanosleep(&pause, NULL);
  }
  for (int i = 0; i < count; i++) {
    struct camera *cam = &cams[i];
    if (cam->strmh) {
      zelvo_stream_close(cam->strmh); /* stops first: no callback runs after this */
      double span = cam->last_time - cam->first_time;
      printf("camera %d: %u frames, %.1f fps, %u gaps\n", i, cam->frames,
             cam->frames > 1 && span > 0 ? (cam->frames - 1) / span : 0.0, cam->gaps);
    }
    if (cam->devh) zelvo_close(cam->devh);
    pthread_mutex_destroy(&cam->lock);
  }
  zelvo_exit(ctx);
  return streaming ? 0 : 1;
}
