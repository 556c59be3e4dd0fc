/**
 * @file libzelvo.h
 * @brief libzelvo: find, open, configure and stream from USB Video Class cameras.
 *
 * One flat C interface over libusb-1.0. Every function returns a zelvo_error
 * (0 on success, negative on failure), nothing, a pointer or a count, and
 * writes its output arguments only on success. The exceptions, exactly:
 *  - zelvo_probe_stream_ctrl reads the device's block back after a failed
 *    write, so the block then holds what the device reports;
 *  - a conversion, zelvo_duplicate_frame or zelvo_ensure_frame_size that fails
 *    with ZELVO_ERROR_NO_MEM may leave an output frame that owns its buffer
 *    without one (data NULL, data_size 0).
 * A pointer that a function must follow may not be NULL: such calls return
 * ZELVO_ERROR_INVALID_PARAM (NULL or 0 for accessors and counts). Release
 * functions (zelvo_exit, zelvo_close, zelvo_free_*, zelvo_unref_device,
 * zelvo_stream_close) accept NULL and do nothing. Enumeration arguments may
 * hold any int; values the library does not know are refused.
 *
 *
 * Ownership: every record handed to the application is released by its
 * matching function (zelvo_free_device_list, zelvo_unref_device,
 * zelvo_free_device_descriptor, zelvo_close, zelvo_stream_close,
 * zelvo_free_frame, zelvo_exit, free() for zelvo_list_controls); records
 * reached through accessors and the frames a stream delivers belong to the
 * library.
 *
 * Threads: the library creates a USB event thread (when it owns the libusb
 * context) that runs the status and button callbacks and assembles frames,
 * and one callback thread per stream started with a frame callback. Control,
 * probe, commit and still requests are synchronous, each within the handle's
 * request time limit (ZELVO_REQUEST_TIMEOUT_MS, zelvo_set_request_timeout);
 * streaming transfers time out after ZELVO_STREAM_TIMEOUT_MS and are
 * resubmitted; zelvo_stream_get_frame() takes its own timeout.
 *
 * Units: frame intervals in 100 ns, sizes in pixels and bytes, times on
 * CLOCK_MONOTONIC, control units as each control's documentation says.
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

/**
 * @brief Result codes: 0 for success, negative for failures.
 *
 * -1 to -12 and -99 have the values of libusb-1.0's codes of the same meaning, and a failing libusb
 * call's code is passed up unchanged; -50 and beyond are the library's own. zelvo_strerror() gives
 * the text of each.
 */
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
/* Transfer buffer bytes one stream holds at most, whatever the device states:
 * the transfer count (at most ZELVO_STREAM_TRANSFERS) is cut to fit. Bulk
 * streams, whose transfers hold whole payloads, may take the larger figure;
 * isochronous ones stop at the smaller, so that many cameras fit the kernel's
 * usbfs memory limit (16 MiB by default) together. */
#define ZELVO_STREAM_TRANSFER_MEMORY 4194304u
#define ZELVO_STREAM_ISO_TRANSFER_MEMORY 1048576u

/**
 * @brief A time value: seconds and nanoseconds (0 to 999999999), both signed 64-bit.
 */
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

/**
 * @brief Pixel formats and format families.
 *
 * ANY, UNCOMPRESSED and COMPRESSED are families for negotiation (any format, any uncompressed
 * format, any compressed format); the others are concrete formats, identified in format descriptors
 * by their GUIDs (see _get_format_entry()).
 */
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
  ZELVO_FRAME_FORMAT_VP8 = 18, /**< VP8, from VP8 format descriptors */
  ZELVO_FRAME_FORMAT_HEVC = 19, /**< H.265, from frame-based formats with the HEVC GUID */
  ZELVO_FRAME_FORMAT_COUNT = 20
} zelvo_frame_format;

/**
 * @brief One row of the frame format table: a format or family, its GUID and the formats it covers.
 *
 * Static and read-only; `children` lists `child_count` formats for a family.
 */
typedef struct zelvo_format_table_entry {
  zelvo_frame_format frame_format;
  uint8_t guid[16];
  int32_t child_count;
  const zelvo_frame_format *children;
} zelvo_format_table_entry;

/* ------------------------------------------------------------------------ */
/* Frames                                                                    */
/* ------------------------------------------------------------------------ */

/**
 * @brief One image: its bytes, size, format, sequence number, times and payload metadata.
 *
 * A frame delivered by a stream (callback or zelvo_stream_get_frame()) belongs to the stream and is
 * overwritten by the next delivery; zelvo_duplicate_frame() or a conversion into a frame of the
 * application's own (zelvo_allocate_frame()) keeps it. With `owns_data` set the library allocated
 * `data` and `metadata` and frees them with the frame; otherwise they are the application's buffers
 * (`data_size` is then their capacity). Times are on CLOCK_MONOTONIC; `sequence` counts the
 * stream's completed frames from 1, so gaps show frames that were skipped.
 */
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
  /** ZELVO_FRAME_FLAG_* bits: whether the frame came whole, whether capture_time is known. */
  uint32_t flags;
  /** When the picture was taken, on CLOCK_MONOTONIC, recovered from the camera's clock;
   * zero unless ZELVO_FRAME_FLAG_CAPTURE_TIME is set. */
  zelvo_timespec capture_time;
  /** The raw presentation time stamp of the frame's payload headers, in device clock ticks. */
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

/**
 * @brief Called with each delivered frame on the stream's own callback thread.
 *
 * The frame belongs to the stream; what the callback may call is in the thread and callback
 * rules of the header ("Threads and callbacks").
 */
typedef void(zelvo_frame_callback)(zelvo_frame *frame, void *user_ptr);

/* ------------------------------------------------------------------------ */
/* Device summaries                                                          */
/* ------------------------------------------------------------------------ */

/**
 * @brief A summary of a device's descriptor: vendor and product ids and its three strings.
 *
 * Allocated by zelvo_get_device_descriptor() and released with zelvo_free_device_descriptor(). A
 * string is NULL when the device has none or it could not be read; ASCII, at most 63 characters.
 */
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

/**
 * @brief Input terminal types (wTerminalType).
 */
enum zelvo_it_type {
  ZELVO_ITT_VENDOR_SPECIFIC = 0x0200,
  ZELVO_ITT_CAMERA = 0x0201,
  ZELVO_ITT_MEDIA_TRANSPORT_INPUT = 0x0202
};

/**
 * @brief Class-specific VideoStreaming descriptor subtypes (bDescriptorSubtype).
 */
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
  ZELVO_VS_FORMAT_STREAM_BASED = 0x12,
  ZELVO_VS_FORMAT_H264 = 0x13,
  ZELVO_VS_FRAME_H264 = 0x14,
  ZELVO_VS_FORMAT_H264_SIMULCAST = 0x15,
  ZELVO_VS_FORMAT_VP8 = 0x16,
  ZELVO_VS_FRAME_VP8 = 0x17,
  ZELVO_VS_FORMAT_VP8_SIMULCAST = 0x18
};

/**
 * @brief A camera terminal of the description, with its focal lengths and bmControls bitmap.
 *
 * Only camera terminals are recorded. Owned by the device handle's description: read-only, valid
 * until the device is closed.
 */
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

/**
 * @brief A selector unit of the description (owned by it, valid until close).
 */
typedef struct zelvo_selector_unit {
  struct zelvo_selector_unit *prev, *next;
  uint8_t bUnitID;
} zelvo_selector_unit;

/**
 * @brief A processing unit of the description, with its source and bmControls bitmap (owned by the description).
 */
typedef struct zelvo_processing_unit {
  struct zelvo_processing_unit *prev, *next;
  uint8_t bUnitID;
  uint8_t bSourceID;
  uint64_t bmControls;
} zelvo_processing_unit;

/**
 * @brief An extension unit: its id, its GUID (guidExtensionCode) and bmControls bitmap.
 *
 * Owned by the description. Its vendor controls are reached with zelvo_get_ctrl() and
 * zelvo_set_ctrl() on bUnitID; zelvo_find_extension_unit() finds one by GUID.
 */
typedef struct zelvo_extension_unit {
  struct zelvo_extension_unit *prev, *next;
  uint8_t bUnitID;
  uint8_t guidExtensionCode[16];
  uint64_t bmControls;
} zelvo_extension_unit;

/**
 * @brief The encoding unit of a camera that encodes on board (H.264, VP8).
 *
 * The bitmaps hold the first 8 bytes of bmControls and bmControlsRuntime: bit n stands for
 * control selector n + 1; the runtime bitmap marks the controls that may change while the
 * stream runs. Owned by the device handle's description: read-only, valid until the device is
 * closed.
 */
typedef struct zelvo_encoding_unit {
  struct zelvo_encoding_unit *prev, *next;
  uint8_t bUnitID;
  uint8_t bSourceID;
  uint64_t bmControls;
  uint64_t bmControlsRuntime;
} zelvo_encoding_unit;

/**
 * @brief The VideoControl interface of the description: its terminals and units (lists), UVC
 * version (bcdUVC, e.g. 0x0110), clock frequency in Hz, status endpoint address (0 when none) and
 * interface number.
 */
typedef struct zelvo_control_interface {
  zelvo_input_terminal *input_terminals;
  zelvo_selector_unit *selector_units;
  zelvo_processing_unit *processing_units;
  zelvo_extension_unit *extension_units;
  uint16_t bcdUVC;
  uint32_t dwClockFrequency;
  uint8_t bEndpointAddress;
  uint8_t bInterfaceNumber;
  zelvo_encoding_unit *encoding_units;
} zelvo_control_interface;

struct zelvo_device_info;
struct zelvo_streaming_interface;
struct zelvo_format_desc;

/**
 * @brief One frame size of a format: width and height in pixels, bit rates in bits per second,
 * the largest frame in bytes, and its frame intervals in 100 ns units.
 *
 * `bFrameIntervalType` 0 means continuous intervals from dwMinFrameInterval to dwMaxFrameInterval
 * in steps of dwFrameIntervalStep; otherwise `discrete_intervals` holds that many intervals,
 * followed by a 0. Owned by the description.
 */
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
  /* Codec frames (H.264, VP8); zero in other frames, which keep their
   * capabilities in bmCapabilities. */
  uint16_t wSARwidth;              /**< H.264: sample aspect ratio */
  uint16_t wSARheight;
  uint16_t wProfile;               /**< H.264: profile_idc << 8 | constraint flags */
  uint8_t bLevelIDC;               /**< H.264: level_idc, e.g. 41 for 4.1 */
  uint16_t wConstrainedToolset;    /**< H.264 */
  uint32_t bmSupportedUsages;      /**< bit n: bUsage n + 1 of the probe is offered */
  uint16_t bmCodecCapabilities;    /**< the codec frame's own bmCapabilities */
  uint32_t bmSVCCapabilities;      /**< H.264 */
  uint32_t bmMVCCapabilities;      /**< H.264 */
  uint32_t bmScalabilityCapabilities; /**< VP8 */
} zelvo_frame_desc;

/**
 * @brief One still image size of a still image frame descriptor (pixels), with its 1-based index.
 */
typedef struct zelvo_still_frame_res {
  struct zelvo_still_frame_res *prev, *next;
  uint8_t size_index;
  uint16_t wWidth;
  uint16_t wHeight;
} zelvo_still_frame_res;

/**
 * @brief The still image sizes and compression ratios a format offers (owned by the description).
 */
typedef struct zelvo_still_frame_desc {
  struct zelvo_format_desc *format;
  struct zelvo_still_frame_desc *prev, *next;
  enum zelvo_vs_desc_subtype bDescriptorSubtype;
  uint8_t bEndpointAddress;
  zelvo_still_frame_res *image_sizes;
  uint8_t bNumCompressionPattern;
  uint8_t *bCompression;
} zelvo_still_frame_desc;

/**
 * @brief One format of a streaming interface: its index, GUID (zero for MJPEG), bits per pixel,
 * default frame, flags and its frame sizes (`frames`) and still images (`still_frames`).
 *
 * Owned by the description; read-only, valid until the device is closed.
 */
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
  /* Codec formats (H.264, VP8 and their simulcast forms); zero in others. Their
   * guidFormat holds the frame-based GUID of the codec, so the format search
   * and streaming treat both descriptor styles alike. */
  uint8_t bMaxCodecConfigDelay;
  uint8_t bmSupportedSliceModes;      /**< H.264 */
  uint8_t bSupportedPartitionCount;   /**< VP8 */
  uint8_t bmSupportedSyncFrameTypes;
  uint8_t bResolutionScaling;
  uint8_t bmSupportedRateControlModes;
  /* Macroblocks per second, in thousands. H.264: [4 * kind + resolutions - 1]
   * with kind 0 no scalability, 1 temporal, 2 temporal and quality, 3 temporal
   * and spatial, 4 full scalability; VP8: [0] only. */
  uint16_t wMaxMBperSec[20];
} zelvo_format_desc;

/**
 * @brief A VideoStreaming interface: its number, formats, endpoint, terminal link and still capture method (owned by the description).
 */
typedef struct zelvo_streaming_interface {
  struct zelvo_device_info *device_info;
  struct zelvo_streaming_interface *prev, *next;
  uint8_t bInterfaceNumber;
  zelvo_format_desc *formats;
  uint8_t bEndpointAddress;
  uint8_t bTerminalLink;
  uint8_t bStillCaptureMethod;
} zelvo_streaming_interface;

/**
 * @brief The description of an open device: its configuration descriptor, its VideoControl
 * interface and its VideoStreaming interfaces. Built at open, read-only, released at close.
 */
typedef struct zelvo_device_info {
  struct libusb_config_descriptor *config_descriptor;
  zelvo_control_interface control_interface;
  zelvo_streaming_interface *streaming_interfaces;
} zelvo_device_info;

/* ------------------------------------------------------------------------ */
/* Status events                                                             */
/* ------------------------------------------------------------------------ */

/**
 * @brief The entity a status event comes from.
 */
typedef enum zelvo_status_origin {
  ZELVO_STATUS_ORIGIN_CAMERA_TERMINAL = 0x11,
  ZELVO_STATUS_ORIGIN_PROCESSING_UNIT = 0x12
} zelvo_status_origin;

/**
 * @brief Called with each status event on the thread that handles libusb events (the library's
 * event thread when it made the libusb context); see "Threads and callbacks" in this header.
 */
typedef void(zelvo_status_callback)(zelvo_status_origin origin, int event, int selector, int attribute,
                                    void *data, size_t data_len, void *user_ptr);
typedef void(zelvo_button_callback)(int button, int state, void *user_ptr);

/* ------------------------------------------------------------------------ */
/* Control requests                                                          */
/* ------------------------------------------------------------------------ */

/**
 * @brief Class-specific request codes (bRequest) of control requests.
 */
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

/**
 * @brief Values of the standard's bDevicePowerMode byte.
 */
typedef enum zelvo_device_power_mode {
  ZELVO_VC_VIDEO_POWER_MODE_FULL = 0x000b,
  ZELVO_VC_VIDEO_POWER_MODE_DEVICE_DEPENDENT = 0x001b
} zelvo_device_power_mode;

/* ------------------------------------------------------------------------ */
/* Stream negotiation                                                        */
/* ------------------------------------------------------------------------ */

/**
 * @brief The stream parameters of probe and commit, in the fields of the standard's block
 * (frame interval in 100 ns units, sizes in bytes, clock in Hz), and the interface they are for.
 *
 * Filled by zelvo_get_stream_ctrl_format_size() and zelvo_query_stream_ctrl(); the application may
 * read it and pass it to zelvo_stream_open_ctrl().
 */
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
  /* The UVC 1.5 part of the block (bytes 34..47), for codec formats. */
  uint8_t bUsage;
  uint8_t bBitDepthLuma;
  uint8_t bmSettings;
  uint8_t bMaxNumberOfRefFramesPlus1;
  uint16_t bmRateControlModes;
  uint64_t bmLayoutPerStream;
} zelvo_stream_ctrl_block;

/**
 * @brief The still image parameters of still probe and commit, and the interface they are for.
 */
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

/**
 * @brief Creates a library context.
 * @param[out] ctx_out receives the new context; written only on success.
 * @param external_usb_context a libusb context of the application's, or NULL for the library to
 *        create (and own) one. With the application's context the application handles its events
 *        (libusb_handle_events) on a thread of its own; without that nothing asynchronous (streams,
 *        status events) completes.
 * @return ZELVO_SUCCESS, ZELVO_ERROR_NO_MEM, or libusb_init's code.
 * @note No thread is started here: the first zelvo_open() of a context with its own libusb context
 *       starts the event thread.
 */
ZELVO_API zelvo_error zelvo_init(zelvo_context **ctx_out, struct libusb_context *external_usb_context);
/**
 * @brief Closes every device still open in the context, releases the libusb context when the
 * library created it, and frees the context.
 * @param ctx the context; invalid afterwards. Device references the application still holds are not
 *        released: drop them before.
 */
ZELVO_API void zelvo_exit(zelvo_context *ctx);
/* Flags of zelvo_init_with_flags. */
/** A context that never enumerates: cameras reach it only through zelvo_wrap
 * from a file descriptor the platform handed over (Android, sandboxes). Over a
 * libusb context of the library's own, libusb's NO_DEVICE_DISCOVERY option is set
 * before the context is made; libusb 1.0.26 keeps that option for the whole
 * process, so contexts made after it do not discover either. Over the
 * application's own libusb context the flag only marks the context: the
 * application sets libusb's option itself. On such a context
 * zelvo_get_device_list, zelvo_find_device, zelvo_find_devices and
 * zelvo_set_hotplug_callback give ZELVO_ERROR_NOT_SUPPORTED. */
#define ZELVO_INIT_NO_DEVICE_DISCOVERY 0x01u

/**
 * @brief zelvo_init() with flags (ZELVO_INIT_*); zelvo_init() is this with flags 0.
 * @param[out] ctx_out receives the new context; written only on success.
 * @param external_usb_context a libusb context of the application's, or NULL (see zelvo_init()).
 * @param flags ZELVO_INIT_* bits.
 * @return as zelvo_init(); ZELVO_ERROR_INVALID_PARAM for unknown flag bits.
 */
ZELVO_API zelvo_error zelvo_init_with_flags(zelvo_context **ctx_out, struct libusb_context *external_usb_context,
                                            uint32_t flags);
/**
 * @brief Starts the context's event thread (which runs _zelvo_handle_events()); zelvo_open()
 * calls it. Does nothing when the application supplied the libusb context.
 * @param ctx the context.
 */
ZELVO_API void zelvo_start_handler_thread(zelvo_context *ctx);
/**
 * @brief The body of the event thread: handles libusb events until the context's stop flag is set.
 * @param arg the zelvo_context.
 * @return NULL.
 */
ZELVO_API void *_zelvo_handle_events(void *arg);
/**
 * @brief The text of an error code ("Access denied", "Pipe", ...), "Unknown error" for any other value.
 * @param err a zelvo_error.
 * @return a static string: never NULL, never to be freed.
 */
ZELVO_API const char *zelvo_strerror(zelvo_error err);
/**
 * @brief Writes "msg: text (code)" and a newline to standard error ("text (code)" when msg is NULL or empty).
 * @param err a zelvo_error.
 * @param msg a prefix, or NULL.
 */
ZELVO_API void zelvo_perror(zelvo_error err, const char *msg);

/* ------------------------------------------------------------------------ */
/* Enumeration and identification                                            */
/* ------------------------------------------------------------------------ */

/**
 * @brief Lists the attached devices that have a video interface.
 * @param ctx the context.
 * @param[out] list_out receives a NULL-terminated array of devices, each with a reference for the
 *        caller; written only on success. Release it with zelvo_free_device_list(list, 1).
 * @return ZELVO_SUCCESS (also for an empty list), ZELVO_ERROR_NO_MEM, or libusb's code.
 */
ZELVO_API zelvo_error zelvo_get_device_list(zelvo_context *ctx, zelvo_device ***list_out);
/**
 * @brief Frees a device list.
 * @param list a list from zelvo_get_device_list() or zelvo_find_devices(), or NULL.
 * @param release_devices non-zero: drop the reference of every listed device too; 0: the references
 *        pass to the caller, who drops each with zelvo_unref_device().
 */
ZELVO_API void zelvo_free_device_list(zelvo_device **list, uint8_t release_devices);
/**
 * @brief Takes a reference on a device (released with zelvo_unref_device()).
 * @param dev the device.
 */
ZELVO_API void zelvo_ref_device(zelvo_device *dev);
/**
 * @brief Drops a reference on a device; the record is freed with the last one.
 * @param dev the device.
 */
ZELVO_API void zelvo_unref_device(zelvo_device *dev);
/**
 * @brief The device of an open handle.
 * @param devh an open device.
 * @return the device, with a new reference for the caller (drop it with zelvo_unref_device()).
 */
ZELVO_API zelvo_device *zelvo_get_device(zelvo_device_handle *devh);
/**
 * @brief Finds the first attached video device with these ids and serial number.
 * @param ctx the context.
 * @param[out] dev_out receives the device, with a reference for the caller; written only on success.
 * @param vendor_id vendor id to match, 0 for any.
 * @param product_id product id to match, 0 for any.
 * @param serial serial number to match, NULL for any.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_NO_DEVICE when none matches; ZELVO_ERROR_NO_MEM or libusb's code.
 */
ZELVO_API zelvo_error zelvo_find_device(zelvo_context *ctx, zelvo_device **dev_out, int vendor_id,
                                        int product_id, const char *serial);
/**
 * @brief Finds every attached video device with these ids and serial number, in enumeration order.
 * @param ctx the context.
 * @param[out] devs_out receives a NULL-terminated array as zelvo_get_device_list() gives; written only on success.
 * @param vendor_id vendor id to match, 0 for any.
 * @param product_id product id to match, 0 for any.
 * @param serial serial number to match, NULL for any.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_NO_DEVICE when none matches; ZELVO_ERROR_NO_MEM or libusb's code.
 */
ZELVO_API zelvo_error zelvo_find_devices(zelvo_context *ctx, zelvo_device ***devs_out, int vendor_id,
                                         int product_id, const char *serial);
/**
 * @brief The number of the bus the device is on.
 * @param dev the device.
 * @return the bus number.
 */
ZELVO_API uint8_t zelvo_get_bus_number(zelvo_device *dev);
/**
 * @brief The address of the device on its bus.
 * @param dev the device.
 * @return the address.
 */
ZELVO_API uint8_t zelvo_get_device_address(zelvo_device *dev);
/**
 * @brief Reads a summary of the device's descriptor: ids and the manufacturer, product and serial strings.
 * @param dev the device (it need not be open; the strings are read when the device can be opened).
 * @param[out] desc_out receives a new record; written only on success. Free it with zelvo_free_device_descriptor().
 * @return ZELVO_SUCCESS, ZELVO_ERROR_NO_MEM, or libusb's code.
 */
ZELVO_API zelvo_error zelvo_get_device_descriptor(zelvo_device *dev, zelvo_device_descriptor **desc_out);
/**
 * @brief Frees a record of zelvo_get_device_descriptor() and its strings.
 * @param desc the record, or NULL.
 */
ZELVO_API void zelvo_free_device_descriptor(zelvo_device_descriptor *desc);

/* ------------------------------------------------------------------------ */
/* Description building                                                      */
/* ------------------------------------------------------------------------ */

/**
 * @brief Frees a description built by zelvo_get_device_info() and everything it owns.
 * @param description the description, or NULL.
 */
ZELVO_API void zelvo_free_device_info(zelvo_device_info *description);
/**
 * @brief Builds the description of a device from its active configuration descriptor (zelvo_open() does this).
 * @param device the device.
 * @param[out] result receives the new description; written only on success, when nothing stays allocated on failure.
 *        Free it with zelvo_free_device_info().
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_DEVICE without a usable VideoControl interface;
 *         ZELVO_ERROR_NO_MEM or libusb's code.
 */
ZELVO_API zelvo_error zelvo_get_device_info(zelvo_device *device, zelvo_device_info **result);
/**
 * @brief Finds the VideoControl interface of the description's configuration and parses its class-specific descriptors into it.
 * @param device the device.
 * @param description the description being built.
 * @return ZELVO_SUCCESS, ZELVO_ERROR_INVALID_DEVICE, ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_scan_control(zelvo_device *device, zelvo_device_info *description);
/**
 * @brief Parses one VideoControl descriptor, dispatched by its subtype into the description.
 * @param device the device.
 * @param description the description being built.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes (bLength).
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vc(zelvo_device *device, zelvo_device_info *description,
                                     const unsigned char *descriptor, size_t length);
/**
 * @brief Parses the VideoControl header (UVC version, clock, the streaming interfaces it lists) into the description.
 * @param device the device.
 * @param description the description being built.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes (bLength).
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vc_header(zelvo_device *device, zelvo_device_info *description,
                                            const unsigned char *descriptor, size_t length);
/**
 * @brief Parses an input terminal (recorded when it is a camera terminal) into the description.
 * @param device the device.
 * @param description the description being built.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes (bLength).
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vc_input_terminal(zelvo_device *device, zelvo_device_info *description,
                                                    const unsigned char *descriptor, size_t length);
/**
 * @brief Parses a selector unit into the description.
 * @param device the device.
 * @param description the description being built.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes (bLength).
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vc_selector_unit(zelvo_device *device, zelvo_device_info *description,
                                                   const unsigned char *descriptor, size_t length);
/**
 * @brief Parses a processing unit into the description.
 * @param device the device.
 * @param description the description being built.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes (bLength).
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vc_processing_unit(zelvo_device *device, zelvo_device_info *description,
                                                     const unsigned char *descriptor, size_t length);
/**
 * @brief Parses an extension unit into the description.
 * @param device the device.
 * @param description the description being built.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes (bLength).
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vc_extension_unit(zelvo_device *device, zelvo_device_info *description,
                                                    const unsigned char *descriptor, size_t length);
/**
 * @brief Parses an encoding unit into the description.
 * @param device the device.
 * @param description the description being built.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes (bLength).
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vc_encoding_unit(zelvo_device *device, zelvo_device_info *description,
                                                   const unsigned char *descriptor, size_t length);
/**
 * @brief Adds a VideoStreaming interface to the description and parses its descriptors.
 * @param device the device.
 * @param description the description being built.
 * @param interface_number the interface's number.
 * @return ZELVO_SUCCESS (an interface that is not there is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_scan_streaming(zelvo_device *device, zelvo_device_info *description,
                                           int interface_number);
/**
 * @brief Parses one VideoStreaming descriptor into the interface, dispatched by its subtype.
 * @param device the device.
 * @param description the description being built.
 * @param vs_interface the interface being filled.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vs(zelvo_device *device, zelvo_device_info *description,
                                     zelvo_streaming_interface *vs_interface, const unsigned char *descriptor,
                                     size_t length);
/**
 * @brief Parses the input header (endpoint, terminal link, still capture method) into the streaming interface.
 * @param vs_interface the interface being filled.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes.
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vs_input_header(zelvo_streaming_interface *vs_interface,
                                                  const unsigned char *descriptor, size_t length);
/**
 * @brief Parses an uncompressed format into the streaming interface.
 * @param vs_interface the interface being filled.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes.
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vs_format_uncompressed(zelvo_streaming_interface *vs_interface,
                                                         const unsigned char *descriptor, size_t length);
/**
 * @brief Parses an MJPEG format into the streaming interface.
 * @param vs_interface the interface being filled.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes.
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vs_format_mjpeg(zelvo_streaming_interface *vs_interface,
                                                  const unsigned char *descriptor, size_t length);
/**
 * @brief Parses a frame-based format into the streaming interface.
 * @param vs_interface the interface being filled.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes.
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vs_frame_format(zelvo_streaming_interface *vs_interface,
                                                  const unsigned char *descriptor, size_t length);
/**
 * @brief Parses a frame of an uncompressed or MJPEG format into the streaming interface.
 * @param vs_interface the interface being filled.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes.
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vs_frame_uncompressed(zelvo_streaming_interface *vs_interface,
                                                        const unsigned char *descriptor, size_t length);
/**
 * @brief Parses a frame of a frame-based format into the streaming interface.
 * @param vs_interface the interface being filled.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes.
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vs_frame_frame(zelvo_streaming_interface *vs_interface,
                                                 const unsigned char *descriptor, size_t length);
/**
 * @brief Parses a still image frame descriptor into the streaming interface.
 * @param vs_interface the interface being filled.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes.
 * @return ZELVO_SUCCESS (a malformed descriptor is skipped); ZELVO_ERROR_NO_MEM.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vs_still_image_frame(zelvo_streaming_interface *vs_interface,
                                                       const unsigned char *descriptor, size_t length);
/**
 * @brief Parses an H.264 or VP8 format descriptor (also their simulcast forms) into the interface.
 * @param vs_interface the streaming interface being built.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes (bLength).
 * @return ZELVO_SUCCESS (a malformed descriptor or another subtype is skipped); ZELVO_ERROR_NO_MEM;
 *         ZELVO_ERROR_INVALID_PARAM for a NULL interface or descriptor.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vs_format_codec(zelvo_streaming_interface *vs_interface,
                                                  const unsigned char *descriptor, size_t length);
/**
 * @brief Parses an H.264 or VP8 frame descriptor into the last format of the interface.
 * @param vs_interface the streaming interface being built.
 * @param descriptor the descriptor's first byte.
 * @param length its length in bytes (bLength).
 * @return ZELVO_SUCCESS (a malformed descriptor, or one without a format before it, is
 *         skipped); ZELVO_ERROR_NO_MEM; ZELVO_ERROR_INVALID_PARAM for a NULL interface or descriptor.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk. Every field read is checked against the descriptor's length.
 */
ZELVO_API zelvo_error zelvo_parse_vs_frame_codec(zelvo_streaming_interface *vs_interface,
                                                 const unsigned char *descriptor, size_t length);

/* ------------------------------------------------------------------------ */
/* Opening and closing, interface claims, accessors                          */
/* ------------------------------------------------------------------------ */

/**
 * @brief Opens a device: claims its VideoControl interface (detaching a kernel driver), builds
 * its description and starts its status transfer; the first open of a context starts the event thread.
 * @param dev the device; the handle keeps a reference of its own.
 * @param[out] devh_out receives the handle; written only on success. Close it with zelvo_close().
 * @return ZELVO_SUCCESS; ZELVO_ERROR_ACCESS (no permission on the device node), ZELVO_ERROR_BUSY
 *         (another program or driver holds it), ZELVO_ERROR_NO_DEVICE, ZELVO_ERROR_INVALID_DEVICE
 *         (no usable VideoControl interface), ZELVO_ERROR_NOT_SUPPORTED, ZELVO_ERROR_NO_MEM, or
 *         libusb's code.
 */
ZELVO_API zelvo_error zelvo_open(zelvo_device *dev, zelvo_device_handle **devh_out);
/**
 * @brief Closes an open device: closes its streams, stops its status transfer, releases its
 * interfaces and its reference on the device, and frees the handle; the last close of a context
 * stops the event thread.
 * @param devh the handle; invalid afterwards, as are the records its accessors returned.
 */
ZELVO_API void zelvo_close(zelvo_device_handle *devh);
/**
 * @brief Frees a handle's description, status transfer and record, and nothing else (part of zelvo_close()).
 * @param devh the handle.
 */
ZELVO_API void zelvo_free_devh(zelvo_device_handle *devh);
/**
 * @brief Claims an interface of the device, detaching a kernel driver that holds it.
 * @param devh an open device.
 * @param interface_number the interface.
 * @return ZELVO_SUCCESS (also when this handle holds it already), ZELVO_ERROR_BUSY, ZELVO_ERROR_ACCESS, or libusb's code.
 */
ZELVO_API zelvo_error zelvo_claim_if(zelvo_device_handle *devh, int interface_number);
/**
 * @brief Releases an interface claimed with zelvo_claim_if() and gives it back to its kernel driver.
 * @param devh an open device.
 * @param interface_number the interface.
 * @return ZELVO_SUCCESS (also when it was not claimed), or libusb's code.
 */
ZELVO_API zelvo_error zelvo_release_if(zelvo_device_handle *devh, int interface_number);
/**
 * @brief Whether a device is open in the context.
 * @param ctx the context.
 * @param usb_dev a libusb device.
 * @return 1 when a handle of the context is open on it, else 0.
 */
ZELVO_API int zelvo_already_open(zelvo_context *ctx, struct libusb_device *usb_dev);
/**
 * @brief The number of devices open in the context.
 * @param ctx the context.
 * @return the number of open handles.
 */
ZELVO_API int zelvo_num_devices(zelvo_context *ctx);

/**
 * @brief The handle's libusb device handle, for USB requests of the application's own.
 * @param devh an open device.
 * @return the libusb handle; owned by the library, valid until close.
 */
ZELVO_API libusb_device_handle *zelvo_get_libusb_handle(zelvo_device_handle *devh);
/**
 * @brief The input terminals (camera terminals) of the description.
 * @param devh an open device.
 * @return the head of the list, NULL when there is none. Owned by the description: read-only, valid until the device is closed.
 */
ZELVO_API const zelvo_input_terminal *zelvo_get_input_terminals(zelvo_device_handle *devh);
/**
 * @brief Output terminals are not recorded.
 * @param devh an open device.
 * @return NULL.
 */
ZELVO_API const zelvo_output_terminal *zelvo_get_output_terminals(zelvo_device_handle *devh);
/**
 * @brief The camera terminal that the camera terminal controls address.
 * @param devh an open device.
 * @return the first camera terminal, NULL when there is none. Owned by the description: read-only, valid until the device is closed.
 */
ZELVO_API const zelvo_input_terminal *zelvo_get_camera_terminal(zelvo_device_handle *devh);
/**
 * @brief The selector units, in descriptor order; the first is the one input_select addresses.
 * @param devh an open device.
 * @return the head of the list, NULL when there is none. Owned by the description: read-only, valid until the device is closed.
 */
ZELVO_API const zelvo_selector_unit *zelvo_get_selector_units(zelvo_device_handle *devh);
/**
 * @brief The processing units, in descriptor order; the first is the one the processing unit controls address.
 * @param devh an open device.
 * @return the head of the list, NULL when there is none. Owned by the description: read-only, valid until the device is closed.
 */
ZELVO_API const zelvo_processing_unit *zelvo_get_processing_units(zelvo_device_handle *devh);
/**
 * @brief The extension units, in descriptor order.
 * @param devh an open device.
 * @return the head of the list, NULL when there is none. Owned by the description: read-only, valid until the device is closed.
 */
ZELVO_API const zelvo_extension_unit *zelvo_get_extension_units(zelvo_device_handle *devh);
/**
 * @brief The encoding units, in descriptor order; the first is the one the encoding unit controls address.
 * @param devh an open device.
 * @return the head of the list, NULL when there is none. Owned by the description: read-only, valid until the device is closed.
 */
ZELVO_API const zelvo_encoding_unit *zelvo_get_encoding_units(zelvo_device_handle *devh);
/**
 * @brief The formats of the first streaming interface (the others through its `next`).
 * @param devh an open device.
 * @return the head of the list, NULL when there is none. Owned by the description: read-only, valid until the device is closed.
 */
ZELVO_API const zelvo_format_desc *zelvo_get_format_descs(zelvo_device_handle *devh);

/** Opens the camera behind an already opened usbfs file descriptor (on Linux
 * and Android the `int` of an open /dev/bus/usb/BBB/DDD, passed as intptr_t),
 * through libusb_wrap_sys_device: the same description, interface claims,
 * controls and streaming as zelvo_open. The descriptor stays its owner's:
 * zelvo_close releases the handle but does not close it, and it must stay open
 * until then. Works on any context, and is the only way to open a camera on a
 * context made with ZELVO_INIT_NO_DEVICE_DISCOVERY. A descriptor that is not an
 * open usbfs node gives libusb's error (ZELVO_ERROR_IO, ZELVO_ERROR_INVALID_PARAM
 * or ZELVO_ERROR_NO_DEVICE, say); a device that is no video-class camera gives
 * ZELVO_ERROR_INVALID_DEVICE. *devh_out is written only on success. */
ZELVO_API zelvo_error zelvo_wrap(zelvo_context *ctx, intptr_t sys_dev, zelvo_device_handle **devh_out);

/* ------------------------------------------------------------------------ */
/* Hot-plug                                                                  */
/* ------------------------------------------------------------------------ */

/** @brief What happened to a device, for the hot-plug callback. */
typedef enum zelvo_hotplug_event {
  ZELVO_HOTPLUG_ARRIVED = 1, /**< a video-class device was plugged in */
  ZELVO_HOTPLUG_LEFT = 2     /**< a video-class device was removed */
} zelvo_hotplug_event;

/* Flags of zelvo_set_hotplug_callback. */
/** Also report the video-class devices already attached, as arrivals, before the
 * call returns. */
#define ZELVO_HOTPLUG_ENUMERATE 0x01u

/** Called when a video-class device arrives or leaves. `dev` is valid during the
 * call; take a reference with zelvo_ref_device to keep it. The callback runs on
 * the library's event thread (on the application's event-handling thread when
 * it supplied its own libusb context, and on the calling thread for the arrivals
 * of ZELVO_HOTPLUG_ENUMERATE). It must not block, and must not open, close or
 * stream: hand the device to another thread for that. A stream whose camera
 * leaves ends as with any removed device, its frames simply stop (the callback
 * learns why). */
typedef void(zelvo_hotplug_callback)(zelvo_context *ctx, zelvo_device *dev, zelvo_hotplug_event event,
                                     void *user_ptr);

/** Sets (cb non-NULL) or removes (cb NULL) the context's one hot-plug callback,
 * replacing an earlier one. While a callback is set, the library's event thread
 * runs even with no device open. ZELVO_ERROR_NOT_SUPPORTED when libusb has no
 * hot-plug support here or the context was made without device discovery;
 * ZELVO_ERROR_BUSY when called from inside a hot-plug callback (the event
 * thread cannot stop itself); ZELVO_ERROR_INVALID_PARAM for a NULL context or
 * unknown flags. */
ZELVO_API zelvo_error zelvo_set_hotplug_callback(zelvo_context *ctx, zelvo_hotplug_callback *cb, void *user_ptr,
                                                 uint32_t flags);

/* ------------------------------------------------------------------------ */
/* Status events                                                             */
/* ------------------------------------------------------------------------ */

/**
 * @brief Sets the function that receives the device's status events (control changes, streaming events).
 * @param devh an open device.
 * @param cb the callback, or NULL to stop the events. Its `data` points to the event's value bytes
 *        (`data_len` of them), valid only during the call.
 * @param user_ptr passed to the callback as it is.
 * @note The callback runs on the thread that handles the libusb events (the library's event
 *       thread, or the application's own when it supplied the libusb context); it must return
 *       promptly. Events that come while no callback is set are dropped.
 */
ZELVO_API void zelvo_set_status_callback(zelvo_device_handle *devh, zelvo_status_callback *cb, void *user_ptr);
/**
 * @brief Sets the function that receives camera button presses and releases (button number, state 1 pressed / 0 released).
 * @param devh an open device.
 * @param cb the callback, or NULL to stop the events.
 * @param user_ptr passed to the callback as it is.
 * @note The callback runs on the thread that handles the libusb events (the library's event
 *       thread, or the application's own when it supplied the libusb context); it must return
 *       promptly. Events that come while no callback is set are dropped.
 */
ZELVO_API void zelvo_set_button_callback(zelvo_device_handle *devh, zelvo_button_callback *cb, void *user_ptr);
/**
 * @brief The completion of the status transfer: processes and resubmits it.
 * @param transfer the completed transfer (its user data is the device handle).
 * @note Internal to the library's status path; exported for tests.
 */
ZELVO_API void _zelvo_status_callback(struct libusb_transfer *transfer);
/**
 * @brief Processes one completed status transfer: dispatches its packet by origin.
 * @param devh the device.
 * @param transfer the completed transfer.
 * @note Internal to the library's status path; exported for tests.
 */
ZELVO_API void zelvo_process_status_xfer(zelvo_device_handle *devh, struct libusb_transfer *transfer);
/**
 * @brief Processes a status packet of the VideoControl interface and calls the status callback.
 * @param devh the device.
 * @param data the packet.
 * @param len its length in bytes.
 * @note Internal to the library's status path; exported for tests.
 */
ZELVO_API void zelvo_process_control_status(zelvo_device_handle *devh, unsigned char *data, int len);
/**
 * @brief Processes a status packet of a VideoStreaming interface (button events) and calls the button callback.
 * @param devh the device.
 * @param data the packet.
 * @param len its length in bytes.
 * @note Internal to the library's status path; exported for tests.
 */
ZELVO_API void zelvo_process_streaming_status(zelvo_device_handle *devh, unsigned char *data, int len);

/* ------------------------------------------------------------------------ */
/* Controls: generic access                                                  */
/* ------------------------------------------------------------------------ */

/**
 * @brief Asks a control for its length (GET_LEN).
 * @param devh an open device.
 * @param unit the entity id (bTerminalID or bUnitID; 0 for the interface).
 * @param ctrl the control selector.
 * @return the length in bytes (0 to 65535); ZELVO_ERROR_IO for a reply shorter than two bytes; a negative libusb code (ZELVO_ERROR_PIPE for a stall).
 * @note No check against the description: any entity and selector may be addressed. The call blocks until the transfer completes, at most the handle's request time limit (ZELVO_ERROR_TIMEOUT after it).
 */
ZELVO_API int zelvo_get_ctrl_len(zelvo_device_handle *devh, uint8_t unit, uint8_t ctrl);
/**
 * @brief Sends a get request to a control and stores the reply as raw bytes.
 * @param devh an open device.
 * @param unit the entity id (0 for the interface).
 * @param ctrl the control selector.
 * @param[out] data the caller's buffer of at least len bytes; receives what the device sent.
 * @param len the length asked for (wLength), 0 to 65535.
 * @param req_code the request (GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_LEN, GET_INFO, GET_DEF).
 * @return the number of bytes received (which may be fewer than len); ZELVO_ERROR_INVALID_PARAM,
 *         with nothing sent, for a len outside 0 to 65535; a negative libusb code.
 * @note No check against the description: any entity and selector may be addressed. The call blocks until the transfer completes, at most the handle's request time limit (ZELVO_ERROR_TIMEOUT after it).
 */
ZELVO_API int zelvo_get_ctrl(zelvo_device_handle *devh, uint8_t unit, uint8_t ctrl, void *data, int len,
                             zelvo_req_code req_code);
/**
 * @brief Sends SET_CUR with raw bytes to a control.
 * @param devh an open device.
 * @param unit the entity id (0 for the interface).
 * @param ctrl the control selector.
 * @param data len bytes to send.
 * @param len their number, 0 to 65535.
 * @return the number of bytes sent; ZELVO_ERROR_INVALID_PARAM, with nothing sent, for a len outside 0 to 65535; a negative libusb code.
 * @note No check against the description: any entity and selector may be addressed. The call blocks until the transfer completes, at most the handle's request time limit (ZELVO_ERROR_TIMEOUT after it).
 */
ZELVO_API int zelvo_set_ctrl(zelvo_device_handle *devh, uint8_t unit, uint8_t ctrl, void *data, int len);
/**
 * @brief Reads the device power mode of the VideoControl interface.
 * @param devh an open device.
 * @param[out] mode receives the byte as sent (any value, not only the enumerators); written only on ZELVO_SUCCESS.
 * @param req_code the get request.
 * @return ZELVO_SUCCESS when the byte came; otherwise as the typed controls (see @ref typed_controls).
 */
ZELVO_API zelvo_error zelvo_get_power_mode(zelvo_device_handle *devh, zelvo_device_power_mode *mode,
                                           zelvo_req_code req_code);
/**
 * @brief Writes the device power mode of the VideoControl interface (SET_CUR).
 * @param devh an open device.
 * @param mode the value (its low byte is sent).
 * @return ZELVO_SUCCESS when the byte went out; otherwise as the typed controls (see @ref typed_controls).
 */
ZELVO_API zelvo_error zelvo_set_power_mode(zelvo_device_handle *devh, zelvo_device_power_mode mode);

/* ------------------------------------------------------------------------ */
/* Controls: camera terminal, processing/selector/encoding unit             */
/* ------------------------------------------------------------------------ */

/* The control table, the named values of its controls, and one getter and
 * one setter per row, written out as plain declarations. */
#include "controls.h"
#include "control_functions.h"

/* ------------------------------------------------------------------------ */
/* Controls: discovery                                                       */
/* ------------------------------------------------------------------------ */

/**
 * @brief The entity a control belongs to.
 */
typedef enum zelvo_control_entity {
  ZELVO_CONTROL_ENTITY_INTERFACE = 0, /**< the VideoControl interface itself */
  ZELVO_CONTROL_ENTITY_CAMERA_TERMINAL = 1,
  ZELVO_CONTROL_ENTITY_PROCESSING_UNIT = 2,
  ZELVO_CONTROL_ENTITY_SELECTOR_UNIT = 3,
  ZELVO_CONTROL_ENTITY_ENCODING_UNIT = 4,
  ZELVO_CONTROL_ENTITY_EXTENSION_UNIT = 5
} zelvo_control_entity;

#define ZELVO_CONTROL_MAX_FIELDS 6

/**
 * @brief One field of a control's data stage: its name, place, width, signedness and unit.
 */
typedef struct zelvo_control_field_desc {
  const char *name;  /**< the parameter name of the typed call, e.g. "exposure" */
  uint8_t offset;    /**< byte offset in the data stage */
  uint8_t width;     /**< 1, 2, 4 or 8 bytes, little-endian */
  uint8_t is_signed; /**< two's complement */
  const char *unit;  /**< what one step is, e.g. "100 us", "K"; "" when unitless; never NULL */
} zelvo_control_field_desc;

/**
 * @brief A named value of a control: a code, or one bit when the field is a bitmap.
 */
typedef struct zelvo_control_value_name {
  int64_t value;
  const char *name; /**< e.g. "manual", "aperture priority", "50 Hz" */
} zelvo_control_value_name;

/**
 * @brief One typed control the library knows: a row of the control table.
 *
 * Static: never freed, valid for the life of the process. `name` is the stem of the typed calls
 * (zelvo_get_<name>, zelvo_set_<name>) and the name of the by-name calls.
 */
typedef struct zelvo_control_desc {
  const char *name; /**< the stem of the typed calls: "brightness", "ae_mode", "zoom_abs" */
  zelvo_control_entity entity;
  uint8_t selector;
  uint8_t length; /**< bytes of the data stage */
  uint8_t field_count;
  zelvo_control_field_desc fields[ZELVO_CONTROL_MAX_FIELDS];
  const zelvo_control_value_name *value_names; /**< NULL when the value is a plain number */
  size_t value_name_count;
  uint8_t value_names_are_bits; /**< 1: the field is a bitmap of the named bits (e.g. ae_mode) */
  uint8_t value_names_field;    /**< the index of the field the names are values of */
  /** For a V4L2 name (see zelvo_control_aliases()): the library's own control it stands for;
   *  NULL for the library's own names. */
  const struct zelvo_control_desc *alias_of;
  int8_t alias_field; /**< with alias_of: the field of alias_of it is, or -1 for all of them */
  uint8_t read_only;  /**< 1: get-only in the standard; the by-name setters refuse it */
  /** For an automatic mode: the names of the controls it takes over, ending with NULL; their
   *  GET_INFO (ZELVO_CONTROL_CAP_DISABLED) follows it. NULL for other controls. */
  const char *const *governs;
} zelvo_control_desc;

/**
 * @brief The table of every typed control the library knows, in a fixed order.
 * @param[out] count receives the number of rows, when not NULL.
 * @return the first row; never NULL. Static: never freed.
 */
ZELVO_API const zelvo_control_desc *zelvo_control_descs(size_t *count);
/**
 * @brief A control by its name: the stem of the typed calls (e.g. "brightness") or its V4L2 name
 * (e.g. "exposure_time_absolute", see zelvo_control_aliases()).
 *
 * Names compare case-insensitively, with spaces, hyphens and underscores alike ("Exposure-Abs"
 * finds "exposure_abs"); every by-name call of the library takes names this way.
 * @param name the name, or NULL.
 * @return the row of the control table, or of the alias table for a V4L2 name; NULL for an unknown
 *         name or NULL.
 */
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

/**
 * @brief One control of an open camera, as control discovery found it.
 *
 * `present` says whether the entity's bmControls bitmap advertises the control (always 1 for an
 * entity without a bitmap: the selector unit and the interface). `answered` says which of
 * `capabilities`, `min`, `max`, `res` and `def` the camera gave; the others are zero. The value
 * arrays hold one value per field of `desc`, in field order.
 */
typedef struct zelvo_control_info {
  const zelvo_control_desc *desc;
  uint8_t unit_id;      /**< bTerminalID / bUnitID of the entity; 0 for the interface */
  uint8_t present;      /**< the entity's bmControls advertises it (always 1 without a bitmap) */
  uint8_t capabilities; /**< ZELVO_CONTROL_CAP_*, valid with ZELVO_CONTROL_HAS_INFO */
  uint32_t answered;    /**< ZELVO_CONTROL_HAS_* */
  int64_t min[ZELVO_CONTROL_MAX_FIELDS], max[ZELVO_CONTROL_MAX_FIELDS];
  int64_t res[ZELVO_CONTROL_MAX_FIELDS], def[ZELVO_CONTROL_MAX_FIELDS];
} zelvo_control_info;

/**
 * @brief Every control of the table whose entity the camera has, in table order, with what its
 * bmControls bitmap advertises and, on request, what the camera answers.
 * @param devh an open device.
 * @param query non-zero: ask the camera GET_INFO, GET_MIN, GET_MAX, GET_RES and GET_DEF for every
 *        advertised control (one control transfer each, within the request time limit). A control the bitmap
 *        lacks gets no request; when GET_INFO answers without ZELVO_CONTROL_CAP_GET, neither do its
 *        ranges. A stall or a short reply just leaves that answer out.
 * @param[out] list receives an array allocated with malloc(); free it with free(). Written only on success.
 * @param[out] count receives its length; written only on success.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_PARAM for a NULL argument; ZELVO_ERROR_NO_MEM;
 *         ZELVO_ERROR_NO_DEVICE when the camera is gone during the queries, ZELVO_ERROR_TIMEOUT
 *         when it stops answering within the request time limit (the queries end there).
 */
ZELVO_API zelvo_error zelvo_list_controls(zelvo_device_handle *devh, int query, zelvo_control_info **list,
                                          size_t *count);
/**
 * @brief One control by name, queried as zelvo_list_controls() does with query set. For a V4L2 name,
 * `desc` is its alias row and the ranges are those of its field, in its numbering.
 * @param devh an open device.
 * @param name the control's name or V4L2 name.
 * @param[out] info receives the control; written only on success.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_NOT_FOUND for an unknown name; ZELVO_ERROR_NOT_SUPPORTED,
 *         with no request sent, when the camera lacks the control's entity or its bitmap lacks the
 *         control; ZELVO_ERROR_INVALID_PARAM for a NULL argument; ZELVO_ERROR_NO_DEVICE or
 *         ZELVO_ERROR_TIMEOUT as zelvo_list_controls().
 */
ZELVO_API zelvo_error zelvo_get_control_info(zelvo_device_handle *devh, const char *name,
                                             zelvo_control_info *info);
/**
 * @brief Reads a control's fields by name, through the same request as its typed getter (sent
 * whatever the bitmap says). A V4L2 name reads its field, in V4L2's numbering.
 * @param devh an open device.
 * @param name the control's name or V4L2 name.
 * @param[out] values receives one value per field, in field order, sign-extended from signed fields;
 *        written only on ZELVO_SUCCESS.
 * @param count the number of values: must equal the control's field_count.
 * @param req the get request (GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_DEF).
 * @return as the typed getter (see @ref typed_controls); ZELVO_ERROR_NOT_FOUND for an unknown name;
 *         ZELVO_ERROR_INVALID_PARAM, with nothing sent, for a wrong count or a NULL argument.
 */
ZELVO_API zelvo_error zelvo_get_control_value(zelvo_device_handle *devh, const char *name, int64_t *values,
                                              size_t count, zelvo_req_code req);
/**
 * @brief Writes a control's fields by name (SET_CUR), checked against the camera as
 * zelvo_apply_control_value() checks them (integers clamped and rounded to the step, menu values
 * the camera does not offer and get-only controls refused), through the same request as its
 * typed setter.
 * @param devh an open device.
 * @param name the control's name or V4L2 name.
 * @param values one value per field, in field order.
 * @param count the number of values: must equal the control's field_count.
 * @return as zelvo_apply_control_value(); ZELVO_ERROR_INVALID_PARAM, with nothing sent, also for a
 *         value its field cannot carry (e.g. 300 for an 8-bit field, -1 for an unsigned one).
 */
ZELVO_API zelvo_error zelvo_set_control_value(zelvo_device_handle *devh, const char *name,
                                              const int64_t *values, size_t count);

/* ---- checked access by name, V4L2 names, offered values ---- */

/**
 * @brief The V4L2 names the library takes beside its own (e.g. "auto_exposure" for "ae_mode",
 * "pan_absolute" for the pan field of "pantilt_abs"), with the menu numbering V4L2 gives them.
 *
 * Each row's alias_of is the control it stands for and alias_field the field (-1: all fields).
 * "auto_exposure" numbers its values as V4L2 does (0 auto, 1 manual, 2 shutter priority,
 * 3 aperture priority) where "ae_mode" carries the camera's bitmap bits; the by-name calls
 * translate. A V4L2 name that equals the library's own ("brightness", "gain") is no alias.
 * @param[out] count receives the number of rows, when not NULL.
 * @return the first row; never NULL. Static: never freed.
 */
ZELVO_API const zelvo_control_desc *zelvo_control_aliases(size_t *count);
/**
 * @brief Writes a control by name with its values checked against the camera, as V4L2 drivers do,
 * and says what was applied.
 *
 * Asks the camera GET_INFO, GET_MIN, GET_MAX and GET_RES first. An integer field is clamped to
 * min and max and rounded to the nearest step of the resolution above min (fields of the relative
 * controls, "*_rel", are sent as given). A named value (a menu) must be one the camera offers
 * (see zelvo_list_control_values()); otherwise nothing is sent. Without an answer to a range
 * request that check is left out. The typed setters and zelvo_set_ctrl() send their values as
 * given; zelvo_set_control_value() checks as this call does.
 * @param devh an open device.
 * @param name the control's name or V4L2 name.
 * @param values one value per field, in field order (for a field alias: one value).
 * @param count the number of values: must equal the named control's field_count.
 * @param[out] applied receives the values sent, in the same order and numbering as `values`, when
 *        not NULL; written only on ZELVO_SUCCESS.
 * @param[out] message receives a NUL-terminated English sentence saying why a value was refused
 *        (naming what the camera offers) when not NULL and message_size > 0; written only on a
 *        refusal.
 * @param message_size the size of `message` in bytes.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_NOT_FOUND for an unknown name; ZELVO_ERROR_ACCESS, with
 *         nothing sent, for a get-only control or one whose GET_INFO lacks ZELVO_CONTROL_CAP_SET;
 *         ZELVO_ERROR_INVALID_PARAM, with nothing sent, for a wrong count, a NULL argument, a value
 *         its field cannot carry or a menu value the camera does not offer; otherwise as the typed
 *         setter (see @ref typed_controls), or the error of a range request when the camera is gone.
 */
ZELVO_API zelvo_error zelvo_apply_control_value(zelvo_device_handle *devh, const char *name,
                                                const int64_t *values, size_t count, int64_t *applied,
                                                char *message, size_t message_size);
/**
 * @brief The number of a named value of a control, names compared as zelvo_find_control_desc() does
 * ("Aperture-Priority" is "aperture priority"). No request is sent.
 * @param control the control's name or V4L2 name (which gives V4L2's numbering: "manual" is 1 of
 *        "auto_exposure" and bit 0x01 of "ae_mode", "aperture priority" 3 and 0x08).
 * @param value_name the value's name.
 * @param[out] value receives its number (for a bitmap, its bit); written only on success.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_NOT_FOUND for an unknown control or value name;
 *         ZELVO_ERROR_INVALID_PARAM for a NULL argument.
 */
ZELVO_API zelvo_error zelvo_control_value_by_name(const char *control, const char *value_name, int64_t *value);
/**
 * @brief The named values of a control that this camera offers: for the auto-exposure mode the bits
 * of its GET_RES answer, for the other menus those between its GET_MIN and GET_MAX (all of them
 * where it does not answer). Asks the camera as zelvo_get_control_info() does.
 * @param devh an open device.
 * @param name the control's name or V4L2 name (whose numbering the values then have).
 * @param[out] values receives an array allocated with malloc() (free it with free(); the names are
 *        static), NULL when the count is 0; written only on success.
 * @param[out] count receives its length: 0 for a control without named values, or for bitmap fields
 *        other than the auto-exposure mode, which the camera cannot say it offers.
 * @return ZELVO_SUCCESS; as zelvo_get_control_info() otherwise.
 */
ZELVO_API zelvo_error zelvo_list_control_values(zelvo_device_handle *devh, const char *name,
                                                zelvo_control_value_name **values, size_t *count);
/**
 * @brief The extension unit with this GUID (guidExtensionCode).
 * @param devh an open device.
 * @param guid 16 bytes, as in the descriptor.
 * @return the unit (owned by the description, valid until close), or NULL when there is none or an argument is NULL.
 */
ZELVO_API const zelvo_extension_unit *zelvo_find_extension_unit(zelvo_device_handle *devh,
                                                                const uint8_t guid[16]);

/* ------------------------------------------------------------------------ */
/* Frame format table and frame descriptor lookup                            */
/* ------------------------------------------------------------------------ */

/**
 * @brief The row of the frame format table for a format or family.
 * @param format the format.
 * @return the static row, or NULL when the format has none (RGB, values out of range).
 */
ZELVO_API const zelvo_format_table_entry *_get_format_entry(zelvo_frame_format format);
/**
 * @brief Whether a format descriptor with this GUID satisfies a request for a format or family.
 * @param format the requested format or family.
 * @param guid a format descriptor's guidFormat (16 bytes).
 * @return 1 or 0.
 */
ZELVO_API uint8_t _format_covers_guid(zelvo_frame_format format, const uint8_t guid[16]);
/**
 * @brief The format a GUID stands for.
 * @param guid 16 bytes of a guidFormat.
 * @return the format, ZELVO_FRAME_FORMAT_ANY when the GUID is unknown.
 */
ZELVO_API zelvo_frame_format _format_from_guid(const uint8_t guid[16]);
/**
 * @brief A frame descriptor by format index and frame index, over every streaming interface.
 * @param handle an open device.
 * @param format_index the format's bFormatIndex.
 * @param frame_index the frame's bFrameIndex.
 * @return the frame (owned by the description), or NULL.
 */
ZELVO_API zelvo_frame_desc *zelvo_find_frame_desc(zelvo_device_handle *handle, uint16_t format_index,
                                                  uint16_t frame_index);
/**
 * @brief The frame format of a format descriptor: from its GUID, or MJPEG for an MJPEG descriptor.
 * @param format_desc a format of the description, or NULL.
 * @return the format; ZELVO_FRAME_FORMAT_ANY when the library has no name for it or format_desc is NULL.
 */
ZELVO_API zelvo_frame_format zelvo_get_frame_format(const zelvo_format_desc *format_desc);
/**
 * @brief Whether a request for a format or family would negotiate this format descriptor.
 * @param format a family such as ZELVO_FRAME_FORMAT_UNCOMPRESSED or _ANY, or one format.
 * @param format_desc a format of the description, or NULL.
 * @return 1 when it would, else 0 (also for NULL and for values outside the enumeration).
 */
ZELVO_API uint8_t zelvo_frame_format_matches(zelvo_frame_format format, const zelvo_format_desc *format_desc);

/* ------------------------------------------------------------------------ */
/* Probe and commit, still images                                            */
/* ------------------------------------------------------------------------ */

/**
 * @brief One probe or commit request with a stream control block.
 * @param devh an open device.
 * @param ctrl with ZELVO_SET_CUR the block sent (to its bInterfaceNumber); with a get request the
 *        block the device's answer is decoded into (bInterfaceNumber says which interface).
 * @param probe non-zero: VS_PROBE_CONTROL; 0: VS_COMMIT_CONTROL.
 * @param req the request.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_PARAM; a negative libusb code (ZELVO_ERROR_PIPE for a stall).
 * @note A synchronous control transfer on the caller's thread, within the handle's request time limit.
 */
ZELVO_API zelvo_error zelvo_query_stream_ctrl(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                              uint8_t probe, zelvo_req_code req);
/**
 * @brief Probes a block (SET_CUR) and reads the device's adjusted values back into it (GET_CUR).
 * @param devh an open device.
 * @param ctrl the block; holds the device's answer afterwards.
 * @return ZELVO_SUCCESS; failures of the two requests are not reported (the block then shows what the device answered, if anything).
 * @note A synchronous control transfer on the caller's thread, within the handle's request time limit.
 */
ZELVO_API zelvo_error zelvo_probe_stream_ctrl(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl);
/**
 * @brief Finds the first frame descriptor of a format (or family), size and rate, fills a block
 * for it and probes it: the block to pass to zelvo_stream_open_ctrl().
 * @param devh an open device.
 * @param[out] ctrl the block to fill; written on success.
 * @param format a concrete format or ZELVO_FRAME_FORMAT_ANY, _UNCOMPRESSED, _COMPRESSED.
 * @param width width in pixels.
 * @param height height in pixels.
 * @param fps frames per second, 0 for any rate (the frame's default interval).
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_MODE when no format, size and rate matches; a negative libusb code.
 * @note A synchronous control transfer on the caller's thread, within the handle's request time limit.
 */
ZELVO_API zelvo_error zelvo_get_stream_ctrl_format_size(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                                        zelvo_frame_format format, int width, int height,
                                                        int fps);
/**
 * @brief One still probe or still commit request with a still control block.
 * @param devh an open device.
 * @param still_ctrl the block sent (SET_CUR) or filled (a get request).
 * @param probe non-zero: VS_STILL_PROBE_CONTROL; 0: VS_STILL_COMMIT_CONTROL.
 * @param req the request.
 * @return ZELVO_SUCCESS or a negative code.
 * @note A synchronous control transfer on the caller's thread, within the handle's request time limit.
 */
ZELVO_API zelvo_error zelvo_query_still_ctrl(zelvo_device_handle *devh, zelvo_still_ctrl_block *still_ctrl,
                                             uint8_t probe, zelvo_req_code req);
/**
 * @brief Probes a still block and commits the device's answer.
 * @param devh an open device.
 * @param still_ctrl the block; holds the committed values afterwards.
 * @return ZELVO_SUCCESS or a negative code.
 * @note A synchronous control transfer on the caller's thread, within the handle's request time limit.
 */
ZELVO_API zelvo_error zelvo_probe_still_ctrl(zelvo_device_handle *devh, zelvo_still_ctrl_block *still_ctrl);
/**
 * @brief Finds a still image size for a negotiated stream and negotiates it.
 * @param devh an open device.
 * @param ctrl the stream's block (from zelvo_get_stream_ctrl_format_size()).
 * @param[out] still_ctrl the still block to fill.
 * @param width width in pixels.
 * @param height height in pixels.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_MODE when the format offers no such still size;
 *         ZELVO_ERROR_NOT_SUPPORTED when the block's interface is not there; a negative code.
 * @note A synchronous control transfer on the caller's thread, within the handle's request time limit.
 */
ZELVO_API zelvo_error zelvo_get_still_ctrl_format_size(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                                       zelvo_still_ctrl_block *still_ctrl, int width,
                                                       int height);
/**
 * @brief Asks the device for one still image on the block's interface; it comes as a frame of
 * the running stream.
 * @param devh an open device.
 * @param still_ctrl a negotiated still block.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_NOT_SUPPORTED when no stream of that interface runs or the
 *         interface has no still trigger (still capture method 2); a negative libusb code.
 * @note A synchronous control transfer on the caller's thread, within the handle's request time limit.
 */
ZELVO_API zelvo_error zelvo_trigger_still(zelvo_device_handle *devh, zelvo_still_ctrl_block *still_ctrl);

/* ------------------------------------------------------------------------ */
/* Threads and callbacks                                                     */
/* ------------------------------------------------------------------------ */

/*
 * Where callbacks run
 *   - A frame callback runs on its stream's own callback thread, one call at
 *     a time, never on the USB event thread, with no lock of the library
 *     held. The frame belongs to the stream: read it, or keep a copy
 *     (zelvo_duplicate_frame, a conversion), before returning; the next
 *     delivery overwrites it, and it is never freed by the application.
 *   - Status, button, hot-plug and stream-end callbacks run on the thread that handles
 *     libusb events: the library's event thread when zelvo_init made the
 *     libusb context, else whichever application thread handles its events
 *     (hot-plug arrivals of ZELVO_HOTPLUG_ENUMERATE: the calling thread).
 *     Every transfer of the context (all streams' frames, all devices'
 *     status events) waits while one runs, so they should return quickly.
 *
 * What a callback may call
 *   - Calls that wait for none of the library's threads: conversions,
 *     zelvo_duplicate_frame, accessors, the callback setters, error texts;
 *     from a frame callback also controls and other requests to the device.
 *   - Stops, deferred. zelvo_stream_stop and zelvo_stop_streaming from any
 *     callback (frame, status, button, hot-plug, stream end) return at once: ZELVO_SUCCESS, or
 *     ZELVO_ERROR_INVALID_PARAM for a stream that no longer runs. The stream
 *     stops running and its transfers are cancelled; no frame callback of it
 *     begins after the call (from the stream's own callback: nothing after
 *     the current call; from elsewhere, a callback already under way may
 *     still finish). The stream stays open, also after zelvo_stop_streaming,
 *     which from a callback stops the device's streams without closing them.
 *     The rest of the stop (waiting for the transfers, joining the callback
 *     thread) is done by the next call on another thread of any of:
 *     zelvo_stream_stop (which then returns ZELVO_SUCCESS), zelvo_stream_start,
 *     zelvo_stream_ctrl or zelvo_stream_close of that stream,
 *     zelvo_stop_streaming or zelvo_close of its device, zelvo_exit. Nothing
 *     is lost when the application only does the last of these.
 *   - Until then, zelvo_stream_start and zelvo_stream_ctrl of that stream from
 *     a callback return ZELVO_ERROR_BUSY.
 *   - Closes are refused. zelvo_stream_close, zelvo_close and zelvo_exit from
 *     a callback do nothing and set errno to EDEADLK: each would free or join
 *     what the callback's thread still uses. Stop there, close elsewhere.
 *   - Status, button, hot-plug and stream-end callbacks: a synchronous request to a device
 *     (controls, probe and commit, still images and zelvo_trigger_still,
 *     opening a stream) can't complete on the thread that has to handle its
 *     completion. libusb refuses it at once and the call returns
 *     ZELVO_ERROR_BUSY. A button that should trigger a still image signals
 *     another thread to do it.
 *
 * Calls that may run at the same time on different application threads
 *   - One context: zelvo_open and zelvo_close of different devices,
 *     enumeration and lookup, zelvo_num_devices and zelvo_already_open, from
 *     any number of threads. The event thread runs exactly while at least
 *     one handle of the context is open. zelvo_exit only once no other thread
 *     uses the context.
 *   - Device records may be shared between threads (their reference counts
 *     are atomic).
 *   - One device handle: controls, the callback setters, accessors, and the
 *     calls of streams (and negotiation) on different streaming interfaces.
 *     zelvo_close overlaps no other call on the handle or its streams, and
 *     nothing uses the handle after it.
 *   - One stream: start, stop, commit and close from one thread at a time
 *     (a stop from a callback may come at any time). A stop may end a poll
 *     that waits (it returns ZELVO_SUCCESS without a frame); a close may not.
 *     One poller at a time: zelvo_stream_get_frame hands every caller the
 *     same frame record, which the next poll overwrites, so two threads
 *     polling one stream is not supported.
 *   - A frame record is used by one thread at a time.
 */

/* ------------------------------------------------------------------------ */
/* Streams                                                                   */
/* ------------------------------------------------------------------------ */

/**
 * @brief Opens a stream on the interface a block names: claims the interface, commits the block
 * and allocates the stream's buffers.
 * @param devh an open device.
 * @param[out] strmh receives the stream; written only on success. Close it with zelvo_stream_close().
 * @param ctrl the block, normally from zelvo_get_stream_ctrl_format_size().
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_PARAM (no such interface, NULL argument);
 *         ZELVO_ERROR_BUSY when a stream of that interface is open already; ZELVO_ERROR_NO_MEM; a negative libusb code.
 */
ZELVO_API zelvo_error zelvo_stream_open_ctrl(zelvo_device_handle *devh, zelvo_stream_handle **strmh,
                                             zelvo_stream_ctrl_block *ctrl);
/**
 * @brief Commits a new block on an open stream that is not running; the next start uses it.
 * @param strmh the stream.
 * @param ctrl the block, for the stream's own interface.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_BUSY while running; ZELVO_ERROR_INVALID_PARAM for another interface; a negative code.
 */
ZELVO_API zelvo_error zelvo_stream_ctrl(zelvo_stream_handle *strmh, zelvo_stream_ctrl_block *ctrl);
/**
 * @brief Starts a stream: chooses the isochronous alternate setting by bandwidth (or uses bulk),
 * submits its transfers and, with a callback, starts the stream's callback thread.
 * @param strmh an open stream.
 * @param cb called on the stream's own thread with each new frame (the frame belongs to the stream
 *        and is valid until the callback returns); NULL to poll with zelvo_stream_get_frame().
 *        Frames that complete while the callback runs are skipped, never queued.
 * @param user_ptr passed to the callback as it is.
 * @param flags unused (0).
 * @return ZELVO_SUCCESS; ZELVO_ERROR_BUSY when running already; ZELVO_ERROR_INVALID_MODE when no
 *         alternate setting carries the stream; ZELVO_ERROR_NO_MEM; a negative libusb code.
 */
ZELVO_API zelvo_error zelvo_stream_start(zelvo_stream_handle *strmh, zelvo_frame_callback *cb, void *user_ptr,
                                         uint8_t flags);
/**
 * @brief zelvo_stream_start() with flags 0.
 * @param strmh an open stream.
 * @param cb the frame callback, or NULL to poll.
 * @param user_ptr passed to the callback.
 * @return as zelvo_stream_start().
 */
ZELVO_API zelvo_error zelvo_stream_start_iso(zelvo_stream_handle *strmh, zelvo_frame_callback *cb,
                                             void *user_ptr);
/**
 * @brief Polls a stream started without a callback for its latest completed frame.
 * @param strmh a running stream.
 * @param[out] frame receives the stream's frame (owned by the stream, valid until the next poll,
 *        stop or close) or NULL when no new frame came; written on ZELVO_SUCCESS.
 * @param timeout_us -1: do not wait; 0: wait without a limit for one wake-up of the stream; any
 *        other value: wait for one wake-up at most that many microseconds. A wake-up without a new
 *        frame (a transfer came back, the stream stopped) succeeds with *frame NULL.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_TIMEOUT when the time ran out; ZELVO_ERROR_INVALID_PARAM when
 *         the stream is not running; ZELVO_ERROR_CALLBACK_EXISTS when it runs with a callback;
 *         ZELVO_ERROR_NO_DEVICE or ZELVO_ERROR_IO when its transfers are gone (unplugged, failed);
 *         ZELVO_ERROR_NO_MEM.
 */
ZELVO_API zelvo_error zelvo_stream_get_frame(zelvo_stream_handle *strmh, zelvo_frame **frame,
                                             int32_t timeout_us);
/**
 * @brief Stops a running stream: cancels its transfers and returns when all have come back and the callback thread has ended.
 * @param strmh the stream; it stays open and may be started again.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_PARAM when it is not running.
 */
ZELVO_API zelvo_error zelvo_stream_stop(zelvo_stream_handle *strmh);
/**
 * @brief Stops a stream if it runs, releases its interface and frees it.
 * @param strmh the stream; invalid afterwards, with the frames it delivered.
 */
ZELVO_API void zelvo_stream_close(zelvo_stream_handle *strmh);
/**
 * @brief Opens a stream with a block and starts it with a callback, in one call; such a stream is ended with zelvo_stop_streaming().
 * @param devh an open device.
 * @param ctrl the block.
 * @param cb the frame callback (see zelvo_stream_start()).
 * @param user_ptr passed to the callback.
 * @param flags unused (0).
 * @return as zelvo_stream_open_ctrl() and zelvo_stream_start(); on failure nothing stays open.
 */
ZELVO_API zelvo_error zelvo_start_streaming(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                            zelvo_frame_callback *cb, void *user_ptr, uint8_t flags);
/**
 * @brief zelvo_start_streaming() with flags 0.
 * @param devh an open device.
 * @param ctrl the block.
 * @param cb the frame callback.
 * @param user_ptr passed to the callback.
 * @return as zelvo_start_streaming().
 */
ZELVO_API zelvo_error zelvo_start_iso_streaming(zelvo_device_handle *devh, zelvo_stream_ctrl_block *ctrl,
                                                zelvo_frame_callback *cb, void *user_ptr);
/**
 * @brief Closes every open stream of the device (zelvo_close() does it too).
 * @param devh an open device.
 */
ZELVO_API void zelvo_stop_streaming(zelvo_device_handle *devh);
/**
 * @brief A frame descriptor of the stream's own interface by format and frame index.
 * @param strmh the stream.
 * @param format_index bFormatIndex.
 * @param frame_index bFrameIndex.
 * @return the frame (owned by the description), or NULL.
 */
ZELVO_API zelvo_frame_desc *zelvo_find_frame_desc_stream(zelvo_stream_handle *strmh, uint16_t format_index,
                                                         uint16_t frame_index);

/** What a running stream holds on the bus.
 *
 * Choosing the alternate setting: uncontended, the first setting whose bytes
 * per service interval (wMaxPacketSize with its high-bandwidth multiplier, or
 * the SuperSpeed companion's wBytesPerInterval) cover the committed
 * dwMaxPayloadTransferSize. When the bus refuses it for bandwidth, at
 * set-interface (libusb reports LIBUSB_ERROR_OTHER) or at the first
 * isochronous submit (LIBUSB_ERROR_IO), the start retries once on the
 * smallest setting that still covers the stream's real need:
 * dwMaxVideoFrameSize x frames per second / service intervals per second,
 * plus a 12-byte payload header per interval. Many cameras ask for their
 * largest setting whatever the format: a caller that lowers
 * dwMaxPayloadTransferSize in its control block before opening the stream
 * gets the smallest setting that covers the lowered figure, which is how
 * several MJPEG cameras share one bus.
 *
 * Memory: transfers are sized from the frame (isochronous: packets for one
 * frame, at most ZELVO_MAX_ISO_PACKETS; bulk: one payload, never more than a
 * frame and its header) and their count is cut so that one stream holds at
 * most ZELVO_STREAM_ISO_TRANSFER_MEMORY (isochronous: at least two transfers,
 * with fewer packets when needed) or ZELVO_STREAM_TRANSFER_MEMORY (bulk)
 * bytes. A submit refused after others are
 * in flight leaves the stream running with those. A first transfer refused
 * for memory (bulk: LIBUSB_ERROR_NO_MEM; isochronous: an I/O error that the
 * smaller setting did not cure) is retried with half the packets per
 * transfer, down to the floor of one packet per transfer. Start then fails:
 * ZELVO_ERROR_NO_MEM for bulk, ZELVO_ERROR_NO_BANDWIDTH for isochronous
 * streams (a bus that refuses even a one-packet transfer refuses the
 * setting). After any failed start the interface is back at alternate
 * setting 0 and no transfer is left. Stop also returns the interface to
 * alternate setting 0, so that its bandwidth goes to other cameras; a stop
 * made from a callback does so when it is finished (by the next stop, start,
 * commit or close on another thread), and holds the bandwidth until then. */
typedef struct zelvo_stream_info {
  uint8_t interface_number;      /* the streaming interface */
  uint8_t altsetting;            /* its selected alternate setting (0 for bulk streaming) */
  uint8_t isochronous;           /* 1: isochronous transfers, 0: bulk */
  uint32_t bytes_per_interval;   /* of the selected setting; 0 for bulk */
  uint32_t packets_per_transfer; /* 0 for bulk */
  uint32_t transfer_bytes;       /* buffer bytes of each transfer */
  uint32_t transfers;            /* transfers the stream holds now */
  uint32_t need_per_interval;    /* the real need per service interval; 0 when unknown or bulk */
} zelvo_stream_info;

/** Fills `info` for a running stream; ZELVO_ERROR_INVALID_PARAM when the
 * stream is not running or an argument is null. */
ZELVO_API zelvo_error zelvo_stream_get_info(zelvo_stream_handle *strmh, zelvo_stream_info *info);

/* ------------------------------------------------------------------------ */
/* Capture times                                                             */
/* ------------------------------------------------------------------------ */

/** A frame's completed_time is when its last byte reached the host: late by
 * exposure, readout and transfer, and jittered by the bus and the scheduler.
 * Its capture_time is the camera's own presentation time stamp mapped to
 * CLOCK_MONOTONIC by an estimator that each running stream feeds with the
 * source clock samples of its payload headers. The estimator starts afresh at
 * every start; frames get a capture time (ZELVO_FRAME_FLAG_CAPTURE_TIME) once
 * it has converged, which takes well under a second of streaming, and never
 * when the camera sends no source clock or no PTS, or values that do not keep
 * time with the host. */
typedef struct zelvo_clock_state {
  uint32_t frequency;    /**< device clock ticks per second the stream uses; 0: unknown */
  double drift_ppm;      /**< estimated device clock rate over nominal, minus 1, in ppm */
  uint32_t samples_used; /**< source clock samples behind the current fit */
  uint8_t valid;         /**< 1 when frames get capture times */
} zelvo_clock_state;

/** The estimator's state as of the stream's last completed frame (all zero
 * before the first). Any thread. ZELVO_ERROR_INVALID_PARAM for null arguments. */
ZELVO_API zelvo_error zelvo_stream_get_clock_state(zelvo_stream_handle *strmh, zelvo_clock_state *state);

/* For callers that estimate capture times themselves: the payload headers of
 * each delivered frame, with the host's completion time of the transfer that
 * carried each, and the payload's place in it. */
#define ZELVO_PAYLOAD_HEADER_BYTES 12
#define ZELVO_HEADER_LOG_MAX 65536
/** @brief One logged payload header, with the completion time and place of the transfer that carried it. */
typedef struct zelvo_payload_header {
  zelvo_timespec completed_time; /**< CLOCK_MONOTONIC when its transfer completed */
  uint32_t packet_index;         /**< isochronous packet within the transfer; 0 for bulk */
  uint32_t packet_count;         /**< packets in the transfer; 0 for bulk */
  uint32_t service_interval_ns;  /**< time per isochronous packet; 0 for bulk */
  uint8_t length;                /**< bytes kept in `bytes`: bHeaderLength, cut to ZELVO_PAYLOAD_HEADER_BYTES */
  uint8_t bytes[ZELVO_PAYLOAD_HEADER_BYTES]; /**< the header from bHeaderLength on: flags, PTS, SCR */
} zelvo_payload_header;

/** Keeps the first `max_headers` payload headers of every frame (0 turns the
 * log off, the default). Only while the stream is not running
 * (ZELVO_ERROR_BUSY otherwise); up to ZELVO_HEADER_LOG_MAX
 * (ZELVO_ERROR_INVALID_PARAM above); ZELVO_ERROR_NO_MEM when the log can't be
 * had, leaving it off. */
ZELVO_API zelvo_error zelvo_stream_set_header_log(zelvo_stream_handle *strmh, size_t max_headers);
/** The headers of the frame last delivered by the callback or by
 * zelvo_stream_get_frame; like that frame, they belong to the stream and are
 * overwritten by the next delivery, so call it from the thread that receives
 * the frames. A count of 0 when the log is off. */
ZELVO_API zelvo_error zelvo_stream_get_header_log(zelvo_stream_handle *strmh, const zelvo_payload_header **headers,
                                                  size_t *count);

/* ------------------------------------------------------------------------ */
/* Damaged frames, stream counters and the end of a stream                   */
/* ------------------------------------------------------------------------ */

/** Frames that carry ZELVO_FRAME_FLAG_ERROR or ZELVO_FRAME_FLAG_INCOMPLETE are
 * delivered by default, so that sequence numbers stay meaningful. With drop
 * set (any non-zero value) such frames are dropped instead: their sequence
 * numbers are skipped and they count as dropped. May be called at any time,
 * running or not; INVALID_PARAM without a stream. */
ZELVO_API zelvo_error zelvo_stream_set_drop_flagged(zelvo_stream_handle *strmh, uint8_t drop);

/** Counters of one stream since its last start. The record grows at its end:
 * the caller sets `size` to sizeof(zelvo_stream_stats) as it was built with,
 * the library fills that many bytes at most (a caller built against an older,
 * shorter record gets just its fields) and writes back the size it filled. */
typedef struct zelvo_stream_stats {
  uint32_t size;
  /**< 1 once a running stream has lost its last transfer for good: nothing more
   * will come until it is stopped and started again. */
  uint32_t ended;
  /**< Why it ended: ZELVO_ERROR_NO_DEVICE (the device went away), ZELVO_ERROR_PIPE
   * (an endpoint kept stalling after its clears), ZELVO_ERROR_IO (transfers kept
   * failing beyond the retry budget, or could not be resubmitted); 0 while running. */
  zelvo_error end_reason;
  uint32_t reserved;
  uint64_t payloads;       /**< payloads seen: isochronous packets and bulk transfers, empty ones included */
  uint64_t empty_payloads; /**< of those, payloads without image bytes (zero-length or header only) */
  uint64_t error_payloads; /**< payloads whose header had the error bit */
  uint64_t failed_packets; /**< isochronous packets or whole transfers that completed with an error */
  uint64_t frames_delivered; /**< frames handed over (to the callback or a poller) */
  uint64_t frames_flagged;   /**< frames that carried ERROR or INCOMPLETE, delivered or dropped */
  uint64_t frames_dropped;   /**< frames not handed over: flagged in drop mode, or larger than the frame buffer */
  uint64_t sequence_gaps;    /**< sequence numbers the application never received */
  uint64_t bytes_received;   /**< payload bytes, headers included */
  uint64_t transfer_retries; /**< failed transfers submitted again */
  uint64_t stall_clears;     /**< halts of the streaming endpoint cleared */
} zelvo_stream_stats;

/** Fills *stats (see above). INVALID_PARAM without a stream or record, or when
 * stats->size does not even cover the four leading 32-bit fields. Safe to call
 * from any thread, at any time while the stream is open. */
ZELVO_API zelvo_error zelvo_stream_get_stats(zelvo_stream_handle *strmh, zelvo_stream_stats *stats);

/** Called once when a running stream ends for good (its last transfer gone:
 * device removed, an endpoint that kept stalling, failures beyond the retry
 * budget), with the reason that zelvo_stream_stats.end_reason also gives. A
 * stop does not call it. It runs on the USB event thread: it must not stop or
 * close the stream itself; tell the application's own thread to do that. A
 * callback-mode application learns this way that no frame callback will come
 * any more; a poller gets the error from zelvo_stream_get_frame. Set it before
 * the start (or while stopped); null removes it. */
typedef void(zelvo_stream_end_callback)(zelvo_stream_handle *strmh, zelvo_error reason, void *user_ptr);
/**
 * @brief Sets (or with NULL removes) the function called once when the running stream ends for good.
 * @param strmh an open stream, before its start or while stopped.
 * @param cb the callback (see zelvo_stream_end_callback), or NULL.
 * @param user_ptr passed to the callback as it is.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_PARAM without a stream.
 */
ZELVO_API zelvo_error zelvo_stream_set_end_callback(zelvo_stream_handle *strmh, zelvo_stream_end_callback *cb,
                                                    void *user_ptr);

/* ------------------------------------------------------------------------ */
/* Request time limits and stalled requests                                  */
/* ------------------------------------------------------------------------ */

/* Every synchronous request of a handle (controls, probe and commit, still
 * probe, commit and trigger) ends within this many milliseconds: a device that
 * does not answer makes the call return ZELVO_ERROR_TIMEOUT, and the handle
 * stays usable. String reads have libusb's own limit of one second. */
#define ZELVO_REQUEST_TIMEOUT_MS 5000u
/** Sets the handle's limit; 0 (no limit) is refused with INVALID_PARAM. */
ZELVO_API zelvo_error zelvo_set_request_timeout(zelvo_device_handle *devh, uint32_t timeout_ms);
/** The handle's limit, 0 without a handle. */
ZELVO_API uint32_t zelvo_get_request_timeout(zelvo_device_handle *devh);

/** After a request that stalled (ZELVO_ERROR_PIPE), zelvo_get_request_error_code
 * (a row of the control table, see controls.h) reads why from the device; this
 * gives the meaning of that code ("Not ready", "Wrong state", "Power", "Out of
 * range", "Invalid unit", "Invalid control", "Invalid request", "Invalid value
 * within range", "No error", "Unknown"). Never null. */
ZELVO_API const char *zelvo_request_error_text(uint8_t code);

/** A request's error code is overwritten by the next request, and calls such
 * as the probe helpers send several. With explain set (non-zero), every class
 * request of the handle that stalls is followed at once by a read of the
 * request error code, which zelvo_get_last_request_error then gives: one more
 * request per stall, for diagnostic tools. Off by default. */
ZELVO_API zelvo_error zelvo_set_explain_stalls(zelvo_device_handle *devh, uint8_t explain);
/** The code read after the handle's latest stall (with explain on);
 * ZELVO_ERROR_NOT_FOUND when there was none or the camera would not say. */
ZELVO_API zelvo_error zelvo_get_last_request_error(zelvo_device_handle *devh, uint8_t *code);

/* ------------------------------------------------------------------------ */
/* Quirk table                                                               */
/* ------------------------------------------------------------------------ */

/* dwMaxPayloadTransferSize read from a probe with its top 16 bits all set (a
 * sign-extension bug of some firmware) is taken as its low 16 bits. Every
 * handle has this bit: no camera needs 4 GB per interval. */
#define ZELVO_QUIRK_PAYLOAD_SIZE_LOW16 0x01u
/* MJPEG streams: a payload whose image bytes start with the JPEG start-of-image
 * marker (FF D8) ends the frame in progress, for cameras that never set EOF. */
#define ZELVO_QUIRK_MJPEG_SOI_STARTS_FRAME 0x02u
/* Probe and commit use the block of forced_uvc instead of the bcdUVC that the
 * descriptors state (devices that state UVC 1.5 and speak 1.1). */
#define ZELVO_QUIRK_FORCE_UVC_VERSION 0x04u

/** One row: a device by vendor and product, its releases bcdDevice_min ..
 * bcdDevice_max (inclusive; 0x0000 .. 0xFFFF for all), and its fixes. */
typedef struct zelvo_quirk {
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice_min;
  uint16_t bcdDevice_max;
  uint32_t quirks;     /**< ZELVO_QUIRK_* bits */
  uint16_t forced_uvc; /**< bcdUVC for ZELVO_QUIRK_FORCE_UVC_VERSION, e.g. 0x0110 */
} zelvo_quirk;

/** Adds a row to the library's quirk table, for devices opened from now on
 * (in every context of the process). The bits of every matching row add up; a
 * forced version of a row added at run time wins over a built-in one.
 * INVALID_PARAM for a null row, an empty bcdDevice range or a forced version
 * without one of 0x0100, 0x0110, 0x0150; NO_MEM when the table (64 rows added
 * at run time) is full. Thread-safe. */
ZELVO_API zelvo_error zelvo_add_quirk(const zelvo_quirk *row);
/** The ZELVO_QUIRK_* bits in effect for an open handle (0 without one). */
ZELVO_API uint32_t zelvo_get_quirks(zelvo_device_handle *devh);

/* ------------------------------------------------------------------------ */
/* Frames and conversions                                                    */
/* ------------------------------------------------------------------------ */

/**
 * @brief Allocates a frame of the application's own.
 * @param data_bytes the size of its image buffer (0: none yet); the bytes are not cleared.
 * @return the frame, zero-filled apart from the buffer, with owns_data set; NULL when memory runs out. Free it with zelvo_free_frame().
 */
ZELVO_API zelvo_frame *zelvo_allocate_frame(size_t data_bytes);
/**
 * @brief Frees a frame of the application's own, and its buffers when it owns them.
 * @param frame the frame, or NULL. Never for a frame a stream delivered.
 */
ZELVO_API void zelvo_free_frame(zelvo_frame *frame);
/**
 * @brief Makes a frame's buffer hold need_bytes: a buffer the library owns is reallocated to that
 * size; an application's buffer (owns_data 0) is only checked against its capacity.
 * @param frame the frame.
 * @param need_bytes the size in bytes.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_NO_MEM when an application's buffer is too small, or when
 *         memory runs out (the frame is then left without an image buffer);
 *         ZELVO_ERROR_INVALID_PARAM for NULL.
 */
ZELVO_API zelvo_error zelvo_ensure_frame_size(zelvo_frame *frame, size_t need_bytes);
/**
 * @brief Makes `out` an independent copy of `in`: image, metadata and every field.
 * @param in the frame to copy (a delivered one included).
 * @param out a frame of the application's own; its buffers are resized.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_NO_MEM; ZELVO_ERROR_INVALID_PARAM.
 */
ZELVO_API zelvo_error zelvo_duplicate_frame(zelvo_frame *in, zelvo_frame *out);

/**
 * @brief Converts YUYV to RGB (3 bytes per pixel, R first).
 * @param in the input frame (only read).
 * @param out a frame of the application's own: resized, relabelled, fields copied from in.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_PARAM when in has another format or too few bytes for
 *         its size; ZELVO_ERROR_NO_MEM.
 */
ZELVO_API zelvo_error zelvo_yuyv2rgb(zelvo_frame *in, zelvo_frame *out);
/**
 * @brief Converts YUYV to BGR (3 bytes per pixel, B first).
 * @param in the input frame (only read).
 * @param out a frame of the application's own: resized, relabelled, fields copied from in.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_PARAM when in has another format or too few bytes for
 *         its size; ZELVO_ERROR_NO_MEM.
 */
ZELVO_API zelvo_error zelvo_yuyv2bgr(zelvo_frame *in, zelvo_frame *out);
/**
 * @brief Converts UYVY to RGB.
 * @param in the input frame (only read).
 * @param out a frame of the application's own: resized, relabelled, fields copied from in.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_PARAM when in has another format or too few bytes for
 *         its size; ZELVO_ERROR_NO_MEM.
 */
ZELVO_API zelvo_error zelvo_uyvy2rgb(zelvo_frame *in, zelvo_frame *out);
/**
 * @brief Converts UYVY to BGR.
 * @param in the input frame (only read).
 * @param out a frame of the application's own: resized, relabelled, fields copied from in.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_PARAM when in has another format or too few bytes for
 *         its size; ZELVO_ERROR_NO_MEM.
 */
ZELVO_API zelvo_error zelvo_uyvy2bgr(zelvo_frame *in, zelvo_frame *out);
/**
 * @brief Converts YUYV to its luma plane (GRAY8, one byte per pixel).
 * @param in the input frame (only read).
 * @param out a frame of the application's own: resized, relabelled, fields copied from in.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_PARAM when in has another format or too few bytes for
 *         its size; ZELVO_ERROR_NO_MEM.
 */
ZELVO_API zelvo_error zelvo_yuyv2y(zelvo_frame *in, zelvo_frame *out);
/**
 * @brief Converts YUYV to its chroma bytes, U and V alternating, one per pixel (labelled GRAY8).
 * @param in the input frame (only read).
 * @param out a frame of the application's own: resized, relabelled, fields copied from in.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_INVALID_PARAM when in has another format or too few bytes for
 *         its size; ZELVO_ERROR_NO_MEM.
 */
ZELVO_API zelvo_error zelvo_yuyv2uv(zelvo_frame *in, zelvo_frame *out);
/**
 * @brief Converts a YUYV, UYVY or MJPEG frame to RGB; copies an RGB one.
 * @param in the input frame (only read).
 * @param out a frame of the application's own: resized, relabelled, fields copied from in.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_NOT_SUPPORTED for a format it cannot convert;
 *         ZELVO_ERROR_INVALID_PARAM for too few bytes for its size; ZELVO_ERROR_NO_MEM.
 */
ZELVO_API zelvo_error zelvo_any2rgb(zelvo_frame *in, zelvo_frame *out);
/**
 * @brief Converts a YUYV or UYVY frame to BGR; copies a BGR one.
 * @param in the input frame (only read).
 * @param out a frame of the application's own: resized, relabelled, fields copied from in.
 * @return ZELVO_SUCCESS; ZELVO_ERROR_NOT_SUPPORTED for a format it cannot convert;
 *         ZELVO_ERROR_INVALID_PARAM for too few bytes for its size; ZELVO_ERROR_NO_MEM.
 */
ZELVO_API zelvo_error zelvo_any2bgr(zelvo_frame *in, zelvo_frame *out);

/**
 * @brief Decodes an MJPEG frame to RGB.
 * @param in an MJPEG frame (only read; a JPEG without Huffman tables gets the standard ones).
 * @param out a frame of the application's own: resized and relabelled.
 * @return ZELVO_SUCCESS, also for a JPEG that ends early or whose scan data is damaged (libjpeg
 *         fills in what is missing and `out` gets ZELVO_FRAME_FLAG_INCOMPLETE);
 *         ZELVO_ERROR_INVALID_PARAM for another format; ZELVO_ERROR_OTHER, with `out` left as it
 *         was, for bytes that do not decode; ZELVO_ERROR_NO_MEM. Nothing is printed.
 */
ZELVO_API zelvo_error zelvo_mjpeg2rgb(zelvo_frame *in, zelvo_frame *out);
/**
 * @brief Decodes an MJPEG frame to grey (GRAY8).
 * @param in an MJPEG frame (only read; a JPEG without Huffman tables gets the standard ones).
 * @param out a frame of the application's own: resized and relabelled.
 * @return as zelvo_mjpeg2rgb().
 */
ZELVO_API zelvo_error zelvo_mjpeg2gray(zelvo_frame *in, zelvo_frame *out);

/* ------------------------------------------------------------------------ */
/* Diagnostics                                                               */
/* ------------------------------------------------------------------------ */

/**
 * @brief Prints a stream control block, one field a line.
 * @param ctrl the block.
 * @param stream where to print; standard error when NULL.
 */
ZELVO_API void zelvo_print_stream_ctrl(zelvo_stream_ctrl_block *ctrl, FILE *stream);
/**
 * @brief Prints the device's description: interfaces, terminals, units, formats, frame sizes and rates.
 * @param devh an open device.
 * @param stream where to print; standard error when NULL.
 */
ZELVO_API void zelvo_print_diag(zelvo_device_handle *devh, FILE *stream);
/**
 * @brief Prints the formats and frame sizes of every streaming interface to standard output.
 * @param devh an open device.
 */
ZELVO_API void zelvo_print_frameformats(zelvo_device_handle *devh);

#ifdef __cplusplus
}
#endif

#endif /* LIBZELVO_H */
