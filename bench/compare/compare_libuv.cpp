// libuv peer: the usual cross-thread pattern. A loop thread runs uv_run; other
// threads append to a mutex-protected queue and call uv_async_send, whose
// callback swaps the queue out and runs the batch. Timers are uv_timer
// handles, started on the loop thread. The pool in W6 is libuv's own
// threadpool (uv_queue_work, 4 threads by default).
#include <uv.h>

#include <future>

#include "compare_common.h"

using compare::Task;
static const char* const kLib = "libuv";

namespace {

class UvLoop {
public:
    // Loop and async handle are set up here, before the loop thread starts;
    // the thread's creation orders them before uv_run.
    UvLoop() {
        uv_loop_init(&loop_);
        uv_async_init(&loop_, &async_, &UvLoop::OnAsync);
        async_.data = this;
    }
    bool Start() {
        thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
        return true;
    }
    ~UvLoop() {
        if (thread_.joinable()) DrainAndJoin();
    }
    void Post(Task* t) {
        {
            std::lock_guard<std::mutex> l(m_);
            queue_.push_back(t);
        }
        uv_async_send(&async_);
    }
    // Runs everything queued, closes the async handle (and whatever the
    // closer closes, on the loop thread), lets uv_run return, joins.
    void DrainAndJoin() {
        {
            std::lock_guard<std::mutex> l(m_);
            stopping_ = true;
        }
        uv_async_send(&async_);
        thread_.join();
        int rc = uv_loop_close(&loop_);
        compare::Check(rc == 0, kLib, "uv_loop_close (handles left open)");
    }
    uv_loop_t* loop() { return &loop_; }

private:
    static void OnAsync(uv_async_t* a) { static_cast<UvLoop*>(a->data)->Drain(); }
    void Drain() {
        for (;;) {
            {
                std::lock_guard<std::mutex> l(m_);
                batch_.swap(queue_);
                if (batch_.empty()) {
                    if (stopping_) uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr);
                    return;
                }
            }
            for (Task* t : batch_) t->Execute();
            batch_.clear();
        }
    }
    uv_loop_t loop_;
    uv_async_t async_;
    std::mutex m_;
    std::vector<Task*> queue_;
    std::vector<Task*> batch_;  // loop thread only
    bool stopping_ = false;
    std::thread thread_;
};

// A task that runs a function on the loop thread.
template <class F>
struct FnTask : Task {
    explicit FnTask(F f) : fn(std::move(f)) {}
    F fn;
    void Execute() override { fn(); }
};
template <class F>
FnTask<F> MakeFnTask(F f) {
    return FnTask<F>(std::move(f));
}

// W3: the caller waits on a std::future; the loop thread sets the promise
// after the task has run.
struct PromiseCall : Task {
    Task* inner = nullptr;
    std::promise<void> p;
    void Execute() override {
        inner->Execute();
        p.set_value();
    }
};

using CountTask = compare::CountTask<Task>;
using TimerTask = compare::TimerTask<Task>;

// W5: the timers are started on the loop thread (libuv handles are not
// thread-safe), after uv_update_time so that the loop's clock is current.
// libuv keeps its clock in milliseconds.
struct UvTimers {
    std::vector<uv_timer_t> handles = std::vector<uv_timer_t>(compare::kTimers);
    std::vector<TimerTask> tasks = std::vector<TimerTask>(compare::kTimers);
    bool initialized = false;
};

void OnTimer(uv_timer_t* h) { static_cast<TimerTask*>(h->data)->Execute(); }

compare::Lateness W5(UvLoop& loop, UvTimers& timers, compare::TimerBatch& batch) {
    batch.Reset();
    auto start = MakeFnTask([&] {
        if (!timers.initialized) {
            for (int i = 0; i < compare::kTimers; ++i) {
                uv_timer_init(loop.loop(), &timers.handles[i]);
                timers.handles[i].data = &timers.tasks[i];
                timers.tasks[i].batch = &batch;
                timers.tasks[i].index = i;
            }
            timers.initialized = true;
        }
        uv_update_time(loop.loop());
        for (int i = 0; i < compare::kTimers; ++i) {
            unsigned ms = compare::TimerDelayMs(i);
            batch.due_ns[i] = compare::NowNs() + int64_t(ms) * 1000000;
            uv_timer_start(&timers.handles[i], &OnTimer, ms, 0);
        }
    });
    loop.Post(&start);
    batch.done.Wait();
    return compare::Summarize(batch);
}

void NoWork(uv_work_t*) {}

}  // namespace

int main(int argc, char** argv) {
    compare::Selection sel(argc, argv);
    compare::EmitVersion(kLib, std::string("libuv ") + uv_version_string());
    compare::EmitLoopWorkloads<UvLoop, Task>(sel, kLib, [](UvLoop& loop, CountTask& task) {
        PromiseCall call;
        call.inner = &task;
        std::future<void> f = call.p.get_future();
        loop.Post(&call);
        f.wait();
    });
    if (sel.Has("W5")) {
        UvLoop loop;
        loop.Start();
        UvTimers timers;
        compare::TimerBatch batch;
        std::vector<compare::Lateness> reps;
        for (int r = 0; r < compare::kReps; ++r) reps.push_back(W5(loop, timers, batch));
        compare::EmitLateness(kLib, reps);
        auto close = MakeFnTask([&] {
            for (auto& h : timers.handles) uv_close(reinterpret_cast<uv_handle_t*>(&h), nullptr);
        });
        loop.Post(&close);
        loop.DrainAndJoin();
    }
    if (sel.Has("W6")) {
        // One loop, and libuv's threadpool started by one work request.
        UvLoop loop;
        loop.Start();
        compare::Gate ready;
        uv_work_t req;
        req.data = &ready;
        auto queue = MakeFnTask([&] {
            uv_queue_work(loop.loop(), &req, &NoWork,
                          [](uv_work_t* r, int) { static_cast<compare::Gate*>(r->data)->Open(); });
        });
        loop.Post(&queue);
        ready.Wait();
        compare::EmitIdle(kLib, "loop+pool4");
        loop.DrainAndJoin();
    }
    return 0;
}
