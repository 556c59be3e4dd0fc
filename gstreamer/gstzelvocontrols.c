/* zelvosrc's control properties (see gstzelvocontrols.h). */
#include "gstzelvocontrols.h"

#include <string.h>

/* Turns the library's control tables into GObject properties and carries values between those
   properties and the camera. Class setup fills one array with a slot per control field, and a
   slot's index gives both its property id and its key in the element's table of pending values.
   Setting a property, a colour balance channel or an extra-controls entry ends in the same path:
   the value is stored under the object lock, then written if a camera can be borrowed. Values
   stored earlier are replayed when a camera opens. Reads prefer the camera and fall back to the
   stored value. */
GST_DEBUG_CATEGORY_EXTERN(zelvo_src_debug);
#define GST_CAT_DEFAULT zelvo_src_debug

/* One property per field of every control: the control's name with dashes
 * ("white-balance-temperature", "auto-exposure"), and for controls of several
 * fields the field's name after it ("pantilt-abs-pan"). */
typedef struct control_property {
  const zelvo_control_desc *desc;
  /* Index of this field both in desc->fields and in the value arrays passed to the library. */
  guint field;
  /* Decides the property's type, enum or int64, and with it the "unchanged" value: -1 for a menu,
     ZELVO_GST_CONTROL_UNSET otherwise. */
  gboolean is_menu;
  gchar *name, *blurb; /* the property's, kept for the life of the class */
} control_property;
static control_property *control_properties;
/* Slots filled so far; during installation it is also the index of the next free one. */
static guint control_property_count;
static guint first_control_id, extra_controls_id;

/* Menus: one field of named codes, or the auto-exposure mode (one bit at a time). */
static gboolean is_menu(const zelvo_control_desc *d) {
  /* An alias is judged by the row it stands for, so a V4L2 name of ae_mode becomes a menu as well. */
  const zelvo_control_desc *row = d->alias_of ? d->alias_of : d;
  return d->field_count == 1 && d->value_names && (!d->value_names_are_bits || strcmp(row->name, "ae_mode") == 0);
}

static const control_property *control_property_of(guint prop_id) {
  /* The first test must come first: the ids are unsigned, and a smaller prop_id would wrap in the
     subtraction. With a first id of 11, id 13 is slot 2 and id 10 gives NULL. */
  if (prop_id < first_control_id || prop_id - first_control_id >= control_property_count) return NULL;
  return &control_properties[prop_id - first_control_id];
}

/* Writes one field of a control, checked against the camera, keeping the
 * others as the camera has them. */
static void write_control_field(GstZelvoSrc *self, zelvo_device_handle *devh, const control_property *p,
                                gint64 value) {
  int64_t values[ZELVO_CONTROL_MAX_FIELDS] = {0};
  const size_t n = p->desc->field_count;
  /* The library takes all fields of a control at once, so the others are read first and sent back
     unchanged. A single field needs no read. If the read fails, nothing is written, as the other
     fields would go out as zeros. */
  zelvo_error r = n > 1 ? zelvo_get_control_value(devh, p->desc->name, values, n, ZELVO_GET_CUR) : ZELVO_SUCCESS;
  char why[256] = "";
  if (r == ZELVO_SUCCESS) {
    values[p->field] = value;
    r = zelvo_apply_control_value(devh, p->desc->name, values, n, NULL, why, sizeof why);
  }
  /* A refusal is posted as a warning and goes no further: callers are not told, and the pipeline
     keeps running. */
  if (r != ZELVO_SUCCESS)
    GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS, ("The camera refused %s: %s", p->name, why[0] ? why : zelvo_strerror(r)),
                        (NULL));
}

/* Kept before the camera is asked: a camera that opens meanwhile gets it
 * from zelvo_gst_apply_pending_controls, and so does the next one. */
static void set_control(GstZelvoSrc *self, const control_property *p, gint64 v) {
  /* The "unchanged" value is neither stored nor sent. */
  if (v == (p->is_menu ? -1 : ZELVO_GST_CONTROL_UNSET)) return;
  GST_OBJECT_LOCK(self);
  /* A second value for the same property replaces the first, which the table frees. The copy is
     needed because v lives on this call's stack. */
  g_hash_table_insert(self->pending_controls, GUINT_TO_POINTER(p - control_properties), g_memdup2(&v, sizeof v));
  GST_OBJECT_UNLOCK(self);
  /* Borrowed only after the object lock is released, so neither the camera transfer nor a posted
     warning runs under that lock. */
  zelvo_device_handle *devh = zelvo_handle_guard_borrow(&self->device);
  if (devh) {
    write_control_field(self, devh, p, v);
    zelvo_handle_guard_return(&self->device);
  }
}

/* The values set so far, on the camera that just opened. They are copied
 * first: the application may set more meanwhile. */
void zelvo_gst_apply_pending_controls(GstZelvoSrc *self, zelvo_device_handle *devh) {
  GST_OBJECT_LOCK(self);
  const guint n = g_hash_table_size(self->pending_controls);
  guint *indexes = g_new(guint, n ? n : 1);
  gint64 *values = g_new(gint64, n ? n : 1);
  GHashTableIter it;
  gpointer key, value;
  guint i = 0;
  g_hash_table_iter_init(&it, self->pending_controls);
  while (g_hash_table_iter_next(&it, &key, &value)) {
    indexes[i] = GPOINTER_TO_UINT(key);
    values[i++] = *(gint64 *)value;
  }
  GST_OBJECT_UNLOCK(self);
  /* Each write reports its own refusal, so one refused value does not keep the rest from the
     camera. */
  for (i = 0; i < n; i++) write_control_field(self, devh, &control_properties[indexes[i]], values[i]);
  g_free(indexes);
  g_free(values);
}

/* Brings library, V4L2 and property spellings to one form: "White_Balance Temperature" becomes
   "white-balance-temperature". The class lookup also finds properties that are not controls, such
   as "timeout"; their ids lie outside the array, so they give NULL. */
static const control_property *property_named(GstZelvoSrc *self, const gchar *name) {
  gchar *canonical = g_ascii_strdown(name, -1);
  g_strdelimit(canonical, "_ ", '-');
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(self), canonical);
  g_free(canonical);
  return pspec ? control_property_of(pspec->param_id) : NULL;
}

/* TRUE means that a writable control has this name, not that the camera took the value; with no
   camera open, the value just waits. */
gboolean zelvo_gst_set_control_by_name(GstZelvoSrc *self, const gchar *name, gint64 value) {
  const control_property *p = property_named(self, name);
  if (!p || p->desc->read_only) return FALSE;
  set_control(self, p, value);
  return TRUE;
}

/* extra-controls: each field a control by name, its value a number or a value name. */
static gboolean apply_extra_control(GQuark field, const GValue *value, gpointer user_data) {
  GstZelvoSrc *self = user_data;
  const gchar *name = g_quark_to_string(field);
  const control_property *p = property_named(self, name);
  if (!p || p->desc->read_only) {
    GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS, ("extra-controls: no writable control named %s", name), (NULL));
    /* TRUE keeps gst_structure_foreach going, so one bad entry is skipped with a warning and the
       later ones still apply. */
    return TRUE;
  }
  int64_t v = 0;
  if (G_VALUE_HOLDS_STRING(value)) {
    if (zelvo_control_value_by_name(p->desc->name, g_value_get_string(value), &v) != ZELVO_SUCCESS) {
      GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS,
                          ("extra-controls: %s has no value named %s", name, g_value_get_string(value)), (NULL));
      return TRUE;
    }
  } else {
    GValue as_int = G_VALUE_INIT;
    g_value_init(&as_int, G_TYPE_INT64);
    /* Accepts whatever type GLib can transform to int64, so an int 100 arrives as 100. */
    if (!g_value_transform(value, &as_int)) {
      GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS, ("extra-controls: %s wants a number or a value name", name),
                          (NULL));
      return TRUE;
    }
    v = g_value_get_int64(&as_int);
  }
  set_control(self, p, v);
  return TRUE;
}

gboolean zelvo_gst_set_control_property(GstZelvoSrc *self, guint prop_id, const GValue *value) {
  if (prop_id == extra_controls_id) {
    const GstStructure *s = gst_value_get_structure(value);
    GST_OBJECT_LOCK(self);
    if (self->extra_controls) gst_structure_free(self->extra_controls);
    self->extra_controls = s ? gst_structure_copy(s) : NULL;
    GST_OBJECT_UNLOCK(self);
    /* Runs after unlocking because set_control takes the same object lock, which is not recursive. */
    if (s) gst_structure_foreach(s, apply_extra_control, self);
    return TRUE;
  }
  const control_property *p = control_property_of(prop_id);
  if (!p) return FALSE;
  /* The getter has to match the type install_one gave the property: enum for menus, int64 for the
     others. */
  set_control(self, p, p->is_menu ? g_value_get_enum(value) : g_value_get_int64(value));
  return TRUE;
}

gboolean zelvo_gst_get_control_property(GstZelvoSrc *self, guint prop_id, GValue *value) {
  if (prop_id == extra_controls_id) {
    GST_OBJECT_LOCK(self);
    gst_value_set_structure(value, self->extra_controls);
    GST_OBJECT_UNLOCK(self);
    return TRUE;
  }
  const control_property *p = control_property_of(prop_id);
  if (!p) return FALSE;
  /* The camera's value while it is open, else what was set for it. */
  int64_t values[ZELVO_CONTROL_MAX_FIELDS] = {0};
  GST_OBJECT_LOCK(self);
  const gint64 *pending = g_hash_table_lookup(self->pending_controls, GUINT_TO_POINTER(p - control_properties));
  /* The stored number is copied out while the lock is held, since another thread may replace and
     free it afterwards. */
  gint64 v = pending ? *pending : p->is_menu ? -1 : ZELVO_GST_CONTROL_UNSET;
  GST_OBJECT_UNLOCK(self);
  zelvo_device_handle *devh = zelvo_handle_guard_borrow(&self->device);
  if (devh) {
    /* On a failed read v keeps the stored or "unchanged" value chosen above. */
    if (zelvo_get_control_value(devh, p->desc->name, values, p->desc->field_count, ZELVO_GET_CUR) == ZELVO_SUCCESS)
      v = values[p->field];
    zelvo_handle_guard_return(&self->device);
  }
  if (p->is_menu)
    g_value_set_enum(value, (gint)v);
  else
    g_value_set_int64(value, v);
  return TRUE;
}

static gchar *property_name(const zelvo_control_desc *desc, guint field) {
  gchar *name = desc->field_count > 1 ? g_strdup_printf("%s-%s", desc->name, desc->fields[field].name)
                                      : g_strdup(desc->name);
  g_strdelimit(name, "_", '-');
  return name;
}

/* The enum of a menu control: its value names as nicks (dashes for spaces), and
 * -1 "unchanged", the default, that leaves the camera's value. */
static GType menu_type(const zelvo_control_desc *d) {
  gchar *type_name = g_strdup_printf("GstZelvoSrc-%s", d->name);
  g_strdelimit(type_name, "_", '-');
  /* GType names are unique in the process, so a type already registered under this name is reused. */
  GType type = g_type_from_name(type_name);
  if (type) {
    g_free(type_name);
    return type;
  }
  /* Two extra entries: "unchanged" in front and the zeroed terminator GLib looks for at the end.
     Three value names make five entries. */
  GEnumValue *values = g_new0(GEnumValue, d->value_name_count + 2); /* kept: the type refers to them */
  values[0] = (GEnumValue){-1, "Leave the camera's value", "unchanged"};
  for (size_t i = 0; i < d->value_name_count; i++) {
    gchar *nick = g_ascii_strdown(d->value_names[i].name, -1);
    g_strdelimit(nick, " ", '-');
    values[i + 1] = (GEnumValue){(gint)d->value_names[i].value, d->value_names[i].name, nick};
  }
  type = g_enum_register_static(type_name, values); /* keeps `values`, copies the name */
  g_free(type_name);
  return type;
}

static void install_one(GObjectClass *klass, const zelvo_control_desc *desc, guint field) {
  const zelvo_control_field_desc *f = &desc->fields[field];
  control_property *p = &control_properties[control_property_count];
  p->desc = desc;
  p->field = field;
  p->is_menu = is_menu(desc);
  p->name = property_name(desc, field);
  const char *alias_note = desc->alias_of ? " (V4L2 name of " : "";
  p->blurb = g_strdup_printf("Camera control %s%s%s%s%s%s%s%s%s", desc->name, desc->field_count > 1 ? ", " : "",
                             desc->field_count > 1 ? f->name : "", *f->unit ? " in " : "", f->unit, alias_note,
                             desc->alias_of ? desc->alias_of->name : "", desc->alias_of ? ")" : "",
                             desc->read_only ? "" : "; values are checked against the camera, the default leaves "
                                                    "its value");
  /* G_PARAM_STATIC_STRINGS makes GObject keep the pointers without copying, so name and blurb must
     never be freed while the class exists. */
  const GParamFlags flags = (desc->read_only ? G_PARAM_READABLE : G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING) |
                            G_PARAM_STATIC_STRINGS;
  GParamSpec *spec;
  if (p->is_menu) {
    spec = g_param_spec_enum(p->name, p->name, p->blurb, menu_type(desc), -1, flags);
  } else {
    const int bits = f->width * 8;
    /* A one-byte field ends at 127 if signed and 255 if unsigned. An unsigned eight-byte field is
       capped at G_MAXINT64, because the property is a signed 64-bit number and the shift would not
       fit. */
    const gint64 max = f->is_signed ? ((gint64)1 << (bits - 1)) - 1 : (bits >= 63 ? G_MAXINT64 : ((gint64)1 << bits) - 1);
    /* The lowest number stands for "leave the camera's value". */
    spec = g_param_spec_int64(p->name, p->name, p->blurb, ZELVO_GST_CONTROL_UNSET, max, ZELVO_GST_CONTROL_UNSET, flags);
  }
  g_object_class_install_property(klass, first_control_id + control_property_count, spec);
  /* Raised last, since the slot and the property id above both come from the old count. */
  control_property_count++;
}

void zelvo_gst_install_controls(GObjectClass *klass, guint first_id, guint extra_id) {
  /* Both ids must be set before the first install_one, which numbers the properties from
     first_control_id. */
  first_control_id = first_id;
  extra_controls_id = extra_id;
  size_t n = 0, aliases = 0;
  const zelvo_control_desc *table = zelvo_control_descs(&n);
  const zelvo_control_desc *alias_table = zelvo_control_aliases(&aliases);
  guint count = 0;
  /* Counts fields, not controls, to size the array exactly: controls of one and two fields plus a
     one-field alias need four slots, with ids first_id to first_id + 3. */
  for (size_t i = 0; i < n; i++) count += table[i].field_count;
  for (size_t i = 0; i < aliases; i++) count += alias_table[i].field_count;
  control_properties = g_new0(control_property, count);
  for (size_t i = 0; i < n; i++)
    for (guint f = 0; f < table[i].field_count; f++) install_one(klass, &table[i], f);
  /* Aliases follow the library's controls and get slots of their own, so a value set through an
     alias is stored apart from one set through the control's own name. */
  for (size_t i = 0; i < aliases; i++)
    for (guint f = 0; f < alias_table[i].field_count; f++) install_one(klass, &alias_table[i], f);
  g_object_class_install_property(
      klass, extra_id,
      g_param_spec_boxed("extra-controls", "Extra controls",
                         "Controls to set, by library or V4L2 name: \"c,brightness=100,auto_exposure=1\"; values are "
                         "numbers or value names",
                         GST_TYPE_STRUCTURE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
}
