/*
 * Counts the calls in progress on one shared handle, so that a closer can detach it and sleep
 * until the count reaches zero. Borrowers use the handle outside the lock, which protects just the
 * pointer and the count.
 */
#include "zelvo_handle_guard.h"

void zelvo_handle_guard_init(zelvo_handle_guard *g) {
  g_mutex_init(&g->lock);
  g_cond_init(&g->idle);
  g->devh = NULL;
  g->borrowers = 0;
}

void zelvo_handle_guard_clear(zelvo_handle_guard *g) {
  g_cond_clear(&g->idle);
  g_mutex_clear(&g->lock);
}

zelvo_device_handle *zelvo_handle_guard_borrow(zelvo_handle_guard *g) {
  g_mutex_lock(&g->lock);
  zelvo_device_handle *devh = g->devh;
  if (devh) g->borrowers++;
  g_mutex_unlock(&g->lock);
  return devh;
}

void zelvo_handle_guard_return(zelvo_handle_guard *g) {
  g_mutex_lock(&g->lock);
  g_assert(g->borrowers > 0);
  if (--g->borrowers == 0) g_cond_broadcast(&g->idle);
  g_mutex_unlock(&g->lock);
}

void zelvo_handle_guard_set(zelvo_handle_guard *g, zelvo_device_handle *devh) {
  g_mutex_lock(&g->lock);
  g->devh = devh;
  g_mutex_unlock(&g->lock);
}

zelvo_device_handle *zelvo_handle_guard_take(zelvo_handle_guard *g) {
  g_mutex_lock(&g->lock);
  zelvo_device_handle *devh = g->devh;
  /* Cleared before waiting, because the wait releases the lock: later borrows then get NULL and
     cannot raise the count. */
  g->devh = NULL;
  while (g->borrowers > 0) g_cond_wait(&g->idle, &g->lock);
  g_mutex_unlock(&g->lock);
  return devh;
}
