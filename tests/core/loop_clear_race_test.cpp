// ClearTask from another thread racing the loop thread through a run of
// short tasks, many times over, at every point of the run: the loop thread
// may have claimed the entry it is about to start when the clear comes, or
// may see the clear only after its claim. Whichever side gets an entry, every
// task ends exactly once (run, or destroyed unrun), the tasks that ran are a
// prefix of the posts in order, and at most the one the loop thread was
// starting reaches its body after the clear returned.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "quorvex.h"
#include "test_support.h"

using qt::FnTask;
using qt::Gate;
using qt::Sequence;
using quorvex::ThreadLoop;

namespace {

TEST(LoopClearRaceTest, ClearsRacingARunEndEveryTaskOnceAndKeepTheOrderOfThoseThatRan) {
    constexpr int kRounds = 1500;
    constexpr int kTasks = 96;  // three runs of entries
    qt::TaskCounters counters;
    int met_the_run = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int clear_after = round % 64;
        SCOPED_TRACE(::testing::Message() << "round " << round);
        std::unique_ptr<ThreadLoop> loop(new ThreadLoop);
        Sequence sequence;
        std::atomic<bool> cleared{false};
        std::atomic<int> started_after_clear{0};
        std::atomic<int> ran{0};
        // The task at clear_after lets the clear go and returns as soon as
        // it went, so that the loop thread goes on through its run while
        // the clear comes.
        Gate reached;
        std::atomic<bool> go{false};
        for (int i = 0; i < kTasks; ++i) {
            loop->PostTask(new FnTask(&counters,
                                      [&, i] {
                                          if (cleared.load()) ++started_after_clear;
                                          ++ran;
                                          sequence.Add(i);
                                          if (i != clear_after) return;
                                          reached.Open();
                                          while (!go.load()) std::this_thread::yield();
                                      }),
                           false);
        }
        const int unrun_before = counters.destroyed_unrun;
        ASSERT_TRUE(loop->Start());
        reached.Wait();
        go = true;
        loop->ClearTask();
        cleared = true;
        const int ran_at_clear = ran.load();
        loop->PostTask(new FnTask(&counters), true);  // every task that will ever run has run
        const int ran_in_all = ran.load();
        EXPECT_LE(ran_in_all - ran_at_clear, 1);
        EXPECT_EQ(started_after_clear.load(), ran_in_all - ran_at_clear);
        EXPECT_EQ(counters.destroyed_unrun - unrun_before, kTasks - ran_in_all);
        if (ran_in_all < kTasks) ++met_the_run;
        const std::vector<int> values = sequence.Values();
        ASSERT_EQ(int(values.size()), ran_in_all);
        for (int i = 0; i < ran_in_all; ++i) ASSERT_EQ(values[size_t(i)], i);
        loop->Wait(false);
        loop.reset();
    }
    EXPECT_TRUE(counters.AllEnded()) << "created " << counters.created << ", executed " << counters.executed
                                     << ", destroyed " << counters.destroyed << ", unrun "
                                     << counters.destroyed_unrun;
    EXPECT_GT(met_the_run, 0) << "every clear came after the loop had run through";
}

}  // namespace
