// ThreadPool: which worker runs the successor that a task posts. The worker
// that posts it may run it itself once its task returns, but a successor
// never waits behind a task that goes on running while another worker is
// free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "quorvex.h"
#include "test_support.h"

using qt::Gate;
using qt::Latch;
using quorvex::ThreadPool;

namespace {

// Keeps the calling thread, and the threads it starts meanwhile, on two of
// its CPUs (where the hand-over between workers costs most: every worker
// but the busy one can spin on the other CPU); restores its CPU set at the
// end. Ok() is false where the thread has one CPU only. Linux; elsewhere
// the CPU set stays as it is.
class OnTwoCpus {
public:
    OnTwoCpus() {
#if defined(__linux__)
        if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0 || CPU_COUNT(&saved_) < 2) return;
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (!CPU_ISSET(cpu, &saved_)) continue;
            CPU_SET(cpu, &two);
            ++taken;
        }
        ok_ = sched_setaffinity(0, sizeof(two), &two) == 0;
        restore_ = ok_;
#else
        ok_ = std::thread::hardware_concurrency() > 1;
#endif
    }
    ~OnTwoCpus() {
#if defined(__linux__)
        if (restore_) sched_setaffinity(0, sizeof(saved_), &saved_);
#endif
    }
    bool Ok() const { return ok_; }

private:
#if defined(__linux__)
    cpu_set_t saved_;
    bool restore_ = false;
#endif
    bool ok_ = false;
};

// Runs as a chain: each run posts the task itself again until `hops` runs
// are done, noting how often the thread changed from one run to the next.
// At the end it does `last` (on the thread of the last run), then opens
// `done`.
class ChainTask : public quorvex::Task {
public:
    ChainTask(ThreadPool* pool, int hops) : pool_(pool), remaining_(hops) {}
    void Execute() override {
        const std::thread::id here = std::this_thread::get_id();
        if (here != previous_) ++changes_;
        previous_ = here;
        if (--remaining_ > 0) {
            ASSERT_NE(pool_->PostTask(this, false), nullptr);
            return;
        }
        if (last) last();
        done.Open();
    }
    // Changes of thread after the first run.
    int Changes() const { return changes_ - 1; }

    std::function<void()> last;
    Gate done;

private:
    ThreadPool* pool_;
    int remaining_;
    int changes_ = 0;
    std::thread::id previous_;
};

// Runs `body` and then deletes itself.
class Once : public quorvex::Task {
public:
    explicit Once(std::function<void()> body) : body_(std::move(body)) {}
    void Execute() override {
        body_();
        delete this;
    }

private:
    std::function<void()> body_;
};

// A task that posts its successor and touches nothing after the post: the
// worker that posted it is back for it at once, and takes it itself rather
// than let it move to another worker (and CPU) on every hop.
TEST(PoolWakeTest, AChainedTaskStaysWithTheWorkerThatPostsIt) {
    OnTwoCpus pinned;
    if (!pinned.Ok()) GTEST_SKIP() << "one CPU";
    ThreadPool pool;
    pool.SetMaxThreadSize(4);
    ASSERT_TRUE(pool.Start());
    constexpr int kHops = 20000;
    ChainTask chain(&pool, kHops);
    ASSERT_NE(pool.PostTask(&chain, false), nullptr);
    ASSERT_TRUE(chain.done.WaitFor(std::chrono::seconds(60)));
    // Preemptions of the posting worker on a busy machine move a few hops.
    EXPECT_LT(chain.Changes(), kHops / 8) << "changes of worker in " << kHops << " hops";
    pool.Waitall(false);
}

// A task posts `posts` tasks and then blocks until they have run: each of
// them runs on another worker, whether the pool was idle (its other workers
// asleep or about to sleep) or a chain had just kept one worker busy (and
// another watching for its successors). The blocked wait has a generous
// limit so that a broken pool fails instead of hanging. A waiting post is
// the same case, with the poster blocked in the post. The same after a
// stop and a new start.
TEST(PoolWakeTest, TasksPostedByATaskThatThenBlocksRunOnOtherWorkers) {
    struct Case {
        unsigned workers;
        int hops_before;  // chain hops before the blocking task
        int posts;        // tasks it posts before it blocks
        bool wait;        // one waiting post instead (the poster blocks in it)
    };
    const Case cases[] = {{2, 1, 1, false},    {2, 2000, 1, false}, {4, 1, 1, false},   {4, 2000, 1, false},
                          {3, 1, 2, false},    {3, 2000, 2, false}, {4, 2000, 3, false}, {2, 1, 1, true},
                          {2, 2000, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.hops_before << " hops before, "
                                          << c.posts << (c.wait ? " waiting" : "") << " posts");
        ThreadPool pool;
        pool.SetMaxThreadSize(c.workers);
        // The second start: what a stop leaves behind must not change it.
        for (int round = 0; round < 40; ++round) {
            if (round % 20 == 0) {
                if (round > 0) pool.Waitall(false);
                ASSERT_TRUE(pool.Start());
            }
            ChainTask chain(&pool, c.hops_before);
            std::atomic<int> elsewhere{0};
            std::atomic<bool> all_ran{false};
            chain.last = [&] {
                const std::thread::id blocked = std::this_thread::get_id();
                Latch ran(c.posts);
                for (int i = 0; i < c.posts; ++i) {
                    Once* task = new Once([&, blocked] {
                        if (std::this_thread::get_id() != blocked) ++elsewhere;
                        ran.CountDown();
                    });
                    // A waiting post returns null once its task has run.
                    if (c.wait) {
                        pool.PostTask(task, true);
                    } else {
                        ASSERT_NE(pool.PostTask(task, false), nullptr);
                    }
                }
                all_ran = ran.WaitFor(std::chrono::seconds(30));
                if (!all_ran) ran.Wait();  // let them finish before `ran` goes
            };
            ASSERT_NE(pool.PostTask(&chain, false), nullptr);
            ASSERT_TRUE(chain.done.WaitFor(std::chrono::seconds(120)));
            EXPECT_TRUE(all_ran) << "round " << round << ": a posted task waited behind its blocked poster";
            EXPECT_EQ(elsewhere.load(), c.posts) << "round " << round;
        }
        pool.Waitall(false);
    }
}

}  // namespace
