// The platform layer's contract: events with Win32 meanings, threads, the
// clock and the failure switches.
#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel.h"
#include "platform/ovx.h"
#include "test_support.h"

using namespace quorvex;

namespace {

// Closes the event when the scope ends, also when a failed ASSERT returns from the test early.
struct EventCloser {
    kernel::EventHandle event;
    ~EventCloser() { kernel::EventClose(event); }
};

TEST(Event, AutoResetSignalEndsExactlyOneWaitAndDoesNotAccumulate) {
    EventCloser e{kernel::EventCreate(false, false)};
    ASSERT_NE(e.event, nullptr);
    // A timeout of 0 only polls, so these checks read the state without blocking.
    EXPECT_EQ(kernel::EventWait(e.event, 0), kernel::kWaitTimeout);
    kernel::EventSet(e.event);
    kernel::EventSet(e.event);  // merges with the first
    EXPECT_EQ(kernel::EventWait(e.event, 0), kernel::kWaitSignalled);
    // Two sets left one signal, and the wait above consumed it; a counting event would pass here a
    // second time.
    EXPECT_EQ(kernel::EventWait(e.event, 0), kernel::kWaitTimeout);
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
    EventCloser e{kernel::EventCreate(true, true)};
    EXPECT_EQ(kernel::EventWait(e.event, 0), kernel::kWaitSignalled);
    // The wait before this one must not have consumed the signal, or this unlimited wait would
    // hang the test.
    EXPECT_EQ(kernel::EventWait(e.event, kernel::kInfinite), kernel::kWaitSignalled);
    kernel::EventReset(e.event);
    EXPECT_EQ(kernel::EventWait(e.event, 0), kernel::kWaitTimeout);
}

TEST(Event, TimedWaitNeverReturnsEarly) {
    EventCloser e{kernel::EventCreate(false, false)};
    const int64_t start = OVX_TimeNow();
    EXPECT_EQ(kernel::EventWait(e.event, 30), kernel::kWaitTimeout);
    // The wait is given in milliseconds and the clock counts microseconds, so 30 becomes 30 *
    // 1000. There is no upper bound, since a loaded host may wake the thread late.
    EXPECT_GE(OVX_TimeNow() - start, 30 * 1000);
}

TEST(Event, UnlimitedWaitIsEndedByASetFromAnotherThread) {
    for (bool manual : {false, true}) {
        EventCloser e{kernel::EventCreate(manual, false)};
        std::atomic<bool> woke{false};
        std::thread waiter([&] {
            EXPECT_EQ(kernel::EventWait(e.event, kernel::kInfinite), kernel::kWaitSignalled);
            woke = true;
        });
        // The set may come before the waiter has begun to wait. The signal then stays until that
        // wait takes it, so either order ends the thread.
        kernel::EventSet(e.event);
        waiter.join();
        EXPECT_TRUE(woke);
    }
}

TEST(Event, ManualResetSetWakesEveryWaiter) {
    EventCloser e{kernel::EventCreate(true, false)};
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            kernel::EventWait(e.event, kernel::kInfinite);
            woke++;
        });
    }
    // Waiters that arrive after the set still pass, because nothing resets the event. An
    // auto-reset event would release one of the four and leave the joins hanging.
    kernel::EventSet(e.event);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke, 4);
}

TEST(Event, NullEventWaitFails) { EXPECT_EQ(kernel::EventWait(nullptr, 0), kernel::kWaitFailed); }

TEST(Event, InjectedCreationFailureReportsItsError) {
    // Arms the first event creation under this guard to fail with error 1234.
    qt::FailGuard guard(fault::kEventCreate, 1, 1234);
    EXPECT_EQ(kernel::EventCreate(true, false), nullptr);
    EXPECT_EQ(kernel::LastError(), 1234u);
    EventCloser e{kernel::EventCreate(true, false)};  // only the armed one fails
    EXPECT_NE(e.event, nullptr);
}

TEST(Clock, ReadingsArePositiveAndNeverGoBack) {
    int64_t previous = OVX_TimeNow();
    EXPECT_GT(previous, 0);
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = OVX_TimeNow();
        // Equal readings are allowed, as two calls may fall within one clock tick.
        EXPECT_GE(now, previous);
        previous = now;
    }
}

uint32_t SetFlag(void* arg) {
    // The argument must point to a std::atomic<int> that outlives the thread.
    static_cast<std::atomic<int>*>(arg)->store(1);
    return 0;
}

TEST(Threads, CreateRunsTheRoutineAndWaitJoinsIt) {
    std::atomic<int> flag{0};
    OVX_ThreadHandle handle = OVX_Thread_Create(SetFlag, &flag, 0, 0, 0, 0);
    ASSERT_NE(handle, nullptr);
    OVX_Thread_Wait(handle);
    EXPECT_EQ(flag, 1);
}

TEST(Threads, InjectedCreationFailureReportsItsError) {
    qt::FailGuard guard(fault::kThreadCreate, 1, 11);
    std::atomic<int> flag{0};
    EXPECT_EQ(OVX_Thread_Create(SetFlag, &flag, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(OVX_GetLastError(), 11);
    // The refused creation must not have run the routine either.
    EXPECT_EQ(flag, 0);
}

TEST(Mutex, GuardsACounterAcrossThreads) {
    OVX_Mutex mutex;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                OVX_Guard guard(&mutex);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
}

// Some holders keep the lock across a yield, long enough for the others to
// give up spinning and sleep: the sleeping path and its wake-ups lose no
// update and leave no thread asleep.
TEST(Mutex, ContendedHoldersSleepAndAreWokenWithoutLosingUpdates) {
    OVX_Mutex mutex;
    long counter = 0;
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                OVX_Guard guard(&mutex);
                // The read and the write are kept apart so that a second holder let in during the
                // yield would have its increments overwritten, leaving the total short.
                const long seen = counter;
                // Adding t staggers the yields: thread 0 yields at rounds 0, 64, 128, thread 3 at
                // 61, 125, 189.
                if ((i + t) % 64 == 0) std::this_thread::yield();
                counter = seen + 1;
            }
        });
    }
    // A lost wake-up shows here as a join that never returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, long(kThreads) * kRounds);
}

}  // namespace
