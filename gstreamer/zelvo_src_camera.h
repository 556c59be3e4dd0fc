/* zelvosrc's camera, opened on NULL->READY and closed on READY->NULL. */
#ifndef ZELVO_SRC_CAMERA_H
#define ZELVO_SRC_CAMERA_H

#include "gstzelvosrc.h"

G_BEGIN_DECLS

/* Opens the camera that the element's properties choose (serial and ids, else
 * device-index) and hands it to self->device; returns it, or NULL after
 * posting the one error that says why (no camera, in use, access denied). */
zelvo_device_handle *zelvo_src_open_camera(GstZelvoSrc *self);
/* Closes the camera once no borrower of self->device holds it, then the
 * library context. */
void zelvo_src_close_camera(GstZelvoSrc *self);

G_END_DECLS

#endif
