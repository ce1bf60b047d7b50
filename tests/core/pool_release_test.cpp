// ThreadPool: a worker counts the entries it runs in a row off their block
// together, but an idle or stopped pool holds none of those counts back:
// once its workers sleep or have ended, the block of the entries they ran
// is handed out again, and the next posts allocate nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "alloc_fault.h"
#include "quorvex.h"
#include "quorvex_metrics.h"
#include "task_entry_cache.h"
#include "test_support.h"

using qt::Latch;
using quorvex::ThreadPool;

namespace {

constexpr int kNever = 1 << 30;
constexpr int kBlock = quorvex::TaskEntryBlock::kEntries;

struct CountingTask : quorvex::Task {
    Latch* ran = nullptr;
    void Execute() override { ran->CountDown(); }
};

// Waits until every worker has gone to sleep since `since` (its waiting
// time grew): each has then found the queue empty after its last task.
void AwaitEveryWorkerAsleep(const ThreadPool& pool, unsigned workers) {
    std::vector<quorvex::metrics::ThreadMetrics> since(workers);
    std::vector<quorvex::metrics::ThreadMetrics> now(workers);
    quorvex::metrics::PoolMetrics total;
    ASSERT_TRUE(quorvex::metrics::Snapshot(pool, &total, since.data(), workers));
    for (;;) {
        ASSERT_TRUE(quorvex::metrics::Snapshot(pool, &total, now.data(), workers));
        bool all = true;
        for (unsigned i = 0; i < workers; ++i) all = all && now[i].waiting_us > since[i].waiting_us;
        if (all) return;
        std::this_thread::yield();
    }
}

TEST(PoolReleaseTest, TheEntriesOfAnIdleOrStoppedPoolAreHandedOutAgain) {
    struct Case {
        unsigned workers;
        bool stop;  // Waitall before the second round; otherwise the workers only sleep
    };
    const Case cases[] = {{1, false}, {3, false}, {1, true}, {3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << (c.stop ? "stopped" : "asleep"));
        std::vector<CountingTask> tasks(2 * kBlock);
        ThreadPool pool;
        pool.SetMaxThreadSize(c.workers);
        ASSERT_TRUE(pool.Start());
        // One whole block of this thread's entries: Waitall's stops, one
        // per worker, are carved from it too.
        const int posts = kBlock - (c.stop ? int(c.workers) : 0);
        Latch first(posts);
        for (int i = 0; i < posts; ++i) {
            tasks[i].ran = &first;
            ASSERT_NE(pool.PostTask(&tasks[i], false), nullptr);
        }
        first.Wait();
        if (c.stop) {
            pool.Waitall(false);
        } else {
            AwaitEveryWorkerAsleep(pool, c.workers);
        }
        Latch second(kBlock);
        {
            // The next posts take that block again once every release of
            // it was counted off.
            qt::AllocFailGuard count_only(kNever);
            for (int i = kBlock; i < 2 * kBlock; ++i) {
                tasks[i].ran = &second;
                ASSERT_NE(pool.PostTask(&tasks[i], false), nullptr);
            }
            EXPECT_EQ(qt::AllocationsSeen(), 0) << "the ran entries' block was not handed out again";
        }
        if (c.stop) {
            ASSERT_TRUE(pool.Start());
        }
        second.Wait();
        pool.Waitall(false);
    }
}

}  // namespace
