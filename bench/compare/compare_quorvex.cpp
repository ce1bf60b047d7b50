// quorvex: the library under comparison, built with the project (it links
// the shared library of the same build tree).
// ThreadLoop for the loop workloads, ThreadPool for the pool, PostDelayTask
// for the timers. The library never deletes a task that has run, so the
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

// The loop as the shared HopTask sees it.
struct QLoop {
    quorvex::ThreadLoop loop;
    void Post(Base* t) { loop.PostTask(t, false); }
    void DrainAndJoin() { loop.Wait(false); }
};

using CountTask = compare::CountTask<Base>;
using SelfDeletingCountTask = compare::SelfDeletingCountTask<Base>;
using SpinTask = compare::SpinTask<Base>;
using TimerTask = compare::TimerTask<Base>;
using HopTask = compare::HopTask<Base, QLoop>;

bool Started(bool ok, const char* what) {
    compare::Check(ok, kLib, what);
    return ok;
}

double W1Preallocated(std::vector<CountTask>& tasks) {
    uint64_t counter = 0;
    for (auto& t : tasks) t.counter = &counter;
    quorvex::ThreadLoop loop;
    if (!Started(loop.Start(), "ThreadLoop::Start")) return 0;
    int64_t t0 = compare::NowNs();
    for (auto& t : tasks) loop.PostTask(&t, false);
    loop.Wait(false);
    int64_t t1 = compare::NowNs();
    compare::Check(counter == tasks.size(), kLib, "W1 preallocated count");
    return tasks.size() / ((t1 - t0) / 1e3);
}

double W1SelfDeleting() {
    uint64_t counter = 0;
    quorvex::ThreadLoop loop;
    if (!Started(loop.Start(), "ThreadLoop::Start")) return 0;
    int64_t t0 = compare::NowNs();
    for (long i = 0; i < compare::kLoopTasks; ++i) loop.PostTask(new SelfDeletingCountTask(&counter), false);
    loop.Wait(false);
    int64_t t1 = compare::NowNs();
    compare::Check(counter == (uint64_t)compare::kLoopTasks, kLib, "W1 self-deleting count");
    return compare::kLoopTasks / ((t1 - t0) / 1e3);
}

double W2() {
    compare::Gate done;
    HopTask hop;
    QLoop a, b;
    if (!Started(a.loop.Start() && b.loop.Start(), "ThreadLoop::Start")) return 0;
    hop.loops[0] = &b;
    hop.loops[1] = &a;
    hop.remaining = compare::kHops;
    hop.done = &done;
    int64_t t0 = compare::NowNs();
    a.Post(&hop);
    done.Wait();
    int64_t t1 = compare::NowNs();
    a.loop.Wait(false);
    b.loop.Wait(false);
    return (t1 - t0) / 1e3 / compare::kHops;
}

// W3: PostTask(task, true) returns once Execute has returned.
double W3() {
    uint64_t counter = 0;
    CountTask task;
    task.counter = &counter;
    quorvex::ThreadLoop loop;
    if (!Started(loop.Start(), "ThreadLoop::Start")) return 0;
    int64_t t0 = compare::NowNs();
    for (long i = 0; i < compare::kSyncCalls; ++i) loop.PostTask(&task, true);
    int64_t t1 = compare::NowNs();
    loop.Wait(false);
    compare::Check(counter == (uint64_t)compare::kSyncCalls, kLib, "W3 count");
    return (t1 - t0) / 1e3 / compare::kSyncCalls;
}

// W4: Waitall(false) runs every queued task, then stops the workers.
double W4(int workers, std::vector<std::vector<SpinTask>>& tasks) {
    quorvex::ThreadPool pool;
    pool.SetMaxThreadSize(workers);
    if (!Started(pool.Start(), "ThreadPool::Start")) return 0;
    uint64_t before = compare::CountTotal();
    double mps = compare::RunProducers(
        [&](int p) {
            for (auto& t : tasks[p]) pool.PostTask(&t, false);
        },
        [&] { pool.Waitall(false); });
    compare::Check(
        compare::CountTotal() - before == (uint64_t)compare::kProducers * compare::kPoolTasksPerProducer,
        kLib, "W4 count");
    return mps;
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
                          QLoop loop;
                          if (!Started(loop.loop.Start(), "ThreadLoop::Start")) return 0.0;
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
        quorvex::ThreadLoop loop;
        if (Started(loop.Start(), "ThreadLoop::Start")) {
            std::vector<TimerTask> tasks(compare::kTimers);
            compare::TimerBatch batch;
            for (int i = 0; i < compare::kTimers; ++i) {
                tasks[i].batch = &batch;
                tasks[i].index = i;
            }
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
