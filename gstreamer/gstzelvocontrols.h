/* zelvosrc's camera controls as properties: one per field of every control
 * of the library's table and per V4L2 name, menus as enums, the default of
 * each meaning "leave the camera as it is", get-only controls read-only, and
 * the extra-controls structure. Values go through the library's checked
 * by-name calls. */
#ifndef GST_ZELVO_CONTROLS_H
#define GST_ZELVO_CONTROLS_H

#include "gstzelvosrc.h"

G_BEGIN_DECLS

/* The value of an integer control property that leaves the camera as it is. */
#define ZELVO_GST_CONTROL_UNSET G_MININT64

/* Installs the properties from `first_id` on, and extra-controls as `extra_id`. */
void zelvo_gst_install_controls(GObjectClass *klass, guint first_id, guint extra_id);
/* Set and get of those properties; FALSE for an id that is none of them. */
gboolean zelvo_gst_set_control_property(GstZelvoSrc *self, guint prop_id, const GValue *value);
gboolean zelvo_gst_get_control_property(GstZelvoSrc *self, guint prop_id, GValue *value);
/* Writes every value set so far on the camera that just opened. */
void zelvo_gst_apply_pending_controls(GstZelvoSrc *self, zelvo_device_handle *devh);
/* Sets a control by name (library or V4L2 name, or a property name) to a
 * number, as the property would; FALSE when no property has that name. */
gboolean zelvo_gst_set_control_by_name(GstZelvoSrc *self, const gchar *name, gint64 value);

G_END_DECLS

#endif
