// The quirk table: per-device fixes as data, one row per device, and the
// lookup that gives a handle its bits at open. The engine tests the bits, never
// a vendor or product id.
//
// Built-in rows come only from public reports of the devices' behaviour.
#include "internal.h"
#include "lock.h"

namespace {

constexpr uint16_t kAnyRelease = 0xFFFF;

const zelvo_quirk kBuiltIn[] = {
    // AVerMedia X'tra Go GC515: states bcdUVC 1.50 in its descriptors but
    // answers probe and commit with 34-byte UVC 1.1 blocks (linux-media
    // 2026-09-11, "media: uvcvideo: Force UVC version for Avermedia GC515").
    {0x07ca, 0x1515, 0x0000, kAnyRelease, ZELVO_QUIRK_FORCE_UVC_VERSION, 0x0110},
};

constexpr size_t kMaxAdded = 64;
zelvo::mutex added_lock;
zelvo_quirk added[kMaxAdded] GUARDED_BY(added_lock);
size_t added_count GUARDED_BY(added_lock) = 0;

bool matches(const zelvo_quirk &row, uint16_t vid, uint16_t pid, uint16_t bcd) {
  return row.idVendor == vid && row.idProduct == pid && bcd >= row.bcdDevice_min && bcd <= row.bcdDevice_max;
}

bool valid_version(uint16_t bcd) { return bcd == 0x0100 || bcd == 0x0110 || bcd == 0x0150; }

void take(const zelvo_quirk &row, zelvo::quirk_match &m, bool &have_version) {
  m.quirks |= row.quirks;
  if ((row.quirks & ZELVO_QUIRK_FORCE_UVC_VERSION) && !have_version) {
    m.forced_uvc = row.forced_uvc;
    have_version = true;
  }
}

}  // namespace

namespace zelvo {

quirk_match find_quirks(uint16_t vid, uint16_t pid, uint16_t bcd_device) {
  quirk_match m{ZELVO_QUIRK_PAYLOAD_SIZE_LOW16, 0};
  bool have_version = false;
  {
    scoped_lock hold(added_lock);
    for (size_t i = added_count; i-- > 0;)  // newest first
      if (matches(added[i], vid, pid, bcd_device)) take(added[i], m, have_version);
  }
  for (const zelvo_quirk &row : kBuiltIn)
    if (matches(row, vid, pid, bcd_device)) take(row, m, have_version);
  return m;
}

uint16_t effective_uvc(const zelvo_device_handle *devh) {
  if ((devh->quirks & ZELVO_QUIRK_FORCE_UVC_VERSION) && devh->forced_uvc) return devh->forced_uvc;
  return devh->description ? devh->description->control_interface.bcdUVC : 0;
}

uint32_t fixed_payload_size(const zelvo_device_handle *devh, uint32_t size) {
  if ((devh->quirks & ZELVO_QUIRK_PAYLOAD_SIZE_LOW16) && (size & 0xFFFF0000u) == 0xFFFF0000u) return size & 0xFFFFu;
  return size;
}

}  // namespace zelvo

extern "C" {

ZELVO_API zelvo_error zelvo_add_quirk(const zelvo_quirk *row) {
  if (!row || row->bcdDevice_min > row->bcdDevice_max) return ZELVO_ERROR_INVALID_PARAM;
  if ((row->quirks & ZELVO_QUIRK_FORCE_UVC_VERSION) && !valid_version(row->forced_uvc))
    return ZELVO_ERROR_INVALID_PARAM;
  zelvo::scoped_lock hold(added_lock);
  if (added_count >= kMaxAdded) return ZELVO_ERROR_NO_MEM;
  added[added_count++] = *row;
  return ZELVO_SUCCESS;
}

ZELVO_API uint32_t zelvo_get_quirks(zelvo_device_handle *devh) { return devh ? devh->quirks : 0; }

}  // extern "C"
