// Boost.Asio peer: io_context run on one thread (kept alive by a work guard)
// for the loop workloads, asio::thread_pool for the pool ones, steady_timer for
// the timers. Tasks are posted as small lambdas that capture the task pointer.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/version.hpp>
#include <future>
#include <memory>

#include "compare_common.h"

namespace asio = boost::asio;
using compare::Task;
static const char* const kLib = "asio";

namespace {

// io_context on its own thread. The concurrency hint 1 says that one thread
// runs it, which is the case here. DrainAndJoin drops the work guard: run()
// returns once every posted handler has run.
class AsioLoop {
public:
    AsioLoop() : ctx_(1), guard_(asio::make_work_guard(ctx_)) {}
    bool Start() {
        thread_ = std::thread([this] { ctx_.run(); });
        return true;
    }
    ~AsioLoop() {
        if (thread_.joinable()) DrainAndJoin();
    }
    void Post(Task* t) {
        asio::post(ctx_, [t] { t->Execute(); });
    }
    template <class F>
    void PostFn(F&& f) {
        asio::post(ctx_, std::forward<F>(f));
    }
    void DrainAndJoin() {
        guard_.reset();
        thread_.join();
    }
    asio::io_context& context() { return ctx_; }

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// asio::thread_pool for the hand-off workloads (made in Start: it starts its
// threads when constructed). join() returns once every posted handler has run.
class AsioPool {
public:
    bool Start(int workers) {
        pool_ = std::make_unique<asio::thread_pool>(workers);
        return true;
    }
    void Post(Task* t) {
        asio::post(*pool_, [t] { t->Execute(); });
    }
    void DrainAndJoin() { pool_->join(); }

private:
    std::unique_ptr<asio::thread_pool> pool_;
};

using CountTask = compare::CountTask<Task>;
using SpinTask = compare::SpinTask<Task>;
using TimerTask = compare::TimerTask<Task>;

// W3: post + std::promise/future. The promise travels inside the handler,
// so the caller holds only the future.
// W5: one steady_timer per task, started from the main thread while the
// io_context runs on its own thread; due time read just before expires_after.
compare::Lateness W5(std::vector<std::unique_ptr<asio::steady_timer>>& timers, std::vector<TimerTask>& tasks,
                     compare::TimerBatch& batch) {
    batch.Reset();
    for (int i = 0; i < compare::kTimers; ++i) {
        unsigned ms = compare::TimerDelayMs(i);
        batch.due_ns[i] = compare::NowNs() + int64_t(ms) * 1000000;
        timers[i]->expires_after(std::chrono::milliseconds(ms));
        TimerTask* t = &tasks[i];
        timers[i]->async_wait([t](const boost::system::error_code& ec) {
            if (!ec) t->Execute();
        });
    }
    batch.done.Wait();
    return compare::Summarize(batch);
}

}  // namespace

int main(int argc, char** argv) {
    compare::Selection sel(argc, argv);
    compare::EmitVersion(kLib, "Boost " BOOST_LIB_VERSION);
    compare::EmitLoopWorkloads<AsioLoop, Task>(sel, kLib, [](AsioLoop& loop, CountTask& task) {
        std::promise<void> p;
        std::future<void> f = p.get_future();
        loop.PostFn([&task, p = std::move(p)]() mutable {
            task.Execute();
            p.set_value();
        });
        f.wait();
    });
    // asio::thread_pool; join() returns once every posted handler has run.
    compare::EmitPoolWorkloads<Task>(sel, kLib, [](int workers, std::vector<std::vector<SpinTask>>& tasks) {
        asio::thread_pool pool(workers);
        return compare::PoolThroughput(
            kLib,
            [&](int p) {
                for (auto& t : tasks[p]) asio::post(pool, [t = &t] { t->Execute(); });
            },
            [&] { pool.join(); });
    });
    compare::EmitHandOffWorkloads<AsioPool, Task>(sel, kLib, compare::PostAndWait<Task>());
    if (sel.Has("W5")) {
        AsioLoop loop;
        loop.Start();
        std::vector<std::unique_ptr<asio::steady_timer>> timers;
        compare::TimerBatch batch;
        std::vector<TimerTask> tasks = compare::MakeTimerTasks<Task>(batch);
        for (int i = 0; i < compare::kTimers; ++i)
            timers.push_back(std::make_unique<asio::steady_timer>(loop.context()));
        std::vector<compare::Lateness> reps;
        for (int r = 0; r < compare::kReps; ++r) reps.push_back(W5(timers, tasks, batch));
        compare::EmitLateness(kLib, reps);
        loop.DrainAndJoin();
    }
    if (sel.Has("W6")) {
        AsioLoop loop;
        loop.Start();
        asio::thread_pool pool(compare::kIdlePoolWorkers);
        // Let both run one handler, so every thread has reached its wait.
        std::promise<void> p1, p2;
        std::future<void> f1 = p1.get_future(), f2 = p2.get_future();
        loop.PostFn([&] { p1.set_value(); });
        asio::post(pool, [&] { p2.set_value(); });
        f1.wait();
        f2.wait();
        compare::EmitIdle(kLib, "loop+pool4");
        loop.DrainAndJoin();
        pool.join();
    }
    return 0;
}
