// Deadlines of a context's event thread: see deadlines.h.
#include "deadlines.h"

#include "list.h"
#include "monotonic.h"

namespace zelvo {

namespace {

void unlink(deadline_list &list, deadline &d) REQUIRES(list.lock) {
  list_unlink(list.armed, &d);
  d.armed = 0;
  __atomic_fetch_sub(&list.armed_count, 1, __ATOMIC_RELEASE);
}

bool none_armed(const deadline_list &list) { return __atomic_load_n(&list.armed_count, __ATOMIC_ACQUIRE) == 0; }

}  // namespace

void arm_deadline(deadline_list &list, deadline &d, int64_t due_ns) {
  scoped_lock guard(list.lock);
  if (d.armed) {
    // Arming again can only bring the time forward: due at 500 and asked for 800 it stays 500,
    // asked for 300 it becomes 300. The node is already linked, so it must not be appended twice.
    if (due_ns < d.due_ns) d.due_ns = due_ns;
    return;
  }
  d.due_ns = due_ns;
  d.armed = 1;
  list_append(list.armed, &d);
  __atomic_fetch_add(&list.armed_count, 1, __ATOMIC_RELEASE);
}

bool hasten_deadline(deadline_list &list, deadline &d) {
  scoped_lock guard(list.lock);
  if (!d.armed) return false;
  // Zero is at or before any clock reading here, so wait_before_deadlines() returns no wait and
  // the next fire_due_deadlines() picks it.
  d.due_ns = 0;
  return true;
}

void disarm_deadline(deadline_list &list, deadline &d) {
  scoped_lock guard(list.lock);
  if (d.armed) unlink(list, d);
}

timeval wait_before_deadlines(deadline_list &list, timeval longest) {
  if (none_armed(list)) return longest;
  const int64_t now_ns = monotonic_ns();
  const int64_t longest_ns = int64_t(longest.tv_sec) * 1000000000 + int64_t(longest.tv_usec) * 1000;
  int64_t wait_ns = longest_ns;
  {
    scoped_lock guard(list.lock);
    // The list is in arming order, not by due time, so the walk covers all of it. An overdue entry
    // gives a negative rest, which becomes a wait of 0.
    for (deadline *d = list.armed; d; d = d->next) {
      const int64_t left = d->due_ns - now_ns;
      if (left < wait_ns) wait_ns = left < 0 ? 0 : left;
    }
  }
  // Rounded up: a wait that ends a little early would come back for nothing.
  const int64_t us = (wait_ns + 999) / 1000;
  return timeval{time_t(us / 1000000), suseconds_t(us % 1000000)};
}

void fire_due_deadlines(deadline_list &list) {
  if (none_armed(list)) return;
  // Read once for the whole call: a deadline that its own fire() arms again for a later moment is
  // left for another round, and the loop ends.
  const int64_t now_ns = monotonic_ns();
  for (;;) {
    deadline *due = nullptr;
    {
      scoped_lock guard(list.lock);
      for (deadline *d = list.armed; d && !due; d = d->next)
        if (d->due_ns <= now_ns) due = d;
      if (!due) return;
      // Unlinked before it fires, so that arming it from fire() sets a fresh due time instead of
      // being merged with the old one.
      unlink(list, *due);
    }
    // Without the lock: the owner's work may arm it again.
    due->fire(due->owner);
  }
}

}  // namespace zelvo
