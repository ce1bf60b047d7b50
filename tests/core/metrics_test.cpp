// Loop and pool metrics: exact counts, queue lengths while a task blocks the
// loop, durations with strict lower bounds, the sampled latency histogram,
// the pool's workers one by one, and I/O completions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "quorvex.h"
#include "quorvex_metrics.h"
#include "io_support.h"
#include "test_support.h"


namespace {

using quorvex::ThreadLoop;
using quorvex::ThreadLoopForIO;
using quorvex::ThreadPool;
namespace metrics = quorvex::metrics;

constexpr int kLongMs = 60;
// A generous bound: shared machines stall.
constexpr uint64_t kGenerousUs = 30ull * 1000 * 1000;

uint64_t BucketSum(const metrics::ThreadMetrics& thread) {
    uint64_t sum = 0;
    for (int i = 0; i < metrics::kLatencyBuckets; ++i) sum += thread.latency_buckets[i];
    return sum;
}

metrics::LoopMetrics LoopSnapshot(const ThreadLoop& loop) {
    metrics::LoopMetrics snapshot;
    EXPECT_TRUE(metrics::Snapshot(loop, &snapshot));
    return snapshot;
}

// Posts `count` tasks from the calling thread and waits until they ran.
void RunTasks(ThreadLoop& loop, qt::TaskCounters* counters, int count) {
    qt::Latch ran(count);
    for (int i = 0; i < count; ++i) loop.PostTask(new qt::FnTask(counters, [&ran] { ran.CountDown(); }), false);
    ran.Wait();
}

TEST(LoopMetricsTest, CountsTasksRunAndQueuedWhileATaskBlocksTheLoop) {
    qt::TaskCounters counters;
    {
        ThreadLoop loop;
        ASSERT_TRUE(loop.Start());
        // The 100 are counted once the next task runs (a task counts after its
        // Execute returns, so not yet when its own latch has let us go).
        RunTasks(loop, &counters, 100);

        qt::Gate running, release;
        loop.PostTask(new qt::FnTask(&counters, [&] {
            running.Open();
            release.Wait();
        }), false);
        running.Wait();
        qt::Latch rest(4);
        for (int i = 0; i < 3; ++i) loop.PostTask(new qt::FnTask(&counters, [&rest] { rest.CountDown(); }), false);
        for (int i = 0; i < 2; ++i) loop.PostDelayTask(new qt::FnTask(&counters), 3600 * 1000);
        loop.PostIdleTask(new qt::FnTask(&counters, [&rest] { rest.CountDown(); }));
        metrics::LoopMetrics blocked = LoopSnapshot(loop);
        EXPECT_EQ(blocked.immediate_queued, 3u);
        EXPECT_EQ(blocked.delayed_queued, 2u);
        EXPECT_EQ(blocked.idle_queued, 1u);
        EXPECT_EQ(blocked.thread.tasks_run, 100u);
        EXPECT_EQ(blocked.thread.running, 1);
        release.Open();
        rest.Wait();
        // The delayed tasks are due in an hour: they stay queued.
        EXPECT_EQ(LoopSnapshot(loop).delayed_queued, 2u);
        loop.ClearTask();
        loop.Wait(/*discard=*/false);
        metrics::LoopMetrics drained = LoopSnapshot(loop);
        EXPECT_EQ(drained.thread.running, 0);
        EXPECT_EQ(drained.delayed_queued + drained.immediate_queued + drained.idle_queued, 0u);
        EXPECT_EQ(drained.thread.tasks_run, 100u + 1 + 3 + 1);
        EXPECT_EQ(drained.tasks_discarded, 2u);
    }
    EXPECT_TRUE(counters.AllEnded());
}

// Every way a loop discards queued tasks counts them.
TEST(LoopMetricsTest, CountsTasksDiscarded) {
    struct Case {
        const char* name;
        void (*discard)(ThreadLoop&);
    };
    const Case cases[] = {
        {"ClearTask", [](ThreadLoop& loop) { loop.ClearTask(); }},
        {"Wait(true)", [](ThreadLoop& loop) { loop.Wait(/*discard=*/true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qt::TaskCounters counters;
        {
            ThreadLoop loop;  // not started: everything stays queued
            for (int i = 0; i < 4; ++i) loop.PostTask(new qt::FnTask(&counters), false);
            loop.PostDelayTask(new qt::FnTask(&counters), 1000);
            loop.PostIdleTask(new qt::FnTask(&counters));
            metrics::LoopMetrics queued = LoopSnapshot(loop);
            EXPECT_EQ(queued.immediate_queued, 4u);
            EXPECT_EQ(queued.delayed_queued, 1u);
            EXPECT_EQ(queued.idle_queued, 1u);
            EXPECT_EQ(queued.tasks_discarded, 0u);
            c.discard(loop);
            metrics::LoopMetrics after = LoopSnapshot(loop);
            EXPECT_EQ(after.tasks_discarded, 6u);
            EXPECT_EQ(after.immediate_queued + after.delayed_queued + after.idle_queued, 0u);
            EXPECT_EQ(after.thread.tasks_run, 0u);
            // Discarding an empty loop counts nothing more.
            loop.ClearTask();
            EXPECT_EQ(LoopSnapshot(loop).tasks_discarded, 6u);
        }
        EXPECT_EQ(counters.destroyed_unrun, 6);
        EXPECT_TRUE(counters.AllEnded());
    }
}

TEST(LoopMetricsTest, ALongTaskShowsAsLongestAndBusy) {
    qt::TaskCounters counters;
    ThreadLoop loop;
    ASSERT_TRUE(loop.Start());
    qt::Gate done, never;
    const auto start = std::chrono::steady_clock::now();
    // Posted to an idle loop: the first task after a sleep is always timed.
    loop.PostTask(new qt::FnTask(&counters, [&] {
        EXPECT_FALSE(never.WaitFor(std::chrono::milliseconds(kLongMs)));
        done.Open();
    }), false);
    done.Wait();
    loop.Wait(false);
    const int64_t elapsed_ms = qt::ElapsedMs(start);
    metrics::LoopMetrics snapshot = LoopSnapshot(loop);
    EXPECT_EQ(snapshot.thread.tasks_run, 1u);
    EXPECT_GE(snapshot.thread.timed_tasks, 1u);
    EXPECT_GE(snapshot.thread.longest_task_us, uint64_t(kLongMs) * 1000);
    EXPECT_LE(snapshot.thread.longest_task_us, kGenerousUs);
    EXPECT_GE(snapshot.thread.busy_us, snapshot.thread.longest_task_us);
    EXPECT_LE(snapshot.thread.longest_task_us, uint64_t(elapsed_ms + 1000) * 1000);
}

TEST(LoopMetricsTest, AWaitForADueTimeCountsAsWaiting) {
    qt::TaskCounters counters;
    ThreadLoop loop;
    ASSERT_TRUE(loop.Start());
    // The loop thread counts from its start, which must come before the post.
    RunTasks(loop, &counters, 1);
    qt::Gate done;
    const auto start = std::chrono::steady_clock::now();
    loop.PostDelayTask(new qt::FnTask(&counters, [&] { done.Open(); }), kLongMs);
    done.Wait();
    loop.Wait(false);
    const int64_t elapsed_ms = qt::ElapsedMs(start);
    metrics::LoopMetrics snapshot = LoopSnapshot(loop);
    EXPECT_EQ(snapshot.thread.tasks_run, 2u);
    EXPECT_GT(snapshot.thread.waiting_us, 0u);
    // The loop ran from before the post until after the task.
    EXPECT_GE(snapshot.thread.waiting_us + snapshot.thread.busy_us, uint64_t(kLongMs) * 1000);
    EXPECT_LE(snapshot.thread.waiting_us + snapshot.thread.busy_us, uint64_t(elapsed_ms + 50) * 1000 + kGenerousUs);
}

// A fresh posting thread stamps its first post and every 64th after it.
TEST(LoopMetricsTest, TheLatencyHistogramSumsToTheSampledPosts) {
    qt::TaskCounters counters;
    ThreadLoop loop;
    ASSERT_TRUE(loop.Start());
    std::thread poster([&] { RunTasks(loop, &counters, 200); });
    poster.join();
    loop.Wait(false);
    metrics::LoopMetrics snapshot = LoopSnapshot(loop);
    EXPECT_EQ(snapshot.thread.tasks_run, 200u);
    EXPECT_EQ(snapshot.thread.latency_samples, 4u);  // posts 0, 64, 128 and 192
    EXPECT_EQ(BucketSum(snapshot.thread), snapshot.thread.latency_samples);
    EXPECT_GE(snapshot.thread.timed_tasks, snapshot.thread.latency_samples);
    EXPECT_LE(snapshot.thread.latency_us_total, 4 * kGenerousUs);
}

TEST(LoopMetricsTest, BucketFloorsDoubleFromOneMicrosecond) {
    EXPECT_EQ(metrics::LatencyBucketFloor(0), 0u);
    EXPECT_EQ(metrics::LatencyBucketFloor(1), 1u);
    EXPECT_EQ(metrics::LatencyBucketFloor(2), 2u);
    EXPECT_EQ(metrics::LatencyBucketFloor(11), 1024u);
}

TEST(LoopMetricsTest, AnInertLoopOrANullOutGivesFalse) {
    ThreadLoop loop;
    EXPECT_FALSE(metrics::Snapshot(loop, nullptr));
    ThreadPool pool;
    EXPECT_FALSE(metrics::Snapshot(pool, nullptr));
    // An inert loop: its implementation could not be allocated.
    qt::FailAllocations(0, 1);
    ThreadLoop inert;
    qt::StopFailingAllocations();
    metrics::LoopMetrics snapshot;
    std::memset(&snapshot, 0xAB, sizeof snapshot);
    EXPECT_FALSE(metrics::Snapshot(inert, &snapshot));
    EXPECT_EQ(snapshot.thread.tasks_run, 0u);
    EXPECT_EQ(snapshot.tasks_discarded, 0u);
}

TEST(PoolMetricsTest, CountsPerWorkerAndAcrossRuns) {
    qt::TaskCounters counters;
    ThreadPool pool;
    pool.SetMaxThreadSize(3);
    ASSERT_TRUE(pool.Start());
    // Two rounds of three tasks that wait for each other: one of each round
    // on each worker. While the second round is held, every worker has
    // counted its first task and not yet its second.
    qt::Latch first(3), second(3);
    qt::Gate release;
    for (int i = 0; i < 3; ++i) {
        pool.PostTask(new qt::FnTask(&counters, [&] {
            first.CountDown();
            first.Wait();
        }), false);
    }
    for (int i = 0; i < 3; ++i) {
        pool.PostTask(new qt::FnTask(&counters, [&] {
            second.CountDown();
            release.Wait();
        }), false);
    }
    second.Wait();
    metrics::PoolMetrics running;
    metrics::ThreadMetrics workers[4];
    ASSERT_TRUE(metrics::Snapshot(pool, &running, workers, 4));
    EXPECT_EQ(running.workers, 3u);
    EXPECT_EQ(running.total.tasks_run, 3u);
    EXPECT_EQ(running.total.running, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(workers[i].tasks_run, 1u);
        EXPECT_EQ(workers[i].running, 1);
    }
    EXPECT_EQ(workers[3].tasks_run, 0u);  // beyond the workers: zeroed
    EXPECT_EQ(workers[3].running, 0);
    release.Open();
    pool.Waitall(false);
    // Stopped: the workers of that run are in the totals only.
    metrics::PoolMetrics stopped;
    ASSERT_TRUE(metrics::Snapshot(pool, &stopped, workers, 4));
    EXPECT_EQ(stopped.total.tasks_run, 6u);
    EXPECT_EQ(stopped.workers, 0u);
    EXPECT_EQ(stopped.total.running, 0);
    EXPECT_EQ(workers[0].tasks_run, 0u);
    EXPECT_EQ(BucketSum(stopped.total), stopped.total.latency_samples);

    // A new run starts its workers from zero; the totals go on.
    ASSERT_TRUE(pool.Start());
    qt::Latch third(1);
    pool.PostTask(new qt::FnTask(&counters, [&] { third.CountDown(); }), false);
    third.Wait();
    pool.Waitall(false);
    metrics::PoolMetrics total;
    ASSERT_TRUE(metrics::Snapshot(pool, &total));
    EXPECT_EQ(total.total.tasks_run, 7u);
    EXPECT_TRUE(counters.AllEnded());
}

TEST(PoolMetricsTest, ALongTaskAndTheQueueWhileWorkersAreBlocked) {
    qt::TaskCounters counters;
    ThreadPool pool;
    pool.SetMaxThreadSize(2);
    ASSERT_TRUE(pool.Start());
    qt::Latch blocked(2);
    qt::Gate release, never;
    for (int i = 0; i < 2; ++i) {
        pool.PostTask(new qt::FnTask(&counters, [&] {
            blocked.CountDown();
            EXPECT_FALSE(never.WaitFor(std::chrono::milliseconds(kLongMs)));
            release.Wait();
        }), false);
    }
    blocked.Wait();
    void* handles[5];
    for (void*& handle : handles) handle = pool.PostTask(new qt::FnTask(&counters), false);
    metrics::PoolMetrics queued;
    ASSERT_TRUE(metrics::Snapshot(pool, &queued));
    EXPECT_EQ(queued.queued, 5u);
    EXPECT_TRUE(pool.AbortTask(handles[2]));
    pool.ClearTask();
    metrics::PoolMetrics cleared;
    ASSERT_TRUE(metrics::Snapshot(pool, &cleared));
    EXPECT_EQ(cleared.tasks_discarded, 5u);
    EXPECT_EQ(cleared.queued, 0u);
    release.Open();
    pool.Waitall(false);
    metrics::PoolMetrics done;
    ASSERT_TRUE(metrics::Snapshot(pool, &done));
    EXPECT_EQ(done.total.tasks_run, 2u);
    // Each blocked task was the first its worker ran after waking: timed.
    EXPECT_GE(done.total.longest_task_us, uint64_t(kLongMs) * 1000);
    EXPECT_LE(done.total.longest_task_us, kGenerousUs);
    EXPECT_GE(done.total.busy_us, done.total.longest_task_us);
    EXPECT_EQ(done.tasks_discarded, 5u);
    EXPECT_TRUE(counters.AllEnded());
}

using qt::TemporaryFile;
using CountingHandler = qt::CountingIOHandler;

TEST(LoopMetricsTest, CountsTheIOCompletionsDispatched) {
    ThreadLoopForIO loop;
    ASSERT_TRUE(loop.Start());
    void* file = TemporaryFile();
    ASSERT_NE(file, nullptr);
    qt::Latch completed(3);
    CountingHandler handler(&completed);
    ThreadLoopForIO::IOContext context;
    context.handler = &handler;
    loop.RegisterIOHandle(file, &context);
    quorvex::Overlapped writes[3] = {};
    for (int i = 0; i < 3; ++i) {
        writes[i].Offset = unsigned(i * 4);
        ASSERT_EQ(quorvex::io::StartWrite(file, "data", 4, &writes[i]), 0u);
    }
    completed.Wait();
    loop.Wait(false);
    metrics::LoopMetrics snapshot = LoopSnapshot(loop);
    EXPECT_EQ(snapshot.thread.io_completions, 3u);
    EXPECT_EQ(snapshot.is_io_loop, 1);
    quorvex::io::Close(file);
    // A plain loop dispatches none.
    ThreadLoop plain;
    ASSERT_TRUE(plain.Start());
    plain.Wait(false);
    metrics::LoopMetrics none = LoopSnapshot(plain);
    EXPECT_EQ(none.thread.io_completions, 0u);
    EXPECT_EQ(none.is_io_loop, 0);
}

}  // namespace
