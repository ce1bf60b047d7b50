// ThreadLoop: the entries of a batch that the loop thread has already taken
// from its queues but not yet started stay queued for every observer: a
// ClearTask from another thread discards each of them exactly once and none
// runs after it returned; GetTaskCount and the metrics count them; the order
// of service is kept.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "quorvex.h"
#include "quorvex_metrics.h"
#include "loop_fixture.h"
#include "test_support.h"

using qt::FnTask;
using qt::Gate;
using quorvex::ThreadLoop;
namespace metrics = quorvex::metrics;

namespace {

class LoopBatchTest : public loop_fixture::LoopFixture {
protected:
    // One round of a stream of `tasks` tasks meeting a clear (below).
    bool ClearMeetingAStream(int tasks, int clear_at);
};

// Everything is posted before the loop starts, so that its first take holds
// the blocker and the tasks around it in one batch: `before` ordinary tasks
// run, then the blocker holds the loop while `after` ordinary tasks (with
// delayed and idle tasks among them when `mixed`) wait behind it, then a
// ClearTask from this thread.
TEST_F(LoopBatchTest, AClearFromAnotherThreadDiscardsEveryTaskOfTheBatchNotStarted) {
    struct Case {
        int before;
        int after;
        bool mixed;
    };
    const Case cases[] = {{0, 1, false},  {0, 31, false}, {0, 32, false}, {5, 40, false},
                          {31, 1, false}, {40, 200, false}, {3, 60, true}, {0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "before " << c.before << ", after " << c.after
                                          << (c.mixed ? ", mixed" : ""));
        loop.reset(new ThreadLoop);
        sequence.Clear();
        Gate entered, release;
        for (int i = 0; i < c.before; ++i) loop->PostTask(Appender(i), false);
        loop->PostTask(Task([&] {
                           entered.Open();
                           release.Wait();
                       }),
                       false);
        unsigned delayed = 0, idle = 0;
        for (int i = 0; i < c.after; ++i) {
            if (c.mixed && i % 7 == 3) {
                loop->PostDelayTask(Appender(1000 + i), 0);
                ++delayed;
            } else if (c.mixed && i % 7 == 5) {
                loop->PostIdleTask(Appender(2000 + i));
                ++idle;
            }
            loop->PostTask(Appender(c.before + i), false);
        }
        const unsigned waiting = unsigned(c.after) + delayed + idle;
        const int unrun_before = counters.destroyed_unrun;
        ASSERT_TRUE(loop->Start());
        entered.Wait();

        EXPECT_EQ(loop->GetTaskCount(), waiting);
        metrics::LoopMetrics snapshot;
        ASSERT_TRUE(metrics::Snapshot(*loop, &snapshot));
        EXPECT_EQ(snapshot.immediate_queued, unsigned(c.after));
        EXPECT_EQ(snapshot.delayed_queued, delayed);
        EXPECT_EQ(snapshot.idle_queued, idle);

        loop->ClearTask();
        EXPECT_EQ(counters.destroyed_unrun - unrun_before, int(waiting));
        EXPECT_EQ(loop->GetTaskCount(), 0u);
        loop->ClearTask();  // nothing is discarded twice
        EXPECT_EQ(counters.destroyed_unrun - unrun_before, int(waiting));

        release.Open();
        // The loop goes on with what is posted after the clear.
        loop->PostTask(Appender(-1), true);
        loop->Wait(false);
        std::vector<int> expected;
        for (int i = 0; i < c.before; ++i) expected.push_back(i);
        expected.push_back(-1);
        EXPECT_EQ(sequence.Values(), expected);
    }
}

// A stream of short tasks, taken in batches, meets a clear from this thread
// that the task at clear_at lets go: each task runs or is discarded exactly
// once (the fixture checks), the tasks that ran are a prefix of the stream,
// and none starts after the ClearTask that discarded the rest returned but
// the one the loop thread was already starting. True when the clear came
// while tasks were still waiting.
bool LoopBatchTest::ClearMeetingAStream(int tasks, int clear_at) {
    loop.reset(new ThreadLoop);
    sequence.Clear();
    std::atomic<bool> cleared{false};
    std::atomic<int> started_after_clear{0};
    std::atomic<int> ran{0};
    // The task at clear_at lets the clear go and returns as soon as it went,
    // so that the loop thread goes on through its batch while the clear
    // comes.
    Gate reached;
    std::atomic<bool> go{false};
    for (int i = 0; i < tasks; ++i) {
        loop->PostTask(Task([&, i] {
                           if (cleared.load()) ++started_after_clear;
                           ++ran;
                           sequence.Add(i);
                           if (i == clear_at) {
                               reached.Open();
                               while (!go.load()) std::this_thread::yield();
                           }
                       }),
                       false);
    }
    const int unrun_before = counters.destroyed_unrun;
    EXPECT_TRUE(loop->Start());
    reached.Wait();
    go = true;
    loop->ClearTask();
    cleared = true;
    const int ran_at_clear = ran.load();
    loop->PostTask(Task(), true);  // every task that will ever run has run
    // The one task the loop thread had taken when the clear came may reach
    // its body only after the clear returned; no other may.
    const int ran_in_all = ran.load();
    EXPECT_LE(ran_in_all - ran_at_clear, 1);
    EXPECT_EQ(started_after_clear.load(), ran_in_all - ran_at_clear);
    EXPECT_EQ(counters.destroyed_unrun - unrun_before, tasks - ran_in_all);
    EXPECT_GT(ran_in_all, clear_at);
    const std::vector<int> values = sequence.Values();
    EXPECT_EQ(int(values.size()), ran_in_all);
    for (int i = 0; i < ran_in_all && i < int(values.size()); ++i) EXPECT_EQ(values[size_t(i)], i);
    loop->Wait(false);
    return ran_in_all < tasks;
}

// Clears at points spread over a long stream.
TEST_F(LoopBatchTest, ClearsMeetingAStreamOfTasksEndEachOnceAndNoneRunsAfterTheClear) {
    int met_the_stream = 0;
    for (int clear_at : {0, 1, 30, 31, 32, 33, 64, 65, 500, 2999}) {
        SCOPED_TRACE(::testing::Message() << "clear at " << clear_at);
        // Few tasks behind the clear's point, so that the clear is quick
        // and the loop thread is still in its batch when it has returned.
        if (ClearMeetingAStream(clear_at + 48, clear_at)) ++met_the_stream;
        if (HasFailure()) return;
    }
    EXPECT_GT(met_the_stream, 0) << "every clear came after the stream had run through";
}

// The same race many times over, at every point of a run: the loop thread
// may have claimed the entry it is about to start when the clear comes, or
// may see the clear only after its claim; whichever side gets an entry,
// each task ends once and the order holds.
TEST_F(LoopBatchTest, ClearsRacingARunEndEveryTaskOnceAndKeepTheOrderOfThoseThatRan) {
    constexpr int kRounds = 1500;
    constexpr int kTasks = 96;  // three runs of entries
    int met_the_run = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        if (ClearMeetingAStream(kTasks, round % 64)) ++met_the_run;
        if (HasFailure()) return;
    }
    EXPECT_GT(met_the_run, 0) << "every clear came after the loop had run through";
}

// A task asks for the count of its own loop while the tasks of its batch
// wait behind it: they count, the running task does not.
TEST_F(LoopBatchTest, ATaskCountsTheTasksOfItsBatchStillWaiting) {
    std::vector<unsigned> seen;
    for (int i = 0; i < 40; ++i) {
        loop->PostTask(Task([this, &seen] { seen.push_back(loop->GetTaskCount()); }), false);
    }
    ASSERT_TRUE(loop->Start());
    loop->Wait(false);
    ASSERT_EQ(seen.size(), 40u);
    for (unsigned i = 0; i < 40; ++i) EXPECT_EQ(seen[i], 39 - i);
}

}  // namespace
