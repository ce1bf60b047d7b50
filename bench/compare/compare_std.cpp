// Standard-library baseline: what a user writes by hand with std::mutex,
// std::deque and std::condition_variable. One consumer pops one task at a time
// under the lock; every post notifies one waiter.
#include <deque>
#include <queue>

#include "compare_common.h"

using compare::Task;
static const char* const kLib = "std";

namespace {

// A pool of worker threads sharing one queue. DrainAndJoin runs everything
// queued, then joins the workers.
class StdPool {
public:
    bool Start(int workers) {
        stop_ = false;
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
        return true;
    }
    void Post(Task* t) {
        {
            std::lock_guard<std::mutex> l(m_);
            queue_.push_back(t);
        }
        cv_.notify_one();
    }
    void DrainAndJoin() {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [&] { return !queue_.empty() || stop_; });
            if (queue_.empty()) return;
            Task* t = queue_.front();
            queue_.pop_front();
            l.unlock();
            t->Execute();
            l.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Task*> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// A single-threaded task loop: the pool with one thread (the same stop as
// quorvex's Wait(false)).
class StdLoop : public StdPool {
public:
    bool Start() {
        StdPool::Start(1);
        return true;
    }
};

// A timer loop: a heap ordered by due time, slept on with wait_until.
class StdTimerLoop {
public:
    void Start() {
        thread_ = std::thread([this] { Run(); });
    }
    void PostAt(int64_t due_ns, Task* t) {
        {
            std::lock_guard<std::mutex> l(m_);
            heap_.push({due_ns, seq_++, t});
        }
        cv_.notify_one();
    }
    void DrainAndJoin() {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

private:
    struct Item {
        int64_t due;
        uint64_t seq;
        Task* task;
        bool operator>(const Item& o) const { return due != o.due ? due > o.due : seq > o.seq; }
    };
    void Run() {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            if (heap_.empty()) {
                if (stop_) return;
                cv_.wait(l);
                continue;
            }
            int64_t due = heap_.top().due;
            if (compare::NowNs() >= due) {
                Task* t = heap_.top().task;
                heap_.pop();
                l.unlock();
                t->Execute();
                l.lock();
                continue;
            }
            cv_.wait_until(l, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap_;
    uint64_t seq_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// W3: the caller waits on a completion that the loop thread sets after the
// task has run. One completion serves every call of a run.
struct Completion {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};
struct SyncCall : Task {
    Task* inner = nullptr;
    Completion* c = nullptr;
    void Execute() override {
        inner->Execute();
        std::lock_guard<std::mutex> l(c->m);
        c->done = true;
        c->cv.notify_one();
    }
};

using CountTask = compare::CountTask<Task>;
using SpinTask = compare::SpinTask<Task>;
using TimerTask = compare::TimerTask<Task>;

compare::Lateness W5(std::vector<TimerTask>& tasks, compare::TimerBatch& batch) {
    batch.Reset();
    StdTimerLoop loop;
    loop.Start();
    for (int i = 0; i < compare::kTimers; ++i) {
        int64_t now = compare::NowNs();
        batch.due_ns[i] = now + int64_t(compare::TimerDelayMs(i)) * 1000000;
        loop.PostAt(batch.due_ns[i], &tasks[i]);
    }
    batch.done.Wait();
    loop.DrainAndJoin();
    return compare::Summarize(batch);
}

}  // namespace

int main(int argc, char** argv) {
    compare::Selection sel(argc, argv);
    compare::EmitVersion(kLib, "libstdc++ " + std::to_string(__GLIBCXX__));
    // W3: one completion and one call object serve every call of a run.
    Completion c;
    SyncCall call;
    call.c = &c;
    compare::EmitLoopWorkloads<StdLoop, Task>(sel, kLib, [&](StdLoop& loop, CountTask& task) {
        call.inner = &task;
        c.done = false;
        loop.Post(&call);
        std::unique_lock<std::mutex> l(c.m);
        c.cv.wait(l, [&] { return c.done; });
    });
    compare::EmitPoolWorkloads<Task>(sel, kLib, [](int workers, std::vector<std::vector<SpinTask>>& tasks) {
        StdPool pool;
        pool.Start(workers);
        return compare::PoolThroughput(
            kLib,
            [&](int p) {
                for (auto& t : tasks[p]) pool.Post(&t);
            },
            [&] { pool.DrainAndJoin(); });
    });
    compare::EmitHandOffWorkloads<StdPool, Task>(sel, kLib, compare::PostAndWait<Task>());
    if (sel.Has("W5")) {
        compare::TimerBatch batch;
        std::vector<TimerTask> tasks = compare::MakeTimerTasks<Task>(batch);
        std::vector<compare::Lateness> reps;
        for (int r = 0; r < compare::kReps; ++r) reps.push_back(W5(tasks, batch));
        compare::EmitLateness(kLib, reps);
    }
    if (sel.Has("W6")) {
        StdLoop loop;
        StdPool pool;
        loop.Start();
        pool.Start(compare::kIdlePoolWorkers);
        // Let both run one task, so every thread has reached its wait.
        uint64_t counter = 0;
        CountTask a, b;
        a.counter = b.counter = &counter;
        Completion c1, c2;
        SyncCall s1, s2;
        s1.inner = &a;
        s1.c = &c1;
        s2.inner = &b;
        s2.c = &c2;
        loop.Post(&s1);
        pool.Post(&s2);
        for (Completion* c : {&c1, &c2}) {
            std::unique_lock<std::mutex> l(c->m);
            c->cv.wait(l, [&] { return c->done; });
        }
        compare::EmitIdle(kLib, "loop+pool4");
        loop.DrainAndJoin();
        pool.DrainAndJoin();
    }
    return 0;
}
