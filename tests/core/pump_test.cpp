// The pumps' pass, stop modes and sleep, driven through a scripted delegate.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "LoopPump.h"
#include "platform/ovx.h"
#include "test_support.h"

namespace {

// Holds counts of immediate and idle work and a list of due times; logs
// every call as one letter: I(mmediate) D(elayed) L(idle) C(anStop).
class ScriptedDelegate : public CLoopPump::Delegate {
public:
    explicit ScriptedDelegate(bool own_can_stop = true) : own_can_stop_(own_can_stop) {}

    bool RunImmediateTask() override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls += 'I';
        if (immediate == 0) return false;
        --immediate;
        return true;
    }
    bool RunDelayedTask(int64_t* next_due) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls += 'D';
        if (due.empty()) {
            *next_due = 0;
            return false;
        }
        if (due.front() > OVX_TimeNow()) {
            *next_due = due.front();
            return false;
        }
        ran_at.push_back(OVX_TimeNow());
        due.pop_front();
        return true;
    }
    bool RunIdleTask() override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls += 'L';
        if (idle == 0) return false;
        --idle;
        return true;
    }
    bool CanStop() override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls += 'C';
        if (!own_can_stop_) return true;
        return immediate == 0 && idle == 0 && due.empty();
    }
    void AddImmediate(int n) {
        std::lock_guard<std::mutex> lock(mutex_);
        immediate += n;
    }
    std::string Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls;
    }

    std::mutex mutex_;
    int immediate = 0;
    int idle = 0;
    std::deque<int64_t> due;
    std::vector<int64_t> ran_at;
    std::string calls;

private:
    bool own_can_stop_;
};

// Owns a pump through its reference.
struct PumpRef {
    CLoopPump* pump;
    ~PumpRef() { pump->Release(); }
    CLoopPump* operator->() { return pump; }
};

TEST(Pump, NullDelegateReturnsAtOnce) {
    PumpRef pump{new CLoopPumpDefault};
    pump->Run(nullptr);
}

TEST(Pump, ImmediateStopBeforeRunCallsNothing) {
    PumpRef pump{new CLoopPumpDefault};
    ScriptedDelegate delegate;
    delegate.immediate = 3;
    pump->Stop(true);
    pump->Run(&delegate);
    EXPECT_EQ(delegate.Calls(), "");
}

TEST(Pump, DrainStopBeforeRunRunsEverythingThenStops) {
    PumpRef pump{new CLoopPumpDefault};
    ScriptedDelegate delegate;
    delegate.immediate = 2;
    delegate.idle = 1;
    const int64_t due = OVX_TimeNow() + 20 * 1000;
    delegate.due.push_back(due);
    pump->Stop(false);
    pump->Run(&delegate);
    EXPECT_EQ(delegate.immediate, 0);
    EXPECT_EQ(delegate.idle, 0);
    ASSERT_EQ(delegate.ran_at.size(), 1u);
    EXPECT_GE(delegate.ran_at[0], due);  // never early
    // Two immediate passes, then idle work, and CanStop only after a pass without work.
    EXPECT_EQ(delegate.Calls().substr(0, 6), "IIIDLI");
    EXPECT_EQ(delegate.Calls().back(), 'C');
}

TEST(Pump, LaterStopModeReplacesTheEarlierOne) {
    PumpRef pump{new CLoopPumpDefault};
    ScriptedDelegate delegate;
    delegate.immediate = 3;
    pump->Stop(true);
    pump->Stop(false);  // drain instead of stopping at once
    pump->Run(&delegate);
    EXPECT_EQ(delegate.immediate, 0);
}

TEST(Pump, InheritedCanStopLeavesPendingDelayedWorkUnrun) {
    PumpRef pump{new CLoopPumpDefault};
    ScriptedDelegate delegate(/*own_can_stop=*/false);
    delegate.due.push_back(OVX_TimeNow() + 3600LL * 1000 * 1000);
    pump->Stop(false);
    pump->Run(&delegate);
    EXPECT_EQ(delegate.due.size(), 1u);
    EXPECT_EQ(delegate.Calls(), "IDLC");
}

TEST(Pump, SleepsWithoutLimitUntilScheduled) {
    PumpRef pump{new CLoopPumpDefault};
    ScriptedDelegate delegate;
    std::thread loop([&] { pump->Run(&delegate); });
    // The loop sleeps: work added now is run only once a wake-up comes.
    delegate.AddImmediate(1);
    pump->ScheduleTask();
    pump->Stop(false);
    loop.join();
    EXPECT_EQ(delegate.immediate, 0);
}

TEST(Pump, ImmediateStopEndsAnUnlimitedSleep) {
    PumpRef pump{new CLoopPumpDefault};
    ScriptedDelegate delegate;
    std::thread loop([&] { pump->Run(&delegate); });
    pump->Stop(true);
    loop.join();
}

TEST(Pump, MissingEventStillRunsWorkAndObeysBothStops) {
    for (bool immediately : {false, true}) {
        CLoopPump* raw;
        {
            qt::FailGuard guard(quorvex::fault::kEventCreate, 1, 8);
            raw = new CLoopPumpDefault;
        }
        PumpRef pump{raw};
        ScriptedDelegate delegate;
        delegate.immediate = 5;
        std::thread loop([&] { pump->Run(&delegate); });
        pump->ScheduleTask();  // does nothing, harmlessly
        pump->Stop(immediately);
        loop.join();
        if (!immediately) {
            EXPECT_EQ(delegate.immediate, 0);
        }
    }
}

TEST(Pump, DelayedWorkRunsAtItsDueTimeNeverEarlier) {
    PumpRef pump{new CLoopPumpDefault};
    ScriptedDelegate delegate;
    const int64_t due = OVX_TimeNow() + 2500;  // 2.5 ms: where waits count in milliseconds, a 2 ms wait, then zero-length ones
    delegate.due.push_back(due);
    pump->Stop(false);
    pump->Run(&delegate);
    ASSERT_EQ(delegate.ran_at.size(), 1u);
    EXPECT_GE(delegate.ran_at[0], due);
    EXPECT_LT(delegate.ran_at[0] - due, 5 * 1000 * 1000);
}

TEST(Pump, StopAndScheduleAreHarmlessAfterRunReturned) {
    PumpRef pump{new CLoopPumpDefault};
    ScriptedDelegate delegate;
    pump->Stop(true);
    pump->Run(&delegate);
    pump->ScheduleTask();
    pump->Stop(false);
    pump->Run(&delegate);  // a stopped-at-once pump would return at once; a drain
                           // stop with nothing to do returns after one pass
    EXPECT_EQ(delegate.Calls(), "IDLC");
}

}  // namespace
