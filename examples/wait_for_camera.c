/* Waits for the camera with a given serial number, streams from it, and when
 * it is unplugged waits for it to come back and streams again: what a kiosk,
 * a robot or a test rig does with a camera that comes and goes.
 * Usage: wait_for_camera SERIAL [FRAMES [SESSIONS]]
 *   each session ends after FRAMES frames (default 100) or when the camera
 *   leaves; the program ends after SESSIONS sessions (default: never).
 * Build: cc wait_for_camera.c $(pkg-config --cflags --libs libzelvo) -lpthread */
#include <libzelvo/libzelvo.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_ARRIVALS 16

/* What the hot-plug callback (on the library's event thread) tells the main
 * thread: the devices that arrived, and which one left. */
static struct {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  zelvo_device *arrived[MAX_ARRIVALS];
  int arrivals;
  int left_bus, left_address; /* the last device that left, -1 for none */
  int frames;                 /* of the running session */
} state = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {0}, 0, -1, -1, 0};

/* Must not block or open: it only hands the news over. */
static void on_hotplug(zelvo_context *ctx, zelvo_device *dev, zelvo_hotplug_event event, void *user) {
  (void)ctx;
  (void)user;
  pthread_mutex_lock(&state.lock);
  if (event == ZELVO_HOTPLUG_ARRIVED && state.arrivals < MAX_ARRIVALS) {
    zelvo_ref_device(dev);
    state.arrived[state.arrivals++] = dev;
  } else if (event == ZELVO_HOTPLUG_LEFT) {
    state.left_bus = zelvo_get_bus_number(dev);
    state.left_address = zelvo_get_device_address(dev);
  }
  pthread_cond_broadcast(&state.changed);
  pthread_mutex_unlock(&state.lock);
}

static void on_frame(zelvo_frame *frame, void *user) {
  (void)frame;
  (void)user;
  pthread_mutex_lock(&state.lock);
  state.frames++;
  pthread_cond_broadcast(&state.changed);
  pthread_mutex_unlock(&state.lock);
}

/* Takes arrivals until one has the serial number; the caller owns it. */
static zelvo_device *wait_for(const char *serial) {
  for (;;) {
    pthread_mutex_lock(&state.lock);
    while (state.arrivals == 0) pthread_cond_wait(&state.changed, &state.lock);
    zelvo_device *dev = state.arrived[0];
    memmove(state.arrived, state.arrived + 1, (size_t)--state.arrivals * sizeof state.arrived[0]);
    pthread_mutex_unlock(&state.lock);

    zelvo_device_descriptor *desc;
    int match = 0;
    if (zelvo_get_device_descriptor(dev, &desc) == ZELVO_SUCCESS) {
      match = desc->serial_number && strcmp(desc->serial_number, serial) == 0;
      zelvo_free_device_descriptor(desc);
    }
    if (match) return dev;
    zelvo_unref_device(dev);
  }
}

/* Streams until `frames` frames came or the camera left; returns whether it left. */
static int stream(zelvo_device *dev, int frames) {
  zelvo_device_handle *devh;
  zelvo_stream_ctrl_block ctrl;
  const int bus = zelvo_get_bus_number(dev), address = zelvo_get_device_address(dev);
  pthread_mutex_lock(&state.lock);
  state.frames = 0;
  state.left_bus = state.left_address = -1;
  pthread_mutex_unlock(&state.lock);
  zelvo_error r = zelvo_open(dev, &devh);
  if (r != ZELVO_SUCCESS) {
    zelvo_perror(r, "zelvo_open");
    return 1; /* wait for it again */
  }
  /* The camera's first mode, whatever it is. */
  const zelvo_format_desc *format = zelvo_get_format_descs(devh);
  r = format && format->frames ? ZELVO_SUCCESS : ZELVO_ERROR_INVALID_MODE;
  if (r == ZELVO_SUCCESS)
    r = zelvo_get_stream_ctrl_format_size(devh, &ctrl, ZELVO_FRAME_FORMAT_ANY, format->frames->wWidth,
                                          format->frames->wHeight, 0);
  if (r == ZELVO_SUCCESS) r = zelvo_start_streaming(devh, &ctrl, on_frame, NULL, 0);
  int left = 0;
  if (r == ZELVO_SUCCESS) {
    pthread_mutex_lock(&state.lock);
    while (state.frames < frames && !(left = state.left_bus == bus && state.left_address == address))
      pthread_cond_wait(&state.changed, &state.lock);
    const int got = state.frames;
    pthread_mutex_unlock(&state.lock);
    printf("%d frames, %s\n", got, left ? "camera left" : "done");
    fflush(stdout);
    zelvo_stop_streaming(devh);
  } else {
    zelvo_perror(r, "streaming");
  }
  zelvo_close(devh);
  return left;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: %s SERIAL [FRAMES [SESSIONS]]\n", argv[0]);
    return 2;
  }
  const char *serial = argv[1];
  const int frames = argc > 2 ? atoi(argv[2]) : 100;
  const int sessions = argc > 3 ? atoi(argv[3]) : -1;
  zelvo_context *ctx;
  zelvo_error r = zelvo_init(&ctx, NULL);
  if (r != ZELVO_SUCCESS) {
    zelvo_perror(r, "zelvo_init");
    return 1;
  }
  /* Cameras already present count as arrivals too. */
  r = zelvo_set_hotplug_callback(ctx, on_hotplug, NULL, ZELVO_HOTPLUG_ENUMERATE);
  if (r != ZELVO_SUCCESS) {
    zelvo_perror(r, "zelvo_set_hotplug_callback");
    zelvo_exit(ctx);
    return 1;
  }
  for (int session = 1; sessions < 0 || session <= sessions; session++) {
    printf("waiting for camera %s\n", serial);
    fflush(stdout);
    zelvo_device *dev = wait_for(serial);
    printf("session %d: streaming from bus %u, address %u\n", session, zelvo_get_bus_number(dev),
           zelvo_get_device_address(dev));
    fflush(stdout);
    stream(dev, frames);
    zelvo_unref_device(dev);
  }
  zelvo_set_hotplug_callback(ctx, NULL, NULL, 0);
  pthread_mutex_lock(&state.lock);
  while (state.arrivals) zelvo_unref_device(state.arrived[--state.arrivals]);
  pthread_mutex_unlock(&state.lock);
  zelvo_exit(ctx);
  return 0;
}
