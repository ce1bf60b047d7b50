// Throughput and latency of the posting paths.
#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/kernel.h"
#include "quorvex.h"

namespace {

class Noop : public quorvex::Task {
public:
    void Execute() override {}
};

// Counts its runs; lives as long as the benchmark.
class Counter : public quorvex::Task {
public:
    void Execute() override { runs.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<long> runs{0};
};

// Setting an event that is already signalled: one atomic load.
void BM_EventSetSignalled(benchmark::State& state) {
    auto event = quorvex::kernel::EventCreate(true, true);
    for (auto _ : state) quorvex::kernel::EventSet(event);
    quorvex::kernel::EventClose(event);
}
BENCHMARK(BM_EventSetSignalled);

// Posting to a running loop from one thread; the loop drains concurrently.
template <typename Loop>
void BM_LoopPost(benchmark::State& state) {
    Loop loop;
    loop.Start();
    Counter task;
    for (auto _ : state) loop.PostTask(&task, false);
    loop.Wait(false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_LoopPost, quorvex::ThreadLoop);
BENCHMARK_TEMPLATE(BM_LoopPost, quorvex::ThreadLoopForIO);

// A waiting post: the round trip to the loop thread and back.
template <typename Loop>
void BM_LoopWaitingPost(benchmark::State& state) {
    Loop loop;
    loop.Start();
    Noop task;
    for (auto _ : state) loop.PostTask(&task, true);
    loop.Wait(false);
}
BENCHMARK_TEMPLATE(BM_LoopWaitingPost, quorvex::ThreadLoop);
BENCHMARK_TEMPLATE(BM_LoopWaitingPost, quorvex::ThreadLoopForIO);

// Posting to a pool of four workers.
void BM_PoolPost(benchmark::State& state) {
    quorvex::ThreadPool pool;
    pool.SetMaxThreadSize(4);
    pool.Start();
    Counter task;
    for (auto _ : state) pool.PostTask(&task, false);
    pool.Waitall(false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolPost);

void BM_PoolWaitingPost(benchmark::State& state) {
    quorvex::ThreadPool pool;
    pool.SetMaxThreadSize(4);
    pool.Start();
    Noop task;
    for (auto _ : state) pool.PostTask(&task, true);
    pool.Waitall(false);
}
BENCHMARK(BM_PoolWaitingPost);

}  // namespace
