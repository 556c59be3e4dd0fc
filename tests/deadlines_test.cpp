// The event thread's deadlines on their own: which one comes first, how
// long a round may wait for it, what fires when, and a deadline that its own
// work arms again.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "deadlines.h"
#include "monotonic.h"

namespace {

// Deadlines count in nanoseconds, so 500 * kMs is half a second.
constexpr int64_t kMs = 1000000;

struct fired_log {
  std::vector<int> order;
};

// The log and the list are borrowed from the fixture. The deadline points back at this object, so
// it must not move or go away while armed.
struct owner {
  fired_log *log;
  int id;
  zelvo::deadline d;
  zelvo::deadline_list *list;
  int64_t rearm_ns;  // armed again this far ahead when it fires (0: not)
  static void fire(void *p) {
    auto *o = static_cast<owner *>(p);
    o->log->order.push_back(o->id);
    // Arms the deadline from inside its own work, so firing must leave the list usable for that
    // call.
    if (o->rearm_ns) zelvo::arm_deadline(*o->list, o->d, zelvo::monotonic_ns() + o->rearm_ns);
  }
};

class Deadlines : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(list_.lock.init()); }
  void TearDown() override {
    // Runs for armed and unarmed deadlines alike, and before the lock goes away, so the list keeps
    // no pointer into owners_.
    for (owner &o : owners_) zelvo::disarm_deadline(list_, o.d);
    list_.lock.destroy();
  }
  owner &make(int id, int64_t rearm_ns = 0) {
    owners_.push_back(owner{&log_, id, {}, &list_, rearm_ns});
    // The back pointer is set on the stored element, not on the temporary that was copied in.
    owner &o = owners_.back();
    o.d.fire = owner::fire;
    o.d.owner = &o;
    return o;
  }
  static int64_t us_of(timeval tv) { return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec; }

  zelvo::deadline_list list_{};
  fired_log log_;
  std::deque<owner> owners_;  // stable addresses: each deadline points at its owner
};

TEST_F(Deadlines, RoundsWaitForTheEarliestAndOnlyDueOnesFire) {
  owner &late = make(1), &early = make(2), &unarmed = make(3);
  (void)unarmed;
  const timeval longest{60, 0};
  EXPECT_EQ(us_of(zelvo::wait_before_deadlines(list_, longest)), us_of(longest)) << "nothing armed";

  const int64_t now = zelvo::monotonic_ns();
  zelvo::arm_deadline(list_, late.d, now + 500 * kMs);
  zelvo::arm_deadline(list_, early.d, now + 200 * kMs);
  const int64_t wait_us = us_of(zelvo::wait_before_deadlines(list_, longest));
  // Up to 100 ms may pass between reading the clock and this call before the check fails.
  EXPECT_GT(wait_us, 100000);
  EXPECT_LE(wait_us, 200000) << "waits no longer than the earliest";

  // Armed again for later: the earlier time stands.
  zelvo::arm_deadline(list_, early.d, now + 900 * kMs);
  EXPECT_LE(us_of(zelvo::wait_before_deadlines(list_, longest)), 200000);

  zelvo::fire_due_deadlines(list_);
  EXPECT_TRUE(log_.order.empty()) << "nothing is due yet";

  EXPECT_TRUE(zelvo::hasten_deadline(list_, late.d));
  // Hastening makes the deadline due at once, so the round doesn't wait although it was set 500 ms
  // ahead.
  EXPECT_EQ(us_of(zelvo::wait_before_deadlines(list_, longest)), 0);
  zelvo::fire_due_deadlines(list_);
  // The other deadline is still about 200 ms away and stays armed.
  EXPECT_EQ(log_.order, std::vector<int>{1});
  EXPECT_FALSE(zelvo::hasten_deadline(list_, late.d)) << "a fired deadline is no longer armed";

  zelvo::disarm_deadline(list_, early.d);
  EXPECT_EQ(us_of(zelvo::wait_before_deadlines(list_, longest)), us_of(longest));
  EXPECT_FALSE(zelvo::hasten_deadline(list_, unarmed.d));
}

TEST_F(Deadlines, WorkThatArmsItsDeadlineAgainFiresOncePerRound) {
  owner &again = make(7, 300 * kMs);
  // Time 0 has already passed on the monotonic clock, so the next round fires it.
  zelvo::arm_deadline(list_, again.d, 0);
  zelvo::fire_due_deadlines(list_);
  EXPECT_EQ(log_.order, std::vector<int>{7});
  const int64_t wait_us = us_of(zelvo::wait_before_deadlines(list_, timeval{60, 0}));
  EXPECT_GT(wait_us, 200000) << "armed again for later by its own work";
  // The new deadline is 300 ms ahead, so this round finds nothing due and the log keeps one entry.
  zelvo::fire_due_deadlines(list_);
  EXPECT_EQ(log_.order.size(), 1u);
}

}  // namespace
