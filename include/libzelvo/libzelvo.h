/*
 * libzelvo: find, open, configure and stream from USB Video Class cameras.
 *
 * One flat C interface over libusb-1.0. Every function returns a zelvo_error
 * (0 on success, negative on failure), nothing, a pointer or a count, and
 * writes its output arguments only on success.
 */
#ifndef LIBZELVO_H
#define LIBZELVO_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <libusb.h>

#if defined(ZELVO_BUILDING_LIBRARY)
#define ZELVO_API __attribute__((visibility("default")))
#else
#define ZELVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Errors and constants                                                      */
/* ------------------------------------------------------------------------ */

typedef enum zelvo_error {
  ZELVO_SUCCESS = 0,
  ZELVO_ERROR_IO = -1,
  ZELVO_ERROR_INVALID_PARAM = -2,
  ZELVO_ERROR_ACCESS = -3,
  ZELVO_ERROR_NO_DEVICE = -4,
  ZELVO_ERROR_NOT_FOUND = -5,
  ZELVO_ERROR_BUSY = -6,
  ZELVO_ERROR_TIMEOUT = -7,
  ZELVO_ERROR_OVERFLOW = -8,
  ZELVO_ERROR_PIPE = -9,
  ZELVO_ERROR_INTERRUPTED = -10,
  ZELVO_ERROR_NO_MEM = -11,
  ZELVO_ERROR_NOT_SUPPORTED = -12,
  ZELVO_ERROR_INVALID_DEVICE = -50,
  ZELVO_ERROR_INVALID_MODE = -51,
  ZELVO_ERROR_CALLBACK_EXISTS = -52,
  ZELVO_ERROR_NO_BANDWIDTH = -53,
  ZELVO_ERROR_OTHER = -99
} zelvo_error;

/* Fixed sizes of the streaming engine. */
#define ZELVO_STREAM_TRANSFERS 100
#define ZELVO_MAX_ISO_PACKETS 32
#define ZELVO_STREAM_TIMEOUT_MS 5000
#define ZELVO_FRAME_BUF_BYTES 16777216u
#define ZELVO_META_BUF_BYTES 4096u

/* A time value: seconds and nanoseconds, both signed 64-bit. */
typedef struct zelvo_timespec {
  int64_t tv_sec;
  int64_t tv_nsec;
} zelvo_timespec;

/* ------------------------------------------------------------------------ */
/* Opaque records                                                            */
/* ------------------------------------------------------------------------ */

typedef struct zelvo_context zelvo_context;
typedef struct zelvo_device zelvo_device;
typedef struct zelvo_device_handle zelvo_device_handle;
typedef struct zelvo_stream_handle zelvo_stream_handle;

/* ------------------------------------------------------------------------ */
/* Frame formats                                                             */
/* ------------------------------------------------------------------------ */

typedef enum zelvo_frame_format {
  ZELVO_FRAME_FORMAT_ANY = 0,
  ZELVO_FRAME_FORMAT_UNCOMPRESSED = 1,
  ZELVO_FRAME_FORMAT_COMPRESSED = 2,
  ZELVO_FRAME_FORMAT_YUYV = 3,
  ZELVO_FRAME_FORMAT_UYVY = 4,
  ZELVO_FRAME_FORMAT_RGB = 5,
  ZELVO_FRAME_FORMAT_BGR = 6,
  ZELVO_FRAME_FORMAT_MJPEG = 7,
  ZELVO_FRAME_FORMAT_H264 = 8,
  ZELVO_FRAME_FORMAT_GRAY8 = 9,
  ZELVO_FRAME_FORMAT_GRAY16 = 10,
  ZELVO_FRAME_FORMAT_BY8 = 11,
  ZELVO_FRAME_FORMAT_BA81 = 12,
  ZELVO_FRAME_FORMAT_GRBG = 13,
  ZELVO_FRAME_FORMAT_GBRG = 14,
  ZELVO_FRAME_FORMAT_RGGB = 15,
  ZELVO_FRAME_FORMAT_BGGR = 16,
  ZELVO_FRAME_FORMAT_NV12 = 17,
  ZELVO_FRAME_FORMAT_COUNT = 18
} zelvo_frame_format;

typedef struct zelvo_format_table_entry {
  zelvo_frame_format frame_format;
  uint8_t guid[16];
  int32_t child_count;
  const zelvo_frame_format *children;
} zelvo_format_table_entry;

/* ------------------------------------------------------------------------ */
/* Frames                                                                    */
/* ------------------------------------------------------------------------ */

typedef struct zelvo_frame {
  void *data;
  size_t data_size;
  uint32_t width;
  uint32_t height;
  zelvo_frame_format frame_format;
  size_t row_stride;
  uint32_t sequence;
  zelvo_timespec user_time;
  zelvo_timespec completed_time;
  uintptr_t user_ref;
  uint8_t owns_data;
  void *metadata;
  size_t metadata_size;
  /* ZELVO_FRAME_FLAG_* bits: whether the frame came whole, whether capture_time is known. */
  uint32_t flags;
  /* When the picture was taken, on CLOCK_MONOTONIC, recovered from the camera's clock;
   * zero unless ZELVO_FRAME_FLAG_CAPTURE_TIME is set. */
  zelvo_timespec capture_time;
  /* The raw presentation time stamp of the frame's payload headers, in device clock ticks. */
  uint32_t pts;
} zelvo_frame;

/* A payload of the frame had its error bit set, or one of its packets failed. */
#define ZELVO_FRAME_FLAG_ERROR 0x01u
/* Bytes of the frame are missing: lost packets, a short uncompressed image, an
 * MJPEG image without its end marker, a JPEG that decoded only in part. */
#define ZELVO_FRAME_FLAG_INCOMPLETE 0x02u
/* capture_time holds a recovered capture instant. */
#define ZELVO_FRAME_FLAG_CAPTURE_TIME 0x04u
/* pts holds the frame's presentation time stamp. */
#define ZELVO_FRAME_FLAG_PTS 0x08u

typedef void(zelvo_frame_callback)(zelvo_frame *frame, void *user_ptr);

/* ------------------------------------------------------------------------ */
/* Device summaries                                                          */
/* ------------------------------------------------------------------------ */

typedef struct zelvo_device_descriptor {
  uint16_t idVendor;
  uint16_t idProduct;
  const char *serial_number;
  const char *manufacturer_name;
  const char *product_name;
} zelvo_device_descriptor;

/* ------------------------------------------------------------------------ */
/* Device description                                                        */
/* ------------------------------------------------------------------------ */

enum zelvo_it_type {
  ZELVO_ITT_VENDOR_SPECIFIC = 0x0200,
  ZELVO_ITT_CAMERA = 0x0201,
  ZELVO_ITT_MEDIA_TRANSPORT_INPUT = 0x0202
};

enum zelvo_vs_desc_subtype {
  ZELVO_VS_UNDEFINED = 0x00,
  ZELVO_VS_INPUT_HEADER = 0x01,
  ZELVO_VS_OUTPUT_HEADER = 0x02,
  ZELVO_VS_STILL_IMAGE_FRAME = 0x03,
  ZELVO_VS_FORMAT_UNCOMPRESSED = 0x04,
  ZELVO_VS_FRAME_UNCOMPRESSED = 0x05,
  ZELVO_VS_FORMAT_MJPEG = 0x06,
  ZELVO_VS_FRAME_MJPEG = 0x07,
  ZELVO_VS_FORMAT_MPEG2TS = 0x0A,
  ZELVO_VS_FORMAT_DV = 0x0C,
  ZELVO_VS_COLORFORMAT = 0x0D,
  ZELVO_VS_FORMAT_FRAME_BASED = 0x10,
  ZELVO_VS_FRAME_FRAME_BASED = 0x11,
  ZELVO_VS_FORMAT_STREAM_BASED = 0x12
};

typedef struct zelvo_input_terminal {
  struct zelvo_input_terminal *prev, *next;
  uint8_t bTerminalID;
  enum zelvo_it_type wTerminalType;
  uint16_t wObjectiveFocalLengthMin;
  uint16_t wObjectiveFocalLengthMax;
  uint16_t wOcularFocalLength;
  uint64_t bmControls;
} zelvo_input_terminal;

/* Output terminals are not recorded; the type exists for the accessor. */
typedef struct zelvo_output_terminal zelvo_output_terminal;

typedef struct zelvo_selector_unit {
  struct zelvo_selector_unit *prev, *next;
  uint8_t bUnitID;
} zelvo_selector_unit;

typedef struct zelvo_processing_unit {
  struct zelvo_processing_unit *prev, *next;
  uint8_t bUnitID;
  uint8_t bSourceID;
  uint64_t bmControls;
} zelvo_processing_unit;

typedef struct zelvo_extension_unit {
  struct zelvo_extension_unit *prev, *next;
  uint8_t bUnitID;
  uint8_t guidExtensionCode[16];
  uint64_t bmControls;
} zelvo_extension_unit;

typedef struct zelvo_control_interface {
  zelvo_input_terminal *input_terminals;
  zelvo_selector_unit *selector_units;
  zelvo_processing_unit *processing_units;
  zelvo_extension_unit *extension_units;
  uint16_t bcdUVC;
  uint32_t dwClockFrequency;
  uint8_t bEndpointAddress;
  uint8_t bInterfaceNumber;
} zelvo_control_interface;

struct zelvo_device_info;
struct zelvo_streaming_interface;
struct zelvo_format_desc;

typedef struct zelvo_frame_desc {
  struct zelvo_format_desc *format;
  struct zelvo_frame_desc *prev, *next;
  enum zelvo_vs_desc_subtype bDescriptorSubtype;
  uint8_t bFrameIndex;
  uint8_t bmCapabilities;
  uint16_t wWidth;
  uint16_t wHeight;
  uint32_t dwMinBitRate;
  uint32_t dwMaxBitRate;
  uint32_t dwMaxVideoFrameBufferSize;
  uint32_t dwDefaultFrameInterval;
  uint32_t dwMinFrameInterval;
  uint32_t dwMaxFrameInterval;
  uint32_t dwFrameIntervalStep;
  uint8_t bFrameIntervalType;
  uint32_t dwBytesPerLine;
  uint32_t *discrete_intervals;
} zelvo_frame_desc;

typedef struct zelvo_still_frame_res {
  struct zelvo_still_frame_res *prev, *next;
  uint8_t size_index;
  uint16_t wWidth;
  uint16_t wHeight;
} zelvo_still_frame_res;

typedef struct zelvo_still_frame_desc {
  struct zelvo_format_desc *format;
  struct zelvo_still_frame_desc *prev, *next;
  enum zelvo_vs_desc_subtype bDescriptorSubtype;
  uint8_t bEndpointAddress;
  zelvo_still_frame_res *image_sizes;
  uint8_t bNumCompressionPattern;
  uint8_t *bCompression;
} zelvo_still_frame_desc;

typedef struct zelvo_format_desc {
  struct zelvo_streaming_interface *streaming_interface;
  struct zelvo_format_desc *prev, *next;
  enum zelvo_vs_desc_subtype bDescriptorSubtype;
  uint8_t bFormatIndex;
  uint8_t bNumFrameDescriptors;
  uint8_t guidFormat[16];
  uint8_t bBitsPerPixel;
  uint8_t bDefaultFrameIndex;
  uint8_t bAspectRatioX;
  uint8_t bAspectRatioY;
  uint8_t bmInterlaceFlags;
  uint8_t bCopyProtect;
  uint8_t bVariableSize;
  zelvo_frame_desc *frames;
  zelvo_still_frame_desc *still_frames;
} zelvo_format_desc;

typedef struct zelvo_streaming_interface {
  struct zelvo_device_info *device_info;
  struct zelvo_streaming_interface *prev, *next;
  uint8_t bInterfaceNumber;
  zelvo_format_desc *formats;
  uint8_t bEndpointAddress;
  uint8_t bTerminalLink;
  uint8_t bStillCaptureMethod;
} zelvo_streaming_interface;

typedef struct zelvo_device_info {
  struct libusb_config_descriptor *config_descriptor;
  zelvo_control_interface control_interface;
  zelvo_streaming_interface *streaming_interfaces;
} zelvo_device_info;

/* ------------------------------------------------------------------------ */
/* Status events                                                             */
/* ------------------------------------------------------------------------ */

typedef enum zelvo_status_origin {
  ZELVO_STATUS_ORIGIN_CAMERA_TERMINAL = 0x11,
  ZELVO_STATUS_ORIGIN_PROCESSING_UNIT = 0x12
} zelvo_status_origin;

typedef void(zelvo_status_callback)(zelvo_status_origin origin, int event, int selector, int attribute,
                                    void *data, size_t data_len, void *user_ptr);
typedef void(zelvo_button_callback)(int button, int state, void *user_ptr);

/* ------------------------------------------------------------------------ */
/* Control requests                                                          */
/* ------------------------------------------------------------------------ */

typedef enum zelvo_req_code {
  ZELVO_SET_CUR = 0x01,
  ZELVO_GET_CUR = 0x81,
  ZELVO_GET_MIN = 0x82,
  ZELVO_GET_MAX = 0x83,
  ZELVO_GET_RES = 0x84,
  ZELVO_GET_LEN = 0x85,
  ZELVO_GET_INFO = 0x86,
  ZELVO_GET_DEF = 0x87
} zelvo_req_code;

/* Values of the standard's bDevicePowerMode byte. */
typedef enum zelvo_device_power_mode {
  ZELVO_VC_VIDEO_POWER_MODE_FULL = 0x000b,
  ZELVO_VC_VIDEO_POWER_MODE_DEVICE_DEPENDENT = 0x001b
} zelvo_device_power_mode;

/* ------------------------------------------------------------------------ */
/* Stream negotiation                                                        */
/* ------------------------------------------------------------------------ */

typedef struct zelvo_stream_ctrl_block {
  uint16_t bmHint;
  uint8_t bFormatIndex;
  uint8_t bFrameIndex;
  uint32_t dwFrameInterval;
  uint16_t wKeyFrameRate;
  uint16_t wPFrameRate;
  uint16_t wCompQuality;
  uint16_t wCompWindowSize;
  uint16_t wDelay;
  uint32_t dwMaxVideoFrameSize;
  uint32_t dwMaxPayloadTransferSize;
  uint32_t dwClockFrequency;
  uint8_t bmFramingInfo;
  uint8_t bPreferedVersion;
  uint8_t bMinVersion;
  uint8_t bMaxVersion;
  uint8_t bInterfaceNumber;
} zelvo_stream_ctrl_block;

typedef struct zelvo_still_ctrl_block {
  uint8_t bFormatIndex;
  uint8_t bFrameIndex;
  uint8_t bCompressionIndex;
  uint32_t dwMaxVideoFrameSize;
  uint32_t dwMaxPayloadTransferSize;
  uint8_t bInterfaceNumber;
} zelvo_still_ctrl_block;

/* ------------------------------------------------------------------------ */
/* Context, event thread and errors                                          */
/* ------------------------------------------------------------------------ */

ZELVO_API zelvo_error zelvo_init(zelvo_context **ctx_out, struct libusb_context *external_usb_context);
ZELVO_API void zelvo_exit(zelvo_context *ctx);
ZELVO_API void zelvo_start_handler_thread(zelvo_context *ctx);
ZELVO_API void *_zelvo_handle_events(void *arg);
ZELVO_API const char *zelvo_strerror(zelvo_error err);
ZELVO_API void zelvo_perror(zelvo_error err, const char *msg);

/* ------------------------------------------------------------------------ */
/* Enumeration and identification                                            */
/* ------------------------------------------------------------------------ */

ZELVO_API zelvo_error zelvo_get_device_list(zelvo_context *ctx, zelvo_device ***list_out);
ZELVO_API void zelvo_free_device_list(zelvo_device **list, uint8_t release_devices);
ZELVO_API void zelvo_ref_device(zelvo_device *dev);
ZELVO_API void zelvo_unref_device(zelvo_device *dev);
ZELVO_API zelvo_device *zelvo_get_device(zelvo_device_handle *devh);
ZELVO_API zelvo_error zelvo_find_device(zelvo_context *ctx, zelvo_device **dev_out, int vendor_id,
                                        int product_id, const char *serial);
ZELVO_API zelvo_error zelvo_find_devices(zelvo_context *ctx, zelvo_device ***devs_out, int vendor_id,
                                         int product_id, const char *serial);
ZELVO_API uint8_t zelvo_get_bus_number(zelvo_device *dev);
ZELVO_API uint8_t zelvo_get_device_address(zelvo_device *dev);
ZELVO_API zelvo_error zelvo_get_device_descriptor(zelvo_device *dev, zelvo_device_descriptor **desc_out);
ZELVO_API void zelvo_free_device_descriptor(zelvo_device_descriptor *desc);

/* ------------------------------------------------------------------------ */
/* Description building                                                      */
/* ------------------------------------------------------------------------ */

ZELVO_API void zelvo_free_device_info(zelvo_device_info *description);
ZELVO_API zelvo_error zelvo_get_device_info(zelvo_device *device, zelvo_device_info **result);
ZELVO_API zelvo_error zelvo_scan_control(zelvo_device *device, zelvo_device_info *description);
ZELVO_API zelvo_error zelvo_parse_vc(zelvo_device *device, zelvo_device_info *description,
                                     const unsigned char *descriptor, size_t length);
ZELVO_API zelvo_error zelvo_parse_vc_header(zelvo_device *device, zelvo_device_info *description,
                                            const unsigned char *descriptor, size_t length);
ZELVO_API zelvo_error zelvo_parse_vc_input_terminal(zelvo_device *device, zelvo_device_info *description,
                                                    const unsigned char *descriptor, size_t length);
ZELVO_API zelvo_error zelvo_parse_vc_selector_unit(zelvo_device *device, zelvo_device_info *description,
                                                   const unsigned char *descriptor, size_t length);
ZELVO_API zelvo_error zelvo_parse_vc_processing_unit(zelvo_device *device, zelvo_device_info *description,
                                                     const unsigned char *descriptor, size_t length);
ZELVO_API zelvo_error zelvo_parse_vc_extension_unit(zelvo_device *device, zelvo_device_info *description,
                                                    const unsigned char *descriptor, size_t length);
ZELVO_API zelvo_error zelvo_scan_streaming(zelvo_device *device, zelvo_device_info *description,
                                           int interface_number);
ZELVO_API zelvo_error zelvo_parse_vs(zelvo_device *device, zelvo_device_info *description,
                                     zelvo_streaming_interface *vs_interface, const unsigned char *descriptor,
                                     size_t length);
ZELVO_API zelvo_error zelvo_parse_vs_input_header(zelvo_streaming_interface *vs_interface,
                                                  const unsigned char *descriptor, size_t length);
ZELVO_API zelvo_error zelvo_parse_vs_format_uncompressed(zelvo_streaming_interface *vs_interface,
                                                         const unsigned char *descriptor, size_t length);
ZELVO_API zelvo_error zelvo_parse_vs_format_mjpeg(zelvo_streaming_interface *vs_interface,
                                                  const unsigned char *descriptor, size_t length);
ZELVO_API zelvo_error zelvo_parse_vs_frame_format(zelvo_streaming_interface *vs_interface,
                                                  const unsigned char *descriptor, size_t length);
ZELVO_API zelvo_error zelvo_parse_vs_frame_uncompressed(zelvo_streaming_interface *vs_interface,
                                                        const unsigned char *descriptor, size_t length);
ZELVO_API zelvo_error zelvo_parse_vs_frame_frame(zelvo_streaming_interface *vs_interface,
                                                 const unsigned char *descriptor, size_t length);
ZELVO_API zelvo_error zelvo_parse_vs_still_image_frame(zelvo_streaming_interface *vs_interface,
                                                       const unsigned char *descriptor, size_t length);

/* ------------------------------------------------------------------------ */
/* Opening and closing, interface claims, accessors                          */
/* ------------------------------------------------------------------------ */

ZELVO_API zelvo_error zelvo_open(zelvo_device *dev, zelvo_device_handle **devh_out);
ZELVO_API void zelvo_close(zelvo_device_handle *devh);
ZELVO_API void zelvo_free_devh(zelvo_device_handle *devh);
ZELVO_API zelvo_error zelvo_claim_if(zelvo_device_handle *devh, int interface_number);
ZELVO_API zelvo_error zelvo_release_if(zelvo_device_handle *devh, int interface_number);
ZELVO_API int zelvo_already_open(zelvo_context *ctx, struct libusb_device *usb_dev);
ZELVO_API int zelvo_num_devices(zelvo_context *ctx);

ZELVO_API libusb_device_handle *zelvo_get_libusb_handle(zelvo_device_handle *devh);
ZELVO_API const zelvo_input_terminal *zelvo_get_input_terminals(zelvo_device_handle *devh);
ZELVO_API const zelvo_output_terminal *zelvo_get_output_terminals(zelvo_device_handle *devh);
ZELVO_API const zelvo_input_terminal *zelvo_get_camera_terminal(zelvo_device_handle *devh);
ZELVO_API const zelvo_selector_unit *zelvo_get_selector_units(zelvo_device_handle *devh);
ZELVO_API const zelvo_processing_unit *zelvo_get_processing_units(zelvo_device_handle *devh);
ZELVO_API const zelvo_extension_unit *zelvo_get_extension_units(zelvo_device_handle *devh);
ZELVO_API const zelvo_format_desc *zelvo_get_format_descs(zelvo_device_handle *devh);

/* ------------------------------------------------------------------------ */
/* Status events                                                             */
/* ------------------------------------------------------------------------ */

ZELVO_API void zelvo_set_status_callback(zelvo_device_handle *devh, zelvo_status_callback *cb, void *user_ptr);
ZELVO_API void zelvo_set_button_callback(zelvo_device_handle *devh, zelvo_button_callback *cb, void *user_ptr);
ZELVO_API void _zelvo_status_callback(struct libusb_transfer *transfer);
ZELVO_API void zelvo_process_status_xfer(zelvo_device_handle *devh, struct libusb_transfer *transfer);
ZELVO_API void zelvo_process_control_status(zelvo_device_handle *devh, unsigned char *data, int len);
ZELVO_API void zelvo_process_streaming_status(zelvo_device_handle *devh, unsigned char *data, int len);

/* ------------------------------------------------------------------------ */
/* Controls: generic access                                                  */
/* ------------------------------------------------------------------------ */

/* These return byte counts (the control's length for zelvo_get_ctrl_len) or
 * negative errors. A GET_LEN reply shorter than two bytes is ZELVO_ERROR_IO;
 * zelvo_get_ctrl and zelvo_set_ctrl refuse a len outside 0..65535 with
 * ZELVO_ERROR_INVALID_PARAM, sending nothing. */
ZELVO_API int zelvo_get_ctrl_len(zelvo_device_handle *devh, uint8_t unit, uint8_t ctrl);
ZELVO_API int zelvo_get_ctrl(zelvo_device_handle *devh, uint8_t unit, uint8_t ctrl, void *data, int len,
                             zelvo_req_code req_code);
ZELVO_API int zelvo_set_ctrl(zelvo_device_handle *devh, uint8_t unit, uint8_t ctrl, void *data, int len);
ZELVO_API zelvo_error zelvo_get_power_mode(zelvo_device_handle *devh, zelvo_device_power_mode *mode,
                                           zelvo_req_code req_code);
ZELVO_API zelvo_error zelvo_set_power_mode(zelvo_device_handle *devh, zelvo_device_power_mode mode);

/* ------------------------------------------------------------------------ */
/* Controls: camera terminal, processing unit, selector unit                 */
/* ------------------------------------------------------------------------ */

/* The control table, the named values of its controls, and one getter and
 * one setter per row, written out as plain declarations. */
#include "controls.h"
#include "control_functions.h"

/* ------------------------------------------------------------------------ */
/* Controls: discovery                                                       */
/* ------------------------------------------------------------------------ */

/* The entity a control belongs to. */
typedef enum zelvo_control_entity {
  ZELVO_CONTROL_ENTITY_INTERFACE = 0, /* the VideoControl interface itself */
  ZELVO_CONTROL_ENTITY_CAMERA_TERMINAL = 1,
  ZELVO_CONTROL_ENTITY_PROCESSING_UNIT = 2,
  ZELVO_CONTROL_ENTITY_SELECTOR_UNIT = 3,
  ZELVO_CONTROL_ENTITY_ENCODING_UNIT = 4,
  ZELVO_CONTROL_ENTITY_EXTENSION_UNIT = 5
} zelvo_control_entity;

#define ZELVO_CONTROL_MAX_FIELDS 6

/* One value of a control's data stage. */
typedef struct zelvo_control_field_desc {
  const char *name;  /* the parameter name of the typed call, e.g. "exposure" */
  uint8_t offset;    /* byte offset in the data stage */
  uint8_t width;     /* 1, 2, 4 or 8 bytes, little-endian */
  uint8_t is_signed; /* two's complement */
  const char *unit;  /* what one step is, e.g. "100 us", "K"; "" when unitless; never NULL */
} zelvo_control_field_desc;

/* A named value of a control: a code, or one bit when the field is a bitmap. */
typedef struct zelvo_control_value_name {
  int64_t value;
  const char *name; /* e.g. "manual", "aperture priority", "50 Hz" */
} zelvo_control_value_name;

/* One typed control the library knows: static, never freed. */
typedef struct zelvo_control_desc {
  const char *name; /* the stem of the typed calls: "brightness", "ae_mode", "zoom_abs" */
  zelvo_control_entity entity;
  uint8_t selector;
  uint8_t length; /* bytes of the data stage */
  uint8_t field_count;
  zelvo_control_field_desc fields[ZELVO_CONTROL_MAX_FIELDS];
  const zelvo_control_value_name *value_names; /* NULL when the value is a plain number */
  size_t value_name_count;
  uint8_t value_names_are_bits; /* 1: the field is a bitmap of the named bits (e.g. ae_mode) */
  uint8_t value_names_field;    /* the index of the field the names are values of */
} zelvo_control_desc;

/* The table of every typed control the library knows, in a fixed order; *count
 * (when count is not NULL) receives its length. Never NULL. */
ZELVO_API const zelvo_control_desc *zelvo_control_descs(size_t *count);
/* A row by its name (stem), or NULL for an unknown name or NULL. */
ZELVO_API const zelvo_control_desc *zelvo_find_control_desc(const char *name);

/* GET_INFO capability bits, as the standard's bmCapabilities. */
#define ZELVO_CONTROL_CAP_GET 0x01
#define ZELVO_CONTROL_CAP_SET 0x02
#define ZELVO_CONTROL_CAP_DISABLED 0x04 /* disabled because an automatic mode is on */
#define ZELVO_CONTROL_CAP_AUTO_UPDATE 0x08
#define ZELVO_CONTROL_CAP_ASYNC 0x10
#define ZELVO_CONTROL_CAP_INCOMPATIBLE 0x20 /* disabled by another control's state */

/* Which of a zelvo_control_info's answers came from the camera. */
#define ZELVO_CONTROL_HAS_INFO 0x01
#define ZELVO_CONTROL_HAS_MIN 0x02
#define ZELVO_CONTROL_HAS_MAX 0x04
#define ZELVO_CONTROL_HAS_RES 0x08
#define ZELVO_CONTROL_HAS_DEF 0x10

/* One control of an open camera. */
typedef struct zelvo_control_info {
  const zelvo_control_desc *desc;
  uint8_t unit_id;      /* bTerminalID / bUnitID of the entity; 0 for the interface */
  uint8_t present;      /* the entity's bmControls advertises it (always 1 without a bitmap) */
  uint8_t capabilities; /* ZELVO_CONTROL_CAP_*, valid with ZELVO_CONTROL_HAS_INFO */
  uint32_t answered;    /* ZELVO_CONTROL_HAS_* */
  int64_t min[ZELVO_CONTROL_MAX_FIELDS], max[ZELVO_CONTROL_MAX_FIELDS];
  int64_t res[ZELVO_CONTROL_MAX_FIELDS], def[ZELVO_CONTROL_MAX_FIELDS];
} zelvo_control_info;

/* Every control of the table whose entity the camera has, in table order.
 * With query != 0 the library asks the camera GET_INFO, GET_MIN, GET_MAX,
 * GET_RES and GET_DEF for the present ones (a control the bitmap lacks gets
 * no request; when GET_INFO answers without ZELVO_CONTROL_CAP_GET, neither do
 * its ranges). *list is allocated with malloc; free it with free(). Outputs
 * written only on success. */
ZELVO_API zelvo_error zelvo_list_controls(zelvo_device_handle *devh, int query, zelvo_control_info **list,
                                          size_t *count);
/* One control by name, queried as above. ZELVO_ERROR_NOT_FOUND for an unknown
 * name; ZELVO_ERROR_NOT_SUPPORTED, without a request, when the camera lacks its
 * entity or its bit. Writes *info only on success. */
ZELVO_API zelvo_error zelvo_get_control_info(zelvo_device_handle *devh, const char *name,
                                             zelvo_control_info *info);
/* Reads (GET_CUR/MIN/MAX/RES/DEF by req) or writes (SET_CUR) a control's
 * fields as int64 values, by name, through the same request as the typed call:
 * sent whatever the bitmap says. count must equal desc->field_count
 * (ZELVO_ERROR_INVALID_PARAM otherwise); a value outside its field's type is
 * ZELVO_ERROR_INVALID_PARAM, and nothing is sent. */
ZELVO_API zelvo_error zelvo_get_control_value(zelvo_device_handle *devh, const char *name, int64_t *values,
                                              size_t count, zelvo_req_code req);
ZELVO_API zelvo_error zelvo_set_control_value(zelvo_device_handle *devh, const char *name,
                                              const int64_t *values, size_t count);
/* The extension unit with this GUID (guidExtensionCode), or NULL. */
ZELVO_API const zelvo_extension_unit *zelvo_find_extension_unit(zelvo_device_handle *devh,
                                                                const uint8_t guid[16]);

/* ------------------------------------------------------------------------ */
/* Frame format table and frame descriptor lookup                            */
/* ------------------------------------------------------------------------ */

ZELVO_API const zelvo_format_table_entry *_get_format_entry(zelvo_frame_format format);
ZELVO_API uint8_t _format_covers_guid(zelvo_frame_format format, const uint8_t guid[16]);
ZELVO_API zelvo_frame_format _format_from_guid(const uint8_t guid[16]);
ZELVO_API zelvo_frame_desc *zelvo_find_frame_desc(zelvo_device_handle *handle, uint16_t format_index,
                                                  uint16_t frame_index);

/* ------------------------------------------------------------------------ */
/* Probe and commit, still images                                            */
/* ------------------------------------------------------------------------ */

ZELVO_API zelvo_error zelvo_query_stream_ctrl(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                              uint8_t probe, zelvo_req_code req);
ZELVO_API zelvo_error zelvo_probe_stream_ctrl(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl);
ZELVO_API zelvo_error zelvo_get_stream_ctrl_format_size(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                                        zelvo_frame_format format, int width, int height,
                                                        int fps);
ZELVO_API zelvo_error zelvo_query_still_ctrl(zelvo_device_handle *devh, zelvo_still_ctrl_block *still_ctrl,
                                             uint8_t probe, zelvo_req_code req);
ZELVO_API zelvo_error zelvo_probe_still_ctrl(zelvo_device_handle *devh, zelvo_still_ctrl_block *still_ctrl);
ZELVO_API zelvo_error zelvo_get_still_ctrl_format_size(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                                       zelvo_still_ctrl_block *still_ctrl, int width,
                                                       int height);
ZELVO_API zelvo_error zelvo_trigger_still(zelvo_device_handle *devh, zelvo_still_ctrl_block *still_ctrl);

/* ------------------------------------------------------------------------ */
/* Streams                                                                   */
/* ------------------------------------------------------------------------ */

ZELVO_API zelvo_error zelvo_stream_open_ctrl(zelvo_device_handle *devh, zelvo_stream_handle **strmh,
                                             zelvo_stream_ctrl_block *ctrl);
ZELVO_API zelvo_error zelvo_stream_ctrl(zelvo_stream_handle *strmh, zelvo_stream_ctrl_block *ctrl);
ZELVO_API zelvo_error zelvo_stream_start(zelvo_stream_handle *strmh, zelvo_frame_callback *cb, void *user_ptr,
                                         uint8_t flags);
ZELVO_API zelvo_error zelvo_stream_start_iso(zelvo_stream_handle *strmh, zelvo_frame_callback *cb,
                                             void *user_ptr);
ZELVO_API zelvo_error zelvo_stream_get_frame(zelvo_stream_handle *strmh, zelvo_frame **frame,
                                             int32_t timeout_us);
ZELVO_API zelvo_error zelvo_stream_stop(zelvo_stream_handle *strmh);
ZELVO_API void zelvo_stream_close(zelvo_stream_handle *strmh);
ZELVO_API zelvo_error zelvo_start_streaming(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                            zelvo_frame_callback *cb, void *user_ptr, uint8_t flags);
ZELVO_API zelvo_error zelvo_start_iso_streaming(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                                zelvo_frame_callback *cb, void *user_ptr);
ZELVO_API void zelvo_stop_streaming(zelvo_device_handle *devh);
ZELVO_API zelvo_frame_desc *zelvo_find_frame_desc_stream(zelvo_stream_handle *strmh, uint16_t format_index,
                                                         uint16_t frame_index);

/* ------------------------------------------------------------------------ */
/* Frames and conversions                                                    */
/* ------------------------------------------------------------------------ */

ZELVO_API zelvo_frame *zelvo_allocate_frame(size_t data_bytes);
ZELVO_API void zelvo_free_frame(zelvo_frame *frame);
ZELVO_API zelvo_error zelvo_ensure_frame_size(zelvo_frame *frame, size_t need_bytes);
ZELVO_API zelvo_error zelvo_duplicate_frame(zelvo_frame *in, zelvo_frame *out);

ZELVO_API zelvo_error zelvo_yuyv2rgb(zelvo_frame *in, zelvo_frame *out);
ZELVO_API zelvo_error zelvo_yuyv2bgr(zelvo_frame *in, zelvo_frame *out);
ZELVO_API zelvo_error zelvo_uyvy2rgb(zelvo_frame *in, zelvo_frame *out);
ZELVO_API zelvo_error zelvo_uyvy2bgr(zelvo_frame *in, zelvo_frame *out);
ZELVO_API zelvo_error zelvo_yuyv2y(zelvo_frame *in, zelvo_frame *out);
ZELVO_API zelvo_error zelvo_yuyv2uv(zelvo_frame *in, zelvo_frame *out);
ZELVO_API zelvo_error zelvo_any2rgb(zelvo_frame *in, zelvo_frame *out);
ZELVO_API zelvo_error zelvo_any2bgr(zelvo_frame *in, zelvo_frame *out);

ZELVO_API zelvo_error zelvo_mjpeg2rgb(zelvo_frame *in, zelvo_frame *out);
ZELVO_API zelvo_error zelvo_mjpeg2gray(zelvo_frame *in, zelvo_frame *out);

/* ------------------------------------------------------------------------ */
/* Diagnostics                                                               */
/* ------------------------------------------------------------------------ */

ZELVO_API void zelvo_print_stream_ctrl(zelvo_stream_ctrl_block *ctrl, FILE *stream);
ZELVO_API void zelvo_print_diag(zelvo_device_handle *devh, FILE *stream);
ZELVO_API void zelvo_print_frameformats(zelvo_device_handle *devh);

#ifdef __cplusplus
}
#endif

#endif /* LIBZELVO_H */
