// The callable layer (quorvex_fn.h): posts, calls, futures and Jobs on both
// loop kinds and on the pool; exceptions, discarded and cancelled jobs,
// failed posts with their records, cancel racing the workers, one
// allocation per callable, and every callable destroyed exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ovx.h"
#include "quorvex.h"
#include "quorvex_fn.h"
#include "test_support.h"

namespace fn = quorvex::fn;
using qt::Gate;
using quorvex::ThreadLoop;
using quorvex::ThreadLoopForIO;
using quorvex::ThreadPool;

namespace {

constexpr int64_t kMs = 1000;

// Counts the live copies of every Tracked callable: each one constructed is
// destroyed exactly once, whatever became of its task.
struct Liveness {
    std::atomic<int> live{0};
    std::atomic<int> calls{0};
};

class Tracked {
public:
    Tracked(Liveness* liveness, std::function<void()> body = nullptr) : liveness_(liveness), body_(std::move(body)) {
        liveness_->live++;
    }
    Tracked(const Tracked& other) : liveness_(other.liveness_), body_(other.body_) { liveness_->live++; }
    Tracked(Tracked&& other) noexcept : liveness_(other.liveness_), body_(std::move(other.body_)) { liveness_->live++; }
    ~Tracked() { liveness_->live--; }
    void operator()() {
        liveness_->calls++;
        if (body_) body_();
    }

private:
    Liveness* liveness_;
    std::function<void()> body_;
};

struct Oops : std::runtime_error {
    Oops() : std::runtime_error("oops") {}
};

const std::string kPostThrew = qt::Expected(".\\quorvex_fn", 1, "quorvex::fn::Post", "<callable threw: oops>");
const std::string kPostThrewUnknown =
    qt::Expected(".\\quorvex_fn", 1, "quorvex::fn::Post", "<callable threw: unknown exception>");
const std::string kTimerThrew = qt::Expected(".\\quorvex_fn", 2, "quorvex::fn::MakeTimer", "<callable threw: oops>");
const std::string kLoopPostFailed =
    qt::Expected(".\\threadloopImpl", 90, "quorvex::ThreadLoopImpl::PostTask", "<ThreadLoopImpl PostTask new failed >");
const std::string kLoopPostDelayFailed = qt::Expected(".\\threadloopImpl", 112, "quorvex::ThreadLoopImpl::PostDelayTask",
                                                      "<ThreadLoopImpl PostDelayTask new failed >");
const std::string kLoopPostIdleFailed = qt::Expected(".\\threadloopImpl", 133, "quorvex::ThreadLoopImpl::PostIdleTask",
                                                     "<ThreadLoopImpl PostIdleTask new failed >");
const std::string kPoolPostFailed = qt::Expected(".\\threadpoolImpl", 147, "quorvex::ThreadPoolImpl::PostTask",
                                                 "<ThreadPoolImpl PostTask New Failed>");

// Holds the loop thread (or one worker) until released. The gates are
// shared with the body, which may still be leaving release.Wait() when the
// test's Hold goes out of scope.
struct Hold {
    struct Gates {
        Gate entered, release;
    };
    std::shared_ptr<Gates> gates = std::make_shared<Gates>();
    Gate& entered = gates->entered;
    Gate& release = gates->release;
    std::function<void()> Body() {
        return [gates = gates] {
            gates->entered.Open();
            gates->release.Wait();
        };
    }
};

// ---- loops ------------------------------------------------------------------------

template <typename Loop>
class FnLoopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(loop->Start()); }
    void TearDown() override {
        loop->Wait(true);
        loop.reset();
        EXPECT_EQ(liveness.live, 0) << "a callable was not destroyed exactly once";
    }
    // Waits until `count` tasks are queued (the loop thread is held).
    void AwaitQueued(unsigned count) {
        while (loop->GetTaskCount() < count) std::this_thread::yield();
    }

    Liveness liveness;
    std::unique_ptr<ThreadLoop> loop{new Loop};
};

using LoopKinds = ::testing::Types<ThreadLoop, ThreadLoopForIO>;
TYPED_TEST_SUITE(FnLoopTest, LoopKinds);

TYPED_TEST(FnLoopTest, PostsKeepTheLoopsOrderOfService) {
    qt::Sequence order;
    Hold hold;
    ASSERT_TRUE(fn::Post(*this->loop, hold.Body()));
    hold.entered.Wait();  // one batch: an idle, a delayed and two ordinary posts
    ASSERT_TRUE(fn::PostIdle(*this->loop, [&] { order.Add(3); }));
    ASSERT_TRUE(fn::PostDelayed(*this->loop, 0, [&] { order.Add(2); }));
    ASSERT_TRUE(fn::Post(*this->loop, [&] { order.Add(0); }));
    ASSERT_TRUE(fn::Post(*this->loop, Tracked(&this->liveness, [&] { order.Add(1); })));
    hold.release.Open();
    this->loop->Wait(false);
    EXPECT_EQ(order.Values(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(this->liveness.calls, 1);
}

TYPED_TEST(FnLoopTest, PostDelayedNeverRunsEarly) {
    std::atomic<int64_t> ran_at{0};
    const int64_t posted = OVX_TimeNow();
    ASSERT_TRUE(fn::PostDelayed(*this->loop, 30, [&] { ran_at = OVX_TimeNow(); }));
    this->loop->Wait(false);
    EXPECT_GE(ran_at - posted, 30 * kMs);
}

TYPED_TEST(FnLoopTest, CallReturnsTheResultFromTheLoopThread) {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    EXPECT_EQ(fn::Call(*this->loop,
                       [&] {
                           ran_on = std::this_thread::get_id();
                           return std::string("forty-two");
                       }),
              "forty-two");
    EXPECT_NE(ran_on, caller);
    int touched = 0;
    fn::Call(*this->loop, [&touched] { touched = 7; });  // void result
    EXPECT_EQ(touched, 7);
    std::unique_ptr<int> moved_only(new int(5));
    EXPECT_EQ(fn::Call(*this->loop, [p = std::move(moved_only)] { return *p * 2; }), 10);
}

TYPED_TEST(FnLoopTest, CallRethrowsTheCallablesException) {
    EXPECT_THROW(fn::Call(*this->loop, []() -> int { throw Oops(); }), Oops);
    // The loop is unharmed.
    EXPECT_EQ(fn::Call(*this->loop, [] { return 1; }), 1);
}

// On the loop's own thread (a task, a timer's task) Call cannot wait for
// itself: it runs the callable inline, at once, ahead of what is queued,
// returns its result or lets its exception through, and destroys the copy
// it made once. IsLoopThread tells that thread from every other one.
TYPED_TEST(FnLoopTest, CallOnTheLoopsOwnThreadRunsInline) {
    ThreadLoop& loop = *this->loop;
    EXPECT_FALSE(quorvex::IsLoopThread(loop));
    qt::Sequence order;
    std::thread::id outer_thread, inner_thread;
    bool on_loop = false;
    auto outer = fn::Submit(loop, [&] {
        on_loop = quorvex::IsLoopThread(loop);
        outer_thread = std::this_thread::get_id();
        fn::Post(loop, [&] { order.Add(2); });  // queued before the Call
        const int result = fn::Call(loop, [&] {
            inner_thread = std::this_thread::get_id();
            order.Add(1);
            return 41;
        });
        EXPECT_EQ(result, 41);
        fn::Call(loop, Tracked(&this->liveness));  // void, and one copy destroyed
        EXPECT_EQ(this->liveness.live, 0);
        EXPECT_THROW(fn::Call(loop, []() -> int { throw Oops(); }), Oops);
        return result + 1;
    });
    ASSERT_EQ(outer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Call waited for itself";
    EXPECT_EQ(outer.get(), 42);
    EXPECT_TRUE(on_loop);
    EXPECT_EQ(inner_thread, outer_thread);
    EXPECT_EQ(this->liveness.calls, 1);
    // From a timer's task, too.
    std::promise<int> from_timer;
    quorvex::LoopTimer timer =
        fn::MakeTimer(loop, [&] { from_timer.set_value(fn::Call(loop, [] { return 7; })); });
    ASSERT_TRUE(timer.Arm(0));
    auto timer_result = from_timer.get_future();
    ASSERT_EQ(timer_result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(timer_result.get(), 7);
    loop.Wait(false);
    EXPECT_EQ(order.Values(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(quorvex::IsLoopThread(loop));  // stopped
}

TYPED_TEST(FnLoopTest, DiscardedCallThrowsTaskDiscarded) {
    // ClearTask while the loop runs (held on another task); a discarding
    // Wait on a stopped loop; destruction of a stopped loop.
    enum Discard { kClearWhileRunning, kWaitWhileStopped, kDestroyWhileStopped };
    for (Discard discard : {kClearWhileRunning, kWaitWhileStopped, kDestroyWhileStopped}) {
        Hold hold;
        if (discard == kClearWhileRunning) {
            ASSERT_TRUE(fn::Post(*this->loop, hold.Body()));
            hold.entered.Wait();
        } else {
            this->loop->Wait(false);
        }
        std::atomic<bool> threw_discarded{false};
        std::thread caller([&] {
            try {
                fn::Call(*this->loop, Tracked(&this->liveness));
            } catch (const fn::TaskDiscarded&) {
                threw_discarded = true;
            }
        });
        this->AwaitQueued(1);
        switch (discard) {
            case kClearWhileRunning:
                this->loop->ClearTask();
                hold.release.Open();
                break;
            case kWaitWhileStopped:
                this->loop->Wait(true);
                break;
            case kDestroyWhileStopped:
                this->loop.reset(new TypeParam);
                break;
        }
        caller.join();
        EXPECT_TRUE(threw_discarded) << "case " << discard;
        EXPECT_EQ(this->liveness.calls, 0) << "case " << discard;
        EXPECT_EQ(this->liveness.live, 0) << "case " << discard;
        ASSERT_TRUE(this->loop->Start());
    }
}

TYPED_TEST(FnLoopTest, SubmitGivesAFutureAndADiscardedTaskABrokenPromise) {
    auto answer = fn::Submit(*this->loop, [] { return 6 * 7; });
    EXPECT_EQ(answer.get(), 42);
    auto failure = fn::Submit(*this->loop, []() -> int { throw Oops(); });
    EXPECT_THROW(failure.get(), Oops);

    Hold hold;
    ASSERT_TRUE(fn::Post(*this->loop, hold.Body()));
    hold.entered.Wait();
    auto discarded = fn::Submit(*this->loop, Tracked(&this->liveness));
    this->loop->ClearTask();
    hold.release.Open();
    try {
        discarded.get();
        ADD_FAILURE() << "a discarded task gave a result";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
}

TYPED_TEST(FnLoopTest, JobCancelOnALoopStopsOnlyThatJob) {
    Hold hold;
    ASSERT_TRUE(fn::Post(*this->loop, hold.Body()));
    hold.entered.Wait();
    auto first = fn::Spawn(*this->loop, Tracked(&this->liveness));
    auto second = fn::Spawn(*this->loop, [] { return 2; });
    EXPECT_TRUE(first.Cancel());
    EXPECT_EQ(first.Future().wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "a cancelled job's future is ready at once";
    hold.release.Open();
    EXPECT_EQ(second.Get(), 2);
    EXPECT_THROW(first.Get(), std::future_error);
    EXPECT_EQ(this->liveness.calls, 0);
}

TYPED_TEST(FnLoopTest, APostedCallableThatThrowsIsRecordedAndTheLoopGoesOn) {
    qt::LogCapture log;
    ASSERT_TRUE(fn::Post(*this->loop, [] { throw Oops(); }));
    ASSERT_TRUE(fn::Post(*this->loop, [] { throw 5; }));
    EXPECT_EQ(fn::Call(*this->loop, [] { return 3; }), 3);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{kPostThrew, kPostThrewUnknown}));
}

TYPED_TEST(FnLoopTest, FailedPostsDestroyTheCallableAndSaySo) {
    // Allocation 0 is this layer's task, allocation 1 the library's entry.
    const struct {
        const char* name;
        bool (*post)(ThreadLoop&, Tracked);
        std::string record;
    } posts[] = {
        {"Post", [](ThreadLoop& loop, Tracked f) { return fn::Post(loop, std::move(f)); }, kLoopPostFailed},
        {"PostDelayed", [](ThreadLoop& loop, Tracked f) { return fn::PostDelayed(loop, 1, std::move(f)); },
         kLoopPostDelayFailed},
        {"PostIdle", [](ThreadLoop& loop, Tracked f) { return fn::PostIdle(loop, std::move(f)); }, kLoopPostIdleFailed},
    };
    for (const auto& post : posts) {
        for (int step = 0; step < 2; ++step) {
            qt::LogCapture log;
            Tracked callable(&this->liveness);
            bool queued;
            {
                qt::AllocFailGuard fail(step);
                queued = post.post(*this->loop, std::move(callable));
            }
            EXPECT_FALSE(queued) << post.name << " step " << step;
            const std::vector<std::string> expected =
                step == 0 ? std::vector<std::string>{} : std::vector<std::string>{post.record};
            EXPECT_EQ(log.Messages(), expected) << post.name << " step " << step;
        }
    }
    EXPECT_EQ(this->liveness.live, 0);
    EXPECT_EQ(this->liveness.calls, 0);
    {
        qt::LogCapture log;
        qt::AllocFailGuard fail(1);
        EXPECT_THROW(fn::Call(*this->loop, Tracked(&this->liveness)), fn::PostFailed);
        EXPECT_EQ(log.Messages(), std::vector<std::string>{kLoopPostFailed});
    }
    {
        qt::AllocFailGuard fail(0);
        EXPECT_THROW(fn::Submit(*this->loop, Tracked(&this->liveness)), std::bad_alloc);
    }
    EXPECT_EQ(this->liveness.calls, 0);
}

TYPED_TEST(FnLoopTest, OneAllocationPerCallableBesidesTheEntry) {
    // On a loop that was never started nothing runs, frees or wakes while
    // allocations are counted. Each post is measured against a bare Task
    // posted from the same state of the library's entry cache.
    TypeParam idle_loop;
    qt::TaskCounters bare_counters;
    auto count = [&](const std::function<void()>& post) {
        idle_loop.ClearTask();
        qt::FailAllocations(1000000);  // counts, fails nothing
        post();
        const int seen = qt::AllocationsSeen();
        qt::StopFailingAllocations();
        return seen;
    };
    const struct {
        const char* name;
        std::function<void()> post;
    } posts[] = {
        {"Post", [&] { fn::Post(idle_loop, [] {}); }},
        {"PostDelayed", [&] { fn::PostDelayed(idle_loop, 0, [] {}); }},
        {"PostIdle", [&] { fn::PostIdle(idle_loop, [] {}); }},
        {"Submit int", [&] { fn::Submit(idle_loop, [] { return 1; }); }},
        {"Submit string", [&] { fn::Submit(idle_loop, [] { return std::string(); }); }},
        {"Spawn void", [&] { fn::Spawn(idle_loop, [] {}); }},
    };
    // Warm the entry cache, so that the entry never decides the count.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(idle_loop.TryPostTask(new qt::FnTask(&bare_counters)));
    for (const auto& post : posts) {
        quorvex::Task* bare = new qt::FnTask(&bare_counters);
        const int core = count([&] { EXPECT_TRUE(idle_loop.TryPostTask(bare)); });
        EXPECT_EQ(count(post.post) - core, 1) << post.name;
    }
    idle_loop.ClearTask();
}

TEST(FnInertTest, InertLoopsAndPoolsRefuseEveryPost) {
    Liveness liveness;
    auto* loop = static_cast<ThreadLoop*>(::operator new(sizeof(ThreadLoop)));
    auto* pool = static_cast<ThreadPool*>(::operator new(sizeof(ThreadPool)));
    {
        qt::AllocFailGuard fail(0);
        new (loop) ThreadLoop;
    }
    {
        qt::AllocFailGuard fail(0);
        new (pool) ThreadPool;
    }
    EXPECT_FALSE(loop->TryPostTask(nullptr));
    EXPECT_FALSE(quorvex::IsLoopThread(*loop));
    EXPECT_FALSE(fn::Post(*loop, Tracked(&liveness)));
    EXPECT_FALSE(fn::PostDelayed(*loop, 1, Tracked(&liveness)));
    EXPECT_FALSE(fn::PostIdle(*loop, Tracked(&liveness)));
    EXPECT_FALSE(fn::Post(*pool, Tracked(&liveness)));
    EXPECT_THROW(fn::Call(*loop, Tracked(&liveness)), fn::PostFailed);
    EXPECT_THROW(fn::Submit(*pool, Tracked(&liveness)), fn::PostFailed);
    EXPECT_THROW(fn::Spawn(*loop, Tracked(&liveness)), fn::PostFailed);
    EXPECT_FALSE(fn::MakeTimer(*loop, Tracked(&liveness)).Arm(1));
    EXPECT_EQ(liveness.live, 0);
    EXPECT_EQ(liveness.calls, 0);
    loop->~ThreadLoop();
    pool->~ThreadPool();
    ::operator delete(loop);
    ::operator delete(pool);
}

TYPED_TEST(FnLoopTest, TimersRunCallablesAndRecordWhatTheyThrow) {
    qt::LogCapture log;
    Gate fired;
    std::atomic<int> rounds{0};
    quorvex::LoopTimer timer = fn::MakeTimer(*this->loop, [&] {
        if (++rounds == 3) fired.Open();
        throw Oops();
    });
    const int64_t armed_at = OVX_TimeNow();
    ASSERT_TRUE(timer.Arm(fn::Milliseconds(std::chrono::microseconds(2500)), 1));
    fired.Wait();
    EXPECT_GE(OVX_TimeNow() - armed_at, 3 * kMs + 2 * kMs);
    timer.Close();
    fn::Call(*this->loop, [] {});  // the loop thread is past the last firing
    const std::vector<std::string> records = log.Messages();
    ASSERT_GE(records.size(), 3u);
    for (const std::string& record : records) EXPECT_EQ(record, kTimerThrew);
}

TEST(FnMillisecondsTest, RoundsUpSoThatATimerIsNeverEarly) {
    using namespace std::chrono;
    EXPECT_EQ(fn::Milliseconds(nanoseconds(0)), 0ul);
    EXPECT_EQ(fn::Milliseconds(nanoseconds(1)), 1ul);
    EXPECT_EQ(fn::Milliseconds(microseconds(999)), 1ul);
    EXPECT_EQ(fn::Milliseconds(milliseconds(1)), 1ul);
    EXPECT_EQ(fn::Milliseconds(microseconds(1001)), 2ul);
    EXPECT_EQ(fn::Milliseconds(seconds(3)), 3000ul);
    EXPECT_EQ(fn::Milliseconds(milliseconds(-5)), 0ul);
    EXPECT_EQ(fn::Milliseconds(duration<double, std::milli>(1.5)), 2ul);
}

// ---- pool ---------------------------------------------------------------------------

class FnPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool->SetMaxThreadSize(1);
        ASSERT_TRUE(pool->Start());
    }
    void TearDown() override {
        pool.reset();
        EXPECT_EQ(liveness.live, 0) << "a callable was not destroyed exactly once";
    }
    // Pins the single worker until hold.release opens.
    void Pin(Hold* hold) {
        ASSERT_TRUE(fn::Post(*pool, hold->Body()));
        hold->entered.Wait();
    }

    Liveness liveness;
    std::unique_ptr<ThreadPool> pool{new ThreadPool};
};

TEST_F(FnPoolTest, SubmitStoresResultsAndExceptions) {
    auto value = fn::Submit(*pool, [] { return std::vector<int>{1, 2, 3}; });
    auto failure = fn::Submit(*pool, []() -> int { throw Oops(); });
    auto nothing = fn::Submit(*pool, [] {});
    EXPECT_EQ(value.get(), (std::vector<int>{1, 2, 3}));
    EXPECT_THROW(failure.get(), Oops);
    nothing.get();
}

// A result aligned beyond what operator new gives: its shared state does
// not fit the job's arena rules, so it is allocated apart, and must still be
// aligned (each construction checks its own address).
struct alignas(64) WideResult {
    explicit WideResult(int v) : value(v) { Check(); }
    WideResult(const WideResult& other) : value(other.value) { Check(); }
    void Check() const {
        if (reinterpret_cast<uintptr_t>(this) % alignof(WideResult) != 0) misaligned.fetch_add(1);
    }
    int value;
    static std::atomic<int> misaligned;
};
std::atomic<int> WideResult::misaligned{0};

TEST_F(FnPoolTest, SubmitKeepsAnOverAlignedResultAligned) {
    auto wide = fn::Submit(*pool, [] { return WideResult(42); });
    EXPECT_EQ(wide.get().value, 42);
    EXPECT_EQ(WideResult::misaligned.load(), 0);
}

TEST_F(FnPoolTest, DiscardedJobsGiveABrokenPromise) {
    // ClearTask while the pool runs (its worker pinned); a clearing Waitall
    // on a stopped pool; destruction of a stopped pool.
    enum Discard { kClearWhileRunning, kWaitallWhileStopped, kDestroyWhileStopped };
    for (Discard discard : {kClearWhileRunning, kWaitallWhileStopped, kDestroyWhileStopped}) {
        Hold hold;
        if (discard == kClearWhileRunning) {
            Pin(&hold);
        } else {
            pool->Waitall(false);
        }
        auto future = fn::Submit(*pool, Tracked(&liveness));
        auto job = fn::Spawn(*pool, Tracked(&liveness));
        switch (discard) {
            case kClearWhileRunning:
                pool->ClearTask();
                hold.release.Open();
                break;
            case kWaitallWhileStopped:
                pool->Waitall(true);
                break;
            case kDestroyWhileStopped:
                pool.reset(new ThreadPool);
                pool->SetMaxThreadSize(1);
                break;
        }
        for (std::future<void>* result : {&future, &job.Future()}) {
            try {
                result->get();
                ADD_FAILURE() << "case " << discard << ": a discarded job gave a result";
            } catch (const std::future_error& error) {
                EXPECT_EQ(error.code(), std::future_errc::broken_promise) << "case " << discard;
            }
        }
        EXPECT_TRUE(job.Discarded()) << "case " << discard;
        EXPECT_TRUE(job.Cancel()) << "case " << discard << ": a discarded job never runs";
        EXPECT_EQ(liveness.calls, 0) << "case " << discard;
        EXPECT_EQ(liveness.live, 0) << "case " << discard;
        if (discard != kClearWhileRunning) {
            ASSERT_TRUE(pool->Start());
        }
    }
}

TEST_F(FnPoolTest, CancelIsTrueExactlyWhenTheJobWillNeverRun) {
    Gate running, finish;
    Hold hold;
    Pin(&hold);
    auto queued = fn::Spawn(*pool, Tracked(&liveness));
    auto started = fn::Spawn(*pool, [&] {
        running.Open();
        finish.Wait();
        return 1;
    });
    auto finished = fn::Spawn(*pool, [] { return 2; });
    fn::Job<int> empty;

    EXPECT_TRUE(queued.Cancel());
    EXPECT_TRUE(queued.Cancel()) << "a second cancel gives the same answer";
    EXPECT_FALSE(empty.Cancel());
    EXPECT_FALSE(empty.Valid());
    hold.release.Open();
    running.Wait();
    EXPECT_FALSE(started.Cancel()) << "it runs";
    finish.Open();
    EXPECT_EQ(started.Get(), 1);
    EXPECT_EQ(finished.Get(), 2);
    EXPECT_FALSE(finished.Cancel()) << "it ran";
    EXPECT_THROW(queued.Get(), std::future_error);
    EXPECT_EQ(liveness.calls, 0);
}

TEST_F(FnPoolTest, CancelRacingTheWorkersTouchesNoOtherJob) {
    // Four workers take jobs while two threads cancel every other one. Each
    // job either ran or was cancelled, never both, never neither.
    pool->Waitall(false);
    pool->SetMaxThreadSize(4);
    ASSERT_TRUE(pool->Start());
    constexpr int kJobs = 4000;
    std::vector<std::atomic<int>> ran(kJobs);
    std::vector<fn::Job<void>> jobs;
    jobs.reserve(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        jobs.push_back(fn::Spawn(*pool, Tracked(&liveness, [&ran, i] { ran[i]++; })));
    }
    std::vector<std::atomic<bool>> cancelled(kJobs);
    std::vector<std::thread> cancellers;
    for (int parity = 0; parity < 2; ++parity) {
        cancellers.emplace_back([&, parity] {
            for (int i = parity; i < kJobs; i += 4) cancelled[i] = jobs[i].Cancel();
        });
    }
    for (std::thread& canceller : cancellers) canceller.join();
    for (int i = 0; i < kJobs; ++i) {
        if (cancelled[i]) {
            EXPECT_THROW(jobs[i].Get(), std::future_error) << i;
        } else {
            jobs[i].Get();
        }
    }
    pool->Waitall(false);
    int cancels = 0;
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_EQ(ran[i].load(), cancelled[i] ? 0 : 1) << "job " << i;
        cancels += cancelled[i] ? 1 : 0;
    }
    EXPECT_EQ(liveness.calls, kJobs - cancels);
    jobs.clear();
    EXPECT_EQ(liveness.live, 0);
}

TEST_F(FnPoolTest, FailedPoolPostsDestroyTheCallable) {
    qt::LogCapture log;
    {
        qt::AllocFailGuard fail(1);  // the pool's entry
        EXPECT_FALSE(fn::Post(*pool, Tracked(&liveness)));
    }
    {
        qt::AllocFailGuard fail(1);
        EXPECT_THROW(fn::Submit(*pool, Tracked(&liveness)), fn::PostFailed);
    }
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{kPoolPostFailed, kPoolPostFailed}));
    EXPECT_EQ(liveness.live, 0);
    EXPECT_EQ(liveness.calls, 0);
}

TEST_F(FnPoolTest, PostedCallablesThatThrowAreRecordedAndTheWorkerGoesOn) {
    qt::LogCapture log;
    ASSERT_TRUE(fn::Post(*pool, [] { throw Oops(); }));
    EXPECT_EQ(fn::Submit(*pool, [] { return 9; }).get(), 9);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{kPostThrew});
}

TEST_F(FnPoolTest, JobsOutliveARestartOfThePool) {
    pool->Waitall(false);
    auto waiting = fn::Submit(*pool, [] { return 5; });  // queued while stopped
    ASSERT_TRUE(pool->Start());
    EXPECT_EQ(waiting.get(), 5);
}

// ---- stopping a pool with fn::Waitall ----------------------------------------------

const std::string kThreadCreateFailed11 =
    qt::Expected(".\\basethread", 59, "quorvex::ThreadImpl::Start", "<ThreadImpl CreateThread failed 11>");
const std::string kPoolWorkerStartFailed = qt::Expected(".\\threadpoolImpl", 34, "quorvex::ThreadPoolImpl::Start",
                                                        "<ThreadPoolImpl ThreadImpl start failed >");

// A future that must be ready now, without waiting, with broken_promise.
void ExpectDiscardedNow(std::future<void>& future, const std::string& what) {
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << what << ": still waiting";
    try {
        future.get();
        ADD_FAILURE() << what << ": a discarded job gave a result";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise) << what;
    }
}

TEST(FnPoolWaitallTest, NoJobIsLeftWaitingOnAPoolWithoutWorkers) {
    // A pool whose Start gave it no worker (size never set, or every thread
    // failed), and one that Waitall stopped: the pool's own Waitall(false)
    // runs and discards nothing there; fn::Waitall discards the jobs.
    enum Case { kNeverSized, kNoThreadStarted, kStopped };
    for (Case kind : {kNeverSized, kNoThreadStarted, kStopped}) {
        const std::string what = "case " + std::to_string(kind);
        Liveness liveness;
        qt::LogCapture log;
        ThreadPool pool;
        switch (kind) {
            case kNeverSized:
                EXPECT_FALSE(pool.Start()) << what;
                break;
            case kNoThreadStarted: {
                pool.SetMaxThreadSize(2);
                qt::FailGuard guard(quorvex::fault::kThreadCreate, 2, 11);
                EXPECT_FALSE(pool.Start()) << what;
                break;
            }
            case kStopped:
                pool.SetMaxThreadSize(2);
                ASSERT_TRUE(pool.Start()) << what;
                pool.Waitall(false);
                break;
        }
        EXPECT_EQ(log.Messages(), kind == kNoThreadStarted
                                      ? (std::vector<std::string>{kThreadCreateFailed11, kPoolWorkerStartFailed,
                                                                  kThreadCreateFailed11, kPoolWorkerStartFailed})
                                      : std::vector<std::string>{})
            << what;
        auto future = fn::Submit(pool, Tracked(&liveness));
        auto job = fn::Spawn(pool, Tracked(&liveness));
        pool.Waitall(false);  // nothing to drain it with: returns at once, the jobs stay queued
        EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << what;
        EXPECT_FALSE(job.Discarded()) << what;
        EXPECT_EQ(liveness.live, 2) << what;

        fn::Waitall(pool, false);
        ExpectDiscardedNow(future, what + ", Submit");
        ExpectDiscardedNow(job.Future(), what + ", Spawn");
        EXPECT_TRUE(job.Discarded()) << what;
        EXPECT_EQ(liveness.calls, 0) << what;
        EXPECT_EQ(liveness.live, 0) << what << ": a callable was not destroyed exactly once";

        // The pool is as after its own Waitall: a job posted now waits for
        // the next Start, and runs then.
        auto later = fn::Submit(pool, [] { return 7; });
        pool.SetMaxThreadSize(1);
        ASSERT_TRUE(pool.Start()) << what;
        EXPECT_EQ(later.get(), 7) << what;
        fn::Waitall(pool, false);
    }
}

TEST(FnPoolWaitallTest, APartlyStartedPoolRunsWhatWasQueuedAndNothingIsLeftBehindItsStop) {
    // One worker of three started. Behind a stop that a task posted (the
    // worker ends on it), a job stays queued through the pool's Waitall;
    // fn::Waitall runs what was queued before the stop and discards it.
    Liveness liveness;
    qt::LogCapture log;
    ThreadPool pool;
    pool.SetMaxThreadSize(3);
    {
        qt::FailGuard guard(quorvex::fault::kThreadCreate, 2, 11);
        ASSERT_TRUE(pool.Start());
    }
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{kThreadCreateFailed11, kPoolWorkerStartFailed,
                                                        kThreadCreateFailed11, kPoolWorkerStartFailed}));
    Hold hold;
    ASSERT_TRUE(fn::Post(pool, hold.Body()));
    hold.entered.Wait();  // the one worker is held: what follows queues in this order
    auto before = fn::Submit(pool, [] { return 1; });
    ASSERT_NE(pool.PostTask(nullptr, false), nullptr);  // a stop request: the worker ends on it
    auto behind = fn::Submit(pool, Tracked(&liveness));
    hold.release.Open();

    fn::Waitall(pool, false);
    EXPECT_EQ(before.get(), 1);
    ExpectDiscardedNow(behind, "behind the stop");
    EXPECT_EQ(liveness.calls, 0);
    EXPECT_EQ(liveness.live, 0);
    // The surplus stop of that Waitall went too: the one worker of a new
    // Start does not end on it.
    pool.SetMaxThreadSize(1);
    ASSERT_TRUE(pool.Start());
    auto after = fn::Submit(pool, [] { return 2; });
    ASSERT_EQ(after.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(after.get(), 2);
}

}  // namespace
