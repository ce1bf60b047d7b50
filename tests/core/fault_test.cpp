// Every failure path of threads, loops and the pool: its exact record and
// its outcome, through the platform's failure switches and failing
// allocations.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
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

// ---- records through the default sink ----------------------------------------------
//
// The failure records of the posts are written exactly when memory has just
// run out. Here the default sink is in place (the suite's runs install no
// sink), standard error is captured, and every allocation of the posting
// thread fails from the post on: each post returns its failure result and
// throws nothing, its record is the exact line of the default sink, and the
// loop or pool still stops and is destroyed. The suite runs these tests also
// with YELK_LEVEL=2, where every pool post writes its trace record.

// The threshold of the default sink for this run.
int SinkThreshold() {
    const char* level = std::getenv("YELK_LEVEL");
    return level != nullptr && *level != '\0' ? std::atoi(level) : 4;
}

std::string SinkLine(int level, const std::string& message) {
    return "[" + std::to_string(level) + "] THREAD: " + message + "\n";
}

bool IsPoolTrace(const std::string& line, const char* wait) {
    const std::string start = SinkLine(2, Expected(".\\threadpoolImpl", 151, "quorvex::ThreadPoolImpl::PostTask",
                                                   "<ThreadPoolImpl PostTask "));
    const std::string end = std::string(" bWait=") + wait + ">";
    return line.compare(0, start.size() - 1, start, 0, start.size() - 1) == 0 &&
           line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Every allocation of this thread fails while it lives; standard error is
// captured from construction to Output.
class NoMemoryAndDefaultSink {
public:
    NoMemoryAndDefaultSink() {
        testing::internal::CaptureStderr();
        qt::FailAllocations(0, 1 << 30);
    }
    ~NoMemoryAndDefaultSink() {
        if (!taken_) Output();
    }
    std::vector<std::string> Output() {
        qt::StopFailingAllocations();
        taken_ = true;
        return Lines(testing::internal::GetCapturedStderr());
    }
    // Runs post, which must not throw; the test's own report of an
    // exception is made after memory is back.
    template <typename Post>
    void Run(Post post) {
        try {
            post();
        } catch (...) {
            threw = true;
        }
    }
    bool threw = false;

private:
    bool taken_ = false;
};

TEST(DefaultSinkFaultTest, LoopPostsWithoutMemoryReturnFalseAndThrowNothing) {
    struct Case {
        const char* name;
        std::function<bool(ThreadLoop&, quorvex::Task*)> post;
        std::string record;
    };
    const Case cases[] = {
        {"PostTask", [](ThreadLoop& l, quorvex::Task* t) { return l.TryPostTask(t); }, kLoopPostFailed},
        {"waiting PostTask", [](ThreadLoop& l, quorvex::Task* t) { l.PostTask(t, true); return false; },
         kLoopPostFailed},
        {"PostDelayTask", [](ThreadLoop& l, quorvex::Task* t) { return l.TryPostDelayTask(t, 5); },
         kLoopPostDelayFailed},
        {"PostIdleTask", [](ThreadLoop& l, quorvex::Task* t) { return l.TryPostIdleTask(t); }, kLoopPostIdleFailed},
    };
    const std::function<ThreadLoop*()> kinds[] = {[] { return new ThreadLoop; }, [] { return new ThreadLoopForIO; }};
    qt::TaskCounters counters;
    for (const auto& make : kinds) {
        std::unique_ptr<ThreadLoop> loop(make());
        ASSERT_TRUE(loop->Start());
        for (const Case& c : cases) {
            std::unique_ptr<FnTask> task(new FnTask(&counters));
            bool queued = true;
            std::vector<std::string> output;
            bool threw;
            {
                NoMemoryAndDefaultSink no_memory;
                no_memory.Run([&] { queued = c.post(*loop, task.get()); });
                output = no_memory.Output();
                threw = no_memory.threw;
            }
            EXPECT_FALSE(threw) << c.name;
            EXPECT_FALSE(queued) << c.name;
            EXPECT_EQ(output, Lines(SinkLine(5, c.record))) << c.name;
            EXPECT_EQ(loop->GetTaskCount(), 0u) << c.name;
        }
        loop->Wait(false);
        loop.reset();
    }
    EXPECT_EQ(counters.executed, 0);
    EXPECT_TRUE(counters.AllEnded());
}

// A post whose entry comes from the cache allocates nothing until it wakes
// the I/O pump, whose wake packet then cannot be posted: the task is queued,
// the post says so and throws nothing, and the loop runs the task and stops.
TEST(DefaultSinkFaultTest, AnIoLoopPostFromTheEntryCacheWhoseWakeFailsQueuesAndThrowsNothing) {
    qt::TaskCounters counters;
    ThreadLoopForIO loop;
    ASSERT_TRUE(loop.Start());
    qt::Gate ran;
    std::vector<std::string> output;
    // One thread for both posts: its shard of the entry cache holds the
    // entry of the second.
    std::thread poster([&] {
        qt::Gate warm;
        loop.PostTask(new FnTask(&counters, [&warm] { warm.Open(); }), false);
        warm.Wait();
        // An idle task runs only in a pass that dequeued nothing: the first
        // wake packet is gone, so the next post sends one.
        qt::Gate idle;
        loop.PostIdleTask(new FnTask(&counters, [&idle] { idle.Open(); }));
        idle.Wait();
        FnTask* task = new FnTask(&counters, [&ran] { ran.Open(); });
        bool queued = false;
        bool threw;
        {
            FailGuard wake(fault::kPortPost, 1, 4321);
            NoMemoryAndDefaultSink no_memory;
            no_memory.Run([&] { queued = loop.TryPostTask(task); });
            output = no_memory.Output();
            threw = no_memory.threw;
        }
        EXPECT_FALSE(threw);
        EXPECT_TRUE(queued);
    });
    poster.join();
    EXPECT_EQ(output, Lines(SinkLine(5, Expected(".\\LoopPump", 206, "CLoopPumpForIO::ScheduleTask",
                                                 "<ScheduleTask PostQueuedCompletionStatus failed 4321>"))));
    EXPECT_TRUE(ran.WaitFor(std::chrono::seconds(30)));  // at the latest when the heartbeat ends a sleep
    loop.Wait(false);  // returns, and so does the destructor
    EXPECT_EQ(counters.executed, 3);
    EXPECT_TRUE(counters.AllEnded());
}

// The pool's three ways of a post: no entry (Post's record), an entry but no
// block for the queue (Refuse's record, after which the entry is given
// back), and a post that allocates nothing, whose trace is written at
// YELK_LEVEL=2 and which returns its handle.
TEST(DefaultSinkFaultTest, PoolPostsWithoutMemoryReturnTheirResultAndThrowNothing) {
    const bool traced = SinkThreshold() <= 2;
    const std::string failed = SinkLine(5, kPoolPostFailed);
    qt::TaskCounters counters;
    auto post = [&](ThreadPool& pool, FnTask* task, bool wait, std::vector<std::string>* output) {
        void* handle = reinterpret_cast<void*>(1);
        NoMemoryAndDefaultSink no_memory;
        no_memory.Run([&] { handle = pool.PostTask(task, wait); });
        *output = no_memory.Output();
        EXPECT_FALSE(no_memory.threw);
        return handle;
    };
    for (bool wait : {false, true}) {  // a fresh pool: the first post needs an entry
        ThreadPool pool;
        std::unique_ptr<FnTask> task(new FnTask(&counters));
        std::vector<std::string> output;
        EXPECT_EQ(post(pool, task.get(), wait, &output), nullptr);
        EXPECT_EQ(output, Lines(failed)) << "wait " << wait;
    }
    {
        // Unstarted, so that nothing queued is taken. The first post takes
        // the queue's first block from its spare; the second finds no spare
        // and cannot allocate one, but has its entry from the cache.
        ThreadPool pool;
        pool.SetMaxThreadSize(1);
        std::vector<std::string> output;
        testing::internal::CaptureStderr();
        void* first = pool.PostTask(new FnTask(&counters), false);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(first, nullptr);
        std::unique_ptr<FnTask> refused(new FnTask(&counters));
        EXPECT_EQ(post(pool, refused.get(), false, &output), nullptr);
        EXPECT_EQ(output, Lines(failed));  // refused before its trace
        refused.reset();
        // With the spare back in place, a post allocates nothing at all.
        testing::internal::CaptureStderr();
        void* second = pool.PostTask(new FnTask(&counters), false);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(second, nullptr);
        qt::Gate ran;
        void* third = post(pool, new FnTask(&counters, [&ran] { ran.Open(); }), false, &output);
        EXPECT_NE(third, nullptr);
        ASSERT_EQ(output.size(), traced ? 1u : 0u);
        if (traced) {
            EXPECT_TRUE(IsPoolTrace(output[0], "false")) << output[0];
        }
        ASSERT_TRUE(pool.Start());
        EXPECT_TRUE(ran.WaitFor(std::chrono::seconds(30)));
        pool.Waitall(false);
    }
    EXPECT_EQ(counters.executed, 3);
    EXPECT_TRUE(counters.AllEnded());
}

}  // namespace
