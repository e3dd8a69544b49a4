// The watchdog's own judgement of a call's age.
#include <gtest/gtest.h>

#include "fuzz/watchdog.h"

namespace fuzz {
namespace {

// The watchdog reads the clock, then looks at every slot; a call that began
// in between is younger than that reading, not four billion ms old.
TEST(Watchdog, ACallBegunAfterTheClockWasReadIsNotOverdue) {
    CallSlot slot("probe");
    const DWORD read = ::GetTickCount();
    while (::GetTickCount() == read) ::Sleep(1);
    slot.Begin("a call");
    DWORD elapsed = 0;
    EXPECT_FALSE(slot.OverdueSince(read, 10000, &elapsed)) << "elapsed " << elapsed;
    // A call really older than the bound is overdue, and one that has ended is not.
    EXPECT_TRUE(slot.OverdueSince(::GetTickCount() + 20000, 10000, &elapsed));
    EXPECT_GE(elapsed, 20000u);
    slot.End();
    EXPECT_FALSE(slot.OverdueSince(::GetTickCount() + 20000, 10000, &elapsed));
}

}  // namespace
}  // namespace fuzz
