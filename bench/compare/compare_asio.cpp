// Boost.Asio peer: io_context run on one thread (kept alive by a work guard)
// for the loop workloads, asio::thread_pool for the pool, steady_timer for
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
    AsioLoop() : ctx_(1), guard_(asio::make_work_guard(ctx_)) {
        thread_ = std::thread([this] { ctx_.run(); });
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

using CountTask = compare::CountTask<Task>;
using SelfDeletingCountTask = compare::SelfDeletingCountTask<Task>;
using SpinTask = compare::SpinTask<Task>;
using TimerTask = compare::TimerTask<Task>;
using HopTask = compare::HopTask<Task, AsioLoop>;

double W1Preallocated(std::vector<CountTask>& tasks) {
    uint64_t counter = 0;
    for (auto& t : tasks) t.counter = &counter;
    AsioLoop loop;
    int64_t t0 = compare::NowNs();
    for (auto& t : tasks) loop.Post(&t);
    loop.DrainAndJoin();
    int64_t t1 = compare::NowNs();
    compare::Check(counter == tasks.size(), kLib, "W1 preallocated count");
    return tasks.size() / ((t1 - t0) / 1e3);
}

double W1SelfDeleting() {
    uint64_t counter = 0;
    AsioLoop loop;
    int64_t t0 = compare::NowNs();
    for (long i = 0; i < compare::kLoopTasks; ++i) loop.Post(new SelfDeletingCountTask(&counter));
    loop.DrainAndJoin();
    int64_t t1 = compare::NowNs();
    compare::Check(counter == (uint64_t)compare::kLoopTasks, kLib, "W1 self-deleting count");
    return compare::kLoopTasks / ((t1 - t0) / 1e3);
}

double W2() {
    AsioLoop a, b;
    compare::Gate done;
    HopTask hop;
    hop.loops[0] = &b;
    hop.loops[1] = &a;
    hop.remaining = compare::kHops;
    hop.done = &done;
    int64_t t0 = compare::NowNs();
    a.Post(&hop);
    done.Wait();
    int64_t t1 = compare::NowNs();
    a.DrainAndJoin();
    b.DrainAndJoin();
    return (t1 - t0) / 1e3 / compare::kHops;
}

// W3: post + std::promise/future. The promise travels inside the handler,
// so the caller holds only the future.
double W3() {
    uint64_t counter = 0;
    CountTask task;
    task.counter = &counter;
    AsioLoop loop;
    int64_t t0 = compare::NowNs();
    for (long i = 0; i < compare::kSyncCalls; ++i) {
        std::promise<void> p;
        std::future<void> f = p.get_future();
        loop.PostFn([&task, p = std::move(p)]() mutable {
            task.Execute();
            p.set_value();
        });
        f.wait();
    }
    int64_t t1 = compare::NowNs();
    loop.DrainAndJoin();
    compare::Check(counter == (uint64_t)compare::kSyncCalls, kLib, "W3 count");
    return (t1 - t0) / 1e3 / compare::kSyncCalls;
}

// W4: asio::thread_pool; join() returns once every posted handler has run.
double W4(int workers, std::vector<std::vector<SpinTask>>& tasks) {
    asio::thread_pool pool(workers);
    uint64_t before = compare::CountTotal();
    double mps = compare::RunProducers(
        [&](int p) {
            for (auto& t : tasks[p]) asio::post(pool, [t = &t] { t->Execute(); });
        },
        [&] { pool.join(); });
    compare::Check(
        compare::CountTotal() - before == (uint64_t)compare::kProducers * compare::kPoolTasksPerProducer,
        kLib, "W4 count");
    return mps;
}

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
    if (sel.Has("W1")) {
        std::vector<CountTask> tasks(compare::kLoopTasks);
        compare::Emit(kLib, "W1", "Mtasks_per_s", compare::W1Param("preallocated"), "higher",
                      compare::Repeat([&] { return W1Preallocated(tasks); }));
        if (compare::kLoopSelfDeleting)
            compare::Emit(kLib, "W1", "Mtasks_per_s", compare::W1Param("self-deleting"), "higher",
                          compare::Repeat([&] { return W1SelfDeleting(); }));
    }
    if (sel.Has("W1m")) {
        std::vector<CountTask> tasks(compare::kLoopTasks);
        compare::Emit(kLib, "W1m", "Mtasks_per_s", compare::W1mParam(), "higher", compare::Repeat([&] {
                          AsioLoop loop;
                          return compare::MultiProducerLoop(loop, tasks, kLib);
                      }));
    }
    if (sel.Has("W2"))
        compare::Emit(kLib, "W2", "us_per_hop", compare::W2Param(), "lower",
                      compare::Repeat([&] { return W2(); }));
    if (sel.Has("W3"))
        compare::Emit(kLib, "W3", "us_per_call", compare::W3Param(), "lower",
                      compare::Repeat([&] { return W3(); }));
    if (sel.Has("W4")) {
        compare::EmitSpinCalibration(kLib);
        std::vector<std::vector<SpinTask>> tasks(compare::kProducers,
                                                 std::vector<SpinTask>(compare::kPoolTasksPerProducer));
        for (int w : compare::kPoolWorkers)
            compare::Emit(kLib, "W4", "Mtasks_per_s", compare::W4Param(w), "higher",
                          compare::Repeat([&] { return W4(w, tasks); }));
    }
    if (sel.Has("W5")) {
        AsioLoop loop;
        std::vector<std::unique_ptr<asio::steady_timer>> timers;
        std::vector<TimerTask> tasks(compare::kTimers);
        compare::TimerBatch batch;
        for (int i = 0; i < compare::kTimers; ++i) {
            timers.push_back(std::make_unique<asio::steady_timer>(loop.context()));
            tasks[i].batch = &batch;
            tasks[i].index = i;
        }
        std::vector<compare::Lateness> reps;
        for (int r = 0; r < compare::kReps; ++r) reps.push_back(W5(timers, tasks, batch));
        compare::EmitLateness(kLib, reps);
        loop.DrainAndJoin();
    }
    if (sel.Has("W6")) {
        AsioLoop loop;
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
