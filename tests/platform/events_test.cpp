/*
 * Checks, under an empty simulator, that an event created manual-reset and unset stays signalled
 * through repeated zero-time waits until reset_event clears it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "pavo/platform/events.h"
#include "pavo/platform/handles.h"
#include "pavo/sim/sim.h"

namespace pp = pavo::platform;

TEST(Events, ManualResetStaysSetUntilReset) {
    pavo::sim::activate_empty(0.001);
    pp::UniqueHandle event;
    pp::Handle h = pp::kNoHandle;
    ASSERT_EQ(pp::create_event(true, false, h), 0u);
    event.reset(h);
    EXPECT_EQ(pp::wait_for(h, 0), pp::WaitResult::timeout);
    ASSERT_EQ(pp::set_event(h), 0u);
    EXPECT_EQ(pp::wait_for(h, 0), pp::WaitResult::signaled);
    EXPECT_EQ(pp::wait_for(h, 0), pp::WaitResult::signaled);
    ASSERT_EQ(pp::reset_event(h), 0u);
    // Once reset, even a long wait times out.
    EXPECT_EQ(pp::wait_for(h, 1000), pp::WaitResult::timeout);
}
