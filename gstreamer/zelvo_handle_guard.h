/* The element's open camera, shared by the streaming thread, the
 * application's threads (control properties, caps queries) and the state
 * changes that open and close it. A caller borrows the handle and gives it
 * back; the close takes it away and waits until no one holds it any more, so
 * no call ever uses a handle that zelvo_close freed. */
#ifndef ZELVO_HANDLE_GUARD_H
#define ZELVO_HANDLE_GUARD_H

#include <glib.h>
#include <libzelvo/libzelvo.h>

G_BEGIN_DECLS

typedef struct zelvo_handle_guard {
  GMutex lock;
  GCond idle;                 /* signalled when the last borrower gives the handle back */
  zelvo_device_handle *devh;  /* guarded by lock; NULL while no camera is open */
  guint borrowers;            /* guarded by lock */
} zelvo_handle_guard;

void zelvo_handle_guard_init(zelvo_handle_guard *g);
void zelvo_handle_guard_clear(zelvo_handle_guard *g);
/* The open handle, for the caller alone to give back with
 * zelvo_handle_guard_return; NULL (nothing to give back) while closed. */
zelvo_device_handle *zelvo_handle_guard_borrow(zelvo_handle_guard *g);
void zelvo_handle_guard_return(zelvo_handle_guard *g);
/* Hands a newly opened handle over. */
void zelvo_handle_guard_set(zelvo_handle_guard *g, zelvo_device_handle *devh);
/* Takes the handle away (NULL when none was open) once no borrower holds it
 * any more: new borrowers get NULL at once, and the caller may close it.
 * A borrower waits at most its request's time limit on a silent camera. */
zelvo_device_handle *zelvo_handle_guard_take(zelvo_handle_guard *g);

G_END_DECLS

#endif
