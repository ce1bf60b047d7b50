// The platform layer's contract: events with Win32 meanings, threads, the
// clock and the failure switches.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>
#endif

#include "platform/kernel.h"
#include "platform/ovx.h"
#include "test_support.h"

using namespace quorvex;

namespace {

struct EventCloser {
    kernel::EventHandle event;
    ~EventCloser() { kernel::EventClose(event); }
};

TEST(Event, AutoResetSignalEndsExactlyOneWaitAndDoesNotAccumulate) {
    EventCloser e{kernel::EventCreate(false, false)};
    ASSERT_NE(e.event, nullptr);
    EXPECT_EQ(kernel::EventWait(e.event, 0), kernel::kWaitTimeout);
    kernel::EventSet(e.event);
    kernel::EventSet(e.event);  // merges with the first
    EXPECT_EQ(kernel::EventWait(e.event, 0), kernel::kWaitSignalled);
    EXPECT_EQ(kernel::EventWait(e.event, 0), kernel::kWaitTimeout);
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
    EventCloser e{kernel::EventCreate(true, true)};
    EXPECT_EQ(kernel::EventWait(e.event, 0), kernel::kWaitSignalled);
    EXPECT_EQ(kernel::EventWait(e.event, kernel::kInfinite), kernel::kWaitSignalled);
    kernel::EventReset(e.event);
    EXPECT_EQ(kernel::EventWait(e.event, 0), kernel::kWaitTimeout);
}

TEST(Event, TimedWaitNeverReturnsEarly) {
    // 1 and 2 ms: shorter than a wait may spin before it sleeps would be
    // without its limit; 30 ms: a wait that sleeps.
    for (uint32_t milliseconds : {1u, 2u, 30u}) {
        EventCloser e{kernel::EventCreate(false, false)};
        const int64_t start = OVX_TimeNow();
        EXPECT_EQ(kernel::EventWait(e.event, milliseconds), kernel::kWaitTimeout);
        EXPECT_GE(OVX_TimeNow() - start, int64_t(milliseconds) * 1000) << milliseconds;
    }
}

// The microsecond clock reads what std::chrono::steady_clock reads, cut to
// whole microseconds; a due time is rounded up, so that a reading that has
// reached it lies at least the delay after the call on the steady clock,
// also for a delay of one microsecond or none (where cutting would lose up
// to a microsecond).
TEST(Clock, AReachedDueTimeIsNeverEarlyOnTheSteadyClock) {
    using Clock = std::chrono::steady_clock;
    for (int64_t microseconds : {0, 1, 2, 5}) {
        int early = 0;
        for (int round = 0; round < 2000; ++round) {
            const Clock::time_point started = Clock::now();
            const int64_t due = OVX_DueTimeAfter(microseconds);
            while (OVX_TimeNow() < due) {
            }
            const Clock::time_point reached = Clock::now();
            early += reached - started < std::chrono::microseconds(microseconds);
        }
        EXPECT_EQ(early, 0) << microseconds << " us";
    }
    // The same clock: a reading lies between two steady-clock readings taken
    // around it (+1 being the offset every reading carries).
    for (int round = 0; round < 1000; ++round) {
        const int64_t before = std::chrono::duration_cast<std::chrono::microseconds>(
                                   Clock::now().time_since_epoch()).count();
        const int64_t reading = OVX_TimeNow() - 1;
        const int64_t after = std::chrono::duration_cast<std::chrono::microseconds>(
                                  Clock::now().time_since_epoch()).count();
        ASSERT_LE(before, reading);
        ASSERT_LE(reading, after);
    }
}

// Two threads hand a token back and forth through two events, many times:
// the hand-overs land at every moment of the other side's wait (spinning,
// going to sleep, asleep), and every one of them ends exactly one wait.
TEST(Event, HandOversBetweenTwoThreadsEndEveryWaitOnce) {
    constexpr int kHandOvers = 20000;
    for (bool manual : {false, true}) {
        EventCloser ping{kernel::EventCreate(manual, false)};
        EventCloser pong{kernel::EventCreate(manual, false)};
        std::atomic<int> token{0};
        std::thread other([&] {
            for (int i = 0; i < kHandOvers; ++i) {
                ASSERT_EQ(kernel::EventWait(ping.event, kernel::kInfinite), kernel::kWaitSignalled);
                if (manual) kernel::EventReset(ping.event);
                ASSERT_EQ(token.exchange(2 * i + 2), 2 * i + 1);
                kernel::EventSet(pong.event);
            }
        });
        for (int i = 0; i < kHandOvers; ++i) {
            ASSERT_EQ(token.exchange(2 * i + 1), 2 * i);
            kernel::EventSet(ping.event);
            ASSERT_EQ(kernel::EventWait(pong.event, kernel::kInfinite), kernel::kWaitSignalled);
            if (manual) kernel::EventReset(pong.event);
        }
        other.join();
        EXPECT_EQ(token.load(), 2 * kHandOvers);
        EXPECT_EQ(kernel::EventWait(ping.event, 0), kernel::kWaitTimeout);
        EXPECT_EQ(kernel::EventWait(pong.event, 0), kernel::kWaitTimeout);
    }
}

TEST(Event, UnlimitedWaitIsEndedByASetFromAnotherThread) {
    for (bool manual : {false, true}) {
        EventCloser e{kernel::EventCreate(manual, false)};
        std::atomic<bool> woke{false};
        std::thread waiter([&] {
            EXPECT_EQ(kernel::EventWait(e.event, kernel::kInfinite), kernel::kWaitSignalled);
            woke = true;
        });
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
    kernel::EventSet(e.event);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke, 4);
}

// Several threads waiting on one auto-reset event, again and again: each
// signal ends one of their waits (a spinning or a sleeping one) and the next
// signal still reaches a sleeper, until every wait has ended; no signal is
// left over. A lost wake-up hangs the test.
TEST(Event, AutoResetSignalsEndTheWaitsOfSleepersOneByOne) {
    EventCloser e{kernel::EventCreate(false, false)};
    constexpr int kWaiters = 4;
    constexpr int kWaitsEach = 50;
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            for (int w = 0; w < kWaitsEach; ++w) {
                EXPECT_EQ(kernel::EventWait(e.event, kernel::kInfinite), kernel::kWaitSignalled);
                woke++;
            }
        });
    }
    for (int set = 1; set <= kWaiters * kWaitsEach; ++set) {
        kernel::EventSet(e.event);
        while (woke.load() < set) std::this_thread::yield();
        EXPECT_EQ(woke.load(), set);  // one signal, one wait
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(kernel::EventWait(e.event, 0), kernel::kWaitTimeout);
}

#if defined(__linux__)
int64_t ThreadCpuNanoseconds() {
    timespec time;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// A thread whose waits keep running into their time limit (nothing signals
// them in time) stops spinning before it sleeps: apart from the first few,
// its waits cost it no more CPU than sleeps of the same length, whether it
// may run on every CPU or on one only (where it never spins). Each case runs
// on a fresh thread, which has no spin history yet.
TEST(Event, WaitsThatKeepTimingOutDoNotSpin) {
    for (bool one_cpu : {false, true}) {
        std::thread waiter([one_cpu] {
            if (one_cpu) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(sched_getcpu(), &set);
                ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
            }
            EventCloser e{kernel::EventCreate(false, false)};
            constexpr int kWaits = 500;
            int64_t waiting = 0;
            int64_t sleeping = 0;
            for (int i = 0; i < kWaits; ++i) {
                int64_t start = ThreadCpuNanoseconds();
                ASSERT_EQ(kernel::EventWait(e.event, 1), kernel::kWaitTimeout);
                waiting += ThreadCpuNanoseconds() - start;
                start = ThreadCpuNanoseconds();
                const timespec millisecond{0, 1000000};
                nanosleep(&millisecond, nullptr);
                sleeping += ThreadCpuNanoseconds() - start;
            }
            // A spin before every sleep would cost 20 us of CPU per wait.
            EXPECT_LT(waiting - sleeping, kWaits * int64_t(8000)) << (one_cpu ? "one CPU" : "every CPU");
        });
        waiter.join();
    }
}
#endif

TEST(Event, NullEventWaitFails) { EXPECT_EQ(kernel::EventWait(nullptr, 0), kernel::kWaitFailed); }

TEST(Event, InjectedCreationFailureReportsItsError) {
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
        EXPECT_GE(now, previous);
        previous = now;
    }
}

uint32_t SetFlag(void* arg) {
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

#if defined(__linux__)
uint32_t ReadTimerSlack(void* slack) {
    *static_cast<long*>(slack) = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    return 0;
}

// Timed waits of the library's threads (a loop sleeping until a due time)
// end when asked, not up to the default 50 us later.
TEST(Threads, LibraryThreadsHaveTheFinestTimerSlack) {
    long slack = -1;
    OVX_ThreadHandle thread = OVX_Thread_Create(ReadTimerSlack, &slack, 0, 0, 0, 0);
    ASSERT_NE(thread, nullptr);
    OVX_Thread_Wait(thread);
    EXPECT_EQ(slack, 1);
}
#endif

TEST(Threads, InjectedCreationFailureReportsItsError) {
    qt::FailGuard guard(fault::kThreadCreate, 1, 11);
    std::atomic<int> flag{0};
    EXPECT_EQ(OVX_Thread_Create(SetFlag, &flag, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(OVX_GetLastError(), 11);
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
                const long seen = counter;
                if ((i + t) % 64 == 0) std::this_thread::yield();
                counter = seen + 1;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, long(kThreads) * kRounds);
}

}  // namespace
