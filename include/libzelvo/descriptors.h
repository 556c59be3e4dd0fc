/**
 * @file descriptors.h
 * @brief The internals of libzelvo that its tools and tests use.
 *
 * The steps of building a device description from descriptor bytes, the last
 * step of closing a handle, the USB event loop's entry point, the status
 * interrupt's handlers and the frame format table's searches. Applications use
 * the calls of libzelvo.h instead; these stay exported so that the tools,
 * tests and fuzzers reach the pure steps directly.
 *
 * Included by libzelvo.h, not meant to be included on its own.
 */
#ifndef LIBZELVO_DESCRIPTORS_H
#define LIBZELVO_DESCRIPTORS_H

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
/**
 * @brief Parses a VideoStreaming colour-matching descriptor (VS_COLORFORMAT) into the format it
 * follows: the last format of the interface so far.
 * @param vs_interface the streaming interface being parsed.
 * @param descriptor the descriptor's bytes.
 * @param length how many of them there are.
 * @return ZELVO_SUCCESS (a descriptor shorter than 6 bytes, or one before any format, is skipped);
 *         ZELVO_ERROR_INVALID_PARAM for a NULL argument.
 * @note One step of building a description, exported for tools and tests; zelvo_open() runs the
 *       whole walk.
 */
ZELVO_API zelvo_error zelvo_parse_vs_color_format(zelvo_streaming_interface *vs_interface,
                                                  const unsigned char *descriptor, size_t length);

/* ------------------------------------------------------------------------ */
/* Closing a handle, the last step                                           */
/* ------------------------------------------------------------------------ */

/**
 * @brief Frees a handle's description, status transfer and record, and nothing else (part of zelvo_close()).
 * @param devh the handle.
 */
ZELVO_API void zelvo_free_devh(zelvo_device_handle *devh);

/* ------------------------------------------------------------------------ */
/* Event thread                                                              */
/* ------------------------------------------------------------------------ */

/**
 * @brief The body of the event thread: handles libusb events until the context's stop flag is set.
 * @param arg the zelvo_context.
 * @return NULL.
 */
ZELVO_API void *_zelvo_handle_events(void *arg);

/* ------------------------------------------------------------------------ */
/* Status interrupt handling                                                 */
/* ------------------------------------------------------------------------ */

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
/* Frame format table searches                                               */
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

#endif /* LIBZELVO_DESCRIPTORS_H */
