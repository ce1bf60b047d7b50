// What the callable layer (quorvex_fn.h) and the timers cost over the bare
// Task paths. Every benchmark reports `allocs`: the allocations the posting
// thread made per iteration (this binary counts them in operator new).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "quorvex.h"
#include "quorvex_fn.h"
#include "quorvex_timer.h"

namespace {

// Replaces the global operator new with one that counts, then measures the paths that post work. A
// benchmark copies the counter, runs its iterations and reports the difference per iteration. The
// counter is thread-local, so what loop threads and pool workers allocate stays out of the figure.
// QueueOnly posts to a loop that never runs; the other benchmarks use a started loop or pool and
// read the counter before stopping it, so that teardown is not counted.
thread_local long allocations = 0;

}  // namespace

// A request for 0 bytes becomes 1, because malloc(0) may return null and that would be thrown here
// as bad_alloc. The increment needs no atomic, as each thread has its own counter.
void* operator new(std::size_t size) {
    ++allocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
// The memory came from malloc above, so it has to go back through free. Frees leave the counter
// alone.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

// Shared by all posted work that counts its runs. Relaxed order is enough, since no other data is
// published through it.
std::atomic<long> runs{0};

// The bare Task paths the layer is measured against.
class Noop : public quorvex::Task {
public:
    void Execute() override { runs.fetch_add(1, std::memory_order_relaxed); }
};
// Made with new for one post and freed by its own Execute on the thread that runs it. On a loop
// that is not started, ClearTask has to delete it instead.
class SelfDeleting : public quorvex::Task {
public:
    void Execute() override {
        runs.fetch_add(1, std::memory_order_relaxed);
        delete this;
    }
};

// Call it on the thread that took `before`, since the counter is per thread. kAvgIterations
// divides by the iteration count: 2000 allocations over 1000 iterations show as 2.
void ReportAllocations(benchmark::State& state, long before) {
    state.counters["allocs"] =
        benchmark::Counter(double(allocations - before), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}

// The posting path alone: posts to a loop that is not started, cleared (with
// the clock stopped) every 1024 posts. Against a reused bare task (the core
// path) and a bare task made with new for every post.
template <typename Post>
void QueueOnly(benchmark::State& state, Post post) {
    quorvex::ThreadLoop loop;
    long before = allocations;
    // Sum of the stretches between clears. With 2500 posts, the clears after 1024 and 2048 each
    // add a stretch, and the last 452 posts are added after the loop.
    long counted = 0;
    long posts = 0;
    for (auto _ : state) {
        post(loop);
        if (++posts % 1024 == 0) {
            state.PauseTiming();
            counted += allocations - before;
            loop.ClearTask();
            // Taken again after ClearTask, so that whatever clearing allocates is left out of the
            // next stretch.
            before = allocations;
            state.ResumeTiming();
        }
    }
    counted += allocations - before;
    // Already divided by the posts, so the counter carries no kAvgIterations flag, which would
    // divide a second time.
    state.counters["allocs"] = benchmark::Counter(double(counted) / double(posts));
    state.SetItemsProcessed(state.iterations());
    loop.ClearTask();
}

// Never executed, never deleted: a reused task is not discarded-deleted.
class Kept : public quorvex::Task {
public:
    void Execute() override {}
    // Found in place of the global operator delete when a Kept is deleted, so that the static
    // storage it lives in never reaches free.
    static void operator delete(void*) noexcept {}
};

void BM_QueueOnlyBareTaskReused(benchmark::State& state) {
    // Static and aligned for Kept, so that placement new builds the task without an allocation and
    // the figure shows the queue's own cost.
    alignas(Kept) static unsigned char storage[sizeof(Kept)];
    Kept* task = new (storage) Kept;
    QueueOnly(state, [task](quorvex::ThreadLoop& loop) { loop.TryPostTask(task); });
}
BENCHMARK(BM_QueueOnlyBareTaskReused);

void BM_QueueOnlyBareTaskNew(benchmark::State& state) {
    QueueOnly(state, [](quorvex::ThreadLoop& loop) { loop.TryPostTask(new SelfDeleting); });
}
BENCHMARK(BM_QueueOnlyBareTaskNew);

void BM_QueueOnlyFnPost(benchmark::State& state) {
    QueueOnly(state, [](quorvex::ThreadLoop& loop) { quorvex::fn::Post(loop, [] {}); });
}
BENCHMARK(BM_QueueOnlyFnPost);

void BM_QueueOnlyFnSubmit(benchmark::State& state) {
    QueueOnly(state, [](quorvex::ThreadLoop& loop) { quorvex::fn::Submit(loop, [] { return 1; }); });
}
BENCHMARK(BM_QueueOnlyFnSubmit);

void BM_QueueOnlyFnSpawnAndCancel(benchmark::State& state) {
    // The loop is not running, so the work cannot have begun when Cancel is called.
    QueueOnly(state, [](quorvex::ThreadLoop& loop) { quorvex::fn::Spawn(loop, [] { return 1; }).Cancel(); });
}
BENCHMARK(BM_QueueOnlyFnSpawnAndCancel);

// ---- loop posts --------------------------------------------------------------------

template <typename Loop>
void BM_LoopBareTaskReused(benchmark::State& state) {
    Loop loop;
    loop.Start();
    Noop task;
    const long before = allocations;
    for (auto _ : state) loop.PostTask(&task, false);
    // Read before Wait, so that only the posts are counted and not the stop.
    ReportAllocations(state, before);
    // `task` is destroyed before `loop`, and many posts of it may still be queued. Draining here
    // keeps the loop thread from running a dead task.
    loop.Wait(false);
}
BENCHMARK_TEMPLATE(BM_LoopBareTaskReused, quorvex::ThreadLoop);
BENCHMARK_TEMPLATE(BM_LoopBareTaskReused, quorvex::ThreadLoopForIO);

template <typename Loop>
void BM_LoopBareTaskNew(benchmark::State& state) {
    Loop loop;
    loop.Start();
    const long before = allocations;
    // Each iteration costs at least the allocation of the task itself; anything above 1 in
    // `allocs` comes from the posting path.
    for (auto _ : state) loop.PostTask(new SelfDeleting, false);
    ReportAllocations(state, before);
    loop.Wait(false);
}
BENCHMARK_TEMPLATE(BM_LoopBareTaskNew, quorvex::ThreadLoop);
BENCHMARK_TEMPLATE(BM_LoopBareTaskNew, quorvex::ThreadLoopForIO);

template <typename Loop>
void BM_LoopFnPost(benchmark::State& state) {
    Loop loop;
    loop.Start();
    const long before = allocations;
    for (auto _ : state) quorvex::fn::Post(loop, [] { runs.fetch_add(1, std::memory_order_relaxed); });
    ReportAllocations(state, before);
    loop.Wait(false);
}
BENCHMARK_TEMPLATE(BM_LoopFnPost, quorvex::ThreadLoop);
BENCHMARK_TEMPLATE(BM_LoopFnPost, quorvex::ThreadLoopForIO);

// The round trip of a result: a waiting bare post against fn::Call.
template <typename Loop>
void BM_LoopBareWaitingPost(benchmark::State& state) {
    Loop loop;
    loop.Start();
    Noop task;
    const long before = allocations;
    // Waiting for each post keeps at most one in flight, so this times a round trip and not a
    // queue filling up.
    for (auto _ : state) loop.PostTask(&task, true);
    ReportAllocations(state, before);
    loop.Wait(false);
}
BENCHMARK_TEMPLATE(BM_LoopBareWaitingPost, quorvex::ThreadLoop);

template <typename Loop>
void BM_LoopFnCall(benchmark::State& state) {
    Loop loop;
    loop.Start();
    const long before = allocations;
    // DoNotOptimize uses the returned value, so the compiler cannot drop it as dead.
    for (auto _ : state) benchmark::DoNotOptimize(quorvex::fn::Call(loop, [] { return 1; }));
    ReportAllocations(state, before);
    loop.Wait(false);
}
BENCHMARK_TEMPLATE(BM_LoopFnCall, quorvex::ThreadLoop);

// ---- pool submits ------------------------------------------------------------------

struct Pool {
    // Starts four workers at most for one benchmark. The destructor drains the queue before the
    // pool goes, and as the benchmarks report in their bodies, that drain is not in `allocs`.
    Pool() {
        pool.SetMaxThreadSize(4);
        pool.Start();
    }
    ~Pool() { pool.Waitall(false); }
    quorvex::ThreadPool pool;
};

void BM_PoolBareTaskNew(benchmark::State& state) {
    Pool pool;
    const long before = allocations;
    for (auto _ : state) pool.pool.PostTask(new SelfDeleting, false);
    ReportAllocations(state, before);
}
BENCHMARK(BM_PoolBareTaskNew);

void BM_PoolFnPost(benchmark::State& state) {
    Pool pool;
    const long before = allocations;
    for (auto _ : state) quorvex::fn::Post(pool.pool, [] { runs.fetch_add(1, std::memory_order_relaxed); });
    ReportAllocations(state, before);
}
BENCHMARK(BM_PoolFnPost);

// Submit with the future dropped at once: the cost of making the result.
void BM_PoolFnSubmit(benchmark::State& state) {
    Pool pool;
    const long before = allocations;
    for (auto _ : state) quorvex::fn::Submit(pool.pool, [] { return 1; });
    ReportAllocations(state, before);
}
BENCHMARK(BM_PoolFnSubmit);

void BM_PoolFnSpawnAndCancel(benchmark::State& state) {
    Pool pool;
    const long before = allocations;
    // Workers are running here, so one may take the work before Cancel reaches it; the time can
    // mix both outcomes.
    for (auto _ : state) quorvex::fn::Spawn(pool.pool, [] { return 1; }).Cancel();
    ReportAllocations(state, before);
}
BENCHMARK(BM_PoolFnSpawnAndCancel);

// Submit and wait for the result, against a waiting bare post.
void BM_PoolBareWaitingPost(benchmark::State& state) {
    Pool pool;
    Noop task;
    const long before = allocations;
    // `task` is destroyed before the pool's destructor drains the queue. That works only because
    // every post waits until the task has run.
    for (auto _ : state) pool.pool.PostTask(&task, true);
    ReportAllocations(state, before);
}
BENCHMARK(BM_PoolBareWaitingPost);

void BM_PoolFnSubmitGet(benchmark::State& state) {
    Pool pool;
    const long before = allocations;
    for (auto _ : state) benchmark::DoNotOptimize(quorvex::fn::Submit(pool.pool, [] { return 1; }).get());
    ReportAllocations(state, before);
}
BENCHMARK(BM_PoolFnSubmitGet);

// ---- timers -------------------------------------------------------------------------

// Re-arming a timer that stays pending, as an idle timeout does on traffic.
template <typename Loop>
void BM_TimerRearm(benchmark::State& state) {
    Loop loop;
    loop.Start();
    // Made before the counter is read, so that `allocs` covers arming alone.
    quorvex::LoopTimer timer = quorvex::fn::MakeTimer(loop, [] {});
    const long before = allocations;
    for (auto _ : state) timer.Arm(60000);
    ReportAllocations(state, before);
    timer.Close();
    loop.Wait(false);
}
BENCHMARK_TEMPLATE(BM_TimerRearm, quorvex::ThreadLoop);

// Arming among 10000 other pending timers, then cancelling.
template <typename Loop>
void BM_TimerArmCancelAmong10000(benchmark::State& state) {
    Loop loop;
    loop.Start();
    std::vector<quorvex::LoopTimer> others;
    for (int i = 0; i < 10000; ++i) {
        others.push_back(quorvex::fn::MakeTimer(loop, [] {}));
        // Spreads the others from 60000 to 69999, so that no two get the same delay and all are
        // longer than the 30000 armed below.
        others.back().Arm(60000 + unsigned(i));
    }
    quorvex::LoopTimer timer = quorvex::fn::MakeTimer(loop, [] {});
    const long before = allocations;
    for (auto _ : state) {
        timer.Arm(30000);
        timer.Cancel();
    }
    ReportAllocations(state, before);
    // The timers are released while the loop still runs, and after the report so that their
    // teardown is not counted.
    others.clear();
    timer.Close();
    loop.Wait(false);
}
BENCHMARK_TEMPLATE(BM_TimerArmCancelAmong10000, quorvex::ThreadLoop);

}  // namespace
