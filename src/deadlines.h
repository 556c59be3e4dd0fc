// Deadlines of a context's event thread: work that must wait for a moment
// without blocking the thread that all of the context's cameras share (the
// pause before a halted endpoint is cleared again). Armed from any thread;
// fired on the library's event thread after the event round in which they
// come due, which waits no longer than the earliest of them.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "lock.h"

namespace zelvo {

struct deadline {
  int64_t due_ns;  // CLOCK_MONOTONIC
  void (*fire)(void *owner);
  void *owner;
  deadline *prev, *next;
  uint8_t armed;
};

struct deadline_list {
  mutex lock;
  deadline *armed GUARDED_BY(lock);
  // How many are armed: written under the lock, read atomically, so that an
  // event round without deadlines costs one load.
  int32_t armed_count;
};

// Arms `d` to fire at `due_ns`, or sooner when it is armed for earlier.
void arm_deadline(deadline_list &list, deadline &d, int64_t due_ns);
// An armed `d` fires at once; true when it was armed (the event thread may
// then have to be woken to see it).
bool hasten_deadline(deadline_list &list, deadline &d);
// Removes `d` if it is armed.
void disarm_deadline(deadline_list &list, deadline &d);
// How long the event thread may wait for events before the earliest
// deadline: `longest` when none is armed.
timeval wait_before_deadlines(deadline_list &list, timeval longest);
// Fires every deadline that is due, each taken off the list first.
void fire_due_deadlines(deadline_list &list);

}  // namespace zelvo
