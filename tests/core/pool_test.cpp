// ThreadPool: sizing, order, waiting posts, abort, clear, stop entries,
// restart and destruction.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#endif

#include "alloc_fault.h"
#include "quorvex.h"
#include "test_support.h"

using qt::FnTask;
using qt::Gate;
using qt::Latch;
using qt::Sequence;
using quorvex::ThreadPool;

namespace {

// The pool's trace record for a post of `task`.
std::string Trace(const void* task, bool wait) {
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "%p", task);
    return qt::Expected(".\\threadpoolImpl", 151, "quorvex::ThreadPoolImpl::PostTask",
                        std::string("<ThreadPoolImpl PostTask ") + pointer + " bWait=" + (wait ? "true" : "false") +
                            ">");
}

// The record of a post that could not get the memory it needs.
const std::string kPostFailed =
    qt::Expected(".\\threadpoolImpl", 147, "quorvex::ThreadPoolImpl::PostTask", "<ThreadPoolImpl PostTask New Failed>");

// Opens a gate when it is destroyed: queued first, it releases the pinned
// workers only once the destruction has discarded the queue, so that they
// cannot take a queued task first.
class GateOnDestruction : public FnTask {
public:
    GateOnDestruction(qt::TaskCounters* counters, Gate* gate) : FnTask(counters), gate_(gate) {}
    ~GateOnDestruction() override { gate_->Open(); }

private:
    Gate* gate_;
};

class PoolTest : public ::testing::Test {
protected:
    void TearDown() override {
        pool.reset();
        EXPECT_TRUE(counters.AllEnded()) << "created " << counters.created << ", executed " << counters.executed
                                         << ", destroyed " << counters.destroyed;
    }

    FnTask* Task(std::function<void()> body = nullptr) { return new FnTask(&counters, std::move(body)); }
    FnTask* Appender(int value) {
        return Task([this, value] { sequence.Add(value); });
    }
    FnTask* Blocker(Gate* release, Latch* entered = nullptr) {
        return Task([release, entered] {
            if (entered != nullptr) entered->CountDown();
            release->Wait();
        });
    }
    // Pins `workers` workers on blockers; true when that many run at once.
    bool PinWorkers(int workers, Gate* release) {
        Latch entered(workers);
        for (int i = 0; i < workers; ++i) pool->PostTask(Blocker(release, &entered), false);
        return entered.WaitFor(std::chrono::seconds(30));
    }
    // The number of workers Waitall stopped: one stop trace per worker.
    size_t StopsWritten(qt::LogCapture& log) {
        size_t stops = 0;
        for (const std::string& message : log.Messages(2)) stops += message == Trace(nullptr, false);
        return stops;
    }

    qt::TaskCounters counters;
    Sequence sequence;
    std::unique_ptr<ThreadPool> pool{new ThreadPool};
};

TEST_F(PoolTest, StartWithoutSizeCreatesNoWorkerAndQueuedTasksRunLater) {
    EXPECT_FALSE(pool->Start());
    for (int i = 0; i < 20; ++i) EXPECT_NE(pool->PostTask(Appender(i), false), nullptr);
    pool->SetMaxThreadSize(1);
    ASSERT_TRUE(pool->Start());
    pool->Waitall(false);
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(i);
    EXPECT_EQ(sequence.Values(), expected);  // one worker: strictly in posting order
}

TEST_F(PoolTest, WaitingPostReturnsNullAfterExecute) {
    pool->SetMaxThreadSize(3);
    ASSERT_TRUE(pool->Start());
    std::atomic<bool> ran{false};
    std::thread::id worker;
    EXPECT_EQ(pool->PostTask(Task([&] {
                                 ran = true;
                                 worker = std::this_thread::get_id();
                             }),
                             true),
              nullptr);
    EXPECT_TRUE(ran);
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST_F(PoolTest, WorkerCountFollowsSetMaxThreadSizeAndAccumulatesAcrossStarts) {
    struct Case {
        std::vector<unsigned> sizes;
        int workers;
    };
    for (const Case& c : {Case{{0}, 10}, Case{{3}, 3}, Case{{3, 5}, 8}}) {
        qt::LogCapture log;
        for (unsigned size : c.sizes) {
            pool->SetMaxThreadSize(size);
            ASSERT_TRUE(pool->Start());
        }
        Gate release;
        EXPECT_TRUE(PinWorkers(c.workers, &release)) << c.workers;
        release.Open();
        log.Clear();
        pool->Waitall(false);  // stops every recorded worker
        EXPECT_EQ(StopsWritten(log), size_t(c.workers));
    }
}

TEST_F(PoolTest, TraceRecordForEveryPost) {
    qt::LogCapture log;
    pool->SetMaxThreadSize(1);
    ASSERT_TRUE(pool->Start());
    FnTask* first = Task();
    FnTask* second = Task();
    pool->PostTask(first, false);
    pool->PostTask(second, true);
    EXPECT_EQ(log.Messages(2), (std::vector<std::string>{Trace(first, false), Trace(second, true)}));
}

TEST_F(PoolTest, AbortTaskDiscardsOnlyQueuedTasks) {
    pool->SetMaxThreadSize(1);
    ASSERT_TRUE(pool->Start());
    EXPECT_FALSE(pool->AbortTask(nullptr));
    Gate release;
    Latch entered(1);
    void* running = pool->PostTask(Blocker(&release, &entered), false);
    entered.Wait();
    void* queued = pool->PostTask(Appender(1), false);
    void* kept = pool->PostTask(Appender(2), false);
    EXPECT_FALSE(pool->AbortTask(running));  // already taken
    EXPECT_TRUE(pool->AbortTask(queued));
    EXPECT_FALSE(pool->AbortTask(queued));  // gone
    EXPECT_EQ(counters.destroyed_unrun, 1);
    release.Open();
    pool->Waitall(false);
    EXPECT_EQ(sequence.Values(), std::vector<int>{2});
    (void)kept;
}

TEST_F(PoolTest, ClearTaskDestroysQueuedTasksAndSparesRunningOnes) {
    pool->SetMaxThreadSize(2);
    ASSERT_TRUE(pool->Start());
    Gate release;
    ASSERT_TRUE(PinWorkers(2, &release));
    for (int i = 0; i < 5; ++i) pool->PostTask(Appender(i), false);
    pool->ClearTask();
    EXPECT_EQ(counters.destroyed_unrun, 5);
    release.Open();
    pool->PostTask(Appender(9), true);  // workers woken by the stale event go back to sleep
    pool->Waitall(false);
    EXPECT_EQ(counters.executed, 3);
    EXPECT_EQ(sequence.Values(), std::vector<int>{9});
}

TEST_F(PoolTest, WaitallRunsOrDiscardsTheQueueThenAllowsRestart) {
    for (bool clear : {false, true}) {
        pool->SetMaxThreadSize(2);
        ASSERT_TRUE(pool->Start());
        Gate release;
        ASSERT_TRUE(PinWorkers(2, &release));
        const int executed_before = counters.executed;
        std::thread releaser;
        if (clear) {
            pool->PostTask(new GateOnDestruction(&counters, &release), false);  // opens once cleared
        } else {
            releaser = std::thread([&release] { release.Open(); });  // every task runs anyway
            pool->PostTask(Task(), false);
        }
        for (int i = 0; i < 5; ++i) pool->PostTask(Task(), false);
        pool->Waitall(clear);
        if (releaser.joinable()) releaser.join();
        EXPECT_EQ(counters.executed - executed_before, clear ? 2 : 8);
    }
    pool->SetMaxThreadSize(1);
    ASSERT_TRUE(pool->Start());  // restartable
    pool->PostTask(Appender(7), true);
    EXPECT_EQ(sequence.Values(), std::vector<int>{7});
}

TEST_F(PoolTest, WaitallWithoutWorkersReturnsAtOnce) {
    qt::LogCapture log;
    pool->PostTask(Task(), false);
    pool->Waitall(false);
    EXPECT_EQ(StopsWritten(log), 0u);
    EXPECT_EQ(counters.executed, 0);  // neither run nor discarded: still queued
    EXPECT_EQ(counters.destroyed, 0);
    pool->Waitall(true);
    EXPECT_EQ(counters.destroyed_unrun, 1);
}

TEST_F(PoolTest, ANullTaskStopsOneWorkerAndTheSurplusStopOutlivesWaitall) {
    pool->SetMaxThreadSize(2);
    ASSERT_TRUE(pool->Start());
    EXPECT_EQ(pool->PostTask(nullptr, true), nullptr);  // one worker has taken it and ends
    pool->Waitall(false);  // two stops for the two recorded workers, one is surplus
    pool->SetMaxThreadSize(1);
    ASSERT_TRUE(pool->Start());  // its only worker takes the surplus stop and ends
    void* handle = pool->PostTask(Appender(1), false);
    pool->Waitall(false);  // the stop queued now stays behind the task
    EXPECT_TRUE(sequence.Values().empty());
    EXPECT_TRUE(pool->AbortTask(handle));
}

// A handle value may equal the address of a stop entry that Waitall has
// queued: a stale handle does when the stop entry reuses the memory of the
// entry it named. AbortTask refuses every such value, so that each worker
// still takes its stop and Waitall returns. Two pinned workers hold both
// stops in the queue; the trace of the second stop shows that the first is
// queued. The values tried: a handle made stale on Waitall's own thread
// just before, and every address that Waitall allocated.
TEST_F(PoolTest, NoHandleValueTakesAStopEntryAwayFromWaitall) {
    qt::LogCapture log;
    pool->SetMaxThreadSize(2);
    ASSERT_TRUE(pool->Start());
    Gate release;
    ASSERT_TRUE(PinWorkers(2, &release));
    void* stale = nullptr;
    std::thread stopper([&] {
        stale = pool->PostTask(Task(), false);
        EXPECT_TRUE(pool->AbortTask(stale));
        qt::NoteAllocations();
        pool->Waitall(false);
        qt::StopNotingAllocations();
    });
    log.WaitForMessage(Trace(nullptr, false), 2);
    std::vector<void*> values = qt::NotedAllocations();
    values.push_back(stale);
    int taken = 0;
    for (void* value : values) taken += pool->AbortTask(value);
    EXPECT_EQ(taken, 0);
    for (int i = 0; i < taken; ++i) pool->PostTask(nullptr, false);  // give the stops back: no hang
    release.Open();
    stopper.join();
    EXPECT_EQ(StopsWritten(log), 2u + taken);  // one per worker from Waitall
    EXPECT_EQ(counters.executed, 2);
}

TEST_F(PoolTest, DestructionDiscardsQueuedTasksAndWaitsForRunningOnes) {
    pool->SetMaxThreadSize(2);
    ASSERT_TRUE(pool->Start());
    Gate release;
    ASSERT_TRUE(PinWorkers(2, &release));
    pool->PostTask(new GateOnDestruction(&counters, &release), false);
    for (int i = 0; i < 3; ++i) pool->PostTask(Task(), false);
    pool.reset();
    EXPECT_EQ(counters.executed, 2);
    EXPECT_EQ(counters.destroyed_unrun, 4);
}

// A discarded task may throw from its destructor: every discarding call
// absorbs the exception and still destroys the tasks queued behind it. Two
// pinned workers keep the queue from running; where the discarding call
// also joins them, the first discarded task releases them.
TEST_F(PoolTest, DiscardingAbsorbsThrowingTaskDestructors) {
    enum Discard { kClearTask, kAbortTask, kWaitallClear, kDestruction };
    for (Discard discard : {kClearTask, kAbortTask, kWaitallClear, kDestruction}) {
        if (!pool) pool.reset(new ThreadPool);
        pool->SetMaxThreadSize(2);
        ASSERT_TRUE(pool->Start());
        Gate release;
        ASSERT_TRUE(PinWorkers(2, &release));
        const int unrun_before = counters.destroyed_unrun;
        const bool joins = discard == kWaitallClear || discard == kDestruction;
        if (joins) pool->PostTask(new GateOnDestruction(&counters, &release), false);
        void* thrower = pool->PostTask(new qt::ThrowingTask(&counters), false);
        pool->PostTask(new qt::ThrowingTask(&counters), false);
        pool->PostTask(Task(), false);
        switch (discard) {
            case kClearTask: pool->ClearTask(); break;
            case kAbortTask:
                EXPECT_TRUE(pool->AbortTask(thrower));
                pool->ClearTask();  // the rest, behind the aborted one
                break;
            case kWaitallClear: pool->Waitall(true); break;
            case kDestruction: pool.reset(); break;
        }
        EXPECT_EQ(counters.destroyed_unrun - unrun_before, joins ? 4 : 3) << discard;
        release.Open();
        if (pool) pool->Waitall(false);
    }
    EXPECT_EQ(counters.executed, 8);  // the blockers only
}

// AbortTask and ClearTask at queue lengths around and across the queue's
// blocks (1023 entries each): each aborted handle is found exactly once, and
// the clear destroys all the rest, although the first task it destroys frees
// the pinned workers while it is still at work.
TEST_F(PoolTest, AbortAndClearAreExactAtEveryQueueLength) {
    const int lengths[] = {1, 1022, 1023, 1024, 2047, 3000};
    for (int queued : lengths) {
        pool->SetMaxThreadSize(2);
        ASSERT_TRUE(pool->Start());
        Gate release;
        ASSERT_TRUE(PinWorkers(2, &release));
        const int unrun_before = counters.destroyed_unrun;
        pool->PostTask(new GateOnDestruction(&counters, &release), false);
        std::vector<void*> handles;
        for (int i = 0; i < queued; ++i) handles.push_back(pool->PostTask(Task(), false));
        const std::set<void*> aborted{handles.front(), handles[queued / 2], handles.back()};
        for (void* handle : aborted) {
            EXPECT_TRUE(pool->AbortTask(handle)) << queued;
            EXPECT_FALSE(pool->AbortTask(handle)) << queued;  // no post since: the value names nothing
        }
        EXPECT_EQ(counters.destroyed_unrun - unrun_before, int(aborted.size())) << queued;
        pool->ClearTask();
        EXPECT_EQ(counters.destroyed_unrun - unrun_before, queued + 1) << queued;
        pool->Waitall(false);
    }
    EXPECT_EQ(counters.executed, 2 * int(std::size(lengths)));  // the blockers only
}

// A post fails whole, whichever of its allocations fails (its entry's, or
// the queue's room for it): the record, no trace, the task stays with the
// caller and the queue is unchanged. Tried at the pool's first post and at
// the one after the post that filled the queue's first block.
TEST_F(PoolTest, APostThatCannotGetItsMemoryLeavesTheTaskAndTheQueueAsTheyWere) {
    std::vector<int> expected;  // what the pool ran, over both rounds
    for (int before : {0, 1023}) {
        pool.reset(new ThreadPool);
        for (int i = 0; i < before; ++i) pool->PostTask(Appender(i), false);
        qt::LogCapture log;
        int failed_posts = 0;
        for (int skip = 0;; ++skip) {
            std::unique_ptr<FnTask> task(Appender(before));
            qt::FailAllocations(skip);
            void* handle = pool->PostTask(task.get(), false);
            const int failed = qt::StopFailingAllocations();
            if (handle != nullptr) {
                task.release();  // queued: the pool runs it
                if (failed == 0) break;
                continue;
            }
            ++failed_posts;
            EXPECT_EQ(log.Messages(), std::vector<std::string>{kPostFailed}) << skip;
            EXPECT_TRUE(log.Messages(2).empty()) << skip;
            log.Clear();
        }
        EXPECT_GT(failed_posts, 0) << before;
        pool->SetMaxThreadSize(1);
        ASSERT_TRUE(pool->Start());
        pool->Waitall(false);
        for (int i = 0; i <= before; ++i) expected.push_back(i);
        EXPECT_EQ(sequence.Values(), expected) << before;
    }
}

// A waiting post whose task is discarded before a worker takes it: the
// poster returns, and the task is destroyed exactly once, unrun. The
// discarding call is repeated until the post, queued at some point, is hit.
TEST_F(PoolTest, DiscardingAWaitingPostWakesItsPoster) {
    enum Discard { kClear, kAbortStaleHandle, kWaitallClear };
    for (Discard discard : {kClear, kAbortStaleHandle, kWaitallClear}) {
        Gate release;
        if (discard != kWaitallClear) {
            pool->SetMaxThreadSize(1);  // one worker, pinned: the post stays queued
            ASSERT_TRUE(pool->Start());
            ASSERT_TRUE(PinWorkers(1, &release));
        }
        void* stale = nullptr;
        if (discard == kAbortStaleHandle) {
            // Its entry is released at once; the waiting post below may reuse
            // that memory, and the stale value then names the waiting entry.
            stale = pool->PostTask(Task(), false);
            ASSERT_TRUE(pool->AbortTask(stale));
        }
        std::atomic<bool> returned{false};
        std::thread poster([&] {
            EXPECT_EQ(pool->PostTask(Task(), true), nullptr);
            returned = true;
        });
        while (!returned) {
            switch (discard) {
                case kClear: pool->ClearTask(); break;
                case kAbortStaleHandle:
                    if (!pool->AbortTask(stale)) pool->ClearTask();
                    break;
                case kWaitallClear: pool->Waitall(true); break;  // no workers: clears only
            }
        }
        poster.join();
        release.Open();
        pool->Waitall(false);
    }
    EXPECT_EQ(counters.executed, 2);  // only the blockers ran
}

// Posters, aborters and clearers race the workers: every task ends exactly
// once (checked by the fixture) and no waiting poster is left hanging.
TEST_F(PoolTest, ConcurrentPostsAbortsAndClearsEndEveryTaskOnce) {
    pool->SetMaxThreadSize(4);
    ASSERT_TRUE(pool->Start());
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
        while (!stop) pool->ClearTask();
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                if (i % 7 == t) {
                    pool->PostTask(Task(), true);
                } else {
                    void* handle = pool->PostTask(Task(), false);
                    if (i % 3 == 0) pool->AbortTask(handle);
                }
            }
        });
    }
    for (auto& poster : posters) poster.join();
    stop = true;
    clearer.join();
    pool->Waitall(false);
}

// Posts append to the queue without a lock: each poster's tasks still run in
// its posting order. One worker takes them one at a time, so the run order
// is the queue's order, which interleaves the posters but keeps each one's.
TEST_F(PoolTest, ConcurrentPostersKeepEachPostersOrder) {
    pool->SetMaxThreadSize(1);
    ASSERT_TRUE(pool->Start());
    constexpr int kPosters = 4;
    constexpr int kPosts = 2000;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPosts; ++i) pool->PostTask(Appender(p * kPosts + i), false);
        });
    }
    for (auto& poster : posters) poster.join();
    pool->Waitall(false);
    const std::vector<int> values = sequence.Values();
    ASSERT_EQ(values.size(), size_t(kPosters * kPosts));
    std::vector<int> last(kPosters, -1);
    for (int value : values) {
        const int poster = value / kPosts;
        EXPECT_GT(value % kPosts, last[poster]) << "poster " << poster;
        last[poster] = value % kPosts;
    }
}

// A pool that keeps going idle: each waiting post finds the workers asleep
// or about to sleep, and its wake-up must never be lost (a lost one hangs
// the test). Several posters at once, so that posts meet workers that are
// resetting the event.
TEST_F(PoolTest, WaitingPostsToAnIdlePoolAreNeverLeftBehind) {
    for (unsigned workers : {1u, 2u, 5u}) {
        pool->SetMaxThreadSize(workers);
        ASSERT_TRUE(pool->Start());
        std::vector<std::thread> posters;
        for (int t = 0; t < 3; ++t) {
            posters.emplace_back([&] {
                for (int i = 0; i < 300; ++i) EXPECT_EQ(pool->PostTask(Task(), true), nullptr);
            });
        }
        for (auto& poster : posters) poster.join();
        pool->Waitall(false);
    }
    EXPECT_EQ(counters.executed, 3 * 3 * 300);
}

// Everything that changes the queue, at once: posters (some waiting, some
// aborting their own handles), while the controlling thread clears the queue
// and stops and restarts the pool, with or without discarding. Every task
// ends exactly once (checked by the fixture), every waiting post returns and
// every Waitall ends.
TEST_F(PoolTest, PostsAbortsClearsAndRestartsRacingEndEveryTaskOnce) {
    pool->SetMaxThreadSize(3);
    ASSERT_TRUE(pool->Start());
    std::atomic<int> posters_left{4};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                if ((i + t) % 11 == 0) {
                    pool->PostTask(Task(), true);
                } else {
                    void* handle = pool->PostTask(Task(), false);
                    if ((i + t) % 4 == 0) pool->AbortTask(handle);
                }
            }
            posters_left.fetch_sub(1);
        });
    }
    // Start, Waitall and ClearTask from this one thread, never overlapping.
    for (int round = 0; round < 20 || posters_left.load() > 0; ++round) {
        if (round % 3 == 0) pool->ClearTask();
        pool->Waitall(/*clear=*/round % 2 == 0);
        pool->SetMaxThreadSize(1 + round % 4);
        ASSERT_TRUE(pool->Start());
    }
    for (auto& poster : posters) poster.join();
    pool->Waitall(false);
}

// Many workers taking without a lock while posters post (some waiting),
// abort their own handles and those of the others (a stale one may hit a
// later task: it still ends once), and another thread clears, over several
// of the queue's blocks. Every task ends exactly once (checked by the
// fixture) and every waiting post returns.
TEST_F(PoolTest, LockFreeTakesRacingPostsAbortsAndClearsEndEveryTaskOnce) {
    pool->SetMaxThreadSize(8);
    ASSERT_TRUE(pool->Start());
    std::atomic<void*> shared_handle{nullptr};
    std::atomic<int> posters_left{4};
    std::thread clearer([&] {
        for (int i = 0; posters_left.load() > 0; ++i) {
            if (i % 64 == 0) pool->ClearTask();
            pool->AbortTask(shared_handle.load());
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 4000; ++i) {
                if ((i + t) % 97 == 0) {
                    pool->PostTask(Task(), true);
                    continue;
                }
                void* handle = pool->PostTask(Task(), false);
                if ((i + t) % 5 == 0) pool->AbortTask(handle);
                if ((i + t) % 3 == 0) shared_handle.store(handle);
            }
            posters_left.fetch_sub(1);
        });
    }
    for (auto& poster : posters) poster.join();
    clearer.join();
    pool->Waitall(false);
}

TEST_F(PoolTest, ConcurrentPostersAllTasksRunOnce) {
    pool->SetMaxThreadSize(4);
    ASSERT_TRUE(pool->Start());
    std::vector<std::thread> posters;
    for (int t = 0; t < 6; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) pool->PostTask(Task(), (i + t) % 10 == 0);
        });
    }
    for (auto& poster : posters) poster.join();
    pool->Waitall(false);
    EXPECT_EQ(counters.executed, 3000);
}

// Every worker gets a task while the others are busy with theirs: blockers
// posted in one burst to an idle pool, or one by one, each once the previous
// one runs, all run at the same time (an entry left waiting while a worker
// sleeps times the test out).
TEST_F(PoolTest, BlockersPostedOneByOneOrInABurstAllRunAtOnce) {
    for (int workers : {2, 5}) {
        for (bool burst : {true, false}) {
            pool->SetMaxThreadSize(unsigned(workers));
            ASSERT_TRUE(pool->Start());
            Gate release;
            Latch all_entered(workers);
            std::vector<std::unique_ptr<Latch>> entered;
            for (int i = 0; i < workers; ++i) {
                entered.emplace_back(new Latch(1));
                Latch* mine = entered.back().get();
                pool->PostTask(Task([&, mine] {
                                   mine->CountDown();
                                   all_entered.CountDown();
                                   release.Wait();
                               }),
                               false);
                if (!burst) {
                    ASSERT_TRUE(mine->WaitFor(std::chrono::seconds(30))) << workers << " workers, task " << i;
                }
            }
            EXPECT_TRUE(all_entered.WaitFor(std::chrono::seconds(30))) << workers << (burst ? " burst" : " one by one");
            release.Open();
            pool->Waitall(false);
        }
    }
}

#if defined(__linux__)
// The voluntary context switches (returns to sleep) of each thread of the
// process, by thread id.
std::map<std::string, long> VoluntarySwitches() {
    std::map<std::string, long> switches;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return switches;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches[task->d_name] = std::stol(line.substr(24));
        }
    }
    closedir(tasks);
    return switches;
}

// A post to an idle pool wakes one of its sleeping workers, not all of them
// (the others would only find the queue empty and go back to sleep): the
// workers return to sleep about once per post, not once per worker.
TEST_F(PoolTest, APostToAnIdlePoolWakesOneSleepingWorker) {
    const std::map<std::string, long> others = VoluntarySwitches();
    constexpr int kWorkers = 4;
    pool->SetMaxThreadSize(kWorkers);
    ASSERT_TRUE(pool->Start());
    std::map<std::string, long> workers;
    for (const auto& thread : VoluntarySwitches()) {
        if (others.count(thread.first) == 0) workers.insert(thread);
    }
    ASSERT_EQ(workers.size(), size_t(kWorkers));
    constexpr int kPosts = 50;
    long switches = 0;
    for (int i = 0; i < kPosts; ++i) {
        // Not a synchronisation: time for the workers to fall asleep, so
        // that the post finds them so.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::map<std::string, long> before = VoluntarySwitches();
        Latch ran(1);
        pool->PostTask(Task([&ran] { ran.CountDown(); }), false);
        ran.Wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (const auto& thread : VoluntarySwitches()) {
            if (workers.count(thread.first) != 0) switches += thread.second - before.at(thread.first);
        }
    }
    EXPECT_LT(switches, 2 * kPosts) << "voluntary switches of the workers over " << kPosts << " posts";
    pool->Waitall(false);
}
#endif

// A pool's implementation is one block at a cache-line boundary, straight
// from the aligned operator new (the first allocation of the construction),
// whatever the allocations before it left the heap like.
TEST(PoolMemoryTest, TheImplementationIsOneCacheLineAlignedBlock) {
    std::vector<std::unique_ptr<char[]>> unevenly;
    for (int i = 0; i < 8; ++i) {
        unevenly.emplace_back(new char[size_t(8 + 24 * i)]);
        qt::NoteAllocations();
        ThreadPool pool;
        qt::StopNotingAllocations();
        std::vector<void*> noted = qt::NotedAllocations();
        ASSERT_FALSE(noted.empty());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(noted[0]) % 64, 0u) << "pool " << i << " at " << noted[0];
    }
}

}  // namespace
