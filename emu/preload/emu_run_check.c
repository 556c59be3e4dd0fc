/* Plain libusb program run under zelvo-emu-run: expects the given number of
 * emulated cameras with their strings, and frames on the first one's
 * isochronous endpoint. Prints what it saw; exit status 0 when all is there. */
#include <libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Lists the devices, keeps the first matching one open, negotiates a video mode on it and streams
   until two ends of frame have been counted. The callback runs inside main()'s event loops, on the
   same thread, so this counter needs no lock. */
static int frames_seen;

static void LIBUSB_CALL on_iso(struct libusb_transfer *t) {
  if (t->status != LIBUSB_TRANSFER_COMPLETED) return;
  for (int k = 0; k < t->num_iso_packets; ++k) {
    /* Packet slots are equally long, so packet k starts at k * 3072 however few bytes the earlier
       ones received. */
    const unsigned char *p = t->buffer + k * t->iso_packet_desc[0].length;
    /* Bit 1 of the second UVC header byte marks the end of a frame; shorter packets have no such
       byte. */
    if (t->iso_packet_desc[k].actual_length >= 2 && (p[1] & 0x02)) ++frames_seen;
  }
  if (frames_seen < 2) libusb_submit_transfer(t);
}

int main(int argc, char **argv) {
  int want = argc > 1 ? atoi(argv[1]) : 2;
  libusb_context *ctx;
  if (libusb_init(&ctx)) return 1;
  libusb_device **list;
  ssize_t n = libusb_get_device_list(ctx, &list);
  int cameras = 0;
  libusb_device_handle *first = NULL;
  for (ssize_t i = 0; i < n; ++i) {
    struct libusb_device_descriptor dd;
    libusb_device_handle *h;
    if (libusb_get_device_descriptor(list[i], &dd) || dd.idVendor != 0x1d6b) continue;
    if (libusb_open(list[i], &h)) continue;
    unsigned char product[128] = "", serial[128] = "";
    libusb_get_string_descriptor_ascii(h, dd.iProduct, product, sizeof product);
    libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, serial, sizeof serial);
    printf("camera %04x:%04x \"%s\" serial %s\n", dd.idVendor, dd.idProduct, product, serial);
    if (serial[0]) ++cameras;
    if (!first) first = h; else libusb_close(h);
  }
  /* An open handle holds its own device reference, so the first camera outlives the list. */
  libusb_free_device_list(list, 1);
  if (!first || libusb_claim_interface(first, 1)) {
    printf("no camera to stream from\n");
    return 1;
  }
  /* Format 1, frame 1, and the interval 0x00051615 in little-endian order: 333333 units of 100 ns,
     about 30 fps. */
  unsigned char block[34] = {1, 0, 1, 1, 0x15, 0x16, 0x05, 0};
  libusb_control_transfer(first, 0x21, 0x01, 0x0100, 1, block, 34, 0);
  /* Reads the camera's answer into the same block, so the commit below sends the negotiated
     values. */
  libusb_control_transfer(first, 0xA1, 0x81, 0x0100, 1, block, 34, 0);
  libusb_control_transfer(first, 0x21, 0x01, 0x0200, 1, block, 34, 0);
  if (libusb_set_interface_alt_setting(first, 1, 3)) return 1;
  static unsigned char buf[4][32 * 3072];
  struct libusb_transfer *t[4];
  for (int i = 0; i < 4; ++i) {
    t[i] = libusb_alloc_transfer(32);
    libusb_fill_iso_transfer(t[i], first, 0x81, buf[i], sizeof buf[i], 32, on_iso, NULL, 0);
    libusb_set_iso_packet_lengths(t[i], 3072);
    libusb_submit_transfer(t[i]);
  }
  /* At most 300 waits of 10 ms, so a silent camera ends the run after about three seconds. */
  for (int i = 0; i < 300 && frames_seen < 2; ++i) {
    struct timeval tv = {0, 10000};
    libusb_handle_events_timeout(ctx, &tv);
  }
  printf("%d cameras, %d frames\n", cameras, frames_seen);
  for (int i = 0; i < 4; ++i) libusb_cancel_transfer(t[i]);
  /* Cancelling is asynchronous: these rounds let the callbacks run before the transfers are freed. */
  for (int i = 0; i < 20; ++i) {
    struct timeval tv = {0, 10000};
    libusb_handle_events_timeout(ctx, &tv);
  }
  for (int i = 0; i < 4; ++i) libusb_free_transfer(t[i]);
  libusb_close(first);
  libusb_exit(ctx);
  return cameras == want && frames_seen >= 2 ? 0 : 1;
}
