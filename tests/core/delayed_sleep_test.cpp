// A loop with delayed work sleeps until the due time itself where the
// platform's timed waits are precise: one wake-up per due time, never early,
// no passes with zero-length waits over the last millisecond. And the wait
// that does it, kernel::EventWaitUntil, on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <time.h>
#endif

#include "LoopPump.h"
#include "platform/kernel.h"
#include "platform/ovx.h"
#include "test_support.h"

namespace {

namespace kernel = quorvex::kernel;

// One due time; counts the passes (calls of RunImmediateTask).
class DueDelegate : public CLoopPump::Delegate {
public:
    explicit DueDelegate(int64_t due_time) : due(due_time) {}
    bool RunImmediateTask() override {
        ++passes;
        return false;
    }
    bool RunDelayedTask(int64_t* next_due) override {
        if (ran_at != 0) {
            *next_due = 0;
            return false;
        }
        const int64_t now = OVX_TimeNow();
        if (now < due) {
            *next_due = due;
            return false;
        }
        ran_at = now;
        *next_due = 0;
        return true;
    }
    bool RunIdleTask() override { return false; }
    bool CanStop() override { return ran_at != 0; }

    const int64_t due;
    int64_t ran_at = 0;
    int passes = 0;
};

struct PumpRef {
    CLoopPump* pump;
    ~PumpRef() { pump->Release(); }
    CLoopPump* operator->() { return pump; }
};

TEST(PreciseSleep, ThePumpSleepsUntilADueTimeAndWakesOnceNeverEarly) {
    if (!kernel::kPreciseTimedWaits) GTEST_SKIP() << "timed waits count in milliseconds here";
    // Less than a millisecond, a fraction above whole milliseconds, and more.
    for (const int64_t offset : {300, 1500, 2500, 10000}) {
        SCOPED_TRACE(offset);
        PumpRef pump{new CLoopPumpDefault};
        DueDelegate delegate(OVX_TimeNow() + offset);
        pump->Stop(false);  // its signal ends the first sleep at once
        pump->Run(&delegate);
        ASSERT_NE(delegate.ran_at, 0);
        EXPECT_GE(delegate.ran_at, delegate.due);
        EXPECT_LT(delegate.ran_at - delegate.due, 200 * 1000);
        // The first pass, the one after the stop's signal, the one that runs
        // the due work and the last; a spurious end of the sleep may add one
        // or two. Passes with zero-length waits would count in hundreds.
        EXPECT_LE(delegate.passes, 8);
    }
}

#if defined(__linux__)
int64_t ThreadCpuMicroseconds() {
    timespec cpu;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return int64_t(cpu.tv_sec) * 1000000 + cpu.tv_nsec / 1000;
}

TEST(PreciseSleep, ALoopWaitingForADelayedTaskUsesNoProcessorMeanwhile) {
    if (!kernel::kPreciseTimedWaits) GTEST_SKIP() << "timed waits count in milliseconds here";
    quorvex::ThreadLoop loop;
    ASSERT_TRUE(loop.Start());
    qt::TaskCounters counters;
    constexpr int kDelays = 5;
    for (int i = 0; i < kDelays; ++i) {
        SCOPED_TRACE(i);
        // A delay of 2 ms leaves the loop about 1.99 ms to wait: a wait of
        // whole milliseconds would end with about a millisecond of passes.
        std::atomic<int64_t> cpu_before{0}, cpu_after{0}, ran_at{0};
        int64_t posted = 0;
        qt::Latch ran(1);
        qt::Latch started(1);
        loop.PostTask(new qt::FnTask(&counters, [&] {
            cpu_before = ThreadCpuMicroseconds();
            started.CountDown();
        }), /*wait=*/false);
        started.Wait();
        posted = OVX_TimeNow();
        loop.PostDelayTask(new qt::FnTask(&counters, [&] {
                               ran_at = OVX_TimeNow();
                               cpu_after = ThreadCpuMicroseconds();
                               ran.CountDown();
                           }),
                           2);
        ran.Wait();
        EXPECT_GE(ran_at.load() - posted, 2000);  // never early
        EXPECT_LT(cpu_after.load() - cpu_before.load(), 400);
    }
    loop.Wait(false);
    EXPECT_TRUE(counters.AllEnded());
}
#endif

TEST(EventWaitUntil, EndsAtItsDeadlineNeverBefore) {
    kernel::EventHandle event = kernel::EventCreate(/*manual_reset=*/false, /*initially_signalled=*/false);
    ASSERT_NE(event, nullptr);
    // Reached already (it only tests), a fraction of a millisecond, and more.
    for (const int64_t offset : {-1000, 0, 200, 1500, 3000}) {
        SCOPED_TRACE(offset);
        const int64_t deadline = OVX_TimeNow() + offset;
        EXPECT_EQ(kernel::EventWaitUntil(event, deadline), kernel::kWaitTimeout);
        const int64_t ended = OVX_TimeNow();
        // Where waits count in milliseconds, the platform's timer decides.
        if (kernel::kPreciseTimedWaits) {
            EXPECT_GE(ended, deadline);
        }
        EXPECT_LT(ended - deadline, 200 * 1000);
    }
    kernel::EventClose(event);
}

TEST(EventWaitUntil, ASignalEndsItAndIsConsumedByItAsByAnyWait) {
    for (const bool manual_reset : {false, true}) {
        SCOPED_TRACE(manual_reset);
        kernel::EventHandle event = kernel::EventCreate(manual_reset, /*initially_signalled=*/false);
        ASSERT_NE(event, nullptr);
        // Signalled before the wait: taken at once.
        kernel::EventSet(event);
        EXPECT_EQ(kernel::EventWaitUntil(event, OVX_TimeNow() + 10 * 1000 * 1000), kernel::kWaitSignalled);
        // An auto-reset signal was consumed; a manual-reset one stays.
        EXPECT_EQ(kernel::EventWaitUntil(event, OVX_TimeNow() - 1),
                  manual_reset ? kernel::kWaitSignalled : kernel::kWaitTimeout);
        kernel::EventReset(event);
        // Signalled by another thread during a long wait: the wait ends
        // with it, long before its deadline.
        qt::Gate waiting;
        std::atomic<uint32_t> result{kernel::kWaitFailed};
        std::atomic<int64_t> returned{0};
        const int64_t deadline = OVX_TimeNow() + 30 * 1000 * 1000;
        std::thread waiter([&] {
            waiting.Open();
            result = kernel::EventWaitUntil(event, deadline);
            returned = OVX_TimeNow();
        });
        waiting.Wait();
        kernel::EventSet(event);
        waiter.join();
        EXPECT_EQ(result.load(), kernel::kWaitSignalled);
        EXPECT_LT(returned.load(), deadline - 20 * 1000 * 1000);
        kernel::EventClose(event);
    }
}

TEST(EventWaitUntil, ANullEventFails) {
    EXPECT_EQ(kernel::EventWaitUntil(nullptr, OVX_TimeNow() + 1000), kernel::kWaitFailed);
}

}  // namespace
