// Standard-library baseline: what a user writes by hand with std::mutex,
// std::deque and std::condition_variable. One consumer pops one task at a time
// under the lock; every post notifies one waiter.
#include <deque>
#include <queue>

#include "compare_common.h"

using compare::Task;
static const char* const kLib = "std";

namespace {

// A single-threaded task loop. DrainAndJoin runs everything queued, then
// joins the thread (the same stop as quorvex's Wait(false)).
class StdLoop {
public:
    void Start() {
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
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
        cv_.notify_one();
        thread_.join();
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
    std::thread thread_;
};

// A pool of worker threads sharing one queue. DrainAndJoin runs everything
// queued, then joins the workers.
class StdPool {
public:
    void Start(int workers) {
        stop_ = false;
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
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
using SelfDeletingCountTask = compare::SelfDeletingCountTask<Task>;
using SpinTask = compare::SpinTask<Task>;
using TimerTask = compare::TimerTask<Task>;
using HopTask = compare::HopTask<Task, StdLoop>;

double W1Preallocated(std::vector<CountTask>& tasks) {
    uint64_t counter = 0;
    for (auto& t : tasks) t.counter = &counter;
    StdLoop loop;
    loop.Start();
    int64_t t0 = compare::NowNs();
    for (auto& t : tasks) loop.Post(&t);
    loop.DrainAndJoin();
    int64_t t1 = compare::NowNs();
    compare::Check(counter == tasks.size(), kLib, "W1 preallocated count");
    return tasks.size() / ((t1 - t0) / 1e3);
}

double W1SelfDeleting() {
    uint64_t counter = 0;
    StdLoop loop;
    loop.Start();
    int64_t t0 = compare::NowNs();
    for (long i = 0; i < compare::kLoopTasks; ++i) loop.Post(new SelfDeletingCountTask(&counter));
    loop.DrainAndJoin();
    int64_t t1 = compare::NowNs();
    compare::Check(counter == (uint64_t)compare::kLoopTasks, kLib, "W1 self-deleting count");
    return compare::kLoopTasks / ((t1 - t0) / 1e3);
}

double W2() {
    StdLoop a, b;
    a.Start();
    b.Start();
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

double W3() {
    uint64_t counter = 0;
    CountTask task;
    task.counter = &counter;
    Completion c;
    SyncCall call;
    call.inner = &task;
    call.c = &c;
    StdLoop loop;
    loop.Start();
    int64_t t0 = compare::NowNs();
    for (long i = 0; i < compare::kSyncCalls; ++i) {
        c.done = false;
        loop.Post(&call);
        std::unique_lock<std::mutex> l(c.m);
        c.cv.wait(l, [&] { return c.done; });
    }
    int64_t t1 = compare::NowNs();
    loop.DrainAndJoin();
    compare::Check(counter == (uint64_t)compare::kSyncCalls, kLib, "W3 count");
    return (t1 - t0) / 1e3 / compare::kSyncCalls;
}

double W4(int workers, std::vector<std::vector<SpinTask>>& tasks) {
    StdPool pool;
    pool.Start(workers);
    uint64_t before = compare::CountTotal();
    double mps = compare::RunProducers(
        [&](int p) {
            for (auto& t : tasks[p]) pool.Post(&t);
        },
        [&] { pool.DrainAndJoin(); });
    compare::Check(
        compare::CountTotal() - before == (uint64_t)compare::kProducers * compare::kPoolTasksPerProducer,
        kLib, "W4 count");
    return mps;
}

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
                          StdLoop loop;
                          loop.Start();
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
        std::vector<TimerTask> tasks(compare::kTimers);
        compare::TimerBatch batch;
        for (int i = 0; i < compare::kTimers; ++i) {
            tasks[i].batch = &batch;
            tasks[i].index = i;
        }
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
