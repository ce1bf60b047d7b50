// LoopTimer: deadline order, never early, not starved by a steady stream of
// posts, cancel and re-arm from any thread (also while due and while
// firing), repeating timers stopped from inside their task, destruction of a
// loop with armed timers, and the failure record. Every test runs on both
// loop kinds, and every timer task ends exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/ovx.h"
#include "quorvex.h"
#include "quorvex_timer.h"
#include "test_support.h"

using qt::Gate;
using qt::Latch;
using quorvex::LoopTimer;
using quorvex::ThreadLoop;
using quorvex::ThreadLoopForIO;

namespace {

constexpr int64_t kMs = 1000;  // microseconds per millisecond on the library clock
// Generous upper bound for anything that should happen "promptly".
constexpr int64_t kLate = 5000 * kMs;

struct TimerCounters {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> runs{0};
    std::atomic<int> running{0};  // never above 1: one firing at a time
    bool AllEnded() const { return created == destroyed; }
};

// A timer task: counts its firings, checks they never overlap, and runs an
// optional body with the firing number (1, 2, ...).
class TimerTask : public quorvex::Task {
public:
    explicit TimerTask(TimerCounters* counters, std::function<void(int)> body = nullptr)
        : counters_(counters), body_(std::move(body)) {
        counters_->created++;
    }
    ~TimerTask() override { counters_->destroyed++; }
    void Execute() override {
        EXPECT_EQ(counters_->running.fetch_add(1), 0) << "two firings at once";
        const int run = ++runs_;
        if (body_) body_(run);
        counters_->runs++;
        counters_->running--;
    }

private:
    TimerCounters* counters_;
    std::function<void(int)> body_;
    int runs_ = 0;
};

template <typename Loop>
class TimerTest : public ::testing::Test {
protected:
    void TearDown() override {
        timers.clear();
        if (loop) loop->Wait(true);
        loop.reset();
        EXPECT_TRUE(counters.AllEnded()) << "created " << counters.created << ", destroyed " << counters.destroyed;
        EXPECT_TRUE(task_counters.AllEnded());
    }

    LoopTimer* NewTimer(std::function<void(int)> body = nullptr) {
        timers.emplace_back(new LoopTimer(*loop, new TimerTask(&counters, std::move(body))));
        return timers.back().get();
    }

    // Holds the loop thread in a task until `release` opens.
    void Hold(Gate* entered, Gate* release) {
        loop->PostTask(new qt::FnTask(&task_counters,
                                      [entered, release] {
                                          entered->Open();
                                          release->Wait();
                                      }),
                       false);
        entered->Wait();
    }

    // Runs on the loop thread and waits until it has: every firing due
    // before the call that the loop was going to make has been made.
    void Flush() {
        Gate done;
        loop->PostTask(new qt::FnTask(&task_counters, [&done] { done.Open(); }), false);
        done.Wait();
    }

    TimerCounters counters;
    qt::TaskCounters task_counters;
    std::unique_ptr<ThreadLoop> loop{new Loop};
    std::vector<std::unique_ptr<LoopTimer>> timers;
};

using LoopKinds = ::testing::Types<ThreadLoop, ThreadLoopForIO>;
TYPED_TEST_SUITE(TimerTest, LoopKinds);

TYPED_TEST(TimerTest, NeverFiresBeforeItsDeadline) {
    ASSERT_TRUE(this->loop->Start());
    const unsigned long delays[] = {0, 1, 2, 7, 25, 60};
    for (unsigned long delay : delays) {
        Gate fired;
        std::atomic<int64_t> fired_at{0};
        LoopTimer* timer = this->NewTimer([&](int) {
            fired_at = OVX_TimeNow();
            fired.Open();
        });
        const int64_t armed_at = OVX_TimeNow();
        ASSERT_TRUE(timer->Arm(delay));
        fired.Wait();
        EXPECT_GE(fired_at - armed_at, int64_t(delay) * kMs) << "delay " << delay;
        EXPECT_LT(fired_at - armed_at, int64_t(delay) * kMs + kLate) << "delay " << delay;
        EXPECT_FALSE(timer->IsArmed());
    }
}

// Against std::chrono::steady_clock at its full resolution (nanoseconds),
// not the library's microsecond clock: many short timers and delayed tasks,
// each started and awaited alone so that the loop sleeps toward each due
// time and wakes right at it, never run before the whole delay has passed.
TYPED_TEST(TimerTest, ShortTimersAndDelayedTasksNeverRunEarlyOnTheSteadyClock) {
    using Clock = std::chrono::steady_clock;
    constexpr int kRoundsPerDelay = 40;
    ASSERT_TRUE(this->loop->Start());
    struct Start {
        const char* kind;
        std::function<void(unsigned long, std::function<void()>)> start;
    };
    LoopTimer* timer = nullptr;
    std::function<void()> on_fire;
    timer = this->NewTimer([&on_fire](int) { on_fire(); });
    const Start starts[] = {
        {"timer",
         [&](unsigned long delay, std::function<void()> ran) {
             on_fire = std::move(ran);
             ASSERT_TRUE(timer->Arm(delay));
         }},
        {"delayed task",
         [&](unsigned long delay, std::function<void()> ran) {
             this->loop->PostDelayTask(new qt::FnTask(&this->task_counters, std::move(ran)), delay);
         }},
    };
    for (const Start& start : starts) {
        int early = 0;
        int64_t earliest_ns = INT64_MAX;
        for (unsigned long delay : {1ul, 2ul, 3ul}) {
            const int64_t delay_ns = int64_t(delay) * 1000 * 1000;
            for (int round = 0; round < kRoundsPerDelay; ++round) {
                Gate ran;
                Clock::time_point ran_at;
                const Clock::time_point started = Clock::now();
                start.start(delay, [&ran, &ran_at] {
                    ran_at = Clock::now();
                    ran.Open();
                });
                ran.Wait();
                const int64_t elapsed_ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(ran_at - started).count();
                early += elapsed_ns < delay_ns;
                if (elapsed_ns - delay_ns < earliest_ns) earliest_ns = elapsed_ns - delay_ns;
            }
        }
        EXPECT_EQ(early, 0) << start.kind << ": the earliest ran " << earliest_ns << " ns after its delay";
    }
}

TYPED_TEST(TimerTest, ShortTimerArmedAfterALongOneFiresFirst) {
    ASSERT_TRUE(this->loop->Start());
    qt::Sequence order;
    Gate both;
    LoopTimer* long_timer = this->NewTimer([&](int) {
        order.Add(1000);
        both.Open();
    });
    LoopTimer* short_timer = this->NewTimer([&](int) { order.Add(10); });
    const int64_t armed_at = OVX_TimeNow();
    ASSERT_TRUE(long_timer->Arm(300));
    ASSERT_TRUE(short_timer->Arm(10));
    both.Wait();
    EXPECT_EQ(order.Values(), (std::vector<int>{10, 1000}));
    EXPECT_GE(OVX_TimeNow() - armed_at, 300 * kMs);
}

TYPED_TEST(TimerTest, DelayedTasksKeepTheirPostingOrderBesideTimers) {
    // Timers fire by deadline while PostDelayTask keeps its own order: the
    // 10 ms task posted after the 100 ms one still waits for it.
    ASSERT_TRUE(this->loop->Start());
    qt::Sequence order;
    std::atomic<int64_t> timer_at{0}, short_task_at{0};
    const int64_t posted = OVX_TimeNow();
    this->loop->PostDelayTask(new qt::FnTask(&this->task_counters, [&] { order.Add(100); }), 100);
    this->loop->PostDelayTask(new qt::FnTask(&this->task_counters,
                                             [&] {
                                                 order.Add(10);
                                                 short_task_at = OVX_TimeNow();
                                             }),
                              10);
    ASSERT_TRUE(this->NewTimer([&](int) {
                        order.Add(5);
                        timer_at = OVX_TimeNow();
                    })
                    ->Arm(5));
    this->loop->Wait(false);  // drains the delayed tasks; the timer fired long before
    EXPECT_EQ(order.Values(), (std::vector<int>{5, 100, 10}));
    EXPECT_GE(timer_at - posted, 5 * kMs);
    EXPECT_LT(timer_at - posted, 100 * kMs + kLate);
    EXPECT_GE(short_task_at - posted, 100 * kMs);
}

TYPED_TEST(TimerTest, TimersDueTogetherFireInArmingOrder) {
    Gate entered, release;
    qt::Sequence order;
    ASSERT_TRUE(this->loop->Start());
    this->Hold(&entered, &release);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(this->NewTimer([&order, i](int) { order.Add(i); })->Arm(0));
    release.Open();
    this->Flush();  // the refill before this task fires every due timer
    EXPECT_EQ(order.Values(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TYPED_TEST(TimerTest, DueTimerIsNotStarvedByASteadyStreamOfPosts) {
    // A task that posts its successor keeps the loop busy for ever: every
    // batch holds one task and the loop never reaches its delayed level.
    ASSERT_TRUE(this->loop->Start());
    std::atomic<bool> fired{false};
    std::atomic<int> stream{0};
    Gate stream_ended;
    std::function<void()> step;
    step = [&] {
        if (fired || ++stream > 2000000) {
            stream_ended.Open();
            return;
        }
        this->loop->PostTask(new qt::FnTask(&this->task_counters, step), false);
    };
    this->loop->PostTask(new qt::FnTask(&this->task_counters, step), false);
    std::atomic<int> stream_when_fired{0};
    const int64_t armed_at = OVX_TimeNow();
    std::atomic<int64_t> fired_at{0};
    ASSERT_TRUE(this->NewTimer([&](int) {
                        fired_at = OVX_TimeNow();
                        stream_when_fired = stream.load();
                        fired = true;
                    })
                    ->Arm(10));
    stream_ended.Wait();
    ASSERT_TRUE(fired) << "the timer waited for the stream to end";
    EXPECT_GE(fired_at - armed_at, 10 * kMs);
    EXPECT_LT(fired_at - armed_at, kLate);
    // The stream task that ran right after the firing saw the flag.
    EXPECT_LE(stream.load() - stream_when_fired.load(), 1);
}

TYPED_TEST(TimerTest, CancelWhileDueMeansItNeverRuns) {
    Gate entered, release;
    ASSERT_TRUE(this->loop->Start());
    this->Hold(&entered, &release);  // the loop thread is held: the timer below is due, not running
    LoopTimer* cancelled = this->NewTimer();
    ASSERT_TRUE(cancelled->Arm(0));
    EXPECT_TRUE(cancelled->IsArmed());
    EXPECT_TRUE(cancelled->Cancel());
    EXPECT_FALSE(cancelled->IsArmed());
    EXPECT_FALSE(cancelled->Cancel()) << "nothing left to cancel";
    Gate later_fired;
    ASSERT_TRUE(this->NewTimer([&](int) { later_fired.Open(); })->Arm(0));
    release.Open();
    later_fired.Wait();  // armed after the cancelled one: it would have fired first
    this->Flush();
    EXPECT_EQ(this->counters.runs, 1);
}

TYPED_TEST(TimerTest, CancelAfterAOneShotFiredReturnsFalse) {
    ASSERT_TRUE(this->loop->Start());
    Gate fired;
    LoopTimer* timer = this->NewTimer([&](int) { fired.Open(); });
    ASSERT_TRUE(timer->Arm(1));
    fired.Wait();
    this->Flush();
    EXPECT_FALSE(timer->IsArmed());
    EXPECT_FALSE(timer->Cancel());
    // And it can be armed again.
    Gate again;
    LoopTimer* second = this->NewTimer([&](int) { again.Open(); });
    ASSERT_TRUE(timer->Arm(1));
    ASSERT_TRUE(second->Arm(1));
    again.Wait();
    this->Flush();
    EXPECT_EQ(this->counters.runs, 3);
}

TYPED_TEST(TimerTest, ReArmFromAnotherThreadReplacesThePendingFiring) {
    ASSERT_TRUE(this->loop->Start());
    Gate fired;
    std::atomic<int64_t> fired_at{0};
    LoopTimer* timer = this->NewTimer([&](int) {
        fired_at = OVX_TimeNow();
        fired.Open();
    });
    ASSERT_TRUE(timer->Arm(3600 * 1000));  // an hour: must not be what fires
    std::atomic<int64_t> rearmed_at{0};
    std::thread other([&] {
        rearmed_at = OVX_TimeNow();
        EXPECT_TRUE(timer->Arm(20));
    });
    other.join();
    fired.Wait();
    EXPECT_GE(fired_at - rearmed_at, 20 * kMs);
    EXPECT_LT(fired_at - rearmed_at, kLate);
    this->Flush();
    EXPECT_FALSE(timer->IsArmed()) << "the hour-long firing was replaced, not kept";
    EXPECT_EQ(this->counters.runs, 1);
}

TYPED_TEST(TimerTest, RepeatingTimerStoppedFromInsideItsTask) {
    ASSERT_TRUE(this->loop->Start());
    Gate stopped;
    LoopTimer* timer = nullptr;
    std::vector<int64_t> times;
    timer = this->NewTimer([&](int run) {
        times.push_back(OVX_TimeNow());
        if (run == 5) {
            EXPECT_TRUE(timer->IsArmed()) << "a repeating timer stays armed while it runs";
            EXPECT_TRUE(timer->Cancel()) << "its next round was pending";
            EXPECT_FALSE(timer->IsArmed());
            stopped.Open();
        }
    });
    const int64_t armed_at = OVX_TimeNow();
    ASSERT_TRUE(timer->Arm(5, 3));
    stopped.Wait();
    // A later timer proves the repeating one had every chance to go on.
    Gate later;
    ASSERT_TRUE(this->NewTimer([&](int) { later.Open(); })->Arm(30));
    later.Wait();
    this->Flush();
    EXPECT_EQ(this->counters.runs, 6);  // five rounds and the later timer
    ASSERT_EQ(times.size(), 5u);
    EXPECT_GE(times[0] - armed_at, 5 * kMs);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1) << "round " << i;
    EXPECT_GE(times[4] - armed_at, (5 + 4 * 3) * kMs) << "rounds are never early either";
}

TYPED_TEST(TimerTest, RepeatingTimerReArmedFromItsTaskTakesTheNewDeadline) {
    ASSERT_TRUE(this->loop->Start());
    Gate done;
    LoopTimer* timer = nullptr;
    std::atomic<int64_t> first_at{0}, second_at{0};
    timer = this->NewTimer([&](int run) {
        if (run == 1) {
            first_at = OVX_TimeNow();
            EXPECT_TRUE(timer->Arm(40));  // one-shot from now on
        } else {
            second_at = OVX_TimeNow();
            done.Open();
        }
    });
    ASSERT_TRUE(timer->Arm(1, 1));
    done.Wait();
    this->Flush();
    EXPECT_GE(second_at - first_at, 40 * kMs);
    EXPECT_FALSE(timer->IsArmed());
    EXPECT_EQ(this->counters.runs, 2);
}

TYPED_TEST(TimerTest, HandleClosedFromInsideItsTaskDeletesTheTaskAfterTheFiring) {
    ASSERT_TRUE(this->loop->Start());
    Gate fired;
    std::atomic<LoopTimer*> handle{nullptr};
    handle = new LoopTimer(*this->loop, new TimerTask(&this->counters, [&](int run) {
        EXPECT_EQ(run, 1);
        delete handle.load();  // the firing keeps the task alive until it returns
        EXPECT_EQ(this->counters.destroyed, 0);
        fired.Open();
    }));
    ASSERT_TRUE(handle.load()->Arm(0, 1));
    fired.Wait();
    this->Flush();
    EXPECT_EQ(this->counters.destroyed, 1);
    EXPECT_EQ(this->counters.runs, 1) << "closing cancelled the next round";
}

TYPED_TEST(TimerTest, ArmedBeforeStartFiresOnceTheLoopRuns) {
    Gate fired;
    LoopTimer* timer = this->NewTimer([&](int) { fired.Open(); });
    ASSERT_TRUE(timer->Arm(0));
    EXPECT_TRUE(timer->IsArmed());
    ASSERT_TRUE(this->loop->Start());
    fired.Wait();
}

TYPED_TEST(TimerTest, StopsNeitherWaitForNorDisarmTimers) {
    ASSERT_TRUE(this->loop->Start());
    LoopTimer* timer = this->NewTimer();
    ASSERT_TRUE(timer->Arm(3600 * 1000));
    this->loop->Wait(false);  // returns at once: the timer is not queued work
    EXPECT_TRUE(timer->IsArmed());
    this->loop->Wait(true);
    EXPECT_TRUE(timer->IsArmed());
    Gate fired;
    LoopTimer* soon = this->NewTimer([&](int) { fired.Open(); });
    ASSERT_TRUE(soon->Arm(0));
    ASSERT_TRUE(this->loop->Start());
    fired.Wait();
    EXPECT_TRUE(timer->IsArmed());
}

TYPED_TEST(TimerTest, DestroyingTheLoopDisarmsItsTimers) {
    ASSERT_TRUE(this->loop->Start());
    LoopTimer* kept = this->NewTimer();
    ASSERT_TRUE(kept->Arm(3600 * 1000));
    // A timer whose handle is gone before the loop: its task ends with it.
    {
        LoopTimer dropped(*this->loop, new TimerTask(&this->counters));
        ASSERT_TRUE(dropped.Arm(3600 * 1000, 10));
    }
    EXPECT_EQ(this->counters.destroyed, 1);
    LoopTimer* repeating = this->NewTimer();
    ASSERT_TRUE(repeating->Arm(0, 1));
    this->loop->Wait(true);
    this->loop.reset();
    EXPECT_FALSE(kept->IsArmed());
    EXPECT_FALSE(kept->Arm(1)) << "no loop to run it any more";
    EXPECT_FALSE(repeating->Cancel());
    EXPECT_EQ(this->counters.destroyed, 1) << "the handles still own their tasks";
    this->timers.clear();
    EXPECT_EQ(this->counters.destroyed, 3);
}

TYPED_TEST(TimerTest, ConcurrentArmCancelAndCloseEndEveryTaskOnce) {
    ASSERT_TRUE(this->loop->Start());
    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int round = 0; round < kRounds; ++round) {
                LoopTimer timer(*this->loop, new TimerTask(&this->counters));
                for (int i = 0; i < 4; ++i) {
                    timer.Arm(unsigned((round + i + t) % 3), unsigned(i % 2));
                    if ((round + i) % 3 == 0) timer.Cancel();
                    timer.IsArmed();
                }
                if (round % 2 == 0) std::this_thread::yield();
                // Closed armed, cancelled or firing: the task ends exactly once.
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    this->loop->Wait(true);
    EXPECT_EQ(this->counters.created, kThreads * kRounds);
    EXPECT_EQ(this->counters.destroyed, kThreads * kRounds);
}

TYPED_TEST(TimerTest, InertHandlesAndNullTasks) {
    LoopTimer null_task(*this->loop, nullptr);
    EXPECT_FALSE(null_task.Arm(1));
    EXPECT_FALSE(null_task.Cancel());
    EXPECT_FALSE(null_task.IsArmed());
    LoopTimer moved_from(*this->loop, new TimerTask(&this->counters));
    LoopTimer moved_to(std::move(moved_from));
    EXPECT_FALSE(moved_from.Arm(1));
    EXPECT_TRUE(moved_to.Arm(3600 * 1000));
    moved_from = std::move(moved_to);
    EXPECT_TRUE(moved_from.IsArmed());
    moved_from.Close();
    EXPECT_FALSE(moved_from.IsArmed());
    EXPECT_EQ(this->counters.destroyed, 1);
}

TYPED_TEST(TimerTest, CreationFailureWritesItsRecordAndDeletesTheTask) {
    const std::string expected =
        qt::Expected(".\\timer_queue", 241, "quorvex::LoopTimer::LoopTimer", "<new LoopTimer failed>");
    // Fail each allocation of the first creation in turn (the loop's timer
    // queue, the record, the heap's room) until creation succeeds.
    bool created = false;
    for (int step = 0; !created && step < 10; ++step) {
        qt::LogCapture log;
        TimerTask* task = new TimerTask(&this->counters);
        std::optional<LoopTimer> timer;
        {
            qt::AllocFailGuard fail(step);
            timer.emplace(*this->loop, task);
        }
        created = timer->Arm(3600 * 1000);
        if (created) {
            EXPECT_TRUE(log.Messages().empty()) << "step " << step;
        } else {
            EXPECT_EQ(log.Messages(), std::vector<std::string>{expected}) << "step " << step;
            EXPECT_EQ(this->counters.destroyed, this->counters.created) << "step " << step;
        }
    }
    EXPECT_TRUE(created);
}

TEST(TimerInertLoopTest, ATimerOnAnInertLoopIsInert) {
    TimerCounters counters;
    auto* storage = static_cast<ThreadLoop*>(::operator new(sizeof(ThreadLoop)));
    {
        qt::AllocFailGuard fail(0);  // the implementation
        new (storage) ThreadLoop;
    }
    qt::LogCapture log;
    {
        LoopTimer timer(*storage, new TimerTask(&counters));
        EXPECT_FALSE(timer.Arm(1));
        EXPECT_EQ(counters.destroyed, 1);
    }
    storage->~ThreadLoop();
    ::operator delete(storage);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{qt::Expected(".\\timer_queue", 241,
                                                                    "quorvex::LoopTimer::LoopTimer",
                                                                    "<new LoopTimer failed>")});
}

}  // namespace
