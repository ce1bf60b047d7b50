// ThreadLoop: order of service, waiting posts, delayed and idle rules, both
// stop modes, restart, clear and destruction.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <thread>

#include "platform/ovx.h"
#include "quorvex.h"
#include "loop_fixture.h"
#include "test_support.h"

using qt::FnTask;
using qt::Gate;
using quorvex::ThreadLoop;

namespace {

constexpr int64_t kMs = 1000;  // microseconds per millisecond on the library clock

class LoopTest : public loop_fixture::LoopFixture {};

TEST_F(LoopTest, OrdinaryTasksRunInPostingOrderOnTheLoopThread) {
    std::atomic<bool> on_caller_thread{false};
    const auto caller = std::this_thread::get_id();
    ASSERT_TRUE(loop->Start());
    for (int i = 0; i < 100; ++i) {
        loop->PostTask(Task([this, i, caller, &on_caller_thread] {
                           sequence.Add(i);
                           if (std::this_thread::get_id() == caller) on_caller_thread = true;
                       }),
                       false);
    }
    loop->Wait(false);
    EXPECT_EQ(sequence.Values(), Range(0, 100));
    EXPECT_FALSE(on_caller_thread);
}

TEST_F(LoopTest, PostsBeforeStartWaitAndThenRunInOrder) {
    for (int i = 0; i < 5; ++i) loop->PostTask(Appender(i), false);
    EXPECT_EQ(loop->GetTaskCount(), 5u);
    loop->Wait(false);  // never started: returns at once, keeps the tasks
    EXPECT_EQ(loop->GetTaskCount(), 5u);
    ASSERT_TRUE(loop->Start());
    loop->Wait(false);
    EXPECT_EQ(sequence.Values(), Range(0, 5));
}

TEST_F(LoopTest, NullTasksAreIgnored) {
    loop->PostTask(nullptr, false);
    loop->PostTask(nullptr, true);
    loop->PostDelayTask(nullptr, 0);
    loop->PostIdleTask(nullptr);
    EXPECT_EQ(loop->GetTaskCount(), 0u);
}

TEST_F(LoopTest, WaitingPostReturnsOnlyAfterExecuteReturned) {
    ASSERT_TRUE(loop->Start());
    std::atomic<bool> finished{false};
    loop->PostTask(Task([&finished] {
                       std::this_thread::yield();
                       finished = true;
                   }),
                   true);
    EXPECT_TRUE(finished);
    loop->Wait(false);
}

TEST_F(LoopTest, DelayedTaskNeverRunsEarly) {
    ASSERT_TRUE(loop->Start());
    std::atomic<int64_t> ran_at{0};
    const int64_t posted = OVX_TimeNow();
    loop->PostDelayTask(Task([&ran_at] { ran_at = OVX_TimeNow(); }), 50);
    loop->Wait(false);  // drains: waits until the delayed task has run
    EXPECT_GE(ran_at - posted, 50 * kMs);
    EXPECT_LT(ran_at - posted, 10000 * kMs);
}

TEST_F(LoopTest, DelayedTasksRunInPostingOrderNotByDueTime) {
    ASSERT_TRUE(loop->Start());
    std::atomic<int64_t> second_ran{0};
    const int64_t posted = OVX_TimeNow();
    loop->PostDelayTask(Appender(100), 100);
    loop->PostDelayTask(Task([this, &second_ran] {
                            sequence.Add(10);
                            second_ran = OVX_TimeNow();
                        }),
                        10);
    loop->Wait(false);
    EXPECT_EQ(sequence.Values(), (std::vector<int>{100, 10}));
    EXPECT_GE(second_ran - posted, 100 * kMs);  // waited for the head
}

TEST_F(LoopTest, ZeroDelayRunsAfterTheOrdinaryTasksOfItsBatch) {
    Gate entered, release;
    ASSERT_TRUE(loop->Start());
    loop->PostTask(Blocker(&entered, &release), false);
    entered.Wait();  // the batch below is posted while the loop is busy
    loop->PostDelayTask(Appender(0), 0);
    loop->PostTask(Appender(1), false);
    loop->PostTask(Appender(2), false);
    release.Open();
    loop->Wait(false);
    EXPECT_EQ(sequence.Values(), (std::vector<int>{1, 2, 0}));
}

TEST_F(LoopTest, IdleTasksRunOnePerPassWhenNothingElseWaits) {
    Gate entered, release;
    ASSERT_TRUE(loop->Start());
    loop->PostTask(Blocker(&entered, &release), false);
    entered.Wait();
    // Each idle task posts an ordinary one: it must run before the next idle task.
    for (int i = 0; i < 3; ++i) {
        loop->PostIdleTask(Task([this, i] {
            sequence.Add(100 + i);
            loop->PostTask(Appender(i), false);
        }));
    }
    loop->PostTask(Appender(-1), false);
    release.Open();
    loop->Wait(false);
    EXPECT_EQ(sequence.Values(), (std::vector<int>{-1, 100, 0, 101, 1, 102, 2}));
}

TEST_F(LoopTest, IdleWaitsForDueDelayedWork) {
    Gate entered, release;
    ASSERT_TRUE(loop->Start());
    loop->PostTask(Blocker(&entered, &release), false);
    entered.Wait();
    loop->PostIdleTask(Appender(2));
    loop->PostDelayTask(Appender(1), 0);
    release.Open();
    loop->Wait(false);
    EXPECT_EQ(sequence.Values(), (std::vector<int>{1, 2}));
}

TEST_F(LoopTest, DrainingWaitRunsDelayedAndIdleWorkFirst) {
    ASSERT_TRUE(loop->Start());
    const int64_t start = OVX_TimeNow();
    loop->PostDelayTask(Appender(1), 200);
    loop->PostIdleTask(Appender(2));
    loop->Wait(false);
    EXPECT_GE(OVX_TimeNow() - start, 200 * kMs);
    EXPECT_EQ(sequence.Values(), (std::vector<int>{2, 1}));
    EXPECT_EQ(loop->GetTaskCount(), 0u);
}

// The queued tasks here are delayed far into the future, so that whether the
// stop or the release reaches the loop first, none of them can run.
TEST_F(LoopTest, DiscardingWaitLetsTheRunningTaskFinishAndDestroysTheRest) {
    Gate entered, release;
    ASSERT_TRUE(loop->Start());
    loop->PostTask(Blocker(&entered, &release), false);
    entered.Wait();
    loop->PostDelayTask(Appender(1), 3600 * 1000);
    loop->PostDelayTask(Appender(2), 0xFFFFFFFFul);
    std::thread releaser([&release] { release.Open(); });
    loop->Wait(true);
    releaser.join();
    EXPECT_EQ(counters.executed, 1);
    EXPECT_EQ(counters.destroyed_unrun, 2);
    EXPECT_EQ(loop->GetTaskCount(), 0u);
}

TEST_F(LoopTest, SecondWaitJoinsNothingAndClearsWhenDiscarding) {
    ASSERT_TRUE(loop->Start());
    loop->Wait(false);
    loop->PostTask(Appender(1), false);
    loop->Wait(false);
    EXPECT_EQ(loop->GetTaskCount(), 1u);
    loop->Wait(true);
    EXPECT_EQ(loop->GetTaskCount(), 0u);
    EXPECT_EQ(counters.destroyed_unrun, 1);
}

TEST_F(LoopTest, RestartRunsTasksPostedWhileStoppedWithANewPump) {
    ASSERT_TRUE(loop->Start());
    loop->PostTask(Appender(0), true);
    loop->Wait(false);
    for (int i = 1; i < 4; ++i) loop->PostTask(Appender(i), false);
    ASSERT_TRUE(loop->Start());
    loop->PostTask(Appender(4), true);
    loop->Wait(true);
    ASSERT_TRUE(loop->Start());  // and once more after a discarding stop
    loop->PostTask(Appender(5), true);
    loop->Wait(false);
    EXPECT_EQ(sequence.Values(), Range(0, 6));
}

TEST_F(LoopTest, StartWhileRunningChangesNothing) {
    ASSERT_TRUE(loop->Start());
    EXPECT_TRUE(loop->Start());
    loop->PostTask(Appender(1), true);  // still woken through the one pump
    loop->Wait(false);                  // and the one pump stops
    EXPECT_EQ(sequence.Values(), std::vector<int>{1});
}

TEST_F(LoopTest, GetTaskCountCountsEveryQueue) {
    Gate entered, release, idle_ran;
    ASSERT_TRUE(loop->Start());
    loop->PostTask(Blocker(&entered, &release), false);
    entered.Wait();
    EXPECT_EQ(loop->GetTaskCount(), 0u);  // the running task is not counted
    loop->PostTask(Appender(1), false);
    loop->PostDelayTask(Appender(2), 100000);
    loop->PostIdleTask(Task([&idle_ran] { idle_ran.Open(); }));
    EXPECT_EQ(loop->GetTaskCount(), 3u);
    release.Open();
    idle_ran.Wait();  // the batch has been sorted and run but for the delayed task
    EXPECT_EQ(loop->GetTaskCount(), 1u);
    loop->Wait(true);
}

TEST_F(LoopTest, ClearTaskSparesTheRunningTask) {
    Gate entered, release;
    ASSERT_TRUE(loop->Start());
    loop->PostTask(Blocker(&entered, &release), false);
    entered.Wait();
    for (int i = 0; i < 4; ++i) loop->PostTask(Appender(i), false);
    loop->PostDelayTask(Appender(10), 0);
    loop->ClearTask();
    EXPECT_EQ(counters.destroyed_unrun, 5);
    release.Open();
    loop->Wait(false);
    EXPECT_EQ(counters.executed, 1);
    EXPECT_TRUE(sequence.Values().empty());
}

TEST_F(LoopTest, ATaskMayClearAndPostToItsOwnLoop) {
    ASSERT_TRUE(loop->Start());
    Gate entered, release;
    loop->PostTask(Blocker(&entered, &release), false);
    entered.Wait();
    loop->PostTask(Task([this] {
                       loop->ClearTask();
                       loop->PostTask(Appender(2), false);
                   }),
                   false);
    loop->PostTask(Appender(1), false);
    release.Open();
    loop->Wait(false);
    EXPECT_EQ(sequence.Values(), std::vector<int>{2});
    EXPECT_EQ(counters.destroyed_unrun, 1);
}

// A waiting post whose task is discarded before it runs: the poster is woken
// and the task is destroyed exactly once, unrun. The loop is kept from
// running the task: pinned by a blocker, or not started at all.
TEST_F(LoopTest, DiscardingAWaitingPostWakesItsPoster) {
    enum Discard { kClearWhileBusy, kDiscardingWaitOfAStoppedLoop, kDestruction };
    for (Discard discard : {kClearWhileBusy, kDiscardingWaitOfAStoppedLoop, kDestruction}) {
        Gate entered, release;
        if (discard == kClearWhileBusy) {
            ASSERT_TRUE(loop->Start());
            loop->PostTask(Blocker(&entered, &release), false);
            entered.Wait();
        }
        std::atomic<bool> returned{false};
        ThreadLoop* target = loop.get();
        std::thread poster([&] {
            target->PostTask(Appender(1), true);
            returned = true;
        });
        while (loop->GetTaskCount() == 0) std::this_thread::yield();  // the post is queued
        switch (discard) {
            case kClearWhileBusy: loop->ClearTask(); break;
            case kDiscardingWaitOfAStoppedLoop: loop->Wait(true); break;
            case kDestruction: loop.reset(); break;
        }
        poster.join();
        EXPECT_TRUE(returned);
        release.Open();
        if (loop) loop->Wait(false);
    }
    EXPECT_TRUE(sequence.Values().empty());
    EXPECT_EQ(counters.destroyed_unrun, 3);
}

TEST_F(LoopTest, DestroyingARunningLoopStopsItAndDisposesOfTheQueue) {
    Gate entered, release;
    ASSERT_TRUE(loop->Start());
    loop->PostTask(Blocker(&entered, &release), false);
    entered.Wait();
    loop->PostDelayTask(Appender(1), 3600 * 1000);  // cannot run before the stop
    loop->PostDelayTask(Appender(2), 3600 * 1000);
    std::thread releaser([&release] { release.Open(); });
    loop.reset();  // stops at once, joins, then disposes of the queue
    releaser.join();
    EXPECT_EQ(counters.executed, 1);
    EXPECT_EQ(counters.destroyed_unrun, 2);
}

TEST_F(LoopTest, DestroyingANeverStartedLoopDestroysItsTasks) {
    loop->PostTask(Appender(1), false);
    loop->PostIdleTask(Appender(2));
    loop.reset();
    EXPECT_EQ(counters.destroyed_unrun, 2);
}

// A discarded task may throw from its destructor: every discarding call
// absorbs the exception and still destroys the tasks queued behind it, in
// each queue. The loop keeps the tasks from running: pinned by a blocker,
// stopped, or never started.
TEST_F(LoopTest, DiscardingAbsorbsThrowingTaskDestructors) {
    enum Discard { kClearWhileBusy, kDiscardingWaitOfAStoppedLoop, kDestructionOfANeverStartedLoop };
    for (Discard discard : {kClearWhileBusy, kDiscardingWaitOfAStoppedLoop, kDestructionOfANeverStartedLoop}) {
        if (!loop) loop.reset(new ThreadLoop);
        Gate entered, release;
        if (discard == kClearWhileBusy) {
            ASSERT_TRUE(loop->Start());
            loop->PostTask(Blocker(&entered, &release), false);
            entered.Wait();
        } else if (discard == kDiscardingWaitOfAStoppedLoop) {
            ASSERT_TRUE(loop->Start());
            loop->Wait(false);
        }
        const int unrun_before = counters.destroyed_unrun;
        loop->PostTask(new qt::ThrowingTask(&counters), false);
        loop->PostTask(Task(), false);
        loop->PostDelayTask(new qt::ThrowingTask(&counters), 0);
        loop->PostIdleTask(new qt::ThrowingTask(&counters));
        loop->PostIdleTask(Task());
        switch (discard) {
            case kClearWhileBusy: loop->ClearTask(); break;
            case kDiscardingWaitOfAStoppedLoop: loop->Wait(true); break;
            case kDestructionOfANeverStartedLoop: loop.reset(); break;
        }
        EXPECT_EQ(counters.destroyed_unrun - unrun_before, 5) << discard;
        release.Open();
        if (loop) loop->Wait(false);
    }
    EXPECT_EQ(counters.executed, 1);  // the blocker only
}

// The longest delays lie far in the future: they neither run at once nor
// turn the pump's wait into "no limit" (the loop still wakes for new work).
TEST_F(LoopTest, LongestDelaysStayPendingAndTheLoopStaysResponsive) {
    ASSERT_TRUE(loop->Start());
    loop->PostDelayTask(Appender(1), 0xFFFFFFFFul);
    loop->PostDelayTask(Appender(2), ULONG_MAX);  // clamped where unsigned long is wider
    loop->PostTask(Appender(3), true);
    loop->PostTask(Appender(4), true);
    EXPECT_EQ(sequence.Values(), (std::vector<int>{3, 4}));
    EXPECT_EQ(loop->GetTaskCount(), 2u);
    loop->Wait(true);
    EXPECT_EQ(counters.destroyed_unrun, 2);
}

// Several threads post every kind of task while the loop runs: each task
// runs exactly once, and each poster's tasks run in its posting order.
TEST_F(LoopTest, ConcurrentPostersLoseNothing) {
    constexpr int kThreads = 6, kPerThread = 400;
    std::mutex order_mutex;
    std::vector<int> last_seen(kThreads, -1);
    std::atomic<bool> out_of_order{false};
    ASSERT_TRUE(loop->Start());
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto body = [&, t, i] {
                    std::lock_guard<std::mutex> lock(order_mutex);
                    if (last_seen[t] >= i) out_of_order = true;
                    last_seen[t] = i;
                };
                switch (i % 8) {
                    case 0: loop->PostTask(Task(body), true); break;
                    case 1: loop->PostDelayTask(Task(), i % 3); break;
                    case 2: loop->PostIdleTask(Task()); break;
                    default: loop->PostTask(Task(body), false); break;
                }
            }
        });
    }
    for (auto& poster : posters) poster.join();
    loop->Wait(false);
    EXPECT_FALSE(out_of_order);
    EXPECT_EQ(counters.executed, kThreads * kPerThread);
}

// Posters race a thread that keeps clearing: every task ends exactly once,
// run or destroyed (checked by the fixture), and no waiting poster hangs.
TEST_F(LoopTest, ConcurrentClearsAndPostsEndEveryTaskOnce) {
    ASSERT_TRUE(loop->Start());
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
        while (!stop) loop->ClearTask();
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                if ((i + t) % 4 == 0) {
                    loop->PostTask(Task(), true);
                } else if (i % 5 == 0) {
                    loop->PostDelayTask(Task(), 1);
                } else {
                    loop->PostTask(Task(), false);
                }
            }
        });
    }
    for (auto& poster : posters) poster.join();
    stop = true;
    clearer.join();
    loop->Wait(false);
}

}  // namespace

// Posting takes no lock, so posts race everything else the loop does: here
// restarts (each installs a new pump while posts may be waking the old one),
// clears and counts. Every task ends exactly once (checked by the fixture),
// each poster's ordinary tasks run in its posting order, and a count made
// while nothing runs is exact however the posts interleaved.
TEST_F(LoopTest, PostsRacingRestartsClearsAndCountsEndEveryTaskOnce) {
    constexpr int kThreads = 4, kPerThread = 2000;
    std::vector<std::atomic<int>> last_run(kThreads);
    for (auto& last : last_run) last = -1;
    std::atomic<bool> out_of_order{false};
    std::atomic<int> posters_done{0};
    ASSERT_TRUE(loop->Start());
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto in_order = [&, t, i] {
                    if (last_run[t].exchange(i) >= i) out_of_order = true;
                };
                switch (i % 16) {
                    case 0: loop->PostDelayTask(Task(), 0); break;
                    case 1: loop->PostIdleTask(Task()); break;
                    default: loop->PostTask(Task(in_order), false); break;
                }
            }
            posters_done.fetch_add(1);
        });
    }
    // The controlling thread: Start and Wait come from it alone.
    for (int round = 0; round < 20 || posters_done.load() < kThreads; ++round) {
        loop->Wait(false);
        if (round % 3 == 0) loop->ClearTask();
        (void)loop->GetTaskCount();
        ASSERT_TRUE(loop->Start());
    }
    for (auto& poster : posters) poster.join();
    loop->Wait(false);
    EXPECT_FALSE(out_of_order);
    EXPECT_EQ(loop->GetTaskCount(), 0u);

    // The loop is stopped: concurrent posts stay queued and count exactly.
    std::vector<std::thread> late;
    for (int t = 0; t < kThreads; ++t) {
        late.emplace_back([&] {
            for (int i = 0; i < 100; ++i) loop->PostTask(Task(), false);
        });
    }
    for (auto& poster : late) poster.join();
    EXPECT_EQ(loop->GetTaskCount(), unsigned(kThreads * 100));
    const int unrun = counters.destroyed_unrun;
    loop->ClearTask();
    EXPECT_EQ(counters.destroyed_unrun - unrun, kThreads * 100);
    EXPECT_EQ(loop->GetTaskCount(), 0u);
}
