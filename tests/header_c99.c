/* The public header must stay usable from plain C99, the typed controls
 * generated from their table included. */
#include <libzelvo/libzelvo.h>

/* C checks these initialisers against the prototypes. */
zelvo_error (*const zelvo_c99_get_zoom_abs)(zelvo_device_handle *, uint16_t *, zelvo_req_code) = zelvo_get_zoom_abs;
zelvo_error (*const zelvo_c99_set_pantilt_rel)(zelvo_device_handle *, int8_t, uint8_t, int8_t,
                                               uint8_t) = zelvo_set_pantilt_rel;
zelvo_error (*const zelvo_c99_get_input_select)(zelvo_device_handle *, uint8_t *,
                                                zelvo_req_code) = zelvo_get_input_select;
