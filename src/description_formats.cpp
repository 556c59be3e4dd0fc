// The frame format table: each format's GUID, family members and names, and
// the searches over it. Constant data; any thread may use it.
#include <cstring>

#include "internal.h"

namespace {

// The 12 bytes that follow the four-character code in the standard's GUIDs.
#define ZELVO_GUID_TAIL 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71

constexpr zelvo_frame_format any_children[] = {ZELVO_FRAME_FORMAT_UNCOMPRESSED, ZELVO_FRAME_FORMAT_COMPRESSED};
constexpr zelvo_frame_format uncompressed_children[] = {ZELVO_FRAME_FORMAT_YUYV,  ZELVO_FRAME_FORMAT_UYVY,
                                                        ZELVO_FRAME_FORMAT_GRAY8, ZELVO_FRAME_FORMAT_GRAY16,
                                                        ZELVO_FRAME_FORMAT_NV12,  ZELVO_FRAME_FORMAT_BGR};
constexpr zelvo_frame_format compressed_children[] = {ZELVO_FRAME_FORMAT_MJPEG, ZELVO_FRAME_FORMAT_H264,
                                                      ZELVO_FRAME_FORMAT_VP8, ZELVO_FRAME_FORMAT_HEVC};

template <size_t N>
constexpr int32_t count_of(const zelvo_frame_format (&)[N]) {
  return int32_t(N);
}

// RGB has no row: it is produced by the conversions only, never by a device.
constexpr zelvo_format_table_entry format_table[] = {
    {ZELVO_FRAME_FORMAT_ANY, {0}, count_of(any_children), any_children},
    {ZELVO_FRAME_FORMAT_UNCOMPRESSED, {0}, count_of(uncompressed_children), uncompressed_children},
    {ZELVO_FRAME_FORMAT_COMPRESSED, {0}, count_of(compressed_children), compressed_children},
    {ZELVO_FRAME_FORMAT_YUYV, {'Y', 'U', 'Y', '2', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_UYVY, {'U', 'Y', 'V', 'Y', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_BGR,
     {0x7d, 0xeb, 0x36, 0xe4, 0x4f, 0x52, 0xce, 0x11, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70},
     0,
     nullptr},
    // What the MJPEG format parser stores, as that descriptor has no GUID.
    {ZELVO_FRAME_FORMAT_MJPEG, {'M', 'J', 'P', 'G'}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_H264, {'H', '2', '6', '4', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_GRAY8, {'Y', '8', '0', '0', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_GRAY16, {'Y', '1', '6', ' ', ZELVO_GUID_TAIL}, 0, nullptr},
    // The Bayer patterns belong to no family: only a request for the
    // pattern itself finds them.
    {ZELVO_FRAME_FORMAT_BY8, {'B', 'Y', '8', ' ', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_BA81, {'B', 'A', '8', '1', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_GRBG, {'G', 'R', 'B', 'G', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_GBRG, {'G', 'B', 'R', 'G', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_RGGB, {'R', 'G', 'G', 'B', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_BGGR, {'B', 'G', 'G', 'R', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_NV12, {'N', 'V', '1', '2', ZELVO_GUID_TAIL}, 0, nullptr},
    // Also what the VP8 format parser stores, as the H.264 one stores the H.264 GUID.
    {ZELVO_FRAME_FORMAT_VP8, {'V', 'P', '8', '0', ZELVO_GUID_TAIL}, 0, nullptr},
    {ZELVO_FRAME_FORMAT_HEVC, {'H', 'E', 'V', 'C', ZELVO_GUID_TAIL}, 0, nullptr},
};

#undef ZELVO_GUID_TAIL

bool same_guid(const uint8_t a[16], const uint8_t b[16]) { return std::memcmp(a, b, 16) == 0; }

constexpr const zelvo_format_table_entry *row_of(zelvo_frame_format format) {
  for (const auto &entry : format_table)
    if (entry.frame_format == format) return &entry;
  return nullptr;
}

// The same by a format's bits, which may be any int a C caller passed.
// Compared as unsigned, so out-of-range values of either sign find nothing.
const zelvo_format_table_entry *entry_of(int32_t format) {
  if (uint32_t(format) >= uint32_t(ZELVO_FRAME_FORMAT_COUNT)) return nullptr;
  return row_of(zelvo_frame_format(format));
}

constexpr const char *kNoAliases[] = {nullptr};
constexpr const char *kYuyvAliases[] = {"yuy2", nullptr};
constexpr const char *kMjpegAliases[] = {"mjpg", nullptr};
constexpr const char *kGray8Aliases[] = {"gray", "y800", nullptr};
constexpr const char *kHevcAliases[] = {"h265", nullptr};

#define ZELVO_FORMAT_INFO_(format, name, aliases) {format, name, aliases, row_of(format)}
// By format value.
constexpr zelvo_format_info kFormatInfos[] = {
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_ANY, "any", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_UNCOMPRESSED, "uncompressed", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_COMPRESSED, "compressed", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_YUYV, "yuyv", kYuyvAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_UYVY, "uyvy", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_RGB, "rgb", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_BGR, "bgr", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_MJPEG, "mjpeg", kMjpegAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_H264, "h264", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_GRAY8, "gray8", kGray8Aliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_GRAY16, "gray16", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_BY8, "by8", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_BA81, "ba81", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_GRBG, "grbg", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_GBRG, "gbrg", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_RGGB, "rggb", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_BGGR, "bggr", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_NV12, "nv12", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_VP8, "vp8", kNoAliases),
    ZELVO_FORMAT_INFO_(ZELVO_FRAME_FORMAT_HEVC, "hevc", kHevcAliases),
};
#undef ZELVO_FORMAT_INFO_

constexpr size_t kFormatInfoCount = sizeof kFormatInfos / sizeof kFormatInfos[0];

constexpr bool infos_follow_the_enumeration() {
  if (kFormatInfoCount != size_t(ZELVO_FRAME_FORMAT_COUNT)) return false;
  for (size_t i = 0; i < kFormatInfoCount; ++i) {
    if (size_t(kFormatInfos[i].frame_format) != i) return false;
    // Every format but RGB comes from devices and has its GUID row.
    if ((kFormatInfos[i].entry == nullptr) != (kFormatInfos[i].frame_format == ZELVO_FRAME_FORMAT_RGB)) return false;
  }
  return true;
}
static_assert(infos_follow_the_enumeration(), "one name row per frame format, in enumeration order");

bool names_format(const zelvo_format_info &info, const char *name) {
  if (std::strcmp(info.name, name) == 0) return true;
  for (const char *const *alias = info.aliases; *alias; ++alias)
    if (std::strcmp(*alias, name) == 0) return true;
  return false;
}

}  // namespace

namespace zelvo {

uint8_t format_covers_guid(int32_t format, const uint8_t guid[16]) {
  const zelvo_format_table_entry *entry = entry_of(format);
  if (!entry || !guid) return 0;
  // A family covers what its members cover, never its own all-zero GUID, so a
  // format descriptor without a known GUID is never negotiated.
  if (entry->child_count == 0) return same_guid(entry->guid, guid);
  for (int32_t k = 0; k < entry->child_count; ++k)
    if (format_covers_guid(int32_t(entry->children[k]), guid)) return 1;
  return 0;
}

}  // namespace zelvo

extern "C" {

ZELVO_API const zelvo_format_table_entry *_get_format_entry(zelvo_frame_format format) {
  return entry_of(zelvo::enum_bits(format));
}

ZELVO_API uint8_t _format_covers_guid(zelvo_frame_format format, const uint8_t guid[16]) {
  return zelvo::format_covers_guid(zelvo::enum_bits(format), guid);
}

ZELVO_API zelvo_frame_format _format_from_guid(const uint8_t guid[16]) {
  if (!guid) return ZELVO_FRAME_FORMAT_ANY;
  for (uint32_t value = 0; value < ZELVO_FRAME_FORMAT_COUNT; ++value) {
    const zelvo_format_table_entry *entry = entry_of(int32_t(value));
    if (entry && entry->child_count == 0 && same_guid(entry->guid, guid)) return entry->frame_format;
  }
  return ZELVO_FRAME_FORMAT_ANY;
}

ZELVO_API zelvo_frame_format zelvo_get_frame_format(const zelvo_format_desc *format_desc) {
  return format_desc ? _format_from_guid(format_desc->guidFormat) : ZELVO_FRAME_FORMAT_ANY;
}

ZELVO_API uint8_t zelvo_frame_format_matches(zelvo_frame_format format, const zelvo_format_desc *format_desc) {
  return format_desc ? zelvo::format_covers_guid(zelvo::enum_bits(format), format_desc->guidFormat) : 0;
}

ZELVO_API const zelvo_format_info *zelvo_format_infos(size_t *count) {
  if (count) *count = kFormatInfoCount;
  return kFormatInfos;
}

ZELVO_API const zelvo_format_info *zelvo_format_info_by_name(const char *name) {
  if (!name) return nullptr;
  for (const zelvo_format_info &info : kFormatInfos)
    if (names_format(info, name)) return &info;
  return nullptr;
}

}  // extern "C"
