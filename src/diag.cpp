// Diagnostic printing of a device's description, its frame formats and a
// stream control block, as plain text for a human.
#include <cstring>

#include "internal.h"
#include "list.h"

namespace {

// Frames per second of an interval in 100 ns units. A device may report an
// interval of 0; its rate prints as 0 rather than dividing by zero.
int rate_of(uint32_t interval) { return interval ? int(10000000u / interval) : 0; }

// The two layouts of the format listing: the full diagnostic indents with
// tabs, the frame format listing with blanks. The fields are the same.
struct format_layout {
  // These strings go to fprintf as format strings chosen at run time, so their conversions must
  // match, in number, order and type, the arguments that print_format and print_frame pass. A
  // field added to one layout needs the same conversion in the other and a new argument in the
  // shared call.
  const char *format_head;
  const char *format_tail;
  const char *frame;
  const char *discrete;
  const char *continuous;
  const char *step;
  // Still image sizes are listed only when this is set; print_still_frame has its tabs built in
  // and takes no layout.
  bool still_frames;
  const char *format_indent;  // of the format's own lines
  const char *frame_indent;   // of a frame's lines
};

// The values are positional and follow the member order of format_layout. The first string ends
// after "GUID: " without a newline because print_format completes that line itself.
const format_layout diag_layout = {
    "\t%s(%d)\n\t\t  bits per pixel: %d\n\t\t  GUID: ",
    "\t\t  default frame: %d\n\t\t  aspect ratio: %dx%d\n\t\t  interlace flags: %02x\n\t\t  copy protect: %02x\n",
    "\t\t\tFrameDescriptor(%d)\n\t\t\t  capabilities: %02x\n\t\t\t  size: %dx%d\n\t\t\t  bit rate: %d-%d\n"
    "\t\t\t  max frame size: %d\n\t\t\t  default interval: 1/%d\n",
    "\t\t\t  interval[%d]: 1/%d\n",
    "\t\t\t  min interval[%d] = 1/%d\n\t\t\t  max interval[%d] = 1/%d\n",
    "\t\t\t  interval step[%d] = 1/%d\n",
    true,
    "\t\t  ",
    "\t\t\t  ",
};

// Same conversions in the same order as diag_layout, with only the leading whitespace changed.
// Adjacent literals without a comma between them join into one member, so a stray comma would
// shift every later member.
const format_layout frameformats_layout = {
    "         %s(%d)\n            bits per pixel: %d\n            GUID: ",
    "            default frame: %d\n            aspect ratio: %dx%d\n            interlace flags: %02x\n"
    "            copy protect: %02x\n",
    "               FrameDescriptor(%d)\n                  capabilities: %02x\n                  size: %dx%d\n"
    "                  bit rate: %d-%d\n                  max frame size: %d\n"
    "                  default interval: 1/%d\n",
    "                  interval[%d]: 1/%d\n",
    "                  min interval[%d] = 1/%d\n                  max interval[%d] = 1/%d\n",
    "                  interval step[%d] = 1/%d\n",
    false,
    "            ",
    "                  ",
};

// Null marks a subtype that print_format can't describe: it then prints just the number and skips
// the fields and frames. A new format subtype therefore needs a case here before its details
// appear.
const char *format_name(enum zelvo_vs_desc_subtype subtype) {
  switch (subtype) {
    case ZELVO_VS_FORMAT_UNCOMPRESSED: return "UncompressedFormat";
    case ZELVO_VS_FORMAT_MJPEG: return "MJPEGFormat";
    case ZELVO_VS_FORMAT_FRAME_BASED: return "FrameFormat";
    case ZELVO_VS_FORMAT_H264: return "H264Format";
    case ZELVO_VS_FORMAT_H264_SIMULCAST: return "H264SimulcastFormat";
    case ZELVO_VS_FORMAT_VP8: return "VP8Format";
    case ZELVO_VS_FORMAT_VP8_SIMULCAST: return "VP8SimulcastFormat";
    default: return nullptr;
  }
}

bool is_codec_format(enum zelvo_vs_desc_subtype subtype) {
  return subtype >= ZELVO_VS_FORMAT_H264 && subtype <= ZELVO_VS_FORMAT_VP8_SIMULCAST;
}

bool is_h264_format(enum zelvo_vs_desc_subtype subtype) {
  return subtype == ZELVO_VS_FORMAT_H264 || subtype == ZELVO_VS_FORMAT_H264_SIMULCAST;
}

// The codec fields of a frame, in the frame's indentation (that of its
// "size:" line), after the common ones.
void print_codec_frame(FILE *out, const zelvo_frame_desc *frame, const char *indent) {
  // The frame's own subtype decides here, not that of the format it is listed under.
  if (frame->bDescriptorSubtype == ZELVO_VS_FRAME_H264) {
    // wProfile packs two bytes: 0x640C prints as profile 100 with constraints 0c. The level is
    // stored as ten times its value, so 31 prints as 3.1.
    fprintf(out, "%sprofile: %d (constraints %02x)\n%slevel: %d.%d\n%ssample aspect ratio: %d:%d\n", indent,
            frame->wProfile >> 8, frame->wProfile & 0xFF, indent, frame->bLevelIDC / 10, frame->bLevelIDC % 10,
            indent, frame->wSARwidth, frame->wSARheight);
    fprintf(out, "%sconstrained toolset: %04x\n%sSVC capabilities: %08x\n%sMVC capabilities: %08x\n", indent,
            frame->wConstrainedToolset, indent, unsigned(frame->bmSVCCapabilities), indent,
            unsigned(frame->bmMVCCapabilities));
  } else if (frame->bDescriptorSubtype == ZELVO_VS_FRAME_VP8) {
    fprintf(out, "%sscalability capabilities: %08x\n", indent, unsigned(frame->bmScalabilityCapabilities));
  } else {
    // Frames of other subtypes have no codec lines at all, so they leave before the two fields
    // that both codecs share.
    return;
  }
  fprintf(out, "%susages: %08x\n%scodec capabilities: %04x\n", indent, unsigned(frame->bmSupportedUsages), indent,
          frame->bmCodecCapabilities);
}

void print_codec_format(FILE *out, const zelvo_format_desc *format, const char *indent) {
  // print_format calls this for every format it can name; those without codec fields end here and
  // print nothing.
  if (!is_codec_format(format->bDescriptorSubtype)) return;
  fprintf(out, "%smax codec config delay: %d\n%ssync frame types: %02x\n%sresolution scaling: %d\n", indent,
          format->bMaxCodecConfigDelay, indent, format->bmSupportedSyncFrameTypes, indent,
          format->bResolutionScaling);
  fprintf(out, "%srate control modes: %02x\n", indent, format->bmSupportedRateControlModes);
  if (is_h264_format(format->bDescriptorSubtype)) {
    fprintf(out, "%sslice modes: %02x\n%smax MB/s (x1000):", indent, format->bmSupportedSliceModes, indent);
    // Every element of the array is printed on the one line, zeros included.
    for (uint16_t mbs : format->wMaxMBperSec) fprintf(out, " %d", mbs);
    fprintf(out, "\n");
  } else {
    // VP8 formats use just the first element of the array that the H.264 branch prints in full.
    fprintf(out, "%spartitions: %d\n%smax MB/s (x1000): %d\n", indent, format->bSupportedPartitionCount, indent,
            format->wMaxMBperSec[0]);
  }
}

void print_frame(FILE *out, const zelvo_frame_desc *frame, const format_layout &layout) {
  // The default interval is shown as a whole frame rate with the remainder dropped: 333333 units
  // give 10000000 / 333333 = 30, printed as 1/30.
  fprintf(out, layout.frame, frame->bFrameIndex, frame->bmCapabilities, frame->wWidth, frame->wHeight,
          int(frame->dwMinBitRate), int(frame->dwMaxBitRate), int(frame->dwMaxVideoFrameBufferSize),
          rate_of(frame->dwDefaultFrameInterval));
  print_codec_frame(out, frame, layout.frame_indent);
  // A non-null list means the frame offers discrete intervals, and the min, max and step fields
  // are then not printed.
  if (frame->discrete_intervals) {
    int k = 0;
    // The list ends at its first 0, and the bracket shows the position from 0: 333333, 666666, 0
    // prints interval[0]: 1/30 and interval[1]: 1/15.
    for (const uint32_t *p = frame->discrete_intervals; *p; ++p, ++k) fprintf(out, layout.discrete, k, rate_of(*p));
    return;
  }
  // Here the bracket holds the raw interval in 100 ns units rather than a position, as in min
  // interval[333333] = 1/30.
  fprintf(out, layout.continuous, int(frame->dwMinFrameInterval), rate_of(frame->dwMinFrameInterval),
          int(frame->dwMaxFrameInterval), rate_of(frame->dwMaxFrameInterval));
  if (frame->dwFrameIntervalStep)
    fprintf(out, layout.step, int(frame->dwFrameIntervalStep), rate_of(frame->dwFrameIntervalStep));
}

void print_still_frame(FILE *out, const zelvo_still_frame_desc *still) {
  fprintf(out, "\t\t\tStillFrameDescriptor\n\t\t\t  bEndPointAddress: %02x\n", still->bEndpointAddress);
  // The number in parentheses is the index stored in the size record, repeated for width and
  // height so that the two lines can be paired.
  for (auto *size : zelvo::list_range(still->image_sizes))
    fprintf(out, "\t\t\t  wWidth(%d) = %d\n\t\t\t  wHeight(%d) = %d\n", size->size_index, size->wWidth,
            size->size_index, size->wHeight);
}

void print_format(FILE *out, const zelvo_format_desc *format, const format_layout &layout) {
  // Looked up before anything is printed, so an unknown subtype yields one line and no partial
  // entry.
  const char *name = format_name(format->bDescriptorSubtype);
  if (!name) {
    fprintf(out, "\t-UnknownFormat (%d)\n", int(format->bDescriptorSubtype));
    return;
  }
  fprintf(out, layout.format_head, name, format->bFormatIndex, format->bBitsPerPixel);
  // Bytes appear in stored order, two digits each and without separators, continuing the line that
  // format_head left open.
  for (uint8_t byte : format->guidFormat) fprintf(out, "%02x", byte);
  // The GUID as text up to its first zero byte; a GUID without one is
  // printed whole, never beyond its 16 bytes.
  char code[sizeof format->guidFormat + 1];
  std::memcpy(code, format->guidFormat, sizeof format->guidFormat);
  code[sizeof format->guidFormat] = '\0';
  // The width of 4 is a minimum: a code of two characters is padded with two blanks on the left, a
  // longer one is not cut.
  fprintf(out, "(%4s)\n", code);
  fprintf(out, layout.format_tail, format->bDefaultFrameIndex, format->bAspectRatioX, format->bAspectRatioY,
          format->bmInterlaceFlags, format->bCopyProtect);
  print_codec_format(out, format, layout.format_indent);
  for (auto *frame : zelvo::list_range(format->frames)) print_frame(out, frame, layout);
  if (layout.still_frames)
    for (auto *still : zelvo::list_range(format->still_frames)) print_still_frame(out, still);
}

// The checks run from the outside in, each guarding the next dereference. Both device reports call
// this first and rely on it to follow devh->description without further tests; a bcdUVC of 0
// counts as not configured.
bool configured(const zelvo_device_handle *devh) {
  return devh && devh->description && devh->description->control_interface.bcdUVC != 0;
}

}  // namespace

extern "C" {

ZELVO_API void zelvo_print_stream_ctrl(zelvo_stream_ctrl_block *ctrl, FILE *stream) {
  // A null stream selects stderr, whereas a null control block prints nothing.
  FILE *out = stream ? stream : stderr;
  if (!ctrl) return;
  fprintf(out, "bmHint: %04x\n", ctrl->bmHint);
  fprintf(out, "bFormatIndex: %d\n", ctrl->bFormatIndex);
  fprintf(out, "bFrameIndex: %d\n", ctrl->bFrameIndex);
  fprintf(out, "dwFrameInterval: %u\n", ctrl->dwFrameInterval);
  fprintf(out, "wKeyFrameRate: %d\n", ctrl->wKeyFrameRate);
  fprintf(out, "wPFrameRate: %d\n", ctrl->wPFrameRate);
  fprintf(out, "wCompQuality: %d\n", ctrl->wCompQuality);
  fprintf(out, "wCompWindowSize: %d\n", ctrl->wCompWindowSize);
  fprintf(out, "wDelay: %d\n", ctrl->wDelay);
  fprintf(out, "dwMaxVideoFrameSize: %u\n", ctrl->dwMaxVideoFrameSize);
  fprintf(out, "dwMaxPayloadTransferSize: %u\n", ctrl->dwMaxPayloadTransferSize);
  fprintf(out, "bInterfaceNumber: %d\n", ctrl->bInterfaceNumber);
  if (ctrl->bUsage) {  // a codec format's negotiation
    fprintf(out, "bUsage: %d\nbBitDepthLuma: %d\nbmSettings: %02x\nbMaxNumberOfRefFramesPlus1: %d\n",
            ctrl->bUsage, ctrl->bBitDepthLuma, ctrl->bmSettings, ctrl->bMaxNumberOfRefFramesPlus1);
    // The cast makes the argument match %llx on platforms where a 64-bit integer is a plain long.
    fprintf(out, "bmRateControlModes: %04x\nbmLayoutPerStream: %016llx\n", ctrl->bmRateControlModes,
            (unsigned long long)ctrl->bmLayoutPerStream);
  }
}

ZELVO_API void zelvo_print_diag(zelvo_device_handle *devh, FILE *stream) {
  FILE *out = stream ? stream : stderr;
  if (!configured(devh)) {
    fprintf(out, "zelvo_print_diag: Device not configured!\n");
    return;
  }
  zelvo_device_descriptor *desc = nullptr;
  if (devh->device && zelvo_get_device_descriptor(devh->device, &desc) == ZELVO_SUCCESS && desc) {
    fprintf(out, "DEVICE CONFIGURATION (%04x:%04x/%s) ---\n", desc->idVendor, desc->idProduct,
            desc->serial_number ? desc->serial_number : "[none]");
    zelvo_free_device_descriptor(desc);
  } else {
    // Keep the header's shape so the rest of the report reads the same.
    fprintf(out, "DEVICE CONFIGURATION (0000:0000/[unknown]) ---\n");
  }
  bool streaming;
  {
    zelvo::scoped_lock guard(devh->lock);
    streaming = devh->open_streams != nullptr;
  }
  fprintf(out, "Status: %s\n", streaming ? "streaming" : "idle");
  fprintf(out, "VideoControl:\n\tbcdUVC: 0x%04x\n", devh->description->control_interface.bcdUVC);
  for (auto *eu : zelvo::list_range(devh->description->control_interface.encoding_units))
    fprintf(out, "\tEncodingUnit(%d)\n\t\t  source: %d\n\t\t  controls: %06llx\n\t\t  runtime controls: %06llx\n",
            eu->bUnitID, eu->bSourceID, (unsigned long long)eu->bmControls,
            (unsigned long long)eu->bmControlsRuntime);
  int count = 0;
  for (auto *vs : zelvo::list_range(devh->description->streaming_interfaces)) {
    fprintf(out, "VideoStreaming(%d):\n\tbEndpointAddress: %d\n\tFormats:\n", ++count, vs->bEndpointAddress);
    for (auto *format : zelvo::list_range(vs->formats)) print_format(out, format, diag_layout);
  }
  fprintf(out, "END DEVICE CONFIGURATION\n");
}

ZELVO_API void zelvo_print_frameformats(zelvo_device_handle *devh) {
  // There is no stream parameter, so both this message and the listing go to stdout.
  if (!configured(devh)) {
    printf("zelvo_print_frameformats: Device not configured!\n");
    return;
  }
  for (auto *vs : zelvo::list_range(devh->description->streaming_interfaces))
    for (auto *format : zelvo::list_range(vs->formats)) print_format(stdout, format, frameformats_layout);
}

}  // extern "C"
