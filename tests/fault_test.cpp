// Every failure path of threads, loops and the pool: its exact record and
// its outcome, through the platform's failure switches and failing
// allocations.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include "quorvex.h"
#include "test_support.h"

using qt::AllocFailGuard;
using qt::Expected;
using qt::FailGuard;
using qt::FnTask;
using qt::LogCapture;
using quorvex::ThreadLoop;
using quorvex::ThreadLoopForIO;
using quorvex::ThreadPool;
namespace fault = quorvex::fault;

namespace {

const std::string kThreadCreateFailed11 =
    Expected(".\\basethread", 59, "quorvex::ThreadImpl::Start", "<ThreadImpl CreateThread failed 11>");
const std::string kNewThreadImplFailed =
    Expected(".\\quorvex", 26, "quorvex::Thread::Thread", "<new ThreadImpl failed>");
const std::string kNewLoopImplFailed =
    Expected(".\\quorvex", 166, "quorvex::ThreadLoop::ThreadLoop", "<new ThreadLoopImpl failed>");
const std::string kNewDefaultPumpFailed =
    Expected(".\\quorvex", 196, "quorvex::ThreadLoop::CreateLoop", "<new CLoopPumpDefault failed>");
const std::string kNewIoPumpFailed =
    Expected(".\\quorvex", 286, "quorvex::ThreadLoopForIO::CreateLoop", "<new CLoopPumpForIO failed>");
const std::string kLoopStartFailed =
    Expected(".\\threadloopImpl", 31, "quorvex::ThreadLoopImpl::Start", "<ThreadLoopImpl start failed >");
const std::string kLoopPostFailed =
    Expected(".\\threadloopImpl", 90, "quorvex::ThreadLoopImpl::PostTask", "<ThreadLoopImpl PostTask new failed >");
const std::string kLoopPostDelayFailed = Expected(".\\threadloopImpl", 112, "quorvex::ThreadLoopImpl::PostDelayTask",
                                                  "<ThreadLoopImpl PostDelayTask new failed >");
const std::string kLoopPostIdleFailed = Expected(".\\threadloopImpl", 133, "quorvex::ThreadLoopImpl::PostIdleTask",
                                                 "<ThreadLoopImpl PostIdleTask new failed >");
const std::string kPoolWorkerStartFailed = Expected(".\\threadpoolImpl", 34, "quorvex::ThreadPoolImpl::Start",
                                                    "<ThreadPoolImpl ThreadImpl start failed >");
const std::string kPoolNewWorkerFailed = Expected(".\\threadpoolImpl", 40, "quorvex::ThreadPoolImpl::Start",
                                                  "<ThreadPoolImpl new ThreadImpl failed >");
const std::string kPoolPostFailed = Expected(".\\threadpoolImpl", 147, "quorvex::ThreadPoolImpl::PostTask",
                                             "<ThreadPoolImpl PostTask New Failed>");

using Messages = std::vector<std::string>;

// An allocation index no test reaches: arms nothing.
constexpr int kNever = 1 << 30;

class FaultTest : public ::testing::Test {
protected:
    void TearDown() override {
        fault::Reset();
        qt::StopFailingAllocations();
        EXPECT_TRUE(counters.AllEnded()) << "created " << counters.created << ", destroyed " << counters.destroyed;
    }
    FnTask* Task(std::function<void()> body = nullptr) { return new FnTask(&counters, std::move(body)); }

    qt::TaskCounters counters;
    LogCapture log;
};

// ---- loop ------------------------------------------------------------------------

TEST_F(FaultTest, LoopPostsThatCannotAllocateAnEntryLeaveTheTaskWithTheCaller) {
    struct Case {
        const char* name;
        std::function<void(ThreadLoop&, quorvex::Task*)> post;
        std::string record;
    };
    const Case cases[] = {
        {"PostTask", [](ThreadLoop& l, quorvex::Task* t) { l.PostTask(t, false); }, kLoopPostFailed},
        {"waiting PostTask", [](ThreadLoop& l, quorvex::Task* t) { l.PostTask(t, true); }, kLoopPostFailed},
        {"PostDelayTask", [](ThreadLoop& l, quorvex::Task* t) { l.PostDelayTask(t, 5); }, kLoopPostDelayFailed},
        {"PostIdleTask", [](ThreadLoop& l, quorvex::Task* t) { l.PostIdleTask(t); }, kLoopPostIdleFailed},
    };
    ThreadLoop loop;
    ASSERT_TRUE(loop.Start());
    for (const Case& c : cases) {
        log.Clear();
        std::unique_ptr<FnTask> task(Task());
        {
            AllocFailGuard fail(0);
            c.post(loop, task.get());
        }
        EXPECT_EQ(log.Messages(), Messages{c.record}) << c.name;
        EXPECT_EQ(loop.GetTaskCount(), 0u) << c.name;
        EXPECT_EQ(counters.destroyed, 0) << c.name;  // still the caller's
        task.reset();
        counters.destroyed_unrun = counters.destroyed = counters.created = 0;
    }
    loop.Wait(false);
}

// The holder fails through an allocation, the event through the platform
// switch (a Win32 event is no C++ allocation).
TEST_F(FaultTest, WaitingPostWithoutHolderOrEventRunsAsANonWaitingPost) {
    for (bool holder : {true, false}) {
        ThreadLoop loop;  // never started: a real waiting post would block here
        FnTask* task = Task();
        {
            AllocFailGuard fail(holder ? 1 : kNever);  // allocation 1 of the post: the holder
            FailGuard guard(fault::kEventCreate, holder ? 0 : 1, 8);
            loop.PostTask(task, true);
        }
        EXPECT_EQ(loop.GetTaskCount(), 1u);
        ASSERT_TRUE(loop.Start());
        loop.Wait(false);
        EXPECT_EQ(loop.GetTaskCount(), 0u);
    }
    EXPECT_EQ(counters.executed, 2);
    EXPECT_TRUE(log.Messages().empty());
}

TEST_F(FaultTest, InertLoopDoesNothing) {
    auto* storage = static_cast<ThreadLoop*>(::operator new(sizeof(ThreadLoop)));
    {
        AllocFailGuard fail(0);  // the implementation
        new (storage) ThreadLoop;
    }
    ThreadLoop& loop = *storage;
    EXPECT_EQ(log.Messages(), Messages{kNewLoopImplFailed});
    std::unique_ptr<FnTask> task(Task());
    EXPECT_FALSE(loop.Start());
    loop.PostTask(task.get(), true);  // returns at once: nothing to wait for
    loop.PostDelayTask(task.get(), 1);
    loop.PostIdleTask(task.get());
    EXPECT_EQ(loop.GetTaskCount(), 0u);
    loop.ClearTask();
    loop.Wait(true);
    loop.~ThreadLoop();
    ::operator delete(storage);
    EXPECT_EQ(log.Messages(), Messages{kNewLoopImplFailed});  // nothing more
}

TEST_F(FaultTest, LoopWhoseThreadObjectCannotBeAllocatedNeverStarts) {
    auto* storage = static_cast<ThreadLoop*>(::operator new(sizeof(ThreadLoop)));
    {
        AllocFailGuard fail(1);  // the ThreadImpl of the implementation's Thread base
        new (storage) ThreadLoop;
    }
    EXPECT_FALSE(storage->Start());
    storage->PostTask(Task(), false);
    storage->~ThreadLoop();  // destroys the queued task
    ::operator delete(storage);
    EXPECT_EQ(log.Messages(), (Messages{kNewThreadImplFailed, kLoopStartFailed}));
    EXPECT_EQ(counters.destroyed_unrun, 1);
}

TEST_F(FaultTest, LoopThreadThatCannotBeCreatedFailsStartAndALaterStartWorks) {
    ThreadLoop loop;
    loop.PostTask(Task(), false);
    {
        FailGuard guard(fault::kThreadCreate, 1, 11);
        EXPECT_FALSE(loop.Start());
    }
    EXPECT_EQ(log.Messages(), (Messages{kThreadCreateFailed11, kLoopStartFailed}));
    EXPECT_EQ(loop.GetTaskCount(), 1u);
    ASSERT_TRUE(loop.Start());
    loop.Wait(false);
    EXPECT_EQ(counters.executed, 1);
}

// A pump that cannot be created: Start fails after the pump's record and
// starts no thread; posts stay queued, a waiting poster stays blocked, and
// a later Start makes a pump and serves them. Both loop kinds, on the first
// start and on a restart.
TEST_F(FaultTest, StartFailsWithoutAPumpAndALaterStartTriesAgain) {
    struct Kind {
        std::function<ThreadLoop*()> make;
        std::string record;
    };
    const Kind kinds[] = {{[] { return new ThreadLoop; }, kNewDefaultPumpFailed},
                          {[] { return new ThreadLoopForIO; }, kNewIoPumpFailed}};
    for (const Kind& kind : kinds) {
        for (bool restart : {false, true}) {
            SCOPED_TRACE(kind.record + (restart ? ", restart" : ", first start"));
            std::unique_ptr<ThreadLoop> loop(kind.make());
            if (restart) {
                ASSERT_TRUE(loop->Start());
                loop->Wait(false);
            }
            log.Clear();
            {
                AllocFailGuard fail(0);  // the pump
                EXPECT_FALSE(loop->Start());
            }
            EXPECT_EQ(log.Messages(), Messages{kind.record});
            loop->PostTask(Task(), false);
            loop->PostDelayTask(Task(), 0);
            loop->Wait(false);  // no thread to stop or join
            EXPECT_EQ(loop->GetTaskCount(), 2u);
            loop->Wait(true);
            EXPECT_EQ(loop->GetTaskCount(), 0u);  // destroyed unrun
            std::atomic<bool> returned{false};
            std::thread poster([&] {
                loop->PostTask(Task(), true);
                returned = true;
            });
            while (loop->GetTaskCount() == 0) std::this_thread::yield();  // the waiting post is queued
            EXPECT_FALSE(returned);
            ASSERT_TRUE(loop->Start());  // a new pump and a thread that serves the waiting post
            poster.join();
            loop->Wait(false);
            EXPECT_EQ(log.Messages(), Messages{kind.record});
        }
    }
    EXPECT_EQ(counters.executed, 4);
    EXPECT_EQ(counters.destroyed_unrun, 8);
}

TEST_F(FaultTest, PumpWithoutWakeEventRunsEverythingAndObeysBothStops) {
    for (bool discard : {false, true}) {
        ThreadLoop loop;
        {
            FailGuard guard(fault::kEventCreate, 1, 8);
            ASSERT_TRUE(loop.Start());
        }
        loop.PostTask(Task(), true);
        loop.PostDelayTask(Task(), 20);
        loop.PostIdleTask(Task());
        loop.Wait(discard);
    }
    EXPECT_EQ(counters.executed + counters.destroyed_unrun, 6);
    EXPECT_GE(counters.executed, 4);  // the drain ran all three, the discard at least the waiting post
    EXPECT_TRUE(log.Messages().empty());
}

// Fail each allocation of a loop's whole life in turn, for both loop kinds:
// construction, a first start and a restart, each with every kind of post.
// Every outcome is clean (no crash, no hang, no leak under the sanitizers,
// every task ended once) and writes only records of the loop's own failure
// paths. A waiting post is made whenever Start reported that the loop runs:
// it must then return.
TEST_F(FaultTest, LoopSurvivesAFailingAllocationAtEveryStep) {
    const std::set<std::string> allowed = {kNewLoopImplFailed,  kNewThreadImplFailed, kNewDefaultPumpFailed,
                                           kNewIoPumpFailed,    kLoopStartFailed,     kLoopPostFailed,
                                           kLoopPostDelayFailed, kLoopPostIdleFailed};
    const std::function<ThreadLoop*()> kinds[] = {[] { return new (std::nothrow) ThreadLoop; },
                                                  [] { return new (std::nothrow) ThreadLoopForIO; }};
    for (const auto& make : kinds) {
        for (int step = 0;; ++step) {
            log.Clear();
            // Tasks a failed or inert post left with us are deleted at the end.
            struct Tracked {
                FnTask* task;
                std::shared_ptr<std::atomic<bool>> ended;
            };
            std::vector<Tracked> tracked;
            // The test's own allocations are exempt; only the library's count.
            auto post = [&](const std::function<void(quorvex::Task*)>& how) {
                FnTask* task;
                {
                    qt::AllocPause pause;
                    auto ended = std::make_shared<std::atomic<bool>>(false);
                    task = new FnTask(&counters, nullptr, true, ended);
                    tracked.push_back(Tracked{task, ended});
                }
                how(task);
            };
            int failed;
            {
                qt::FailAllocations(step);
                ThreadLoop* loop = make();
                if (loop != nullptr) {
                    for (int run = 0; run < 2; ++run) {
                        const bool runs = loop->Start();
                        post([&](quorvex::Task* t) { loop->PostTask(t, false); });
                        post([&](quorvex::Task* t) { loop->PostTask(t, runs); });
                        post([&](quorvex::Task* t) { loop->PostDelayTask(t, 1); });
                        post([&](quorvex::Task* t) { loop->PostIdleTask(t); });
                        loop->Wait(false);
                    }
                    delete loop;
                }
                failed = qt::StopFailingAllocations();
            }
            for (const std::string& message : log.Messages()) {
                // Records with an error code: those of the thread, the port and its wake packet.
                const bool coded = message.find("<ThreadImpl CreateThread failed ") != std::string::npos ||
                                   message.find("<CLoopPumpForIO CreateIoCompletionPort failed ") !=
                                       std::string::npos ||
                                   message.find("<ScheduleTask PostQueuedCompletionStatus failed ") !=
                                       std::string::npos;
                EXPECT_TRUE(allowed.count(message) > 0 || coded) << "step " << step << ": " << message;
            }
            for (const Tracked& t : tracked) {
                if (!*t.ended) delete t.task;
            }
            if (failed == 0) break;  // the whole life ran without hitting the failure
        }
    }
}

// ---- pool ------------------------------------------------------------------------

TEST_F(FaultTest, PoolPostThatCannotAllocateReturnsNullAndLeavesTheTask) {
    ThreadPool pool;
    std::unique_ptr<FnTask> task(Task());
    {
        AllocFailGuard fail(0);
        EXPECT_EQ(pool.PostTask(task.get(), false), nullptr);
    }
    EXPECT_EQ(log.Messages(), Messages{kPoolPostFailed});
    EXPECT_TRUE(log.Messages(2).empty());  // no trace for a post without entry
}

TEST_F(FaultTest, PoolWaitingPostWithoutWaiterReturnsAHandle) {
    for (bool holder : {true, false}) {
        ThreadPool pool;  // never started: a real waiting post would block
        FnTask* task = Task();
        void* handle;
        {
            AllocFailGuard fail(holder ? 1 : kNever);  // allocation 1 of the post: the holder
            FailGuard guard(fault::kEventCreate, holder ? 0 : 1, 8);
            handle = pool.PostTask(task, true);
        }
        EXPECT_NE(handle, nullptr);
        EXPECT_TRUE(pool.AbortTask(handle));
    }
    EXPECT_EQ(counters.destroyed_unrun, 2);
    EXPECT_TRUE(log.Messages().empty());
}

TEST_F(FaultTest, PoolWorkersThatCannotBeMadeAreSkipped) {
    ThreadPool pool;
    pool.SetMaxThreadSize(3);
    {
        FailGuard guard(fault::kThreadCreate, 1, 11);
        AllocFailGuard fail(1);  // the second worker object
        EXPECT_TRUE(pool.Start());  // the first thread fails, the second object, the third starts
    }
    EXPECT_EQ(log.Messages(), (Messages{kThreadCreateFailed11, kPoolWorkerStartFailed, kPoolNewWorkerFailed}));
    log.Clear();
    pool.PostTask(Task(), true);
    pool.Waitall(false);
    size_t stops = 0;
    for (const std::string& m : log.Messages(2)) stops += m.find("bWait=false") != std::string::npos;
    EXPECT_EQ(stops, 1u);  // one worker was recorded
}

TEST_F(FaultTest, PoolStartFailsWhenNoWorkerStarts) {
    ThreadPool pool;
    pool.SetMaxThreadSize(2);
    {
        FailGuard guard(fault::kThreadCreate, 2, 11);
        EXPECT_FALSE(pool.Start());
    }
    EXPECT_EQ(log.Messages(),
              (Messages{kThreadCreateFailed11, kPoolWorkerStartFailed, kThreadCreateFailed11, kPoolWorkerStartFailed}));
}

TEST_F(FaultTest, PoolWithoutQueueEventIsInert) {
    std::unique_ptr<ThreadPool> pool;
    {
        FailGuard guard(fault::kEventCreate, 1, 8);
        pool.reset(new ThreadPool);
    }
    std::unique_ptr<FnTask> task(Task());
    pool->SetMaxThreadSize(2);
    EXPECT_FALSE(pool->Start());
    EXPECT_EQ(pool->PostTask(task.get(), true), nullptr);  // returns at once
    EXPECT_FALSE(pool->AbortTask(task.get()));
    pool->ClearTask();
    pool->Waitall(true);
    pool.reset();
    EXPECT_TRUE(log.Messages().empty());
}

TEST_F(FaultTest, PoolImplementationThatCannotBeAllocatedGivesAnInertPool) {
    auto* storage = static_cast<ThreadPool*>(::operator new(sizeof(ThreadPool)));
    {
        AllocFailGuard fail(0);
        new (storage) ThreadPool;
    }
    storage->SetMaxThreadSize(1);
    EXPECT_FALSE(storage->Start());
    storage->~ThreadPool();
    ::operator delete(storage);
    EXPECT_TRUE(log.Messages().empty());  // a failed pool construction writes nothing
}

TEST_F(FaultTest, WaitallJoinsEveryWorkerEvenWhenStopEntriesCannotBeAllocated) {
    ThreadPool pool;
    pool.SetMaxThreadSize(3);
    ASSERT_TRUE(pool.Start());
    pool.PostTask(Task(), true);
    {
        AllocFailGuard fail(0, 3);  // all three stop entries
        pool.Waitall(false);        // returns: every worker was stopped and joined
    }
    EXPECT_EQ(log.Messages(), (Messages{kPoolPostFailed, kPoolPostFailed, kPoolPostFailed}));
    EXPECT_EQ(counters.executed, 1);
    pool.SetMaxThreadSize(1);
    ASSERT_TRUE(pool.Start());  // and the pool restarts cleanly
    pool.PostTask(Task(), true);
    EXPECT_EQ(counters.executed, 2);
}

}  // namespace
