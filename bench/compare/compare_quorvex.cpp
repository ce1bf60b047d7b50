// quorvex: the library under comparison, built with the project (it links
// the shared library of the same build tree).
// ThreadLoop for the loop workloads, ThreadPool for the pool ones (W4 and the
// hand-off workloads), PostDelayTask for the timers. The library never deletes a task that has run, so the
// preallocated tasks are reused across runs and the self-deleting ones free
// themselves.
#include "compare_common.h"
#include "quorvex.h"

static const char* const kLib = "quorvex";

#ifndef QUORVEX_BUILD_DESC
#define QUORVEX_BUILD_DESC "unknown build"
#endif

namespace {

using Base = quorvex::Task;

// The loop as the shared loop workloads see it.
struct QLoop {
    quorvex::ThreadLoop loop;
    bool Start() { return loop.Start(); }
    void Post(Base* t) { loop.PostTask(t, false); }
    void DrainAndJoin() { loop.Wait(false); }
};

// The pool as the hand-off workloads see it.
struct QPool {
    quorvex::ThreadPool pool;
    bool Start(int workers) {
        pool.SetMaxThreadSize(static_cast<unsigned>(workers));
        return pool.Start();
    }
    void Post(Base* t) { pool.PostTask(t, false); }
    void DrainAndJoin() { pool.Waitall(false); }
};

using CountTask = compare::CountTask<Base>;
using SpinTask = compare::SpinTask<Base>;
using TimerTask = compare::TimerTask<Base>;

bool Started(bool ok, const char* what) {
    compare::Check(ok, kLib, what);
    return ok;
}

// W5: delayed tasks posted in increasing due-time order (quorvex runs
// delayed tasks in posting order); due time read just before each post.
compare::Lateness W5(quorvex::ThreadLoop& loop, std::vector<TimerTask>& tasks, compare::TimerBatch& batch) {
    batch.Reset();
    for (int i = 0; i < compare::kTimers; ++i) {
        unsigned ms = compare::TimerDelayMs(i);
        batch.due_ns[i] = compare::NowNs() + int64_t(ms) * 1000000;
        loop.PostDelayTask(&tasks[i], ms);
    }
    batch.done.Wait();
    return compare::Summarize(batch);
}

}  // namespace

int main(int argc, char** argv) {
    compare::Selection sel(argc, argv);
    compare::EmitVersion(kLib, QUORVEX_BUILD_DESC);
    // W3: PostTask(task, true) returns once Execute has returned.
    compare::EmitLoopWorkloads<QLoop, Base>(
        sel, kLib, [](QLoop& loop, CountTask& task) { loop.loop.PostTask(&task, true); });
    // Waitall(false) runs every queued task, then stops the workers.
    compare::EmitPoolWorkloads<Base>(sel, kLib, [](int workers, std::vector<std::vector<SpinTask>>& tasks) {
        quorvex::ThreadPool pool;
        pool.SetMaxThreadSize(workers);
        if (!Started(pool.Start(), "ThreadPool::Start")) return 0.0;
        return compare::PoolThroughput(
            kLib,
            [&](int p) {
                for (auto& t : tasks[p]) pool.PostTask(&t, false);
            },
            [&] { pool.Waitall(false); });
    });
    // W3p: the pool's own waiting post.
    compare::EmitHandOffWorkloads<QPool, Base>(
        sel, kLib, [](QPool& pool, CountTask& task) { pool.pool.PostTask(&task, true); });
    if (sel.Has("W5")) {
        quorvex::ThreadLoop loop;
        if (Started(loop.Start(), "ThreadLoop::Start")) {
            compare::TimerBatch batch;
            std::vector<TimerTask> tasks = compare::MakeTimerTasks<Base>(batch);
            std::vector<compare::Lateness> reps;
            for (int r = 0; r < compare::kReps; ++r) reps.push_back(W5(loop, tasks, batch));
            compare::EmitLateness(kLib, reps);
            loop.Wait(false);
        }
    }
    if (sel.Has("W6")) {
        quorvex::ThreadLoop loop;
        quorvex::ThreadPool pool;
        pool.SetMaxThreadSize(compare::kIdlePoolWorkers);
        bool ok = Started(loop.Start(), "ThreadLoop::Start");
        ok = Started(pool.Start(), "ThreadPool::Start") && ok;
        if (ok) {
            // Let both run one task, so every thread has reached its wait.
            uint64_t c1 = 0, c2 = 0;
            CountTask a, b;
            a.counter = &c1;
            b.counter = &c2;
            loop.PostTask(&a, true);
            pool.PostTask(&b, true);
            compare::EmitIdle(kLib, "loop+pool4");
        }
        loop.Wait(false);
        pool.Waitall(false);
    }
    return 0;
}
